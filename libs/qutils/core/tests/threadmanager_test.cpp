// ctest-labels: threads
#include "qutils/threadmanager.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "capturestderr.h"
#include "core/platform/threads.h"
#include "core/platform/topology.h"
#include "qutils/event.h"
#include "qutils/interfaces/progress.h"
#include "qutils/processors.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The manager's log lines go to the debug channel; these tests read some of them.
const bool debugChannelOn = [] { return setenv("QUTILS_DEBUG_OUTPUT", "1", 1) == 0; }();

// The kernel's id of the calling thread. Jobs record it so that the tests can tell workers from
// the caller and from each other.
long tid() { return static_cast<long>(syscall(SYS_gettid)); }

// Linux lists one directory entry per live thread of the process here, so the count includes
// threads that the tests did not start.
int countTasks() {
  int n = 0;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Threads of the process; a first thread start (which may start helper threads of the runtime
// or a sanitizer) has happened before the count.
int taskCount() {
  static const bool warmedUp = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmedUp;
  return countTasks();
}

// Polls every millisecond until the condition holds, or returns false after the limit. The
// condition is tested before the clock, so one that already holds returns at once.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Owns a manager for one scope. Jobs are given the raw pointer m and must not use it after the
// scope ends.
struct Manager {
  Manager() : m(QUtils::newThreadManager()) {}
  ~Manager() { QUtils::deleteThreadManager(m); }
  QUtils::ThreadManager* operator->() { return m; }
  QUtils::ThreadManager* m;
};

// Records, per call, the index, the count and the thread.
class RecordingJob : public QUtils::MultiThreaded {
 public:
  int workerLoop(std::atomic<int>*, std::atomic<int>*, int index, int count) override {
    // The shares run at the same time and append to one vector. The tests read it without the
    // lock, after run has returned and no share is active.
    std::lock_guard<std::mutex> guard(mutex);
    calls.push_back({index, count, tid()});
    return 0;
  }
  struct Call {
    int index, count;
    long thread;
  };
  std::mutex mutex;
  std::vector<Call> calls;
};

TEST(ThreadManager, RunUsesTheProcessorCountAndReusesItsWorkers) {
  const int n = QUtils::getNumProcessors();
  Manager manager;
  // Counted once the manager exists, so later differences are the workers that run has started.
  int before = taskCount();
  RecordingJob job;
  // A thread count of 0 stands for the number of processors.
  EXPECT_EQ(manager->run(0, &job, nullptr, 0), 0);
  ASSERT_EQ(static_cast<int>(job.calls.size()), n);
  std::set<int> indices;
  std::set<long> threads;
  for (auto& c : job.calls) {
    indices.insert(c.index);
    threads.insert(c.thread);
    EXPECT_EQ(c.count, n);
    EXPECT_NE(c.thread, tid());
  }
  // With n calls and n different indices, each index from 0 to n - 1 came exactly once.
  EXPECT_EQ(static_cast<int>(indices.size()), n);
  EXPECT_EQ(*indices.begin(), 0);
  EXPECT_EQ(*indices.rbegin(), n - 1);
  // As many threads as shares: no worker took two of them.
  EXPECT_EQ(static_cast<int>(threads.size()), n);
  int afterFirst = taskCount();
  // The caller only waits, so n shares need n new threads.
  EXPECT_EQ(afterFirst, before + n);

  for (int round = 0; round < 3; ++round) {
    RecordingJob again;
    EXPECT_EQ(manager->run(0, &again, nullptr, 0), 0);
    std::set<long> reused;
    for (auto& c : again.calls) reused.insert(c.thread);
    // The same set of ids means that the idle workers were used again and none was replaced.
    EXPECT_EQ(reused, threads);
    EXPECT_EQ(taskCount(), afterFirst);
  }
  RecordingJob fewer;
  EXPECT_EQ(manager->run(2, &fewer, nullptr, 0), 0);
  ASSERT_EQ(fewer.calls.size(), 2u);
  for (auto& c : fewer.calls) EXPECT_TRUE(threads.count(c.thread));
  EXPECT_EQ(taskCount(), afterFirst);
}

TEST(ThreadManager, NegativeThreadCountOrNoJobReturnsAtOnce) {
  Manager manager;
  int before = taskCount();
  RecordingJob job;
  // Both calls return 0 like a normal run, so only the empty record and the thread count show that
  // nothing happened.
  EXPECT_EQ(manager->run(-1, &job, nullptr, 0), 0);
  EXPECT_EQ(manager->run(2, nullptr, nullptr, 0), 0);
  EXPECT_TRUE(job.calls.empty());
  EXPECT_EQ(taskCount(), before);
}

// No thread can start, so the caller runs the shares in index order: share 0 stores 7 and the
// later shares are skipped, as a worker that takes its share after the store skips it.
bool noThreadStarts() { return false; }

// Counts the shares that are entered and lets the one numbered storeAt end the run with 7.
class AbortingJob : public QUtils::MultiThreaded {
 public:
  int workerLoop(std::atomic<int>* abort, std::atomic<int>*, int index, int) override {
    entered.fetch_add(1);
    if (index == storeAt) *abort = 7;
    return 0;
  }
  std::atomic<int> entered{0};
  int storeAt = 0;
};

TEST(ThreadManager, AValueStoredThroughAbortEndsTheRunAndLaterSharesSkip) {
  Manager manager;
  QUtils::platform::setThreadStartHook(noThreadStarts);
  AbortingJob job;
  int result = manager->run(3, &job, nullptr, 0);
  // The hook is not tied to this manager, so it has to be cleared before the next run needs real
  // threads.
  QUtils::platform::setThreadStartHook(nullptr);
  EXPECT_EQ(result, 7);
  EXPECT_EQ(job.entered.load(), 1);

  AbortingJob onWorkers;  // on real workers the value comes back the same way
  onWorkers.storeAt = 2;
  EXPECT_EQ(manager->run(3, &onWorkers, nullptr, 0), 7);
  // Share 2 must have been entered to store the value; the other two may have seen it first and
  // skipped.
  EXPECT_GE(onWorkers.entered.load(), 1);
  // Every worker is idle again: the next run gets them all.
  RecordingJob next;
  EXPECT_EQ(manager->run(3, &next, nullptr, 0), 0);
  EXPECT_EQ(next.calls.size(), 3u);
}

// Counts the start attempts made so far. fetch_add returns the old value, so the attempts see 0,
// 1, 2 and only the second one fails.
std::atomic<int> startsLeft{0};
bool failSecondStart() { return startsLeft.fetch_add(1) != 1; }

TEST(ThreadManager, AThreadThatCannotStartHasItsShareRunOnTheCaller) {
  // The counter is shared by the whole program and has to start at 0 for the second attempt to be
  // the failing one.
  startsLeft = 0;
  QUtils::platform::setThreadStartHook(failSecondStart);
  CaptureStderr capture;
  RecordingJob job;
  {
    Manager manager;
    EXPECT_EQ(manager->run(3, &job, nullptr, 0), 0);
    QUtils::platform::setThreadStartHook(nullptr);
    RecordingJob next;  // later runs start a fresh worker for the missing one
    EXPECT_EQ(manager->run(3, &next, nullptr, 0), 0);
    EXPECT_EQ(next.calls.size(), 3u);
  }
  std::string log = capture.text();
  ASSERT_EQ(job.calls.size(), 3u);
  std::set<int> indices;
  for (auto& c : job.calls) {
    indices.insert(c.index);
    // Share 1 ran on the calling thread, and no other share did.
    EXPECT_EQ(c.thread == tid(), c.index == 1) << c.index;
  }
  EXPECT_EQ(indices, (std::set<int>{0, 1, 2}));
  EXPECT_NE(log.find("Could not start a thread"), std::string::npos) << log;
  EXPECT_NE(log.find("Running the share of thread 1 on the calling thread"), std::string::npos) << log;
}

// Stands in for the progress object and records what the manager asks and reports. The mutex
// guards the two vectors, and the counters are atomic. The plain fields below them are settings
// and have to be filled in before run starts.
class FakeProgress : public QUtils::ProgressCallback {
 public:
  void setCurrent(int count) override {
    std::lock_guard<std::mutex> guard(mutex);
    currents.push_back(count);
    // Opening the gate from inside the report makes the job end only after the awaited value has
    // arrived, with no guess about timing.
    if (count == currentToOpen && gate) gate->set();
  }
  int getAbort() override {
    ++abortQueries;
    return abortAnswer;
  }
  int spareQueryB() override { return messages; }
  void spareHookA() override { ++processed; }
  void indent() override { ++begins; }
  void unindent() override { ++ends; }
  void log(int flags, int level, const char* format, ...) override {
    // The formatted text is kept next to the raw format, so a test can check the format string as
    // well as its arguments.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::lock_guard<std::mutex> guard(mutex);
    logs.push_back({flags, level, format, text});
  }
  struct Line {
    int flags, level;
    std::string format, text;
  };
  std::mutex mutex;
  std::vector<int> currents;
  std::vector<Line> logs;
  std::atomic<int> abortQueries{0}, processed{0}, begins{0}, ends{0};
  int abortAnswer = 0;
  int messages = 0;
  int currentToOpen = -1;
  QUtils::Event* gate = nullptr;
};

// Workers count 5 each (worker 0 first sets the base to 1000), then wait for the gate.
class CountingJob : public QUtils::MultiThreaded {
 public:
  explicit CountingJob(QUtils::Event* gate) : gate_(gate) {}
  int workerLoop(std::atomic<int>*, std::atomic<int>* progress, int index, int) override {
    if (index == 0) baseProgress = 1000;
    for (int i = 0; i < 5; ++i) progress->fetch_add(1);
    ready.fetch_add(1);
    // The limit of ten seconds lets the run end, and the test fail, if the gate is never opened.
    gate_->wait(10000);
    return 0;
  }
  std::atomic<int> ready{0};

 private:
  QUtils::Event* gate_;
};

TEST(ThreadManager, WaitsInStepsAndReportsProgressWithoutPumping) {
  QUtils::Event gate(true);
  FakeProgress progress;
  // The base of 1000 plus 5 from each of the two workers. The gate opens when this sum is
  // reported, so the run cannot end before the manager has looked at the progress at least once.
  progress.currentToOpen = 1010;
  progress.gate = &gate;
  Manager manager;
  CountingJob job(&gate);
  auto begin = Clock::now();
  EXPECT_EQ(manager->run(2, &job, &progress, 1), 0);
  // The bound is 10 ms below the step to leave some slack.
  EXPECT_GE(Clock::now() - begin, 190ms);  // at least one 200 ms step passed
  EXPECT_EQ(progress.currents.back(), 1010);
  EXPECT_GE(progress.abortQueries.load(), 1);
  // spareQueryB answered 0, so spareHookA must not be called.
  EXPECT_EQ(progress.processed.load(), 0);
  // One indent and one unindent: the nesting of the log is restored when run returns.
  EXPECT_EQ(progress.begins.load(), 1);
  EXPECT_EQ(progress.ends.load(), 1);
  ASSERT_EQ(progress.logs.size(), 2u);
  EXPECT_EQ(progress.logs[0].format, "Setting up %i thread(s)\n");
  EXPECT_EQ(progress.logs[0].text, "Setting up 2 thread(s)\n");
  EXPECT_EQ(progress.logs[1].text, "Threads completed\n");
  for (auto& line : progress.logs) {
    EXPECT_EQ(line.flags, 0);
    EXPECT_EQ(line.level, 30000);
  }
}

TEST(ThreadManager, ProgressIsOnlyReportedWhenAskedAndMessagesPumpedWhenNeeded) {
  QUtils::Event gate(true);
  FakeProgress progress;
  progress.messages = 1;
  Manager manager;
  CountingJob job(&gate);
  // The caller is blocked inside run, so another thread has to open the gate. Steps of 200 ms end
  // at about 200 and 400 ms, which gives two calls of spareHookA before 450 ms. The progress
  // object has no gate here and cannot open it.
  std::thread opener([&] {
    std::this_thread::sleep_for(450ms);
    gate.set();
  });
  EXPECT_EQ(manager->run(2, &job, &progress, 0), 0);
  // The thread uses the local gate and must have ended before the gate goes away.
  opener.join();
  EXPECT_TRUE(progress.currents.empty());
  EXPECT_GE(progress.processed.load(), 2);  // in the steps and once at the end
}

TEST(ThreadManager, TheProgressObjectsAbortAnswerIsTheResult) {
  QUtils::Event gate(true);
  FakeProgress progress;
  progress.abortAnswer = 5;
  Manager manager;
  CountingJob job(&gate);
  std::thread opener([&] {
    // The gate stays shut until the manager has asked at least once, so the answer 5 is known
    // before the workers can finish.
    waitUntil([&] { return progress.abortQueries.load() > 0; });
    gate.set();
  });
  // The workers store nothing through abort, so the 5 can only come from the progress object.
  EXPECT_EQ(manager->run(3, &job, &progress, 0), 5);
  opener.join();
  // The abort answer did not keep a share from running: all three counted and left through the
  // gate.
  EXPECT_EQ(job.ready.load(), 3);
}

// A one-thread run without a progress object is worker 0 of its manager on the calling thread,
// also inside another manager's worker; a named or low-priority one goes to a worker.
class OneShareJob : public QUtils::MultiThreaded {
 public:
  int workerLoop(std::atomic<int>* abort, std::atomic<int>*, int index, int count) override {
    if (index > 0) return 0;  // share 0 alone records and stores the result
    thread = tid();
    seen = {index, count, manager->getThreadIndex()};
    // Here one manager's worker starts a one-thread run of another manager. That run must stay on
    // this thread, where the inner manager sees index 0.
    if (nested) {
      OneShareJob inner;
      inner.manager = nested;
      EXPECT_EQ(nested->run(1, &inner, nullptr, 0), 3);
      EXPECT_EQ(inner.thread, tid());
      EXPECT_EQ(inner.seen[2], 0);
      // Asked again after the inner run, to see that it did not disturb the index this thread has
      // in the outer manager.
      afterNested = manager->getThreadIndex();
    }
    *abort = 3;
    return 0;
  }
  const char* getThreadName() override { return named ? "qutils-one" : nullptr; }
  QUtils::ThreadManager* manager = nullptr;
  QUtils::ThreadManager* nested = nullptr;
  bool named = false;
  long thread = 0;
  std::array<int, 3> seen{};
  // A value that getThreadIndex does not give in these tests: indices start at 0, and a thread
  // outside the manager gets -1.
  int afterNested = -2;
};

TEST(ThreadManager, AOneThreadRunWithoutProgressRunsOnTheCaller) {
  Manager manager, other;
  int before = taskCount();
  OneShareJob job;
  job.manager = manager.m;
  EXPECT_EQ(manager->run(1, &job, nullptr, 0), 3);
  EXPECT_EQ(job.thread, tid());
  // Index 0, a count of 1 and thread index 0: the caller counts as worker 0 while the share runs.
  EXPECT_EQ(job.seen, (std::array<int, 3>{0, 1, 0}));
  // The caller is worker 0 only during the run and is an outsider again afterwards.
  EXPECT_EQ(manager->getThreadIndex(), -1);
  EXPECT_EQ(taskCount(), before);

  OneShareJob outer;  // on a worker of a two-thread run, a one-thread run of another manager
  outer.manager = manager.m;
  outer.nested = other.m;
  EXPECT_EQ(manager->run(2, &outer, nullptr, 0), 3);
  EXPECT_NE(outer.thread, tid());
  EXPECT_EQ(outer.afterNested, 0);
  EXPECT_EQ(other->getThreadIndex(), -1);

  FakeProgress progress;
  // Variant 0 has a thread name, 1 has low priority and 2 has a progress object. Each of these
  // alone is enough to move the share to a worker.
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    OneShareJob handedOff;
    handedOff.manager = manager.m;
    handedOff.named = variant == 0;
    manager->setLowPriority(variant == 1);
    EXPECT_EQ(manager->run(1, &handedOff, variant == 2 ? &progress : nullptr, 0), 3);
    EXPECT_NE(handedOff.thread, tid());
    EXPECT_EQ(handedOff.seen, (std::array<int, 3>{0, 1, 0}));
  }
  manager->setLowPriority(0);
}

class IndexJob : public QUtils::MultiThreaded {
 public:
  explicit IndexJob(QUtils::ThreadManager* other) : other_(other) {}
  int workerLoop(std::atomic<int>*, std::atomic<int>*, int index, int) override {
    // -2 marks a slot that was not filled yet, so a second call with the same index would not
    // overwrite the first record. Each share writes only its own slots and needs no lock.
    if (indexSeen[index] != -2) return 0;
    indexSeen[index] = manager->getThreadIndex();
    otherSeen[index] = other_->getThreadIndex();
    low[index] = QUtils::isThreadLowPriority(QUtils::getCurrentThread());
    // This file holds the name that the kernel has for the calling thread, whichever thread opens
    // it.
    std::ifstream comm("/proc/thread-self/comm");
    std::getline(comm, names[index]);
    return 0;
  }
  const char* getThreadName() override { return "qutils-worker-with-a-long-name"; }
  QUtils::ThreadManager* manager = nullptr;
  int indexSeen[4] = {-2, -2, -2, -2};
  int otherSeen[4] = {};
  bool low[4] = {};
  std::string names[4];

 private:
  QUtils::ThreadManager* other_;
};

TEST(ThreadManager, WorkersKnowTheirIndexNameAndPriority) {
  Manager manager, other;
  EXPECT_EQ(manager->getThreadIndex(), -1);
  IndexJob job(other.m);
  job.manager = manager.m;
  manager->setLowPriority(1);
  EXPECT_EQ(manager->run(4, &job, nullptr, 0), 0);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(job.indexSeen[i], i);
    // A worker is known only to its own manager; the other one treats it as an outside thread.
    EXPECT_EQ(job.otherSeen[i], -1);
    EXPECT_TRUE(job.low[i]);
    // Linux keeps 15 characters of a thread name, and "qutils-worker-w" is exactly that many.
    EXPECT_EQ(job.names[i], "qutils-worker-w");
  }
  // The low priority must apply to the workers alone and leave the caller as it was.
  EXPECT_FALSE(QUtils::isThreadLowPriority(QUtils::getCurrentThread()));
}

