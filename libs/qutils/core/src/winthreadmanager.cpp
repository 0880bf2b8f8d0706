/*
 * Runs the shares of a job on pooled worker threads. run reserves workers, writes the parameters
 * into each one's record, posts a message and waits on a latch that counts the shares still open;
 * threadProc is the loop on the other side, which takes a message, does the work and goes back to
 * idle. Records and latches stay in the manager's lists for later runs, guarded by its lock and
 * kept alive by reference counts. startQueueThread uses the same workers but does not wait for
 * them, and terminateThreads empties both lists and ends the threads.
 */
#include "qutils/winthreadmanager.h"

#include <new>
#include <vector>

#include "core/platform/clock.h"
#include "core/platform/threads.h"
#include "core/platform/topology.h"
#include "core/src/spinwait.h"
#include "core/src/winthread.h"
#include "qutils/debugprint.h"
#include "qutils/interfaces/progress.h"
#include "qutils/processors.h"

namespace QUtils {

namespace {
constexpr int kWaitStepMs = 200;
constexpr std::int64_t kTerminateTimeoutNs = 2000LL * 1000000LL;
constexpr int kLogLevel = 30000;

std::atomic<std::uint64_t> nextManagerId{1};

// The manager whose worker runs on this thread (0 for none) and its index in the current run.
thread_local std::uint64_t currentManagerId = 0;
thread_local int currentIndex = -1;

// Makes the calling thread count as a manager's worker for as long as it lives.
class WorkerIdentity {
 public:
  // Saves the calling thread's identity so that the destructor can put it back, also when the
  // job's loop throws or the caller is itself a worker of another run.
  WorkerIdentity(std::uint64_t manager, int index) : manager_(currentManagerId), index_(currentIndex) {
    currentManagerId = manager;
    currentIndex = index;
  }
  ~WorkerIdentity() {
    currentManagerId = manager_;
    currentIndex = index_;
  }
  WorkerIdentity(const WorkerIdentity&) = delete;
  WorkerIdentity& operator=(const WorkerIdentity&) = delete;

