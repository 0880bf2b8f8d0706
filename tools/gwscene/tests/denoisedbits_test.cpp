// The CPU engine's result on scene frames, bit for bit: each case's colour after denoising has a
// known FNV-1a hash over its floats. A change to the filter that moves any bit fails here.
// The hashes hold for glibc's expf and powf as this machine picks them. QUTILS_TEST_CPU=avx2 (or
// default) runs the vector loop of that processor level, which must give the same hashes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/tests/clones/cpulevel.h"
#include "denoise/filterrowlanes.h"
#include "denoisedhash.h"

namespace {

using gwscene_test::Case;

uint64_t denoisedHash(const Case& c) {
  std::unique_ptr<QUtils::Denoiser> engine(QUtils::createDenoiser(0, "", nullptr, nullptr));
  return gwscene_test::hashOfDenoised(*engine, c);
}

const Case kCases[] = {
    {"one frame", 61, 43, 1, false, [](DenoiseParams&) {}, 0xc936cf21ae16a4a7ull},
    {"three frames", 45, 29, 3, false, [](DenoiseParams&) {}, 0xf0bf3c02015bcdf2ull},
    {"elements", 53, 37, 1, true, [](DenoiseParams& p) { p.singlePass = 0; }, 0x40c6c3e45a6a982full},
    {"auto radius", 40, 30, 1, false,
     [](DenoiseParams& p) {
       p.autoRadius = 1;
       p.radius = 15.0f;
       p.strength = 2.0f;
     },
     0x3935fa69885f973eull},
    {"radius 3 and a sub-rectangle", 50, 34, 1, false,
     [](DenoiseParams& p) {
       p.radius = 3.0f;
       p.subRegion = 1;
       p.x0 = 7, p.y0 = 5, p.width = 30, p.height = 20;
     },
     0x8261e60e11d1d704ull},
};

}  // namespace

TEST(DenoisedBits, SceneFramesKeepTheirHashes) {
  // A cut-down level must reach the filter's choice of loop.
  const std::string level = QUtilsTest::cpuLevel();
  if (level == "avx2") {
    EXPECT_FALSE(laneWidthAvailable(16));
  } else if (level == "default") {
    EXPECT_FALSE(laneWidthAvailable(8));
  }
  for (const Case& c : kCases) {
    const uint64_t h = denoisedHash(c);
    EXPECT_EQ(h, c.hash) << c.name << ": 0x" << std::hex << h;
  }
}
