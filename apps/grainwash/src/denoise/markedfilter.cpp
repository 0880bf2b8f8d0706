#include "denoise/markedfilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "denoise/denoisefilter.h"
#include "denoise/nonfinite.h"

namespace {

struct Sums {
  float sMin[3], sMax[3];
  float row0[4], row1[4], row2[4], row3[4];
  float rowC[3][4];
};

struct Centre {
  const float* g;
  const float* N;
  const float* P;
  float m, n, invR, L, KN, KF, A;
  float F0[3][3];
  int wx0, wx1, wy0, wy1;
};

constexpr float kFinestRadius = 1.0f / 1048576.0f;
constexpr float kLeastNoise = 1.17549435e-38f;
const float kOne[3] = {1.0f, 1.0f, 1.0f};
const float kUp[3] = {0.0f, 0.0f, 1.0f};
const float kZero[3] = {0.0f, 0.0f, 0.0f};

inline float max3(const float* c) { return std::max(std::max(c[0], c[1]), c[2]); }
inline float sum3(const float* c) { return c[0] + c[1] + c[2]; }
inline float dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline float distance2(const float* a, const float* b) {
  const float d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
  return d0 * d0 + d1 * d1 + d2 * d2;
}
inline bool notFinite(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return (bits & 0x7f800000u) == 0x7f800000u;
}
inline float tapWeight(int dx, int dy) { return 1.0f / (16.0f * float(dx * dx + dy * dy) + 0.01f); }
inline const float* pixel3(const DenoiseImage* image, int x, int y, const float* fallback) {
  return image ? image->rowPtr(y) + 3 * x : fallback;
}

// Per frame slot and image row, whether the row holds a marked pixel (1) or not (0); filled for
// the rows the windows of one centre row reach.
struct MarkedRows {
  std::vector<uint8_t> slot[kMaxDenoiseFrames];
  bool at(int k, int row) const { return slot[k][size_t(row)] != 0; }
};

// The patch distance of the plain loop with marked taps (on either side) left out as taps
// outside the image are.
void patchDistance(const DenoiseImage* a, const DenoiseImage* b, const DenoiseImage* na, const DenoiseImage* nb,
                   const uint8_t* rowsA, const uint8_t* rowsB, int x, int y, int qx, int qy, float& dOut,
                   float& d2Out) {
  const int W = a->width, H = a->height;
  float D = 0.0f, D2 = 0.0f, Wt = 0.0f;
  for (int dy = -2; dy <= 2; ++dy) {
    const int ya = y + dy, yb = qy + dy;
    if (ya < 0 || yb < 0 || ya >= H || yb >= H) continue;
    const float* ca = a->rowPtr(ya);
    const float* cb = b->rowPtr(yb);
    const float* nra = na ? na->rowPtr(ya) : nullptr;
    const float* nrb = na ? nb->rowPtr(yb) : nullptr;
    const bool marks = rowsA[ya] || rowsB[yb];
    for (int dx = -2; dx <= 2; ++dx) {
      const int xa = x + dx, xb = qx + dx;
      if (xa < 0 || xb < 0 || xa >= W || xb >= W) continue;
      if (dx == 0 && dy == 0) continue;
      if (marks && (isMarkedPixel(ca + 3 * xa) || isMarkedPixel(cb + 3 * xb))) continue;
      const float wTap = tapWeight(dx, dy);
      D += wTap * distance2(ca + 3 * xa, cb + 3 * xb);
      if (na) D2 += wTap * distance2(nra + 3 * xa, nrb + 3 * xb);
      Wt += wTap;
    }
  }
  if (Wt > 0.0f) {
    D /= 3.0f * Wt;
    D2 /= 3.0f * Wt;
  }
  dOut = D;
  d2Out = D2;
}

bool setUpCentre(const DenoiseMultithreaded& job, int x, int y, Centre& ce) {
  const DenoiseParams& p = *job.params;
  const DenoiseImage* colour0 = job.colourImages[0];
  const int W = colour0->width, H = colour0->height;
  const float* c = pixel3(colour0, x, y, kZero);
  if (isMarkedPixel(c)) return false;
  const DenoiseImage* guide0 = job.guideImages ? job.guideImages[0] : nullptr;
  ce.m = max3(c);
  ce.g = pixel3(guide0, x, y, kOne);
  if (1e-6f > sum3(ce.g)) return false;
  ce.N = pixel3(job.normals[0], x, y, kUp);
  ce.P = pixel3(job.positions[0], x, y, kUp);

  float v = job.defocusAmounts[0] ? job.defocusAmounts[0]->rowPtr(y)[x] : 0.0f;
  if (notFinite(v)) v = 0.0f;
  const float t = std::max(0.0f, 1.5f * v - 3.0f);
  const float wt = 1.0f / ((t + 1.0f) * (t + 1.0f));

  float n = job.noiseLevels[0] ? std::min(0.1f, std::max(p.threshold, p.strength * job.noiseLevels[0]->rowPtr(y)[x]))
                                : std::min(0.1f, p.threshold);
  if (!(n >= kLeastNoise)) n = kLeastNoise;
  ce.n = n;

  const DenoiseImage* filters[3] = {job.diffuseFilters[0], job.reflectionFilters[0], job.refractionFilters[0]};
  for (int i = 0; i < 3; ++i) {
    ce.F0[i][0] = ce.F0[i][1] = ce.F0[i][2] = 0.0f;
    if (p.singlePass && filters[i]) sqrtColor(ce.F0[i], pixel3(filters[i], x, y, kZero));
  }

  float r = p.radius;
  if (p.autoRadius) r = std::sqrt(std::max(25.0f, (n / 0.02f) * r * r));
  const float rLimit = float(std::max(W, H));
  int R = r >= rLimit ? int(rLimit) : (r > 0.0f ? int(r) : 0);
  if (float(R) < r && r < rLimit) ++R;
  ce.invR = 1.0f / (r >= kFinestRadius ? r : kFinestRadius);
  ce.wx0 = std::max(0, x - R), ce.wx1 = std::min(W - 1, x + R);
  ce.wy0 = std::max(0, y - R), ce.wy1 = std::min(H - 1, y + R);

  float spread = 0.0f;
  if (job.normals[0]) {
    auto used = [&](int qx, int qy) {
      return qx >= 0 && qy >= 0 && qx < W && qy < H && !isMarkedPixel(pixel3(colour0, qx, qy, kZero));
    };
    float sum[3] = {0, 0, 0};
    int count = 0;
    for (int qy = y - 1; qy <= y + 1; ++qy)
      for (int qx = x - 1; qx <= x + 1; ++qx) {
        if (!used(qx, qy)) continue;
        const float* q = pixel3(job.normals[0], qx, qy, kUp);
        sum[0] += q[0], sum[1] += q[1], sum[2] += q[2];
        ++count;
      }
    const float Nm[3] = {sum[0] / float(count), sum[1] / float(count), sum[2] / float(count)};
    for (int qy = y - 1; qy <= y + 1; ++qy)
      for (int qx = x - 1; qx <= x + 1; ++qx) {
        if (!used(qx, qy)) continue;
        const int ring = (qx != x) + (qy != y);
        const float scale = ring == 0 ? 1.0f : (ring == 1 ? 0.5f : 1.0f / 3.0f);
        const float value = scale * std::max(0.0f, distance2(pixel3(job.normals[0], qx, qy, kUp), Nm) - 0.12f);
        spread = std::max(spread, value);
      }
  }

  const float s = (1.0f - wt) + wt / (80.0f * spread + 1.0f);
  ce.L = 60.0f * std::max(0.1f, s);
  ce.KN = 100.0f * wt;
  ce.KF = 80.0f * wt * s;
  ce.A = wt * s;
  return true;
}

void sumWindow(const DenoiseMultithreaded& job, const MarkedRows& marked, const Centre& ce, int x, int y,
               Sums& sums) {
  const DenoiseParams& p = *job.params;
  const DenoiseImage* colour0 = job.colourImages[0];
  const bool several = job.frameCount > 1;
  const float offset0 = job.frames[0].offset;
  const float* N = ce.N;
  const float* P = ce.P;
  const float n = ce.n, L = ce.L, KN = ce.KN, KF = ce.KF, A = ce.A, invR = ce.invR;
  for (int k = 0; k < job.frameCount; ++k) {
    const DenoiseImage* colourK = job.colourImages[k];
    if (!colourK) continue;
    const DenoiseImage* guideK = job.guideImages ? job.guideImages[k] : nullptr;
    const DenoiseImage* normalsK = job.normals[k];
    const bool normalPatch = job.normals[0] && normalsK;
    const float dt = job.frames[k].offset - offset0;
    for (int qy = ce.wy0; qy <= ce.wy1; ++qy) {
      const float* cRow = colourK->rowPtr(qy);
      const bool rowMarked = marked.at(k, qy);
      const float* gRow = guideK ? guideK->rowPtr(qy) : nullptr;
      auto rowOf = [qy](const DenoiseImage* image) { return image ? image->rowPtr(qy) : nullptr; };
      const float* noiseRow = rowOf(job.noiseLevels[k]);
      const float* posRow = rowOf(job.positions[k]);
      const float* normalRow = rowOf(normalsK);
      const float* filterRows[3] = {p.singlePass ? rowOf(job.diffuseFilters[k]) : nullptr,
                                    p.singlePass ? rowOf(job.reflectionFilters[k]) : nullptr,
                                    p.singlePass ? rowOf(job.refractionFilters[k]) : nullptr};
      for (int qx = ce.wx0; qx <= ce.wx1; ++qx) {
        const float* cq = cRow + 3 * qx;
        if (rowMarked && isMarkedPixel(cq)) continue;
        const float mq = max3(cq);
        if (mq > 1.0f && mq > 3.0f * ce.m) continue;
        const float* gq = gRow ? gRow + 3 * qx : kOne;
        if (1e-6f > sum3(gq)) continue;

        float D, D2;
        patchDistance(colour0, colourK, normalPatch ? job.normals[0] : nullptr, normalPatch ? normalsK : nullptr,
                      marked.slot[0].data(), marked.slot[k].data(), x, y, qx, qy, D, D2);

        const float nq = noiseRow ? std::max(n, p.strength * noiseRow[qx]) : n;
        if (D * L / nq > 1.5f) continue;
        float E = D * L / nq + KN * D2;

        const float* Pq = posRow ? posRow + 3 * qx : kUp;
        const float* Nq = normalRow ? normalRow + 3 * qx : kUp;
        const float d[3] = {Pq[0] - P[0], Pq[1] - P[1], Pq[2] - P[2]};
        const float len = std::sqrt(dot3(d, d));
        float a = 1.0f, b = 1.0f;
        if (len > 1e-6f) {
          a = 1.0f - std::fabs(dot3(d, Nq)) / len;
          b = 1.0f - std::fabs(dot3(d, N)) / len;
        }
        float cn = 1.0f;
        const float nn = dot3(Nq, Nq) * dot3(N, N);
        if (nn > 1e-6f) {
          cn = (dot3(Nq, N) / std::sqrt(nn) - 0.99f) / 0.01f;
          cn = std::max(cn, 0.001f);
          cn = std::min(cn, 1.0f);
        }

        if (p.singlePass) {
          float Fdist = 0.0f, f[3];
          for (int i = 0; i < 3; ++i)
            if (filterRows[i]) {
              sqrtColor(f, filterRows[i] + 3 * qx);
              Fdist = std::max(Fdist, distance2(f, ce.F0[i]));
            }
          E += KF * Fdist / nq;
        }

        const float geo = std::min(std::max(std::max(a, b) * cn, 0.0f), 1.0f);
        const float w = (geo * A + 1.0f - A) * std::exp(-E);
        const float u = float(qx - x) * invR, vv = float(qy - y) * invR;

        for (int ch = 0; ch < 3; ++ch) {
          sums.sMin[ch] = std::min(sums.sMin[ch], cq[ch]);
          sums.sMax[ch] = std::max(sums.sMax[ch], cq[ch]);
        }
        float* row0 = sums.row0;
        float* row1 = sums.row1;
        float* row2 = sums.row2;
        float* row3 = sums.row3;
        row0[0] += w * u * u, row0[1] += w * u * vv, row0[2] += w * u;
        row1[0] += w * u * vv, row1[1] += w * vv * vv, row1[2] += w * vv;
        row2[0] += w * u, row2[1] += w * vv, row2[2] += w;
        for (int ch = 0; ch < 3; ++ch) {
          const float wc = w * cq[ch];
          sums.rowC[ch][0] += wc * u, sums.rowC[ch][1] += wc * vv, sums.rowC[ch][2] += wc;
        }
        if (several) {
          row0[3] += w * u * dt, row1[3] += w * vv * dt, row2[3] += w * dt;
          for (int ch = 0; ch < 3; ++ch) sums.rowC[ch][3] += w * cq[ch] * dt;
          row3[0] += w * dt * u, row3[1] += w * dt * vv, row3[2] += w * dt, row3[3] += w * dt * dt;
        }
      }
    }
  }
}

void finishCentre(const DenoiseMultithreaded& job, const Centre& ce, const Sums& sums, int x, int y, float* outRow) {
  const bool several = job.frameCount > 1;
  const float* row0 = sums.row0;
  const float* row1 = sums.row1;
  const float* row2 = sums.row2;
  const float* row3 = sums.row3;
  const float Sw = row2[2];
  float mean[3], res[3];
  for (int ch = 0; ch < 3; ++ch) mean[ch] = sums.rowC[ch][2] < 1e18f * Sw ? sums.rowC[ch][2] / Sw : 0.0f;

  bool fit3 = !several;
  if (several) {
    const float det4 = determinant4x4(row0, row1, row2, row3);
    if (std::fabs(det4) < 1e-12f) {
      fit3 = true;
    } else if (std::fabs(det4) < 1e-6f) {
      for (int ch = 0; ch < 3; ++ch) res[ch] = mean[ch];
    } else {
      for (int ch = 0; ch < 3; ++ch) res[ch] = determinant4x4(row0, row1, sums.rowC[ch], row3) / det4;
    }
  }
  if (fit3) {
    const float cross[3] = {row0[1] * row1[2] - row0[2] * row1[1], row0[2] * row1[0] - row0[0] * row1[2],
                            row0[0] * row1[1] - row0[1] * row1[0]};
    const float det3 = dot3(row2, cross);
    for (int ch = 0; ch < 3; ++ch) res[ch] = std::fabs(det3) < 1e-6f ? mean[ch] : dot3(sums.rowC[ch], cross) / det3;
  }

  for (int ch = 0; ch < 3; ++ch) {
    res[ch] = std::max(res[ch], 0.96f * mean[ch]);
    res[ch] = std::min(res[ch], 1.04f * mean[ch]);
    res[ch] = std::max(res[ch], sums.sMin[ch]);
    res[ch] = std::min(res[ch], sums.sMax[ch]);
  }
  if (job.remap) remapColor(res, res);
  for (int ch = 0; ch < 3; ++ch) {
    res[ch] *= ce.g[ch];
    outRow[3 * x + ch] += res[ch];
  }
  if (job.previewTarget && job.previewTarget->usable()) writePreviewPixel(job.previewTarget, x, y, res);
}

// The rows a window of a centre in row y and its patches may reach.
void reachOfRow(const DenoiseMultithreaded& job, int y, int& lo, int& hi) {
  const DenoiseParams& p = *job.params;
  const int H = job.colourImages[0]->height;
  const float rMax = p.autoRadius ? std::sqrt(std::max(25.0f, 5.0f * p.radius * p.radius)) : p.radius;
  const int reach = (rMax >= 0.0f && rMax < float(H) ? int(std::ceil(rMax)) : H) + 3;
  lo = std::max(0, y - reach), hi = std::min(H - 1, y + reach);
}

bool rowHoldsMarks(const DenoiseImage& colour, int row) {
  const float* c = colour.rowPtr(row);
  for (int i = 0; i < colour.width; ++i)
    if (isMarkedPixel(c + 3 * i)) return true;
  return false;
}

}  // namespace

