#pragma OPENCL FP_CONTRACT OFF
// The denoiser's OpenCL program (OpenCL C 1.2, built without options). The host is built with
// -ffp-contract=off as well, so that both sides round every operation the same way.
//
// Every region buffer holds three floats per pixel, rows of regionWidth pixels. The buffers of
// frame slot k are reached through nine tables of 21 device addresses each; OpenCL C 1.2 has no
// pointer-to-pointer kernel arguments, so the tables are ulong arrays that getRealPointer fills
// from __global pointers and denoiseRegion casts back. This relies on a buffer keeping its device
// address between the two launches, which OpenCL 1.2 does not promise for every driver.
//
// The file is also compiled as C++ (ocl/kernelhost.h defines the qualifiers away and supplies a
// barrier that does nothing), so the emulation runs the very same work-item body. Everything
// outside the device kernel therefore keeps to scalar code: no vector types, no overloads.

#define FRAME_SLOTS 21

// Bits of inputFlags.
#define HAS_DIFFUSE_FILTER 1
#define HAS_REFLECTION_FILTER 2
#define HAS_REFRACTION_FILTER 4
#define HAS_GUIDE 8
#define HAS_POSITIONS 16
#define HAS_NORMALS 32
#define HAS_NOISE 64
#define HAS_DEFOCUS 128

// Stores the device address of each of the nine input buffers of slot k into entry k of its table.
__kernel void getRealPointer(__global float *ins, __global float *filters, __global float *positions,
                             __global float *normals, __global float *noiselevels,
                             __global float *defocusAmounts, __global float *diffuseFilters,
                             __global float *reflectionFilters, __global float *refractionFilters,
                             __global ulong *cl_insPtr, __global ulong *cl_filtersPtr,
                             __global ulong *cl_positionsPtr, __global ulong *cl_normalsPtr,
                             __global ulong *cl_noiselevelsPtr, __global ulong *cl_defocusAmountsPtr,
                             __global ulong *cl_diffuseFiltersPtr, __global ulong *cl_reflectionFiltersPtr,
                             __global ulong *cl_refractionFiltersPtr, int k) {
  if (k < 0 || k >= FRAME_SLOTS) return;
  cl_insPtr[k] = (ulong)(uintptr_t)ins;
  cl_filtersPtr[k] = (ulong)(uintptr_t)filters;
  cl_positionsPtr[k] = (ulong)(uintptr_t)positions;
  cl_normalsPtr[k] = (ulong)(uintptr_t)normals;
  cl_noiselevelsPtr[k] = (ulong)(uintptr_t)noiselevels;
  cl_defocusAmountsPtr[k] = (ulong)(uintptr_t)defocusAmounts;
  cl_diffuseFiltersPtr[k] = (ulong)(uintptr_t)diffuseFilters;
  cl_reflectionFiltersPtr[k] = (ulong)(uintptr_t)reflectionFilters;
  cl_refractionFiltersPtr[k] = (ulong)(uintptr_t)refractionFilters;
}

// Permutations of the column indices for the 4x4 determinant, consecutive ones one transposition
// apart; term i carries + for even i.
__constant int kernelPermutations[24][4] = {
    {0, 1, 2, 3}, {0, 1, 3, 2}, {0, 3, 1, 2}, {3, 0, 1, 2}, {3, 0, 2, 1}, {0, 3, 2, 1},
    {0, 2, 3, 1}, {0, 2, 1, 3}, {2, 0, 1, 3}, {2, 0, 3, 1}, {2, 3, 0, 1}, {3, 2, 0, 1},
    {3, 2, 1, 0}, {2, 3, 1, 0}, {2, 1, 3, 0}, {2, 1, 0, 3}, {1, 2, 0, 3}, {1, 2, 3, 0},
    {1, 3, 2, 0}, {3, 1, 2, 0}, {3, 1, 0, 2}, {1, 3, 0, 2}, {1, 0, 3, 2}, {1, 0, 2, 3}};

// The larger and smaller of two values; with a NaN these answer as the host's std::max and std::min.
float maxf(float a, float b) { return a < b ? b : a; }
float minf(float a, float b) { return b < a ? b : a; }

// 1 for NaN, 0 otherwise.
int isNaN(float x) { return x != x ? 1 : 0; }

