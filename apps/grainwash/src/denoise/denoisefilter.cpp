/*
 * Denoises rows of pixels by fitting a weighted linear model of colour around each centre pixel,
 * over a window in one or more frames, and adding the model's value at the centre to the output.
 * processIndex turns an index into rows and sends them to plainRow or laneRows. Both prepare
 * centres with setUpCentre and end in finishCentre; between the two, plainRow sums samples in
 * sumWindow, while laneRows spreads the images into planes for filterRowsLanes. Lane scratch
 * memory is kept per thread, and its rows are reused only within one job generation.
 */
#include "denoise/denoisefilter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "denoise/filterrowlanes.h"
#include "denoise/markedfilter.h"
#include "denoise/nonfinite.h"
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
  // Testing the bits instead of comparing values still works where the compiler is allowed to
  // assume that there are no NaNs.
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return (bits & 0x7f800000u) == 0x7f800000u;
}

// The finest scale of the fit's coordinates: with it the sums of a window of 3 x 3 pixels in 21
// frames stay far from overflowing. The kernel has the same.
constexpr float kFinestRadius = 1.0f / 1048576.0f;

// The least noise estimate of a centre, the smallest normal float. The kernel has the same.
constexpr float kLeastNoise = 1.17549435e-38f;

const float kOne[3] = {1.0f, 1.0f, 1.0f};
const float kUp[3] = {0.0f, 0.0f, 1.0f};
const float kZero[3] = {0.0f, 0.0f, 0.0f};

// The plain loop's marked-pixel tests: none here, so that they fold away.
struct NoMarks {
  static constexpr bool kOn = false;
  bool row(int, int) const { return false; }
};

// Marked pixels of the rows the table flags take no part.
struct LeaveOutMarked {
  static constexpr bool kOn = true;
  const MarkedRows* rows;
  bool row(int k, int y) const { return rows->at(k, y); }
};

// Squared colour (and normal) distance of the 5x5 patches around (x, y) of image a (slot 0) and
// (qx, qy) of image b (slot k), taps weighted by distance, centre left out, taps outside either
// image or marked in either skipped.
template <class Marks>
void patchDistance(const Marks& marks, const DenoiseImage* a, const DenoiseImage* b, const DenoiseImage* na,
                   const DenoiseImage* nb, int k, int x, int y, int qx, int qy, float& dOut, float& d2Out) {
  const int W = a->width, H = a->height;
  float D = 0.0f, D2 = 0.0f, Wt = 0.0f;
  for (int dy = -2; dy <= 2; ++dy) {
    const int ya = y + dy, yb = qy + dy;
    if (ya < 0 || yb < 0 || ya >= H || yb >= H) continue;
    const float* ca = a->rowPtr(ya);
    const float* cb = b->rowPtr(yb);
    const float* nra = na ? na->rowPtr(ya) : nullptr;
    // Tied to na, not nb: a caller passes both normal images or neither, as sumWindow does through
    // normalPatch.
    const float* nrb = na ? nb->rowPtr(yb) : nullptr;
    // Looked up once per patch row, so the pixel tests below cost nothing where neither row has
    // marks.
    const bool rowMarks = marks.row(0, ya) || marks.row(k, yb);
    for (int dx = -2; dx <= 2; ++dx) {
      const int xa = x + dx, xb = qx + dx;
      if (xa < 0 || xb < 0 || xa >= W || xb >= W) continue;
      if (dx == 0 && dy == 0) continue;
      if (rowMarks && (isMarkedPixel(ca + 3 * xa) || isMarkedPixel(cb + 3 * xb))) continue;
      const float wTap = kPatchTapWeight[dy + 2][dx + 2];
      D += wTap * distance2(ca + 3 * xa, cb + 3 * xb);
      if (na) D2 += wTap * distance2(nra + 3 * xa, nrb + 3 * xb);
      Wt += wTap;
    }
  }
  // Dividing by the weight actually used makes a patch cut by the image edge comparable with a
  // full one; the 3 makes it a mean per channel. When no tap took part, both distances stay 0.
  if (Wt > 0.0f) {
    D /= 3.0f * Wt;
    D2 /= 3.0f * Wt;
  }
  dOut = D;
  d2Out = D2;
}

// The values of one centre pixel that its samples' weights depend on.
struct CentreSetup {
  // These three point into frame 0's image rows or at the fallback constants, so a set-up centre
  // owns nothing and depends on those images staying in place.
  const float* g;
  const float* N;
  const float* P;
  // m is the brightest channel and n the noise level that distances are divided by. L, KN and KF
  // scale the colour, normal and filter distances in a sample's exponent, A says how strongly the
  // geometry factor counts, and invR scales pixel offsets.
  float m, n, invR, L, KN, KF, A;
  float F0[3][3];  // square-rooted diffuse, reflection and refraction filter colours
  // R is the window's half-size; the other four are its inclusive bounds after clipping to the
  // image.
  int R, wx0, wx1, wy0, wy1;
};

// The rows of frame 0's images the set-up of the centres of row y reads: colour and normals at
// y - 1, y and y + 1 (null outside the image), the others at y; null for an image the job lacks.
struct CentreRows {
  const float* colour[3];
  const float* normals[3];
  const float *guide, *positions, *defocus, *noise;
  const float* filters[3];
};

