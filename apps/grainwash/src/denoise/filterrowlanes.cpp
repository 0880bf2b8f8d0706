/*
 * Compiles one filter source at 4, 8 and 16 lanes and picks a width the running processor
 * supports. Each inclusion of the .inc lands in its own namespace, and rowFunction maps a lane
 * count to one of them after testing the processor. filterRowsLanes calls the function chosen,
 * while lanesExp exposes the exp of the widest unit.
 */
#include "denoise/filterrowlanes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "denoise/patchlanes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Entry i: the bits of 2^(i/32) less i << 47, the table of the C library's expf.
const int64_t* expTable() {
  static const int64_t* table = [] {
    static const double powers[32] = {
        0x1.0000000000000p+0, 0x1.059b0d3158574p+0, 0x1.0b5586cf9890fp+0, 0x1.11301d0125b51p+0,
        0x1.172b83c7d517bp+0, 0x1.1d4873168b9aap+0, 0x1.2387a6e756238p+0, 0x1.29e9df51fdee1p+0,
        0x1.306fe0a31b715p+0, 0x1.371a7373aa9cbp+0, 0x1.3dea64c123422p+0, 0x1.44e086061892dp+0,
        0x1.4bfdad5362a27p+0, 0x1.5342b569d4f82p+0, 0x1.5ab07dd485429p+0, 0x1.6247eb03a5585p+0,
        0x1.6a09e667f3bcdp+0, 0x1.71f75e8ec5f74p+0, 0x1.7a11473eb0187p+0, 0x1.82589994cce13p+0,
        0x1.8ace5422aa0dbp+0, 0x1.93737b0cdc5e5p+0, 0x1.9c49182a3f090p+0, 0x1.a5503b23e255dp+0,
        0x1.ae89f995ad3adp+0, 0x1.b7f76f2fb5e47p+0, 0x1.c199bdd85529cp+0, 0x1.cb720dcef9069p+0,
        0x1.d5818dcfba487p+0, 0x1.dfc97337b9b5fp+0, 0x1.ea4afa2a490dap+0, 0x1.f50765b6e4540p+0};
    static int64_t entries[32];
    for (int i = 0; i < 32; ++i) {
      // Adding k << 47 to entry k mod 32 gives the bits of 2^(k/32): the subtracted index cancels
      // and the rest lands in the exponent. For k = 33, entry 1 gains 33 << 47, which leaves 32 <<
      // 47 = 1 << 52, one exponent step, so 2^(1/32) doubles.
      std::memcpy(&entries[i], &powers[i], 8);
      entries[i] -= int64_t(i) << 47;
    }
    return entries;
  }();
  return table;
}

}  // namespace

#define LANES_NS lanes4
#define LANES_COUNT 4
#define LANES_TARGET
#include "denoise/filterrowlanes.inc"
#undef LANES_NS
#undef LANES_COUNT
#undef LANES_TARGET

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LANES_WIDE 1
#define LANES_NS lanes8
#define LANES_COUNT 8
// Only the functions carrying this attribute use these instructions, so the rest of the file still
// runs on older processors; they may be called only after the processor test.
#define LANES_TARGET __attribute__((target("avx2,fma")))
#include "denoise/filterrowlanes.inc"
#undef LANES_NS
#undef LANES_COUNT
#undef LANES_TARGET

#define LANES_NS lanes16
#define LANES_COUNT 16
#define LANES_TARGET __attribute__((target("avx512f")))
#include "denoise/filterrowlanes.inc"
#undef LANES_NS
#undef LANES_COUNT
#undef LANES_TARGET
#endif

namespace {

using RowFunction = void (*)(const LaneRow*, int);

RowFunction rowFunction(int lanes) {
#if defined(LANES_WIDE)
  const bool has16 = __builtin_cpu_supports("avx512f");
  const bool has8 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  // Widest first, so 0 takes the best available. A width the processor lacks falls through to
  // null: 16 without AVX-512 is not replaced by 8.
  if ((lanes == 0 || lanes == 16) && has16) return lanes16::filterRows;
  if ((lanes == 0 || lanes == 8) && has8) return lanes8::filterRows;
#endif
  if (lanes == 0 || lanes == 4) return lanes4::filterRows;
  return nullptr;
}

}  // namespace

bool laneWidthAvailable(int lanes) { return rowFunction(lanes) != nullptr; }

bool filterRowsLanes(const LaneRow* rows, int count, int lanes) {
  // Looked up once; it cannot be null, since the 4-lane version needs no processor test.
  static const RowFunction widest = rowFunction(0);
  const RowFunction function = lanes ? rowFunction(lanes) : widest;
  if (!function) return false;
  function(rows, count);
  return true;
}

int lanesExp(const float* in, float* out, int n) {
#if defined(LANES_WIDE)
  // With AVX-512 the 8-lane version is not tried, even when this one answers 0.
  if (__builtin_cpu_supports("avx512f")) return lanes16::expOfLanes(in, out, n) ? 16 : 0;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return lanes8::expOfLanes(in, out, n) ? 8 : 0;
#endif
  (void)in, (void)out, (void)n;
  return 0;
}
