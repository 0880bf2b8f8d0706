// Choosing the OpenCL devices to work on: a device query wins outright; without one every listed
// device is rated by its compute power (bonus for discrete NVIDIA and AMD GPUs, penalty for a GPU that
// drives a display, a memory floor) and the devices close to the best remain, best first.
#pragma once

#include <cstdint>

#include "ocl/opencldevices.h"
#include "qutils/errorchain.h"

struct DeviceStats {
  uint64_t maxAllocation = 0;  // bytes
  uint32_t clockMHz = 0;
  uint64_t localMemory = 0;    // bytes
  uint64_t globalMemory = 0;   // bytes
  uint32_t computeUnits = 0;
  int estimate = 0;            // raw rating, 0 until rated
};

namespace QUtils::GPAPI {

// Reads the five figures of the entry's device; the first failing query gives its OpenCL status as
// the code and its text as the message.
ErrorChain getDeviceStats(const OpenCLDeviceEntry &entry, DeviceStats &stats);

} // namespace QUtils::GPAPI

namespace QUtils::GPUStats {

// Devices below this much global memory are not rated.
const uint64_t minimumDeviceMemory = 1048576000;

// Fills the selection with the devices to use, best first; see the header comment.
ErrorChain pickBestOpenCLDevices(DeviceSelection &selection, OpenCLDeviceManager *manager, const CharString &query,
                                 ProgressCallback *sink);

} // namespace QUtils::GPUStats
