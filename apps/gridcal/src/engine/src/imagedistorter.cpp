#include "lensengine/imagedistorter.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "lensengine/lenserrors.h"
#include "qutils/clones.h"
#include "qutils/criticalsection.h"
#include "qutils/image/color8bit.h"
#include "qutils/image/fpimage.h"
#include "qutils/parallelfor.h"

// The row work is also compiled for AVX2 and AVX-512, picked at run time where the processor has
// them: the same operations, more lanes, and no fused multiply-add. Rows written once, in order,
// go past the caches.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define DISTORTER_STREAM 1
#else
#define DISTORTER_STREAM 0
#endif
#define DISTORTER_CLONES QUTILS_CLONES("avx512f", "avx2", "default")
#define DISTORTER_INLINE [[gnu::always_inline]] inline

using QUtils::DVector2;

namespace {

std::atomic<DistorterAllocationHook> allocationHook{nullptr};

bool mayAllocate(std::size_t bytes) {
  DistorterAllocationHook hook = allocationHook.load(std::memory_order_relaxed);
  return !hook || hook(bytes);
}

// A zeroed work buffer of count elements of T that the hook may refuse; null on failure.
template <class T>
T* workBuffer(std::size_t count) {
  if (count == 0) count = 1;
  if (!mayAllocate(count * sizeof(T))) return nullptr;
  return static_cast<T*>(std::calloc(count, sizeof(T)));
}

float* rowOf(FPImage& image, int y) { return const_cast<float*>(image.getPixel(0, y)); }

void copyPixel(float* out, const float* in) { std::memcpy(out, in, 4 * sizeof(float)); }

// One RGBA pixel as a vector: each lane takes the scalar operation, so the bits are the same.
typedef float Pixel4 __attribute__((vector_size(16)));

inline Pixel4 loadPixel(const float* p) {
  Pixel4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void storePixel(float* p, Pixel4 v) { std::memcpy(p, &v, sizeof v); }

// storePixel past the caches; p is 16-byte aligned. streamDone orders these stores before what
// follows.
DISTORTER_INLINE void streamPixel(float* p, Pixel4 v) {
#if DISTORTER_STREAM
  __m128 m;
  std::memcpy(&m, &v, sizeof m);
  _mm_stream_ps(p, m);
#else
  storePixel(p, v);
#endif
}

inline void streamDone() {
#if DISTORTER_STREAM
  _mm_sfence();
#endif
}

inline bool aligned16(const float* p) { return (reinterpret_cast<std::uintptr_t>(p) & 15) == 0; }

alignas(16) const float kZeroPixel[4] = {0, 0, 0, 0};

// The largest bounding box of source cells an area footprint may visit.
constexpr double kMaxFootprintCells = 65536.0;

// photoToCorrected of the points of one row, with the row's terms taken out of the loop; the
// operations are those of the model, so the positions are the same to the bit.
struct ForwardRow {
  double cx, cy, inv, r, k0, k1, k2, squeeze, lx1, ly1;

  explicit ForwardRow(const QUtils::MeasuredCameraDistortion& m)
      : cx(m.center.x), cy(m.center.y), inv(m.invRadius), r(m.radius), k0(m.params.k0), k1(m.params.k1),
        k2(m.params.k2), squeeze(m.params.squeeze), lx1(1.0 + m.params.lambda_x), ly1(1.0 + m.params.lambda_y) {}

  // The terms are copied out first: px and py might alias them otherwise, and the loop would not
  // run in vector lanes.
  DISTORTER_INLINE void map(double y, int x0, int n, double* px, double* py) const {
    const double cx = this->cx, cy = this->cy, inv = this->inv, r = this->r, k0 = this->k0, k1 = this->k1,
                 k2 = this->k2, squeeze = this->squeeze, lx1 = this->lx1, ly1 = this->ly1;
    const double v = (y - cy) * inv;
    const double vv = v * v;
    const double lxvv = lx1 * vv;
    for (int i = 0; i < n; ++i) {
      const double u = (double(x0 + i) - cx) * inv;
      const double uu = u * u;
      const double w = uu + vv;
      const double t = k2 * (w * w);
      const double fx = k1 * (lxvv + uu) + k0 + t;
      const double fy = squeeze * (k1 * (uu + ly1 * vv) + t) + k0;
      px[i] = cx + r * (u * fx);
      py[i] = cy + r * (v * fy);
    }
  }

  // The smallest and largest y of map's points (x0 + i, y), i < n, that lie in [lo, hi); the
  // same operations as map, so the same values (a zero may come with either sign, which floor
  // does not see). False when none does. The y of a span are worked out first, in vector lanes.
  bool yRange(double y, int x0, int n, double lo, double hi, double& minY, double& maxY) const {
    const double cx = this->cx, cy = this->cy, inv = this->inv, r = this->r, k0 = this->k0, k1 = this->k1,
                 k2 = this->k2, squeeze = this->squeeze, ly1 = this->ly1;
    const double v = (y - cy) * inv;
    const double vv = v * v;
    const double lyvv = ly1 * vv;
    constexpr int kRun = 256;
    double py[kRun];
    double mn = hi, mx = lo;
    bool any = false;
    for (int i0 = 0; i0 < n; i0 += kRun) {
      const int m = std::min(kRun, n - i0);
      for (int i = 0; i < m; ++i) {
        const double u = (double(x0 + i0 + i) - cx) * inv;
        const double uu = u * u;
        const double w = uu + vv;
        const double t = k2 * (w * w);
        const double fy = squeeze * (k1 * (uu + lyvv) + t) + k0;
        py[i] = cy + r * (v * fy);
      }
      for (int i = 0; i < m; ++i) {
        const double q = py[i];
        const bool in = (q >= lo) & (q < hi);
        any = any | in;
        const double low = in ? q : hi, high = in ? q : lo;
        mn = low < mn ? low : mn;
        mx = high > mx ? high : mx;
      }
    }
    minY = mn;
    maxY = mx;
    return any;
  }
};

// Rounds a position to its nearest pixel, floor(p + 0.5); false (nothing converted) when that is
// outside [0, w) x [0, h) or the position is not finite. Inside the range the truncation is the
// floor.
inline bool nearestPixel(double px, double py, int w, int h, int& x, int& y) {
  const double hx = px + 0.5, hy = py + 0.5;
  if (!(hx >= 0.0 && hx < double(w) && hy >= 0.0 && hy < double(h))) return false;
  x = int(hx);
  y = int(hy);
  return true;
}

// nearestPixel of n positions: x and y of each, y -1 for the positions it refuses. A loop
// without branches; the conversions only see positions inside.
DISTORTER_INLINE void nearestPixels(const double* px, const double* py, int n, int w, int h, int* xs, int* ys) {
  const double dw = double(w), dh = double(h);
  for (int i = 0; i < n; ++i) {
    const double hx = px[i] + 0.5, hy = py[i] + 0.5;
    const bool in = (hx >= 0.0) & (hx < dw) & (hy >= 0.0) & (hy < dh);
    const int y = int(in ? hy : 0.0);
    xs[i] = int(in ? hx : 0.0);
    ys[i] = in ? y : -1;
  }
}

// floor(v) for a v in [-1, INT_MAX).
inline int floorInRange(double v) {
  const int t = int(v);
  return double(t) > v ? t - 1 : t;
}

// The top-left pixel and the fractions of a bilinear position; false when none of the four
// pixels can lie inside [0, w) x [0, h) (floor(p) outside [-1, w - 1]) or the position is not
// finite.
inline bool bilinearCell(double px, double py, int w, int h, int& x0, int& y0, float& fx, float& fy) {
  if (!(px >= -1.0 && px < double(w) && py >= -1.0 && py < double(h))) return false;
  x0 = floorInRange(px);
  y0 = floorInRange(py);
  fx = float(px - double(x0));
  fy = float(py - double(y0));
  return true;
}

struct Point2f {
  float x, y;
};

// Keeps the part of the polygon on the inner side of the line coordinate[axis] = bound (greater
// or equal when keepAbove, else less or equal). Crossings are added only where the edge's ends
// differ by more than 1e-4 along the axis. Returns the new vertex count.
int clipPolygon(const Point2f* in, int n, Point2f* out, int axis, float bound, bool keepAbove) {
  auto coord = [axis](const Point2f& p) { return axis == 0 ? p.x : p.y; };
  auto inside = [&](const Point2f& p) { return keepAbove ? coord(p) >= bound : coord(p) <= bound; };
  int m = 0;
  for (int k = 0; k < n; ++k) {
    const Point2f& prev = in[(k + n - 1) % n];
    const Point2f& cur = in[k];
    const bool curIn = inside(cur), prevIn = inside(prev);
    if (curIn != prevIn) {
      const float d = coord(cur) - coord(prev);
      if (std::fabs(d) > 1e-4f) {
        const float t = (bound - coord(prev)) / d;
        Point2f c{prev.x + t * (cur.x - prev.x), prev.y + t * (cur.y - prev.y)};
        (axis == 0 ? c.x : c.y) = bound;
        out[m++] = c;
      }
    }
    if (curIn) out[m++] = cur;
  }
  return m;
}

// Twice the area of the part of the quadrilateral inside the cell [i, i + 1] x [j, j + 1].
float cellArea(const Point2f* quad, float i, float j) {
  // Each clip at most doubles the vertex count: 4, 8, 16, 32, 64.
  Point2f a[64], b[64];
  int n = clipPolygon(quad, 4, a, 0, i, true);
  n = clipPolygon(a, n, b, 0, i + 1.0f, false);
  n = clipPolygon(b, n, a, 1, j, true);
  n = clipPolygon(a, n, b, 1, j + 1.0f, false);
  if (n < 3) return 0.0f;
  float sum = 0.0f;
  for (int k = 1; k + 1 < n; ++k) {
    const float ax = b[k].x - b[0].x, ay = b[k].y - b[0].y;
    const float bx = b[k + 1].x - b[0].x, by = b[k + 1].y - b[0].y;
    sum += ax * by - ay * bx;
  }
  return std::fabs(sum);
}

// The source as row pointers and its size.
struct Plane {
  const float* const* rows;
  int w, h;
};

// Positions and their cells, a span of a row at a time.
constexpr int kSpan = 512;
constexpr int kNoCell = INT32_MIN;  // cell y of a position bilinearCell refuses

struct SpanScratch {
  double px[kSpan], py[kSpan];
  int xs[kSpan], ys[kSpan];
  float w[4 * kSpan];  // w00, w10, w01, w11 of each position
};

// bilinearCell and the four weights of n positions, without branches: ys[i] is kNoCell where
// bilinearCell refuses the position. The conversions only see positions inside.
DISTORTER_INLINE void bilinearCells(const double* px, const double* py, int n, int w, int h, int* xs, int* ys,
                                    float* wt) {
  const double dw = double(w), dh = double(h);
  for (int i = 0; i < n; ++i) {
    const double X = px[i], Y = py[i];
    const bool in = (X >= -1.0) & (X < dw) & (Y >= -1.0) & (Y < dh);
    // Zeroed through a bit mask: a select here lets the compiler split the loop into paths and
    // then it does not vectorize.
    const std::uint64_t keep = -std::uint64_t(in);
    const double x = std::bit_cast<double>(std::bit_cast<std::uint64_t>(X) & keep);
    const double y = std::bit_cast<double>(std::bit_cast<std::uint64_t>(Y) & keep);
    const int tx = int(x), ty = int(y);
    const int x0 = tx - int(double(tx) > x), y0 = ty - int(double(ty) > y);
    const float fx = float(x - double(x0)), fy = float(y - double(y0));
    xs[i] = x0;
    ys[i] = in ? y0 : kNoCell;
    wt[4 * i] = (1.0f - fx) * (1.0f - fy);
    wt[4 * i + 1] = fx * (1.0f - fy);
    wt[4 * i + 2] = (1.0f - fx) * fy;
    wt[4 * i + 3] = fx * fy;
  }
}

// The bilinear sample of a cell that is only partly inside: the pixels outside count as zeros.
[[gnu::noinline]] Pixel4 edgeSample(const Plane& s, int x0, int y0, const float* wt) {
  auto at = [&](int x, int y) {
    return loadPixel(x >= 0 && x < s.w && y >= 0 && y < s.h ? s.rows[y] + 4 * x : kZeroPixel);
  };
  return at(x0, y0) * wt[0] + at(x0 + 1, y0) * wt[1] + at(x0, y0 + 1) * wt[2] + at(x0 + 1, y0 + 1) * wt[3];
}

// n output pixels from their positions, as nearestSample and bilinearSample give them.
template <bool Stream>
DISTORTER_INLINE void nearestSpan(const Plane& s, int n, SpanScratch& t, float* out) {
  nearestPixels(t.px, t.py, n, s.w, s.h, t.xs, t.ys);
  for (int i = 0; i < n; ++i) {
    const int y = t.ys[i];
    const float* p = s.rows[y < 0 ? 0 : y] + 4 * t.xs[i];
    const Pixel4 v = loadPixel(y < 0 ? kZeroPixel : p);
    if (Stream)
      streamPixel(out + 4 * i, v);
    else
      storePixel(out + 4 * i, v);
  }
}

template <bool Stream>
DISTORTER_INLINE void bilinearSpan(const Plane& s, int n, SpanScratch& t, float* out) {
  bilinearCells(t.px, t.py, n, s.w, s.h, t.xs, t.ys, t.w);
  const unsigned innerW = unsigned(s.w - 1), innerH = unsigned(s.h - 1);
  for (int i = 0; i < n; ++i) {
    const int x0 = t.xs[i], y0 = t.ys[i];
    const float* wt = t.w + 4 * i;
    Pixel4 v;
    if (unsigned(x0) < innerW && unsigned(y0) < innerH) {
      const float* s0 = s.rows[y0] + 4 * x0;
      const float* s1 = s.rows[y0 + 1] + 4 * x0;
      v = loadPixel(s0) * wt[0] + loadPixel(s0 + 4) * wt[1] + loadPixel(s1) * wt[2] + loadPixel(s1 + 4) * wt[3];
    } else if (y0 == kNoCell) {
      v = loadPixel(kZeroPixel);
    } else {
      v = edgeSample(s, x0, y0, wt);
    }
    if (Stream)
      streamPixel(out + 4 * i, v);
    else
      storePixel(out + 4 * i, v);
  }
}

// One output row of the distort direction (positions from the forward mapping), or of given
// positions px, py of the whole row.
template <bool Bilinear, bool Stream>
DISTORTER_INLINE void sampleRowSpans(const ForwardRow* f, int y, const double* px, const double* py, const Plane& s,
                                     SpanScratch& t, float* out) {
  for (int x0 = 0; x0 < s.w; x0 += kSpan) {
    const int n = std::min(kSpan, s.w - x0);
    if (f) {
      f->map(double(y), x0, n, t.px, t.py);
    } else {
      std::memcpy(t.px, px + x0, std::size_t(n) * sizeof(double));
      std::memcpy(t.py, py + x0, std::size_t(n) * sizeof(double));
    }
    if (Bilinear)
      bilinearSpan<Stream>(s, n, t, out + 4 * std::size_t(x0));
    else
      nearestSpan<Stream>(s, n, t, out + 4 * std::size_t(x0));
  }
}

DISTORTER_CLONES void sampleRow(bool bilinear, const ForwardRow* f, int y, const double* px, const double* py,
                                const Plane& s, SpanScratch& t, float* out) {
  const bool stream = aligned16(out);
  if (bilinear)
    stream ? sampleRowSpans<true, true>(f, y, px, py, s, t, out) : sampleRowSpans<true, false>(f, y, px, py, s, t, out);
  else
    stream ? sampleRowSpans<false, true>(f, y, px, py, s, t, out) : sampleRowSpans<false, false>(f, y, px, py, s, t, out);
}

// The fast nearest pass's forward scatter of source row j into the destination rows [r0, r1):
// each pixel copied to where it lands, and its bit set in hit (words per row). The bits of one
// word are gathered before the word is written.
DISTORTER_CLONES void scatterNearestRow(const ForwardRow& f, int j, const float* in, float* const* outRow,
                                        std::uint64_t* hit, std::size_t words, int w, int h, int r0, int r1,
                                        SpanScratch& t) {
  std::size_t word = SIZE_MAX;
  std::uint64_t bits = 0;
  for (int x0 = 0; x0 < w; x0 += kSpan) {
    const int n = std::min(kSpan, w - x0);
    f.map(double(j), x0, n, t.px, t.py);
    nearestPixels(t.px, t.py, n, w, h, t.xs, t.ys);
    const float* src = in + 4 * std::size_t(x0);
    for (int i = 0; i < n; ++i) {
      const int x = t.xs[i], y = t.ys[i];
      if (y < r0 || y >= r1) continue;  // refused (-1) or another band's
      copyPixel(outRow[y] + 4 * x, src + 4 * i);
      const std::size_t at = std::size_t(y) * words + unsigned(x) / 64;
      if (at != word) {
        if (word != SIZE_MAX) hit[word] |= bits;
        word = at;
        bits = 0;
      }
      bits |= std::uint64_t{1} << (unsigned(x) % 64);
    }
  }
  if (word != SIZE_MAX) hit[word] |= bits;
}

// What the fast bilinear splat adds into: destination rows and weight rows, of which it writes
// rows rowBegin to rowEnd - 1 only.
struct SplatTargets {
  float* const* outRow;
  float* const* weightRow;
  int w, h;
  int rowBegin, rowEnd;
};

// The fast bilinear splat of source row j (null `in` for the black ring around the source): each
// position's four weighted additions, in source order. The right-hand pair of a cell that lies
// wholly inside is kept in registers while the next position's cell starts there, so that
// position adds to it before it is stored: the same additions in the same order.
DISTORTER_CLONES void splatBilinearRow(const ForwardRow& f, int j, const float* in, const SplatTargets& d,
                                       SpanScratch& t) {
  const int sw = d.w, r0 = d.rowBegin, r1 = d.rowEnd;
  // Cells whose four pixels are inside and whose two rows are both written.
  const unsigned innerW = unsigned(sw - 1), innerRows = unsigned(r1 - r0 - 1);
  const int n = sw + 2;  // source positions from -1 to width inclusive
  for (int k0 = 0; k0 < n; k0 += kSpan) {
    const int m = std::min(kSpan, n - k0);
    f.map(double(j), k0 - 1, m, t.px, t.py);
    bilinearCells(t.px, t.py, m, sw, d.h, t.xs, t.ys, t.w);
    // The held pair: top and bottom pixel, and their weights.
    float *heldTop = nullptr, *heldBottom = nullptr, *heldTopW = nullptr, *heldBottomW = nullptr;
    Pixel4 top{}, bottom{};
    float topW = 0.0f, bottomW = 0.0f;
    auto release = [&] {
      if (!heldTop) return;
      storePixel(heldTop, top);
      storePixel(heldBottom, bottom);
      *heldTopW = topW;
      *heldBottomW = bottomW;
      heldTop = nullptr;
    };
    for (int k = 0; k < m; ++k) {
      const int x0 = t.xs[k], y0 = t.ys[k];
      if (y0 == kNoCell) continue;
      const int i = k0 + k - 1;
      const float* c = in && i >= 0 && i < sw ? in + 4 * i : nullptr;
      const float* w = t.w + 4 * k;
      if (c && unsigned(x0) < innerW && unsigned(y0 - r0) < innerRows) {
        const Pixel4 cv = loadPixel(c);
        float* o0 = d.outRow[y0] + 4 * x0;
        float* o1 = d.outRow[y0 + 1] + 4 * x0;
        float* wt0 = d.weightRow[y0] + x0;
        float* wt1 = d.weightRow[y0 + 1] + x0;
        Pixel4 left0, left1;
        float leftW0, leftW1;
        if (o0 == heldTop) {
          // The cell starts on the held pair (the same row, one column on).
          left0 = top, left1 = bottom, leftW0 = topW, leftW1 = bottomW;
        } else {
          release();
          left0 = loadPixel(o0), left1 = loadPixel(o1), leftW0 = wt0[0], leftW1 = wt1[0];
        }
        wt0[0] = leftW0 + w[0];
        wt1[0] = leftW1 + w[2];
        storePixel(o0, left0 + cv * w[0]);
        storePixel(o1, left1 + cv * w[2]);
        topW = wt0[1] + w[1];
        bottomW = wt1[1] + w[3];
        top = loadPixel(o0 + 4) + cv * w[1];
        bottom = loadPixel(o1 + 4) + cv * w[3];
        heldTop = o0 + 4, heldBottom = o1 + 4, heldTopW = wt0 + 1, heldBottomW = wt1 + 1;
        continue;
      }
      release();
      const int dx[4] = {0, 1, 0, 1}, dy[4] = {0, 0, 1, 1};
      for (int s = 0; s < 4; ++s) {
        const int x = x0 + dx[s], y = y0 + dy[s];
        if (x < 0 || x >= sw || y < r0 || y >= r1) continue;
        d.weightRow[y][x] += w[s];
        if (c) {
          float* out = d.outRow[y] + 4 * x;
          for (int ch = 0; ch < 4; ++ch) out[ch] += c[ch] * w[s];
        }
      }
    }
    release();
  }
}

// A destination row of the fast bilinear pass divided by its weights; the pixels of too little
// weight (left for their lookups, which overwrite them) are listed in holes. Returns their count.
DISTORTER_CLONES int divideRow(float* out, const float* wrow, int w, int* holes) {
  for (int i = 0; i < w; ++i) {
    const float wi = wrow[i];
    const float d = wi > 0.1f ? wi : 1.0f;
    for (int c = 0; c < 4; ++c) out[4 * i + c] /= d;
  }
  int m = 0;
  for (int i = 0; i < w; ++i) {
    holes[m] = i;
    m += !(wrow[i] > 0.1f);
  }
  return m;
}

// Rows [begin, end) of band b of n over `rows` rows.
void bandRows(int rows, int b, int n, int& begin, int& end) {
  begin = int(std::int64_t(rows) * b / n);
  end = int(std::int64_t(rows) * (b + 1) / n);
}

// A parallel-for over the distorter's bands.
class IndexJob final : public QUtils::MultiThreadedFor {
 public:
  explicit IndexJob(const std::function<void(int, int)>& body) : body(body) {}
  int processIndex(int index, std::atomic<int>*, int threadIndex, int) override {
    body(index, threadIndex);
    return 0;
  }

 private:
  const std::function<void(int, int)>& body;
};

// The progress of a pass whose bands run on several threads: the rows done over all bands,
// reported (and the cancel question asked) one call at a time whenever the count passes a
// multiple of the step.
class SharedProgress {
 public:
  SharedProgress(ImageProgressCallback* callback, int step, int total)
      : callback(callback), step(step), total(total) {}

  // Counts rows as done; true once the run is to stop.
  bool add(int rows) {
    if (!callback || rows <= 0 || stopped()) return stopped();
    const int before = done.fetch_add(rows), after = before + rows;
    if (after / step != before / step) {
      QUtils::CriticalSectionLock guard(&lock);
      if (after > reported) {
        reported = after;
        callback->progress(float(after) / float(total));
        if (callback->isCancelled()) stop.store(true);
      }
    }
    return stopped();
  }
  bool stopped() const { return stop.load(std::memory_order_relaxed); }

 private:
  ImageProgressCallback* callback;
  int step, total;
  std::atomic<int> done{0};
  std::atomic<bool> stop{false};
  QUtils::CriticalSection lock;
  int reported = 0;  // under lock
};

// The destination rows each source row s from -1 to height may reach: first[s + 1] to
// last[s + 1], or height and -1 for a row that reaches none. A position reaches rows floor(y)
// and floor(y) + 1 when y is in [-1, height); the bounds are widened by a row on each side, and
// ignore the x test, so they can only be too wide. The y of a point depends on x only through
// u * u, and x and width - x give u and exactly -u when the centre is width / 2, so x = -1 and x
// from width / 2 to width cover every value.
void sourceRowReach(const ForwardRow& forward, int width, int height, std::vector<int>& first, std::vector<int>& last,
                    const std::function<void(int, const std::function<void(int, int)>&)>& forEachChunk) {
  first.assign(std::size_t(height) + 2, height);
  last.assign(std::size_t(height) + 2, -1);
  const int half = forward.cx * 2.0 == double(width) ? width / 2 : -1;
  const int rows = height + 2, chunks = std::min(rows, 64);
  forEachChunk(chunks, [&](int chunk, int) {
    int begin, end;
    bandRows(rows, chunk, chunks, begin, end);
    for (int k = begin; k < end; ++k) {
      const int j = k - 1;
      double minY, maxY, edgeMin, edgeMax;
      const bool inner = forward.yRange(double(j), half, width - half + 1, -1.0, double(height), minY, maxY);
      const bool edge = forward.yRange(double(j), -1, 1, -1.0, double(height), edgeMin, edgeMax);
      if (!inner && !edge) continue;
      if (!inner) minY = edgeMin, maxY = edgeMax;
      if (inner && edge) minY = std::min(minY, edgeMin), maxY = std::max(maxY, edgeMax);
      first[std::size_t(k)] = std::max(floorInRange(minY) - 1, 0);
      last[std::size_t(k)] = std::min(floorInRange(maxY) + 2, height - 1);
    }
  });
}

}  // namespace

void setDistorterAllocationHook(DistorterAllocationHook hook) { allocationHook.store(hook); }

DistortSettings::DistortSettings(const DistortionProfile& profile, int direction, int resampling, float focalLength,
                                 ImageProgressCallback* progress)
    : focalLength(focalLength), direction(direction), profile(profile), resampling(resampling), progress(progress) {}

ImageDistorter::ImageDistorter(const FPImage& source, const DistortSettings& settings, FPImage& destination,
                               QUtils::ThreadManager* threads, int threadCount)
    : settings(settings), source(&source), destination(destination), threads(threads), threadCount(threadCount) {}

ImageDistorter::ImageDistorter(const Color8Bit& source, const DistortSettings& settings, FPImage& destination,
                               QUtils::ThreadManager* threads, int threadCount)
    : settings(settings), source(nullptr), destination(destination), threads(threads), threadCount(threadCount),
      bytes(&source) {}

bool ImageDistorter::readsBytesDirectly(const DistortSettings& settings) {
  const bool map = settings.distortionMap != 0 || settings.mapScale == 4;
  const bool fast = settings.direction == 1 && settings.slowAlgorithm == 0;
  return map || (fast && (settings.resampling == 0 || settings.resampling == 1));
}

namespace {

// What the float image's loaders store for a byte: byte / 255, and alpha 1 as 255 / 255.
constexpr float kByteScale = 1.0f / 255.0f;
constexpr float kOpaque = 255.0f * kByteScale;

void bytesToFloats(const std::uint8_t* rgb, int n, float* out) {
  for (int i = 0; i < n; ++i, rgb += 3, out += 4) {
    out[0] = float(rgb[0]) * kByteScale;
    out[1] = float(rgb[1]) * kByteScale;
    out[2] = float(rgb[2]) * kByteScale;
    out[3] = kOpaque;
  }
}

}  // namespace

const float* ImageDistorter::sourceRow(int y, float* row) const {
  if (source) return source->getPixel(0, y);
  bytesToFloats(bytes->data + std::size_t(y) * std::size_t(width) * 3, width, row);
  return row;
}

const float* ImageDistorter::sourcePixel(int x, int y, float* pixel) const {
  if (source) return source->getPixel(x, y);
  bytesToFloats(bytes->data + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3, 1, pixel);
  return pixel;
}

int ImageDistorter::bandCount(int items) const {
  return threads && threadCount > 1 ? std::max(1, std::min(threadCount, items)) : 1;
}

void ImageDistorter::forEachIndex(int count, int bands, const std::function<void(int, int)>& body) const {
  if (bands <= 1 || !threads) {
    for (int i = 0; i < count; ++i) body(i, 0);
    return;
  }
  IndexJob job(body);
  job.run(threads, count, bands, nullptr, 0);
}

QUtils::ErrorChain ImageDistorter::doIt() {
  if (bytes) {
    width = bytes->width;
    height = bytes->height;
  } else {
    FPImage& src = const_cast<FPImage&>(*source);  // read only; the size queries are not const
    width = src.getWidth();
    height = src.getHeight();
  }
  if (width <= 0 || height <= 0 || !(bytes ? bytes->data != nullptr : source->hasPixels()))
    return makeErrorFromCode(error, "ImageDistorter::doIt", LENS_EMPTY_IMAGE);
  if (bytes && !readsBytesDirectly(settings)) {
    if (!mayAllocate(std::size_t(width) * std::size_t(height) * 4 * sizeof(float)) ||
        !floatCopy.resize(width, height)) {
      floatCopy.release();
      return makeErrorFromCode(error, "ImageDistorter::doIt", LENS_OUT_OF_MEMORY);
    }
    for (int y = 0; y < height; ++y)
      bytesToFloats(bytes->data + std::size_t(y) * std::size_t(width) * 3, width, rowOf(floatCopy, y));
    source = &floatCopy;
  }

  const bool map = settings.distortionMap != 0 || settings.mapScale == 4;
  // Without the map the passes fill a destination of the source's size; a scale of 0 or less
  // cannot size one.
  if (map ? settings.mapScale <= 0 : settings.mapScale != 1)
    return makeErrorFromCode(error, "ImageDistorter::doIt", LENS_MAP_DOWNSCALE_RANGE);

  // A destination that already has the size keeps its rows (the float image's allocate does);
  // any other is released first.
  const int dw = width / settings.mapScale, dh = height / settings.mapScale;
  if (destination.getWidth() != dw || destination.getHeight() != dh) destination.release();
  destination.setSize(dw, dh);
  if (!mayAllocate(std::size_t(dw) * std::size_t(dh) * 4 * sizeof(float)) || !destination.allocate()) {
    destination.release();
    return makeErrorFromCode(error, "ImageDistorter::doIt", LENS_OUT_OF_MEMORY);
  }
  const bool fast = settings.direction == 1 && settings.slowAlgorithm == 0;
  // The nearest and bilinear passes zero what they need to (the generic ones and the fast nearest
  // one write every pixel, zeros included, and zero what they leave on a cancel); for every other
  // pass the destination is zeroed here.
  const bool writesAll = !map && (settings.resampling == 0 || settings.resampling == 1);
  if (!writesAll) {
    const int bands = bandCount(dh);
    forEachIndex(bands, bands, [&](int b, int) {
      int y0, y1;
      bandRows(dh, b, bands, y0, y1);
      for (int y = y0; y < y1; ++y) std::memset(rowOf(destination, y), 0, std::size_t(dw) * 4 * sizeof(float));
    });
  }

  model.setProfile(settings.profile);
  model.setFocalLength(settings.focalLength);
  model.setImageSize(width, height);

  progressStep = 250000 / width;
  if (progressStep < 10) progressStep = 10;

  if (map) {
    generateDistortionMap();
  } else {
    switch (settings.resampling) {
      case 0: fast ? undistortNearestFast() : nearestPass(); break;
      case 1: fast ? undistortBilinearFast() : bilinearPass(); break;
      case 2: areaAveragePass(); break;
      default: break;
    }
  }

  if (settings.progress && settings.progress->isCancelled())
    return makeErrorFromCode(error, "ImageDistorter::doIt", LENS_ABORTED);
  return error;
}

bool ImageDistorter::reportRow(int done, int total) {
  if (!settings.progress || done % progressStep != 0) return false;
  settings.progress->progress(float(done) / float(total));
  return settings.progress->isCancelled();
}

void ImageDistorter::forwardPositions(int y, int x0, int n, double* px, double* py) const {
  ForwardRow(model).map(double(y), x0, n, px, py);
}

void ImageDistorter::inversePositions(int y, int x0, int n, double* px, double* py) const {
  for (int i = 0; i < n; ++i) px[i] = double(x0 + i);
  model.correctedToPhoto(double(y), px, n, px, py);
}

void ImageDistorter::holeLookup(int y, const int* xs, int n, double* px, double* py) const {
  for (int k = 0; k < n; ++k) px[k] = double(xs[k]);
  model.correctedToPhoto(double(y), px, n, px, py);
}

void ImageDistorter::lookupPositions(int y, int x0, int n, double* px, double* py) const {
  if (settings.direction != 0)
    inversePositions(y, x0, n, px, py);
  else
    forwardPositions(y, x0, n, px, py);
}

void ImageDistorter::nearestSample(double px, double py, float* out) const {
  int x, y;
  static const float kZero[4] = {0, 0, 0, 0};
  float pixel[4];
  copyPixel(out, nearestPixel(px, py, width, height, x, y) ? sourcePixel(x, y, pixel) : kZero);
}

void ImageDistorter::bilinearSample(double px, double py, float* out) const {
  int x0, y0;
  float fx, fy;
  static const float kZero[4] = {0, 0, 0, 0};
  if (!bilinearCell(px, py, width, height, x0, y0, fx, fy)) {
    copyPixel(out, kZero);
    return;
  }
  const float w00 = (1.0f - fx) * (1.0f - fy), w10 = fx * (1.0f - fy);
  const float w01 = (1.0f - fx) * fy, w11 = fx * fy;
  float pixels[4][4];
  auto at = [&](int x, int y, float* pixel) {
    return x >= 0 && x < width && y >= 0 && y < height ? sourcePixel(x, y, pixel) : kZero;
  };
  const float *s00 = at(x0, y0, pixels[0]), *s10 = at(x0 + 1, y0, pixels[1]), *s01 = at(x0, y0 + 1, pixels[2]),
              *s11 = at(x0 + 1, y0 + 1, pixels[3]);
  for (int c = 0; c < 4; ++c) out[c] = s00[c] * w00 + s10[c] * w10 + s01[c] * w01 + s11[c] * w11;
}

void ImageDistorter::samplingPass(bool bilinear) {
  std::vector<const float*> srcRows(height);
  for (int y = 0; y < height; ++y) srcRows[y] = source->getPixel(0, y);
  const Plane plane{srcRows.data(), width, height};
  const ForwardRow forward(model);
  const bool inverse = settings.direction != 0;
  const int bands = bandCount(height);
  SharedProgress shared(settings.progress, progressStep, height);
  forEachIndex(bands, bands, [&](int b, int) {
    int r0, r1;
    bandRows(height, b, bands, r0, r1);
    std::unique_ptr<SpanScratch> scratch(new SpanScratch);
    std::vector<double> px(inverse ? width : 0), py(inverse ? width : 0);
    for (int j = r0; j < r1; ++j) {
      float* out = rowOf(destination, j);
      if (inverse) inversePositions(j, 0, width, px.data(), py.data());
      sampleRow(bilinear, inverse ? nullptr : &forward, j, px.data(), py.data(), plane, *scratch, out);
      if (bands > 1 ? shared.add(1) : reportRow(j + 1, height)) {
        for (int y = j + 1; y < r1; ++y) std::memset(rowOf(destination, y), 0, std::size_t(width) * 4 * sizeof(float));
        break;
      }
    }
    streamDone();
  });
}

void ImageDistorter::nearestPass() { samplingPass(false); }

void ImageDistorter::bilinearPass() { samplingPass(true); }

void ImageDistorter::areaAveragePass() {
  const int bands = bandCount(height);
  SharedProgress shared(settings.progress, progressStep, height);
  forEachIndex(bands, bands, [&](int b, int) {
    int r0, r1;
    bandRows(height, b, bands, r0, r1);
    // Corner rows y = j and y = j + 1 of width + 1 mapped grid points each.
    const int n = width + 1;
    std::vector<double> topX(n), topY(n), bottomX(n), bottomY(n);
    lookupPositions(r0, 0, n, topX.data(), topY.data());
    for (int j = r0; j < r1; ++j) {
      lookupPositions(j + 1, 0, n, bottomX.data(), bottomY.data());
      float* out = rowOf(destination, j);
      for (int i = 0; i < width; ++i) {
        const Point2f quad[4] = {{float(topX[i]), float(topY[i])},
                                 {float(bottomX[i]), float(bottomY[i])},
                                 {float(bottomX[i + 1]), float(bottomY[i + 1])},
                                 {float(topX[i + 1]), float(topY[i + 1])}};
        float minX = quad[0].x, maxX = quad[0].x, minY = quad[0].y, maxY = quad[0].y;
        bool finite = true;
        for (const Point2f& p : quad) {
          finite = finite && std::isfinite(p.x) && std::isfinite(p.y);
          minX = std::fmin(minX, p.x), maxX = std::fmax(maxX, p.x);
          minY = std::fmin(minY, p.y), maxY = std::fmax(maxY, p.y);
        }
        if (!finite) continue;
        const double i0 = std::floor(double(minX)), i1 = std::ceil(double(maxX));
        const double m0 = std::floor(double(minY)), m1 = std::ceil(double(maxY));
        if ((i1 - i0) * (m1 - m0) > kMaxFootprintCells) continue;
        float sum[4] = {0, 0, 0, 0}, total = 0.0f;
        for (int m = int(m0); m < int(m1); ++m) {
          for (int c = int(i0); c < int(i1); ++c) {
            const float a = cellArea(quad, float(c), float(m));
            total += a;
            if (a != 0.0f && source->contains(c, m)) {
              const float* s = source->getPixel(c, m);
              for (int k = 0; k < 4; ++k) sum[k] += a * s[k];
            }
          }
        }
        if (!(total > 0.0f)) continue;
        for (int k = 0; k < 4; ++k) out[4 * i + k] = sum[k] / total;
      }
      std::swap(topX, bottomX);
      std::swap(topY, bottomY);
      if (bands > 1 ? shared.add(1) : reportRow(j + 1, height)) return;
    }
  });
}

void ImageDistorter::undistortNearestFast() {
  // One bit per destination pixel: reached by a source pixel.
  const std::size_t words = (std::size_t(width) + 63) / 64;
  std::uint64_t* hit = workBuffer<std::uint64_t>(words * std::size_t(height));
  if (!hit) {
    for (int y = 0; y < height; ++y) std::memset(rowOf(destination, y), 0, std::size_t(width) * 4 * sizeof(float));
    makeErrorFromCode(error, "ImageDistorter::undistortNearestFast", LENS_OUT_OF_MEMORY);
    return;
  }
  auto reached = [&](int x, int y) { return (hit[std::size_t(y) * words + std::size_t(x) / 64] >> (x % 64)) & 1u; };
  std::vector<float*> outRow(height);
  for (int y = 0; y < height; ++y) outRow[y] = rowOf(destination, y);
  const ForwardRow forward(model);
  const int bands = bandCount(height);
  bool stopped = false;
  if (bands == 1) {
    std::unique_ptr<SpanScratch> scratch(new SpanScratch);
    std::vector<float> row(bytes ? 4 * std::size_t(width) : 0);
    for (int j = 0; j < height && !stopped; ++j) {
      scatterNearestRow(forward, j, sourceRow(j, row.data()), outRow.data(), hit, words, width, height, 0, height,
                        *scratch);
      stopped = reportRow(j + 1, height);
    }
  } else {
    // Each band of destination rows takes, in source order, the source rows that may reach it:
    // the last writer of every pixel is the one of the whole-image order.
    std::vector<int> first, last;
    sourceRowReach(forward, width, height, first, last,
                   [&](int count, const std::function<void(int, int)>& body) { forEachIndex(count, bands, body); });
    SharedProgress shared(settings.progress, progressStep, height);
    forEachIndex(bands, bands, [&](int b, int) {
      int r0, r1;
      bandRows(height, b, bands, r0, r1);
      auto reaches = [&](int j) { return first[std::size_t(j) + 1] < r1 && last[std::size_t(j) + 1] >= r0; };
      int rows = 0;
      for (int j = 0; j < height; ++j) rows += reaches(j);
      std::unique_ptr<SpanScratch> scratch(new SpanScratch);
      std::vector<float> row(bytes ? 4 * std::size_t(width) : 0);
      // The band's rows count as done in step with its source rows.
      int scattered = 0, counted = 0;
      for (int j = 0; j < height && !shared.stopped(); ++j) {
        if (!reaches(j)) continue;
        scatterNearestRow(forward, j, sourceRow(j, row.data()), outRow.data(), hit, words, width, height, r0, r1,
                          *scratch);
        const int done = int(std::int64_t(r1 - r0) * ++scattered / rows);
        shared.add(done - counted);
        counted = done;
      }
    });
    stopped = shared.stopped();
  }
  if (stopped) {
    // What zeroing first would have left: the reached pixels, zeros elsewhere.
    static const float kZero[4] = {0, 0, 0, 0};
    for (int y = 0; y < height; ++y) {
      float* out = rowOf(destination, y);
      for (int x = 0; x < width; ++x)
        if (!reached(x, y)) copyPixel(out + 4 * x, kZero);
    }
    std::free(hit);
    return;
  }
  // The pixels no source pixel reached, looked up a row at a time; a row and its mirror image
  // about the centre row share the lookups.
  auto unreached = [&](int j, int* holes) {
    const std::uint64_t* row = hit + std::size_t(j) * words;
    int m = 0;
    for (std::size_t k = 0; k < words; ++k) {
      // The bits past the width in the last word are never set: no pixel there.
      std::uint64_t missed = ~row[k];
      if (k + 1 == words && width % 64) missed &= (std::uint64_t{1} << (width % 64)) - 1;
      for (; missed; missed &= missed - 1) holes[m++] = int(k * 64) + __builtin_ctzll(missed);
    }
    return m;
  };
  const bool centred = model.center.y * 2.0 == double(height);
  // Rows from `rows` on are all done as mirror images.
  const int rows = centred ? height / 2 + 1 : height;
  const int chunks = bands == 1 ? 1 : std::min(rows, 4 * bands);
  forEachIndex(chunks, bands, [&](int chunk, int) {
    int j0, j1;
    bandRows(rows, chunk, chunks, j0, j1);
    std::vector<int> holes(width), mirrorHoles(width), both(2 * std::size_t(width));
    std::vector<double> at(2 * std::size_t(width)), hx(2 * std::size_t(width)), hy(2 * std::size_t(width)),
        mx(2 * std::size_t(width)), my(2 * std::size_t(width));
    for (int j = j0; j < j1; ++j) {
      const int jm = height - j;
      if (centred && jm < j) continue;  // done with its mirror image
      const bool pair = centred && jm > j && jm < height;
      const int m = unreached(j, holes.data());
      const int mm = pair ? unreached(jm, mirrorHoles.data()) : 0;
      // Both rows' unreached columns, ascending, each once.
      int count = 0;
      for (int p = 0, q = 0; p < m || q < mm;) {
        const int x = q >= mm || (p < m && holes[p] <= mirrorHoles[q]) ? holes[p] : mirrorHoles[q];
        if (p < m && holes[p] == x) ++p;
        if (q < mm && mirrorHoles[q] == x) ++q;
        both[count] = x;
        at[count++] = double(x);
      }
      if (pair)
        model.correctedToPhoto(double(j), at.data(), count, hx.data(), hy.data(), mx.data(), my.data());
      else
        model.correctedToPhoto(double(j), at.data(), count, hx.data(), hy.data());
      float* out = rowOf(destination, j);
      float* mirrorOut = pair ? rowOf(destination, jm) : nullptr;
      for (int k = 0, p = 0, q = 0; k < count; ++k) {
        if (p < m && holes[p] == both[k]) nearestSample(hx[k], hy[k], out + 4 * holes[p++]);
        if (q < mm && mirrorHoles[q] == both[k]) nearestSample(mx[k], my[k], mirrorOut + 4 * mirrorHoles[q++]);
      }
    }
  });
  std::free(hit);
}

void ImageDistorter::undistortBilinearFast() {
  const std::size_t stride = std::size_t(width);
  const std::size_t rowBytes = stride * 4 * sizeof(float);
  const ForwardRow forward(model);
  const int bands = bandCount(height);

  // Each destination row is divided (or looked up) as soon as no later source row reaches it, and
  // the weights live in a ring of the rows in between. first[s] and last[s]: the destination rows
  // source row s - 1 reaches.
  std::vector<int> first, last;
  sourceRowReach(forward, width, height, first, last,
                 [&](int count, const std::function<void(int, int)>& body) { forEachIndex(count, bands, body); });
  // final[s]: the first row any source row from s - 1 on reaches; rows above it are final.
  std::vector<int> final(std::size_t(height) + 3, height);
  for (int i = height + 1; i >= 0; --i) final[std::size_t(i)] = std::min(first[std::size_t(i)], final[std::size_t(i) + 1]);
  // The ring holds the rows from the first one not yet final to the last one reached so far.
  int reached = 0, ringRows = 1;
  for (int i = 0; i < height + 2; ++i) {
    reached = std::max(reached, last[std::size_t(i)] + 1);
    ringRows = std::max(ringRows, reached - std::min(final[std::size_t(i)], height));
  }
  // Two rows at least: the splat holds a cell's two rows' weights apart. A band holds only its own.
  ringRows = std::min(std::max(ringRows, 2), height);
  const int bandMost = (height + bands - 1) / bands;
  const int ring = std::min(ringRows, bandMost);

  float* weight = workBuffer<float>(stride * std::size_t(ring) * std::size_t(bands));
  if (!weight) {
    for (int y = 0; y < height; ++y) std::memset(rowOf(destination, y), 0, rowBytes);
    makeErrorFromCode(error, "ImageDistorter::undistortBilinearFast", LENS_OUT_OF_MEMORY);
    return;
  }
  std::vector<float*> outRow(height);
  for (int y = 0; y < height; ++y) outRow[y] = rowOf(destination, y);
  SharedProgress shared(settings.progress, progressStep, height);

  forEachIndex(bands, bands, [&](int b, int) {
    int r0, r1;
    bandRows(height, b, bands, r0, r1);
    float* bandRing = weight + std::size_t(b) * std::size_t(ring) * stride;
    // Rows of the band only; a slot is zeroed as a row enters it unless every row has its own.
    std::vector<float*> weightRow(height, nullptr);
    for (int y = r0; y < r1; ++y) weightRow[y] = bandRing + std::size_t((y - r0) % ring) * stride;
    const bool reuseSlots = ring < r1 - r0;

    // Rows below `entered` are zeroed (destination and ring row); rows below `finished` are final.
    int entered = r0, finished = r0;
    auto enter = [&](int upTo) {
      for (; entered < upTo; ++entered) {
        std::memset(outRow[entered], 0, rowBytes);
        if (reuseSlots) std::memset(weightRow[entered], 0, stride * sizeof(float));
      }
    };
    // Divides rows by their weights; pixels of too little weight are looked up. A row enters no
    // later than it is finished, and only once the row before it in its ring slot is final. False
    // when the run is to stop.
    std::vector<int> holes(width);
    std::vector<double> hx(width), hy(width);
    auto finish = [&](int upTo) {
      for (; finished < upTo; ++finished) {
        enter(finished + 1);
        const int j = finished;
        float* out = outRow[j];
        const int m = divideRow(out, weightRow[j], width, holes.data());
        holeLookup(j, holes.data(), m, hx.data(), hy.data());
        for (int k = 0; k < m; ++k) bilinearSample(hx[k], hy[k], out + 4 * holes[k]);
        if (bands > 1 && shared.add(1)) return false;
      }
      return true;
    };
    auto inBand = [&](int row) { return std::min(std::max(row, r0), r1); };
    const SplatTargets targets{outRow.data(), weightRow.data(), width, height, r0, r1};
    std::unique_ptr<SpanScratch> scratch(new SpanScratch);
    std::vector<float> row(bytes ? 4 * std::size_t(width) : 0);

    bool go = finish(inBand(final[0]));  // the rows no source row reaches
    for (int j = -1; go && j <= height; ++j) {
      const int low = first[std::size_t(j + 1)], high = last[std::size_t(j + 1)];
      if (low < r1 && high >= r0) {
        enter(std::min(high + 1, r1));
        const bool innerRow = j >= 0 && j < height;
        splatBilinearRow(forward, j, innerRow ? sourceRow(j, row.data()) : nullptr, targets, *scratch);
      }
      go = finish(inBand(final[std::size_t(j + 2)]));
      if (go) go = bands > 1 ? !shared.stopped() : !reportRow(j + 1, height);
    }
    if (go && finish(r1)) return;
    // Cancelled: the rows finished so far are final, those in work hold their sums so far, the
    // rest is zero.
    for (int y = entered; y < r1; ++y) std::memset(outRow[y], 0, rowBytes);
  });
  std::free(weight);
}

void ImageDistorter::generateDistortionMap() {
  if (width <= 1 || height <= 1) {
    makeErrorFromCode(error, "ImageDistorter::generateDistortionMap", LENS_MAP_IMAGE_TOO_SMALL, width, height);
    return;
  }
  const int scale = settings.mapScale;
  if (scale != 1 && scale != 4) {
    makeErrorFromCode(error, "ImageDistorter::generateDistortionMap", LENS_MAP_DOWNSCALE_RANGE);
    return;
  }
  const float sx = 1.0f / float(width - 1), sy = 1.0f / float(height - 1), s = 1.0f / float(scale);
  FPImage& dst = destination;
  const int dw = dst.getWidth(), dh = dst.getHeight();
  const ForwardRow forward(model);
  for (int y = 0; y < height; y += scale) {
    const int ty = int(float(y) * s);
    for (int x = 0; x < width && ty < dh; x += scale) {
      const int tx = int(float(x) * s);
      if (tx >= dw) break;
      double qx, qy;
      forward.map(double(y), x, 1, &qx, &qy);
      int X, Y;
      if (!nearestPixel(qx, qy, width, height, X, Y)) continue;
      dst.setPixel(tx, ty, float(X) * sx, 1.0f - float(Y) * sy, 0.0f, 1.0f);
    }
    if (reportRow(y + 1, height)) return;
  }
}

QUtils::ErrorChain distortImage(const FPImage& source, const DistortSettings& settings, FPImage& destination,
                                QUtils::ThreadManager* threads, int threadCount) {
  ImageDistorter distorter(source, settings, destination, threads, threadCount);
  return distorter.doIt();
}

QUtils::ErrorChain distortImage(const Color8Bit& source, const DistortSettings& settings, FPImage& destination,
                                QUtils::ThreadManager* threads, int threadCount) {
  ImageDistorter distorter(source, settings, destination, threads, threadCount);
  return distorter.doIt();
}
