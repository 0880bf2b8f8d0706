/*
 * Sets up and tears down the devices behind the denoiser. init calls pickDevices, which creates
 * the manager, the selection and the device array, and then loadKernel, which passes the embedded
 * source to buildKernels. The order matters because a build needs each device's context. Under
 * emulation there is a single device without OpenCL objects, and the build step is skipped.
 */
#include "ocl/ocldenoiseimpl.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "denoise/denoiseimage.h"
#include "ocl/embeddedfile.h"
#include "ocl/gpustats.h"
#include "ocl/openclbinding.h"
#include "qutils/interfaces/progress.h"

namespace {

const char *const loadKernelName = "OCLDenoiseImpl::loadKernel";

} // namespace

OCLDenoiseImpl::~OCLDenoiseImpl() { release(); }

// Text that is not a number yields 0, the same as an unset variable. The clamp matters where long
// is wider than int: 5000000000 becomes INT_MAX instead of being truncated, possibly to 0.
int OCLDenoiseImpl::cpuEmulationRequested() {
  const char *value = std::getenv("QUILON_DENOISE_USE_CPU");
  if (!value) return 0;
  const long n = std::strtol(value, nullptr, 10);
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return int(n);
}

// Emulated devices never get a program, so this stays false for them and a repeated init chooses
// the device again.
bool OCLDenoiseImpl::allDevicesBuilt() const {
  if (deviceCount < 1) return false;
  for (int i = 0; i < deviceCount; i++)
    if (!devices[i].program || !devices[i].regionKernel || !devices[i].pointerKernel) return false;
  return true;
}

QUtils::ErrorChain OCLDenoiseImpl::init(int mode, const QUtils::CharString &query, float constant,
                                        QUtils::ProgressCallback *sink) {
  if (allDevicesBuilt()) return QUtils::ErrorChain();
  transformConstant = constant;
  progress = sink;
  delete resultImage;
  resultImage = nullptr;

  QUtils::CharString deviceQuery = query;
  // The variable replaces the caller's query whenever it is set, even to an empty text.
  if (const char *value = std::getenv("QUILON_OCL_DENOISER_DEVICES")) {
    if (sink) sink->info("Grainwash: Using query \"%s\" from QUILON_OCL_DENOISER_DEVICES env var", value);
    deviceQuery = value;
  }
  const int emulation = cpuEmulationRequested();
  QUtils::ErrorChain result = pickDevices(mode, deviceQuery);
  if (!result.isError() && emulation == 0) result = loadKernel();
  if (emulation != 0 && sink)
    sink->warning("Grainwash: Using %s CPU emulation!", emulation == -1 ? "multi-threaded" : "single-threaded");
  return result;
}

QUtils::ErrorChain OCLDenoiseImpl::pickDevices(int mode, const QUtils::CharString &query) {
  const int emulation = cpuEmulationRequested();
  // A repeated choice starts afresh: what an earlier one made is released first.
  delete[] devices;
  // The devices go before the manager because each one points at an entry the manager holds.
  devices = nullptr;
  deviceCount = 0;
  delete deviceManager;
  deviceManager = new OpenCLDeviceManager(false);
  deviceSelection.count = 0;

  if (emulation == 0) {
    QUtils::ErrorChain err =
        QUtils::GPUStats::pickBestOpenCLDevices(deviceSelection, deviceManager, query, progress);
    if (err.isError()) return err;
    if (deviceSelection.count < 1)
      return QUtils::makeError("OCLDenoiseImpl::pickDevices", 1, "No OpenCL devices found");
  }

  // Every mode other than 2 takes just the first selected device, and emulation always uses one.
  const int count = mode == 2 && emulation == 0 ? deviceSelection.count : 1;
  devices = new OCLDevice[count];
  deviceCount = count;
  if (emulation != 0) {
    devices[0].createContext(nullptr, transformConstant, progress);
    return QUtils::ErrorChain();
  }
  for (int i = 0; i < count; i++) {
    // The index i counts the chosen devices, while deviceSelection[i] is the manager's index; with
    // a selection of 2 and 0, devices[0] runs on entry 2.
    OpenCLDeviceEntry &entry = deviceManager->getDevice(deviceSelection[i]);
    devices[i].createContext(&entry, transformConstant, progress);
    if (!progress) continue;
    progress->info("Grainwash: Using device %d: %s", deviceSelection[i], entry.deviceName.ptr() ? entry.deviceName.ptr() : "");
    // One byte past what the driver may fill, so the text always ends.
    char version[33] = {};
    // A failed query merely leaves out the log line.
    if (openCL.clGetDeviceInfo(entry.device, CL_DRIVER_VERSION, 32, version, nullptr) == CL_SUCCESS)
      progress->info("Grainwash: Driver version %s\n", version);
  }
  return QUtils::ErrorChain();
}

QUtils::CharString OCLDenoiseImpl::getKernelSource(const char *baseName, const char *extension) {
  const std::string name = std::string(baseName ? baseName : "") + (extension ? extension : "");
  uint32_t length = 0;
  const unsigned char *data = findEmbeddedFile(name.c_str(), &length);
  return unscrambleEmbeddedFile(data, length, embeddedFileKey);
}

QUtils::ErrorChain OCLDenoiseImpl::loadKernel() { return buildKernels(getKernelSource("denoiser_kernel", ".cl")); }

QUtils::ErrorChain OCLDenoiseImpl::buildKernels(const QUtils::CharString &source) {
  if (source.empty()) return QUtils::makeError(loadKernelName, -1, "Invalid or zero length OpenCL source");
  QUtils::CharString combined;
  bool failed = false;
  for (int i = 0; i < deviceCount; i++) {
    QUtils::ErrorChain err = devices[i].loadKernel(source.ptr(), size_t(source.length()), QUtils::CharString());
    // A failure does not stop the loop, so one error names each failing device, as in "Device 0:
    // ..., device 2: ...".
    if (!err.isError()) continue;
    char prefix[128];
    std::snprintf(prefix, sizeof prefix, failed ? ", device %i: " : "Device %i: ", i);
    combined.append(prefix);
    combined.append(QUtils::errorToString(err));
    failed = true;
  }
  // Passed as an argument because build logs may contain percent signs, which a format string
  // would interpret.
  if (failed) return QUtils::makeError(loadKernelName, -1, "%s", combined.ptr());
  return QUtils::ErrorChain();
}

// Devices are released while the manager's entries still exist. Pointers and the count are reset
// together, so a second call, such as the destructor's after an explicit release, finds nothing to
// free and a later init starts afresh.
void OCLDenoiseImpl::release() {
  delete resultImage;
  resultImage = nullptr;
  for (int i = 0; i < deviceCount; i++)
    devices[i].release();
  delete[] devices;
  devices = nullptr;
  deviceCount = 0;
  delete deviceManager;
  deviceManager = nullptr;
  transformConstant = 0.0f;
  progress = nullptr;
}