bool rowReachesMarks(const DenoiseMultithreaded& job, int index) {
  const DenoiseParams& p = *job.params;
  const int H = job.colourImages[0]->height;
  const int y = p.subRegion ? index + p.y0 : index;
  if (y < 0 || y >= H) return false;
  int lo, hi;
  reachOfRow(job, y, lo, hi);
  // Per thread, the rows of the job's colour images already looked at: 0 not yet, 1 without, 2 with marks.
  thread_local uint64_t generation = 0;
  thread_local std::vector<uint8_t> known[kMaxDenoiseFrames];
  if (generation != job.generation) {
    generation = job.generation;
    for (auto& rows : known) rows.clear();
  }
  for (int k = 0; k < job.frameCount; ++k) {
    const DenoiseImage* colour = job.colourImages[k];
    if (!colour || !colour->markedPixels || colour->height != H) continue;
    known[k].resize(size_t(H), 0);
    for (int row = lo; row <= hi; ++row) {
      uint8_t& state = known[k][size_t(row)];
      if (state == 0) state = rowHoldsMarks(*colour, row) ? 2 : 1;
      if (state == 2) return true;
    }
  }
  return false;
}

void denoiseMarkedRow(const DenoiseMultithreaded& job, int index) {
  const DenoiseParams& p = *job.params;
  const DenoiseImage* colour0 = job.colourImages[0];
  const int W = colour0->width, H = colour0->height;
  const int y = p.subRegion ? index + p.y0 : index;
  if (y < 0 || y >= H) return;
  const int xBegin = p.subRegion ? std::max(0, p.x0) : 0;
  const int xEnd = p.subRegion ? std::min(W, p.x0 + p.width) : W;
  float* outRow = job.outputImage->rowPtr(y);
  int lo, hi;
  reachOfRow(job, y, lo, hi);
  thread_local MarkedRows marked;
  for (int k = 0; k < job.frameCount; ++k) {
    marked.slot[k].assign(size_t(H), 1);
    const DenoiseImage* colour = job.colourImages[k];
    if (!colour) continue;
    for (int row = lo; row <= hi; ++row) marked.slot[k][size_t(row)] = rowHoldsMarks(*colour, row) ? 1 : 0;
  }
  for (int x = xBegin; x < xEnd; ++x) {
    Centre ce;
    if (!setUpCentre(job, x, y, ce)) continue;
    Sums sums;
    for (int c = 0; c < 3; ++c) sums.sMin[c] = 1e18f, sums.sMax[c] = 0.0f;
    for (int j = 0; j < 4; ++j) sums.row0[j] = sums.row1[j] = sums.row2[j] = sums.row3[j] = 0.0f;
    for (int c = 0; c < 3; ++c)
      for (int j = 0; j < 4; ++j) sums.rowC[c][j] = 0.0f;
    sumWindow(job, marked, ce, x, y, sums);
    finishCentre(job, ce, sums, x, y, outRow);
  }
  if (job.previewTarget && job.previewTarget->usable()) job.previewTarget->refresh();
}