void centreRowsOf(const DenoiseMultithreaded& job, int y, CentreRows& rows) {
  const int H = job.colourImages[0]->height;
  auto rowOf = [](const DenoiseImage* image, int row) { return image ? image->rowPtr(row) : nullptr; };
  for (int i = 0; i < 3; ++i) {
    const int row = y - 1 + i;
    // Rows outside the image stay null. setUpCentre tests the row number before it uses one of
    // these pointers.
    const bool inside = row >= 0 && row < H;
    rows.colour[i] = inside ? rowOf(job.colourImages[0], row) : nullptr;
    rows.normals[i] = inside ? rowOf(job.normals[0], row) : nullptr;
  }
  rows.guide = rowOf(job.guideImages ? job.guideImages[0] : nullptr, y);
  rows.positions = rowOf(job.positions[0], y);
  rows.defocus = rowOf(job.defocusAmounts[0], y);
  rows.noise = rowOf(job.noiseLevels[0], y);
  const DenoiseImage* filters[3] = {job.diffuseFilters[0], job.reflectionFilters[0], job.refractionFilters[0]};
  for (int i = 0; i < 3; ++i) rows.filters[i] = rowOf(filters[i], y);
}

// Pixel x of a row, or the fallback without the row.
inline const float* pixelOf(const float* row, int x, const float* fallback) { return row ? row + 3 * x : fallback; }

// Sets up centre (x, y) of the row rows holds; false when its guide (or its mark) leaves it out.
template <class Marks>
bool setUpCentre(const DenoiseMultithreaded& job, const CentreRows& rows, int x, int y, CentreSetup& ce) {
  const DenoiseParams& p = *job.params;
  const DenoiseImage* colour0 = job.colourImages[0];
  const int W = colour0->width, H = colour0->height;
  const float* c = pixelOf(rows.colour[1], x, kZero);
  if (Marks::kOn && isMarkedPixel(c)) return false;
  ce.m = max3(c);
  ce.g = pixelOf(rows.guide, x, kOne);
  // The result is multiplied by the guide, so a black guide would add next to nothing. A NaN sum
  // compares false and is kept; sumWindow and the GuideOk plane use the same comparison, so the
  // choice of samples agrees between them.
  if (1e-6f > sum3(ce.g)) return false;
  ce.N = pixelOf(rows.normals[1], x, kUp);
  ce.P = pixelOf(rows.positions, x, kUp);

  float v = rows.defocus ? rows.defocus[x] : 0.0f;
  if (notFinite(v)) v = 0.0f;
  // Up to v = 2 the defocus has no effect and wt is 1; at v = 4, t is 3 and wt is 1/16. A small wt
  // weakens the normal, filter and geometry tests of this centre.
  const float t = std::max(0.0f, 1.5f * v - 3.0f);
  const float wt = 1.0f / ((t + 1.0f) * (t + 1.0f));

  float n = rows.noise ? std::min(0.1f, std::max(p.threshold, p.strength * rows.noise[x]))
                       : std::min(0.1f, p.threshold);
  // The samples' distances are divided by it: a threshold of 0 or less (or a denormal one, which
  // counts as 0) must not leave it there.
  if (!(n >= kLeastNoise)) n = kLeastNoise;
  // This is the floor for the samples' divisor too: sumWindow raises it for a noisier sample but
  // never goes below it.
  ce.n = n;

  for (int i = 0; i < 3; ++i) {
    // Zeroed even when unused, since setUpLaneRow copies all nine values into lane arrays.
    ce.F0[i][0] = ce.F0[i][1] = ce.F0[i][2] = 0.0f;
    if (p.singlePass && rows.filters[i]) sqrtColor(ce.F0[i], rows.filters[i] + 3 * x);
  }

  float r = p.radius;
  // The radius grows with the square root of the noise and is at least 5: for a radius of 10, n =
  // 0.08 gives sqrt(4 * 100) = 20, while n = 0.0005 gives sqrt(2.5), raised to 5.
  if (p.autoRadius) r = std::sqrt(std::max(25.0f, (n / 0.02f) * r * r));
  // Windows never reach beyond the image, so a larger half-size changes nothing.
  const float rLimit = float(std::max(W, H));
  // Rounds up, so 7.5 gives 7 here and 8 after the next line. Comparing with rLimit first keeps a
  // huge radius out of the int conversion, where it would be undefined, and a NaN fails both
  // comparisons and gives 0.
  int R = r >= rLimit ? int(rLimit) : (r > 0.0f ? int(r) : 0);
  if (float(R) < r && r < rLimit) ++R;
  ce.R = R;
  // The fit's coordinates are offsets over the radius; a smaller radius (0, a negative or NaN one
  // among them) takes the finest scale, where 1 / r would overflow the fit's sums.
  ce.invR = 1.0f / (r >= kFinestRadius ? r : kFinestRadius);
  ce.wx0 = std::max(0, x - R), ce.wx1 = std::min(W - 1, x + R);
  ce.wy0 = std::max(0, y - R), ce.wy1 = std::min(H - 1, y + R);

  // Becomes the largest distance of a nearby normal from the mean of the 3 x 3 block, after a
  // tolerance of 0.12. It stays 0 on flat surfaces and without normals.
  float spread = 0.0f;
  if (job.normals[0]) {
    float sum[3] = {0, 0, 0};
    int count = 0;
    for (int qy = y - 1; qy <= y + 1; ++qy)
      for (int qx = x - 1; qx <= x + 1; ++qx) {
        if (qx < 0 || qy < 0 || qx >= W || qy >= H) continue;
        if (Marks::kOn && isMarkedPixel(rows.colour[qy - y + 1] + 3 * qx)) continue;
        const float* q = rows.normals[qy - y + 1] + 3 * qx;
        sum[0] += q[0], sum[1] += q[1], sum[2] += q[2];
        ++count;
      }
    // count is at least 1: the centre lies inside the image, and a marked centre has already
    // returned.
    const float Nm[3] = {sum[0] / float(count), sum[1] / float(count), sum[2] / float(count)};
    for (int qy = y - 1; qy <= y + 1; ++qy)
      for (int qx = x - 1; qx <= x + 1; ++qx) {
        if (qx < 0 || qy < 0 || qx >= W || qy >= H) continue;
        if (Marks::kOn && isMarkedPixel(rows.colour[qy - y + 1] + 3 * qx)) continue;
        // 0 for the centre, 1 for a side neighbour and 2 for a diagonal one, so the farther
        // normals count for less.
        const int ring = (qx != x) + (qy != y);
        const float scale = ring == 0 ? 1.0f : (ring == 1 ? 0.5f : 1.0f / 3.0f);
        const float value = scale * std::max(0.0f, distance2(rows.normals[qy - y + 1] + 3 * qx, Nm) - 0.12f);
        spread = std::max(spread, value);
      }
  }

  // With wt = 1, no spread gives s = 1 and L = 60, while a spread of 0.1 gives s = 1/9 and L =
  // 6.7. Uneven normals therefore loosen the colour test and let more samples in. A small wt holds
  // s near 1 whatever the spread.
  const float s = (1.0f - wt) + wt / (80.0f * spread + 1.0f);
  ce.L = 60.0f * std::max(0.1f, s);
  ce.KN = 100.0f * wt;
  ce.KF = 80.0f * wt * s;
  ce.A = wt * s;
  return true;
}

