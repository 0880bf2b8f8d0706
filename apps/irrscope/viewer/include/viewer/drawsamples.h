// Samples as discs for the current rasterizer: the display pass (K = 0, the sample's colour) and
// the pick pass (K = 1, the sample's index as id). From 100 samples the multi-threaded software
// mode splits them over "draw_thread" workers, one slice and one target each.
#pragma once

#include <cstdint>

#include "qutils/multithreaded.h"
#include "store/irradiancemap.h"
#include "store/lightmap.h"

namespace QUtils {
class RasterizerSW;
}

template <int K>
class DrawSamplesCb : public QUtils::EnumIrradianceSamplesCallback {
 public:
  int counter = 0;
  std::uint32_t limit = 0xFFFFFFFFu;
  int firstIndex = 0;

  DrawSamplesCb() = default;
  virtual ~DrawSamplesCb() = default;
  // Draws one sample; nonzero while counter is below limit.
  int enumSample(QUtils::IrradSample* sample) override;
  bool drawLightSample(const QUtils::LightMapSample& sample);
};

// Draws the light cache's samples in store order from index start with the callback, until its
// limit or the end.
template <int K>
void walkLightMapSamples(QUtils::LightMap* cache, std::uint32_t start, DrawSamplesCb<K>& cb);

template <typename M, typename Cb>
class DrawThreaded : public QUtils::MultiThreaded {
 public:
  DrawThreaded(M* source, Cb* callbacks, std::uint32_t total) : map(source), cbs(callbacks), count(total) {}
  // Worker i of n draws count / n samples from i * (count / n); the last also the remainder.
  int workerLoop(std::atomic<int>* abort, std::atomic<int>* progress, int threadIndex, int threadCount) override;
  const char* getThreadName() override { return "draw_thread"; }

  M* map;
  Cb* cbs;
  std::uint32_t count;
  // When set, worker i draws into its target i (merged by the caller after the run).
  QUtils::RasterizerSW* targets = nullptr;
};

template <int K>
void drawIrradianceSamples(QUtils::IrradianceMap* map, unsigned count);
template <int K>
void drawLightMapSamples(QUtils::LightMap* cache, unsigned count);
