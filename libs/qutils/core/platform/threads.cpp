#include "core/platform/threads.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>

#include <pthread.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/platform/clock.h"

namespace QUtils::platform {

static_assert(sizeof(pthread_t) <= sizeof(std::uint64_t), "thread handle too small");

namespace {

struct RecursiveLock {
  std::atomic<int> word;              // 0 free, 1 held, 2 held and a thread may sleep on it
  std::atomic<int> spinner;           // 1 while a thread polls the word before it sleeps
  std::atomic<std::uintptr_t> owner;  // key of the holding thread, 0 when free
  int depth;                          // entries of the holder
};
static_assert(sizeof(RecursiveLock) <= kMutexStorageSize, "mutex storage too small");
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free,
              "a futex word must be a plain int");

// A per-thread address tells the holder from other threads.
thread_local char threadKeyByte;
std::uintptr_t threadKey() { return reinterpret_cast<std::uintptr_t>(&threadKeyByte); }

RecursiveLock& lockAt(void* storage) { return *static_cast<RecursiveLock*>(storage); }

// Sleeps while *word holds value, at most timeout when one is given.
void futexWait(std::atomic<int>* word, int value, const timespec* timeout = nullptr) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, value, timeout, nullptr, 0);
}

void futexWake(std::atomic<int>* word, int count) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

bool tryTake(RecursiveLock& l) {
  int expected = 0;
  return l.word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

}  // namespace

void mutexInit(void* storage) {
  RecursiveLock* l = new (storage) RecursiveLock;
  l->word.store(0, std::memory_order_relaxed);
  l->spinner.store(0, std::memory_order_relaxed);
  l->owner.store(0, std::memory_order_relaxed);
  l->depth = 0;
}

void mutexDestroy(void* storage) { lockAt(storage).~RecursiveLock(); }

void mutexLock(void* storage, int spinCount) {
  RecursiveLock& l = lockAt(storage);
  const std::uintptr_t self = threadKey();
  // Only this thread stores its own key, so a relaxed load tells whether it holds the lock.
  if (l.owner.load(std::memory_order_relaxed) == self) {
    ++l.depth;
    return;
  }
  bool taken = tryTake(l);
  // One thread at a time polls, the others sleep at once: a crowd of pollers keeps pulling the
  // word away from the holder and hands the lock from core to core on every release. Polls back
  // off up to 64 pauses apart, so that a lock held for a moment is still taken soon after it is
  // left.
  if (!taken && spinCount > 0 && l.spinner.load(std::memory_order_relaxed) == 0 &&
      l.spinner.exchange(1, std::memory_order_relaxed) == 0) {
    for (int paused = 0, step = 1; !taken && paused < spinCount; paused += step, step = step < 64 ? 2 * step : 64) {
      for (int i = 0; i < step; ++i) cpuPause();
      if (l.word.load(std::memory_order_relaxed) == 0) taken = tryTake(l);
    }
    l.spinner.store(0, std::memory_order_relaxed);
  }
  if (!taken) {
    int c = l.word.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      futexWait(&l.word, 2);
      c = l.word.exchange(2, std::memory_order_acquire);
    }
  }
  l.owner.store(self, std::memory_order_relaxed);
  l.depth = 1;
}

bool mutexTryLock(void* storage) {
  RecursiveLock& l = lockAt(storage);
  const std::uintptr_t self = threadKey();
  if (l.owner.load(std::memory_order_relaxed) == self) {
    ++l.depth;
    return true;
  }
  if (!tryTake(l)) return false;
  l.owner.store(self, std::memory_order_relaxed);
  l.depth = 1;
  return true;
}

void mutexUnlock(void* storage) {
  RecursiveLock& l = lockAt(storage);
  if (--l.depth > 0) return;
  l.owner.store(0, std::memory_order_relaxed);
  if (l.word.exchange(0, std::memory_order_release) == 2) futexWake(&l.word, 1);
}

void yieldThread() { sched_yield(); }

