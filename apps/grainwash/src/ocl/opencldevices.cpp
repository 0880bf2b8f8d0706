/*
 * Builds a table of devices when the manager is constructed and later resolves text queries
 * against it. Enumeration asks OpenCL for platforms and devices, composes a description for each,
 * and drops those that match the built-in exclusions. A query is lower-cased, split into
 * alternatives and words, and compared with the lower-case descriptions by the same matcher the
 * exclusions use. The entry point table must be filled before a manager is created, or no driver
 * devices are listed. Resolving a query changes the selected flags and the stored alternatives in
 * the manager, so two resolutions on one manager must not overlap.
 */
#include "ocl/opencldevices.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "ocl/openclbinding.h"
#include "qutils/numbertext.h"
#include "qutils/sysinfo.h"
#include "qutils/textsplit.h"

using QUtils::CharString;

const char *const OpenCLDeviceManager::emulationPlatformName = "orvanegroup";
const char *const OpenCLDeviceManager::emulationDeviceName = "C++/CPU";

namespace {

// Vendor queries of the bus number: NVIDIA's bus id and AMD's 24-byte topology record, whose
// signed bus byte stands at offset 21.
const cl_device_info devicePciBusIdNV = 0x4008;
const cl_device_info deviceTopologyAMD = 0x4037;
const int topologyAMDSize = 24;
const int topologyAMDBusByte = 21;

// The double quote is a separator too, so quoting does not keep words together: they are still
// matched one by one.
const char *const plainSeparators = " +\"";
const char *const indexSeparators = "{},";
// Both words must occur for a device to be dropped, and since the type word is part of the
// description, "gpu" also matches a device listed as one without that word in its name.
const char *const exclusionText = "intel gpu";
const char *const exclusionSeparators = " +";

// Stands in for a device handle of the emulation device; never passed to OpenCL.
char emulationDeviceToken;

// A driver's size answer is trusted up to this many bytes.
const size_t longestInfoText = 1 << 20;

template <class T>
void append(QUtils::Table<T> &table, const T &value) {
  table.setCount(table.count + 1);
  table[table.count - 1] = value;
}

// The last element moves into the gap.
template <class T>
void removeAt(QUtils::Table<T> &table, int index) {
  // This changes the order: removing index 0 from A, B, C leaves C, B. A loop that removes while
  // walking must look at the same index again.
  table[index] = table[table.count - 1];
  table.setCount(table.count - 1);
}

// Only the ASCII letters A to Z are changed, so the result does not depend on the locale and UTF-8
// bytes pass through intact.
CharString lowerCased(const char *text) {
  CharString result(text);
  char *p = result.getWritable();
  for (; p && *p; p++)
    if (*p >= 'A' && *p <= 'Z') *p = char(*p - 'A' + 'a');
  return result;
}

CharString indexWord(int index) {
  char word[32];
  std::snprintf(word, sizeof word, "index%d", index);
  return CharString(word);
}

// Reads a text property into a zeroed buffer of `size` bytes: a text that does not fit is cut to
// size - 1 characters, and the buffer is always terminated. Query(size, value, sizeRet) asks OpenCL.
template <class Query>
cl_int readInfoText(Query query, std::vector<char> &buffer, size_t size) {
  buffer.assign(size, 0);
  cl_int status = query(size, buffer.data(), nullptr);
  // OpenCL answers with this status when the buffer is too small for the text. The real length is
  // then asked for and the text read whole: a 700-byte name with size 512 ends up as its first 511
  // characters. Requiring needed > size also keeps the copy within the temporary buffer.
  if (status == CL_INVALID_VALUE) {
    size_t needed = 0;
    if (query(0, nullptr, &needed) == CL_SUCCESS && needed > size && needed <= longestInfoText) {
      std::vector<char> whole(needed, 0);
      status = query(needed, whole.data(), nullptr);
      if (status == CL_SUCCESS) std::memcpy(buffer.data(), whole.data(), size - 1);
    }
  }
  // A failed query leaves an empty text, so a caller may use the buffer without looking at the
  // status.
  if (status != CL_SUCCESS) buffer[0] = 0;
  buffer[size - 1] = 0;
  return status;
}

} // namespace

