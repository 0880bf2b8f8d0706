// Once-per-process set-up of OpenEXR's global thread pool.
#include "qutils/image/exrthreadpool.h"

#include <OpenEXR/ImfThreading.h>

#include <atomic>

#include "qutils/criticalsection.h"

namespace {

std::atomic<bool> poolReady{false};

QUtils::CriticalSection &poolLock() {
  static QUtils::CriticalSection lock;
  return lock;
}

}  // namespace

void EnsureEXRThreadPool() {
  if (poolReady.load(std::memory_order_acquire)) return;
  QUtils::CriticalSection &lock = poolLock();
  QUtils::CriticalSectionLock guard(&lock);
  // A second caller may have waited for the lock while the first finished the set-up, so the flag
  // is read again. The lock already orders this read, which is why relaxed is enough.
  if (poolReady.load(std::memory_order_relaxed)) return;
  (void)Imf::globalThreadCount();
  poolReady.store(true, std::memory_order_release);
}