void sleepMs(int ms) {
  if (ms <= 0) {
    sched_yield();
    return;
  }
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// One futex word: bit 0 is the signal, the bits above count the threads that may sleep in a
// wait. A setter enters the kernel only when a waiter may sleep, and after its one atomic step
// touches the event no more (the wake-up only names the address), so that a waiter that sees
// the signal may destroy the event at once.
struct EventImpl {
  std::atomic<int> word{0};
  bool manualReset = false;
};

EventImpl* eventCreate(bool manualReset) {
  auto* e = new (std::nothrow) EventImpl;
  if (!e) return nullptr;
  e->manualReset = manualReset;
  return e;
}

void eventDestroy(EventImpl* e) { delete e; }

bool eventSet(EventImpl* e) {
  if (!e) return false;
  const bool manual = e->manualReset;
  int before = e->word.fetch_or(1);
  if ((before & 1) == 0 && before > 1) futexWake(&e->word, manual ? INT_MAX : 1);
  return true;
}

bool eventReset(EventImpl* e) {
  if (!e) return false;
  e->word.fetch_and(~1);
  return true;
}

namespace {
// Takes the signal of an auto-reset event; sees that of a manual-reset one.
bool eventTake(EventImpl* e) {
  int v = e->word.load(std::memory_order_acquire);
  if (e->manualReset) return (v & 1) != 0;
  while (v & 1)
    if (e->word.compare_exchange_weak(v, v & ~1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
  return false;
}

std::int64_t monotonicNs() {
  std::int64_t t = 0;
  readMonotonicClock(&t);
  return t;
}
}  // namespace

bool eventWait(EventImpl* e, int ms) {
  if (!e) return true;
  if (eventTake(e)) return true;
  const std::int64_t deadline = ms > 0 ? monotonicNs() + static_cast<std::int64_t>(ms) * 1000000LL : 0;
  for (;;) {
    // Counted first, then asleep only while the word is unchanged: a set in between is seen. A
    // change of the count alone just renews the sleep.
    int v = e->word.fetch_add(2) + 2;
    bool timedOut = false;
    while ((v & 1) == 0) {
      timespec left{};
      const timespec* timeout = nullptr;
      if (ms > 0) {
        std::int64_t ns = deadline - monotonicNs();
        if (ns <= 0) {
          timedOut = true;
          break;
        }
        left.tv_sec = static_cast<time_t>(ns / 1000000000LL);
        left.tv_nsec = static_cast<long>(ns % 1000000000LL);
        timeout = &left;
      }
      futexWait(&e->word, v, timeout);
      v = e->word.load(std::memory_order_relaxed);
    }
    e->word.fetch_sub(2);
    if (eventTake(e)) return true;
    if (timedOut) return false;
  }
}

namespace {
std::atomic<ThreadStartHook> startHook{nullptr};

struct StartRecord {
  ThreadFunction function;
  void* arg;
};

void* threadEntry(void* p) {
  StartRecord record = *static_cast<StartRecord*>(p);
  delete static_cast<StartRecord*>(p);
  record.function(record.arg);
  return nullptr;
}
}  // namespace

void setThreadStartHook(ThreadStartHook hook) { startHook.store(hook); }

int startThread(ThreadFunction function, void* arg, std::size_t stackSize, ThreadHandle* out) {
  ThreadStartHook hook = startHook.load();
  if (hook && !hook()) return EAGAIN;
  auto* record = new (std::nothrow) StartRecord{function, arg};
  if (!record) return ENOMEM;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stackSize > 0) {
    if (stackSize < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stackSize = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    pthread_attr_setstacksize(&attr, stackSize);
  }
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, threadEntry, record);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete record;
    return rc;
  }
  out->value = 0;
  std::memcpy(&out->value, &thread, sizeof thread);
  return 0;
}

static pthread_t toPthread(ThreadHandle h) {
  pthread_t t;
  std::memcpy(&t, &h.value, sizeof t);
  return t;
}

void joinThread(ThreadHandle thread) { pthread_join(toPthread(thread), nullptr); }
void detachThread(ThreadHandle thread) { pthread_detach(toPthread(thread)); }

void setCurrentThreadName(const char* name) {
  if (!name) return;
  char cut[16];
  std::strncpy(cut, name, sizeof cut - 1);
  cut[sizeof cut - 1] = 0;
  pthread_setname_np(pthread_self(), cut);
}

std::int64_t currentThreadId() { return static_cast<std::int64_t>(syscall(SYS_gettid)); }

int getThreadNice(std::int64_t tid, int* nice) {
  errno = 0;
  int value = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (value == -1 && errno != 0) return errno;
  *nice = value;
  return 0;
}

int setThreadNice(std::int64_t tid, int nice) {
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0) return errno;
  return 0;
}

}  // namespace QUtils::platform
