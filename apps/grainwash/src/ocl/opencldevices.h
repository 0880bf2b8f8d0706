// The list of every OpenCL device of every platform, each with a one-line description, and the
// device query language that turns a user's text into an ordered selection of device indexes.
#pragma once

#include "ocl/openclapi.h"
#include "qutils/charstring.h"
#include "qutils/interfaces/progress.h"
#include "qutils/table.h"

// One listed device.
struct OpenCLDeviceEntry {
  QUtils::CharString platformName;
  QUtils::CharString deviceName;
  // The description lower-cased: the text queries are matched against.
  QUtils::CharString lowerDescription;
  // "<platform> <device> <type word> index<n>".
  QUtils::CharString description;
  cl_device_id device = nullptr;
  cl_platform_id platform = nullptr;
  // 1 when the last query resolution chose this device.
  int selected = 0;
  // Position among the platform's devices of the type it was listed under, from 0.
  int indexWithinType = 0;
  // CL_DEVICE_TYPE_CPU (2), _GPU (4) or _ACCELERATOR (8).
  int deviceType = 0;
  // Global memory in MiB.
  int memoryMB = 0;
  // PCI bus, -1 when the device reports none.
  int pciBus = -1;
};

// A query alternative: words that must all occur in a description.
using DeviceQueryAlternative = QUtils::Table<QUtils::CharString>;
using DeviceQuery = QUtils::Table<DeviceQueryAlternative>;
// Device indexes in selection order.
using DeviceSelection = QUtils::Table<int>;

// The type word of a device type: "CPU", "GPU", "ACCEL" or "unknown".
const char *deviceTypeName(int type);

class OpenCLDeviceManager {
public:
  // Lists the devices; with the flag the list starts with the host emulation device.
  explicit OpenCLDeviceManager(bool emulationDevice);

  OpenCLDeviceManager(const OpenCLDeviceManager &) = delete;
  OpenCLDeviceManager &operator=(const OpenCLDeviceManager &) = delete;

  int getDeviceCount() const { return devices.count; }
  // No range check: indexes come from a selection.
  OpenCLDeviceEntry &getDevice(int index) { return devices[index]; }
  bool hasEmulationDevice() const { return emulationDevice; }

  // Fills alternatives from a query: lower-cased, split at ';' into alternatives and each at the
  // separator characters into words; alternatives without words are removed (the last one moves
  // into the gap).
  static void parseQuery(const char *text, DeviceQuery &alternatives, const char *separators);
  // Rewrites alternatives of the index form "{words,flag,flag,...}" into words plus "index<n>", one
  // alternative per flag equal to 1; an alternative without such a flag is removed.
  static void parseIndexQuery(DeviceQuery &alternatives);
  // False for a null alternative, true for one without words, else true when every word occurs in
  // the entry's lower-case description.
  static bool matchesAlternative(const DeviceQueryAlternative *alternative, const OpenCLDeviceEntry &entry);

  // The alternatives of the last resolved query.
  DeviceQuery &lastQuery() { return queryAlternatives; }

  // Platform name and description texts of the host emulation device.
  static const char *const emulationPlatformName;
  static const char *const emulationDeviceName;

private:
  void enumerateDevices();
  void appendIfNotExcluded(const OpenCLDeviceEntry &entry);

  DeviceQuery exclusions;
  bool emulationDevice;
  int platformCount = 0;
  QUtils::Table<OpenCLDeviceEntry> devices;
  DeviceQuery queryAlternatives;
};

namespace QUtils::GPUStats {

// Fills the selection with the devices the query matches: alternatives in order, within each the
// devices in list order, each device once. Returns 1; when nothing matched and fallback is set,
// selects every device (without the emulation device) and returns 0, saying so through the sink.
int resolveDeviceQuery(OpenCLDeviceManager *manager, const char *query, DeviceSelection &selection, bool fallback,
                       ProgressCallback *sink);

} // namespace QUtils::GPUStats
