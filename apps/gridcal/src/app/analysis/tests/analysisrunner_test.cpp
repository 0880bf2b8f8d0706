// ctest-labels: gridcal;threads
// The analysis thread body with fake analysers on a real second thread: results, statuses and
// measurements in run order, failed photos left alone, the data lock free while posting, and
// cancelling before, during and after a photo and during the detection-details wait.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/analysis/analysisrunner.h"
#include "gate.h"

namespace {

using Clock = std::chrono::steady_clock;

DistortionProfile profileOf(int n) {
  DistortionProfile profile;
  profile.setCount(n);
  for (int i = 0; i < n; ++i) {
    profile[i] = CalibrationEntry();
    std::snprintf(profile[i].photoFile, sizeof profile[i].photoFile, "photo%d.png", i);
    profile[i].focalLength = float(10 * (i + 1));
  }
  return profile;
}

// Fits k1 = 0.01 x the photo's number; "photo1.png" fails.
QUtils::ErrorChain fakeAnalyse(CalibrationEntry& e, float m[4], ShowImageInterface*) {
  // Index 5 is the digit in "photoN.png", so a profile used with this analyser can have at most
  // ten entries.
  int number = e.photoFile[5] - '0';
  // Filled before the failure below, so photo 1 still delivers 10, 11, 12 and 13 for the check
  // that a failed photo keeps its measurements.
  for (int j = 0; j < 4; ++j) m[j] = float(number * 10 + j);
  if (number == 1) return QUtils::makeError("analyzePhoto", 1, "Cannot open %s", e.photoFile);
  e.params.k1 = 0.01 * number;
  e.flags = CalibrationEntry::FLAG_ANALYSED;
  return {};
}

// Owns everything one run needs. The runner keeps references to profile and rows, so both are
// declared before it: they are built earlier and destroyed later. The post handler counts the
// posts and tries the data lock at each one.
struct Analysis {
  DistortionProfile profile;
  std::vector<int> rows;
  AnalysisRunner runner;
  std::atomic<int> posts{0};
  std::atomic<int> postsWithLockHeld{0};
  std::thread thread;

