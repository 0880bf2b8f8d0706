// Brief spinning before a thread blocks: a worker that is handed its next share, or a caller whose
// run ends, within a couple of microseconds is not put to sleep and woken again. The spin is kept
// that short because longer spins (50 us was tried) cost several times over on an oversubscribed
// machine and gained nothing measurable on a virtual one.
#pragma once

#include <cstdint>

#include "core/platform/clock.h"
#include "core/platform/threads.h"

namespace QUtils {

constexpr std::int64_t kSpinWaitNs = 2000;

// Polls ready() with a pause hint between the polls for at most kSpinWaitNs; its last answer.
template <class Ready>
bool spinBriefly(Ready&& ready) {
  constexpr int kPollsPerClockRead = 32;
  std::int64_t start = 0;
  bool timed = false;
  for (;;) {
    for (int i = 0; i < kPollsPerClockRead; ++i) {
      if (ready()) return true;
      platform::cpuPause();
    }
    std::int64_t now = 0;
    if (!platform::readMonotonicClock(&now)) return ready();
    if (!timed) {
      start = now;
      timed = true;
    } else if (now - start >= kSpinWaitNs) {
      return ready();
    }
  }
}

}  // namespace QUtils
