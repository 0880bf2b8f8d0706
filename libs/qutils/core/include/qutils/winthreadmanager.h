// The thread manager: a pool of worker threads kept between runs, each with its own message
// queue; every run waits on its own completion latch in 200 ms steps. Workers are spread over
// the NUMA nodes unless thread affinity is off.
#pragma once

#include <cstdint>

#include "qutils/criticalsection.h"
#include "qutils/processortopology.h"
#include "qutils/sequence.h"
#include "qutils/threadmanager.h"

namespace QUtils {

class WinThread;
class CompletionLatch;

class WinThreadManager : public ThreadManager {
 public:
  WinThreadManager();
  ~WinThreadManager() override;
  WinThreadManager(const WinThreadManager&) = delete;
  WinThreadManager& operator=(const WinThreadManager&) = delete;

  void terminateThreads(bool force) override;
  int run(int threadCount, MultiThreaded* job, ProgressCallback* progress, int reportProgress) override;
  void setLowPriority(int flag) override;
  int startQueueThread(ThreadProcedure* queue, std::intptr_t value) override;
  void setStackSize(int bytes) override;
  int getThreadIndex() override;

  ProcessorTopology topology;
  Sequence<WinThread*> threads{10};          // every worker started, in creation order
  Sequence<CompletionLatch*> latches{10};    // pool of completion latches
  CriticalSection lock;                      // guards threads, latches and the node table
  std::atomic<int> lowPriority{0};
  std::atomic<int> stackSize{0};
  std::uint64_t id;                          // tells this manager's workers from others'

 private:
  // An idle worker, or a newly started one; the caller holds one reference. Null when no thread
  // could be started.
  WinThread* acquireWorker(ProgressCallback* progress);
};

}  // namespace QUtils
