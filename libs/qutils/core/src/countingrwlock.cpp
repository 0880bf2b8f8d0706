/*
 * Spins on a single counter: a reader adds 1 and a writer subtracts 10000, so a negative value
 * keeps readers out. A writer needs to find exactly 0. A failed attempt takes back its own change
 * before it pauses.
 */
#include "qutils/countingrwlock.h"

#include "core/src/spinbackoff.h"

namespace QUtils {

namespace {
constexpr std::int32_t kWriter = 10000;
}

void CountingRWLock::lockWrite() {
  SpinBackoff backoff;
  while (word.fetch_add(-kWriter) != 0) {
    word.fetch_add(kWriter);
    backoff.pause();
  }
}

std::int32_t CountingRWLock::unlockWrite() { return word.fetch_add(kWriter); }

std::int32_t CountingRWLock::lockRead() {
  std::int32_t now = word.fetch_add(1) + 1;
  if (now >= 0) return now;
  SpinBackoff backoff;
  while (now < 0) {
    word.fetch_add(-1);
    backoff.pause();
    now = word.fetch_add(1) + 1;
  }
  return now;
}

std::int32_t CountingRWLock::unlockRead() { return word.fetch_add(-1); }

}  // namespace QUtils
