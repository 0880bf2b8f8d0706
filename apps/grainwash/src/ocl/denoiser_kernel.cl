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
// barrier that does nothing), so the emulation runs the very same steps: the work item's body, or
// its pieces (beginCentre, neighbourLeftOut, neighbourEnergy, addNeighbour, finishCentre) row by
// row with the patch distances summed in the same order. Everything outside the device kernel
// therefore keeps to scalar code: no vector types, no overloads. Inside the region the patch
// distances of PATCH_CHUNK neighbours are taken in one loop that compilers can vectorize over the
// neighbours without changing any neighbour's sum.

#define FRAME_SLOTS 21

// The finest scale of the fit's coordinates, as the CPU filter's: with it the sums of a window of
// 3 x 3 pixels in 21 frames stay far from overflowing.
#define FINEST_RADIUS (1.0f / 1048576.0f)
// The least noise estimate of a centre, the smallest normal float, as the CPU filter's: the
// samples' distances are divided by it.
#define LEAST_NOISE 1.17549435e-38f

// Bits of inputFlags.
#define HAS_DIFFUSE_FILTER 1
#define HAS_REFLECTION_FILTER 2
#define HAS_REFRACTION_FILTER 4
#define HAS_GUIDE 8
#define HAS_POSITIONS 16
#define HAS_NORMALS 32
#define HAS_NOISE 64
#define HAS_DEFOCUS 128
// Some pixels of the pass colours hold NaN: they are no centre, sample, patch tap or part of the
// normal spread.
#define HAS_MARKS 256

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

// 1 when pixel p of a colour buffer is marked (holds a NaN).
int markedAt(__global const float *colour, int p) {
  return isNaN(colour[3 * p]) | isNaN(colour[3 * p + 1]) | isNaN(colour[3 * p + 2]);
}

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

// exp as the host's C library computes it (glibc's expf since 2.28 on processors with FMA): the
// same double-precision steps, fused where it fuses them, and the same 2^(i/32) table, so the
// weights carry the host's bits. The host build and devices without doubles take the plain exp;
// so do |x| of 88 or more and NaN.
#if defined(DENOISE_KERNEL_HOST) || !defined(cl_khr_fp64)
float libraryExp(float x) { return exp(x); }
#else
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
__constant double expPowers[32] = {
    0x1.0000000000000p+0, 0x1.059b0d3158574p+0, 0x1.0b5586cf9890fp+0, 0x1.11301d0125b51p+0,
    0x1.172b83c7d517bp+0, 0x1.1d4873168b9aap+0, 0x1.2387a6e756238p+0, 0x1.29e9df51fdee1p+0,
    0x1.306fe0a31b715p+0, 0x1.371a7373aa9cbp+0, 0x1.3dea64c123422p+0, 0x1.44e086061892dp+0,
    0x1.4bfdad5362a27p+0, 0x1.5342b569d4f82p+0, 0x1.5ab07dd485429p+0, 0x1.6247eb03a5585p+0,
    0x1.6a09e667f3bcdp+0, 0x1.71f75e8ec5f74p+0, 0x1.7a11473eb0187p+0, 0x1.82589994cce13p+0,
    0x1.8ace5422aa0dbp+0, 0x1.93737b0cdc5e5p+0, 0x1.9c49182a3f090p+0, 0x1.a5503b23e255dp+0,
    0x1.ae89f995ad3adp+0, 0x1.b7f76f2fb5e47p+0, 0x1.c199bdd85529cp+0, 0x1.cb720dcef9069p+0,
    0x1.d5818dcfba487p+0, 0x1.dfc97337b9b5fp+0, 0x1.ea4afa2a490dap+0, 0x1.f50765b6e4540p+0};

float libraryExp(float x) {
  if (((as_uint(x) >> 20) & 0x7ff) > 0x42a) return exp(x);
  const double xd = (double)x;
  const double invLn2N = 0x1.71547652b82fep+5, shift = 0x1.8p+52;
  const double kdShifted = fma(invLn2N, xd, shift);
  const double kd = kdShifted - shift;
  const double r = fma(invLn2N, xd, -kd);
  const double z = fma(r, 0x1.c6af84b912394p-20, 0x1.ebfce50fac4f3p-13);
  const double r2 = r * r;
  double y = fma(r, 0x1.62e42ff0c52d6p-6, 1.0);
  y = fma(z, r2, y);
  // 2^(k/32): the table's 2^(i/32) for the low five bits of k, the rest added to the exponent.
  const ulong ki = as_ulong(kdShifted);
  const ulong index = ki & 31;
  const double s = as_double(as_ulong(expPowers[index]) - (index << 47) + (ki << 47));
  return (float)(y * s);
}
#endif

// The exp of a sample's weight. With blended frames the host's: the fit in time can magnify a
// last-bit difference of the runtime's exp across the whole clamp band of a pixel.
float weightExp(float x, int frameCount) { return frameCount > 1 ? libraryExp(x) : exp(x); }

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

