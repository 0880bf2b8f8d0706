// Process, machine and environment calls on Linux (procfs, uname, pthreads, dladdr).
#include "core/platform/system.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace QUtils::platform {

namespace {

// Reads to the end of the stream without asking for the size, since procfs files report a size of
// 0.
bool readWholeFile(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

int readLink(const std::string& path, std::string& out) {
  std::string buffer(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return errno != 0 ? errno : EIO;
    // readlink cuts a long target silently, so a completely filled buffer counts as possibly cut
    // and is tried again at twice the size. The last try uses 2 MiB.
    if (static_cast<size_t>(n) < buffer.size()) {
      out.assign(buffer.data(), static_cast<size_t>(n));
      return 0;
    }
    if (buffer.size() > (1u << 20)) return ENAMETOOLONG;
    buffer.resize(buffer.size() * 2);
  }
}

// A value of /proc/meminfo in bytes.
bool meminfoValue(const std::string& text, const char* key, uint64_t& bytes) {
  size_t at = 0;
  size_t keyLength = std::strlen(key);
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    // The key must begin the line and be followed by a colon, so a longer name that merely starts
    // with it does not match. "MemTotal: 16 kB" yields 16384 bytes.
    if (text.compare(at, keyLength, key) == 0 && at + keyLength < text.size() && text[at + keyLength] == ':') {
      unsigned long long kib = std::strtoull(text.c_str() + at + keyLength + 1, nullptr, 10);
      bytes = static_cast<uint64_t>(kib) * 1024;
      return true;
    }
    at = end + 1;
  }
  return false;
}

// Handshake between startThread and its new thread. It lives on the starter's stack, so the new
// thread may use it only until it has released the lock with started set.
struct ThreadStart {
  unsigned (*start)(void*);
  void* argument;
  pthread_mutex_t lock;
  pthread_cond_t ready;
  bool started;
  unsigned tid;
};

void* threadMain(void* raw) {
  ThreadStart* s = static_cast<ThreadStart*>(raw);
  // Copied out first: after the unlock below the starter may return, and the record is gone.
  unsigned (*start)(void*) = s->start;
  void* argument = s->argument;
  pthread_mutex_lock(&s->lock);
  s->tid = static_cast<unsigned>(::syscall(SYS_gettid));
  s->started = true;
  pthread_cond_signal(&s->ready);
  pthread_mutex_unlock(&s->lock);
  // s belongs to the starter from here on.
  start(argument);
  return nullptr;
}

const uint64_t userAddressSpace = uint64_t(1) << 47;  // 128 TiB

}  // namespace

bool systemVersion(std::string& out) {
  struct utsname name;
  if (::uname(&name) != 0) return false;
  out = std::string(name.sysname) + " version " + name.release + ", " + name.machine;
  return true;
}

std::string processCommandLine() {
  std::string raw;
  if (!readWholeFile("/proc/self/cmdline", raw)) return std::string();
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  // The kernel separates the arguments with NUL bytes: "a\0b c\0" becomes "a b c", so blanks
  // inside an argument look like separators.
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

int processId() { return static_cast<int>(::getpid()); }

// Returns only after the new thread has stored its kernel id, which pthread_create does not
// supply. That wait also keeps the record on this stack alive while threadMain reads it.
uintptr_t startThread(unsigned stackSize, unsigned (*start)(void*), void* argument, unsigned* threadId) {
  if (start == nullptr) return 0;
  ThreadStart s;
  s.start = start;
  s.argument = argument;
  pthread_mutex_init(&s.lock, nullptr);
  pthread_cond_init(&s.ready, nullptr);
  // The wait below tests this flag rather than relying on the signal alone: the thread may signal
  // before the wait begins, and a condition wait can wake without cause.
  s.started = false;
  s.tid = 0;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize > 0) {
    // pthread_attr_setstacksize rejects sizes below the minimum, so small requests are raised to
    // it.
    size_t size = stackSize < PTHREAD_STACK_MIN ? PTHREAD_STACK_MIN : stackSize;
    pthread_attr_setstacksize(&attr, size);
  }
  pthread_t thread;
  int err = pthread_create(&thread, &attr, threadMain, &s);
  pthread_attr_destroy(&attr);
  uintptr_t handle = 0;
  if (err == 0) {
    pthread_mutex_lock(&s.lock);
    while (!s.started) pthread_cond_wait(&s.ready, &s.lock);
    pthread_mutex_unlock(&s.lock);
    handle = static_cast<uintptr_t>(thread);
    // 0 is the failure result, so a thread value of 0 is reported as 1.
    if (handle == 0) handle = 1;
    if (threadId != nullptr) *threadId = s.tid;
  }
  pthread_cond_destroy(&s.ready);
  pthread_mutex_destroy(&s.lock);
  return handle;
}

