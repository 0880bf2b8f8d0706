#include "core/platform/threads.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include <pthread.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace QUtils::platform {

static_assert(sizeof(pthread_t) <= sizeof(std::uint64_t), "thread handle too small");

namespace {

struct RecursiveLock {
  std::atomic<int> word;              // 0 free, 1 held, 2 held and a thread may sleep on it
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

void futexWait(std::atomic<int>* word, int value) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void futexWakeOne(std::atomic<int>* word) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool tryTake(RecursiveLock& l) {
  int expected = 0;
  return l.word.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
}

}  // namespace

void mutexInit(void* storage) {
  RecursiveLock* l = new (storage) RecursiveLock;
  l->word.store(0, std::memory_order_relaxed);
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
  // Polls back off up to 64 pauses apart: a lock held for a moment is taken soon after it is
  // left, and the spinning threads do not keep pulling the word away from the holder.
  for (int paused = 0, step = 1; !taken && paused < spinCount; paused += step, step = step < 64 ? 2 * step : 64) {
    for (int i = 0; i < step; ++i) cpuPause();
    if (l.word.load(std::memory_order_relaxed) == 0) taken = tryTake(l);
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
  if (l.word.exchange(0, std::memory_order_release) == 2) futexWakeOne(&l.word);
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

struct EventImpl {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  bool manualReset;
  bool signalled;
};

EventImpl* eventCreate(bool manualReset) {
  auto* e = new (std::nothrow) EventImpl;
  if (!e) return nullptr;
  if (pthread_mutex_init(&e->mutex, nullptr) != 0) {
    delete e;
    return nullptr;
  }
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(&e->cond, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) {
    pthread_mutex_destroy(&e->mutex);
    delete e;
    return nullptr;
  }
  e->manualReset = manualReset;
  e->signalled = false;
  return e;
}

void eventDestroy(EventImpl* e) {
  if (!e) return;
  pthread_cond_destroy(&e->cond);
  pthread_mutex_destroy(&e->mutex);
  delete e;
}

bool eventSet(EventImpl* e) {
  if (!e) return false;
  pthread_mutex_lock(&e->mutex);
  e->signalled = true;
  if (e->manualReset)
    pthread_cond_broadcast(&e->cond);
  else
    pthread_cond_signal(&e->cond);
  pthread_mutex_unlock(&e->mutex);
  return true;
}

bool eventReset(EventImpl* e) {
  if (!e) return false;
  pthread_mutex_lock(&e->mutex);
  e->signalled = false;
  pthread_mutex_unlock(&e->mutex);
  return true;
}

bool eventWait(EventImpl* e, int ms) {
  if (!e) return true;
  pthread_mutex_lock(&e->mutex);
  bool timedOut = false;
  if (ms <= 0) {
    while (!e->signalled) pthread_cond_wait(&e->cond, &e->mutex);
  } else {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += (ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    while (!e->signalled) {
      int rc = pthread_cond_timedwait(&e->cond, &e->mutex, &deadline);
      if (rc == ETIMEDOUT) {
        timedOut = !e->signalled;
        break;
      }
      if (rc != 0 && rc != EINTR) break;  // a failed wait counts as no time-out
    }
  }
  if (!timedOut && e->signalled && !e->manualReset) e->signalled = false;
  pthread_mutex_unlock(&e->mutex);
  return !timedOut;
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
