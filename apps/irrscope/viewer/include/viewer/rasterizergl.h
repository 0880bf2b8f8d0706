// The OpenGL rasterizer: immediate mode, GLU matrices, two camera lights, colour material and
// picking through the selection buffer. Draws into the window's context or a context of its own.
#pragma once

#include <cstdint>

#include "viewer/glcontextholder.h"
#include "viewer/rasterizer3d.h"

namespace QUtils {

// |window| x 2^32 in selection-buffer depth units: UINT32_MAX from a magnitude of 1, 0 for NaN.
uint32_t depthWindowToUnits(float window);

class RasterizerGL : public Rasterizer3D {
 public:
  static constexpr uint32_t kSelectBufferWords = 0x100000;

  int windowContext = 0;
  GLContextHolder holder;
  int fillMode = 255;
  bool backfaceCulling = false;
  bool pointPick = false;
  bool allHits = false;
  uint32_t depthWindowUnits = 0;
  uint32_t* selectBuffer = nullptr;
  int hitCount = 0;
  bool selectEnded = false;

  RasterizerGL() = default;
  ~RasterizerGL() override;
  RasterizerGL(const RasterizerGL&) = delete;
  RasterizerGL& operator=(const RasterizerGL&) = delete;

  void setFillMode(int mode) override;
  void setBackfaceCulling(bool on) override { backfaceCulling = on; }
  void setDepthTest(bool on) override;
  bool beginSelect(int x0, int y0, int x1, int y1, float depthWindow) override;
  void endSelect(SelectionCb& cb) override;
  void resize(int w, int h, int flags) override;
  void setClearColor(const float color[3]) override;
  void beginFrame() override;
  void setCamera(PinholeCamera* cam) override { camera = cam; }
  void drawLine(const float a[3], const float b[3], const float color[3]) override;
  void drawShadedLine(const float a[3], const float b[3], const float na[3], const float nb[3],
                      const float color[3]) override;
  void drawShadedTriangle(const float a[3], const float b[3], const float c[3], const float na[3],
                          const float nb[3], const float nc[3], const float color[3]) override;
  void drawTriangle(const float a[3], const float b[3], const float c[3], const float color[3]) override;
  void drawPolygon(const float (*vertices)[3], unsigned count, const float color[3]) override;
  void drawPickPolygon(const float (*vertices)[3], unsigned count, uint32_t id) override;
  void drawQuads(const float (*vertices)[3], unsigned count, const float color[3]) override;

  void useWindowContext() { windowContext = 1; }
  void setViewportSize(int w, int h);
  void attachWindow(unsigned long xWindow) { holder.attachWindow(xWindow); }
  void resizeToWindow() { holder.resizeToWindow(); }
  // Finishes; offscreen the holder reads the frame back (and shows it on dc), else swaps.
  void present(wxDC* dc);
  void drawPickFan(const float (*vertices)[3], unsigned count, uint32_t id);
  void drawTexturedTriangle(const float (*vertices)[3], const float (*normals)[3], const float (*texCoords)[3]);

  // Vertical field of view in degrees for a w x h view: fov x h / w, at most 179.
  double verticalFov(int w, int h) const;

 private:
  void loadView();
};

}  // namespace QUtils
