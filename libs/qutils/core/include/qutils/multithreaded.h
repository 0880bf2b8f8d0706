// Jobs a thread manager runs: a job run once on every worker of a run, and a procedure that
// serves a job queue on a long-lived worker.
#pragma once

#include <atomic>
#include <cstdint>

namespace QUtils {

class ThreadManager;
class ProgressCallback;

class MultiThreaded {
 public:
  // Runs once on every worker of a run. abort is the job's result field: a nonzero value stored
  // there stops the run (workers that have not started skip the job). progress is the worker's
  // own counter, summed by the waiting thread. The result is not used by the manager.
  virtual int workerLoop(std::atomic<int>* abort, std::atomic<int>* progress, int threadIndex, int threadCount) = 0;
  // Name given to the worker threads while they run this job, or null.
  virtual const char* getThreadName() { return nullptr; }

  // Runs this job on the manager; the job's result field.
  int run(ThreadManager* manager, int threadCount, ProgressCallback* progress, int reportProgress);

  std::atomic<int> baseProgress{0};
  std::atomic<int> result{0};

 protected:
  ~MultiThreaded() = default;
};

class ThreadProcedure {
 public:
  virtual void run(std::intptr_t value) = 0;
  virtual const char* getThreadName() { return nullptr; }

 protected:
  ~ThreadProcedure() = default;
};

}  // namespace QUtils
