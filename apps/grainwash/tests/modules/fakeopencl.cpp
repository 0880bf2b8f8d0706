// A fake OpenCL library: platform and device queries answered from a script; every other entry
// point (fakeopenclstubs.cpp) fails. FAKECL_OPENCL11 leaves out the OpenCL 1.2 entry points.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fakeopencl.h"

// Answers OpenCL platform and device queries from figures a test supplies, with no driver
// involved. fakeclSetScript copies the script into a global list of platforms, each owning its
// devices, and the query functions hand out the addresses of these objects as OpenCL ids. The info
// queries then read straight through such an id and return their value by way of answer. The
// script has to be set before the queries, and setting another one destroys the old objects, so
// ids obtained earlier must not be used afterwards.
struct _cl_device_id {
  FakeCLDevice figures;
  std::string name;
};

struct _cl_platform_id {
  std::string name;
  bool nameFails = false;
  // Held by pointer so that a device's address, which serves as its id, stays the same while the
  // vector grows.
  std::vector<std::unique_ptr<_cl_device_id>> devices;
};

namespace {

std::vector<std::unique_ptr<_cl_platform_id>> platforms;
bool platformIDsFail = false;

// Serves both steps of the usual size-then-value query. The needed size is reported even when the
// buffer is too small: the name "GPU" with room for 3 bytes sets 4 and returns CL_INVALID_VALUE.
cl_int answer(const void *data, size_t size, size_t valueSize, void *value, size_t *sizeRet) {
  if (sizeRet) *sizeRet = size;
  if (value) {
    if (valueSize < size) return CL_INVALID_VALUE;
    std::memcpy(value, data, size);
  }
  return CL_SUCCESS;
}

} // namespace

extern "C" {

void fakeclSetScript(const FakeCLScript *script) {
  platforms.clear();
  platformIDsFail = script->platformIDsFail;
  for (int p = 0; p < script->platformCount; p++) {
    const FakeCLPlatform &in = script->platforms[p];
    auto platform = std::make_unique<_cl_platform_id>();
    platform->name = in.name ? in.name : "";
    platform->nameFails = in.nameFails;
    for (int d = 0; d < in.deviceCount; d++) {
      auto device = std::make_unique<_cl_device_id>();
      device->figures = in.devices[d];
      // An owned copy, so name queries do not depend on the script's text staying alive; null
      // becomes an empty name.
      device->name = in.devices[d].name ? in.devices[d].name : "";
      platform->devices.push_back(std::move(device));
    }
    platforms.push_back(std::move(platform));
  }
}

cl_int clGetPlatformIDs(cl_uint count, cl_platform_id *ids, cl_uint *countRet) {
  if (platformIDsFail) return -1001;
  if ((count == 0 && ids) || (!ids && !countRet)) return CL_INVALID_VALUE;
  // The total, even if the caller's array takes fewer.
  if (countRet) *countRet = cl_uint(platforms.size());
  for (cl_uint i = 0; ids && i < count && i < platforms.size(); i++)
    ids[i] = platforms[i].get();
  return CL_SUCCESS;
}

cl_int clGetPlatformInfo(cl_platform_id platform, cl_platform_info what, size_t size, void *value,
                         size_t *sizeRet) {
  if (!platform) return CL_INVALID_PLATFORM;
  if (what != CL_PLATFORM_NAME) return CL_INVALID_VALUE;
  if (platform->nameFails) return CL_OUT_OF_HOST_MEMORY;
  return answer(platform->name.c_str(), platform->name.size() + 1, size, value, sizeRet);
}

cl_int clGetDeviceIDs(cl_platform_id platform, cl_device_type type, cl_uint count, cl_device_id *ids,
                      cl_uint *countRet) {
  if (!platform) return CL_INVALID_PLATFORM;
  if ((count == 0 && ids) || (!ids && !countRet)) return CL_INVALID_VALUE;
  cl_uint found = 0;
  for (auto &device : platform->devices) {
    // The type is a bit mask; one shared bit is enough to match.
    if (!(device->figures.type & type)) continue;
    if (ids && found < count) ids[found] = device.get();
    // Counting goes on past the end of the array, so countRet receives the number of matches, not
    // of ids stored.
    found++;
  }
  if (found == 0) return CL_DEVICE_NOT_FOUND;
  if (countRet) *countRet = found;
  return CL_SUCCESS;
}

cl_int clGetDeviceInfo(cl_device_id device, cl_device_info what, size_t size, void *value, size_t *sizeRet) {
  if (!device) return CL_INVALID_DEVICE;
  const FakeCLDevice &f = device->figures;
  // Checked ahead of the switch, so a script can make any query fail; zeros are unused slots.
  for (uint32_t failing : f.failing)
    if (failing != 0 && failing == what) return CL_OUT_OF_RESOURCES;
  switch (what) {
  case CL_DEVICE_NAME:
    return answer(device->name.c_str(), device->name.size() + 1, size, value, sizeRet);
  case CL_DEVICE_TYPE:
    return answer(&f.type, sizeof f.type, size, value, sizeRet);
  case CL_DEVICE_GLOBAL_MEM_SIZE:
    return answer(&f.globalMemory, sizeof f.globalMemory, size, value, sizeRet);
  case CL_DEVICE_MAX_MEM_ALLOC_SIZE:
    return answer(&f.maxAllocation, sizeof f.maxAllocation, size, value, sizeRet);
  case CL_DEVICE_LOCAL_MEM_SIZE:
    return answer(&f.localMemory, sizeof f.localMemory, size, value, sizeRet);
  case CL_DEVICE_MAX_CLOCK_FREQUENCY:
    return answer(&f.clockMHz, sizeof f.clockMHz, size, value, sizeRet);
  case CL_DEVICE_MAX_COMPUTE_UNITS:
    return answer(&f.computeUnits, sizeof f.computeUnits, size, value, sizeRet);
  case 0x4008:
    if (!f.hasBusNV) return CL_INVALID_VALUE;
    return answer(&f.busNV, sizeof f.busNV, size, value, sizeRet);
  case 0x4037: {
    if (!f.hasTopologyAMD) return CL_INVALID_VALUE;
    unsigned char topology[24] = {};
    topology[0] = 1;
    // Only bytes 0 and 21 are set; the rest stay zero.
    topology[21] = f.busAMD;
    return answer(topology, sizeof topology, size, value, sizeRet);
  }
  default:
    return CL_INVALID_VALUE;
  }
}

} // extern "C"
