/*
 * Works out how one pass fits a device before its regions are processed. planRegions turns the
 * noise level into a border, derives a memory budget, tests a strip count against it, falls back
 * to a height computed from the budget, and has makeRegion build one rectangle per strip.
 * chooseLocalMemory is independent of this and decides only where the tiles live. No state is kept
 * between calls: results leave through return values, the list and the optional budget.
 */
#include "ocl/memoryplan.h"

#include <algorithm>
#include <cmath>

#include "denoise/denoiseparams.h"
#include "ocl/ocldevice.h"
#include "qutils/interfaces/progress.h"

namespace {

constexpr double kGiB = 1073741824.0;
// OpenCL's CL_LOCAL, dedicated storage; the other type, CL_GLOBAL, is local memory backed by
// global memory.
constexpr uint32_t kLocalMemTypeLocal = 1;
// The kernel's two local tiles.
constexpr uint64_t kSharedBytesNeeded = 2 * OCLDevice::TILE_BYTES;

} // namespace

// With autoRadius, radius 5, strength 1, threshold 0 and largest noise 0.04 give n = 0.04, r =
// sqrt(50) or about 7.07, a half-size of 8 and a border of 10. The floor of 25 keeps r at 5 or
// more; beyond that, the clamp at 0.1 limits growth to sqrt(5) times the radius.
int filterBorder(float radius, float largestNoise, int autoRadius, float strength, float threshold, int frameSize) {
  float r = radius;
  if (autoRadius) {
    const float n = std::min(0.1f, std::max(threshold, strength * largestNoise));
    r = std::sqrt(std::max(25.0f, (n / 0.02f) * radius * radius));
  }
  // As the filter's half-size: none for a radius of 0 or less (or NaN), at most the frame.
  const int half = r >= float(frameSize) ? frameSize : (r > 0.0f ? int(std::ceil(r)) : 0);
  return half + 2;
}

LocalMemoryChoice chooseLocalMemory(const DeviceFigures &figures, QUtils::ProgressCallback *sink) {
  LocalMemoryChoice choice;
  if (figures.emulated) return choice;
  // Two tiles of 4080 bytes make 8160, so a device with 8 KB of dedicated local memory just
  // qualifies.
  if (figures.localMemSize >= kSharedBytesNeeded && figures.localMemType == kLocalMemTypeLocal) {
    choice.useSharedMemory = 1;
    choice.localBytes = OCLDevice::TILE_BYTES;
    if (sink) sink->debug("Grainwash: Using shared memory.");
    return choice;
  }
  if (sink) {
    if (figures.localMemSize < kSharedBytesNeeded)
      sink->debug("Grainwash: Shared memory: %dKB is insufficient.", int(figures.localMemSize >> 10));
    if (figures.localMemType != kLocalMemTypeLocal) sink->debug("Grainwash: Could not find dedicated shared memory.");
    sink->debug("Grainwash: Using global memory.");
  }
  // Leaves localBytes at 1 rather than 0, because OpenCL rejects a local-memory argument of zero
  // bytes.
  return choice;
}

// The inner end coordinates are exclusive. Rows 72 to 144 with border 10 in a frame 1080 high give
// outerY 62 and outerHeight 92; rows 0 to 72 are clipped at the top and give 0 and 82.
RegionRect makeRegion(int innerX0, int innerX1, int innerY0, int innerY1, int border, int frameWidth,
                      int frameHeight) {
  RegionRect r;
  r.innerX0 = innerX0;
  r.innerX1 = innerX1;
  r.innerY0 = innerY0;
  r.innerY1 = innerY1;
  r.outerX = std::max(0, innerX0 - border);
  r.outerY = std::max(0, innerY0 - border);
  r.outerWidth = std::min(frameWidth, innerX1 + border) - r.outerX;
  r.outerHeight = std::min(frameHeight, innerY1 + border) - r.outerY;
  return r;
}

