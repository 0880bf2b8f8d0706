// A queue of jobs on a fixed number of slots served by long-lived workers of a thread manager.
// The producer takes a free slot, fills it and submits it; a worker runs it and frees the slot.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "qutils/criticalsection.h"
#include "qutils/event.h"
#include "qutils/multithreaded.h"

namespace QUtils {
class ThreadManager;
}

class JobQueue : public QUtils::ThreadProcedure {
 public:
  // Counts the submitted jobs not yet run; its event is set each time the count drops to 0.
  struct Counter {
    std::atomic<int> count{0};
    QUtils::Event done{false};
  };

  explicit JobQueue(QUtils::ThreadManager* manager = nullptr);
  virtual ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // The worker loop (value: the worker's index).
  void run(std::intptr_t threadIndex) override;
  virtual void runJob(int threadIndex, int slot, void* data) = 0;

  // Only while not started: a given manager is used (not owned); null makes an owned one unless
  // one is owned already. True when applied.
  bool setManager(QUtils::ThreadManager* manager);
  // Starts threads workers (below 1: the processor count) on at least threads + 1 slots; calls
  // nest, and only the outermost one starts workers. True on the outermost call.
  bool begin(int threads, int slots);
  // The outermost call stops and joins every worker.
  void end();
  // A free slot, waiting while none is free.
  int acquireSlot();
  // Queues the slot's job; a null counter is the default one.
  void submit(Counter* counter, int slot, void* data);
  // Frees a slot without running it.
  void releaseSlot(int slot);
  // Waits until the counter's jobs have all run.
  void waitAll(Counter* counter);

  int getSlotCount() const { return slotCount; }
  int getActiveWorkers() const { return activeWorkers.load(); }
  int getPending(Counter* counter) const { return (counter ? counter : &defaultCounter)->count.load(); }

 private:
  // A counting semaphore. std::counting_semaphore of this toolchain's library can miss a
  // release and sleep for ever, so it is a mutex and a condition.
  class Semaphore {
   public:
    explicit Semaphore(int initial) : value(initial) {}
    void acquire();
    void release();

   private:
    std::mutex m;
    std::condition_variable changed;
    int value;
  };
  class Ring {
   public:
    explicit Ring(int size);
    void push(int value);
    int pop();

   private:
    int size;
    int head = 0;
    int count = 0;
    QUtils::CriticalSection lock;
    std::vector<int> values;
    Semaphore filled{0};
    Semaphore space;
  };
  struct Entry {
    void* data = nullptr;
    Counter* counter = nullptr;
  };

  int nesting = 0;
  std::atomic<int> activeWorkers{0};
  QUtils::Event workerExited{false};
  QUtils::CriticalSection lock;
  mutable Counter defaultCounter;
  int slotCount = 0;
  std::vector<Entry> entries;
  std::unique_ptr<Ring> freeSlots;
  std::unique_ptr<Ring> pending;
  QUtils::ThreadManager* manager = nullptr;
  bool ownsManager = false;
};
