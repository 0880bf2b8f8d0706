// What the kernel file needs to compile as C++: the OpenCL qualifiers defined away, its scalar
// types, the float maths of <cmath> and a barrier that does nothing (the host kernels run one work
// item at a time and never use the local tiles). Include it, then the kernel file inside
// namespace denoisekernel, then undefine the qualifiers (see denoisekernel.cpp).
#pragma once

#include <cmath>
#include <cstdint>

#define DENOISE_KERNEL_HOST 1
#define __kernel
#define __global
#define __local
#define __constant const
#define CLK_LOCAL_MEM_FENCE 1

namespace denoisekernel {

typedef uint64_t ulong;
using std::ceil;
using std::exp;
using std::fabs;
using std::pow;
using std::sqrt;

inline void barrier(int) {}

} // namespace denoisekernel
