/*
 * Runs jobs on worker threads through two rings of slot numbers: one holds free slots, the other
 * jobs waiting to run. A caller acquires a slot, submits data in it and waits on a counter; a
 * worker runs the job, counts it off and returns the slot. Calls to begin() and end() nest, and
 * only the outermost pair starts and stops workers.
 */
#include "renderimage/JobQueue.h"

#include "qutils/processors.h"
#include "qutils/threadmanager.h"

void JobQueue::Semaphore::acquire() {
  std::unique_lock<std::mutex> hold(m);
  changed.wait(hold, [this] { return value > 0; });
  --value;
}

void JobQueue::Semaphore::release() {
  {
    std::lock_guard<std::mutex> hold(m);
    ++value;
  }
  changed.notify_one();
}

JobQueue::Ring::Ring(int n) : size(n), values(size_t(n)), space(n) {}

void JobQueue::Ring::push(int value) {
  // Waiting for room happens before the lock is taken; a blocked push holding it would keep pop()
  // from making room.
  space.acquire();
  {
    QUtils::CriticalSectionLock hold(&lock);
    // With size 5, head 3 and count 4 the value goes to (3 + 4) % 5 = 2.
    values[size_t((head + count) % size)] = value;
    ++count;
  }
  filled.release();
}

int JobQueue::Ring::pop() {
  filled.acquire();
  int value = 0;
  {
    QUtils::CriticalSectionLock hold(&lock);
    value = values[size_t(head)];
    if (++head == size) head = 0;
    --count;
  }
  space.release();
  return value;
}

JobQueue::JobQueue(QUtils::ThreadManager* given) { setManager(given); }

JobQueue::~JobQueue() {
  end();
  if (ownsManager) QUtils::deleteThreadManager(manager);
}

// Refused between begin() and end(), while workers may be running. Null keeps a manager already
// owned or creates one; a given manager stays the caller's to delete.
bool JobQueue::setManager(QUtils::ThreadManager* given) {
  QUtils::CriticalSectionLock hold(&lock);
  if (nesting > 0) return false;
  if (given) {
    if (ownsManager) QUtils::deleteThreadManager(manager);
    manager = given;
    ownsManager = false;
  } else if (!ownsManager) {
    manager = QUtils::newThreadManager();
    ownsManager = manager != nullptr;
  }
  return true;
}

bool JobQueue::begin(int threads, int slots) {
  if (threads < 1) threads = QUtils::getNumProcessors();
  // Four threads and two requested slots give 5 slots, and a pending ring of 5 + 4 = 9.
  if (slots < threads + 1) slots = threads + 1;
  QUtils::CriticalSectionLock hold(&lock);
  if (nesting++ > 0) return false;
  if (slots != slotCount || !freeSlots) {
    slotCount = slots;
    entries.assign(size_t(slots), Entry());
    freeSlots = std::make_unique<Ring>(slots);
    pending = std::make_unique<Ring>(slots + threads);
    for (int i = 0; i < slots; ++i) freeSlots->push(i);
  } else {
    // The stop markers of the last run need room beside a full ring of jobs.
    pending = std::make_unique<Ring>(slots + threads);
  }
  for (int i = 0; i < threads && manager; ++i) {
    // Counted before the start, so a worker that ends at once cannot take the count below zero.
    activeWorkers.fetch_add(1);
    if (manager->startQueueThread(this, i) != 0) activeWorkers.fetch_sub(1);
  }
  return true;
}

void JobQueue::end() {
  QUtils::CriticalSectionLock hold(&lock);
  if (nesting == 0) return;
  if (--nesting > 0) return;
  while (activeWorkers.load() > 0) {
    // One marker stops one worker. Jobs queued earlier are taken first, as the ring keeps its
    // order.
    pending->push(-1);
    workerExited.wait(0);
  }
}

int JobQueue::acquireSlot() { return freeSlots->pop(); }

void JobQueue::submit(Counter* counter, int slot, void* data) {
  if (!counter) counter = &defaultCounter;
  // Counted before the push, or a quick worker could count the job off first.
  counter->count.fetch_add(1);
  entries[size_t(slot)] = Entry{data, counter};
  pending->push(slot);
}

// For a slot acquired but never submitted; run() returns the others.
void JobQueue::releaseSlot(int slot) { freeSlots->push(slot); }

void JobQueue::waitAll(Counter* counter) {
  if (!counter) counter = &defaultCounter;
  while (counter->count.load() != 0) counter->done.wait(0);
}

void JobQueue::run(std::intptr_t threadIndex) {
  for (;;) {
    int slot = pending->pop();
    if (slot < 0) break;
    // Copied while the slot is still held, since it can be refilled once it is free.
    Entry entry = entries[size_t(slot)];
    runJob(int(threadIndex), slot, entry.data);
    if (entry.counter->count.fetch_sub(1) == 1) entry.counter->done.set();
    freeSlots->push(slot);
  }
  activeWorkers.fetch_sub(1);
  workerExited.set();
}
