// The processor level a test program runs at. A child started with QUTILS_TEST_CPU=avx2 sees a
// processor without AVX-512, one with QUTILS_TEST_CPU=default one without AVX2 as well, so that the
// ifunc resolvers pick the clones of that level. Needs -Wl,--wrap=__cpu_indicator_init.
#pragma once

namespace QUtilsTest {

// "avx2" or "default" as cut down, "" when the process has all the processor offers.
const char* cpuLevel();

// True when the processor itself has the feature ("avx2", "avx512f", "avx512bw"), cut down or not.
bool processorHas(const char* feature);

}  // namespace QUtilsTest
