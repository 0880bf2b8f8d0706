// How many worker threads the library uses by default, and thread priorities.
// QUILON_NUM_THREADS above 0 sets the count (at most 1024); otherwise, with thread affinity on,
// the CPUs of all NUMA nodes, else the online CPUs. QUILON_USE_THREAD_AFFINITY set to a value
// whose integer value is 0 (also empty or non-numeric) switches affinity off.
#pragma once

#include <cstdint>

namespace QUtils {

using ThreadId = std::int64_t;

constexpr int kMaxThreadCount = 1024;

// The count, computed on first use and fixed afterwards.
int getNumProcessors();
// Computes the count from the environment and the machine.
int countProcessors();
bool useThreadAffinity();
// The smaller of the processor count and the CPUs of the process's affinity.
int getAffinityProcessorCount();

ThreadId getCurrentThread();
// Below normal (nice +1) when low, normal (nice 0) otherwise; best effort, false when refused.
bool setThreadLowPriority(ThreadId thread, bool low);
bool isThreadLowPriority(ThreadId thread);

}  // namespace QUtils