// The comparison is with single type values; a combination of type bits yields "unknown".
const char *deviceTypeName(int type) {
  switch (type) {
  case CL_DEVICE_TYPE_CPU:
    return "CPU";
  case CL_DEVICE_TYPE_GPU:
    return "GPU";
  case CL_DEVICE_TYPE_ACCELERATOR:
    return "ACCEL";
  default:
    return "unknown";
  }
}

// The exclusions must be parsed before the enumeration, which filters devices through them.
OpenCLDeviceManager::OpenCLDeviceManager(bool emulationDevice) : emulationDevice(emulationDevice) {
  parseQuery(exclusionText, exclusions, exclusionSeparators);
  enumerateDevices();
}

void OpenCLDeviceManager::appendIfNotExcluded(const OpenCLDeviceEntry &entry) {
  for (int i = 0; i < exclusions.count; i++)
    if (matchesAlternative(&exclusions[i], entry)) return;
  append(devices, entry);
}

// Each failure of a platform-level call ends the listing quietly with whatever has been added so
// far; a failure for one platform and type skips just that pair.
void OpenCLDeviceManager::enumerateDevices() {
  if (emulationDevice) {
    OpenCLDeviceEntry entry;
    entry.platformName = emulationPlatformName;
    entry.deviceName = emulationDeviceName;
    entry.description = emulationDeviceName;
    // This description carries no platform, type or index word, so a query for "accel" does not
    // find the device. The query "c++/cpu" does: it splits at the plus signs into "c" and "/cpu",
    // and both occur here.
    entry.lowerDescription = lowerCased(emulationDeviceName);
    entry.device = reinterpret_cast<cl_device_id>(&emulationDeviceToken);
    entry.deviceType = CL_DEVICE_TYPE_ACCELERATOR;
    entry.memoryMB = QUtils::getPhysicalMemoryMB();
    // Appended directly, past the exclusions and ahead of the driver check, so the device is at
    // index 0 even when no OpenCL library is open. The fallback in resolveDeviceQuery relies on
    // that position.
    append(devices, entry);
  }
  if (!openCL.clGetPlatformIDs) return;

  cl_uint count = 0;
  if (openCL.clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS) return;
  platformCount = int(count);
  if (count == 0) return;
  std::vector<cl_platform_id> platforms(count);
  if (openCL.clGetPlatformIDs(count, platforms.data(), nullptr) != CL_SUCCESS) return;

  // This order fixes the device indexes: within a platform, CPUs come first, then accelerators,
  // then GPUs.
  const cl_device_type types[] = {CL_DEVICE_TYPE_CPU, CL_DEVICE_TYPE_ACCELERATOR, CL_DEVICE_TYPE_GPU};
  std::vector<char> platformName, deviceName;
  for (cl_platform_id platform : platforms) {
    for (cl_device_type type : types) {
      auto platformQuery = [&](size_t size, void *value, size_t *sizeRet) {
        return openCL.clGetPlatformInfo(platform, CL_PLATFORM_NAME, size, value, sizeRet);
      };
      if (readInfoText(platformQuery, platformName, 1024) != CL_SUCCESS) continue;

      cl_uint deviceCount = 0;
      // OpenCL reports a type without devices as an error, so a failure here is an ordinary case
      // and moves on to the next type.
      if (openCL.clGetDeviceIDs(platform, type, 0, nullptr, &deviceCount) != CL_SUCCESS || deviceCount == 0)
        continue;
      std::vector<cl_device_id> ids(deviceCount);
      if (openCL.clGetDeviceIDs(platform, type, deviceCount, ids.data(), nullptr) != CL_SUCCESS) continue;

      for (cl_uint i = 0; i < deviceCount; i++) {
        cl_device_id device = ids[i];
        auto nameQuery = [&](size_t size, void *value, size_t *sizeRet) {
          return openCL.clGetDeviceInfo(device, CL_DEVICE_NAME, size, value, sizeRet);
        };
        // The status is not needed: a device whose name cannot be read is still listed, with an
        // empty name.
        readInfoText(nameQuery, deviceName, 512);

        cl_ulong memory = 0;
        if (openCL.clGetDeviceInfo(device, CL_DEVICE_GLOBAL_MEM_SIZE, sizeof memory, &memory, nullptr) !=
            CL_SUCCESS)
          memory = 0;

        // The two vendor queries are tried in turn, and a driver that knows neither leaves the bus
        // at -1.
        int bus = -1;
        cl_uint busNV = 0;
        unsigned char topology[topologyAMDSize] = {};
        if (openCL.clGetDeviceInfo(device, devicePciBusIdNV, sizeof busNV, &busNV, nullptr) == CL_SUCCESS)
          bus = int(busNV);
        else if (openCL.clGetDeviceInfo(device, deviceTopologyAMD, sizeof topology, topology, nullptr) ==
                 CL_SUCCESS)
          bus = int(static_cast<signed char>(topology[topologyAMDBusByte]));

        OpenCLDeviceEntry entry;
        entry.selected = 0;
        // Counting restarts for each platform and type, so devices of two platforms can both be
        // index 0. An excluded device still uses up its number, leaving the numbers of the others
        // unchanged.
        entry.indexWithinType = int(i);
        entry.deviceType = int(type);
        entry.device = device;
        entry.platform = platform;
        // Bytes to MiB: 8589934592 becomes 8192. A failed memory query shows up as 0.
        entry.memoryMB = int(memory >> 20);
        entry.pciBus = bus;
        entry.platformName = platformName.data();
        entry.deviceName = deviceName.data();
        CharString description(platformName.data());
        description.append(" ");
        description.append(deviceName.data());
        description.append(" ");
        description.append(deviceTypeName(int(type)));
        description.append(" ");
        description.append(indexWord(int(i)));
        entry.description = description;
        entry.lowerDescription = lowerCased(description.ptr());
        // The filter reads lowerDescription, so this has to come after it is set.
        appendIfNotExcluded(entry);
      }
    }
  }
}

