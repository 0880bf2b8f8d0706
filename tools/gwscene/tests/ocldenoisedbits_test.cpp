// The OpenCL engine's result on scene frames, bit for bit, on the system's runtime (PoCL in CI):
// each case's colour after denoising has a known FNV-1a hash over its floats. The hashes hold for
// PoCL 3.1 (LLVM 15, SLEEF) on an x86-64 processor with AVX-512, whose exp and pow they take in.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "denoise/denoiser.h"
#include "ocl/oclbackendimpl.h"
#include "ocl/openclbinding.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/threadmanager.h"
#include "scene.h"

namespace {

struct Case {
  const char* name;
  int width, height, frames;
  bool elements;
  void (*setUp)(DenoiseParams&);
  uint64_t hash;
};

uint64_t colourHash(QUtils::QLRegionData& r) {
  const int channel = r.findChannel(126);
  uint64_t h = 1469598103934665603ull;
  for (int k = 0; k < r.width * r.height; ++k) {
    const unsigned char* p = static_cast<const unsigned char*>(r.channels[channel].buffer->element(k));
    for (int i = 0; i < 12; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
  return h;
}

// 0 when the engine fell back to the CPU.
uint64_t denoisedHash(QUtils::Denoiser& engine, const Case& c) {
  std::vector<std::unique_ptr<QUtils::QLRegionData>> noisy(size_t(c.frames));
  std::vector<QUtils::QLRegionData*> pointers;
  std::vector<int> indices;
  // Frame 1 is denoised; the others are its neighbours 0 and 2.
  const int order[3] = {1, 0, 2};
  for (int i = 0; i < c.frames; ++i) {
    std::unique_ptr<QUtils::QLRegionData> clean;
    EXPECT_TRUE(gwscene::makeFrame(c.width, c.height, order[i], 3, 11, c.elements, noisy[size_t(i)], clean));
    pointers.push_back(noisy[size_t(i)].get());
    indices.push_back(order[i]);
  }
  QUtils::ThreadManager* manager = QUtils::newThreadManager();
  DenoiseParams params;
  params.threadManager = manager;
  params.resultIntoColour = 1;
  c.setUp(params);
  QUtils::ErrorChain e;
  engine.denoise(e, params, c.frames, pointers.data(), indices.data());
  EXPECT_FALSE(e.isError());
  QUtils::deleteThreadManager(manager);
  return engine.getState() == 1 ? colourHash(*noisy[0]) : 0;
}

const Case kCases[] = {
    {"one frame", 61, 43, 1, false, [](DenoiseParams&) {}, 0x9f784f45456ef803ull},
    {"three frames", 45, 29, 3, false, [](DenoiseParams&) {}, 0xb27fd46bbd346416ull},
    {"elements", 53, 37, 1, true, [](DenoiseParams& p) { p.singlePass = 0; }, 0x76898003ba23c014ull},
    {"single pass with elements, three frames", 70, 44, 3, true, [](DenoiseParams&) {}, 0x3316a3e9be432cb3ull},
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
