// The software z-buffer rasterizer: 0x00RRGGBB top-down colour, 1/d depth, picking by id.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "viewer/rasterizer3d.h"

class wxDC;
class wxWindow;

namespace QUtils {

// floor(256c) clamped to 0..255 per channel, as 0x00RRGGBB; NaN gives 0.
uint32_t packColor(const float color[3]);

class RasterizerSW : public Rasterizer3D {
 public:
  // A colour and depth buffer pair that the drawing writes into.
  struct Target {
    uint32_t* color = nullptr;
    float* depth = nullptr;
  };

  int resizeFlags = 0;
  uint32_t* colorBuffer = nullptr;
  uint32_t* displayBuffer = nullptr;
  float* depthBuffer = nullptr;
  float clearColor[3] = {0.0f, 0.0f, 0.0f};
  wxWindow* window = nullptr;
  int fillMode = 1;
  bool backfaceCulling = false;
  float* spanExtents = nullptr;
  float* spanDepths = nullptr;
  bool spanMode = false;

  RasterizerSW();
  ~RasterizerSW() override;
  RasterizerSW(const RasterizerSW&) = delete;
  RasterizerSW& operator=(const RasterizerSW&) = delete;

  void setFillMode(int mode) override { fillMode = mode; }
  void setBackfaceCulling(bool on) override { backfaceCulling = on; }
  void setDepthTest(bool) override {}
  bool beginSelect(int, int, int, int, float) override { return false; }
  void endSelect(SelectionCb&) override {}
  // Sizes in 64 bits; a negative size gives an empty rasterizer; a failed allocation leaves
  // size 0 and throws std::bad_alloc.
  void resize(int w, int h, int flags) override;
  void setClearColor(const float color[3]) override;
  void beginFrame() override;
  // beginFrame with the colour buffers set to value (a pick pass's background of all 32 bits).
  void clearBuffers(uint32_t value);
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
  void drawPoint(const float point[3], int radius, const float color[3]) override;
  void swapBuffers() override;

  // Shows the frame on dc; without one, on a client DC of the attached window or the screen.
  void present(wxDC* dc);
  void attachWindow(wxWindow* win, int flags);
  void setSpanMode(bool on);
  void freeBuffers();

  // Per-worker targets for drawing from several threads: each worker binds its own on its
  // thread, beginFrame clears them, mergeWorkers folds them into the frame in worker order.
  void setWorkerCount(int n);
  int workerCount() const { return static_cast<int>(workers.size()); }
  void bindWorker(int index);
  static void unbindWorker();
  void mergeWorkers();

  // Scan routines with no caller in the viewer.
  void fillRect(const float p0[2], const float p1[2], const float color[3]);
  void fillTriangleEdges(const float p0[3], const float p1[3], const float p2[3], uint32_t value);
  // One row of depth-tested, colour-graded pixels; color is advanced past the last pixel.
  void fillShadedSpan(float xl, float xr, int row, float w, float dw, float color[3], const float dc[3]);
  static float dot3(const float a[3], const float b[3]);
  static void shadeColor(const float normal[3], const float color[3], float out[3]);

  // The polygon path (near clip, projection, culling, fill or outline).
  void rasterizePolygon(const float (*vertices)[3], unsigned count, uint32_t value, bool cullAllowed);
  static unsigned clipPolygonToPlane(const float (*in)[3], unsigned count, float (*out)[3], const float normal[3],
                                     float offset);
  void rasterizeLine(const float p0[3], const float p1[3], uint32_t value);
  void fillTriangle(const float p0[3], const float p1[3], const float p2[3], uint32_t value, bool cull);
  void fillSpan(float xl, float xr, int row, float w, float dw, uint32_t value);
  void fillTriangleFan(const float (*vertices)[3], unsigned count, uint32_t value);
  void fillPolygonSpans(const float (*vertices)[3], unsigned count, uint32_t value);
  void resetSpanRows(int first, int last);
  void addSpanPoint(int row, float x, float w);
  void addSpanEdge(const float a[3], const float b[3]);
  void fillSpanRows(int first, int last, uint32_t value);

 private:
  struct WorkerTarget {
    std::unique_ptr<uint32_t[]> color;
    std::unique_ptr<float[]> depth;
  };
  std::vector<WorkerTarget> workers;

  Target target() const;
  void allocateWorkers(size_t n);
};

}  // namespace QUtils