// With the plain separators, "GPU index0;cpu" gives two alternatives, the first with the words
// "gpu" and "index0", the second with "cpu". Earlier contents of the table are discarded.
void OpenCLDeviceManager::parseQuery(const char *text, DeviceQuery &alternatives, const char *separators) {
  alternatives.setCount(0);
  CharString lower = lowerCased(text);
  QUtils::Table<CharString> pieces;
  QUtils::splitString(lower.ptr(), ";", pieces, 0);
  for (int i = 0; i < pieces.count; i++) {
    DeviceQueryAlternative words;
    QUtils::splitString(pieces[i].ptr(), separators, words, 0);
    append(alternatives, words);
  }
  // The index advances only past an alternative that is kept, because a removal puts an unexamined
  // one in its place.
  for (int i = 0; i < alternatives.count;) {
    if (alternatives[i].count == 0)
      removeAt(alternatives, i);
    else
      i++;
  }
}

// The position of a flag, counted from the first number, is the device index. "{gtx,0,1,1}" has
// its first number at word 1 and flags set at words 2 and 3, so it becomes "gtx index1" and "gtx
// index2".
void OpenCLDeviceManager::parseIndexQuery(DeviceQuery &alternatives) {
  // Alternatives made for the second and later flags join the table at the end, unexamined.
  DeviceQuery added;
  for (int i = 0; i < alternatives.count;) {
    DeviceQueryAlternative &words = alternatives[i];
    int firstNumber = -1;
    QUtils::Table<int> flagged;
    // The first word is never taken as a flag, so a device name that is a plain number works:
    // "{1080,1}" becomes "1080 index0".
    for (int w = 1; w < words.count; w++) {
      int value = 0;
      if (!QUtils::parseInt(value, words[w].ptr())) continue;
      if (firstNumber < 0) firstNumber = w;
      // Numbers other than 1 select nothing but still hold their place in the count.
      if (value == 1) append(flagged, w - firstNumber);
    }
    if (firstNumber < 0 || flagged.count == 0) {
      removeAt(alternatives, i);
      continue;
    }
    // Cutting the flags off first lets each further alternative start as a copy of the bare words.
    // The word for the first flag is appended after that loop for the same reason; otherwise the
    // copies would carry two index words.
    words.setCount(firstNumber);
    for (int k = 1; k < flagged.count; k++) {
      DeviceQueryAlternative more = words;
      append(more, indexWord(flagged[k]));
      // Collected separately because words refers to an element of alternatives, which must not
      // grow while that reference is in use.
      append(added, more);
    }
    append(words, indexWord(flagged[0]));
    i++;
  }
  for (int i = 0; i < added.count; i++)
    append(alternatives, added[i]);
}

