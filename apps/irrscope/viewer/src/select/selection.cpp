/*
 * Marks the samples under a window rectangle in viewerState.selection, either from the hits of an
 * OpenGL depth pick or from sample ids drawn as colours and read back from the frame.
 * selectViewRegion chooses the sample type, and selectWith draws the pass and feeds the ids to the
 * callbacks. With similarNormals on, the same ids go round twice: the first pass averages the
 * normals and the second keeps the samples close to that average. Bits are added and never cleared
 * here, so a caller that wants a fresh selection clears it beforehand.
 */
#include "viewer/selection.h"

#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "viewer/canvas.h"
#include "viewer/rasterizersw.h"
#include "viewer/viewerstate.h"

namespace {

bool inRange(std::uint32_t index) {
  const ViewerState& v = viewerState;
  // The count is signed and is tested before the cast: -1 would become 0xFFFFFFFF and let nearly
  // every index through.
  return v.sampleCount > 0 && index < std::uint32_t(v.sampleCount);
}

// The read-back ids are only unambiguous in 24 bits below this many samples.
constexpr std::uint32_t kRgbIdLimit = 0xFFFFFFu;

}  // namespace

// The unnamed pointer is never read; its type picks the overload, so the callback templates pass a
// null const T*.
bool sampleNormal(std::uint32_t index, const QUtils::IrradSample*, float out[3]) {
  const ViewerState& v = viewerState;
  if (!inRange(index) || !v.samplePointers) return false;
  const QUtils::IrradSample* s = v.samplePointers[index];
  if (!s) return false;
  QUtils::unpackDirection(s->packedNormal, out);
  return true;
}

bool sampleNormal(std::uint32_t index, const QUtils::LightMapSample*, float out[3]) {
  const ViewerState& v = viewerState;
  if (!inRange(index) || !v.lightCache) return false;
  // Samples sit in a chain of blocks, so the index is reduced by the fill of each block passed:
  // with 100 used in the first block, index 130 is element 30 of the second.
  std::uint64_t i = index;
  for (auto* block = v.lightCache->tree.samples.firstBlock; block; block = block->next) {
    if (i < std::uint64_t(block->used)) {
      const float* d = block->elements[i].direction;
      out[0] = d[0], out[1] = d[1], out[2] = d[2];
      return true;
    }
    i -= std::uint64_t(block->used);
  }
  return false;
}

template <typename T>
void PreSelectionCb<T>::hit(std::uint32_t index) {
  float n[3];
  if (!sampleNormal(index, static_cast<const T*>(nullptr), n)) return;
  for (int k = 0; k < 3; ++k) normalSum[k] += double(n[k]);
  ++count;
}

template <typename T>
void PreSelectionCb<T>::meanNormal(float out[3]) const {
  out[0] = out[1] = out[2] = 0.0f;
  if (count == 0) return;
  float m[3];
  for (int k = 0; k < 3; ++k) m[k] = static_cast<float>(normalSum[k] / double(count));
  const float l2 = m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
  // Normals that cancel out have no mean direction, so out stays zero. The dot product in
  // SetSelectionCb is then 0, which fails the similarity test for a tolerance below 1.
  if (!(l2 > 0.0f) || !std::isfinite(l2)) return;
  float y = 1.0f / std::sqrt(l2);
  // One Newton step refines the inverse square root; an exact value stays put: l2 = 0.25 gives y =
  // 2, and 2 * (1.5 - 0.5 * 0.25 * 4) = 2.
  y = y * (1.5f - 0.5f * l2 * y * y);
  for (int k = 0; k < 3; ++k) out[k] = m[k] * y;
}

template <typename T>
void SetSelectionCb<T>::hit(std::uint32_t index) {
  ViewerState& v = viewerState;
  if (!inRange(index)) return;
  float n[3];
  if (similarOnly && sampleNormal(index, static_cast<const T*>(nullptr), n)) {
    const double dot = double(n[0]) * meanNormal[0] + double(n[1]) * meanNormal[1] + double(n[2]) * meanNormal[2];
    // The absolute value lets a normal opposite to the mean pass too. With a tolerance of 0.3 the
    // limit is 0.7: a normal 40 degrees off (0.77) stays, one 50 degrees off (0.64) goes. A sample
    // without a readable normal skips this test.
    if (1.0 - similarNormalTolerance > std::fabs(dot)) return;
  }
  const int i = static_cast<int>(index);
  if (i >= v.selection.count || (i < v.deleted.count && v.deleted.test(i))) return;
  v.selection.set(i);
  v.selectionChanged = true;
}

template <typename T>
CustomSelectionCb<T>::CustomSelectionCb() {
  current = viewerState.similarNormals ? static_cast<QUtils::Rasterizer3D::SelectionCb*>(&pre) : &set;
}

template <typename T>
void CustomSelectionCb<T>::nextPass() {
  if (!viewerState.similarNormals) return;
  current = &set;
  // This also runs after the second pass, but pre has had no new hits by then, so the mean comes
  // out the same.
  pre.meanNormal(set.meanNormal);
  set.similarOnly = true;
}

// The member bodies are in this source file, so other files can link only to the instantiations
// named here.
template class PreSelectionCb<QUtils::IrradSample>;
template class PreSelectionCb<QUtils::LightMapSample>;
template class SetSelectionCb<QUtils::IrradSample>;
template class SetSelectionCb<QUtils::LightMapSample>;
template class CustomSelectionCb<QUtils::IrradSample>;
template class CustomSelectionCb<QUtils::LightMapSample>;

