// The library's thread pool: runs a job on N workers at once and waits for all of them, and
// starts workers that serve job queues. Make one with newThreadManager.
#pragma once

#include <cstdint>

#include "qutils/multithreaded.h"

namespace QUtils {

class ProgressCallback;

class ThreadManager {
 public:
  // Stops every worker, giving each 2000 ms; a worker that does not stop is logged and left to
  // end on its own.
  virtual void terminateThreads(bool force) = 0;
  // Runs the job on threadCount workers (0: getNumProcessors()) and returns when all have
  // finished: 0, a value the job stored through abort, or the progress object's abort answer.
  // A negative threadCount returns 0 at once.
  virtual int run(int threadCount, MultiThreaded* job, ProgressCallback* progress, int reportProgress) = 0;
  virtual void setLowPriority(int flag) = 0;
  // Serves queue->run(value) on a worker; 0, or -1 when no worker could be started.
  virtual int startQueueThread(ThreadProcedure* queue, std::intptr_t value) = 0;
  // Stack size of threads started from now on; 0 the default.
  virtual void setStackSize(int bytes) = 0;
  // The calling worker's index in its run, 0 on a queue thread, -1 on any other thread.
  virtual int getThreadIndex() = 0;

  virtual ~ThreadManager() = default;
};

// A new manager, or null when memory runs out.
ThreadManager* newThreadManager();
// Stops the manager's workers and destroys it; null does nothing.
void deleteThreadManager(ThreadManager* manager);
// Names the calling thread (shown as the task name; cut to 15 bytes).
void setThreadName(const char* name);

}  // namespace QUtils