void clearSums(FitSums& s) {
  // The minimum starts high and the maximum at 0, so the first sample replaces the minimum and any
  // positive colour raises the maximum. Both loops only add to these sums, so they have to be
  // cleared for each centre.
  for (int c = 0; c < 3; ++c) s.sMin[c] = 1e18f, s.sMax[c] = 0.0f;
  for (int j = 0; j < 4; ++j) s.row0[j] = s.row1[j] = s.row2[j] = s.row3[j] = 0.0f;
  for (int c = 0; c < 3; ++c)
    for (int j = 0; j < 4; ++j) s.rowC[c][j] = 0.0f;
}

// Every sample of the centre's window, one at a time.
template <class Marks>
void sumWindow(const DenoiseMultithreaded& job, const Marks& marks, const CentreSetup& ce, int x, int y,
               FitSums& sums) {
  const DenoiseParams& p = *job.params;
  const DenoiseImage* colour0 = job.colourImages[0];
  const bool several = job.frameCount > 1;
  const float offset0 = job.frames[0].offset;
  const float* N = ce.N;
  const float* P = ce.P;
  const float n = ce.n, L = ce.L, KN = ce.KN, KF = ce.KF, A = ce.A, invR = ce.invR;
  for (int k = 0; k < job.frameCount; ++k) {
    const DenoiseImage* colourK = job.colourImages[k];
    // A slot without a colour image adds no samples; the other slots still do.
    if (!colourK) continue;
    const DenoiseImage* guideK = job.guideImages ? job.guideImages[k] : nullptr;
    const DenoiseImage* normalsK = job.normals[k];
    const bool normalPatch = job.normals[0] && normalsK;
    // Times are relative to frame 0, which puts the centre at time 0, the point where the fit is
    // read off.
    const float dt = job.frames[k].offset - offset0;
    for (int qy = ce.wy0; qy <= ce.wy1; ++qy) {
      const float* cRow = colourK->rowPtr(qy);
      const bool rowMarked = marks.row(k, qy);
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
        // Leaves out a sample whose brightest channel is above 1 and more than three times the
        // centre's: next to a centre of 0.5, 1.6 is dropped and 1.4 kept. Below 1 the ratio does
        // not matter.
        if (mq > 1.0f && mq > 3.0f * ce.m) continue;
        const float* gq = gRow ? gRow + 3 * qx : kOne;
        if (1e-6f > sum3(gq)) continue;

        float D, D2;
        patchDistance(marks, colour0, colourK, normalPatch ? job.normals[0] : nullptr, normalPatch ? normalsK : nullptr,
                      k, x, y, qx, qy, D, D2);

        const float nq = noiseRow ? std::max(n, p.strength * noiseRow[qx]) : n;
        // A hard cut that also saves the geometry work and the exponential. With L = 60 and nq =
        // 0.1, samples with D above 0.0025 are dropped.
        if (D * L / nq > 1.5f) continue;
        float E = D * L / nq + KN * D2;

        const float* Pq = posRow ? posRow + 3 * qx : kUp;
        const float* Nq = normalRow ? normalRow + 3 * qx : kUp;
        const float d[3] = {Pq[0] - P[0], Pq[1] - P[1], Pq[2] - P[2]};
        const float len = std::sqrt(dot3(d, d));
        float a = 1.0f, b = 1.0f;
        if (len > 1e-6f) {
          // With unit normals this is 1 when the offset between the two positions lies in the
          // surface and 0 when it points along the normal. Points of one flat surface thus get 1
          // for both a and b; positions that nearly coincide keep the 1 set above.
          a = 1.0f - std::fabs(dot3(d, Nq)) / len;
          b = 1.0f - std::fabs(dot3(d, N)) / len;
        }
        float cn = 1.0f;
        const float nn = dot3(Nq, Nq) * dot3(N, N);
        if (nn > 1e-6f) {
          // Maps cosines from 0.99 to 1 onto 0 to 1, so 0.995 gives 0.5; the floor of 0.001 keeps
          // a trace of normals that differ more. Dividing by the root of nn allows for normals
          // that are not of unit length.
          cn = (dot3(Nq, N) / std::sqrt(nn) - 0.99f) / 0.01f;
          cn = std::max(cn, 0.001f);
          cn = std::min(cn, 1.0f);
        }

        if (p.singlePass) {
          float Fdist = 0.0f, f[3];
          for (int i = 0; i < 3; ++i)
            if (filterRows[i]) {
              sqrtColor(f, filterRows[i] + 3 * qx);
              // The filter that differs most decides, so an edge in one of them is enough to lower
              // the weight.
              Fdist = std::max(Fdist, distance2(f, ce.F0[i]));
            }
          E += KF * Fdist / nq;
        }

        const float geo = std::min(std::max(std::max(a, b) * cn, 0.0f), 1.0f);
        // A sets how far geometry can cut the weight: with A = 0.25 and geo = 0 the factor is
        // still 0.75, with A = 1 it is 0.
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
        // The rows form the symmetric matrix of a least-squares fit of colour to u, vv, a constant
        // and time, in that order. Row 2 belongs to the constant, so row2[2] is the sum of weights
        // and rowC[ch][2] the weighted sum of colour, from which finishCentre takes the mean.
        row0[0] += w * u * u, row0[1] += w * u * vv, row0[2] += w * u;
        row1[0] += w * u * vv, row1[1] += w * vv * vv, row1[2] += w * vv;
        row2[0] += w * u, row2[1] += w * vv, row2[2] += w;
        for (int ch = 0; ch < 3; ++ch) {
          const float wc = w * cq[ch];
          sums.rowC[ch][0] += wc * u, sums.rowC[ch][1] += wc * vv, sums.rowC[ch][2] += wc;
        }
        // With one frame dt is 0 throughout, so the time entries stay zero and finishCentre uses
        // the three-term fit.
        if (several) {
          row0[3] += w * u * dt, row1[3] += w * vv * dt, row2[3] += w * dt;
          for (int ch = 0; ch < 3; ++ch) sums.rowC[ch][3] += w * cq[ch] * dt;
          row3[0] += w * dt * u, row3[1] += w * dt * vv, row3[2] += w * dt, row3[3] += w * dt * dt;
        }
      }
    }
  }
}

