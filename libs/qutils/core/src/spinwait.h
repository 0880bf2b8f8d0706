// Polling before a thread blocks: a worker that is handed its next share, or a caller whose run
// ends, within kSpinWaitNs is not put to sleep and woken again (a wake-up costs tens of
// microseconds on a virtual machine). Threads poll that long only while the machine has
// processors to spare for them; otherwise, and for a while after a poller found itself kept off
// its processor (a long gap between two clock reads), they poll only kShortSpinNs: on a machine
// with more runnable threads than processors a poller takes the processor from the thread it
// waits for, and a sleeper is woken sooner than a preempted poller runs again.
#pragma once

#include <cstdint>

#include "core/platform/clock.h"
#include "core/platform/threads.h"

namespace QUtils {

constexpr std::int64_t kSpinWaitNs = 100000;
constexpr std::int64_t kShortSpinNs = 2000;
constexpr std::int64_t kPreemptedGapNs = 200000;

// Processors this process may run on, read once.
int usableProcessors();

// How a thread of a run of threadCount workers polls: for how long, and whether it gives its
// processor up between rounds of polls (with a worker on every processor, the caller or a worker
// that still has its share to do may be waiting for it).
struct SpinPlan {
  std::int64_t ns;
  bool yields;
};
SpinPlan spinPlan(int threadCount, std::int64_t now);
// A poller was kept off its processor: every thread polls briefly for a while.
void noteSpinPreempted(std::int64_t now);
bool spinPreemptedSince(std::int64_t start);

// Polls ready() with a pause hint between the polls, as planned for a run of threadCount
// workers; ready()'s last answer.
template <class Ready>
bool spinWait(Ready&& ready, int threadCount) {
  constexpr int kPollsPerRound = 32;
  for (int i = 0; i < kPollsPerRound; ++i) {
    if (ready()) return true;
    platform::cpuPause();
  }
  std::int64_t start = 0;
  if (!platform::readMonotonicClock(&start)) return ready();
  const SpinPlan plan = spinPlan(threadCount, start);
  std::int64_t last = start;
  for (;;) {
    for (int i = 0; i < kPollsPerRound; ++i) {
      if (ready()) return true;
      platform::cpuPause();
    }
    if (plan.yields) platform::yieldThread();
    std::int64_t now = 0;
    if (!platform::readMonotonicClock(&now)) return ready();
    if (now - last >= kPreemptedGapNs) {
      noteSpinPreempted(now);
      return ready();
    }
    if (now - start >= plan.ns) return ready();
    if (plan.ns > kShortSpinNs && spinPreemptedSince(start)) return ready();
    last = now;
  }
}

}  // namespace QUtils
