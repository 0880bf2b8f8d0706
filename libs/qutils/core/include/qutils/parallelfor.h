// A parallel for-loop on the thread manager: every worker takes the next free index from one
// shared counter until none is left; an abort stops every worker before its next index.
#pragma once

#include "qutils/atomicint.h"
#include "qutils/multithreaded.h"

namespace QUtils {

class MultiThreadedFor : public MultiThreaded {
 public:
  int workerLoop(std::atomic<int>* abort, std::atomic<int>* progress, int threadIndex, int threadCount) override;
  // Processes one index; storing a nonzero value through abort stops the loop. The result is not used.
  virtual int processIndex(int index, std::atomic<int>* abort, int threadIndex, int threadCount) = 0;

  // Processes the indices 0 to count - 1 on threadCount workers (0: getNumProcessors());
  // 0 when all were processed, otherwise the abort value.
  int run(ThreadManager* manager, int count, int threadCount, ProgressCallback* progress, int reportProgress);
  using MultiThreaded::run;

  // The counter every worker takes its indices from has a cache line of its own (the count beside
  // it is read once per worker): the job's result field and a subclass's data stay shared in the
  // caches.
  alignas(64) AtomicInt nextIndex;
  int count = 0;

 private:
  [[maybe_unused]] char counterLine_[64 - sizeof(AtomicInt) - sizeof(int)];

 public:

 protected:
  ~MultiThreadedFor() = default;
};

}  // namespace QUtils