// Patch tap weights by offset [dy + 2][dx + 2]: 1 / (16 (dx^2 + dy^2) + 0.01), folded in float.
#define TAP_WEIGHT(d2) (1.0f / (16.0f * (d2) + 0.01f))
__constant float tapWeights[5][5] = {
    {TAP_WEIGHT(8.0f), TAP_WEIGHT(5.0f), TAP_WEIGHT(4.0f), TAP_WEIGHT(5.0f), TAP_WEIGHT(8.0f)},
    {TAP_WEIGHT(5.0f), TAP_WEIGHT(2.0f), TAP_WEIGHT(1.0f), TAP_WEIGHT(2.0f), TAP_WEIGHT(5.0f)},
    {TAP_WEIGHT(4.0f), TAP_WEIGHT(1.0f), TAP_WEIGHT(0.0f), TAP_WEIGHT(1.0f), TAP_WEIGHT(4.0f)},
    {TAP_WEIGHT(5.0f), TAP_WEIGHT(2.0f), TAP_WEIGHT(1.0f), TAP_WEIGHT(2.0f), TAP_WEIGHT(5.0f)},
    {TAP_WEIGHT(8.0f), TAP_WEIGHT(5.0f), TAP_WEIGHT(4.0f), TAP_WEIGHT(5.0f), TAP_WEIGHT(8.0f)}};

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
// of b, centre tap left out, taps outside the region (or, with marks, marked) on either side skipped.
void patchDistanceGlobal(__global const float *a, __global const float *b, __global const float *na,
                         __global const float *nb, int withNormals, int marks, int width, int height, int x, int y,
                         int qx, int qy, float *dOut, float *d2Out) {
  float D = 0.0f, D2 = 0.0f, Wt = 0.0f;
  float pa[3], pb[3];
  // Both patches inside: no tap is outside the region, no bounds test needed.
  const int inside = x >= 2 && qx >= 2 && y >= 2 && qy >= 2 && x + 2 < width && qx + 2 < width && y + 2 < height &&
                     qy + 2 < height;
  for (int dy = -2; dy <= 2; ++dy) {
    const int ya = y + dy, yb = qy + dy;
    if (!inside && (ya < 0 || yb < 0 || ya >= height || yb >= height)) continue;
    for (int dx = -2; dx <= 2; ++dx) {
      const int xa = x + dx, xb = qx + dx;
      if (!inside && (xa < 0 || xb < 0 || xa >= width || xb >= width)) continue;
      if (dx == 0 && dy == 0) continue;
      if (marks && (markedAt(a, ya * width + xa) || markedAt(b, yb * width + xb))) continue;
      const float w = tapWeights[dy + 2][dx + 2];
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

#define PATCH_CHUNK 8

// patchDistanceGlobal for PATCH_CHUNK neighbours qx0.. of row qy, when the centre's patch and all
// of theirs lie inside the region: the same taps summed in the same order for each neighbour.
void patchDistanceChunk(__global const float *a, __global const float *b, __global const float *na,
                        __global const float *nb, int withNormals, int width, int x, int y, int qx0, int qy,
                        float *dOut, float *d2Out) {
  float D[PATCH_CHUNK], D2[PATCH_CHUNK];
  for (int j = 0; j < PATCH_CHUNK; ++j) {
    D[j] = 0.0f;
    D2[j] = 0.0f;
  }
  float Wt = 0.0f;
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const float w = tapWeights[dy + 2][dx + 2];
      const int pa = (y + dy) * width + x + dx, pb = (qy + dy) * width + qx0 + dx;
      const float a0 = a[3 * pa], a1 = a[3 * pa + 1], a2 = a[3 * pa + 2];
      for (int j = 0; j < PATCH_CHUNK; ++j) {
        const float e0 = a0 - b[3 * (pb + j)], e1 = a1 - b[3 * (pb + j) + 1], e2 = a2 - b[3 * (pb + j) + 2];
        D[j] += w * (e0 * e0 + e1 * e1 + e2 * e2);
      }
      if (withNormals) {
        const float n0 = na[3 * pa], n1 = na[3 * pa + 1], n2 = na[3 * pa + 2];
        for (int j = 0; j < PATCH_CHUNK; ++j) {
          const float e0 = n0 - nb[3 * (pb + j)], e1 = n1 - nb[3 * (pb + j) + 1], e2 = n2 - nb[3 * (pb + j) + 2];
          D2[j] += w * (e0 * e0 + e1 * e1 + e2 * e2);
        }
      }
      Wt += w;
    }
  for (int j = 0; j < PATCH_CHUNK; ++j) finishPatchDistance(D[j], D2[j], Wt, dOut + j, d2Out + j);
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
      const float w = tapWeights[dy + 2][dx + 2];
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

// Table indices of RegionPass.tables, in the order of the kernel's table arguments.
#define COLOUR_TABLE 0
#define GUIDE_TABLE 1
#define POSITION_TABLE 2
#define NORMAL_TABLE 3
#define NOISE_TABLE 4
#define DEFOCUS_TABLE 5
#define FIRST_FILTER_TABLE 6

// The launch's values that every work item reads.
typedef struct {
  int width, height, frameCount, inputFlags;
  float threshold, radius, strength;
  int autoRadius, singlePass, remap;
  float transformConstant;
  __global const float *frameOffsets;
  __global const ulong *tables[9];
} RegionPass;

// The element buffers of one frame slot; null where the pass lacks the element (the filters also
// without singlePass).
typedef struct {
  __global const float *colour;
  __global const float *guide;
  __global const float *positions;
  __global const float *normals;
  __global const float *noise;
  __global const float *filters[3];
  float dt;
  int marks;
} FrameInputs;

// The values of one centre pixel that its neighbours' weights depend on.
typedef struct {
  int x, y, pc;
  float m, n, L, KN, KF, A, invR;
  float g[3], N[3], P[3];
  float F0[3][4];
  int wx0, wx1, wy0, wy1;
} CentrePixel;

// The weighted sums of the window's local fit and the samples' range.
typedef struct {
  float sMin[3], sMax[3];
  float row0[4], row1[4], row2[4], row3[4];
  float rowC[3][4];
} FitSums;

void setFrameInputs(FrameInputs *f, const RegionPass *pass, int k) {
  const int flags = pass->inputFlags;
  f->colour = slotBuffer(pass->tables[COLOUR_TABLE], k);
  f->guide = (flags & HAS_GUIDE) ? slotBuffer(pass->tables[GUIDE_TABLE], k) : 0;
  f->positions = (flags & HAS_POSITIONS) ? slotBuffer(pass->tables[POSITION_TABLE], k) : 0;
  f->normals = (flags & HAS_NORMALS) ? slotBuffer(pass->tables[NORMAL_TABLE], k) : 0;
  f->noise = (flags & HAS_NOISE) ? slotBuffer(pass->tables[NOISE_TABLE], k) : 0;
  for (int i = 0; i < 3; ++i)
    f->filters[i] = pass->singlePass && (flags & (HAS_DIFFUSE_FILTER << i))
                        ? slotBuffer(pass->tables[FIRST_FILTER_TABLE + i], k)
                        : 0;
  f->dt = pass->frameOffsets[k] - pass->frameOffsets[0];
  f->marks = flags & HAS_MARKS;
}

// Sets up the centre (x, y) of the region and clears the sums; 0 when its guide leaves it out.
int beginCentre(CentrePixel *ce, FitSums *sums, const RegionPass *pass, const FrameInputs *f0, int x, int y) {
  const int W = pass->width, H = pass->height;
  const int pc = y * W + x;
  ce->x = x;
  ce->y = y;
  ce->pc = pc;
  float c[3];
  load3(c, f0->colour, pc);
  if (f0->marks && markedAt(f0->colour, pc)) return 0;
  ce->m = max3(c);
  if (f0->guide)
    load3(ce->g, f0->guide, pc);
  else
    set3(ce->g, 1.0f, 1.0f, 1.0f);
  if (1e-6f > sum3(ce->g)) return 0;
  if (f0->normals)
    load3(ce->N, f0->normals, pc);
  else
    set3(ce->N, 0.0f, 0.0f, 1.0f);
  if (f0->positions)
    load3(ce->P, f0->positions, pc);
  else
    set3(ce->P, 0.0f, 0.0f, 1.0f);
  if (isNaN(ce->P[0]) || isNaN(ce->P[1]) || isNaN(ce->P[2])) set3(ce->P, 1e18f, 1e18f, 1e18f);

  float v = (pass->inputFlags & HAS_DEFOCUS) ? slotBuffer(pass->tables[DEFOCUS_TABLE], 0)[3 * pc] : 0.0f;
  if (isNaN(v)) v = 0.0f;
  const float t = maxf(0.0f, 1.5f * v - 3.0f);
  const float wt = 1.0f / ((t + 1.0f) * (t + 1.0f));

  float n = f0->noise ? minf(0.1f, maxf(pass->threshold, pass->strength * f0->noise[3 * pc]))
                      : minf(0.1f, pass->threshold);
  if (!(n >= LEAST_NOISE)) n = LEAST_NOISE;
  ce->n = n;

  // Square-rooted filter colours of the centre, per filter kind.
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) ce->F0[i][j] = 0.0f;
    if (f0->filters[i]) {
      float fc[4];
      load3(fc, f0->filters[i], pc);
      fc[3] = 0.0f;
      sqrt4(ce->F0[i], fc);
    }
  }

  float r = pass->radius;
  if (pass->autoRadius) r = sqrt(maxf(25.0f, r * r * (n / 0.02f)));
  // Windows never reach beyond the region, so a larger half-size changes nothing; a radius of 0 or
  // less (or NaN) leaves the centre alone. The fit's coordinates are offsets over the radius,
  // never finer than FINEST_RADIUS.
  const float rLimit = (float)(W > H ? W : H);
  const int R = r >= rLimit ? (int)rLimit : (r > 0.0f ? (int)ceil(r) : 0);
  ce->invR = 1.0f / (r >= FINEST_RADIUS ? r : FINEST_RADIUS);
  ce->wx0 = x - R > 0 ? x - R : 0;
  ce->wx1 = x + R < W - 1 ? x + R : W - 1;
  ce->wy0 = y - R > 0 ? y - R : 0;
  ce->wy1 = y + R < H - 1 ? y + R : H - 1;

  float spread = 0.0f;
  if (f0->normals) {
    float sum[3] = {0.0f, 0.0f, 0.0f}, q[3];
    int count = 0;
    for (int qy = y - 1; qy <= y + 1; ++qy)
      for (int qx = x - 1; qx <= x + 1; ++qx) {
        if (qx < 0 || qy < 0 || qx >= W || qy >= H) continue;
        if (f0->marks && markedAt(f0->colour, qy * W + qx)) continue;
        load3(q, f0->normals, qy * W + qx);
        sum[0] += q[0];
        sum[1] += q[1];
        sum[2] += q[2];
        ++count;
      }
    float Nm[3];
    set3(Nm, sum[0] / (float)count, sum[1] / (float)count, sum[2] / (float)count);
    for (int qy = y - 1; qy <= y + 1; ++qy)
      for (int qx = x - 1; qx <= x + 1; ++qx) {
        if (qx < 0 || qy < 0 || qx >= W || qy >= H) continue;
        if (f0->marks && markedAt(f0->colour, qy * W + qx)) continue;
        const int ring = (qx != x ? 1 : 0) + (qy != y ? 1 : 0);
        const float scale = ring == 0 ? 1.0f : (ring == 1 ? 0.5f : 1.0f / 3.0f);
        load3(q, f0->normals, qy * W + qx);
        spread = maxf(spread, scale * maxf(0.0f, dist2(q, Nm) - 0.12f));
      }
  }

  const float s = (1.0f - wt) + wt / (80.0f * spread + 1.0f);
  ce->L = 60.0f * maxf(0.1f, s);
  ce->KN = 100.0f * wt;
  ce->KF = 80.0f * wt * s;
  ce->A = wt * s;

  for (int ch = 0; ch < 3; ++ch) {
    sums->sMin[ch] = 1e18f;
    sums->sMax[ch] = 0.0f;
    for (int j = 0; j < 4; ++j) sums->rowC[ch][j] = 0.0f;
  }
  for (int j = 0; j < 4; ++j) {
    sums->row0[j] = 0.0f;
    sums->row1[j] = 0.0f;
    sums->row2[j] = 0.0f;
    sums->row3[j] = 0.0f;
  }
  return 1;
}

// 1 when neighbour pq of the frame is left out before its patch distance: a sample much brighter
// than the centre, or one without guide. Loads its colour into cq.
int neighbourLeftOut(const CentrePixel *ce, const FrameInputs *f, int pq, float *cq) {
  load3(cq, f->colour, pq);
  if (f->marks && markedAt(f->colour, pq)) return 1;
  const float mq = max3(cq);
  if (mq > 1.0f && mq > 3.0f * ce->m) return 1;
  float gq[3];
  if (f->guide)
    load3(gq, f->guide, pq);
  else
    set3(gq, 1.0f, 1.0f, 1.0f);
  return 1e-6f > sum3(gq) ? 1 : 0;
}

// The energy of neighbour pq from its patch distances, filter term aside, and its noise level;
// 0 when the colour distance leaves it out.
int neighbourEnergy(const CentrePixel *ce, const RegionPass *pass, const FrameInputs *f, int pq, float D, float D2,
                    float *E, float *nq) {
  const float level = f->noise ? maxf(ce->n, pass->strength * f->noise[3 * pq]) : ce->n;
  if (D * ce->L / level > 1.5f) return 0;
  *E = D * ce->L / level + ce->KN * D2;
  *nq = level;
  return 1;
}

// The largest distance of the neighbour's square-rooted filter colours (kind i at roots[i], read
// only where the frame has filter i) from the centre's.
float rootedFilterDistance(const CentrePixel *ce, const FrameInputs *f, const float *root0, const float *root1,
                           const float *root2) {
  const float *roots[3] = {root0, root1, root2};
  float Fdist = 0.0f;
  for (int i = 0; i < 3; ++i)
    if (f->filters[i]) Fdist = maxf(Fdist, dist2(roots[i], ce->F0[i]));
  return Fdist;
}

float filterDistance(const CentrePixel *ce, const FrameInputs *f, int pq) {
  float roots[3][4];
  for (int i = 0; i < 3; ++i) {
    if (!f->filters[i]) continue;
    float fq[4];
    load3(fq, f->filters[i], pq);
    fq[3] = 0.0f;
    sqrt4(roots[i], fq);
  }
  return rootedFilterDistance(ce, f, roots[0], roots[1], roots[2]);
}

// Adds neighbour (qx, qy) of the frame, colour cq and energy E, into the sums.
void addNeighbour(const CentrePixel *ce, FitSums *sums, const RegionPass *pass, const FrameInputs *f, int qx, int qy,
                  const float *cq, float E) {
  const int pq = qy * pass->width + qx;
  float Pq[3], Nq[3];
  if (f->positions)
    load3(Pq, f->positions, pq);
  else
    set3(Pq, 0.0f, 0.0f, 1.0f);
  if (f->normals)
    load3(Nq, f->normals, pq);
  else
    set3(Nq, 0.0f, 0.0f, 1.0f);
  float d[3];
  set3(d, Pq[0] - ce->P[0], Pq[1] - ce->P[1], Pq[2] - ce->P[2]);
  const float len = sqrt(dot3(d, d));
  float a = 1.0f, b = 1.0f;
  if (len > 1e-6f) {
    a = 1.0f - fabs(dot3(d, Nq)) / len;
    b = 1.0f - fabs(dot3(d, ce->N)) / len;
  }
  float cn = 1.0f;
  const float nn = dot3(Nq, Nq) * dot3(ce->N, ce->N);
  if (nn > 1e-6f) {
    cn = (dot3(Nq, ce->N) / sqrt(nn) - 0.99f) / 0.01f;
    cn = maxf(cn, 0.001f);
    cn = minf(cn, 1.0f);
  }

  const float geo = minf(maxf(maxf(a, b) * cn, 0.0f), 1.0f);
  const float w = (geo * ce->A + 1.0f - ce->A) * weightExp(-E, pass->frameCount);
  const float u = (float)(qx - ce->x) * ce->invR, vv = (float)(qy - ce->y) * ce->invR;

  for (int ch = 0; ch < 3; ++ch) {
    sums->sMin[ch] = minf(sums->sMin[ch], cq[ch]);
    sums->sMax[ch] = maxf(sums->sMax[ch], cq[ch]);
  }
  sums->row0[0] += w * u * u;
  sums->row0[1] += w * u * vv;
  sums->row0[2] += w * u;
  sums->row1[0] += w * u * vv;
  sums->row1[1] += w * vv * vv;
  sums->row1[2] += w * vv;
  sums->row2[0] += w * u;
  sums->row2[1] += w * vv;
  sums->row2[2] += w;
  for (int ch = 0; ch < 3; ++ch) {
    const float wc = w * cq[ch];
    sums->rowC[ch][0] += wc * u;
    sums->rowC[ch][1] += wc * vv;
    sums->rowC[ch][2] += wc;
  }
  if (pass->frameCount > 1) {
    const float dt = f->dt;
    sums->row0[3] += w * u * dt;
    sums->row1[3] += w * vv * dt;
    sums->row2[3] += w * dt;
    for (int ch = 0; ch < 3; ++ch) sums->rowC[ch][3] += w * cq[ch] * dt;
    sums->row3[0] += w * dt * u;
    sums->row3[1] += w * dt * vv;
    sums->row3[2] += w * dt;
    sums->row3[3] += w * dt * dt;
  }
}

// The fit's value at the centre, bounded, into res.
void fitCentre(const FitSums *sums, const RegionPass *pass, float *res) {
  const int several = pass->frameCount > 1;
  const float Sw = sums->row2[2];
  float mean[3];
  for (int ch = 0; ch < 3; ++ch) res[ch] = 0.0f;
  for (int ch = 0; ch < 3; ++ch) mean[ch] = sums->rowC[ch][2] < 1e18f * Sw ? sums->rowC[ch][2] / Sw : 0.0f;

  int fit3 = !several;
  if (several) {
    const float det4 = determinant4(sums->row0, sums->row1, sums->row2, sums->row3);
    if (fabs(det4) < 1e-12f) {
      fit3 = 1;
    } else if (fabs(det4) < 1e-6f) {
      for (int ch = 0; ch < 3; ++ch) res[ch] = mean[ch];
    } else {
      for (int ch = 0; ch < 3; ++ch) res[ch] = determinant4(sums->row0, sums->row1, sums->rowC[ch], sums->row3) / det4;
    }
  }
  if (fit3) {
    const float det3 = tripleProduct(sums->row0, sums->row1, sums->row2);
    for (int ch = 0; ch < 3; ++ch)
      res[ch] = fabs(det3) < 1e-6f ? mean[ch] : tripleProduct(sums->row0, sums->row1, sums->rowC[ch]) / det3;
  }

  // The upper bounds last, as the CPU filter's.
  for (int ch = 0; ch < 3; ++ch) {
    res[ch] = minf(maxf(res[ch], 0.96f * mean[ch]), 1.04f * mean[ch]);
    res[ch] = minf(maxf(res[ch], sums->sMin[ch]), sums->sMax[ch]);
  }
}

// The fit's value at the centre, bounded, remapped, times the guide, added into output.
void finishCentre(const CentrePixel *ce, const FitSums *sums, const RegionPass *pass, __global float *output) {
  float res[3];
  fitCentre(sums, pass, res);
  if (pass->remap) remapWithConstant(res, res, pass->transformConstant);
  for (int ch = 0; ch < 3; ++ch) output[3 * ce->pc + ch] += res[ch] * ce->g[ch];
}

void setRegionPass(RegionPass *pass, int regionWidth, int regionHeight, int frameCount, float threshold, float radius,
                   float strength, int autoRadius, int singlePass, int remap, float transformConstant, int inputFlags,
                   __global const float *frameOffsets, __global const ulong *cl_insPtr,
                   __global const ulong *cl_filtersPtr, __global const ulong *cl_positionsPtr,
                   __global const ulong *cl_normalsPtr, __global const ulong *cl_noiselevelsPtr,
                   __global const ulong *cl_defocusAmountsPtr, __global const ulong *cl_diffuseFiltersPtr,
                   __global const ulong *cl_reflectionFiltersPtr, __global const ulong *cl_refractionFiltersPtr) {
  pass->width = regionWidth;
  pass->height = regionHeight;
  pass->frameCount = frameCount;
  pass->inputFlags = inputFlags;
  pass->threshold = threshold;
  pass->radius = radius;
  pass->strength = strength;
  pass->autoRadius = autoRadius;
  pass->singlePass = singlePass;
  pass->remap = remap;
  pass->transformConstant = transformConstant;
  pass->frameOffsets = frameOffsets;
  pass->tables[COLOUR_TABLE] = cl_insPtr;
  pass->tables[GUIDE_TABLE] = cl_filtersPtr;
  pass->tables[POSITION_TABLE] = cl_positionsPtr;
  pass->tables[NORMAL_TABLE] = cl_normalsPtr;
  pass->tables[NOISE_TABLE] = cl_noiselevelsPtr;
  pass->tables[DEFOCUS_TABLE] = cl_defocusAmountsPtr;
  pass->tables[FIRST_FILTER_TABLE] = cl_diffuseFiltersPtr;
  pass->tables[FIRST_FILTER_TABLE + 1] = cl_reflectionFiltersPtr;
  pass->tables[FIRST_FILTER_TABLE + 2] = cl_refractionFiltersPtr;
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
  RegionPass pass;
  setRegionPass(&pass, regionWidth, regionHeight, frameCount, threshold, radius, strength, autoRadius, singlePass,
                remap, transformConstant, inputFlags, frameOffsets, cl_insPtr, cl_filtersPtr, cl_positionsPtr,
                cl_normalsPtr, cl_noiselevelsPtr, cl_defocusAmountsPtr, cl_diffuseFiltersPtr, cl_reflectionFiltersPtr,
                cl_refractionFiltersPtr);
  const int W = regionWidth, H = regionHeight;
  const int groupsPerRow = (W + localSize - 1) / localSize;
  const int group = globalId / localSize, l = globalId % localSize;
  const int xr = (group % groupsPerRow) * localSize + l, yr = group / groupsPerRow;
  const int withNormals = inputFlags & HAS_NORMALS;
  FrameInputs f0;
  setFrameInputs(&f0, &pass, 0);

  // Every item of the group fills its share and waits, before any of them may leave.
  if (useLocalMemory) {
    fillTiles(colourTile, normalTile, tileWidth, tileHeight, l, localSize, (group % groupsPerRow) * localSize, yr,
              W, H, f0.colour, f0.normals);
    barrier(CLK_LOCAL_MEM_FENCE);
  }
  if (xr < innerX0 - regionX || xr >= innerX1 - regionX || yr < innerY0 - regionY || yr >= innerY1 - regionY)
    return;

  CentrePixel ce;
  FitSums sums;
  if (!beginCentre(&ce, &sums, &pass, &f0, xr, yr)) return;
  for (int k = 0; k < frameCount; ++k) {
    FrameInputs f;
    setFrameInputs(&f, &pass, k);
    for (int qy = ce.wy0; qy <= ce.wy1; ++qy) {
      const int rowInside = !useLocalMemory && !f.marks && xr >= 2 && yr >= 2 && xr + 2 < W && yr + 2 < H && qy >= 2 && qy + 2 < H;
      for (int qx = ce.wx0; qx <= ce.wx1;) {
        float chunkD[PATCH_CHUNK], chunkD2[PATCH_CHUNK];
        int count = 0;
        if (rowInside && qx >= 2 && qx + PATCH_CHUNK + 1 < W) {
          patchDistanceChunk(f0.colour, f.colour, f0.normals, f.normals, withNormals, W, xr, yr, qx, qy, chunkD,
                             chunkD2);
          count = ce.wx1 - qx + 1 < PATCH_CHUNK ? ce.wx1 - qx + 1 : PATCH_CHUNK;
        }
        for (int j = 0; j < (count ? count : 1); ++j, ++qx) {
          const int pq = qy * W + qx;
          float cq[3];
          if (neighbourLeftOut(&ce, &f, pq, cq)) continue;
          float D, D2, E, nq;
          if (count) {
            D = chunkD[j];
            D2 = chunkD2[j];
          } else if (f.marks) {
            patchDistanceGlobal(f0.colour, f.colour, f0.normals, f.normals, withNormals, 1, W, H, xr, yr, qx, qy, &D,
                                &D2);
          } else if (useLocalMemory) {
            patchDistanceTile(colourTile, normalTile, tileWidth, l, f.colour, f.normals, withNormals, W, H, qx, qy,
                              &D, &D2);
          } else {
            patchDistanceGlobal(f0.colour, f.colour, f0.normals, f.normals, withNormals, 0, W, H, xr, yr, qx, qy, &D,
                                &D2);
          }
          if (!neighbourEnergy(&ce, &pass, &f, pq, D, D2, &E, &nq)) continue;
          if (singlePass) E += ce.KF * filterDistance(&ce, &f, pq) / nq;
          addNeighbour(&ce, &sums, &pass, &f, qx, qy, cq, E);
        }
      }
    }
  }
  finishCentre(&ce, &sums, &pass, output);
}

#ifndef DENOISE_KERNEL_HOST
// Devices without dedicated local memory (processors) take the global variant 16 pixels at a
// time: the first of every 16 work items filters its pixel and the next 15 as vector lanes, each
// lane with the operations and the order of denoiseWorkItem, and the other 15 items leave.
#define LANES 16

// 1 when any lane of a mask (each lane all ones or all zeros) is set, by halving: the runtime's
// any may test the lanes one by one.
int anyLane(int16 m) {
  const int8 a = m.lo | m.hi;
  const int4 b = a.lo | a.hi;
  const int2 c = b.lo | b.hi;
  return (c.x | c.y) != 0;
}

// libraryExp of 16 lanes: its steps in vectors of doubles, the same bits lane by lane.
#ifdef cl_khr_fp64
double8 libraryExp8(double8 xd) {
  const double invLn2N = 0x1.71547652b82fep+5, shift = 0x1.8p+52;
  const double8 kdShifted = fma((double8)invLn2N, xd, (double8)shift);
  const double8 kd = kdShifted - shift;
  const double8 r = fma((double8)invLn2N, xd, -kd);
  const double8 z = fma(r, (double8)0x1.c6af84b912394p-20, (double8)0x1.ebfce50fac4f3p-13);
  const double8 r2 = r * r;
  double8 y = fma(r, (double8)0x1.62e42ff0c52d6p-6, (double8)1.0);
  y = fma(z, r2, y);
  const ulong8 ki = as_ulong8(kdShifted);
  const ulong8 index = ki & 31;
  ulong at[8], powers[8];
  vstore8(index, 0, at);
  for (int j = 0; j < 8; ++j) powers[j] = as_ulong(expPowers[at[j]]);
  return y * as_double8(vload8(0, powers) - (index << 47) + (ki << 47));
}

float16 libraryExp16(float16 x) {
  const float8 lo = convert_float8(libraryExp8(convert_double8(x.lo)));
  const float8 hi = convert_float8(libraryExp8(convert_double8(x.hi)));
  float16 e = (float16)(lo, hi);
  const int16 outside = ((as_int16(x) >> 20) & 0x7ff) > 0x42a;
  if (anyLane(outside)) {
    float v[LANES], out[LANES];
    vstore16(x, 0, v);
    vstore16(e, 0, out);
    for (int j = 0; j < LANES; ++j)
      if (((as_uint(v[j]) >> 20) & 0x7ff) > 0x42a) out[j] = exp(v[j]);
    e = vload16(0, out);
  }
  return e;
}
#else
float16 libraryExp16(float16 x) {
  float v[LANES];
  vstore16(x, 0, v);
  for (int j = 0; j < LANES; ++j) v[j] = exp(v[j]);
  return vload16(0, v);
}
#endif

// a < b ? b : a and b < a ? b : a per lane (maxf and minf).
float16 maxv(float16 a, float16 b) { return select(a, b, a < b); }
float16 minv(float16 a, float16 b) { return select(a, b, b < a); }


// Fixed lane shuffles: the compiler's own builtin where there is one (the runtime's shuffle2 may
// take its mask lane by lane).
#if defined(__clang__)
#define SHUFFLE16(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else
#define SHUFFLE16(a, b, ...) shuffle2(a, b, (uint16)(__VA_ARGS__))
#endif

// The three channels of 16 consecutive pixels, interleaved in a, b and c.
void splitChannels(float16 *out, float16 a, float16 b, float16 c) {
  const float16 ab0 = SHUFFLE16(a, b, 0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 0, 0, 0, 0, 0);
  const float16 ab1 = SHUFFLE16(a, b, 1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 0, 0, 0, 0, 0);
  const float16 ab2 = SHUFFLE16(a, b, 2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 0, 0, 0, 0, 0, 0);
  out[0] = SHUFFLE16(ab0, c, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 17, 20, 23, 26, 29);
  out[1] = SHUFFLE16(ab1, c, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 21, 24, 27, 30);
  out[2] = SHUFFLE16(ab2, c, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 19, 22, 25, 28, 31);
}

#if defined(__clang__)
#define LANE_INLINE __attribute__((always_inline))
#else
#define LANE_INLINE
#endif

// The 48 floats of pixels p .. p + 15 of a buffer of count floats; floats outside it read as 0.
LANE_INLINE void load48(float16 *v0, float16 *v1, float16 *v2, __global const float *buffer, int p, int count) {
  const int at = 3 * p;
  if (at >= 0 && at + 48 <= count) {
    *v0 = vload16(0, buffer + at);
    *v1 = vload16(0, buffer + at + 16);
    *v2 = vload16(0, buffer + at + 32);
    return;
  }
  float f[48];
  for (int i = 0; i < 48; ++i) f[i] = at + i >= 0 && at + i < count ? buffer[at + i] : 0.0f;
  *v0 = vload16(0, f);
  *v1 = vload16(0, f + 16);
  *v2 = vload16(0, f + 32);
}

LANE_INLINE void load16x3(float16 *out, __global const float *buffer, int p, int count) {
  float16 v0, v1, v2;
  load48(&v0, &v1, &v2, buffer, p, count);
  splitChannels(out, v0, v1, v2);
}

// Lanes S .. S + 15 of lo followed by hi, S a constant 0 to 4.
#define SHIFTED16_0(lo, hi) (lo)
#define SHIFTED16_1(lo, hi) SHUFFLE16(lo, hi, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16)
#define SHIFTED16_2(lo, hi) SHUFFLE16(lo, hi, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17)
#define SHIFTED16_3(lo, hi) SHUFFLE16(lo, hi, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18)
#define SHIFTED16_4(lo, hi) SHUFFLE16(lo, hi, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19)

float16 lane16(const float *v) { return vload16(0, v); }

// Sample offsets of a window row taken together: their masks, patch distances and weights first,
// then their sums in the offsets' order.
#define LANE_SPAN 64
// Floats of one plane of a row segment: the columns of LANE_SPAN offsets of 16 lanes with the
// patches' two columns on either side, in whole vectors.
#define SEGMENT 96

// The channels of vectors runs of 16 pixels of a buffer of count floats, from pixel p on, into
// planes apart by SEGMENT floats (channel 0 only with one plane; square roots with rooted).
LANE_INLINE void splitRow(float *planes, int channels, int rooted, __global const float *buffer, int p, int vectors,
                          int count) {
  for (int v = 0; v < vectors; ++v) {
    float16 a, b, c, t[3];
    load48(&a, &b, &c, buffer, p + LANES * v, count);
    splitChannels(t, a, b, c);
    for (int ch = 0; ch < channels; ++ch) vstore16(rooted ? sqrt(t[ch]) : t[ch], v, planes + ch * SEGMENT);
  }
}

// dist2 of 16 pixel pairs: a's channels in a0 .. a2, b's in three planes from entry i on.
LANE_INLINE float16 planeDistance(float16 a0, float16 a1, float16 a2, const float *b, int i) {
  const float16 d0 = a0 - vload16(0, b + i), d1 = a1 - vload16(0, b + SEGMENT + i),
                d2 = a2 - vload16(0, b + 2 * SEGMENT + i);
  return d0 * d0 + d1 * d1 + d2 * d2;
}

// dist2 of the lanes' square-rooted filter colours, three planes from entry e on, from the centres'.
LANE_INLINE float16 rootDistance(const float *planes, int e, const float16 *centre) {
  const float16 e0 = vload16(0, planes + e) - centre[0], e1 = vload16(0, planes + SEGMENT + e) - centre[1],
                e2 = vload16(0, planes + 2 * SEGMENT + e) - centre[2];
  return e0 * e0 + e1 * e1 + e2 * e2;
}

// The patch distances of the lanes for the sample offset ox, its patch columns from entry i on of
// the tap rows' segments tp (colour planes, then normal planes); tapRow says which tap rows lie in
// the region on both sides; centreTaps holds slot 0's rows around the centres.
LANE_INLINE void lanePatch(const float16 (*centreTaps)[12], const int *tapRow, const float *const *tp, int withNormals,
                           int W, int i, int ox, int inside, int16 X, float16 *dOut, float16 *d2Out) {
  const int16 qx = X + ox;
  float16 D = 0.0f, D2 = 0.0f, Wt = 0.0f;
  for (int dy = -2; dy <= 2; ++dy) {
    if (!tapRow[dy + 2]) continue;
    const float16 *ca = centreTaps[dy + 2];
    const float *b = tp[dy + 2];
    const float16 lo = planeDistance(ca[0], ca[1], ca[2], b, i), hi = planeDistance(ca[3], ca[4], ca[5], b, i + LANES);
    float16 nlo = 0.0f, nhi = 0.0f;
    if (withNormals) {
      nlo = planeDistance(ca[6], ca[7], ca[8], b + 3 * SEGMENT, i);
      nhi = planeDistance(ca[9], ca[10], ca[11], b + 3 * SEGMENT, i + LANES);
    }
#define LANE_TAP(S)                                                                     \
  {                                                                                     \
    const float w = tapWeights[dy + 2][S];                                              \
    const float16 t = SHIFTED16_##S(lo, hi), tn = SHIFTED16_##S(nlo, nhi);              \
    if (inside) {                                                                       \
      D = D + w * t;                                                                    \
      if (withNormals) D2 = D2 + w * tn;                                                \
      Wt = Wt + w;                                                                      \
    } else {                                                                            \
      const int16 xa = X + (S - 2), xb = qx + (S - 2);                                  \
      const int16 used = (xa >= 0) & (xa < W) & (xb >= 0) & (xb < W);                   \
      D = select(D, D + w * t, used);                                                   \
      if (withNormals) D2 = select(D2, D2 + w * tn, used);                              \
      Wt = select(Wt, Wt + w, used);                                                    \
    }                                                                                   \
  }
    LANE_TAP(0)
    LANE_TAP(1)
    if (dy != 0) LANE_TAP(2)
    LANE_TAP(3)
    LANE_TAP(4)
#undef LANE_TAP
  }
  const int16 some = Wt > 0.0f;
  const float16 scale = 3.0f * Wt;
  *dOut = select(D, D / scale, some);
  *d2Out = select(D2, D2 / scale, some);
}

// lanePatch for offsets ox and ox + 1 (entries i and i + 1) with every tap inside, their sums side
// by side.
LANE_INLINE void lanePatchPair(const float16 (*centreTaps)[12], const int *tapRow, const float *const *tp,
                               int withNormals, int i, float16 *dOut, float16 *d2Out) {
  float16 D0 = 0.0f, D1 = 0.0f, N0 = 0.0f, N1 = 0.0f;
  float Wt = 0.0f;
#define PAIR_TAP(S)                                                                     \
  {                                                                                     \
    const float w = tapWeights[dy + 2][S];                                              \
    D0 = D0 + w * SHIFTED16_##S(lo0, hi0);                                              \
    D1 = D1 + w * SHIFTED16_##S(lo1, hi1);                                              \
    if (withNormals) {                                                                  \
      N0 = N0 + w * SHIFTED16_##S(nlo0, nhi0);                                          \
      N1 = N1 + w * SHIFTED16_##S(nlo1, nhi1);                                          \
    }                                                                                   \
    Wt = Wt + w;                                                                        \
  }
#define PAIR_ROW(DY)                                                                    \
  if (tapRow[DY + 2]) {                                                                 \
    const int dy = DY;                                                                  \
    const float16 *ca = centreTaps[DY + 2];                                             \
    const float *b = tp[DY + 2];                                                        \
    const float16 lo0 = planeDistance(ca[0], ca[1], ca[2], b, i),                       \
                  hi0 = planeDistance(ca[3], ca[4], ca[5], b, i + LANES),               \
                  lo1 = planeDistance(ca[0], ca[1], ca[2], b, i + 1),                   \
                  hi1 = planeDistance(ca[3], ca[4], ca[5], b, i + 1 + LANES);           \
    float16 nlo0 = 0.0f, nhi0 = 0.0f, nlo1 = 0.0f, nhi1 = 0.0f;                         \
    if (withNormals) {                                                                  \
      const float *n = b + 3 * SEGMENT;                                                 \
      nlo0 = planeDistance(ca[6], ca[7], ca[8], n, i);                                  \
      nhi0 = planeDistance(ca[9], ca[10], ca[11], n, i + LANES);                        \
      nlo1 = planeDistance(ca[6], ca[7], ca[8], n, i + 1);                              \
      nhi1 = planeDistance(ca[9], ca[10], ca[11], n, i + 1 + LANES);                    \
    }                                                                                   \
    PAIR_TAP(0)                                                                         \
    PAIR_TAP(1)                                                                         \
    if (dy != 0) PAIR_TAP(2)                                                            \
    PAIR_TAP(3)                                                                         \
    PAIR_TAP(4)                                                                         \
  }
  PAIR_ROW(-2)
  PAIR_ROW(-1)
  PAIR_ROW(0)
  PAIR_ROW(1)
  PAIR_ROW(2)
#undef PAIR_ROW
#undef PAIR_TAP
  const float16 scale = 3.0f * Wt;
  dOut[0] = D0 / scale;
  dOut[1] = D1 / scale;
  d2Out[0] = N0 / scale;
  d2Out[1] = N1 / scale;
}

#if defined(POCL_DEVICE_ADDRESS_BITS)
// remapWithConstant of 16 lanes, each with the scalar steps. y is 0 or at least 2^-24 / (2 a):
// (x - 1) + sqrt(...) cancels to a multiple of 2^-24 at worst. There PoCL's pow of 16 lanes gives
// the bits of its pow of one (checked over every float on PoCL 3.1: they part only where y^1.6
// is subnormal).
#define REMAP_LANES 1
void remapLanes(float *values, float a) {
  const float16 x = maxv((float16)0.0f, vload16(0, values));
  const float16 y = ((x - 1.0f) + sqrt((x - 1.0f) * (x - 1.0f) + 4.0f * a * x)) / (2.0f * a);
  vstore16(pow(y, (float16)1.6f), 0, values);
}
#endif

void denoiseLanes(int regionX, int regionY, int regionWidth, int regionHeight, int innerX0, int innerY0, int innerX1,
                  int innerY1, int frameCount, __global float *output, float threshold, float radius,
                  float strength, int autoRadius, int singlePass, int remap, float transformConstant,
                  int inputFlags, __global const float *frameOffsets, __global const ulong *cl_insPtr,
                  __global const ulong *cl_filtersPtr, __global const ulong *cl_positionsPtr,
                  __global const ulong *cl_normalsPtr, __global const ulong *cl_noiselevelsPtr,
                  __global const ulong *cl_defocusAmountsPtr, __global const ulong *cl_diffuseFiltersPtr,
                  __global const ulong *cl_reflectionFiltersPtr, __global const ulong *cl_refractionFiltersPtr,
                  int globalId, int localSize) {
  RegionPass pass;
  setRegionPass(&pass, regionWidth, regionHeight, frameCount, threshold, radius, strength, autoRadius, singlePass,
                remap, transformConstant, inputFlags, frameOffsets, cl_insPtr, cl_filtersPtr, cl_positionsPtr,
                cl_normalsPtr, cl_noiselevelsPtr, cl_defocusAmountsPtr, cl_diffuseFiltersPtr, cl_reflectionFiltersPtr,
                cl_refractionFiltersPtr);
  const int W = regionWidth, H = regionHeight, count = 3 * W * H;
  const int groupsPerRow = (W + localSize - 1) / localSize;
  const int group = globalId / localSize, l = globalId % localSize;
  if (l % LANES != 0) return;
  const int x0 = (group % groupsPerRow) * localSize + l, yr = group / groupsPerRow;
  if (yr < innerY0 - regionY || yr >= innerY1 - regionY) return;
  const int withNormals = inputFlags & HAS_NORMALS;
  FrameInputs f0;
  setFrameInputs(&f0, &pass, 0);

  // The lanes' centres, set up one by one.
  CentrePixel ce[LANES];
  FitSums scratch;
  int liveBits = 0;
  float m3[LANES], n[LANES], Lc[LANES], KN[LANES], KF[LANES], A[LANES], invR[LANES], NN[LANES];
  float P[3][LANES], N[3][LANES], F0[3][3][LANES];
  int wx0[LANES], wx1[LANES], wy0[LANES], wy1[LANES], xs[LANES];
  int oxLo = 0, oxHi = -1, oyLo = 0, oyHi = -1;
  for (int j = 0; j < LANES; ++j) {
    const int xr = x0 + j;
    xs[j] = xr;
    wx0[j] = 1, wx1[j] = 0, wy0[j] = 1, wy1[j] = 0;
    m3[j] = n[j] = Lc[j] = KN[j] = KF[j] = A[j] = invR[j] = NN[j] = 0.0f;
    for (int c = 0; c < 3; ++c) {
      P[c][j] = N[c][j] = 0.0f;
      for (int i = 0; i < 3; ++i) F0[i][c][j] = 0.0f;
    }
    if (xr < innerX0 - regionX || xr >= innerX1 - regionX) continue;
    if (!beginCentre(&ce[j], &scratch, &pass, &f0, xr, yr)) continue;
    liveBits |= 1 << j;
    const CentrePixel *e = &ce[j];
    m3[j] = 3.0f * e->m, n[j] = e->n, Lc[j] = e->L, KN[j] = e->KN, KF[j] = e->KF, A[j] = e->A;
    invR[j] = e->invR, NN[j] = dot3(e->N, e->N);
    for (int c = 0; c < 3; ++c) {
      P[c][j] = e->P[c], N[c][j] = e->N[c];
      for (int i = 0; i < 3; ++i) F0[i][c][j] = e->F0[i][c];
    }
    wx0[j] = e->wx0, wx1[j] = e->wx1, wy0[j] = e->wy0, wy1[j] = e->wy1;
    if (oxLo > oxHi) {
      oxLo = e->wx0 - xr, oxHi = e->wx1 - xr, oyLo = e->wy0 - yr, oyHi = e->wy1 - yr;
    } else {
      oxLo = min(oxLo, e->wx0 - xr), oxHi = max(oxHi, e->wx1 - xr);
      oyLo = min(oyLo, e->wy0 - yr), oyHi = max(oyHi, e->wy1 - yr);
    }
  }
  if (!liveBits) return;
  int liveInit[LANES];
  for (int j = 0; j < LANES; ++j) liveInit[j] = (liveBits >> j) & 1 ? -1 : 0;
  const int16 live = vload16(0, liveInit);
  const int16 X = vload16(0, xs), WX0 = vload16(0, wx0), WX1 = vload16(0, wx1), WY0 = vload16(0, wy0),
              WY1 = vload16(0, wy1);
  const float16 vm3 = lane16(m3), vn = lane16(n), vL = lane16(Lc), vKN = lane16(KN), vKF = lane16(KF),
                vA = lane16(A), vInvR = lane16(invR), vNN = lane16(NN);
  const float16 vP0 = lane16(P[0]), vP1 = lane16(P[1]), vP2 = lane16(P[2]);
  const float16 vN0 = lane16(N[0]), vN1 = lane16(N[1]), vN2 = lane16(N[2]);
  float16 vF0[3][3];
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 3; ++c) vF0[i][c] = lane16(F0[i][c]);

  float16 sMin[3], sMax[3], rc[3][4];
  float16 r00 = 0.0f, r01 = 0.0f, r02 = 0.0f, r11 = 0.0f, r12 = 0.0f, r22 = 0.0f;
  float16 r03 = 0.0f, r13 = 0.0f, r23 = 0.0f, r30 = 0.0f, r31 = 0.0f, r33 = 0.0f;
  for (int c = 0; c < 3; ++c) {
    sMin[c] = 1e18f;
    sMax[c] = 0.0f;
    for (int i = 0; i < 4; ++i) rc[c][i] = 0.0f;
  }
  const int xLast = x0 + LANES - 1;
  const int centresInside = x0 - 2 >= 0 && xLast + 2 < W;
  // Slot 0's colour and normals of the centre rows, columns x0 - 2 on, as channels.
  float16 centreTaps[5][12];
  for (int dy = -2; dy <= 2; ++dy) {
    if (yr + dy < 0 || yr + dy >= H) continue;
    const int pa = (yr + dy) * W + x0 - 2;
    float16 *t = centreTaps[dy + 2];
    load16x3(&t[0], f0.colour, pa, count);
    load16x3(&t[3], f0.colour, pa + LANES, count);
    if (withNormals) {
      load16x3(&t[6], f0.normals, pa, count);
      load16x3(&t[9], f0.normals, pa + LANES, count);
    }
  }

  // The samples' rows as planes of segments: colour and normals of five consecutive rows (row r
  // in slot r mod 5), and of the row itself its positions, noise level, guide test and filters.
  float tapRing[5][6][SEGMENT];
  float positionPlanes[3][SEGMENT], noisePlane[SEGMENT], rootPlanes[3][3][SEGMENT];
  int guideLeftOut[SEGMENT];
  int16 spanM[LANE_SPAN];
  float16 spanD[LANE_SPAN], spanD2[LANE_SPAN];
  const int oneBlock = oxHi - oxLo + 1 <= LANE_SPAN;

  for (int k = 0; k < frameCount; ++k) {
    FrameInputs f;
    setFrameInputs(&f, &pass, k);
    int ringRow[5] = {-1, -1, -1, -1, -1};
    for (int oy = oyLo; oy <= oyHi; ++oy) {
      const int qy = yr + oy;
      const int16 rowLive = live & (WY0 <= qy) & (WY1 >= qy);
      if (!anyLane(rowLive)) continue;
      int tapRow[5];
      const float *tp[5];
      for (int dy = -2; dy <= 2; ++dy) {
        tapRow[dy + 2] = yr + dy >= 0 && yr + dy < H && qy + dy >= 0 && qy + dy < H;
        tp[dy + 2] = tapRing[tapRow[dy + 2] ? (qy + dy) % 5 : 0][0];
      }
      const float vv0 = (float)oy;
      const float16 vv = vv0 * vInvR;

      for (int b0 = oxLo; b0 <= oxHi; b0 += LANE_SPAN) {
        const int b1 = min(oxHi, b0 + LANE_SPAN - 1);
        // Entry e of the segments is column first + e; the lanes of offset ox start at entry
        // ox - b0 + 2, their patches at ox - b0.
        const int first = x0 + b0 - 2;
        const int vectors = (b1 - b0 + 32 + LANES - 1) / LANES;
        for (int dy = -2; dy <= 2; ++dy) {
          const int r = qy + dy;
          if (!tapRow[dy + 2] || (oneBlock && ringRow[r % 5] == r)) continue;
          float *slot = tapRing[r % 5][0];
          splitRow(slot, 3, 0, f.colour, r * W + first, vectors, count);
          if (withNormals) splitRow(slot + 3 * SEGMENT, 3, 0, f.normals, r * W + first, vectors, count);
          ringRow[r % 5] = oneBlock ? r : -1;
        }
        const float *rowColour = tp[2], *rowNormals = tp[2] + 3 * SEGMENT;
        const int ps = qy * W + first;
        if (f.positions) splitRow(positionPlanes[0], 3, 0, f.positions, ps, vectors, count);
        if (f.noise) splitRow(noisePlane, 1, 0, f.noise, ps, vectors, count);
        if (f.guide)
          for (int v = 0; v < vectors; ++v) {
            float16 a, b, c, g[3];
            load48(&a, &b, &c, f.guide, ps + LANES * v, count);
            splitChannels(g, a, b, c);
            vstore16(1e-6f > g[0] + g[1] + g[2], v, guideLeftOut);
          }
        for (int i = 0; i < 3; ++i)
          if (f.filters[i]) splitRow(rootPlanes[i][0], 3, 1, f.filters[i], ps, vectors, count);

        // Which lanes take each sample before its patch distance.
        for (int ox = b0; ox <= b1; ++ox) {
          const int e = ox - b0 + 2;
          const int16 qx = X + ox;
          int16 m = rowLive & (WX0 <= qx) & (WX1 >= qx);
          if (anyLane(m)) {
            const float16 mq = maxv(maxv(vload16(0, rowColour + e), vload16(0, rowColour + SEGMENT + e)),
                                    vload16(0, rowColour + 2 * SEGMENT + e));
            m &= ~((mq > 1.0f) & (mq > vm3));
            if (f.guide) m &= ~vload16(0, guideLeftOut + e);
          }
          spanM[ox - b0] = m;
        }
        // Their patch distances, two offsets at a time where both lie inside.
        for (int ox = b0; ox <= b1;) {
          const int i = ox - b0;
          if (centresInside && ox + 1 <= b1 && x0 + ox - 2 >= 0 && xLast + ox + 1 + 2 < W) {
            if (anyLane(spanM[i]) || anyLane(spanM[i + 1]))
              lanePatchPair(centreTaps, tapRow, tp, withNormals, i, &spanD[i], &spanD2[i]);
            ox += 2;
            continue;
          }
          if (anyLane(spanM[i])) {
            const int inside = centresInside && x0 + ox - 2 >= 0 && xLast + ox + 2 < W;
            lanePatch(centreTaps, tapRow, tp, withNormals, W, i, ox, inside, X, &spanD[i], &spanD2[i]);
          }
          ++ox;
        }

        // Their weights, in place of the patch distances.
        for (int ox = b0; ox <= b1; ++ox) {
          const int i = ox - b0, e = i + 2;
          int16 m = spanM[i];
          if (!anyLane(m)) continue;
          const float16 D = spanD[i], D2 = spanD2[i];
          const float16 level = f.noise ? maxv(vn, strength * vload16(0, noisePlane + e)) : vn;
          const float16 ratio = D * vL / level;
          m &= ~(ratio > 1.5f);
          spanM[i] = m;
          if (!anyLane(m)) continue;
          float16 E = ratio + vKN * D2;
          if (singlePass) {
            float16 Fdist = 0.0f;
            if (f.filters[0]) Fdist = maxv(Fdist, rootDistance(rootPlanes[0][0], e, vF0[0]));
            if (f.filters[1]) Fdist = maxv(Fdist, rootDistance(rootPlanes[1][0], e, vF0[1]));
            if (f.filters[2]) Fdist = maxv(Fdist, rootDistance(rootPlanes[2][0], e, vF0[2]));
            E += vKF * Fdist / level;
          }

          float16 Pq[3], Nq[3];
          if (f.positions) {
            for (int c = 0; c < 3; ++c) Pq[c] = vload16(0, positionPlanes[c] + e);
          } else {
            Pq[0] = 0.0f, Pq[1] = 0.0f, Pq[2] = 1.0f;
          }
          if (f.normals) {
            for (int c = 0; c < 3; ++c) Nq[c] = vload16(0, rowNormals + c * SEGMENT + e);
          } else {
            Nq[0] = 0.0f, Nq[1] = 0.0f, Nq[2] = 1.0f;
          }
          const float16 d0 = Pq[0] - vP0, d1 = Pq[1] - vP1, d2 = Pq[2] - vP2;
          const float16 len = sqrt(d0 * d0 + d1 * d1 + d2 * d2);
          const int16 far = len > 1e-6f;
          const float16 a = select((float16)1.0f, 1.0f - fabs(d0 * Nq[0] + d1 * Nq[1] + d2 * Nq[2]) / len, far);
          const float16 b = select((float16)1.0f, 1.0f - fabs(d0 * vN0 + d1 * vN1 + d2 * vN2) / len, far);
          const float16 nn = (Nq[0] * Nq[0] + Nq[1] * Nq[1] + Nq[2] * Nq[2]) * vNN;
          float16 cn = ((Nq[0] * vN0 + Nq[1] * vN1 + Nq[2] * vN2) / sqrt(nn) - 0.99f) / 0.01f;
          cn = minv(maxv(cn, (float16)0.001f), (float16)1.0f);
          cn = select((float16)1.0f, cn, nn > 1e-6f);

          const float16 geo = minv(maxv(maxv(a, b) * cn, (float16)0.0f), (float16)1.0f);
          spanD[i] = -E;
          spanD2[i] = geo * vA + 1.0f - vA;
        }

        // The exps of their energies, all of the row's offsets before any weight is summed.
        for (int ox = b0; ox <= b1; ++ox) {
          const int i = ox - b0;
          if (!anyLane(spanM[i])) continue;
          if (frameCount > 1) {
            spanD[i] = libraryExp16(spanD[i]);
          } else {
            // exp lane by lane: the runtime's vector exp may round otherwise.
            float *energy = (float *)&spanD[i];
            for (int j = 0; j < LANES; ++j) energy[j] = exp(energy[j]);
          }
        }

        // The samples' weights into the sums, in the offsets' order.
        for (int ox = b0; ox <= b1; ++ox) {
          const int i = ox - b0, e = i + 2;
          const int16 m = spanM[i];
          if (!anyLane(m)) continue;
          const float16 w = spanD2[i] * spanD[i];
          const float16 u = (float)ox * vInvR;
          const float16 wu = w * u, wv = w * vv;
          r00 = select(r00, r00 + wu * u, m);
          r01 = select(r01, r01 + wu * vv, m);
          r02 = select(r02, r02 + wu, m);
          r11 = select(r11, r11 + wv * vv, m);
          r12 = select(r12, r12 + wv, m);
          r22 = select(r22, r22 + w, m);
          // Per channel, written out: sums in arrays indexed by a loop may stay in memory.
#define SUM_CHANNEL(c)                                                                  \
  {                                                                                     \
    const float16 cq = vload16(0, rowColour + (c) * SEGMENT + e);                       \
    sMin[c] = select(sMin[c], minv(sMin[c], cq), m);                                    \
    sMax[c] = select(sMax[c], maxv(sMax[c], cq), m);                                    \
    const float16 wc = w * cq;                                                          \
    rc[c][0] = select(rc[c][0], rc[c][0] + wc * u, m);                                  \
    rc[c][1] = select(rc[c][1], rc[c][1] + wc * vv, m);                                 \
    rc[c][2] = select(rc[c][2], rc[c][2] + wc, m);                                      \
    if (frameCount > 1) rc[c][3] = select(rc[c][3], rc[c][3] + wc * f.dt, m);            \
  }
          SUM_CHANNEL(0)
          SUM_CHANNEL(1)
          SUM_CHANNEL(2)
#undef SUM_CHANNEL
          if (frameCount > 1) {
            const float dt = f.dt;
            r03 = select(r03, r03 + wu * dt, m);
            r13 = select(r13, r13 + wv * dt, m);
            const float16 wdt = w * dt;
            r23 = select(r23, r23 + wdt, m);
            r30 = select(r30, r30 + wdt * u, m);
            r31 = select(r31, r31 + wdt * vv, m);
            r33 = select(r33, r33 + wdt * dt, m);
          }
        }
      }
    }
  }

  float lanes[34][LANES];
  vstore16(r00, 0, lanes[0]), vstore16(r01, 0, lanes[1]), vstore16(r02, 0, lanes[2]), vstore16(r03, 0, lanes[3]);
  vstore16(r11, 0, lanes[4]), vstore16(r12, 0, lanes[5]), vstore16(r13, 0, lanes[6]), vstore16(r22, 0, lanes[7]);
  vstore16(r23, 0, lanes[8]), vstore16(r30, 0, lanes[9]), vstore16(r31, 0, lanes[10]), vstore16(r33, 0, lanes[11]);
  for (int c = 0; c < 3; ++c) {
    vstore16(sMin[c], 0, lanes[12 + c]);
    vstore16(sMax[c], 0, lanes[15 + c]);
    for (int i = 0; i < 4; ++i) vstore16(rc[c][i], 0, lanes[18 + 4 * c + i]);
  }
#if defined(REMAP_LANES)
  // The lanes' fitted values; 1 in a lane without centre, which remaps without the scalar pow.
  float fitted[3][LANES];
  for (int c = 0; c < 3; ++c)
    for (int j = 0; j < LANES; ++j) fitted[c][j] = 1.0f;
#endif
  for (int j = 0; j < LANES; ++j) {
    if (!((liveBits >> j) & 1)) continue;
    FitSums s;
    s.row0[0] = lanes[0][j], s.row0[1] = lanes[1][j], s.row0[2] = lanes[2][j], s.row0[3] = lanes[3][j];
    s.row1[0] = lanes[1][j], s.row1[1] = lanes[4][j], s.row1[2] = lanes[5][j], s.row1[3] = lanes[6][j];
    s.row2[0] = lanes[2][j], s.row2[1] = lanes[5][j], s.row2[2] = lanes[7][j], s.row2[3] = lanes[8][j];
    s.row3[0] = lanes[9][j], s.row3[1] = lanes[10][j], s.row3[2] = lanes[8][j], s.row3[3] = lanes[11][j];
    for (int c = 0; c < 3; ++c) {
      s.sMin[c] = lanes[12 + c][j], s.sMax[c] = lanes[15 + c][j];
      for (int i = 0; i < 4; ++i) s.rowC[c][i] = lanes[18 + 4 * c + i][j];
    }
#if defined(REMAP_LANES)
    float r[3];
    fitCentre(&s, &pass, r);
    for (int c = 0; c < 3; ++c) fitted[c][j] = r[c];
#else
    finishCentre(&ce[j], &s, &pass, output);
#endif
  }
#if defined(REMAP_LANES)
  if (pass.remap)
    for (int c = 0; c < 3; ++c) remapLanes(fitted[c], pass.transformConstant);
  for (int j = 0; j < LANES; ++j) {
    if (!((liveBits >> j) & 1)) continue;
    for (int c = 0; c < 3; ++c) output[3 * ce[j].pc + c] += fitted[c][j] * ce[j].g[c];
  }
#endif
}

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
  if (!useLocalMemory && !(inputFlags & HAS_MARKS)) {
    denoiseLanes(regionX, regionY, regionWidth, regionHeight, innerX0, innerY0, innerX1, innerY1, frameCount, output,
                 threshold, radius, strength, autoRadius, singlePass, remap, transformConstant, inputFlags,
                 frameOffsets, cl_insPtr, cl_filtersPtr, cl_positionsPtr, cl_normalsPtr, cl_noiselevelsPtr,
                 cl_defocusAmountsPtr, cl_diffuseFiltersPtr, cl_reflectionFiltersPtr, cl_refractionFiltersPtr,
                 (int)get_global_id(0), (int)get_local_size(0));
    return;
  }
  denoiseWorkItem(regionX, regionY, regionWidth, regionHeight, innerX0, innerY0, innerX1, innerY1, frameCount, output,
                  useLocalMemory, colourTile, normalTile, tileWidth, tileHeight, threshold, radius, strength,
                  autoRadius, singlePass, remap, transformConstant, inputFlags, frameOffsets, cl_insPtr,
                  cl_filtersPtr, cl_positionsPtr, cl_normalsPtr, cl_noiselevelsPtr, cl_defocusAmountsPtr,
                  cl_diffuseFiltersPtr, cl_reflectionFiltersPtr, cl_refractionFiltersPtr, (int)get_global_id(0),
                  (int)get_local_size(0));
}
#endif
