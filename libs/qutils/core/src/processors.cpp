/*
 * Decides how many threads to use and adjusts thread priority. The count comes from
 * QUILON_NUM_THREADS if that is positive, else from the processors of the NUMA nodes when affinity
 * is enabled, else from the online processors, with kMaxThreadCount as the upper limit.
 * getNumProcessors() keeps the first result for the life of the process, while the affinity count
 * is read anew on each call.
 */
#include "qutils/processors.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include "core/platform/threads.h"
#include "core/platform/topology.h"
#include "qutils/debugprint.h"

namespace QUtils {

namespace {
// Decimal value the way the C library's string-to-integer conversion reads it, saturated.
long long parseEnvInt(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long value = 0;
  while (*text >= '0' && *text <= '9') {
    // Further digits are skipped once the value reaches 1000000000000, which keeps the
    // multiplication from overflowing.
    if (value < 1000000000000LL) value = value * 10 + (*text - '0');
    ++text;
  }
  return negative ? -value : value;
}
}  // namespace

bool useThreadAffinity() {
  const char* value = std::getenv("QUILON_USE_THREAD_AFFINITY");
  // Affinity is on when the variable is unset; text without a leading number, such as "off", reads
  // as 0 and turns it off.
  return !value || parseEnvInt(value) != 0;
}

int countProcessors() {
  if (const char* value = std::getenv("QUILON_NUM_THREADS")) {
    long long n = parseEnvInt(value);
    if (n > kMaxThreadCount) {
      debugPrintf("[QUtils::countProcessors] QUILON_NUM_THREADS=%s is above %i, using %i threads\n", value,
                  kMaxThreadCount, kMaxThreadCount);
      return kMaxThreadCount;
    }
    // Zero and negative values are ignored and fall through to detection.
    if (n > 0) return static_cast<int>(n);
  }
  if (useThreadAffinity()) {
    std::vector<platform::NumaNodeCpus> nodes;
    if (platform::readNumaNodes(&nodes)) {
      long long total = 0;
      for (const auto& node : nodes) total += static_cast<long long>(node.cpus.size());
      if (total > 0) return total > kMaxThreadCount ? kMaxThreadCount : static_cast<int>(total);
    }
  }
  int online = platform::onlineCpuCount();
  return online > kMaxThreadCount ? kMaxThreadCount : online;
}

int getNumProcessors() {
  // Initialised once, even with several threads calling, so later changes to the environment have
  // no effect.
  static const int count = countProcessors();
  return count;
}

int getAffinityProcessorCount() {
  int count = getNumProcessors();
  std::vector<int> cpus;
  if (!platform::processAffinity(&cpus) || cpus.empty()) return count;
  // The smaller count wins: with 16 processors counted and an affinity of 4, the answer is 4.
  return static_cast<int>(cpus.size()) < count ? static_cast<int>(cpus.size()) : count;
}

ThreadId getCurrentThread() { return platform::currentThreadId(); }

bool setThreadLowPriority(ThreadId thread, bool low) {
  int rc = platform::setThreadNice(thread, low ? 1 : 0);
  // Only a failed return to normal is logged, as lowering the nice value can need privileges that
  // raising it does not.
  if (rc != 0 && !low)
    debugPrintf("[QUtils::setThreadLowPriority] Could not restore normal priority of thread %lld (%i)\n",
                static_cast<long long>(thread), rc);
  return rc == 0;
}

bool isThreadLowPriority(ThreadId thread) {
  int nice = 0;
  // A failed query reads as normal priority.
  return platform::getThreadNice(thread, &nice) == 0 && nice > 0;
}

}  // namespace QUtils