// Stays inside run until a test sets release. The three events let a test follow the worker step
// by step: started, still held, finished.
class BlockingQueue : public QUtils::ThreadProcedure {
 public:
  void run(std::intptr_t value) override {
    valueSeen = value;
    indexSeen = manager->getThreadIndex();
    started.set();
    // 0 waits without a time limit; the test with the stuck worker depends on that.
    release.wait(0);
    finished.set();
  }
  const char* getThreadName() override { return "qutils-queue"; }
  QUtils::ThreadManager* manager = nullptr;
  std::atomic<std::intptr_t> valueSeen{0};
  std::atomic<int> indexSeen{-2};
  QUtils::Event started{true}, release{true}, finished{true};
};

TEST(ThreadManager, QueueThreadsServeTheirProcedure) {
  // Declared outside the manager's scope, so the procedure outlives the worker that uses it.
  BlockingQueue queue;
  {
    Manager manager;
    queue.manager = manager.m;
    EXPECT_EQ(manager->startQueueThread(&queue, 1234), 0);
    ASSERT_TRUE(queue.started.wait(10000));
    EXPECT_EQ(queue.valueSeen.load(), 1234);
    // The first worker of a manager has index 0, also when it serves a queue.
    EXPECT_EQ(queue.indexSeen.load(), 0);
    queue.release.set();
    ASSERT_TRUE(queue.finished.wait(10000));
    EXPECT_EQ(manager->startQueueThread(nullptr, 0), -1);
  }
}

