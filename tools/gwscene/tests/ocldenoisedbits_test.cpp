// The OpenCL engine's result on scene frames, bit for bit, on the system's runtime (PoCL in CI):
// each case's colour after denoising has a known FNV-1a hash over its floats. The hashes hold for
// PoCL 3.1 (LLVM 15, SLEEF) on an x86-64 processor with AVX-512, whose exp and pow they take in
// (the blended cases take the C library's exp for their weights, and the runtime's pow).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "denoisedhash.h"
#include "ocl/oclbackendimpl.h"
#include "ocl/openclbinding.h"

namespace {

using gwscene_test::Case;

// 0 when the engine fell back to the CPU.
uint64_t denoisedHash(QUtils::Denoiser& engine, const Case& c) {
  const uint64_t hash = gwscene_test::hashOfDenoised(engine, c);
  return engine.getState() == 1 ? hash : 0;
}

const Case kCases[] = {
    {"one frame", 61, 43, 1, false, [](DenoiseParams&) {}, 0x9f784f45456ef803ull},
    {"three frames", 45, 29, 3, false, [](DenoiseParams&) {}, 0xb01b03df731efec4ull},
    {"elements", 53, 37, 1, true, [](DenoiseParams& p) { p.singlePass = 0; }, 0x76898003ba23c014ull},
    {"single pass with elements, three frames", 70, 44, 3, true, [](DenoiseParams&) {}, 0x7dca70adc8e9be83ull},
    {"auto radius", 40, 30, 1, false,
     [](DenoiseParams& p) {
       p.autoRadius = 1;
       p.radius = 15.0f;
       p.strength = 2.0f;
     },
     0x58ff9f766fe3cfafull},
    {"radius 3 and a sub-rectangle", 50, 34, 1, false,
     [](DenoiseParams& p) {
       p.radius = 3.0f;
       p.subRegion = 1;
       p.x0 = 7, p.y0 = 5, p.width = 30, p.height = 20;
     },
     0xcf921aa4e913b8e1ull},
    {"radius 40", 90, 40, 1, false, [](DenoiseParams& p) { p.radius = 40.0f; }, 0xe97f3293f7791080ull},
    {"wide frame, many strips", 300, 96, 1, false, [](DenoiseParams&) {}, 0x34f0bccd991b77bbull},
};

}  // namespace

TEST(OpenCLDenoisedBits, SceneFramesKeepTheirHashes) {
  if (loadOpenCLLibrary() != 0 || !openCLDenoiserEntryPointsBound()) {
    if (!std::getenv("CI")) GTEST_SKIP() << "no OpenCL runtime: scripts/deps installs PoCL";
    FAIL() << "libOpenCL.so.1 did not load";
  }
  std::unique_ptr<QUtils::Denoiser> engine(QUtils::createDenoiser(1, "", nullptr, nullptr, openCLBackendFactory()));
  ASSERT_EQ(engine->getState(), 1) << "no OpenCL device";
  for (const Case& c : kCases) {
    const uint64_t h = denoisedHash(*engine, c);
    ASSERT_NE(h, 0u) << c.name << ": the engine fell back to the CPU";
    EXPECT_EQ(h, c.hash) << c.name << ": 0x" << std::hex << h;
  }
}
