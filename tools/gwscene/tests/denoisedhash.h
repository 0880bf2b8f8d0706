// Scene frames denoised by an engine, and an FNV-1a hash over the result's colour floats: the
// bit-for-bit checks of the CPU and the OpenCL engines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "denoise/denoiser.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/threadmanager.h"
#include "scene.h"

namespace gwscene_test {

// A case: the frame, its passes, the hash its result must have.
struct Case {
  const char* name;
  int width, height, frames;
  bool elements;
  void (*setUp)(DenoiseParams&);
  uint64_t hash;
};

inline uint64_t colourHash(QUtils::QLRegionData& r) {
  const int channel = r.findChannel(126);
  uint64_t h = 1469598103934665603ull;
  for (int k = 0; k < r.width * r.height; ++k) {
    const unsigned char* p = static_cast<const unsigned char*>(r.channels[channel].buffer->element(k));
    for (int i = 0; i < 12; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
  return h;
}

inline uint64_t hashOfDenoised(QUtils::Denoiser& engine, const Case& c) {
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
  return colourHash(*noisy[0]);
}

}  // namespace gwscene_test
