// ctest-labels: threads
// The multi-threaded software drawing: each worker into its own target, merged after the run,
// gives the single-threaded frame on every run and worker count.
#include <gtest/gtest.h>

#include <vector>

#include "discscene.h"
#include "qutils/threadmanager.h"
#include "viewer/drawsamples.h"
#include "viewer/rasterizersw.h"
#include "viewer/viewerstate.h"

using namespace QUtils;

namespace {

constexpr int kSize = 256;

class DrawThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    map = disctest::makeDiscMap(300);
    const float eye[3] = {3.0f, -260.0f, 2.0f}, target[3] = {3.0f, 0.0f, 2.0f};
    disctest::setupView(camera, kSize, eye, target);
    sw.setCamera(&camera);
    sw.resize(kSize, kSize, 1);
    sw.farDistance = 1000.0f;
    viewerState.rasterizer = &sw;
    viewerState.useOpenGL = false;
    viewerState.useDisplayLists = false;
    viewerState.quality = 10;
    viewerState.deleted.release();
    // The frustum is derived from the camera and the far distance, so both have to be set before
    // this.
    viewerState.frustum.update(camera, sw.farDistance, kSize, kSize);
    manager = newThreadManager();
    viewerState.drawThreads = manager;
    // Enumerating without a callback just counts. The map holds only about the number of discs
    // asked for, so the real count is taken from it.
    count = unsigned(map->enumSamples(0, nullptr));
  }
  void TearDown() override {
    viewerState.rasterizer = nullptr;
    viewerState.drawThreads = nullptr;
    viewerState.useOpenGL = true;
    viewerState.multiThreadedSoftware = true;
    deleteThreadManager(manager);
    deleteIrradianceMap(map);
  }

  // Returns a copy, because the next beginFrame() and drawing reuse the colour buffer and the
  // reference has to outlive them.
  std::vector<uint32_t> frame() const { return {sw.colorBuffer, sw.colorBuffer + kSize * kSize}; }

  // One frame drawn by n workers of the job into their targets.
  template <int K>
  std::vector<uint32_t> drawOn(int n) {
    // The worker count is set before the frame begins, so that the targets exist when the frame is
    // started. Setting job.targets sends each worker to its own target, and mergeWorkers() has to
    // follow the run before frame() reads the combined picture.
    sw.setWorkerCount(n);
    sw.beginFrame();
    std::vector<DrawSamplesCb<K>> cbs(static_cast<size_t>(n));
    DrawThreaded<IrradianceMap, DrawSamplesCb<K>> job(map, cbs.data(), count);
    job.targets = &sw;
    manager->run(n, &job, nullptr, 0);
    sw.mergeWorkers();
    return frame();
  }

  IrradianceMap* map = nullptr;
  PinholeCamera camera;
  RasterizerSW sw;
  ThreadManager* manager = nullptr;
  unsigned count = 0;
};

TEST_F(DrawThreadsTest, FramesEqualSingleThreadedOnEveryWorkerCount) {
  viewerState.multiThreadedSoftware = false;
  sw.beginFrame();
  drawIrradianceSamples<0>(map, count);
  std::vector<uint32_t> reference = frame();
  size_t drawn = 0;
  for (uint32_t p : reference) drawn += p != 0;
  // At least a twentieth of the 65536 pixels, more than 3276, must be drawn. Otherwise blank
  // frames would compare equal and the test would prove nothing.
  ASSERT_GT(drawn, size_t(kSize * kSize / 20));

  // Thread timing differs from run to run, so each count is repeated: a merge that depended on
  // which worker finished first could match once by luck.
  for (int n : {1, 2, 3, 4, 8})
    for (int run = 0; run < 3; ++run) ASSERT_EQ(drawOn<0>(n), reference) << n << " workers, run " << run;

  // Through the dispatch on the processor count, twice without a new frame between.
  viewerState.multiThreadedSoftware = true;
  for (int run = 0; run < 2; ++run) {
    sw.beginFrame();
    drawIrradianceSamples<0>(map, count);
    ASSERT_EQ(frame(), reference) << run;
  }
}

TEST_F(DrawThreadsTest, PickFramesEqualSingleThreaded) {
  const float white[3] = {1, 1, 1};
  // Ids start at 0, so a white background keeps the first disc apart from empty pixels should its
  // id be written as black.
  sw.setClearColor(white);
  viewerState.multiThreadedSoftware = false;
  sw.beginFrame();
  drawIrradianceSamples<1>(map, count);
  std::vector<uint32_t> reference = frame();
  for (int n : {2, 5}) ASSERT_EQ(drawOn<1>(n), reference) << n;
}

}  // namespace
