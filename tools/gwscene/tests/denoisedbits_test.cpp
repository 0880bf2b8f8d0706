// The CPU engine's result on scene frames, bit for bit: each case's colour after denoising has a
// known FNV-1a hash over its floats. A change to the filter that moves any bit fails here.
// The hashes hold for glibc's expf and powf as this machine picks them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "denoise/denoiser.h"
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

uint64_t denoisedHash(const Case& c) {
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
  std::unique_ptr<QUtils::Denoiser> engine(QUtils::createDenoiser(0, "", nullptr, nullptr));
  QUtils::ErrorChain e;
  engine->denoise(e, params, c.frames, pointers.data(), indices.data());
  EXPECT_FALSE(e.isError());
  QUtils::deleteThreadManager(manager);
  return colourHash(*noisy[0]);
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
  for (const Case& c : kCases) {
    const uint64_t h = denoisedHash(c);
    EXPECT_EQ(h, c.hash) << c.name << ": 0x" << std::hex << h;
  }
}
