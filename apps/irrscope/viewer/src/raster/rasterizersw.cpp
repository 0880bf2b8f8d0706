#include "viewer/rasterizersw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace QUtils {

namespace {

// Largest buffer, in pixels, that resize allocates (16384 x 16384).
constexpr int64_t maxPixels = int64_t(1) << 28;

// The worker target bound on this thread, and whose it is.
thread_local const RasterizerSW* boundOwner = nullptr;
thread_local RasterizerSW::Target boundTarget;

}  // namespace

uint32_t packColor(const float color[3]) {
  uint32_t out = 0;
  for (int i = 0; i < 3; ++i) {
    float v = 256.0f * color[i];
    v = v > 0.0f ? (v < 255.0f ? v : 255.0f) : 0.0f;
    out = (out << 8) | static_cast<uint32_t>(std::floor(v));
  }
  return out;
}

RasterizerSW::RasterizerSW() {
  width = 0;
  height = 0;
}

RasterizerSW::~RasterizerSW() {
  if (boundOwner == this) unbindWorker();
  freeBuffers();
}

void RasterizerSW::freeBuffers() {
  delete[] colorBuffer;
  delete[] displayBuffer;
  delete[] depthBuffer;
  delete[] spanExtents;
  delete[] spanDepths;
  colorBuffer = displayBuffer = nullptr;
  depthBuffer = spanExtents = spanDepths = nullptr;
  workers.clear();
  width = height = 0;
  resizeFlags = 0;
  window = nullptr;
}

void RasterizerSW::resize(int w, int h, int flags) {
  if (w == width && h == height) {
    clearColor[0] = clearColor[1] = clearColor[2] = 0.0f;
    return;
  }
  size_t workerCount = workers.size();
  freeBuffers();
  clearColor[0] = clearColor[1] = clearColor[2] = 0.0f;
  resizeFlags = flags;
  if (w <= 0 || h <= 0) return;  // empty
  int64_t pixels = int64_t(w) * int64_t(h);
  if (pixels > maxPixels) throw std::bad_alloc();
  try {
    colorBuffer = new uint32_t[size_t(pixels)];
    depthBuffer = new float[size_t(pixels)];
    if (flags & 2) displayBuffer = new uint32_t[size_t(pixels)]();
    if (spanMode) {
      spanExtents = new float[2 * size_t(h)];
      spanDepths = new float[2 * size_t(h)];
    }
    width = w;
    height = h;
    allocateWorkers(workerCount);
  } catch (...) {
    freeBuffers();
    throw;
  }
}

void RasterizerSW::setClearColor(const float color[3]) {
  for (int i = 0; i < 3; ++i) clearColor[i] = color[i];
}

// Fills n elements with value: one block by element, the rest copied from it (memcpy is the
// widest store the processor has, which a plain loop in the portable instruction set is not).
namespace {
template <typename T>
void fillFast(T* out, size_t n, T value) {
  constexpr size_t block = 8192;
  size_t first = std::min(n, block);
  std::fill_n(out, first, value);
  for (size_t i = first; i < n; i += block) std::memcpy(out + i, out, std::min(block, n - i) * sizeof(T));
}
}  // namespace

void RasterizerSW::beginFrame() { clearBuffers(packColor(clearColor)); }

void RasterizerSW::clearBuffers(uint32_t c) {
  size_t n = size_t(width) * size_t(height);
  if (!colorBuffer) return;
  fillFast(colorBuffer, n, c);
  fillFast(depthBuffer, n, -1e30f);
  for (WorkerTarget& t : workers) {
    fillFast(t.color.get(), n, c);
    fillFast(t.depth.get(), n, -1e30f);
  }
}

void RasterizerSW::swapBuffers() {
  if (displayBuffer) std::swap(colorBuffer, displayBuffer);
}

void RasterizerSW::setSpanMode(bool on) {
  if (on == spanMode) return;
  spanMode = on;
  if (!colorBuffer) return;
  if (on) {
    spanExtents = new float[2 * size_t(height)];
    spanDepths = new float[2 * size_t(height)];
  } else {
    delete[] spanExtents;
    delete[] spanDepths;
    spanExtents = spanDepths = nullptr;
  }
}

void RasterizerSW::allocateWorkers(size_t n) {
  workers.clear();
  workers.resize(n);
  size_t pixels = size_t(width) * size_t(height);
  for (WorkerTarget& t : workers) {
    t.color.reset(new uint32_t[pixels]);
    t.depth.reset(new float[pixels]);
  }
}

void RasterizerSW::setWorkerCount(int n) {
  allocateWorkers(n > 0 ? size_t(n) : 0);
  if (colorBuffer) {
    uint32_t c = packColor(clearColor);
    for (WorkerTarget& t : workers) {
      fillFast(t.color.get(), size_t(width) * size_t(height), c);
      fillFast(t.depth.get(), size_t(width) * size_t(height), -1e30f);
    }
  }
}

void RasterizerSW::bindWorker(int index) {
  if (index < 0 || size_t(index) >= workers.size()) {
    unbindWorker();
    return;
  }
  boundOwner = this;
  boundTarget = Target{workers[size_t(index)].color.get(), workers[size_t(index)].depth.get()};
}

void RasterizerSW::unbindWorker() {
  boundOwner = nullptr;
  boundTarget = Target{};
}

RasterizerSW::Target RasterizerSW::target() const {
  if (boundOwner == this) return boundTarget;
  return Target{colorBuffer, depthBuffer};
}

void RasterizerSW::mergeWorkers() {
  if (!colorBuffer) return;
  size_t n = size_t(width) * size_t(height);
  // Block by block, so that the frame's part stays in cache while every target is folded in;
  // per pixel the targets still come in worker order. The rule is fillSpan's, without branches.
  constexpr size_t block = 2048;
  for (size_t b0 = 0; b0 < n; b0 += block) {
    size_t len = std::min(block, n - b0);
    uint32_t* dc = colorBuffer + b0;
    float* dd = depthBuffer + b0;
    for (const WorkerTarget& t : workers) {
      const uint32_t* sc = t.color.get() + b0;
      const float* sd = t.depth.get() + b0;
      for (size_t i = 0; i < len; ++i) {
        float w = sd[i], o = dd[i], d = w - o;
        uint32_t s = sc[i], c = dc[i];
        // Pixels the worker never wrote (depth still -1e30) are skipped.
        bool take = (w != -1e30f) & ((d > 0.004f * w) | ((d > -0.004f * w) & (c < s)));
        dc[i] = take ? s : c;
        dd[i] = take ? w : o;
      }
    }
  }
}

}  // namespace QUtils
