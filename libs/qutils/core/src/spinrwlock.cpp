/*
 * Packs a reader count, an owner bit and a waiting bit into one atomic word. A blocked writer sets
 * the waiting bit, which stops new readers while the present ones drain. A thread must therefore
 * not nest read locks.
 */
#include "qutils/spinrwlock.h"

#include "core/platform/threads.h"
#include "core/src/spinbackoff.h"

namespace QUtils {

void SpinRWLock::lockWrite() {
  SpinBackoff backoff;
  for (;;) {
    std::uint32_t v = word.load(std::memory_order_relaxed);
    if ((v & ~kWaiting) == 0) {
      // Also clears the waiting bit; other waiting writers set it again.
      if (word.compare_exchange_strong(v, kOwner)) return;
    } else if (!(v & kWaiting)) {
      word.compare_exchange_strong(v, v | kWaiting);
    }
    backoff.pause();
  }
}

void SpinRWLock::unlockWrite() {
  // Everything but the waiting bit goes, in one atomic step.
  word.fetch_and(kWaiting);
}

void SpinRWLock::lockRead() {
  SpinBackoff backoff;
  for (;;) {
    std::uint32_t v = word.load(std::memory_order_relaxed);
    if ((v & (kOwner | kWaiting)) == 0 && word.compare_exchange_strong(v, v + 1)) return;
    backoff.pause();
  }
}

void SpinRWLock::unlockRead() {
  SpinBackoff backoff;
  for (;;) {
    std::uint32_t v = word.load(std::memory_order_relaxed);
    // Without readers there is nothing to subtract, so the count cannot wrap.
    if ((v & kReaders) == 0) return;
    if (word.compare_exchange_strong(v, ((v & kReaders) - 1) | (v & kWaiting))) return;
    backoff.pause();
  }
}

}  // namespace QUtils
