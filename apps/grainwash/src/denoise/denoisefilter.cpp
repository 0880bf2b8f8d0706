#include "denoise/denoisefilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "denoise/patchlanes.h"

namespace {

// Permutations of the column indices, consecutive ones one transposition apart.
constexpr int kPermutations[24][4] = {
    {0, 1, 2, 3}, {0, 1, 3, 2}, {0, 3, 1, 2}, {3, 0, 1, 2}, {3, 0, 2, 1}, {0, 3, 2, 1},
    {0, 2, 3, 1}, {0, 2, 1, 3}, {2, 0, 1, 3}, {2, 0, 3, 1}, {2, 3, 0, 1}, {3, 2, 0, 1},
    {3, 2, 1, 0}, {2, 3, 1, 0}, {2, 1, 3, 0}, {2, 1, 0, 3}, {1, 2, 0, 3}, {1, 2, 3, 0},
    {1, 3, 2, 0}, {3, 1, 2, 0}, {3, 1, 0, 2}, {1, 3, 0, 2}, {1, 0, 3, 2}, {1, 0, 2, 3}};

inline float max3(const float* c) { return std::max(std::max(c[0], c[1]), c[2]); }
inline float sum3(const float* c) { return c[0] + c[1] + c[2]; }
inline float dot3(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline float distance2(const float* a, const float* b) {
  const float d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
  return d0 * d0 + d1 * d1 + d2 * d2;
}
inline void cross3(float out[3], const float* a, const float* b) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// A value whose exponent bits are all ones (infinite or NaN).
inline bool notFinite(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return (bits & 0x7f800000u) == 0x7f800000u;
}

const float kOne[3] = {1.0f, 1.0f, 1.0f};
const float kUp[3] = {0.0f, 0.0f, 1.0f};
const float kZero[3] = {0.0f, 0.0f, 0.0f};

// Pixel x of a row of an image, or the fallback without the image.
inline const float* pixel3(const DenoiseImage* image, int x, int y, const float* fallback) {
  return image ? image->rowPtr(y) + 3 * x : fallback;
}

// Squared colour (and normal) distance of the 5x5 patches around (x, y) of image a and (qx, qy) of
// image b, taps weighted by distance, centre left out, taps outside either image skipped.
void patchDistance(const DenoiseImage* a, const DenoiseImage* b, const DenoiseImage* na, const DenoiseImage* nb,
                   int x, int y, int qx, int qy, float& dOut, float& d2Out) {
  const int W = a->width, H = a->height;
  float D = 0.0f, D2 = 0.0f, Wt = 0.0f;
  for (int dy = -2; dy <= 2; ++dy) {
    const int ya = y + dy, yb = qy + dy;
    if (ya < 0 || yb < 0 || ya >= H || yb >= H) continue;
    const float* ca = a->rowPtr(ya);
    const float* cb = b->rowPtr(yb);
    const float* nra = na ? na->rowPtr(ya) : nullptr;
    const float* nrb = na ? nb->rowPtr(yb) : nullptr;
    for (int dx = -2; dx <= 2; ++dx) {
      const int xa = x + dx, xb = qx + dx;
      if (xa < 0 || xb < 0 || xa >= W || xb >= W) continue;
      if (dx == 0 && dy == 0) continue;
      const float wTap = kPatchTapWeight[dy + 2][dx + 2];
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

}  // namespace

void sqrtColor(float out[3], const float in[3]) {
  if (in[0] + in[1] + in[2] > 0.0f) {
    for (int c = 0; c < 3; ++c) out[c] = std::sqrt(in[c]);
  } else {
    for (int c = 0; c < 3; ++c) out[c] = in[c];
  }
}

float determinant4x4(const float row0[4], const float row1[4], const float row2[4], const float row3[4]) {
  float sum = 0.0f;
  for (int i = 0; i < 24; ++i) {
    const int* p = kPermutations[i];
    const float term = row0[p[0]] * row1[p[1]] * row2[p[2]] * row3[p[3]];
    sum = (i % 2 == 0) ? sum + term : sum - term;
  }
  return sum;
}

void remapColor(float out[3], const float in[3]) {
  for (int c = 0; c < 3; ++c) {
    const float x = std::max(0.0f, in[c]);
    const float y = ((x - 1.0f) + std::sqrt((x - 1.0f) * (x - 1.0f) + 1.8f * x)) / 0.9f;
    out[c] = std::pow(y, 1.6f);
  }
}

void writePreviewPixel(PreviewTarget* target, int x, int y, const float rgb[3]) {
  if (x < 0 || y < 0 || x >= target->width || y >= target->height) return;
  const uint32_t word =
      (uint32_t(previewByte(rgb[0])) << 16) + (uint32_t(previewByte(rgb[1])) << 8) + uint32_t(previewByte(rgb[2]));
  target->store(target->width * y + x, word);
}

int DenoiseMultithreaded::processIndex(int index, std::atomic<int>*, int, int) {
  const DenoiseParams& p = *params;
  const DenoiseImage* colour0 = colourImages[0];
  const int W = colour0->width, H = colour0->height;
  const int y = p.subRegion ? index + p.y0 : index;
  if (y < 0 || y >= H) return 0;
  const int xBegin = p.subRegion ? std::max(0, p.x0) : 0;
  const int xEnd = p.subRegion ? std::min(W, p.x0 + p.width) : W;
  const bool preview = previewTarget && previewTarget->usable();
  const bool several = frameCount > 1;
  const float offset0 = frames[0].offset;
  const DenoiseImage* guide0 = guideImages ? guideImages[0] : nullptr;
  float* outRow = outputImage->rowPtr(y);

  // Planar copies of the rows any window of this row can reach, for the patch distances of
  // several neighbours at once.
  thread_local PlanarRows colourPlanes[kMaxDenoiseFrames], normalPlanes[kMaxDenoiseFrames];
  thread_local std::vector<float> patchD, patchD2;
  thread_local CentrePatch centre, centreN;
  // The same rows of the filter guides, square roots taken (sqrtColor).
  thread_local std::vector<float> rootedFilters[3][kMaxDenoiseFrames];
  int cacheLo = 0;
  bool fast = vectorPatches;
  if (fast) {
    const float rMax = p.autoRadius ? std::sqrt(std::max(25.0f, 5.0f * p.radius * p.radius)) : p.radius;
    const int reach = (rMax < float(H) ? int(std::ceil(rMax)) : H) + 3;
    const int lo = std::max(0, y - reach), hi = std::min(H - 1, y + reach);
    if (size_t(hi - lo + 1) * size_t(W) > (size_t(1) << 22)) fast = false;
    for (int k = 0; fast && k < frameCount; ++k) {
      auto fillPlanes = [lo, hi](PlanarRows& planes, const DenoiseImage* image) {
        planes.fill([image](int row) { return image->rowPtr(row); }, image->width, lo, hi);
      };
      if (colourImages[k]) fillPlanes(colourPlanes[k], colourImages[k]);
      if (normals[0] && normals[k]) fillPlanes(normalPlanes[k], normals[k]);
      const DenoiseImage* filters[3] = {diffuseFilters[k], reflectionFilters[k], refractionFilters[k]};
      for (int i = 0; i < 3 && p.singlePass; ++i) {
        if (!filters[i]) continue;
        std::vector<float>& cache = rootedFilters[i][k];
        cache.resize(size_t(hi - lo + 1) * 3 * size_t(W));
        for (int row = lo; row <= hi; ++row) {
          const float* src = filters[i]->rowPtr(row);
          float* dst = &cache[size_t(row - lo) * 3 * size_t(W)];
          for (int px = 0; px < W; ++px) sqrtColor(dst + 3 * px, src + 3 * px);
        }
      }
    }
    cacheLo = lo;
    patchD.resize(size_t(W) + kPatchLanes);
    patchD2.resize(size_t(W) + kPatchLanes);
  }

  for (int x = xBegin; x < xEnd; ++x) {
    const float* c = pixel3(colour0, x, y, kZero);
    const float m = max3(c);
    const float* g = pixel3(guide0, x, y, kOne);
    if (1e-6f > sum3(g)) continue;
    const float* N = pixel3(normals[0], x, y, kUp);
    const float* P = pixel3(positions[0], x, y, kUp);

    float v = defocusAmounts[0] ? defocusAmounts[0]->rowPtr(y)[x] : 0.0f;
    if (notFinite(v)) v = 0.0f;
    const float t = std::max(0.0f, 1.5f * v - 3.0f);
    const float wt = 1.0f / ((t + 1.0f) * (t + 1.0f));

    const float n = noiseLevels[0] ? std::min(0.1f, std::max(p.threshold, p.strength * noiseLevels[0]->rowPtr(y)[x]))
                                   : std::min(0.1f, p.threshold);

    float Fd0[3] = {0, 0, 0}, Fr0[3] = {0, 0, 0}, Ft0[3] = {0, 0, 0};
    if (p.singlePass) {
      if (diffuseFilters[0]) sqrtColor(Fd0, pixel3(diffuseFilters[0], x, y, kZero));
      if (reflectionFilters[0]) sqrtColor(Fr0, pixel3(reflectionFilters[0], x, y, kZero));
      if (refractionFilters[0]) sqrtColor(Ft0, pixel3(refractionFilters[0], x, y, kZero));
    }

    float r = p.radius;
    if (p.autoRadius) r = std::sqrt(std::max(25.0f, (n / 0.02f) * r * r));
    // Windows never reach beyond the image, so a larger half-size changes nothing.
    const float rLimit = float(std::max(W, H));
    int R = r >= rLimit ? int(rLimit) : (r > 0.0f ? int(r) : 0);
    if (float(R) < r && r < rLimit) ++R;
    const float invR = 1.0f / r;
    const int wx0 = std::max(0, x - R), wx1 = std::min(W - 1, x + R);
    const int wy0 = std::max(0, y - R), wy1 = std::min(H - 1, y + R);

    float spread = 0.0f;
    if (normals[0]) {
      float sum[3] = {0, 0, 0};
      int count = 0;
      for (int qy = y - 1; qy <= y + 1; ++qy)
        for (int qx = x - 1; qx <= x + 1; ++qx) {
          if (qx < 0 || qy < 0 || qx >= W || qy >= H) continue;
          const float* q = pixel3(normals[0], qx, qy, kUp);
          sum[0] += q[0], sum[1] += q[1], sum[2] += q[2];
          ++count;
        }
      const float Nm[3] = {sum[0] / float(count), sum[1] / float(count), sum[2] / float(count)};
      for (int qy = y - 1; qy <= y + 1; ++qy)
        for (int qx = x - 1; qx <= x + 1; ++qx) {
          if (qx < 0 || qy < 0 || qx >= W || qy >= H) continue;
          const int ring = (qx != x) + (qy != y);
          const float scale = ring == 0 ? 1.0f : (ring == 1 ? 0.5f : 1.0f / 3.0f);
          const float value = scale * std::max(0.0f, distance2(pixel3(normals[0], qx, qy, kUp), Nm) - 0.12f);
          spread = std::max(spread, value);
        }
    }

    const float s = (1.0f - wt) + wt / (80.0f * spread + 1.0f);
    const float L = 60.0f * std::max(0.1f, s);
    const float KN = 100.0f * wt;
    const float KF = 80.0f * wt * s;
    const float A = wt * s;

    float sMin[3] = {1e18f, 1e18f, 1e18f}, sMax[3] = {0, 0, 0};
    float row0[4] = {}, row1[4] = {}, row2[4] = {}, row3[4] = {};
    float rowC[3][4] = {};

    if (fast) {
      centre.fill(colourPlanes[0], nullptr, x, y, H);
      if (normals[0]) centreN.fill(colourPlanes[0], &normalPlanes[0], x, y, H);
    }
    for (int k = 0; k < frameCount; ++k) {
      const DenoiseImage* colourK = colourImages[k];
      if (!colourK) continue;
      const DenoiseImage* guideK = guideImages ? guideImages[k] : nullptr;
      const DenoiseImage* normalsK = normals[k];
      const bool normalPatch = normals[0] && normalsK;
      const float dt = frames[k].offset - offset0;
      const bool fastK = fast && colourPlanes[0].lo <= std::max(0, wy0 - 2) &&
                         colourPlanes[0].hi >= std::min(H - 1, wy1 + 2);
      const int q0 = std::max(wx0, 2);
      for (int qy = wy0; qy <= wy1; ++qy) {
        const int batchEnd = fastK ? patchLaneSpan(wx0, wx1, W) : 0;
        for (int b = 0; b < batchEnd; b += kPatchLanes)
          patchDistanceLanes(normalPatch ? centreN : centre, colourPlanes[k], normalPatch ? &normalPlanes[k] : nullptr,
                             q0 + b, qy, H, &patchD[size_t(b)], &patchD2[size_t(b)]);
        const float* cRow = colourK->rowPtr(qy);
        const float* gRow = guideK ? guideK->rowPtr(qy) : nullptr;
        auto rowOf = [qy](const DenoiseImage* image) { return image ? image->rowPtr(qy) : nullptr; };
        const float* noiseRow = rowOf(noiseLevels[k]);
        const float* posRow = rowOf(positions[k]);
        const float* normalRow = rowOf(normalsK);
        const float* filterRows[3] = {p.singlePass ? rowOf(diffuseFilters[k]) : nullptr,
                                      p.singlePass ? rowOf(reflectionFilters[k]) : nullptr,
                                      p.singlePass ? rowOf(refractionFilters[k]) : nullptr};
        if (fastK)
          for (int i = 0; i < 3; ++i)
            if (filterRows[i]) filterRows[i] = &rootedFilters[i][k][size_t(qy - cacheLo) * 3 * size_t(W)];
        for (int qx = wx0; qx <= wx1; ++qx) {
          const float* cq = cRow + 3 * qx;
          const float mq = max3(cq);
          if (mq > 1.0f && mq > 3.0f * m) continue;
          const float* gq = gRow ? gRow + 3 * qx : kOne;
          if (1e-6f > sum3(gq)) continue;

          float D, D2;
          if (qx >= q0 && qx - q0 < batchEnd) {
            D = patchD[qx - q0];
            D2 = patchD2[qx - q0];
          } else {
            patchDistance(colour0, colourK, normalPatch ? normals[0] : nullptr, normalPatch ? normalsK : nullptr, x, y,
                          qx, qy, D, D2);
          }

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
            const float* F0[3] = {Fd0, Fr0, Ft0};
            for (int i = 0; i < 3; ++i)
              if (filterRows[i]) {
                const float* root = filterRows[i] + 3 * qx;
                if (!fastK) sqrtColor(f, root), root = f;
                Fdist = std::max(Fdist, distance2(root, F0[i]));
              }
            E += KF * Fdist / nq;
          }

          const float geo = std::min(std::max(std::max(a, b) * cn, 0.0f), 1.0f);
          const float w = (geo * A + 1.0f - A) * std::exp(-E);
          const float u = float(qx - x) * invR, vv = float(qy - y) * invR;

          for (int ch = 0; ch < 3; ++ch) {
            sMin[ch] = std::min(sMin[ch], cq[ch]);
            sMax[ch] = std::max(sMax[ch], cq[ch]);
          }
          row0[0] += w * u * u, row0[1] += w * u * vv, row0[2] += w * u;
          row1[0] += w * u * vv, row1[1] += w * vv * vv, row1[2] += w * vv;
          row2[0] += w * u, row2[1] += w * vv, row2[2] += w;
          for (int ch = 0; ch < 3; ++ch) {
            const float wc = w * cq[ch];
            rowC[ch][0] += wc * u, rowC[ch][1] += wc * vv, rowC[ch][2] += wc;
          }
          if (several) {
            row0[3] += w * u * dt, row1[3] += w * vv * dt, row2[3] += w * dt;
            for (int ch = 0; ch < 3; ++ch) rowC[ch][3] += w * cq[ch] * dt;
            row3[0] += w * dt * u, row3[1] += w * dt * vv, row3[2] += w * dt, row3[3] += w * dt * dt;
          }
        }
      }
    }

    const float Sw = row2[2];
    float mean[3], res[3];
    for (int ch = 0; ch < 3; ++ch) mean[ch] = rowC[ch][2] < 1e18f * Sw ? rowC[ch][2] / Sw : 0.0f;

    bool fit3 = !several;
    if (several) {
      const float det4 = determinant4x4(row0, row1, row2, row3);
      if (std::fabs(det4) < 1e-12f) {
        fit3 = true;
      } else if (std::fabs(det4) < 1e-6f) {
        for (int ch = 0; ch < 3; ++ch) res[ch] = mean[ch];
      } else {
        for (int ch = 0; ch < 3; ++ch) res[ch] = determinant4x4(row0, row1, rowC[ch], row3) / det4;
      }
    }
    if (fit3) {
      float cross[3];
      cross3(cross, row0, row1);
      const float det3 = dot3(row2, cross);
      for (int ch = 0; ch < 3; ++ch) res[ch] = std::fabs(det3) < 1e-6f ? mean[ch] : dot3(rowC[ch], cross) / det3;
    }

    for (int ch = 0; ch < 3; ++ch) {
      res[ch] = std::max(res[ch], 0.96f * mean[ch]);
      res[ch] = std::min(res[ch], 1.04f * mean[ch]);
      res[ch] = std::max(res[ch], sMin[ch]);
      res[ch] = std::min(res[ch], sMax[ch]);
    }
    if (remap) remapColor(res, res);
    for (int ch = 0; ch < 3; ++ch) {
      res[ch] *= g[ch];
      outRow[3 * x + ch] += res[ch];
    }
    if (preview) writePreviewPixel(previewTarget, x, y, res);
  }
  if (preview) previewTarget->refresh();
  return 0;
}