 private:
  std::uint64_t manager_;
  int index_;
};

std::int64_t nowNs() {
  std::int64_t t = 0;
  platform::readMonotonicClock(&t);
  return t;
}

// Changes the priority only when it differs from the last one applied, so a worker that serves
// many runs of the same kind makes no call for it.
void applyPriority(WinThread* w, int low) {
  bool wanted = low != 0;
  if (wanted == w->lowApplied) return;
  setThreadLowPriority(getCurrentThread(), wanted);  // a refused raise is logged there
  w->lowApplied = wanted;
}

// Whoever takes the count from 1 to 0 opens the latch: with three shares the calls see 3, 2 and 1,
// and only the last one sets the event.
void finishShare(CompletionLatch* latch) {
  if (latch->remaining.fetchAdd(-1) == 1) latch->event.set();
}

void threadProc(void* arg) {
  WinThread* w = static_cast<WinThread*>(arg);
  currentManagerId = w->managerId;
  w->state.exchange(kWorkerReserved);
  for (;;) {
    int code = w->take();
    if (code == kMessageRunJob) {
      w->state.exchange(kWorkerRunning);
      // The parameters are copied out first, since once the state is idle again another run may
      // reserve this worker and overwrite them in the record.
      MultiThreaded* job = w->job;
      std::atomic<int>* abort = w->abort;
      CompletionLatch* latch = w->latch;
      int index = w->index;
      int count = w->threadCount;
      int low = w->lowPriority;
      currentIndex = index;
      // An aborted run skips the work but not the count below, or the caller would wait forever.
      if (abort->load() == 0) {
        if (const char* name = job->getThreadName()) platform::setCurrentThreadName(name);
        applyPriority(w, low);
        job->workerLoop(abort, &w->progress, index, count);
      }
      w->spinThreadCount = count;
      // Idle before the latch opens, so that a run started right after this one finds the worker.
      w->state.exchange(kWorkerIdle);
      // The worker's reference is dropped only after the event is set, so the latch cannot be
      // deleted in between.
      finishShare(latch);
      latch->release();
    } else if (code == kMessageRunQueue) {
      w->state.exchange(kWorkerRunning);
      ThreadProcedure* queue = w->queue;
      std::intptr_t value = w->queueValue;
      currentIndex = 0;
      if (const char* name = queue->getThreadName()) platform::setCurrentThreadName(name);
      applyPriority(w, w->lowPriority);
      queue->run(value);
      w->state.exchange(kWorkerIdle);
    } else if (code == kMessageTerminate) {
      debugPrintf("[WinThreadManager] Terminating thread %i\n", w->index);
      currentManagerId = 0;
      currentIndex = -1;
      // The state is set before the reference goes: terminateThreads polls it, and w may be gone
      // after release().
      w->state.exchange(kWorkerTerminated);
      w->release();
      debugPrintf("[WinThreadManager] Thread is terminating\n");
      return;
    }
  }
}
}  // namespace

void setThreadName(const char* name) { platform::setCurrentThreadName(name); }

ThreadManager* newThreadManager() {
  try {
    return new WinThreadManager;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void deleteThreadManager(ThreadManager* manager) { delete manager; }

WinThreadManager::WinThreadManager() : id(nextManagerId.fetch_add(1)) {
  debugPrintf("[WinThreadManager] Constructor.\n");
  lock.init();
  topology.init();
}

WinThreadManager::~WinThreadManager() {
  debugPrintf("[WinThreadManager] Destructor.\n");
  terminateThreads(false);
}

void WinThreadManager::setLowPriority(int flag) { lowPriority.store(flag); }

void WinThreadManager::setStackSize(int bytes) { stackSize.store(bytes > 0 ? bytes : 0); }

int WinThreadManager::getThreadIndex() {
  return currentManagerId == id ? currentIndex : -1;
}

// Returns a reserved worker with a reference for the caller, or null. An idle one is taken from
// the pool first; otherwise a new record is added and its thread started outside the lock. Marking
// it reserved under the lock keeps two callers from getting the same worker.
WinThread* WinThreadManager::acquireWorker(ProgressCallback* progress) {
  WinThread* w = nullptr;
  {
    CriticalSectionLock guard(&lock);
    SequenceIterator<WinThread*> walk(threads);
    walk.reset();
    while (WinThread** p = walk.next()) {
      if ((*p)->state.load() == kWorkerIdle) {
        (*p)->state.exchange(kWorkerReserved);
        (*p)->addRef();
        return *p;
      }
    }
    w = new (std::nothrow) WinThread;
    if (!w) {
      debugPrintf("[WinThreadManager] Could not allocate a thread record\n");
      return nullptr;
    }
    w->managerId = id;
    w->state.exchange(kWorkerCreated);
    w->references.exchange(3);  // the manager, the thread and the caller
    threads.add(w);
  }
  int rc = platform::startThread(threadProc, w, static_cast<std::size_t>(stackSize.load()), &w->thread);
  if (rc != 0) {
    debugPrintf("[WinThreadManager] Could not start a thread (%i)\n", rc);
    // The record stays in the list with the manager's reference alone. It is not idle, so it is
    // not handed out, and with started still false terminateThreads just releases it.
    w->state.exchange(kWorkerTerminated);
    w->release();  // the thread's
    w->release();  // the caller's
    return nullptr;
  }
  w->started = true;
  if (progress && progress->needsMessages()) {
    while (w->state.load() == kWorkerCreated) {
      progress->processMessages();
      platform::sleepMs(1);
    }
  }
  return w;
}

// Splits the job into n shares, waits for them and returns job->result, which doubles as the abort
// flag: a non-zero value there makes workers skip shares not yet begun. A count of 0 takes n from
// getNumProcessors; a null job or a negative count returns 0 at once.
int WinThreadManager::run(int threadCount, MultiThreaded* job, ProgressCallback* progress, int reportProgress) {
  if (!job || threadCount < 0) return 0;
  const int n = threadCount == 0 ? getNumProcessors() : threadCount;
  job->baseProgress.store(0);
  job->result.store(0);
  if (progress) {
    progress->log(0, kLogLevel, "Setting up %i thread(s)\n", n);
    progress->beginParallel();
  }
  // One share with nothing to wait for runs here: no hand-off to a worker and back. A named or
  // low-priority job still goes to a worker, which takes the name and the priority.
  if (n == 1 && !progress && lowPriority.load() == 0 && !job->getThreadName()) {
    WorkerIdentity identity(id, 0);
    std::atomic<int> callerProgress{0};
    job->workerLoop(&job->result, &callerProgress, 0, 1);
    return job->result.load();
  }

  CompletionLatch* latch = nullptr;
  {
    CriticalSectionLock guard(&lock);
    if (topology.nodeCount == -1) topology.queryNodes();
    SequenceIterator<CompletionLatch*> walk(latches);
    walk.reset();
    while (CompletionLatch** p = walk.next()) {
      if (!(*p)->inUse) {
        latch = *p;
        break;
      }
    }
    if (!latch) {
      latch = new CompletionLatch;
      latch->references.exchange(1);  // the pool's
      latches.add(latch);
    }
    latch->inUse = 1;
    latch->addRef();  // this run's
  }
  // Count and event are set up before the first post, because a fast worker may finish its share
  // while others are still being handed out.
  latch->remaining.exchange(n);
  latch->event.reset();

  std::vector<WinThread*> workers;
  workers.reserve(static_cast<std::size_t>(n));
  std::vector<int> unstarted;
  PlacementCursor placement;
  const int low = lowPriority.load();
  // Every worker is reserved before any is handed its share, so that one finishing early is not
  // taken twice by this run.
  std::vector<WinThread*> acquired(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) acquired[static_cast<std::size_t>(i)] = acquireWorker(progress);
  for (int i = 0; i < n; ++i) {
    WinThread* w = acquired[static_cast<std::size_t>(i)];
    if (!w) {
      unstarted.push_back(i);
      continue;
    }
    w->job = job;
    w->abort = &job->result;
    w->progress.store(0, std::memory_order_relaxed);
    latch->addRef();  // the worker's, dropped when its share is done
    w->latch = latch;
    w->threadCount = n;
    w->index = i;
    w->lowPriority = low;
    int node = placement.next(topology);
    // A node below 0 leaves the thread's affinity as it is; otherwise the thread may run on each
    // processor set in the node's mask.
    if (node >= 0) {
      std::vector<int> cpus;
      const CpuMask& mask = topology.nodes[node].mask;
      for (int c = 0; c < kMaxThreadCount; ++c)
        if (mask.test(static_cast<std::size_t>(c))) cpus.push_back(c);
      platform::setThreadAffinity(w->thread, cpus);
    }
    workers.push_back(w);
    w->post(kMessageRunJob);
  }

  // Shares whose thread could not be started run here.
  std::atomic<int> callerProgress{0};
  for (int i : unstarted) {
    debugPrintf("[WinThreadManager] Running the share of thread %i on the calling thread\n", i);
    if (job->result.load() == 0) job->workerLoop(&job->result, &callerProgress, i, n);
    finishShare(latch);
  }

  // A short run ends while the caller still spins; the event is waited for all the same, so that
  // the worker that opened the latch has set it before the latch goes back to the pool.
  spinWait([latch] { return latch->remaining.load() <= 0; }, n);
  for (;;) {
    if (latch->event.wait(kWaitStepMs)) break;
    if (!progress) continue;
    if (progress->needsMessages()) progress->processMessages();
    if (reportProgress) {
      // Each share counts in its own atomic, so the total is a sum: a base of 10, 0 from the
      // caller and 5 and 7 from two workers report 22.
      int sum = job->baseProgress.load(std::memory_order_relaxed) + callerProgress.load(std::memory_order_relaxed);
      for (WinThread* w : workers) sum += w->progress.load(std::memory_order_relaxed);
      progress->setCurrent(sum);
    }
    // Stored where w->abort points, so running shares can see it. The loop still waits for the
    // latch, as the workers use the job until then.
    if (int abort = progress->getAbort()) job->result.store(abort);
  }

  {
    CriticalSectionLock guard(&lock);
    latch->inUse = 0;
  }
  latch->release();
  // The workers are held until here because the progress sum above reads their records.
  for (WinThread* w : workers) w->release();
  if (progress) {
    progress->endParallel();
    progress->log(0, kLogLevel, "Threads completed\n");
    if (progress->needsMessages()) progress->processMessages();
  }
  return job->result.load();
}

// Runs the queue on a worker without waiting for it; 0 means posted, not finished. The queue
// object has to live until its run returns.
int WinThreadManager::startQueueThread(ThreadProcedure* queue, std::intptr_t value) {
  if (!queue) return -1;
  WinThread* w = acquireWorker(nullptr);
  if (!w) return -1;
  w->queue = queue;
  w->queueValue = value;
  w->job = nullptr;
  w->abort = nullptr;
  w->latch = nullptr;
  w->progress.store(0, std::memory_order_relaxed);
  w->threadCount = 1;
  w->index = 0;
  w->lowPriority = lowPriority.load();
  std::vector<int> cpus;
  // A pooled worker may still be bound to one node from an earlier run, so it is given the
  // process's processors again.
  if (platform::processAffinity(&cpus) && !cpus.empty()) platform::setThreadAffinity(w->thread, cpus);
  w->post(kMessageRunQueue);
  w->release();
  return 0;
}

// Empties both lists under the lock, then ends the threads one by one without it, so the wait of
// up to two seconds per worker is not spent holding the lock.
void WinThreadManager::terminateThreads(bool /*force*/) {
  std::vector<WinThread*> workers;
  std::vector<CompletionLatch*> pool;
  {
    CriticalSectionLock guard(&lock);
    SequenceIterator<WinThread*> walk(threads);
    walk.reset();
    while (WinThread** p = walk.next()) workers.push_back(*p);
    threads.freeMem();
    SequenceIterator<CompletionLatch*> latchWalk(latches);
    latchWalk.reset();
    while (CompletionLatch** p = latchWalk.next()) pool.push_back(*p);
    latches.freeMem();
  }
  debugPrintf("[WinThreadManager] Terminating %i threads\n", static_cast<int>(workers.size()));
  for (WinThread* w : workers) {
    if (!w->started) {
      w->release();
      continue;
    }
    w->post(kMessageTerminate);
    debugPrintf("[WinThreadManager] Waiting for ZGL thread to finish...\n");
    std::int64_t begin = nowNs();
    while (w->state.load() != kWorkerTerminated) {
      if (nowNs() - begin >= kTerminateTimeoutNs) break;
      platform::sleepMs(1);
    }
    if (w->state.load() == kWorkerTerminated) {
      platform::joinThread(w->thread);
    } else {
      // The worker keeps its own reference and ends on its own once its job returns.
      debugPrintf("[WinThreadManager] Thread did not terminate for the timeout interval\n");
      platform::detachThread(w->thread);
    }
    // The thread handle is in the record, so the manager's reference goes last.
    w->release();
  }
  for (CompletionLatch* latch : pool) latch->release();
  debugPrintf("[WinThreadManager] All threads terminated\n");
}

}  // namespace QUtils
