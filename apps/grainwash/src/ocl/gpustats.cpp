/*
 * Reads each candidate device's figures through clGetDeviceInfo and narrows the candidates to the
 * devices worth using. A query that matches something ends the choice early, and so does a single
 * candidate; otherwise the figures become a rating and weak devices drop out. While rating, the
 * selection and the stats table run in parallel by index, so a removal or swap in one must be
 * repeated in the other.
 */
#include "ocl/gpustats.h"

#include <cstring>
#include <utility>

#include "ocl/openclbinding.h"
#include "ocl/openclerrors.h"
#include "ocl/vendorprobes.h"

namespace QUtils::GPAPI {

namespace {

// The size passed is that of T, so the variable must have the type OpenCL defines for the figure;
// one that is too small makes the query fail.
template <class T>
cl_int readDeviceValue(cl_device_id device, cl_device_info what, T &value) {
  return openCL.clGetDeviceInfo(device, what, sizeof value, &value, nullptr);
}

} // namespace

ErrorChain getDeviceStats(const OpenCLDeviceEntry &entry, DeviceStats &stats) {
  // Values go into locals first, so a failed query leaves stats untouched.
  cl_ulong maxAllocation = 0, localMemory = 0, globalMemory = 0;
  cl_uint clock = 0, units = 0;
  cl_int status = readDeviceValue(entry.device, CL_DEVICE_MAX_MEM_ALLOC_SIZE, maxAllocation);
  if (status == CL_SUCCESS) status = readDeviceValue(entry.device, CL_DEVICE_MAX_CLOCK_FREQUENCY, clock);
  if (status == CL_SUCCESS) status = readDeviceValue(entry.device, CL_DEVICE_LOCAL_MEM_SIZE, localMemory);
  if (status == CL_SUCCESS) status = readDeviceValue(entry.device, CL_DEVICE_GLOBAL_MEM_SIZE, globalMemory);
  if (status == CL_SUCCESS) status = readDeviceValue(entry.device, CL_DEVICE_MAX_COMPUTE_UNITS, units);
  if (status != CL_SUCCESS)
    return makeError("QUtils::GPAPI::getDeviceStats", status, "%s", openCLErrorText(status).ptr());
  stats.maxAllocation = maxAllocation;
  stats.clockMHz = clock;
  stats.localMemory = localMemory;
  stats.globalMemory = globalMemory;
  stats.computeUnits = units;
  stats.estimate = 0;
  return ErrorChain();
}

} // namespace QUtils::GPAPI

namespace QUtils::GPUStats {

namespace {

const char *const functionName = "QUtils::GPUStats::pickBestOpenCLDevices";

ErrorChain failAndWarn(const char *message, ProgressCallback *sink) {
  ErrorChain err = makeError(functionName, 1, "%s", message);
  if (sink) sink->warning("%s%s", "GPAPI: ", errorToString(err).ptr());
  return err;
}

// Case-sensitive, so words must be lower case to match lowerDescription; a null text contains
// nothing.
bool contains(const CharString &text, const char *word) { return text.ptr() && std::strstr(text.ptr(), word); }

} // namespace

ErrorChain pickBestOpenCLDevices(DeviceSelection &selection, OpenCLDeviceManager *manager, const CharString &query,
                                 ProgressCallback *sink) {
  if (!manager) return makeError(functionName, 1, "Invalid device manager.");
  selection.setCount(0);

  if (query.length() > 0) {
    if (sink) sink->info("GPAPI: Picking devices that match \"%s\"", query.ptr());
    // A query that matches nothing is no error: control falls through to the rating below.
    resolveDeviceQuery(manager, query.ptr(), selection, true, nullptr);
    if (selection.count >= 1) return ErrorChain();
  }
  resolveDeviceQuery(manager, nullptr, selection, true, nullptr);
  if (selection.count == 0) return failAndWarn("No OpenCL devices found", sink);
  // A lone device is returned unrated, so the memory floor does not apply to it.
  if (selection.count == 1) return ErrorChain();

  Table<DeviceStats> stats;
  stats.setCount(selection.count);
  for (int i = 0; i < selection.count; i++) {
    ErrorChain err = GPAPI::getDeviceStats(manager->getDevice(selection[i]), stats[i]);
    // One unreadable device ends the whole choice, with the selection still holding the unrated
    // candidates.
    if (err.isError()) return err;
  }

  int bestRating = -1, best = -1;
  for (int i = 0; i < selection.count;) {
    const OpenCLDeviceEntry &entry = manager->getDevice(selection[i]);
    const CharString &d = entry.lowerDescription;
    const bool nvidiaGpu = contains(d, "nvidia") && contains(d, "gpu");
    const bool amdGpu = contains(d, "amd") && contains(d, "gpu");
    const int vendor = nvidiaGpu ? VENDOR_NVIDIA : amdGpu ? VENDOR_AMD : VENDOR_OTHER;
    const float displayFactor = isDisplayAttached(entry.pciBus, vendor, nullptr) > 0 ? 0.75f : 1.0f;

    DeviceStats &s = stats[i];
    if (s.globalMemory < minimumDeviceMemory) {
      if (sink)
        sink->debug("GPAPI: Skipping device %d because it doesn't have enough memory (has %llu, needed at least "
                    "%llu",
                    i, (unsigned long long)s.globalMemory, (unsigned long long)minimumDeviceMemory);
      // The last entry fills the gap and i stays put, so the moved device is rated next. Entries
      // below i do not move, which keeps best valid.
      selection[i] = selection[selection.count - 1];
      stats[i] = stats[stats.count - 1];
      selection.setCount(selection.count - 1);
      stats.setCount(stats.count - 1);
      continue;
    }
    // A 32-bit product that wraps as the device figures make it.
    uint32_t estimate = s.computeUnits * s.clockMHz;
    if (nvidiaGpu) estimate *= 8;
    if (amdGpu) estimate *= 8;
    s.estimate = int(estimate);
    // The display penalty affects only the choice of the best device; s.estimate stays raw for the
    // threshold. For example, 20 units at 1500 MHz on an NVIDIA GPU give 30000 * 8 = 240000, rated
    // 180000 with a display attached.
    const int rating = int(float(s.estimate) * displayFactor);
    if (sink) sink->debug("GPAPI: Device %s has estimate of %d", entry.deviceName.ptr() ? entry.deviceName.ptr() : "", rating);
    // On a tie the earlier device stays best.
    if (rating > bestRating) {
      bestRating = rating;
      best = i;
    }
    i++;
  }
  if (best < 0) return failAndWarn("Can't determine best device", sink);

  std::swap(selection[0], selection[best]);
  std::swap(stats[0], stats[best]);
  // Devices under 30 percent of the best one's raw estimate are dropped: with 240000 the threshold
  // is 72000. Those kept after the first are not sorted by rating.
  const int threshold = int(double(float(stats[0].estimate)) * 0.3);
  int kept = 0;
  // Compacts in place; kept never passes i, so no unread entry is overwritten.
  for (int i = 0; i < selection.count; i++)
    if (stats[i].estimate >= threshold) selection[kept++] = selection[i];
  selection.setCount(kept);
  return ErrorChain();
}

} // namespace QUtils::GPUStats