// The fit's value at the centre, bounded, remapped, times the guide, added into the output row.
void finishCentre(const DenoiseMultithreaded& job, const CentreSetup& ce, const FitSums& sums, int x, int y,
                  float* outRow) {
  const bool several = job.frameCount > 1;
  const float* row0 = sums.row0;
  const float* row1 = sums.row1;
  const float* row2 = sums.row2;
  const float* row3 = sums.row3;
  const float Sw = row2[2];
  float mean[3], res[3];
  // When no sample was accepted, Sw is 0, the comparison fails and the mean is 0 instead of 0 / 0.
  for (int ch = 0; ch < 3; ++ch) mean[ch] = sums.rowC[ch][2] < 1e18f * Sw ? sums.rowC[ch][2] / Sw : 0.0f;

  bool fit3 = !several;
  if (several) {
    const float det4 = determinant4x4(row0, row1, row2, row3);
    // A nearly zero determinant means that the samples do not settle the time term, so the fit
    // without time is tried. Between 1e-12 and 1e-6 the plain mean is used, as a quotient there
    // would be mostly rounding error.
    if (std::fabs(det4) < 1e-12f) {
      fit3 = true;
    } else if (std::fabs(det4) < 1e-6f) {
      for (int ch = 0; ch < 3; ++ch) res[ch] = mean[ch];
    } else {
      // Cramer's rule: putting the colour sums in place of row 2 solves for the constant alone,
      // which is the model's value at offset 0 and time 0, the centre itself.
      for (int ch = 0; ch < 3; ++ch) res[ch] = determinant4x4(row0, row1, sums.rowC[ch], row3) / det4;
    }
  }
  if (fit3) {
    float cross[3];
    cross3(cross, row0, row1);
    // The same rule for three terms: the cross product of rows 0 and 1 serves both the determinant
    // and the numerator of each channel.
    const float det3 = dot3(row2, cross);
    for (int ch = 0; ch < 3; ++ch) res[ch] = std::fabs(det3) < 1e-6f ? mean[ch] : dot3(sums.rowC[ch], cross) / det3;
  }

  for (int ch = 0; ch < 3; ++ch) {
    // Holds the fit within 4 percent of the mean, so a mean of 0.5 allows 0.48 to 0.52. The sample
    // range is applied after that and wins where the two disagree.
    res[ch] = std::max(res[ch], 0.96f * mean[ch]);
    res[ch] = std::min(res[ch], 1.04f * mean[ch]);
    res[ch] = std::max(res[ch], sums.sMin[ch]);
    res[ch] = std::min(res[ch], sums.sMax[ch]);
  }
  // Comes before the guide is multiplied in, so the curve acts on the filtered colour alone.
  // Passing res twice works because remapColor reads each channel before it writes it.
  if (job.remap) remapColor(res, res);
  for (int ch = 0; ch < 3; ++ch) {
    res[ch] *= ce.g[ch];
    // Adds to the row, so the output image must hold defined values beforehand, and running a row
    // twice would count it twice. The preview below gets only this job's share.
    outRow[3 * x + ch] += res[ch];
  }
  if (job.previewTarget && job.previewTarget->usable()) writePreviewPixel(job.previewTarget, x, y, res);
}