  Analysis(int n, std::vector<int> r) : profile(profileOf(n)), rows(std::move(r)), runner(profile, rows) {}
  // A failed ASSERT leaves a test before its join(), and destroying a thread that is still
  // joinable would end the program.
  ~Analysis() {
    if (thread.joinable()) thread.join();
  }
  void start(AnalysisRunner::AnalyseFn analyse, ShowImageInterface* show = nullptr) {
    thread = std::thread([this, analyse, show] {
      runner.run(analyse, show, [this] {
        // Another thread must be able to take the data lock at this moment.
        bool free = false;
        // try_lock on a std::mutex by the thread that already holds it is undefined, so a second
        // thread has to try. Its join makes the plain bool readable afterwards.
        std::thread probe([&] {
          if (runner.dataLock.try_lock()) {
            free = true;
            runner.dataLock.unlock();
          }
        });
        probe.join();
        if (!free) ++postsWithLockHeld;
        ++posts;
      });
    });
  }
  void join() { thread.join(); }
};

// Results are indexed by position, entries by row: position 0 is photo 3 with measurements from 30
// to 33, position 1 the failing photo 1 with 10 to 13, position 2 photo 0 with 0 to 3.
TEST(AnalysisRunner, RunsThePositionsInOrderAndLeavesFailedEntriesAlone) {
  Analysis run(4, {3, 1, 0});
  const CalibrationEntry before = run.profile[1];
  run.start(fakeAnalyse);
  run.join();

  std::lock_guard<std::mutex> lock(run.runner.dataLock);
  EXPECT_TRUE(run.runner.finished);
  EXPECT_EQ(run.runner.completed, 3);
  ASSERT_EQ(run.runner.statuses.size(), 3u);
  EXPECT_EQ(run.runner.statuses[0], "");
  EXPECT_EQ(run.runner.statuses[1], "ERROR: [analyzePhoto] Cannot open photo1.png");
  EXPECT_EQ(run.runner.statuses[2], "");
  ASSERT_EQ(run.runner.measurements.count, 3);
  EXPECT_EQ(run.runner.measurements[0].m[0], 30.0f);
  EXPECT_EQ(run.runner.measurements[1].m[3], 13.0f);  // kept for a failed photo too
  EXPECT_EQ(run.runner.measurements[2].m[1], 1.0f);
  EXPECT_DOUBLE_EQ(run.profile[3].params.k1, 0.03);
  EXPECT_EQ(run.profile[3].flags, CalibrationEntry::FLAG_ANALYSED);
  EXPECT_EQ(std::memcmp(&run.profile[1], &before, sizeof before), 0);
  EXPECT_EQ(run.profile[2].flags, 0);  // not in the rows
  EXPECT_EQ(run.posts.load(), 4);      // one per photo and one at the end
  EXPECT_EQ(run.postsWithLockHeld.load(), 0);
}

// The limit applies to the chain's text alone; the seven characters of "ERROR: " come on top, 262
// in all.
TEST(AnalysisRunner, LongErrorTextsAreCutTo255Characters) {
  Analysis run(1, {0});
  run.start([](CalibrationEntry&, float[4], ShowImageInterface*) {
    return QUtils::makeError("f", 4, "%s", std::string(400, 'x').c_str());
  });
  run.join();
  ASSERT_EQ(run.runner.statuses.size(), 1u);
  EXPECT_EQ(run.runner.statuses[0].size(), 7u + 255u);
}

// The flag is seen before the first photo, yet the run still ends in the usual way: finished is
// set and the closing post is the single one.
TEST(AnalysisRunner, CancelBeforeTheRunAnalysesNothing) {
  Analysis run(3, {0, 1, 2});
  run.runner.requestCancel();
  std::atomic<int> calls{0};
  run.start([&](CalibrationEntry& e, float m[4], ShowImageInterface* s) {
    ++calls;
    return fakeAnalyse(e, m, s);
  });
  run.join();
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(run.runner.finished);
  EXPECT_EQ(run.runner.completed, 0);
  EXPECT_EQ(run.posts.load(), 1);
}

// The gate holds photo 0 inside the analyser, so the cancel is certain to come while it is under
// way. Releasing before the cancel could let photo 1 start.
TEST(AnalysisRunner, CancelDuringAPhotoFinishesThatPhotoOnly) {
  Analysis run(3, {0, 1, 2});
  Gate gate;
  std::atomic<int> calls{0};
  run.start([&](CalibrationEntry& e, float m[4], ShowImageInterface* s) {
    if (++calls == 1) gate.arriveAndWait();
    return fakeAnalyse(e, m, s);
  });
  // EXPECT and not ASSERT: leaving the test here would skip release() and leave the analyser
  // waiting at the gate.
  EXPECT_TRUE(gate.waitReached());
  run.runner.requestCancel();
  gate.release();
  run.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(run.runner.completed, 1);
  EXPECT_EQ(run.runner.statuses.size(), 1u);
  EXPECT_EQ(run.profile[0].flags, CalibrationEntry::FLAG_ANALYSED);  // written as usual
  EXPECT_EQ(run.profile[2].flags, 0);
  EXPECT_TRUE(run.runner.finished);
}

TEST(AnalysisRunner, CancelAfterTheLastPhotoChangesNothing) {
  Analysis run(3, {0, 2});
  run.start(fakeAnalyse);
  run.join();
  run.runner.requestCancel();
  EXPECT_EQ(run.runner.completed, 2);
  EXPECT_TRUE(run.runner.finished);
}

// Shows through the runner's wait, as the analysis thread does.
class WaitingShow : public ShowImageInterface {
 public:
  explicit WaitingShow(AnalysisRunner& r) : runner(r) {}
  void show(ShowImageRecord) override {
    // Counted before the wait, so the test can tell that the analysis thread has arrived.
    ++shows;
    runner.waitShown();
  }
  AnalysisRunner& runner;
  std::atomic<int> shows{0};
};

// Shows first and fits afterwards, so a photo held in the wait has recorded nothing yet.
QUtils::ErrorChain showingAnalyse(CalibrationEntry& e, float m[4], ShowImageInterface* s) {
  ShowImageRecord record{};
  if (s) s->show(record);
  return fakeAnalyse(e, m, s);
}

TEST(AnalysisRunner, TheNextPhotoStartsOnlyAfterTheShowWasMarked) {
  Analysis run(3, {0, 2});
  WaitingShow show(run.runner);
  run.start(showingAnalyse, &show);
  for (int expected = 1; expected <= 2; ++expected) {
    // The time limit turns a missing show into a failure instead of an endless loop.
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (show.shows.load() < expected && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(show.shows.load(), expected);
    // Gives a runner that did not wait the time to finish the photo, so that completed would be
    // too high below.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    {
      std::lock_guard<std::mutex> lock(run.runner.dataLock);
      EXPECT_EQ(run.runner.completed, expected - 1);  // still waiting
    }
    // The signal resets itself when a wait takes it, so each of the two photos needs its own.
    run.runner.markShown();
  }
  run.join();
  EXPECT_EQ(run.runner.completed, 2);
}

// No markShown comes before the join, so the wait can end only by seeing the cancel. Photo 0 is
// then completed and photo 1 never reaches show.
TEST(AnalysisRunner, CancelDuringTheShowWaitResumesWithinASlice) {
  Analysis run(3, {0, 1, 2});
  WaitingShow show(run.runner);
  run.start(showingAnalyse, &show);
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (show.shows.load() < 1 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(show.shows.load(), 1);
  const auto cancelledAt = Clock::now();
  run.runner.requestCancel();
  run.join();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - cancelledAt);
  EXPECT_LT(waited.count(), 1500);  // one 500 ms slice, with room for a loaded machine
  EXPECT_EQ(show.shows.load(), 1);
  EXPECT_EQ(run.runner.completed, 1);  // the photo under way is still recorded
  EXPECT_EQ(run.runner.statuses[0], "");
  // A signal set after the cancel stays set but starts nothing.
  run.runner.markShown();
}

}  // namespace
