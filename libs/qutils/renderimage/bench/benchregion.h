// The benchmarks' render-like region: kChannels float channels of kWidth x kHeight with a flat
// area, smooth gradients and noise in the right half.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"

namespace {

// QLIMG_BENCH_SIZE=WxH shrinks the image for a quick run.
inline int benchDimension(int which, int full) {
  int w = 0, h = 0;
  const char* size = std::getenv("QLIMG_BENCH_SIZE");
  if (!size || std::sscanf(size, "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) return full;
  return which == 0 ? w : h;
}

const int kWidth = benchDimension(0, 3840), kHeight = benchDimension(1, 2160);
constexpr int kChannels = 20;
const size_t kChannelBytes = size_t(kWidth) * kHeight * 4;

QUtils::QLRegionData* sharedRegion() {
  static std::unique_ptr<QUtils::QLRegionData> region = [] {
    std::unique_ptr<QUtils::QLRegionData> r(new QUtils::QLRegionData);
    QUtils::ImageRect rect;
    rect.set(0, 0, kWidth, kHeight);
    r->setRegion(rect);
    r->setNumChannels(kChannels);
    for (int c = 0; c < kChannels; ++c) r->setChannelInfo(c, 1, 1000, ("channel " + std::to_string(c)).c_str());
    r->allocateBuffers();
    uint32_t seed = 7;
    for (int c = 0; c < kChannels; ++c)
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          float v;
          if (x < kWidth / 4 && y < kHeight / 4) {
            v = 0.5f;  // flat area
          } else {
            v = float(x) / kWidth + float(y) / kHeight * 0.3f + 0.05f * std::sin(float(x + c) * 0.01f);
            if (x > kWidth / 2) {
              seed = seed * 1664525u + 1013904223u;
              v += float(seed >> 20) / 4096.0f * 0.02f;  // noise
            }
          }
          std::memcpy(r->channels[c].buffer->element(y * kWidth + x), &v, 4);
        }
    return r;
  }();
  return region.get();
}

}  // namespace