// Component-wise square root of four floats.
void sqrt4(float *out, const float *in) {
  for (int i = 0; i < 4; ++i) out[i] = sqrt(in[i]);
}

float sqr(float x) { return x * x; }

float sum3(const float *c) { return c[0] + c[1] + c[2]; }

float max3(const float *c) { return maxf(maxf(c[0], c[1]), c[2]); }

float luminance(const float *c) { return 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2]; }

float dot3(const float *a, const float *b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

float dist2(const float *a, const float *b) { return sqr(a[0] - b[0]) + sqr(a[1] - b[1]) + sqr(a[2] - b[2]); }

// (a x b) . c
float tripleProduct(const float *a, const float *b, const float *c) {
  const float x = a[1] * b[2] - a[2] * b[1];
  const float y = a[2] * b[0] - a[0] * b[2];
  const float z = a[0] * b[1] - a[1] * b[0];
  return x * c[0] + y * c[1] + z * c[2];
}

float determinant4(const float *row0, const float *row1, const float *row2, const float *row3) {
  float sum = 0.0f;
  for (int i = 0; i < 24; ++i) {
    const float term = row0[kernelPermutations[i][0]] * row1[kernelPermutations[i][1]] *
                       row2[kernelPermutations[i][2]] * row3[kernelPermutations[i][3]];
    sum = (i % 2 == 0) ? sum + term : sum - term;
  }
  return sum;
}

// The inverse of the compression y (a y + 1) / (y + 1), y = x^0.625, per channel.
void remapWithConstant(float *out, const float *in, float a) {
  for (int c = 0; c < 3; ++c) {
    const float x = maxf(0.0f, in[c]);
    const float y = ((x - 1.0f) + sqrt((x - 1.0f) * (x - 1.0f) + 4.0f * a * x)) / (2.0f * a);
    out[c] = pow(y, 1.6f);
  }
}

float lerp(float a, float b, float t) { return a * (1.0f - t) + b * t; }

// Buffer k of a table of device addresses.
__global const float *slotBuffer(__global const ulong *table, int k) {
  return (__global const float *)(uintptr_t)table[k];
}

// The three floats of pixel p of a region buffer.
void load3(float *out, __global const float *buffer, int p) {
  out[0] = buffer[3 * p];
  out[1] = buffer[3 * p + 1];
  out[2] = buffer[3 * p + 2];
}

void load3Local(float *out, __local const float *tile, int entry) {
  out[0] = tile[3 * entry];
  out[1] = tile[3 * entry + 1];
  out[2] = tile[3 * entry + 2];
}

void set3(float *out, float a, float b, float c) {
  out[0] = a;
  out[1] = b;
  out[2] = c;
}

float tapWeight(int dx, int dy) { return 1.0f / (16.0f * (float)(dx * dx + dy * dy) + 0.01f); }

// The sums of the used taps divided by three times their weight.
void finishPatchDistance(float D, float D2, float Wt, float *dOut, float *d2Out) {
  if (Wt > 0.0f) {
    D /= 3.0f * Wt;
    D2 /= 3.0f * Wt;
  }
  *dOut = D;
  *d2Out = D2;
}

// Weighted squared colour (and normal) distance of the 5x5 patches around (x, y) of a and (qx, qy)
// of b, centre tap left out, taps outside the region on either side skipped.
void patchDistanceGlobal(__global const float *a, __global const float *b, __global const float *na,
                         __global const float *nb, int withNormals, int width, int height, int x, int y, int qx,
                         int qy, float *dOut, float *d2Out) {
  float D = 0.0f, D2 = 0.0f, Wt = 0.0f;
  float pa[3], pb[3];
  for (int dy = -2; dy <= 2; ++dy) {
    const int ya = y + dy, yb = qy + dy;
    if (ya < 0 || yb < 0 || ya >= height || yb >= height) continue;
    for (int dx = -2; dx <= 2; ++dx) {
      const int xa = x + dx, xb = qx + dx;
      if (xa < 0 || xb < 0 || xa >= width || xb >= width) continue;
      if (dx == 0 && dy == 0) continue;
      const float w = tapWeight(dx, dy);
      load3(pa, a, ya * width + xa);
      load3(pb, b, yb * width + xb);
      D += w * dist2(pa, pb);
      if (withNormals) {
        load3(pa, na, ya * width + xa);
        load3(pb, nb, yb * width + xb);
        D2 += w * dist2(pa, pb);
      }
      Wt += w;
    }
  }
  finishPatchDistance(D, D2, Wt, dOut, d2Out);
}

// The same with the centre side read from the group's tiles (local index l): only the neighbour
// side is tested against the region; a centre tap outside it reads the tile's zeros.
void patchDistanceTile(__local const float *colourTile, __local const float *normalTile, int tileWidth, int l,
                       __global const float *b, __global const float *nb, int withNormals, int width, int height,
                       int qx, int qy, float *dOut, float *d2Out) {
  float D = 0.0f, D2 = 0.0f, Wt = 0.0f;
  float pa[3], pb[3];
  for (int dy = -2; dy <= 2; ++dy) {
    const int yb = qy + dy;
    if (yb < 0 || yb >= height) continue;
    for (int dx = -2; dx <= 2; ++dx) {
      const int xb = qx + dx;
      if (xb < 0 || xb >= width) continue;
      if (dx == 0 && dy == 0) continue;
      const float w = tapWeight(dx, dy);
      const int entry = (2 + dy) * tileWidth + l + 2 + dx;
      load3Local(pa, colourTile, entry);
      load3(pb, b, yb * width + xb);
      D += w * dist2(pa, pb);
      if (withNormals) {
        load3Local(pa, normalTile, entry);
        load3(pb, nb, yb * width + xb);
        D2 += w * dist2(pa, pb);
      }
      Wt += w;
    }
  }
  finishPatchDistance(D, D2, Wt, dOut, d2Out);
}

// The group's share of the tiles for work item l: slot 0's colour and normals of the group's
// pixels and a 2-pixel border, zeros outside the region.
void fillTiles(__local float *colourTile, __local float *normalTile, int tileWidth, int tileHeight, int l,
               int localSize, int groupX, int groupRow, int width, int height, __global const float *colour0,
               __global const float *normals0) {
  const int count = tileWidth * tileHeight;
  const int share = (count + localSize - 1) / localSize;
  for (int i = l * share; i < (l + 1) * share && i < count; ++i) {
    const int px = groupX - 2 + i % tileWidth, py = groupRow - 2 + i / tileWidth;
    const int inside = px >= 0 && px < width && py >= 0 && py < height;
    const int p = py * width + px;
    for (int c = 0; c < 3; ++c) {
      colourTile[3 * i + c] = inside ? colour0[3 * p + c] : 0.0f;
      normalTile[3 * i + c] = inside && normals0 ? normals0[3 * p + c] : 0.0f;
    }
  }
}

// One work item of denoiseRegion: the filter of one inner pixel of the region, added into output.
void denoiseWorkItem(int regionX, int regionY, int regionWidth, int regionHeight, int innerX0, int innerY0,
                     int innerX1, int innerY1, int frameCount, __global float *output, int useLocalMemory,
                     __local float *colourTile, __local float *normalTile, int tileWidth, int tileHeight,
                     float threshold, float radius, float strength, int autoRadius, int singlePass, int remap,
                     float transformConstant, int inputFlags, __global const float *frameOffsets,
                     __global const ulong *cl_insPtr, __global const ulong *cl_filtersPtr,
                     __global const ulong *cl_positionsPtr, __global const ulong *cl_normalsPtr,
                     __global const ulong *cl_noiselevelsPtr, __global const ulong *cl_defocusAmountsPtr,
                     __global const ulong *cl_diffuseFiltersPtr, __global const ulong *cl_reflectionFiltersPtr,
                     __global const ulong *cl_refractionFiltersPtr, int globalId, int localSize) {
  const int W = regionWidth, H = regionHeight;
  const int groupsPerRow = (W + localSize - 1) / localSize;
  const int group = globalId / localSize, l = globalId % localSize;
  const int xr = (group % groupsPerRow) * localSize + l, yr = group / groupsPerRow;
  const int hasGuide = inputFlags & HAS_GUIDE, hasPositions = inputFlags & HAS_POSITIONS;
  const int hasNormals = inputFlags & HAS_NORMALS, hasNoise = inputFlags & HAS_NOISE;
  const int hasDefocus = inputFlags & HAS_DEFOCUS;
  const int filterBits[3] = {HAS_DIFFUSE_FILTER, HAS_REFLECTION_FILTER, HAS_REFRACTION_FILTER};
  __global const ulong *filterTables[3] = {cl_diffuseFiltersPtr, cl_reflectionFiltersPtr, cl_refractionFiltersPtr};
  __global const float *colour0 = slotBuffer(cl_insPtr, 0);
  __global const float *normals0 = hasNormals ? slotBuffer(cl_normalsPtr, 0) : 0;

  // Every item of the group fills its share and waits, before any of them may leave.
  if (useLocalMemory) {
    fillTiles(colourTile, normalTile, tileWidth, tileHeight, l, localSize, (group % groupsPerRow) * localSize, yr,
              W, H, colour0, normals0);
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (xr < innerX0 - regionX || xr >= innerX1 - regionX || yr < innerY0 - regionY || yr >= innerY1 - regionY)
    return;

  const int pc = yr * W + xr;
  float c[3], g[3], N[3], P[3];
  load3(c, colour0, pc);
  const float m = max3(c);
  if (hasGuide)
    load3(g, slotBuffer(cl_filtersPtr, 0), pc);
  else
    set3(g, 1.0f, 1.0f, 1.0f);
  if (1e-6f > sum3(g)) return;
  if (hasNormals)
    load3(N, normals0, pc);
  else
    set3(N, 0.0f, 0.0f, 1.0f);
  if (hasPositions)
    load3(P, slotBuffer(cl_positionsPtr, 0), pc);
  else
    set3(P, 0.0f, 0.0f, 1.0f);
  if (isNaN(P[0]) || isNaN(P[1]) || isNaN(P[2])) set3(P, 1e18f, 1e18f, 1e18f);

  float v = hasDefocus ? slotBuffer(cl_defocusAmountsPtr, 0)[3 * pc] : 0.0f;
  if (isNaN(v)) v = 0.0f;
  const float t = maxf(0.0f, 1.5f * v - 3.0f);
  const float wt = 1.0f / ((t + 1.0f) * (t + 1.0f));

  const float n = hasNoise ? minf(0.1f, maxf(threshold, strength * slotBuffer(cl_noiselevelsPtr, 0)[3 * pc]))
                           : minf(0.1f, threshold);

  // Square-rooted filter colours of the centre, per filter kind.
  float F0[3][4];
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) F0[i][j] = 0.0f;
    if (singlePass && (inputFlags & filterBits[i])) {
      float f[4];
      load3(f, slotBuffer(filterTables[i], 0), pc);
      f[3] = 0.0f;
      sqrt4(F0[i], f);
    }
  }

  float r = radius;
  if (autoRadius) r = sqrt(maxf(25.0f, r * r * (n / 0.02f)));
  const int R = (int)ceil(r);
  const float invR = 1.0f / r;
  const int wx0 = xr - R > 0 ? xr - R : 0, wx1 = xr + R < W - 1 ? xr + R : W - 1;
  const int wy0 = yr - R > 0 ? yr - R : 0, wy1 = yr + R < H - 1 ? yr + R : H - 1;

  float spread = 0.0f;
  if (hasNormals) {
    float sum[3] = {0.0f, 0.0f, 0.0f}, q[3];
    int count = 0;
    for (int qy = yr - 1; qy <= yr + 1; ++qy)
      for (int qx = xr - 1; qx <= xr + 1; ++qx) {
        if (qx < 0 || qy < 0 || qx >= W || qy >= H) continue;
        load3(q, normals0, qy * W + qx);
        sum[0] += q[0];
        sum[1] += q[1];
        sum[2] += q[2];
        ++count;
      }
    float Nm[3];
    set3(Nm, sum[0] / (float)count, sum[1] / (float)count, sum[2] / (float)count);
    for (int qy = yr - 1; qy <= yr + 1; ++qy)
      for (int qx = xr - 1; qx <= xr + 1; ++qx) {
        if (qx < 0 || qy < 0 || qx >= W || qy >= H) continue;
        const int ring = (qx != xr ? 1 : 0) + (qy != yr ? 1 : 0);
        const float scale = ring == 0 ? 1.0f : (ring == 1 ? 0.5f : 1.0f / 3.0f);
        load3(q, normals0, qy * W + qx);
        spread = maxf(spread, scale * maxf(0.0f, dist2(q, Nm) - 0.12f));
      }
  }

  const float s = (1.0f - wt) + wt / (80.0f * spread + 1.0f);
  const float L = 60.0f * maxf(0.1f, s);
  const float KN = 100.0f * wt;
  const float KF = 80.0f * wt * s;
  const float A = wt * s;
  const int several = frameCount > 1;

  float sMin[3] = {1e18f, 1e18f, 1e18f}, sMax[3] = {0.0f, 0.0f, 0.0f};
  float row0[4] = {0.0f, 0.0f, 0.0f, 0.0f}, row1[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float row2[4] = {0.0f, 0.0f, 0.0f, 0.0f}, row3[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  float rowC[3][4];
  for (int ch = 0; ch < 3; ++ch)
    for (int j = 0; j < 4; ++j) rowC[ch][j] = 0.0f;

  for (int k = 0; k < frameCount; ++k) {
    __global const float *colourK = slotBuffer(cl_insPtr, k);
    __global const float *guideK = hasGuide ? slotBuffer(cl_filtersPtr, k) : 0;
    __global const float *normalsK = hasNormals ? slotBuffer(cl_normalsPtr, k) : 0;
    __global const float *positionsK = hasPositions ? slotBuffer(cl_positionsPtr, k) : 0;
    __global const float *noiseK = hasNoise ? slotBuffer(cl_noiselevelsPtr, k) : 0;
    const float dt = frameOffsets[k] - frameOffsets[0];
    for (int qy = wy0; qy <= wy1; ++qy)
      for (int qx = wx0; qx <= wx1; ++qx) {
        const int pq = qy * W + qx;
        float cq[3], gq[3], Pq[3], Nq[3];
        load3(cq, colourK, pq);
        const float mq = max3(cq);
        if (mq > 1.0f && mq > 3.0f * m) continue;
        if (hasGuide)
          load3(gq, guideK, pq);
        else
          set3(gq, 1.0f, 1.0f, 1.0f);
        if (1e-6f > sum3(gq)) continue;

        float D, D2;
        if (useLocalMemory)
          patchDistanceTile(colourTile, normalTile, tileWidth, l, colourK, normalsK, hasNormals, W, H, qx, qy, &D,
                            &D2);
        else
          patchDistanceGlobal(colour0, colourK, normals0, normalsK, hasNormals, W, H, xr, yr, qx, qy, &D, &D2);

        const float nq = hasNoise ? maxf(n, strength * noiseK[3 * pq]) : n;
        if (D * L / nq > 1.5f) continue;
        float E = D * L / nq + KN * D2;

        if (hasPositions)
          load3(Pq, positionsK, pq);
        else
          set3(Pq, 0.0f, 0.0f, 1.0f);
        if (hasNormals)
          load3(Nq, normalsK, pq);
        else
          set3(Nq, 0.0f, 0.0f, 1.0f);
        float d[3];
        set3(d, Pq[0] - P[0], Pq[1] - P[1], Pq[2] - P[2]);
        const float len = sqrt(dot3(d, d));
        float a = 1.0f, b = 1.0f;
        if (len > 1e-6f) {
          a = 1.0f - fabs(dot3(d, Nq)) / len;
          b = 1.0f - fabs(dot3(d, N)) / len;
        }
        float cn = 1.0f;
        const float nn = dot3(Nq, Nq) * dot3(N, N);
        if (nn > 1e-6f) {
          cn = (dot3(Nq, N) / sqrt(nn) - 0.99f) / 0.01f;
          cn = maxf(cn, 0.001f);
          cn = minf(cn, 1.0f);
        }

        if (singlePass) {
          float Fdist = 0.0f;
          for (int i = 0; i < 3; ++i) {
            if (!(inputFlags & filterBits[i])) continue;
            float f[4], root[4];
            load3(f, slotBuffer(filterTables[i], k), pq);
            f[3] = 0.0f;
            sqrt4(root, f);
            Fdist = maxf(Fdist, dist2(root, F0[i]));
          }
          E += KF * Fdist / nq;
        }

        const float geo = minf(maxf(maxf(a, b) * cn, 0.0f), 1.0f);
        const float w = (geo * A + 1.0f - A) * exp(-E);
        const float u = (float)(qx - xr) * invR, vv = (float)(qy - yr) * invR;

        for (int ch = 0; ch < 3; ++ch) {
          sMin[ch] = minf(sMin[ch], cq[ch]);
          sMax[ch] = maxf(sMax[ch], cq[ch]);
        }
        row0[0] += w * u * u;
        row0[1] += w * u * vv;
        row0[2] += w * u;
        row1[0] += w * u * vv;
        row1[1] += w * vv * vv;
        row1[2] += w * vv;
        row2[0] += w * u;
        row2[1] += w * vv;
        row2[2] += w;
        for (int ch = 0; ch < 3; ++ch) {
          const float wc = w * cq[ch];
          rowC[ch][0] += wc * u;
          rowC[ch][1] += wc * vv;
          rowC[ch][2] += wc;
        }
        if (several) {
          row0[3] += w * u * dt;
          row1[3] += w * vv * dt;
          row2[3] += w * dt;
          for (int ch = 0; ch < 3; ++ch) rowC[ch][3] += w * cq[ch] * dt;
          row3[0] += w * dt * u;
          row3[1] += w * dt * vv;
          row3[2] += w * dt;
          row3[3] += w * dt * dt;
        }
      }
  }

  const float Sw = row2[2];
  float mean[3], res[3] = {0.0f, 0.0f, 0.0f};
  for (int ch = 0; ch < 3; ++ch) mean[ch] = rowC[ch][2] < 1e18f * Sw ? rowC[ch][2] / Sw : 0.0f;

  int fit3 = !several;
  if (several) {
    const float det4 = determinant4(row0, row1, row2, row3);
    if (fabs(det4) < 1e-12f) {
      fit3 = 1;
    } else if (fabs(det4) < 1e-6f) {
      for (int ch = 0; ch < 3; ++ch) res[ch] = mean[ch];
    } else {
      for (int ch = 0; ch < 3; ++ch) res[ch] = determinant4(row0, row1, rowC[ch], row3) / det4;
    }
  }
  if (fit3) {
    const float det3 = tripleProduct(row0, row1, row2);
    for (int ch = 0; ch < 3; ++ch)
      res[ch] = fabs(det3) < 1e-6f ? mean[ch] : tripleProduct(row0, row1, rowC[ch]) / det3;
  }

  // The lower bounds last.
  for (int ch = 0; ch < 3; ++ch) {
    res[ch] = maxf(0.96f * mean[ch], minf(res[ch], 1.04f * mean[ch]));
    res[ch] = maxf(sMin[ch], minf(res[ch], sMax[ch]));
  }
  if (remap) remapWithConstant(res, res, transformConstant);
  for (int ch = 0; ch < 3; ++ch) output[3 * pc + ch] += res[ch] * g[ch];
}

#ifndef DENOISE_KERNEL_HOST
// Filters one region: each work item adds the filtered colour of one inner pixel into output.
// Work groups of 64 items cover 64 consecutive pixels of a region row.
__kernel void denoiseRegion(int regionX, int regionY, int regionWidth, int regionHeight, int innerX0, int innerY0,
                            int innerX1, int innerY1, int frameCount, int imageWidth, int imageHeight,
                            __global float *output, int useLocalMemory, __local float *colourTile,
                            __local float *normalTile, int tileWidth, int tileHeight, float threshold,
                            float radius, int useNoise, float strength, int autoRadius, int singlePass, int remap,
                            float transformConstant, int inputFlags, __global const float *frameOffsets,
                            __global const float *frameOffsetsAgain, __global ulong *cl_insPtr,
                            __global ulong *cl_filtersPtr, __global ulong *cl_positionsPtr,
                            __global ulong *cl_normalsPtr, __global ulong *cl_noiselevelsPtr,
                            __global ulong *cl_defocusAmountsPtr, __global ulong *cl_diffuseFiltersPtr,
                            __global ulong *cl_reflectionFiltersPtr, __global ulong *cl_refractionFiltersPtr) {
  denoiseWorkItem(regionX, regionY, regionWidth, regionHeight, innerX0, innerY0, innerX1, innerY1, frameCount, output,
                  useLocalMemory, colourTile, normalTile, tileWidth, tileHeight, threshold, radius, strength,
                  autoRadius, singlePass, remap, transformConstant, inputFlags, frameOffsets, cl_insPtr,
                  cl_filtersPtr, cl_positionsPtr, cl_normalsPtr, cl_noiselevelsPtr, cl_defocusAmountsPtr,
                  cl_diffuseFiltersPtr, cl_reflectionFiltersPtr, cl_refractionFiltersPtr, (int)get_global_id(0),
                  (int)get_local_size(0));
}
#endif