// Words are found as substrings in any order, so "tx" matches inside "gtx". The entry side is
// already lower-case, and the words must be as well.
bool OpenCLDeviceManager::matchesAlternative(const DeviceQueryAlternative *alternative,
                                             const OpenCLDeviceEntry &entry) {
  if (!alternative) return false;
  const char *description = entry.lowerDescription.ptr();
  if (!description) description = "";
  for (int i = 0; i < alternative->count; i++) {
    const char *word = (*alternative)[i].ptr();
    if (word && !std::strstr(description, word)) return false;
  }
  return true;
}

namespace QUtils::GPUStats {

// A return of 1 does not promise a selection: without fallback, a query that matches nothing also
// returns 1, with the selection empty. A null manager gives an empty selection and returns 0 or 1
// according to fallback.
int resolveDeviceQuery(OpenCLDeviceManager *manager, const char *query, DeviceSelection &selection, bool fallback,
                       ProgressCallback *sink) {
  selection.setCount(0);
  if (!manager) return fallback ? 0 : 1;
  DeviceQuery &alternatives = manager->lastQuery();
  alternatives.freeMem();
  const int count = manager->getDeviceCount();
  for (int d = 0; d < count; d++)
    manager->getDevice(d).selected = 0;

  if (query) {
    // The first character decides for the whole query, so in "{gtx,1};cpu" the second part is read
    // in index form too and dropped for having no flag.
    if (query[0] == '{') {
      OpenCLDeviceManager::parseQuery(query, alternatives, indexSeparators);
      OpenCLDeviceManager::parseIndexQuery(alternatives);
    } else {
      OpenCLDeviceManager::parseQuery(query, alternatives, plainSeparators);
    }
  }
  // Alternatives form the outer loop so that the query's order sets the selection's order: with a
  // CPU at 0 and a GPU at 1, "gpu;cpu" selects 1, then 0.
  for (int a = 0; a < alternatives.count; a++) {
    for (int d = 0; d < count; d++) {
      OpenCLDeviceEntry &entry = manager->getDevice(d);
      // The selected flag keeps a device matched by several alternatives at its first position;
      // this is why the flags are reset before matching.
      if (entry.selected || !OpenCLDeviceManager::matchesAlternative(&alternatives[a], entry)) continue;
      append(selection, d);
      entry.selected = 1;
    }
  }
  if (selection.count > 0 || !fallback) return 1;

  if (sink) {
    if (query && *query) sink->info("Query \"%s\" matched no devices!", query);
    sink->info("Using all available OpenCL devices!\n");
  }
  for (int d = 0; d < count; d++) {
    OpenCLDeviceEntry &entry = manager->getDevice(d);
    // The emulation device is passed over here, so it takes part only when a query matches it. If
    // it is the sole device, the selection stays empty.
    if (d == 0 && manager->hasEmulationDevice() && entry.lowerDescription == CharString("c++/cpu") &&
        entry.platformName == CharString(OpenCLDeviceManager::emulationPlatformName))
      continue;
    append(selection, d);
    entry.selected = 1;
  }
  return 0;
}

} // namespace QUtils::GPUStats