int processExecutable(int pid, std::string& out) {
  // Without an explicit pid, /proc/self names the calling process.
  std::string link = pid == 0 ? std::string("/proc/self/exe") : "/proc/" + std::to_string(pid) + "/exe";
  return readLink(link, out);
}

int moduleFile(const void* address, std::string& out) {
  // An address inside this function stands for the module this code is linked into.
  if (address == nullptr) address = reinterpret_cast<const void*>(&moduleFile);
  Dl_info info;
  struct link_map* map = nullptr;
  if (::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0) return ENOENT;
  // The main program has an empty name in the link map.
  if (map == nullptr || map->l_name == nullptr || map->l_name[0] == 0) return processExecutable(0, out);
  out = map->l_name;
  return 0;
}

int hostName(std::string& out) {
  char buffer[HOST_NAME_MAX + 2] = "";
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return errno != 0 ? errno : EIO;
  // gethostname need not terminate a name it had to cut.
  buffer[sizeof buffer - 1] = 0;
  out = buffer;
  return 0;
}

bool memoryInfo(MemoryInfo& info) {
  info = MemoryInfo();
  std::string text;
  if (!readWholeFile("/proc/meminfo", text)) return false;
  if (!meminfoValue(text, "MemTotal", info.totalPhysical)) return false;
  // Kernels that do not report MemAvailable still give MemFree, which leaves out reclaimable cache
  // and so tends to be lower.
  if (!meminfoValue(text, "MemAvailable", info.availablePhysical) &&
      !meminfoValue(text, "MemFree", info.availablePhysical))
    return false;
  struct rlimit limit;
  info.totalVirtual = userAddressSpace;
  // An address space limit counts only when it is set and smaller than the default above.
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < userAddressSpace)
    info.totalVirtual = limit.rlim_cur;
  std::string statm;
  unsigned long long pages = 0;
  // The first field of statm is the mapped size in pages. If the file cannot be read, pages stays
  // 0 and the whole space is reported as available.
  if (readWholeFile("/proc/self/statm", statm)) pages = std::strtoull(statm.c_str(), nullptr, 10);
  uint64_t used = static_cast<uint64_t>(pages) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // The values are unsigned, so the difference is taken only when it cannot wrap below zero.
  info.availableVirtual = used < info.totalVirtual ? info.totalVirtual - used : 0;
  return true;
}

bool residentSize(uint64_t& bytes) {
  std::string statm;
  if (!readWholeFile("/proc/self/statm", statm)) return false;
  unsigned long long size = 0, resident = 0;
  // The resident page count is the second field; the first is read only to get past it.
  if (std::sscanf(statm.c_str(), "%llu %llu", &size, &resident) != 2) return false;
  bytes = static_cast<uint64_t>(resident) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return true;
}

const char* envGet(const char* name) { return name != nullptr ? ::getenv(name) : nullptr; }

int envSet(const char* name, const char* value) {
  if (name == nullptr) return -1;
  // The 1 makes setenv overwrite an existing value.
  return value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
}

}  // namespace QUtils::platform
