#include "app/manual/gradient.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "qutils/clones.h"
#include "qutils/parallelfor.h"
#include "qutils/processors.h"
#include "qutils/threadmanager.h"

namespace {

// The band work is also compiled for AVX2, picked at run time where the processor has it: the same
// single-precision operations, 8 lanes wide, and no fused multiply-add.
#define GRADIENT_CLONES QUTILS_CLONES("avx2", "default")
#define GRADIENT_INLINE [[gnu::always_inline]] inline

// (int)sqrt(a^2 + b^2) capped at 255 for every pair of capped Sobel responses.
const uint8_t* magnitudeTable() {
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(256 * 256);
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b) t[size_t(a) * 256 + b] = uint8_t(std::min(int(std::sqrt(double(a * a + b * b))), 255));
    return t;
  }();
  return table.data();
}

// What every band reads and writes.
struct Bands {
  const uint8_t* photo;  // w x h x 3 bytes
  uint8_t* gradient;     // w x h x 3 bytes
  int w, h;
  int rows;  // rows a band
  const float* taps;
  const uint8_t* table;
};

// One worker's rows: the last three grey rows, the last five smoothed rows (as floats) and a row
// of each temporary.
struct Scratch {
  std::unique_ptr<uint8_t[]> grey;
  std::unique_ptr<float[]> smoothed;
  std::unique_ptr<int16_t[]> across, down;
  std::unique_ptr<uint16_t[]> index;
  std::unique_ptr<uint8_t[]> magnitude;
  std::unique_ptr<float[]> magnitudeFloat;
  std::unique_ptr<uint8_t[]> out;

  bool allocate(int w) {
    const size_t n = size_t(w);
    grey.reset(new (std::nothrow) uint8_t[n * 3]);
    smoothed.reset(new (std::nothrow) float[n * 5]);
    across.reset(new (std::nothrow) int16_t[n]);
    down.reset(new (std::nothrow) int16_t[n]);
    index.reset(new (std::nothrow) uint16_t[n]);
    magnitude.reset(new (std::nothrow) uint8_t[n]);
    magnitudeFloat.reset(new (std::nothrow) float[n]);
    out.reset(new (std::nothrow) uint8_t[n]);
    return grey && smoothed && across && down && index && magnitude && magnitudeFloat && out;
  }
};

// The row loops take every pointer and size as a plain argument: a byte store could otherwise
// alias a field and make the loop read it again at every pixel.
GRADIENT_INLINE void greyRow(const uint8_t* p, uint8_t* g, int w) {
  for (int x = 0; x < w; ++x) g[x] = uint8_t((unsigned(p[3 * x]) + p[3 * x + 1] + p[3 * x + 2]) / 3);
}

// The magnitude of the row between grey rows a and c; 0 in its first and last column.
GRADIENT_INLINE void magnitudeRow(const uint8_t* a, const uint8_t* b, const uint8_t* c, Scratch& s, const uint8_t* table,
                                  int w) {
  int16_t* across = s.across.get();  // column sums 1, 2, 1 for the x response
  int16_t* down = s.down.get();      // column differences for the y response
  for (int x = 0; x < w; ++x) {
    across[x] = int16_t(a[x] + 2 * b[x] + c[x]);
    down[x] = int16_t(a[x] - c[x]);
  }
  // The capped responses as one table index a pixel, then the table looked up.
  uint16_t* index = s.index.get();
  for (int x = 1; x < w - 1; ++x) {
    const int gx = std::min(std::abs(across[x - 1] - across[x + 1]), 255);
    const int gy = std::min(std::abs(down[x - 1] + 2 * down[x] + down[x + 1]), 255);
    index[x] = uint16_t(gx << 8 | gy);
  }
  uint8_t* m = s.magnitude.get();
  m[0] = m[w - 1] = 0;
  for (int x = 1; x < w - 1; ++x) m[x] = table[index[x]];
}

// |int(f)| capped at 255 (truncation toward zero gives |int(f)| = int(|f|)).
GRADIENT_INLINE int cappedMagnitude(float f) { return std::min(int(std::fabs(f)), 255); }

// The 5 x 1 smoothing of one magnitude row (as floats); its two columns at each side are 0.
GRADIENT_INLINE void smoothRow(const float* m, float* row, const float* taps, int w) {
  const float t0 = taps[0], t1 = taps[1], t2 = taps[2], t3 = taps[3], t4 = taps[4];
  for (int x = 0; x < std::min(w, 2); ++x) row[x] = 0.0f;
  for (int x = 2; x < w - 2; ++x) {
    int acc = int(t0 * m[x - 2]);
    acc = int(float(acc) + t1 * m[x - 1]);
    acc = int(float(acc) + t2 * m[x]);
    acc = int(float(acc) + t3 * m[x + 1]);
    row[x] = float(cappedMagnitude(float(acc) + t4 * m[x + 2]));
  }
  for (int x = std::max(2, w - 2); x < w; ++x) row[x] = 0.0f;
}