// Centres xBegin..xEnd - 1 of row y by the plain per-sample loop.
template <class Marks>
void plainRow(const DenoiseMultithreaded& job, const Marks& marks, int y, int xBegin, int xEnd, float* outRow) {
  CentreRows centreRows;
  centreRowsOf(job, y, centreRows);
  for (int x = xBegin; x < xEnd; ++x) {
    CentreSetup ce;
    // A centre that is left out adds nothing and its output pixel stays as it was.
    if (!setUpCentre<Marks>(job, centreRows, x, y, ce)) continue;
    FitSums sums;
    clearSums(sums);
    sumWindow(job, marks, ce, x, y, sums);
    finishCentre(job, ce, sums, x, y, outRow);
  }
}

// Rows lo..hi of frame slot k as planes with at least pad columns on each side, keeping the
// rows an earlier row of the same job left; false when they would take more than the plain loop
// is left to do.
bool fillSlotPlanes(LanePlanes& planes, const DenoiseMultithreaded& job, int k, int lo, int hi, int pad) {
  const DenoiseParams& p = *job.params;
  const int W = job.colourImages[0]->width;
  const DenoiseImage* guide = job.guideImages ? job.guideImages[k] : nullptr;
  const DenoiseImage* filters[3] = {job.diffuseFilters[k], job.reflectionFilters[k], job.refractionFilters[k]};
  // Maps each kind to its plane number, or -1 when the job lacks that image. Planes are numbered
  // in the order they are added, so equal tables mean an equal layout in memory.
  int index[LanePlanes::Kinds], count = 0;
  std::fill(index, index + LanePlanes::Kinds, -1);
  auto add = [&](int kind, int n) {
    for (int i = 0; i < n; ++i) index[kind + i] = count++;
  };
  add(LanePlanes::Colour, 3), add(LanePlanes::BrightNext, 1);
  if (job.normals[k]) add(LanePlanes::Normal, 3), add(LanePlanes::NormalSquare, 1), add(LanePlanes::NormalRun, 1);
  if (job.positions[k]) add(LanePlanes::Position, 3);
  if (job.noiseLevels[k]) add(LanePlanes::Noise, 1);
  if (guide) add(LanePlanes::GuideOk, 1);
  for (int i = 0; i < 3; ++i)
    if (p.singlePass && filters[i]) add(LanePlanes::Root + 3 * i, 3);

  const bool sameLayout = planes.width == W && planes.planes == count &&
                          std::equal(index, index + LanePlanes::Kinds, planes.index);
  // Rows are stored at row % capacity. With capacity at least hi - lo + 1, no two rows of the
  // range share a place, and keeping an earlier, larger capacity avoids throwing away rows still
  // held.
  const int capacity = std::max(sameLayout ? planes.capacity : 0, hi - lo + 1);
  const int wantPad = sameLayout ? std::max(pad, planes.pad) : pad;
  // Checked before anything in planes changes, so a refusal leaves earlier rows usable. The bound
  // is in floats per plane: W = 1920 with a pad of 32 makes 2064 a row, so up to 2032 rows are
  // accepted.
  if (size_t(capacity) * size_t(W + 2 * wantPad + 80) > (size_t(1) << 22)) return false;
  if (!sameLayout || capacity != planes.capacity || wantPad != planes.pad) {
    planes.width = W, planes.planes = count, planes.capacity = capacity, planes.pad = wantPad;
    // Planes a whole number of 4 KiB apart would share cache sets.
    planes.stride = (W + 2 * wantPad + 63) / 64 * 64 + 16;
    std::copy(index, index + LanePlanes::Kinds, planes.index);
    planes.data.assign(size_t(capacity) * size_t(count) * size_t(planes.stride), 0.0f);
    planes.tags.assign(size_t(capacity), -1);
    planes.zeroRoots.assign(size_t(capacity), 0);
  } else if (planes.generation != job.generation) {
    // The memory fits but its rows came from another job. Without clearing the tags, old pixels
    // would be taken for this job's.
    std::fill(planes.tags.begin(), planes.tags.end(), -1);
  }
  planes.generation = job.generation;

  auto spread3 = [&](const DenoiseImage* image, int row, int kind) {
    const float* src = image->rowPtr(row);
    float* d0 = planes.at(row, kind);
    float* d1 = planes.at(row, kind + 1);
    float* d2 = planes.at(row, kind + 2);
    for (int i = 0; i < W; ++i) d0[i] = src[3 * i], d1[i] = src[3 * i + 1], d2[i] = src[3 * i + 2];
  };
  for (int row = lo; row <= hi; ++row) {
    int& tag = planes.tags[size_t(row % capacity)];
    // Already filled for this job, which is what makes neighbouring bands cheap: only rows new to
    // the range are converted.
    if (tag == row) continue;
    tag = row;
    spread3(job.colourImages[k], row, LanePlanes::Colour);
    {
      const float* src = job.colourImages[k]->rowPtr(row);
      float* next = planes.at(row, LanePlanes::BrightNext);
      // Each column gets the index of the first column at or after it with a channel that is not
      // <= 1, a NaN included, or W when there is none. Five pixels with only column 3 bright give
      // 3, 3, 3, 3, 5. The integers are stored as raw bits in the float plane, so they must be
      // read back the same way.
      int32_t first = W;
      for (int i = W - 1; i >= 0; --i) {
        const float* c = src + 3 * i;
        if (!(c[0] <= 1.0f && c[1] <= 1.0f && c[2] <= 1.0f)) first = i;
        std::memcpy(next + i, &first, 4);
      }
    }
    if (job.normals[k]) {
      spread3(job.normals[k], row, LanePlanes::Normal);
      const float* src = job.normals[k]->rowPtr(row);
      float* dst = planes.at(row, LanePlanes::NormalSquare);
      for (int i = 0; i < W; ++i) dst[i] = dot3(src + 3 * i, src + 3 * i);
      float* run = planes.at(row, LanePlanes::NormalRun);
      // Each column gets the last column of its run of bitwise equal normals, again as integer
      // bits: normals A A B B give 1, 1, 3, 3.
      int32_t end = W - 1;
      for (int i = W - 1; i >= 0; --i) {
        if (i < W - 1 && std::memcmp(src + 3 * i, src + 3 * i + 3, 12) != 0) end = i;
        std::memcpy(run + i, &end, 4);
      }
    }
    if (job.positions[k]) spread3(job.positions[k], row, LanePlanes::Position);
    if (job.noiseLevels[k]) {
      const float* src = job.noiseLevels[k]->rowPtr(row);
      float* dst = planes.at(row, LanePlanes::Noise);
      // The strength is multiplied in here, so a kept row is right only while the job's strength
      // stays the same.
      for (int i = 0; i < W; ++i) dst[i] = p.strength * src[i];
    }
    if (guide) {
      const float* src = guide->rowPtr(row);
      float* dst = planes.at(row, LanePlanes::GuideOk);
      for (int i = 0; i < W; ++i) {
        // All bits set or none, so the plane can serve directly as a mask.
        const uint32_t bits = 1e-6f > sum3(src + 3 * i) ? 0u : ~0u;
        std::memcpy(dst + i, &bits, 4);
      }
    }
    uint8_t& zeroRoots = planes.zeroRoots[size_t(row % capacity)];
    zeroRoots = 0;
    for (int f = 0; f < 3; ++f) {
      if (index[LanePlanes::Root + 3 * f] < 0) continue;
      const float* src = filters[f]->rowPtr(row);
      float* d[3] = {planes.at(row, LanePlanes::Root + 3 * f), planes.at(row, LanePlanes::Root + 3 * f + 1),
                     planes.at(row, LanePlanes::Root + 3 * f + 2)};
      uint32_t any = 0;
      for (int i = 0; i < W; ++i) {
        float root[3];
        sqrtColor(root, src + 3 * i);
        d[0][i] = root[0], d[1][i] = root[1], d[2][i] = root[2];
        uint32_t bits[3];
        std::memcpy(bits, root, 12);
        any |= bits[0] | bits[1] | bits[2];
      }
      // Sets bit f when each root of filter f in this row is zero bit for bit; a negative zero
      // does not count.
      if (!any) zeroRoots |= uint8_t(1u << f);
    }
  }
  return true;
}

}  // namespace

