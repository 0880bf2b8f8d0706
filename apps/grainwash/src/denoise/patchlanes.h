// Patch tap weights (the CPU filter's too), and patch distances of eight neighbours at once for
// the host region kernel: planar copies of the rows a window can reach, the centre patch spread
// over vector lanes, and a lane loop that sums each neighbour's taps in the order of the plain
// per-neighbour loop, so that every lane gets the bits of that loop.
#pragma once

#include <cstring>
#include <vector>

// Patch tap weights by offset [dy + 2][dx + 2]: 1 / (16 (dx^2 + dy^2) + 0.01).
struct PatchTapWeights {
  float w[5][5] = {};
  constexpr PatchTapWeights() {
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx) w[dy + 2][dx + 2] = 1.0f / (16.0f * float(dx * dx + dy * dy) + 0.01f);
  }
  constexpr const float* operator[](int i) const { return w[i]; }
};
inline constexpr PatchTapWeights kPatchTapWeight;

// Rows lo..hi of a three-float image as three planes per row (R of every pixel, then G, then B).
struct PlanarRows {
  int lo = 0, hi = -1, width = 0;
  std::vector<float> data;
  // rowOf(row) is the first pixel of a row of width three-float pixels.
  template <class RowOf>
  void fill(RowOf rowOf, int imageWidth, int rowLo, int rowHi) {
    lo = rowLo, hi = rowHi, width = imageWidth;
    data.resize(size_t(hi - lo + 1) * 3 * size_t(width));
    for (int row = lo; row <= hi; ++row) {
      const float* src = rowOf(row);
      float* dst = &data[size_t(row - lo) * 3 * size_t(width)];
      for (int i = 0; i < width; ++i)
        for (int c = 0; c < 3; ++c) dst[c * width + i] = src[3 * i + c];
    }
  }
  const float* plane(int row, int c) const { return &data[(size_t(row - lo) * 3 + size_t(c)) * size_t(width)]; }
};

inline constexpr int kPatchLanes = 8;
typedef float PatchLaneVector __attribute__((vector_size(4 * kPatchLanes)));

// The centre patch of one pixel, each tap's values spread over all lanes: tap (dy, dx) at
// [5 * (dy + 2) + dx + 2]; taps outside the image or the centre itself are marked unused.
struct CentrePatch {
  PatchLaneVector colour[25][3], normal[25][3], weight[25];
  bool used[25];
  bool hasNormals;
  // a (and na when given) hold rows y - 2 .. y + 2 of an image of height H, as far as it has them.
  void fill(const PlanarRows& a, const PlanarRows* na, int x, int y, int H);
};

inline void CentrePatch::fill(const PlanarRows& a, const PlanarRows* na, int x, int y, int H) {
  hasNormals = na != nullptr;
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      const int t = 5 * (dy + 2) + dx + 2, ya = y + dy, xa = x + dx;
      used[t] = ya >= 0 && ya < H && xa >= 0 && xa < a.width && (dx != 0 || dy != 0);
      if (!used[t]) continue;
      weight[t] = PatchLaneVector{} + kPatchTapWeight[dy + 2][dx + 2];
      for (int c = 0; c < 3; ++c) {
        colour[t][c] = PatchLaneVector{} + a.plane(ya, c)[xa];
        if (na) normal[t][c] = PatchLaneVector{} + na->plane(ya, c)[xa];
      }
    }
}

typedef float UnalignedPatchLanes __attribute__((vector_size(4 * kPatchLanes), aligned(4)));
#define PATCH_LANES_AT(p) (*reinterpret_cast<const UnalignedPatchLanes*>(p))

// Patch distances of kPatchLanes neighbours qx0.. in row qy, all of whose patches lie inside the
// image across x (2 <= qx0, qx0 + kPatchLanes + 1 < width), into dOut[0..7] and d2Out[0..7]; b
// and nb hold rows qy - 2 .. qy + 2 as far as the image has them.
inline void patchDistanceLanes(const CentrePatch& centre, const PlanarRows& b, const PlanarRows* nb, int qx0, int qy,
                               int H, float* dOut, float* d2Out) {
  PatchLaneVector D = {}, D2 = {};
  float Wt = 0.0f;
  for (int dy = -2; dy <= 2; ++dy) {
    const int yb = qy + dy;
    if (yb < 0 || yb >= H) continue;
    const float* cb[3] = {b.plane(yb, 0), b.plane(yb, 1), b.plane(yb, 2)};
    const float* nrb[3] = {};
    if (centre.hasNormals)
      for (int c = 0; c < 3; ++c) nrb[c] = nb->plane(yb, c);
    for (int dx = -2; dx <= 2; ++dx) {
      const int t = 5 * (dy + 2) + dx + 2, xb = qx0 + dx;
      if (!centre.used[t]) continue;
      const PatchLaneVector* ca = centre.colour[t];
      const PatchLaneVector d0 = ca[0] - PATCH_LANES_AT(cb[0] + xb), d1 = ca[1] - PATCH_LANES_AT(cb[1] + xb),
                            d2 = ca[2] - PATCH_LANES_AT(cb[2] + xb);
      D += centre.weight[t] * (d0 * d0 + d1 * d1 + d2 * d2);
      if (centre.hasNormals) {
        const PatchLaneVector* na = centre.normal[t];
        const PatchLaneVector e0 = na[0] - PATCH_LANES_AT(nrb[0] + xb), e1 = na[1] - PATCH_LANES_AT(nrb[1] + xb),
                              e2 = na[2] - PATCH_LANES_AT(nrb[2] + xb);
        D2 += centre.weight[t] * (e0 * e0 + e1 * e1 + e2 * e2);
      }
      Wt += kPatchTapWeight[dy + 2][dx + 2];
    }
  }
  if (Wt > 0.0f) {
    const float scale = 3.0f * Wt;
    D /= scale;
    D2 /= scale;
  }
  std::memcpy(dOut, &D, sizeof D);
  std::memcpy(d2Out, &D2, sizeof D2);
}
#undef PATCH_LANES_AT

// The neighbours of a window row [wx0, wx1] that patchDistanceLanes covers start at
// q0 = max(wx0, 2); their count, a multiple of kPatchLanes (possibly reaching past wx1).
inline int patchLaneSpan(int wx0, int wx1, int width) {
  const int q0 = wx0 > 2 ? wx0 : 2;
  int span = 0;
  while (q0 + span + kPatchLanes + 1 < width && q0 + span <= wx1) span += kPatchLanes;
  return span;
}
