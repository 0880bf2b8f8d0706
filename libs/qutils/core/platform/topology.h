// Processor topology from sysfs: NUMA node CPU lists, online CPUs, process and thread affinity;
// the system's count of runnable threads.
#pragma once

#include <string>
#include <vector>

#include "core/platform/threads.h"

namespace QUtils::platform {

struct NumaNodeCpus {
  int node = 0;
  std::vector<int> cpus;
};

// Tests point the sysfs root at a fake tree; null restores "/sys".
void setSysfsRoot(const char* root);
// Tests fake the process affinity; null restores the real one.
void setAffinityOverride(const std::vector<int>* cpus);

// Parses a kernel cpulist ("0-3,8,10-11"); false on malformed text.
bool parseCpuList(const std::string& text, std::vector<int>* cpus);

// The node folders under <root>/devices/system/node, by node number; false when there are none.
bool readNumaNodes(std::vector<NumaNodeCpus>* nodes);
int onlineCpuCount();
// CPUs the process may run on; false when they cannot be read.
bool processAffinity(std::vector<int>* cpus);
// 0 or an errno value.
int setThreadAffinity(ThreadHandle thread, const std::vector<int>& cpus);
// Threads of the whole system that are running or ready to run, the caller included; -1 when
// the count cannot be read.
int runnableThreadCount();

}  // namespace QUtils::platform
