// Thin wrappers over pthreads for the lock, event and thread-manager code:
// recursive mutexes in caller storage, events, thread start/name/priority, yield and sleep.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QUtils::platform {

// Storage a recursive mutex needs; callers embed it by value.
constexpr std::size_t kMutexStorageSize = 48;

// A recursive lock on one futex word. A thread that finds it held polls it, pausing between the
// polls, for up to spinCount pauses before it sleeps, unless another thread is polling already,
// in which case it sleeps at once; polls only read, so that the holder keeps the word in its cache.
void mutexInit(void* storage);
void mutexDestroy(void* storage);
void mutexLock(void* storage, int spinCount);
bool mutexTryLock(void* storage);
void mutexUnlock(void* storage);

// Processor pause hint for spin loops.
inline void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void yieldThread();
void sleepMs(int ms);

// Manual- or auto-reset events on a futex word.
struct EventImpl;
EventImpl* eventCreate(bool manualReset);  // null when it cannot be made
void eventDestroy(EventImpl* event);
bool eventSet(EventImpl* event);
bool eventReset(EventImpl* event);
// ms <= 0 waits without time-out. Returns false only on a time-out.
bool eventWait(EventImpl* event, int ms);

struct ThreadHandle {
  std::uint64_t value = 0;
};
using ThreadFunction = void (*)(void* arg);

// Starts a joinable thread; stackSize 0 takes the default. 0 or an errno value.
int startThread(ThreadFunction function, void* arg, std::size_t stackSize, ThreadHandle* out);
void joinThread(ThreadHandle thread);
void detachThread(ThreadHandle thread);

// Lets tests make thread starts fail: while the hook answers false, startThread fails with EAGAIN.
using ThreadStartHook = bool (*)();
void setThreadStartHook(ThreadStartHook hook);

// Names the calling thread (cut to 15 bytes, as the kernel keeps it).
void setCurrentThreadName(const char* name);

std::int64_t currentThreadId();
// Nice value of a thread id; 0 or an errno value.
int getThreadNice(std::int64_t tid, int* nice);
int setThreadNice(std::int64_t tid, int nice);

}  // namespace QUtils::platform
