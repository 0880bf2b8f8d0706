// A worker of the thread manager and the completion latch of a run. Both are reference-counted:
// a worker that outlives its manager keeps its record and its latch until it lets go.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/platform/threads.h"
#include "qutils/aligned.h"
#include "qutils/atomicint.h"
#include "qutils/criticalsection.h"
#include "qutils/event.h"
#include "qutils/multithreaded.h"
#include "qutils/sequence.h"

namespace QUtils {

enum ThreadMessageCode { kMessageRunJob = 4096, kMessageTerminate = 4097, kMessageRunQueue = 4098 };

// Worker states.
enum WorkerState { kWorkerIdle = 0, kWorkerRunning = 1, kWorkerTerminated = 2, kWorkerReserved = 3, kWorkerCreated = 4 };

struct ThreadMessage {
  int code = 0;
  ThreadMessage* next = nullptr;
};

class CompletionLatch {
 public:
  void addRef() { references.fetchAdd(1); }
  void release() {
    if (references.fetchAdd(-1) == 1) delete this;
  }

  AtomicInt remaining;  // workers of the run that have not finished
  Event event{true};    // set by the worker that finishes last
  int inUse = 0;        // taken by a run; guarded by the manager's lock
  AtomicInt references;
};

class WinThread : public CacheLineAligned {
 public:
  WinThread();

  void addRef() { references.fetchAdd(1); }
  void release() {
    if (references.fetchAdd(-1) == 1) delete this;
  }
  void post(int code);
  // Waits for the next message and takes it.
  int take();

  // Parameters of the current run, written before the message that starts it.
  MultiThreaded* job = nullptr;
  std::atomic<int>* abort = nullptr;
  std::atomic<int> progress{0};
  int index = 0;
  AtomicInt state;
  platform::ThreadHandle thread;
  bool started = false;
  CompletionLatch* latch = nullptr;
  int threadCount = 0;
  std::uint64_t managerId = 0;
  ThreadProcedure* queue = nullptr;
  std::intptr_t queueValue = 0;
  int lowPriority = 0;

  Sequence<ThreadMessage> messages{100};
  ThreadMessage* pending = nullptr;
  ThreadMessage* pendingTail = nullptr;
  ThreadMessage* freeNodes = nullptr;
  std::atomic<int> pendingCount{0};  // changed under queueLock; polled without it before blocking
  Event wakeup{false};
  CriticalSection queueLock;  // guards the message list and the free nodes
  AtomicInt references;

  // Only the thread uses these: the priority it last gave itself, and the thread count of its
  // last run, which decides how it polls for its next message.
  bool lowApplied = false;
  int spinThreadCount = 1;
};

}  // namespace QUtils