void readBackSoftware(const QUtils::RasterizerSW& raster, int x0, int y0, int x1, int y1, BaseCustomSelectionCb& cb,
                      int passes) {
  // Both corners are inclusive, hence the - 1; a rectangle wholly outside leaves the loops empty.
  const int xa = std::max(x0, 0), xb = std::min(x1, raster.width - 1);
  const int ya = std::max(y0, 0), yb = std::min(y1, raster.height - 1);
  for (int pass = 0; pass < passes; ++pass) {
    if (raster.colorBuffer)
      for (int y = ya; y <= yb; ++y) {
        const std::uint32_t* row = raster.colorBuffer + std::size_t(y) * std::size_t(raster.width);
        for (int x = xa; x <= xb; ++x) cb.select(row[x]);
      }
    cb.nextPass();
  }
}

bool readBackGL(BaseCustomSelectionCb& cb, int passes) {
  GLint vp[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, vp);
  GLint alphaBits = 0;
  glGetIntegerv(GL_ALPHA_BITS, &alphaBits);
  if (alphaBits < 8 && std::uint32_t(std::max(viewerState.sampleCount, 0)) >= kRgbIdLimit) {
    std::printf("Cannot select visible samples among %d: the OpenGL context has no alpha channel\n",
                int(viewerState.sampleCount));
    return false;
  }
  // Without alpha bits OpenGL reads alpha back as 255, so id 5 arrives as 0xFF000005 and has to be
  // masked. Red is the lowest byte of the id.
  const std::uint32_t mask = alphaBits >= 8 ? 0xFFFFFFFFu : kRgbIdLimit;
  const std::size_t w = std::size_t(std::max(vp[2], 0)), h = std::size_t(std::max(vp[3], 0));
  std::vector<GLubyte> pixels(w * h * 4);
  // The buffer the pick pass went to: the back buffer of the window, a pbuffer's own offscreen.
  GLint drawBuffer = GL_BACK;
  glGetIntegerv(GL_DRAW_BUFFER, &drawBuffer);
  glReadBuffer(GLenum(drawBuffer));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glFlush();
  if (!pixels.empty()) glReadPixels(0, 0, GLsizei(w), GLsizei(h), GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  for (int pass = 0; pass < passes; ++pass) {
    for (std::size_t p = 0; p < pixels.size(); p += 4) {
      const std::uint32_t id = std::uint32_t(pixels[p]) | std::uint32_t(pixels[p + 1]) << 8 |
                               std::uint32_t(pixels[p + 2]) << 16 | std::uint32_t(pixels[p + 3]) << 24;
      cb.select(id & mask);
    }
    cb.nextPass();
  }
  return true;
}

namespace {

void updateFrustum() {
  ViewerState& v = viewerState;
  // update() computes the planes from the stored fov, so it has to be copied first.
  v.frustum.fov = v.fieldOfView;
  v.frustum.update(v.camera, v.rasterizer->farDistance, v.rasterizer->width, v.rasterizer->height);
}

template <typename T>
bool selectWith(int x0, int y0, int x1, int y1) {
  followFarDistance();
  ViewerState& v = viewerState;
  QUtils::Rasterizer3D& r = *v.rasterizer;
  if (v.depthMode != 0 && v.useOpenGL) {
    const float depthWindow = v.depthMode == 2 ? -1.0f : 5e-5f * v.selectionDepth;
    // If beginSelect refuses, nothing is drawn, but endSelect still runs below.
    if (r.beginSelect(x0, y0, x1, y1, depthWindow)) {
      updateFrustum();
      r.setDepthTest(true);
      r.setFillMode(1);
      drawSamplesThroughList(0);
    }
    SetSelectionCb<T> set;
    if (v.similarNormals) {
      PreSelectionCb<T> pre;
      // The same pick is walked twice, and the mean has to be ready before set sees its first
      // sample.
      r.endSelect(pre);
      pre.meanNormal(set.meanNormal);
    }
    set.similarOnly = v.similarNormals;
    r.endSelect(set);
    return true;
  }

  // Only the part inside the window holds visible samples; with OpenGL the rectangle's viewport
  // must also fit the window, or its read-back would reach past the drawable.
  x0 = std::max(x0, 0), y0 = std::max(y0, 0);
  x1 = std::min(x1, r.width - 1), y1 = std::min(y1, r.height - 1);
  if (x0 > x1 || y0 > y1) return false;
  const float white[3] = {1.0f, 1.0f, 1.0f};
  r.setClearColor(white);
  auto* sw = v.useOpenGL ? nullptr : dynamic_cast<QUtils::RasterizerSW*>(&r);
  // The software clear value is an id that no sample can have, because sampleCount is an int;
  // inRange drops it.
  if (sw)
    sw->clearBuffers(0xFFFFFFFFu);
  else
    r.beginFrame();
  r.setDepthTest(true);
  r.setFillMode(1);
  r.beginSelect(x0, y0, x1, y1, 0.0f);
  updateFrustum();
  r.setDepthTest(true);
  r.setFillMode(1);
  drawSamplesThroughList(1);
  CustomSelectionCb<T> cb;
  const int passes = v.similarNormals ? 2 : 1;
  if (v.useOpenGL)
    readBackGL(cb, passes);
  else if (sw)
    readBackSoftware(*sw, x0, y0, x1, y1, cb, passes);
  // The ids came from the pixels, so the hits of endSelect go to a callback whose results are not
  // used.
  DummySelectionCb dummy;
  r.endSelect(dummy);
  return v.useOpenGL;
}

}  // namespace

bool selectViewRegion(int x0, int y0, int x1, int y1) {
  ViewerState& v = viewerState;
  if (!v.rasterizer) return false;
  if (v.lightCache) return selectWith<QUtils::LightMapSample>(x0, y0, x1, y1);
  return selectWith<QUtils::IrradSample>(x0, y0, x1, y1);
}