TEST(ThreadManager, TerminatingAStuckWorkerTimesOutAndItEndsCleanlyLater) {
  const int before = taskCount();
  BlockingQueue queue;
  CaptureStderr capture;
  // A plain pointer instead of the owning helper, because the manager has to be deleted in the
  // middle of the test, while its worker is still busy.
  QUtils::ThreadManager* manager = QUtils::newThreadManager();
  queue.manager = manager;
  ASSERT_EQ(manager->startQueueThread(&queue, 1), 0);
  ASSERT_TRUE(queue.started.wait(10000));
  auto begin = Clock::now();
  // The worker cannot react, so this call gives up after about two seconds. The bounds below allow
  // a little less and, for a loaded machine, a good deal more.
  manager->terminateThreads(false);
  auto waited = Clock::now() - begin;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 6s);
  QUtils::deleteThreadManager(manager);  // the worker is still inside its procedure
  // Deleting the manager neither kills the worker nor waits for it: one extra thread is still
  // alive.
  EXPECT_EQ(taskCount(), before + 1);
  queue.release.set();
  ASSERT_TRUE(queue.finished.wait(10000));
  // finished is set inside the procedure, a little before the thread itself is gone, so the count
  // has to be polled.
  EXPECT_TRUE(waitUntil([&] { return taskCount() == before; }));
  std::string log = capture.text();
  // Read only after the worker has ended, since its own last line is among these. Each line has to
  // appear somewhere; the order is not checked.
  for (const char* line : {"[WinThreadManager] Terminating 1 threads\n",
                           "[WinThreadManager] Waiting for ZGL thread to finish...\n",
                           "[WinThreadManager] Thread did not terminate for the timeout interval\n",
                           "[WinThreadManager] All threads terminated\n", "[WinThreadManager] Destructor.\n",
                           "[WinThreadManager] Terminating thread 0\n", "[WinThreadManager] Thread is terminating\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST(ThreadManager, TerminateStopsIdleWorkersAtOnce) {
  const int before = taskCount();
  Manager manager;
  RecordingJob job;
  EXPECT_EQ(manager->run(3, &job, nullptr, 0), 0);
  EXPECT_EQ(taskCount(), before + 3);
  auto begin = Clock::now();
  manager->terminateThreads(true);
  // Well under the two seconds of the timeout, so idle workers were woken and not waited out.
  EXPECT_LT(Clock::now() - begin, 1500ms);
  // Checked without polling: the threads must be gone when terminateThreads returns.
  EXPECT_EQ(taskCount(), before);
  RecordingJob again;  // a terminated manager starts new workers
  EXPECT_EQ(manager->run(2, &again, nullptr, 0), 0);
  EXPECT_EQ(again.calls.size(), 2u);
}

// Two fake nodes holding one real CPU each: worker 0 runs on the first, worker 1 on the second.
class AffinityJob : public QUtils::MultiThreaded {
 public:
  int workerLoop(std::atomic<int>*, std::atomic<int>*, int index, int) override {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A pid of 0 means the calling thread, so this reads the worker's own mask and not that of the
    // process.
    sched_getaffinity(0, sizeof set, &set);
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cpus[index].push_back(c);
    return 0;
  }
  std::vector<int> cpus[3];
};

TEST(ThreadManager, WorkersArePlacedOnTheNodes) {
  QUtils::getNumProcessors();  // fixed before the fake tree appears
  std::vector<int> allowed;
  ASSERT_TRUE(QUtils::platform::processAffinity(&allowed));
  if (allowed.size() < 2 || !QUtils::useThreadAffinity()) GTEST_SKIP() << "needs two CPUs and affinity on";
  // The process id in the name keeps test processes that run at the same time out of each other's
  // tree.
  auto root = std::filesystem::temp_directory_path() / ("qutils-nodes-" + std::to_string(getpid()));
  for (int node = 0; node < 2; ++node) {
    auto dir = root / "devices/system/node" / ("node" + std::to_string(node));
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the manager can read it.
    std::ofstream(dir / "cpulist") << allowed[node] << "\n";
  }
  // Set before the manager is created and put back after it is gone, so its whole life falls under
  // the fake tree.
  QUtils::platform::setSysfsRoot(root.c_str());
  AffinityJob job;
  {
    Manager manager;
    EXPECT_EQ(manager->run(3, &job, nullptr, 0), 0);
  }
  QUtils::platform::setSysfsRoot(nullptr);
  std::filesystem::remove_all(root);
  EXPECT_EQ(job.cpus[0], std::vector<int>{allowed[0]});
  EXPECT_EQ(job.cpus[1], std::vector<int>{allowed[1]});
  // With two nodes the third worker starts over: 2 modulo 2 is node 0.
  EXPECT_EQ(job.cpus[2], std::vector<int>{allowed[0]});
}

}  // namespace