uint64_t newFilterGeneration() {
  static std::atomic<uint64_t> last{0};
  // Numbers start at 1, and the atomic addition gives each caller a different one. Relaxed order
  // is enough because the number guards no other data.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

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
    // The table starts with the identity and each entry is one swap from the one before, so the
    // signs alternate. Reordering the table would break this.
    sum = (i % 2 == 0) ? sum + term : sum - term;
  }
  return sum;
}

void remapColor(float out[3], const float in[3]) {
  for (int c = 0; c < 3; ++c) {
    const float x = std::max(0.0f, in[c]);
    // The positive root of 0.45 * y * y - (x - 1) * y - x = 0, which undoes x = y * (1 + 0.45 * y)
    // / (1 + y). An input of 0 stays 0; an input of 1 gives y = 1.49 and about 1.89 after the
    // power.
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

namespace {

// One row's centres set up as in the plain loop, their values spread over lane arrays.
struct LaneRowWork {
  std::vector<CentreSetup> centres;
  std::vector<FitSums> sums;
  std::vector<int32_t> laneInts;
  std::vector<float> laneFloats;
  int reach = 0;
  // Points into the vectors above, so it holds only until the next setUpLaneRow on the same
  // object, and copies of it share that memory.
  LaneRow row;
};

// Numbers the lane arrays inside laneFloats. Pos and Nrm take one array per component and Root
// takes nine, three filters by three channels, which makes 23 in all.
enum { M3, Noise, Lw, Kn, Kf, Aw, InvR, NormalSquare, Pos, Nrm = Pos + 3, Root = Nrm + 3, FloatArrays = Root + 9 };

template <class Marks>
void setUpLaneRow(const DenoiseMultithreaded& job, int y, int xBegin, int xEnd, LaneRowWork& work) {
  // The extra lanes stay zero and therefore inactive.
  const int count = xEnd - xBegin, lanes = count + LaneRow::kRowLanePad;
  work.centres.resize(size_t(count));
  work.sums.resize(size_t(count));
  work.laneInts.assign(size_t(lanes) * 2, 0);
  work.laneFloats.assign(size_t(lanes) * FloatArrays, 0.0f);
  auto floats = [&](int which) { return &work.laneFloats[size_t(which) * size_t(lanes)]; };
  int32_t* active = &work.laneInts[0];
  int32_t* halfSize = &work.laneInts[size_t(lanes)];
  work.reach = 0;
  CentreRows centreRows;
  centreRowsOf(job, y, centreRows);
  for (int i = 0; i < count; ++i) {
    CentreSetup& ce = work.centres[size_t(i)];
    // A centre left out keeps active at 0 and does not widen reach, so it costs no extra plane
    // rows.
    if (!setUpCentre<Marks>(job, centreRows, xBegin + i, y, ce)) continue;
    active[i] = -1;
    halfSize[i] = ce.R;
    work.reach = std::max(work.reach, ce.R);
    // Holds three times the brightest channel, the limit that sumWindow works out for each sample.
    floats(M3)[i] = 3.0f * ce.m, floats(Noise)[i] = ce.n, floats(Lw)[i] = ce.L;
    floats(Kn)[i] = ce.KN, floats(Kf)[i] = ce.KF, floats(Aw)[i] = ce.A, floats(InvR)[i] = ce.invR;
    floats(NormalSquare)[i] = dot3(ce.N, ce.N);
    for (int c = 0; c < 3; ++c) {
      floats(Pos + c)[i] = ce.P[c], floats(Nrm + c)[i] = ce.N[c];
      for (int f = 0; f < 3; ++f) floats(Root + 3 * f + c)[i] = ce.F0[f][c];
    }
  }
  const DenoiseImage* colour0 = job.colourImages[0];
  LaneRow& row = work.row;
  row = LaneRow{};
  row.W = colour0->width, row.H = colour0->height, row.y = y, row.xBegin = xBegin, row.xEnd = xEnd;
  row.frameCount = job.frameCount, row.several = job.frameCount > 1, row.singlePass = job.params->singlePass != 0;
  row.marks = Marks::kOn;
  row.active = active, row.R = halfSize;
  row.m3 = floats(M3), row.n = floats(Noise), row.L = floats(Lw), row.KN = floats(Kn), row.KF = floats(Kf);
  row.A = floats(Aw), row.invR = floats(InvR), row.NN = floats(NormalSquare);
  for (int c = 0; c < 3; ++c) {
    row.P[c] = floats(Pos + c), row.N[c] = floats(Nrm + c);
    for (int f = 0; f < 3; ++f) row.F0[f][c] = floats(Root + 3 * f + c);
  }
  for (FitSums& sum : work.sums) clearSums(sum);
  row.sums = work.sums.data();
}

// Rows y .. y + count - 1 by the lane loop, together while their rows fit the planes, else one
// at a time, else by the plain loop; with marks, rows whose windows may reach marked pixels.
void laneRows(DenoiseMultithreaded& job, int y, int count, int xBegin, int xEnd, bool marks) {
  // Kept between calls on the same thread, so slotPlanes can offer rows from the previous band.
  // The one-row calls further down reuse work[0], which is why they come only after this call is
  // done with its own set-up.
  thread_local LaneRowWork work[kLaneBandRows];
  thread_local LanePlanes slotPlanes[kMaxDenoiseFrames];
  thread_local LaneRow rows[kLaneBandRows];
  const int H = job.colourImages[0]->height;
  int reach = 0;
  for (int b = 0; b < count; ++b) {
    if (marks)
      setUpLaneRow<LeaveOutMarked>(job, y + b, xBegin, xEnd, work[b]);
    else
      setUpLaneRow<NoMarks>(job, y + b, xBegin, xEnd, work[b]);
    reach = std::max(reach, work[b].reach);
  }
  // The 2 is the half-size of the 5 x 5 patches around the outermost samples: y = 100, count = 2
  // and reach = 10 need rows 88 to 113.
  const int lo = std::max(0, y - reach - 2), hi = std::min(H - 1, y + count - 1 + reach + 2);
  const int pad = (reach + 2 * LaneRow::kRowLanePad + 2 + 15) / 16 * 16;
  bool fits = true;
  for (int k = 0; fits && k < job.frameCount; ++k)
    if (job.colourImages[k]) fits = fillSlotPlanes(slotPlanes[k], job, k, lo, hi, pad);
  if (fits) {
    for (int b = 0; b < count; ++b) {
      rows[b] = work[b].row;
      for (int k = 0; k < job.frameCount; ++k) {
        rows[b].slots[k].used = job.colourImages[k] != nullptr;
        rows[b].slots[k].normalPatch = job.normals[0] && job.normals[k];
        rows[b].slots[k].dt = job.frames[k].offset - job.frames[0].offset;
        rows[b].slots[k].planes = &slotPlanes[k];
      }
    }
    // Output is added only after this succeeds. When it returns false nothing has reached the
    // output rows, so the fallbacks below can start over without counting a pixel twice.
    if (filterRowsLanes(rows, count, job.laneCount)) {
      for (int b = 0; b < count; ++b) {
        float* outRow = job.outputImage->rowPtr(y + b);
        const int32_t* active = work[b].row.active;
        for (int i = 0; i < xEnd - xBegin; ++i)
          if (active[i]) finishCentre(job, work[b].centres[size_t(i)], work[b].sums[size_t(i)], xBegin + i, y + b, outRow);
      }
      return;
    }
  }
  if (count > 1) {
    // A single row needs a shorter range of plane rows and may fit where the band did not. A call
    // with count 1 goes on to the plain loop, so this goes one level deep.
    for (int b = 0; b < count; ++b) laneRows(job, y + b, 1, xBegin, xEnd, marks);
    return;
  }
  if (marks)
    plainRow(job, LeaveOutMarked{&markedRowsAround(job, y)}, y, xBegin, xEnd, job.outputImage->rowPtr(y));
  else
    plainRow(job, NoMarks{}, y, xBegin, xEnd, job.outputImage->rowPtr(y));
}

}  // namespace

int DenoiseMultithreaded::indexCount(int rows) const {
  // The same clamp as in processIndex; the two must agree or rows would be lost. With n = 4, 10
  // rows take 9 / 4 + 1 = 3 indices, the last covering two rows.
  const int n = std::clamp(rowsPerIndex, 1, kLaneBandRows);
  return rows > 0 ? (rows - 1) / n + 1 : 0;
}

int DenoiseMultithreaded::processIndex(int index, std::atomic<int>*, int, int) {
  const DenoiseParams& p = *params;
  const DenoiseImage* colour0 = colourImages[0];
  const int W = colour0->width, H = colour0->height;
  const int rows = p.subRegion ? p.height : H;
  const int n = std::clamp(rowsPerIndex, 1, kLaneBandRows);
  // Columns are clipped to the image here, while rows of the region outside the image are skipped
  // one by one in the loop.
  const int xBegin = p.subRegion ? std::max(0, p.x0) : 0;
  const int xEnd = p.subRegion ? std::min(W, p.x0 + p.width) : W;
  const bool preview = previewTarget && previewTarget->usable();
  const bool lanes = vectorPatches && xBegin < xEnd;
  // Consecutive rows that take the lane loop, with or without the marked-pixel tests alike, go
  // to it together.
  int runY = 0, runCount = 0;
  bool runMarks = false;
  auto flush = [&] {
    if (runCount) laneRows(*this, runY, runCount, xBegin, xEnd, runMarks);
    runCount = 0;
  };
  // Different indices cover different rows, so no two of them add to the same output row.
  for (int i = index * n; i < index * n + n && i < rows; ++i) {
    const int y = p.subRegion ? i + p.y0 : i;
    if (y < 0 || y >= H) continue;
    const bool marks = leaveOutMarked && rowReachesMarks(*this, i);
    if (lanes) {
      // A band must be consecutive rows with one marks setting, because laneRows takes only a
      // start, a count and a single flag; a gap or a change of setting ends the run.
      if (runCount && (runY + runCount != y || runMarks != marks)) flush();
      if (!runCount) runY = y, runMarks = marks;
      ++runCount;
    } else if (marks) {
      plainRow(*this, LeaveOutMarked{&markedRowsAround(*this, y)}, y, xBegin, xEnd, outputImage->rowPtr(y));
    } else {
      plainRow(*this, NoMarks{}, y, xBegin, xEnd, outputImage->rowPtr(y));
    }
  }
  // The last run is still pending after the loop. It has to be filtered before the refresh so that
  // its pixels are in the preview.
  flush();
  if (preview) previewTarget->refresh();
  return 0;
}
