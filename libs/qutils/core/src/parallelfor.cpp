#include "qutils/parallelfor.h"

#include "qutils/threadmanager.h"

namespace QUtils {

int MultiThreaded::run(ThreadManager* manager, int threadCount, ProgressCallback* progress, int reportProgress) {
  return manager->run(threadCount, this, progress, reportProgress);
}

int MultiThreadedFor::workerLoop(std::atomic<int>* abort, std::atomic<int>* progress, int threadIndex,
                                 int threadCount) {
  // The count is read once: the counter's line moves on to the next taker the moment an index is
  // taken, and a read of it after each take would fetch it back.
  const int n = count;
  for (;;) {
    if (int stop = abort->load()) return stop;
    int i = nextIndex.fetchAdd(1);
    if (i >= n) return abort->load();
    processIndex(i, abort, threadIndex, threadCount);
    // Only this worker writes its counter: a plain increment, no locked instruction.
    progress->store(progress->load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

int MultiThreadedFor::run(ThreadManager* manager, int n, int threadCount, ProgressCallback* progress,
                          int reportProgress) {
  count = n;
  nextIndex.exchange(0);
  return manager->run(threadCount, this, progress, reportProgress);
}

}  // namespace QUtils
