/*
 * Reads the NUMA layout from sysfs, CPU affinity from the scheduler and the number of runnable
 * threads from procfs. The node reader lists the node folders under a root that can be replaced,
 * and passes each cpulist text to the list parser. The root and the affinity override are shared
 * state behind one mutex, so they can be changed while other threads query. Setting a thread's
 * affinity does not touch the override.
 */
#include "core/platform/topology.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace QUtils::platform {

namespace {
std::mutex overrideMutex;  // guards the two test overrides
std::string sysfsRoot = "/sys";
std::optional<std::vector<int>> affinityOverride;

std::string currentRoot() {
  std::lock_guard<std::mutex> guard(overrideMutex);
  return sysfsRoot;
}

// Reads digits from pos and leaves pos behind them; false when there is none. The limit of 1048576
// stops the value long before it could overflow.
bool parseNumber(const std::string& text, std::size_t& pos, int& value) {
  std::size_t start = pos;
  long v = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    v = v * 10 + (text[pos] - '0');
    if (v > 1 << 20) return false;
    ++pos;
  }
  value = static_cast<int>(v);
  return pos > start;
}
}  // namespace

void setSysfsRoot(const char* root) {
  std::lock_guard<std::mutex> guard(overrideMutex);
  sysfsRoot = root ? root : "/sys";
}

void setAffinityOverride(const std::vector<int>* cpus) {
  std::lock_guard<std::mutex> guard(overrideMutex);
  if (cpus)
    affinityOverride = *cpus;
  else
    affinityOverride.reset();
}

// "0-2,5,2" gives 0, 1, 2, 5: sorted, with duplicates removed. Empty text is valid and gives an
// empty list, as for a node without CPUs. After a false return the list may hold the part read so
// far.
bool parseCpuList(const std::string& text, std::vector<int>* cpus) {
  cpus->clear();
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ' || t.back() == '\r')) t.pop_back();
  std::size_t pos = 0;
  while (pos < t.size()) {
    int first, last;
    if (!parseNumber(t, pos, first)) return false;
    last = first;
    if (pos < t.size() && t[pos] == '-') {
      ++pos;
      if (!parseNumber(t, pos, last) || last < first) return false;
    }
    for (int c = first; c <= last; ++c) cpus->push_back(c);
    if (pos < t.size()) {
      if (t[pos] != ',') return false;
      ++pos;
    }
  }
  std::sort(cpus->begin(), cpus->end());
  cpus->erase(std::unique(cpus->begin(), cpus->end()), cpus->end());
  return true;
}

bool readNumaNodes(std::vector<NumaNodeCpus>* nodes) {
  nodes->clear();
  std::string base = currentRoot() + "/devices/system/node";
  DIR* dir = opendir(base.c_str());
  if (!dir) return false;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strncmp(name, "node", 4) != 0 || name[4] < '0' || name[4] > '9') continue;
    char* end = nullptr;
    long number = std::strtol(name + 4, &end, 10);
    // The whole rest of the name must be the number, so "node1x" is skipped.
    if (*end != 0 || number < 0 || number > 65535) continue;
    std::ifstream file(base + "/" + name + "/cpulist");
    if (!file) continue;
    std::stringstream text;
    text << file.rdbuf();
    NumaNodeCpus node;
    node.node = static_cast<int>(number);
    if (!parseCpuList(text.str(), &node.cpus)) continue;
    nodes->push_back(std::move(node));
  }
  closedir(dir);
  // readdir returns entries in no particular order.
  std::sort(nodes->begin(), nodes->end(),
            [](const NumaNodeCpus& a, const NumaNodeCpus& b) { return a.node < b.node; });
  return !nodes->empty();
}

int onlineCpuCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

bool processAffinity(std::vector<int>* cpus) {
  {
    std::lock_guard<std::mutex> guard(overrideMutex);
    if (affinityOverride) {
      *cpus = *affinityOverride;
      return true;
    }
  }
  cpus->clear();
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus->push_back(c);
  return true;
}

int setThreadAffinity(ThreadHandle thread, const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Numbers outside the fixed-size set are dropped, since CPU_SET must not be given them.
  for (int c : cpus)
    if (c >= 0 && c < CPU_SETSIZE) CPU_SET(c, &set);
  pthread_t t;
  // Undoes the copy startThread makes when it stores the pthread_t bytes in the handle.
  std::memcpy(&t, &thread.value, sizeof t);
  return pthread_setaffinity_np(t, sizeof set, &set);
}

int runnableThreadCount() {
  // The fourth field of /proc/loadavg: "running/total".
  static const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  // Reading at offset 0 gets fresh figures each time and moves no shared file position, so threads
  // can use the one descriptor together.
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return -1;
  text[n] = 0;
  const char* p = text;
  for (int field = 0; field < 3; ++field) {
    p = std::strchr(p, ' ');
    if (!p) return -1;
    ++p;
  }
  char* end = nullptr;
  long running = std::strtol(p, &end, 10);
  // For "0.10 0.20 0.30 2/345 678" p stands at "2/345", and the result is 2.
  if (end == p || *end != '/' || running < 0 || running > 1000000) return -1;
  return static_cast<int>(running);
}

}  // namespace QUtils::platform
