// ctest-labels: threads
#include "qutils/parallelfor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "qutils/interfaces/progress.h"
#include "qutils/threadmanager.h"

namespace {

class MarkingFor : public QUtils::MultiThreadedFor {
 public:
  // Atomics cannot be copied or moved, so the vector gets its final size here. It must cover the
  // count later given to run.
  explicit MarkingFor(int n) : hits(static_cast<std::size_t>(n)) {}
  int processIndex(int index, std::atomic<int>* abort, int threadIndex, int threadCount) override {
    hits[static_cast<std::size_t>(index)].fetch_add(1);
    if (threadIndex < 0 || threadIndex >= threadCount) badThread = true;
    // A nonzero value in abort stops the loop and becomes the result of run. The default stopAt of
    // -1 matches no index.
    if (index == stopAt) *abort = 7;
    for (int i = 0; i < spin; ++i) sink.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  int processed() const {
    int n = 0;
    for (auto& h : hits) n += h.load() > 0;
    return n;
  }
  std::vector<std::atomic<int>> hits;
  std::atomic<bool> badThread{false};
  std::atomic<int> sink{0};
  int stopAt = -1;
  int spin = 0;
};

struct Manager {
  Manager() : m(QUtils::newThreadManager()) {}
  ~Manager() { QUtils::deleteThreadManager(m); }
  QUtils::ThreadManager* m;
};

TEST(MultiThreadedFor, EveryIndexIsProcessedOnce) {
  Manager manager;
  struct Case {
    int count, threads;
  };
  // Covers no work at all, more threads than indices, a thread count of 0, which must still
  // process everything, and a single thread.
  for (Case c : {Case{0, 4}, Case{5, 16}, Case{1000, 0}, Case{3, 1}}) {
    SCOPED_TRACE(c.count);
    MarkingFor job(c.count);
    EXPECT_EQ(job.run(manager.m, c.count, c.threads, nullptr, 0), 0);
    for (auto& h : job.hits) EXPECT_EQ(h.load(), 1);
    EXPECT_FALSE(job.badThread.load());
  }
}

TEST(MultiThreadedFor, AStoredAbortStopsNewIndices) {
  Manager manager;
  MarkingFor single(10);
  single.stopAt = 3;
  EXPECT_EQ(single.run(manager.m, 10, 1, nullptr, 0), 7);
  // A single worker goes in order, and index 3 is finished before the abort is seen, so 0 to 3 are
  // hit and 4 to 9 are not.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(single.hits[static_cast<std::size_t>(i)].load(), i <= 3 ? 1 : 0) << i;

  MarkingFor many(200000);
  many.stopAt = 3;
  many.spin = 20;
  EXPECT_EQ(many.run(manager.m, 200000, 8, nullptr, 0), 7);
  // With 8 threads the stopping point varies, so only bounds can be checked.
  EXPECT_LT(many.processed(), 200000);
  for (auto& h : many.hits) EXPECT_LE(h.load(), 1);
}

TEST(MultiThreadedFor, ASecondRunProcessesAllIndicesAgain) {
  Manager manager;
  MarkingFor job(50);
  EXPECT_EQ(job.run(manager.m, 50, 4, nullptr, 0), 0);
  EXPECT_EQ(job.run(manager.m, 50, 4, nullptr, 0), 0);
  for (auto& h : job.hits) EXPECT_EQ(h.load(), 2);
  // The plain form runs workerLoop once per worker.
  EXPECT_EQ(job.nextIndex.load(), 54);
}

class AbortingProgress : public QUtils::ProgressCallback {
 public:
  // A constant nonzero answer asks for a stop at the first check and is what run must return.
  int getAbort() override { return 5; }
  void log(int, int, const char*, ...) override {}
};

TEST(MultiThreadedFor, TheProgressObjectCanStopTheLoop) {
  Manager manager;
  AbortingProgress progress;
  MarkingFor job(2000);
  job.spin = 20000;  // long enough for a 200 ms step
  EXPECT_EQ(job.run(manager.m, 2000, 2, &progress, 1), 5);
  EXPECT_LT(job.processed(), 2000);
}

}  // namespace
