// System information over the platform's process and machine calls.
#include "qutils/sysinfo.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/platform/system.h"

namespace QUtils {

namespace {

// Cuts the text to size - 1 bytes, so the terminator fits. A null destination or a size below 1
// writes nothing.
void copyCut(char* destination, int size, const std::string& text) {
  if (destination == nullptr || size <= 0) return;
  size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
  std::memcpy(destination, text.data(), n);
  destination[n] = 0;
}

// The cap leaves space for roundUp: 0x7FFFFFF0 plus the 15 added for a step of 16 is exactly the
// largest int.
int toMiB(uint64_t bytes) {
  uint64_t mib = bytes >> 20;
  return mib > 0x7FFFFFF0u ? 0x7FFFFFF0 : static_cast<int>(mib);
}

// For values from 0 up: 7977 with step 16 gives 7992 / 16 = 499, and 499 * 16 = 7984.
int roundUp(int value, int step) { return (value + step - 1) / step * step; }

// Bounds for expandEnvVars, where a value may itself contain references and could otherwise grow
// or repeat without end.
const size_t expandLimit = size_t(1) << 20;
const int expandPasses = 64;

}  // namespace

// No size is passed, so destination must hold osVersionTextSize bytes.
void getOSVersionText(char* destination) {
  if (destination == nullptr) return;
  std::string text;
  if (!platform::systemVersion(text)) text = "Generic Linux";
  copyCut(destination, osVersionTextSize, text);
}

// The text is built on the first call and kept, so the returned pointer stays valid and must not
// be freed.
const char* osVersionText() {
  static const std::string text = [] {
    char buffer[osVersionTextSize];
    getOSVersionText(buffer);
    return std::string(buffer);
  }();
  return text.c_str();
}

const char* getCommandLine() {
  static const std::string text = platform::processCommandLine();
  return text.c_str();
}

int getProcessId() { return platform::processId(); }

// The first and fifth parameters are accepted but have no effect.
uintptr_t beginThread(void*, unsigned stackSize, unsigned (*start)(void*), void* argument, unsigned,
                      unsigned* threadId) {
  return platform::startThread(stackSize, start, argument, threadId);
}

int getProcessExePath(char* destination, int size, int processId) {
  if (destination != nullptr && size > 0) destination[0] = 0;
  std::string path;
  int err = platform::processExecutable(processId, path);
  // A failed lookup still counts as success for process 0, with an empty destination; for other
  // ids it returns 0.
  if (err != 0) return processId == 0 ? 1 : 0;
  copyCut(destination, size, path);
  return 1;
}

// Keeps the last slash, so "/opt/app/tool" gives "/opt/app/". A failed lookup gives an empty text
// and still returns 1.
int getExeFolder(char* destination, int size) {
  if (destination == nullptr || size <= 0) return 1;
  std::string path;
  if (platform::processExecutable(0, path) != 0) path.clear();
  size_t slash = path.rfind('/');
  if (slash != std::string::npos)
    path.resize(slash + 1);
  else if (!path.empty())
    path.resize(1);
  copyCut(destination, size, path);
  return 1;
}

// Returns -1 for an unusable destination and otherwise the platform's own code; on a lookup error
// the destination is left empty.
int getModulePath(char* destination, int size, const void* address) {
  if (destination == nullptr || size <= 0) return -1;
  destination[0] = 0;
  std::string path;
  int err = platform::moduleFile(address, path);
  if (err != 0) return err;
  copyCut(destination, size, path);
  return 0;
}

// size goes in as the capacity and comes back as the bytes used with the terminator: "HOST" gives
// "host" and 5. A name that does not fit is refused with size 0 instead of being cut.
int getComputerName(char* destination, unsigned& size) {
  std::string name;
  if (destination == nullptr || platform::hostName(name) != 0 || name.size() + 1 > size) {
    size = 0;
    return -1;
  }
  // tolower is undefined for negative values, hence the cast to unsigned char first.
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::memcpy(destination, name.c_str(), name.size() + 1);
  size = static_cast<unsigned>(name.size() + 1);
  return 0;
}

int getPhysicalMemoryMB() {
  platform::MemoryInfo info;
  if (!platform::memoryInfo(info)) return 0;
  return roundUp(toMiB(info.totalPhysical), 16);
}

int getVirtualMemoryMB() {
  platform::MemoryInfo info;
  if (!platform::memoryInfo(info)) return 0;
  return roundUp(toMiB(info.totalVirtual), 4);
}

int getAvailableMemoryMB() {
  platform::MemoryInfo info;
  if (!platform::memoryInfo(info)) return 0;
  // The tighter of the two limits decides how much can still be used.
  uint64_t available = info.availableVirtual < info.availablePhysical ? info.availableVirtual : info.availablePhysical;
  return roundUp(toMiB(available), 16);
}

// Rounds down, unlike the memory sizes above, and returns -1 when the size cannot be read.
int64_t getWorkingSetMB() {
  uint64_t bytes = 0;
  if (!platform::residentSize(bytes)) return -1;
  return static_cast<int64_t>(bytes >> 20);
}

// Returns 1 only when the whole text fits; a cut text stays in destination but returns 0.
int getWorkingSetText(char* destination, int size) {
  if (destination == nullptr || size <= 0) return 0;
  destination[0] = 0;
  int64_t mib = getWorkingSetMB();
  if (mib < 0) return 0;
  int n = std::snprintf(destination, static_cast<size_t>(size), "Working set: %lld MB", static_cast<long long>(mib));
  return n >= 0 && n < size ? 1 : 0;
}

int syncEnvironment() { return 1; }

// Null and empty values are treated alike: both reach the platform call as null.
int setEnv(const char* name, const char* value) {
  if (name == nullptr || name[0] == 0) return -1;
  return platform::envSet(name, value != nullptr && value[0] != 0 ? value : nullptr);
}

// Expands "${NAME}" from the inside out, one distinct reference per pass. The first "}" is paired
// with the nearest "${" before it, so in "${A_${B}}" with B set to "x" the first pass gives
// "${A_x}" and the next looks up A_x. Unset variables become empty.
void expandEnvVars(CharString& text) {
  for (int pass = 0; pass < expandPasses; ++pass) {
    if (text.empty()) return;
    std::string s(text.ptr());
    size_t close = s.find('}');
    if (close == std::string::npos) return;
    size_t open = s.rfind("${", close);
    if (open == std::string::npos) return;
    std::string reference = s.substr(open, close + 1 - open);
    std::string name = s.substr(open + 2, close - open - 2);
    const char* value = platform::envGet(name.c_str());
    std::string replacement = value != nullptr ? value : "";

    std::string out;
    size_t at = 0;
    for (;;) {
      size_t hit = s.find(reference, at);
      if (hit == std::string::npos) break;
      out.append(s, at, hit - at);
      out += replacement;
      at = hit + reference.size();
      // Checked while building, so many copies of a long value stop early. text then keeps the
      // result of the previous pass.
      if (out.size() > expandLimit) return;
    }
    out.append(s, at, std::string::npos);
    // An unchanged result means the value is its own reference, as with X set to "${X}", and
    // further passes would do nothing.
    if (out.size() > expandLimit || out == s) return;
    text = CharString(out.c_str());
  }
}

}  // namespace QUtils
