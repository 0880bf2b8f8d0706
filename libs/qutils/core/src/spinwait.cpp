#include "core/src/spinwait.h"

#include <atomic>
#include <vector>

#include "core/platform/topology.h"

namespace QUtils {

namespace {
constexpr std::int64_t kLoadSampleNs = 10000000;
constexpr std::int64_t kPreemptedPeriodNs = 50000000;

// End of the short-polling period after a preemption.
std::atomic<std::int64_t> preemptedUntil{0};
// When the runnable threads of the system were last counted, and the count (-1: unknown).
std::atomic<std::int64_t> loadSampledAt{-kLoadSampleNs};
std::atomic<int> runnableThreads{-1};

int runnableNow(std::int64_t now) {
  std::int64_t at = loadSampledAt.load(std::memory_order_relaxed);
  // One thread reads the count; the others take the last one.
  if (now - at >= kLoadSampleNs && loadSampledAt.compare_exchange_strong(at, now, std::memory_order_relaxed))
    runnableThreads.store(platform::runnableThreadCount(), std::memory_order_relaxed);
  return runnableThreads.load(std::memory_order_relaxed);
}
}  // namespace

int usableProcessors() {
  static const int count = [] {
    std::vector<int> cpus;
    if (platform::processAffinity(&cpus) && !cpus.empty()) return static_cast<int>(cpus.size());
    return platform::onlineCpuCount();
  }();
  return count;
}

SpinPlan spinPlan(int threadCount, std::int64_t now) {
  const SpinPlan brief{kShortSpinNs, false};
  if (now < preemptedUntil.load(std::memory_order_relaxed)) return brief;
  // The run's own threads (its workers and the caller) may all be runnable; more than a quarter
  // of the processors taken by other threads leaves no room for polling.
  const int cpus = usableProcessors();
  const int runnable = runnableNow(now);
  if (runnable >= 0 && runnable - (threadCount + 1) > cpus / 4) return brief;
  return {kSpinWaitNs, threadCount >= cpus};
}

void noteSpinPreempted(std::int64_t now) { preemptedUntil.store(now + kPreemptedPeriodNs, std::memory_order_relaxed); }

bool spinPreemptedSince(std::int64_t start) { return preemptedUntil.load(std::memory_order_relaxed) > start; }

}  // namespace QUtils