int planRegions(const DeviceFigures &figures, const DenoiseParams &params, int elements, float largestNoise,
                int W, int H, QUtils::Table<RegionRect> &list, PlanBudget *budget) {
  QUtils::ProgressCallback *sink = params.progress;
  const int border =
      filterBorder(params.radius, largestNoise, params.autoRadius, params.strength, params.threshold, std::max(W, H));

  uint64_t globalMem = figures.globalMemSize;
  double factor = 0.75;
  if (params.memLimit > 0.0001f) {
    if (sink) sink->debug("Grainwash: Setting memory limit to: %.5f GB", double(params.memLimit));
    // Beyond what 64 bits count is no limit.
    const double bytes = double(params.memLimit) * kGiB;
    // The constant is the largest double below 2^64; converting anything bigger to uint64_t would
    // be undefined.
    const uint64_t limit = bytes < 18446744073709549568.0 ? uint64_t(bytes) : UINT64_MAX;
    globalMem = std::min(globalMem, limit);
    factor = 1.0;
  }
  // Without a limit a quarter of the device's memory is left free; an explicit limit is used in
  // full, though never beyond what the device has.
  const uint64_t usable = uint64_t(factor * double(globalMem));
  const uint64_t pixelBytes = 12ull * uint64_t(elements);
  const int localPixels = int(float(figures.localMemSize) / float(pixelBytes));

  if (sink) {
    sink->debug("Grainwash: Image size: %dx%d", W, H);
    sink->debug("Grainwash: Single RE mem usage: %.5f GB", double(uint64_t(W) * uint64_t(H) * 12ull) / kGiB);
    sink->debug("Grainwash: Device has %.2f gb global mem", double(globalMem) / kGiB);
    sink->debug("Grainwash: Device has %.2f kb local mem", double(figures.localMemSize) / 1024.0);
    sink->debug("Grainwash: Device has %d MCU", int(figures.computeUnits));
    sink->debug("Grainwash: One pixel needs %d bytes", int(pixelBytes));
    sink->debug("Grainwash: %d pixels fit in local mem", localPixels);
    sink->debug("Grainwash: Filter area width is %.2f pixels", std::sqrt(double(localPixels)));
  }

  int x0 = 0, y0 = 0, w = W, h = H;
  if (params.subRegion) {
    // An origin outside the frame falls back to 0. The sum is taken in 64 bits so that a huge
    // width cannot overflow: x0 1800 with width 400 in a 1920 frame gives w = 120.
    x0 = params.x0 < 0 || params.x0 >= W ? 0 : params.x0;
    y0 = params.y0 < 0 || params.y0 >= H ? 0 : params.y0;
    w = int(std::min<int64_t>(W, int64_t(x0) + params.width) - x0);
    h = int(std::min<int64_t>(H, int64_t(y0) + params.height) - y0);
  }

  int s = params.strips;
  if (s == -1) {
    if (w <= 3840 && h <= 2160) {
      s = 30;
    } else {
      // h / 72 is an integer division. A 7680 x 4320 area gives 2 x 60 = 120 strips, inside the 30
      // to 150 range.
      const int n = int(std::max(1.0f, float(w) / 3840.0f) * float(h / 72));
      s = n <= 30 ? 30 : n >= 150 ? 150 : n;
    }
  }

  int strips = 1, stripHeight = h;
  uint64_t regionBytes = 0;
  // Requiring s <= h keeps the strip height at 1 or more, so the division below is valid. With h
  // 1000 and s 30 the height is 33 and the count 31, the last strip having 10 rows.
  if (s > 0 && s <= h) {
    if (sink) sink->debug("Grainwash: Trying to split image in %d strips", s);
    stripHeight = int(std::floor(float(h) / float(s)));
    strips = int(std::ceil(float(h) / float(stripHeight)));
    regionBytes = uint64_t(int64_t(w) + 2 * border) * uint64_t(int64_t(stripHeight) + 2 * border) * 12ull;
  } else {
    regionBytes = uint64_t(std::max(w, 0)) * uint64_t(std::max(h, 0)) * 12ull;
  }

  // Two separate limits: one buffer must stay below the largest allocation, and the buffers of all
  // elements together below the usable memory.
  auto fits = [&] { return regionBytes < figures.maxAllocSize && regionBytes * uint64_t(elements) < usable; };
  bool ok = fits();
  if (!ok) {
    // Second attempt, from the budget: 230400000 usable bytes, 10 elements and w 1920 give 1000
    // rows, and a border of 10 on both sides leaves a strip height of 980.
    const double rows = double(usable) / double(pixelBytes * uint64_t(std::max(w, 1)));
    stripHeight = int(std::floor(float(rows))) - 2 * border;
    if (stripHeight > 0) {
      strips = int(std::ceil(float(h) / float(stripHeight)));
      regionBytes = uint64_t(std::min<int64_t>(W, int64_t(w) + 2 * border)) *
                    uint64_t(std::min<int64_t>(H, int64_t(h) + 2 * border)) * 12ull;
      ok = fits();
    }
  }
  // Returning before the list and the budget are touched leaves the caller's earlier values
  // intact; an empty or negative area ends here too.
  if (!ok || w <= 0 || h <= 0) {
    if (sink) sink->warning("Grainwash: Cannot fit any region in memory!");
    return 0;
  }

  if (sink) {
    sink->debug("Grainwash: Each image region needs: %.4f GB", double(regionBytes * uint64_t(elements)) / kGiB);
    sink->debug("Grainwash: Image split in %d strips with size [%dx%d]", strips, w, stripHeight);
  }
  if (budget) {
    budget->usableMemory = usable;
    budget->regionBytes = regionBytes * uint64_t(elements);
  }
  list.setCount(0);
  for (int k = 0; k < strips; k++) {
    const int top = y0 + k * stripHeight;
    // The last strip is cut at the end of the requested area: with y0 0 and h 1000, the strip
    // starting at 990 ends at 1000, not 1023.
    const int bottom = std::min({H, top + stripHeight, y0 + h});
    list.setCount(list.count + 1);
    list[list.count - 1] = makeRegion(x0, std::min(W, x0 + w), top, bottom, border, W, H);
  }
  return 1;
}
