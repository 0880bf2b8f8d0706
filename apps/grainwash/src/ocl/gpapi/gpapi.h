// A small general layer over OpenCL for running one program's kernels on one or several devices:
// device choice by query, a context, queue and program per device, built program binaries cached
// in the user's private cache folder, buffers, kernel arguments and launches per device.
// Every operation returns an ErrorChain that is empty on success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ocl/openclapi.h"
#include "ocl/opencldevices.h"
#include "qutils/charstring.h"
#include "qutils/errorchain.h"
#include "qutils/interfaces/progress.h"
#include "qutils/table.h"

namespace QUtils::GPAPI {

// Parallel tables, entry i describing device i; resizing and removing act on all alike.
struct OpenCLDeviceInfo {
  Table<cl_platform_id> platforms;
  Table<cl_device_id> devices;
  Table<cl_context> contexts;
  Table<cl_program> programs;
  Table<CharString> names;
  Table<uint64_t> localMemorySizes;
  Table<uint64_t> maxWorkGroupSizes;
  Table<int> pciBuses;

  int count() const { return devices.count; }
  // New entries are null, empty or zero (bus -1).
  void resize(int n);
  void remove(int index);
  // Releases the contexts and programs still held (what no device took over).
  void releaseHandles();
};

class Buffer {
public:
  cl_mem mem = nullptr;

  // Size 0 gives no memory object; otherwise a read-write buffer, filled from host data if given.
  ErrorChain init(cl_context context, cl_command_queue queue, const void *host, size_t size);
  ErrorChain upload(cl_command_queue queue, const void *host, size_t size);
  ErrorChain download(cl_command_queue queue, void *host, size_t size);
  ErrorChain freeMem();
};

class Kernel {
public:
  cl_kernel kernel = nullptr;

  ErrorChain init(cl_program program, const char *name);
  ErrorChain freeMem();
};

class Queue {
public:
  cl_command_queue queue = nullptr;

  // An in-order queue for the device in the context.
  ErrorChain init(cl_context context, cl_device_id device);
  ErrorChain freeMem();
};

class KernelLaunch {
public:
  cl_kernel kernel = nullptr;
  int argIndex = 0;

  // Sets the argument at the next index, which advances whether or not the call succeeded.
  ErrorChain addArg(size_t size, const void *value);
};

struct DeviceImpl {
  cl_platform_id platform = nullptr;
  cl_device_id device = nullptr;
  cl_context context = nullptr;
  cl_program program = nullptr;
  Kernel kernel;
  Queue queue;
  KernelLaunch launch;
  uint64_t localMemorySize = 0;
  uint64_t maxWorkGroupSize = 0;
  bool initialised = false;

  ErrorChain init(const OpenCLDeviceInfo &info, int index);
  // Releases kernel, queue, program, context and device; the first failure is returned.
  ErrorChain freeMem();
};

enum VendorCode { vendorNvidia = 0, vendorAmd = 1, vendorIntel = 2, vendorOther = 3 };

class Device {
public:
  CharString name;
  DeviceImpl *impl = nullptr;
  int vendor = vendorOther;
  int deviceIndex = 0;
  int pciBus = -1;

  Device() = default;
  ~Device();
  Device(const Device &) = delete;
  Device &operator=(const Device &) = delete;

  ErrorChain init(const OpenCLDeviceInfo &info, int index);
  ErrorChain freeMem();

  // Frees a buffer already held in *buffer, then makes a new one.
  ErrorChain createBuffer(Buffer **buffer, const void *host, size_t size);
  ErrorChain freeBuffer(Buffer **buffer);
  // Blocking copies of size bytes at offset 0.
  ErrorChain uploadBuffer(Buffer *buffer, const void *host, size_t size);
  ErrorChain downloadBuffer(Buffer *buffer, void *host, size_t size);

  ErrorChain setKernel(const char *kernelName);
  ErrorChain addParam(Buffer *buffer);
  ErrorChain addArg(float value);
  ErrorChain addArg(int value);

  // A one-dimensional launch: the local size (64 when 0) and the work size rounded up to it.
  ErrorChain run(size_t workSize, size_t localSize);
  // A two-dimensional launch of width by height, local size in both dimensions, not rounded.
  ErrorChain run2D(size_t width, size_t height, size_t localSize);
  // Waits for the queue; on success the next argument is at index 0 again.
  ErrorChain wait();

private:
  bool ready() const { return impl != nullptr && impl->initialised; }
};

using DeviceTable = Table<Device *>;

// Chooses devices for the query (QUILON_GPAPI_OPENCL_DEVICES replaces it when set), sets each up
// and appends it to the table; a device whose set-up failed is appended all the same.
ErrorChain init(const char *cacheName, DeviceTable &devices, const CharString &source, const CharString &query,
                ProgressCallback *sink, bool singleDevice);
// Frees and deletes every device; each failure is collected in the result. The table is emptied.
ErrorChain freeMem(DeviceTable &devices);

// The steps of init.
ErrorChain initOpenCL(OpenCLDeviceInfo &info, const char *cacheName, const CharString &source,
                      const CharString &query, ProgressCallback *sink, bool singleDevice);
ErrorChain fillOpenCLDeviceInfo(OpenCLDeviceInfo &info, ::OpenCLDeviceManager &manager,
                                const Table<int> &selection);
void createOpenCLContexts(OpenCLDeviceInfo &info, ProgressCallback *sink);
ErrorChain buildOCLPrograms(OpenCLDeviceInfo &info, const char *cacheName, const CharString &source,
                            ProgressCallback *sink);

// Program cache files.
// The largest cache file that is read.
const int64_t maxCacheFileSize = int64_t(256) << 20;
// A binary into cache file contents: a check of the binary appended, every byte XORed.
void packCacheFile(std::string &bytes);
// Cache file contents back into the binary; false when the check is missing or does not match.
bool unpackCacheFile(std::string &bytes);
// The private folder of the cache files; null when it cannot be used (nothing is cached then).
CharString cacheFolder();
// Keeps letters, digits, '.', '_' and '-'; every other byte becomes '_'.
CharString safeNamePart(const char *text);
// "<folder>/<cache name>_0x<hash>_<device>_<driver>.clbin" with every part made safe; null when the
// name does not fit in 1024 bytes.
CharString cacheFileName(const char *folder, const char *cacheName, uint32_t sourceHash, const char *deviceName,
                         const char *driverVersion);

} // namespace QUtils::GPAPI