// The 1 x 5 smoothing of five smoothed rows into a gradient row, each byte in all three channels.
GRADIENT_INLINE void verticalRow(const float* const r[5], const float* taps, uint8_t* v, uint8_t* out, int w) {
  const float t0 = taps[0], t1 = taps[1], t2 = taps[2], t3 = taps[3], t4 = taps[4];
  const float *r0 = r[0], *r1 = r[1], *r2 = r[2], *r3 = r[3], *r4 = r[4];
  for (int x = 0; x < w; ++x) {
    int acc = int(t0 * r0[x]);
    acc = int(float(acc) + t1 * r1[x]);
    acc = int(float(acc) + t2 * r2[x]);
    acc = int(float(acc) + t3 * r3[x]);
    v[x] = uint8_t(cappedMagnitude(float(acc) + t4 * r4[x]));
  }
  for (int x = 0; x < w; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = v[x];
}

// Output rows [band x rows, + rows): streams the rows from the photo through the grey, magnitude
// and horizontal smoothing rows to the vertical smoothing; rows the vertical pass does not reach
// are 0.
GRADIENT_CLONES void gradientBand(const Bands& job, Scratch& s, int band) {
  const int w = job.w, h = job.h;
  const size_t stride = size_t(w) * 3, n = size_t(w);
  const int y0 = band * job.rows, y1 = std::min(h, y0 + job.rows);
  const int ya = std::max(y0, 2), yb = std::min(y1, h - 2);
  for (int y = y0; y < y1; ++y)
    if (y < ya || y >= yb) std::memset(job.gradient + size_t(y) * stride, 0, stride);
  if (ya >= yb) return;

  uint8_t* grey = s.grey.get();  // row y in slot y % 3
  float* smoothed = s.smoothed.get();  // row y in slot y % 5
  uint8_t* m = s.magnitude.get();
  float* mf = s.magnitudeFloat.get();
  int nextGrey = std::max(0, ya - 3);
  for (int y = ya - 2; y < yb + 2; ++y) {
    if (y >= 1 && y < h - 1 && w >= 3) {
      for (; nextGrey <= y + 1; ++nextGrey) greyRow(job.photo + size_t(nextGrey) * stride, grey + size_t(nextGrey % 3) * n, w);
      magnitudeRow(grey + size_t((y + 2) % 3) * n, grey + size_t(y % 3) * n, grey + size_t((y + 1) % 3) * n, s, job.table, w);
    } else {
      std::memset(m, 0, n);
    }
    for (int x = 0; x < w; ++x) mf[x] = float(m[x]);
    smoothRow(mf, smoothed + size_t(y % 5) * n, job.taps, w);
    if (y >= ya + 2) {
      const int row = y - 2;
      const float* const r[5] = {smoothed + size_t((row + 3) % 5) * n, smoothed + size_t((row + 4) % 5) * n,
                                 smoothed + size_t(row % 5) * n, smoothed + size_t((row + 1) % 5) * n,
                                 smoothed + size_t((row + 2) % 5) * n};
      verticalRow(r, job.taps, s.out.get(), job.gradient + size_t(row) * stride, w);
    }
  }
}

// The preparation's filter steps (grey copy, Sobel x and y, magnitude, the 5 x 1 and the 1 x 5
// smoothing) as one job over bands of output rows, so that no full-size intermediate image is
// written. Every pixel goes through the same arithmetic as the separate image operations: the
// Sobel taps are small integers, so their float running sums are exact integers; the smoothing
// adds each float product to the truncated running sum, tap by tap.
class GradientBandsFor final : public QUtils::MultiThreadedFor {
 public:
  Bands bands{};
  std::vector<Scratch> scratch;  // one per worker, indexed by the worker's index

  int processIndex(int band, std::atomic<int>*, int threadIndex, int) override {
    gradientBand(bands, scratch[size_t(threadIndex)], band);
    return 0;
  }
};

}  // namespace

std::unique_ptr<float[]> makeSmoothingKernel() {
  std::unique_ptr<float[]> taps(new float[5]);
  taps[0] = 0.0025704659f;
  taps[1] = 0.16579524f;
  taps[2] = 0.66490376f;
  taps[3] = 0.16579524f;
  taps[4] = 0.0025704659f;
  return taps;
}

void manualWorkingSize(int width, int height, int& workWidth, int& workHeight) {
  workWidth = width;
  workHeight = height;
  if (width <= kManualMaxWidth && height <= kManualMaxHeight) return;
  const double s = double(width) / double(height) <= 1.0 ? double(kManualMaxHeight) / height : double(kManualMaxWidth) / width;
  workWidth = int(width * s);
  workHeight = int(height * s);
}

bool prepareGradient(const Color8Bit& photo, Color8Bit& gradient, const float* smoothing) {
  if (!smoothing) return false;
  if (&photo == &gradient) {
    Color8Bit copy;
    return copy.copyFrom(photo) && prepareGradient(copy, gradient, smoothing);
  }
  const int w = photo.width, h = photo.height;
  if (!(gradient.data && gradient.width == w && gradient.height == h)) gradient.release();
  gradient.setSize(w, h);
  if (!gradient.allocate()) return false;
  if (!photo.data || w <= 0 || h <= 0) return true;

  GradientBandsFor job;
  const int threads = QUtils::getNumProcessors();
  // A few bands a worker, so that one held up does not hold up the job; at least 16 rows a band.
  const int rows = std::max(16, (h + 4 * threads - 1) / (4 * threads));
  job.bands = {photo.data, gradient.data, w, h, rows, smoothing, magnitudeTable()};
  job.scratch.resize(size_t(threads));
  for (auto& s : job.scratch)
    if (!s.allocate(w)) return false;
  // A thread manager of its own for this job.
  QUtils::ThreadManager* manager = QUtils::newThreadManager();
  if (!manager) return false;
  job.run(manager, (h + rows - 1) / rows, threads, nullptr, 0);
  QUtils::deleteThreadManager(manager);
  return true;
}
