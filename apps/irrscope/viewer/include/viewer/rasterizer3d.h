// The drawing back end of the view; ViewerState owns the one in use.
#pragma once

#include <algorithm>
#include <cstdint>

#include "viewer/pinholecamera.h"

namespace QUtils {

// The vertical field of view, in degrees, that both rasterizers show of a w x h view whose
// horizontal one is fov radians: fov x h / w (scaled by the aspect, not through the tangent), at
// most 179; fov itself for an empty view.
inline double viewVerticalFov(float fov, int w, int h) {
  const double ratio = (w > 0 && h > 0) ? double(h) / double(w) : 1.0;
  return std::min(double(fov) * ratio * 180.0 / 3.14159265358979323846, 179.0);
}

class Rasterizer3D {
 public:
  // Receives the results of a pick pass.
  class SelectionCb {
   public:
    virtual bool wantsHits() = 0;
    virtual bool wantsNearestHit() = 0;
    virtual void nearestHit(uint32_t name) = 0;
    virtual void hit(uint32_t name) = 0;

   protected:
    ~SelectionCb() = default;
  };

  PinholeCamera* camera = nullptr;
  float farDistance = 1000.0f;
  int width = 0;
  int height = 0;

  virtual ~Rasterizer3D() = default;
  virtual void setFillMode(int mode) = 0;
  virtual void setBackfaceCulling(bool on) = 0;
  virtual void setDepthTest(bool on) = 0;
  virtual bool beginSelect(int x0, int y0, int x1, int y1, float depthWindow) = 0;
  virtual void endSelect(SelectionCb& cb) = 0;
  virtual void resize(int w, int h, int flags) = 0;
  virtual void setClearColor(const float color[3]) = 0;
  virtual void beginFrame() = 0;
  virtual void setCamera(PinholeCamera* cam) = 0;
  virtual void drawLine(const float a[3], const float b[3], const float color[3]) = 0;
  virtual void drawShadedLine(const float a[3], const float b[3], const float na[3], const float nb[3],
                              const float color[3]) = 0;
  virtual void drawShadedTriangle(const float a[3], const float b[3], const float c[3], const float na[3],
                                  const float nb[3], const float nc[3], const float color[3]) = 0;
  virtual void drawTriangle(const float a[3], const float b[3], const float c[3], const float color[3]) = 0;
  virtual void drawPolygon(const float (*vertices)[3], unsigned count, const float color[3]) = 0;
  virtual void drawPickPolygon(const float (*vertices)[3], unsigned count, uint32_t id) = 0;
  virtual void drawQuads(const float (*vertices)[3], unsigned count, const float color[3]) = 0;
  virtual void drawPoint(const float[3], int, const float[3]) {}
  virtual void swapBuffers() {}
};

}  // namespace QUtils
