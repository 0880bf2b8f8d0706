/*
 * Sets up OpenCL devices and runs kernels on them, reporting errors as ErrorChain values. init
 * loads the library, picks devices, makes a context and a program for each, from a cache file when
 * one can be used, and hands the handles to Device objects. A caller then creates buffers, calls
 * setKernel, adds the arguments in the kernel's order, runs and downloads. Calls on one device
 * share its queue, current kernel and argument counter, so their order matters. Device, Queue,
 * Kernel and Buffer clear a handle only once its release succeeds, so a failed freeMem can be
 * called again.
 */
#include "ocl/gpapi/gpapi.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ocl/gpustats.h"
#include "ocl/openclbinding.h"
#include "ocl/openclerrors.h"
#include "qutils/fileops.h"
#include "qutils/hash.h"
#include "qutils/privatefiles.h"

namespace QUtils::GPAPI {

namespace {

// The text goes through %s so that a percent sign in it is not read as a format.
ErrorChain clFailure(const char *functionName, cl_int status) {
  return makeError(functionName, status, "%s", openCLErrorText(status).ptr());
}

ErrorChain notInitialised(const char *functionName) {
  return makeError(functionName, 1, "Device is not initialized");
}

// Every entry point this layer calls; a library lacking one is treated as no library.
bool entryPointsBound() {
  // clReleaseDevice came with OpenCL 1.2, so an older library is turned down as a whole. A call
  // added to this file belongs in this list too.
  return openCL.clGetDeviceInfo && openCL.clCreateContext && openCL.clReleaseContext &&
         openCL.clCreateCommandQueue && openCL.clReleaseCommandQueue && openCL.clCreateProgramWithSource &&
         openCL.clCreateProgramWithBinary && openCL.clBuildProgram && openCL.clGetProgramBuildInfo &&
         openCL.clGetProgramInfo && openCL.clReleaseProgram && openCL.clCreateKernel && openCL.clReleaseKernel &&
         openCL.clSetKernelArg && openCL.clCreateBuffer && openCL.clReleaseMemObject &&
         openCL.clEnqueueWriteBuffer && openCL.clEnqueueReadBuffer && openCL.clEnqueueNDRangeKernel &&
         openCL.clFinish && openCL.clReleaseDevice;
}

// The fixed byte the cache file contents are XORed with.
const unsigned char cacheXor = 0x5a;

// XOR undoes itself, so this one function serves both packing and unpacking.
void xorBytes(std::string &bytes) {
  for (char &c : bytes) c = static_cast<char>(static_cast<unsigned char>(c) ^ cacheXor);
}

// Drivers trust the lengths inside a binary, so a cut or damaged file must never reach them: the
// binary is followed by a check of 4 magic bytes and its lookup3 hash (little-endian).
const char checkMagic[4] = {'G', 'W', 'B', '1'};
const size_t checkSize = 8;

// Adds 8 bytes after the binary: the magic, then the hash of the binary alone, lowest byte first.
// A hash of 0x12345678 is stored as 78 56 34 12.
void appendCheck(std::string &bytes) {
  uint32_t hash = hashBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  bytes.append(checkMagic, sizeof checkMagic);
  for (int i = 0; i < 4; i++) bytes.push_back(static_cast<char>((hash >> (8 * i)) & 0xff));
}

// Removes the check; false when it is missing or does not match the binary.
bool takeCheck(std::string &bytes) {
  // A file of exactly 8 bytes is refused as well, as it would hold a check and no binary.
  if (bytes.size() <= checkSize) return false;
  size_t n = bytes.size() - checkSize;
  if (std::memcmp(bytes.data() + n, checkMagic, sizeof checkMagic) != 0) return false;
  uint32_t stored = 0;
  for (int i = 0; i < 4; i++) stored |= uint32_t(static_cast<unsigned char>(bytes[n + 4 + i])) << (8 * i);
  bytes.resize(n);
  return hashBytes(bytes.data(), static_cast<uint32_t>(n)) == stored;
}

// A device text query into a buffer of the given size, always terminated.
cl_int deviceText(cl_device_id device, cl_device_info what, char *buffer, size_t size) {
  // Cleared first so that a query that writes nothing leaves an empty text. size must be at least
  // 1, and a text too long for the buffer makes the query fail rather than be cut.
  buffer[0] = 0;
  cl_int status = openCL.clGetDeviceInfo(device, what, size, buffer, nullptr);
  buffer[size - 1] = 0;
  return status;
}

// Asks for one size and one pointer, which suits a program whose context has a single device.
// OpenCL writes the binary to where the pointer leads, so bytes must have its full size first.
bool saveBinary(cl_program program, const char *fileName) {
  size_t size = 0;
  if (openCL.clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof size, &size, nullptr) != CL_SUCCESS)
    return false;
  std::string bytes(size, '\0');
  unsigned char *binary = reinterpret_cast<unsigned char *>(bytes.data());
  if (openCL.clGetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof binary, &binary, nullptr) != CL_SUCCESS)
    return false;
  packCacheFile(bytes);
  return writePrivateFile(fileName, bytes.data(), bytes.size()) == 0;
}

// Makes the program of device i from its cache file; false (file removed) when the file is
// there but cannot be used, so the caller builds from source.
bool programFromCache(OpenCLDeviceInfo &info, int i, const char *fileName, ProgressCallback *sink) {
  std::string bytes;
  int err = readPrivateFile(fileName, maxCacheFileSize, bytes);
  if (err != 0) {
    // A link, another user's file or anything odd is left unread; the new binary replaces it.
    if (err != ENOENT && sink) sink->debug("GPAPI: cached file %s not used: %s", fileName, std::strerror(err));
    return false;
  }
  if (sink) sink->debug("GPAPI: found cached file %s", fileName);
  // Starts as a failure, so a file whose check does not match goes the same way as a binary the
  // driver refuses.
  cl_int status = CL_INVALID_BINARY;
  cl_program program = nullptr;
  if (unpackCacheFile(bytes)) {
    const unsigned char *binary = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t length = bytes.size();
    cl_int binaryStatus = CL_SUCCESS;
    program = openCL.clCreateProgramWithBinary(info.contexts[i], 1, &info.devices[i], &length, &binary,
                                               &binaryStatus, &status);
    if (status == CL_SUCCESS && binaryStatus != CL_SUCCESS) status = binaryStatus;
    // A program made from a binary must still be built before kernels can be created from it.
    if (status == CL_SUCCESS) status = openCL.clBuildProgram(program, 0, nullptr, nullptr, nullptr, nullptr);
  }
  if (status == CL_SUCCESS) {
    info.programs[i] = program;
    return true;
  }
  if (program) openCL.clReleaseProgram(program);
  deleteFile(fileName);
  if (sink) sink->debug("GPAPI: cached file %s is not usable (%s), building from source", fileName,
                        openCLErrorText(status).ptr());
  return false;
}

template <class T> void appendTo(Table<T> &table, const T &value) {
  table.setCount(table.count + 1);
  table[table.count - 1] = value;
}

} // namespace

// ---- device info

void OpenCLDeviceInfo::resize(int n) {
  // Taken before the tables change, so that the loop below clears just the new entries. All tables
  // are sized together, as one index has to mean the same device in each. No handle is released
  // when they shrink.
  int old = count();
  platforms.setCount(n);
  devices.setCount(n);
  contexts.setCount(n);
  programs.setCount(n);
  names.setCount(n);
  localMemorySizes.setCount(n);
  maxWorkGroupSizes.setCount(n);
  pciBuses.setCount(n);
  for (int i = old; i < n; i++) {
    platforms[i] = nullptr;
    devices[i] = nullptr;
    contexts[i] = nullptr;
    programs[i] = nullptr;
    names[i] = CharString();
    localMemorySizes[i] = 0;
    maxWorkGroupSizes[i] = 0;
    pciBuses[i] = -1;
  }
}

// Closes the gap by moving later entries down one place, which keeps their order. The entry's
// program and context are not released, so they must be null or owned elsewhere.
void OpenCLDeviceInfo::remove(int index) {
  int n = count();
  if (index < 0 || index >= n) return;
  for (int i = index; i + 1 < n; i++) {
    platforms[i] = platforms[i + 1];
    devices[i] = devices[i + 1];
    contexts[i] = contexts[i + 1];
    programs[i] = programs[i + 1];
    names[i] = names[i + 1];
    localMemorySizes[i] = localMemorySizes[i + 1];
    maxWorkGroupSizes[i] = maxWorkGroupSizes[i + 1];
    pciBuses[i] = pciBuses[i + 1];
  }
  names[n - 1] = CharString();
  resize(n - 1);
}

// Serves the failure path of init; once Device objects have been made, they own these handles.
// Each handle is set to null, so a second call does nothing.
void OpenCLDeviceInfo::releaseHandles() {
  for (int i = 0; i < count(); i++) {
    if (programs[i]) openCL.clReleaseProgram(programs[i]);
    if (contexts[i]) openCL.clReleaseContext(contexts[i]);
    programs[i] = nullptr;
    contexts[i] = nullptr;
  }
}

// ---- cache files

void packCacheFile(std::string &bytes) {
  // The check is added before the XOR, so it is covered too; unpackCacheFile goes the other way
  // round.
  appendCheck(bytes);
  xorBytes(bytes);
}

bool unpackCacheFile(std::string &bytes) {
  // bytes is changed even when the result is false, so a caller must not use it then.
  xorBytes(bytes);
  return takeCheck(bytes);
}

CharString cacheFolder() { return getPrivateCacheFolder("grainwash/opencl"); }

// Makes text fit for one part of a file name: a byte other than an ASCII letter, a digit, a dot,
// an underscore or a hyphen becomes an underscore. "a b/c" becomes "a_b_c", so no part can add a
// folder. Null gives an empty text.
CharString safeNamePart(const char *text) {
  std::string out = text ? text : "";
  for (char &c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    // isalnum depends on the locale, so the test against 0x80 is what keeps other bytes out.
    if (!(std::isalnum(u) && u < 0x80) && c != '.' && c != '_' && c != '-') c = '_';
  }
  return CharString(out.c_str());
}

// Joins what the binary depends on into its file name, so a new source, device or driver misses
// the old file and builds its own. Folder /x, name app, hash 0x1a, device gpu and driver 1.2 give
// /x/app_0x1a_gpu_1.2.clbin. A name that would not fit is dropped whole, as a cut one could stand
// for two drivers; the empty result then turns caching off.
CharString cacheFileName(const char *folder, const char *cacheName, uint32_t sourceHash, const char *deviceName,
                         const char *driverVersion) {
  char name[1024];
  int n = std::snprintf(name, sizeof name, "%s%c%s_0x%x_%s_%s.clbin", folder, '/', safeNamePart(cacheName).ptr(),
                        sourceHash, safeNamePart(deviceName).ptr(), safeNamePart(driverVersion).ptr());
  if (n < 0 || n >= static_cast<int>(sizeof name)) return CharString();
  return CharString(name);
}

// ---- set-up

ErrorChain init(const char *cacheName, DeviceTable &devices, const CharString &source, const CharString &query,
                ProgressCallback *sink, bool singleDevice) {
  static const char *const functionName = "QUtils::GPAPI::init";
  OpenCLDeviceInfo info;
  CharString usedQuery = query;
  // Replaces the query argument altogether, even when the variable is set but empty.
  if (const char *env = std::getenv("QUILON_GPAPI_OPENCL_DEVICES")) {
    if (sink) sink->info("GPAPI: Using query \"%s\" from QUILON_GPAPI_OPENCL_DEVICES env var", env);
    usedQuery = CharString(env);
  }
  ErrorChain err = initOpenCL(info, cacheName, source, usedQuery, sink, singleDevice);
  if (err.isError()) {
    // Programs and contexts made before the failure have no Device yet, so they are released here.
    info.releaseHandles();
    return err;
  }
  for (int i = 0; i < info.count(); i++) {
    Device *device = new Device;
    ErrorChain deviceErr = device->init(info, i);
    if (deviceErr.isError() && sink) sink->warning("GPAPI: %s", errorToString(deviceErr).ptr());
    appendTo(devices, device);
  }
  if (devices.count == 0) {
    ErrorChain none = makeError(functionName, 1, "No valid devices found.");
    if (sink) sink->warning("GPAPI: %s", errorToString(none).ptr());
    return none;
  }
  return ErrorChain();
}

// Goes on past a device that fails and gathers the errors, so the table is emptied in any case.
ErrorChain freeMem(DeviceTable &devices) {
  ErrorChain result;
  for (int i = 0; i < devices.count; i++) {
    if (!devices[i]) continue;
    ErrorChain err = devices[i]->freeMem();
    if (err.isError())
      result.addError("QUtils::GPAPI::freeMem", err.getErrorCode(), "%s", err.getRecord()->message);
    // The destructor tries once more to release what is left.
    delete devices[i];
    devices[i] = nullptr;
  }
  devices.freeMem();
  return result;
}

// Loading the library, choosing devices, making contexts and building programs depend on each
// other in this order, and the first error returned ends the run. What was made by then stays in
// info for the caller to release.
ErrorChain initOpenCL(OpenCLDeviceInfo &info, const char *cacheName, const CharString &source,
                      const CharString &query, ProgressCallback *sink, bool singleDevice) {
  static const char *const functionName = "QUtils::GPAPI::initOpenCL";
  if (loadOpenCLLibrary() != 0 || !entryPointsBound()) return makeError(functionName, 1, "Could not initialize CLEW");
  OpenCLDeviceManager manager(false);
  DeviceSelection selection;
  ErrorChain err = GPUStats::pickBestOpenCLDevices(selection, &manager, query, sink);
  if (err.isError()) return err;
  err = fillOpenCLDeviceInfo(info, manager, selection);
  if (err.isError()) return err;
  // Trimmed before any context is made, as resize would lose the handles of dropped entries.
  if (singleDevice && info.count() > 1) info.resize(1);
  createOpenCLContexts(info, sink);
  return buildOCLPrograms(info, cacheName, source, sink);
}

// Position i in info follows the selection, not the manager's own numbering. Contexts and programs
// stay null here.
ErrorChain fillOpenCLDeviceInfo(OpenCLDeviceInfo &info, OpenCLDeviceManager &manager, const Table<int> &selection) {
  static const char *const functionName = "QUtils::GPAPI::fillOpenCLDeviceInfo";
  info.resize(selection.count);
  for (int i = 0; i < selection.count; i++) {
    OpenCLDeviceEntry &entry = manager.getDevice(selection[i]);
    info.devices[i] = entry.device;
    info.names[i] = entry.deviceName;
    info.platforms[i] = entry.platform;
    info.pciBuses[i] = entry.pciBus;
    cl_ulong local = 0;
    size_t workGroup = 0;
    cl_int status = openCL.clGetDeviceInfo(entry.device, CL_DEVICE_LOCAL_MEM_SIZE, sizeof local, &local, nullptr);
    if (status != CL_SUCCESS) return clFailure(functionName, status);
    status = openCL.clGetDeviceInfo(entry.device, CL_DEVICE_MAX_WORK_GROUP_SIZE, sizeof workGroup, &workGroup,
                                    nullptr);
    if (status != CL_SUCCESS) return clFailure(functionName, status);
    info.localMemorySizes[i] = local;
    info.maxWorkGroupSizes[i] = workGroup;
  }
  return ErrorChain();
}

// A device without a context is dropped rather than treated as an error. If none is left and the
// device table was empty, init reports that no valid devices were found.
void createOpenCLContexts(OpenCLDeviceInfo &info, ProgressCallback *sink) {
  Table<int> failed;
  for (int i = 0; i < info.count(); i++) {
    cl_context_properties properties[] = {CL_CONTEXT_PLATFORM,
                                          reinterpret_cast<cl_context_properties>(info.platforms[i]), 0};
    cl_int status = CL_SUCCESS;
    info.contexts[i] = openCL.clCreateContext(properties, 1, &info.devices[i], nullptr, nullptr, &status);
    if (status != CL_SUCCESS || !info.contexts[i]) {
      info.contexts[i] = nullptr;
      if (sink) sink->warning("Failed creating OpenCL context for device %s.", info.names[i].ptr());
      appendTo(failed, i);
    }
  }
  // Each removal moves the later entries down by one, so k is taken off: with devices 1 and 3
  // failed, the calls are remove(1) and remove(2).
  for (int k = 0; k < failed.count; k++) info.remove(failed[k] - k);
}

// Builds for one device after another, trying its cache file first. The first device that cannot
// be built ends the function with an error; programs finished before it stay in info.
ErrorChain buildOCLPrograms(OpenCLDeviceInfo &info, const char *cacheName, const CharString &source,
                            ProgressCallback *sink) {
  static const char *const functionName = "QUtils::GPAPI::buildOCLPrograms";
  const char *text = source.ptr() ? source.ptr() : "";
  uint32_t hash = hashBytes(text, static_cast<uint32_t>(std::strlen(text)));
  CharString folder = cacheFolder();
  info.programs.setCount(info.count());
  const char *errToLogText = std::getenv("QUILON_GPAPI_OPENCL_ERR_TO_LOG");
  int errToLog = errToLogText ? std::atoi(errToLogText) : 0;
  for (int i = 0; i < info.count(); i++) {
    info.programs[i] = nullptr;
    char deviceName[1024];
    char driverVersion[128];
    cl_int status = deviceText(info.devices[i], CL_DEVICE_NAME, deviceName, sizeof deviceName);
    if (status != CL_SUCCESS) return clFailure(functionName, status);
    for (char *c = deviceName; *c; c++)
      if (std::isspace(static_cast<unsigned char>(*c))) *c = '_';
    status = deviceText(info.devices[i], CL_DRIVER_VERSION, driverVersion, sizeof driverVersion);
    if (status != CL_SUCCESS) return clFailure(functionName, status);
    CharString fileName;
    // Without a cache folder the name stays null, and the cache is neither read nor written.
    if (folder.ptr()) fileName = cacheFileName(folder.ptr(), cacheName, hash, deviceName, driverVersion);

    if (fileName.ptr() && programFromCache(info, i, fileName.ptr(), sink)) continue;

    cl_program program = openCL.clCreateProgramWithSource(info.contexts[i], 1, &text, nullptr, &status);
    if (status != CL_SUCCESS) return clFailure(functionName, status);
    status = openCL.clBuildProgram(program, 1, &info.devices[i], nullptr, nullptr, nullptr);
    if (status != CL_SUCCESS) {
      size_t length = 0;
      std::string log;
      if (openCL.clGetProgramBuildInfo(program, info.devices[i], CL_PROGRAM_BUILD_LOG, 0, nullptr, &length) ==
              CL_SUCCESS &&
          length > 0) {
        log.resize(length);
        if (openCL.clGetProgramBuildInfo(program, info.devices[i], CL_PROGRAM_BUILD_LOG, length, log.data(),
                                         nullptr) != CL_SUCCESS)
          log.clear();
        // The reported length counts the terminating zero, which is cut off here.
        log.resize(std::strlen(log.c_str()));
      }
      if (errToLog != 0 && sink) {
        sink->warning("GPAPI: build program error %s", log.c_str());
        sink->flush();
      }
      // The program is not in info yet, so releaseHandles would not reach it.
      openCL.clReleaseProgram(program);
      return clFailure(functionName, status);
    }
    if (sink) sink->debug("GPAPI: program compiled successfully");
    // Stored before saving, so that the caller can release the program if saving fails.
    info.programs[i] = program;
    if (fileName.ptr() && !saveBinary(program, fileName.ptr()))
      return makeError(functionName, 1, "Could not save the binary program");
  }
  return ErrorChain();
}

// ---- device

Device::~Device() {
  // What could not be released stays with the driver; the implementation goes in any case.
  if (freeMem().isError()) delete impl;
}

ErrorChain Device::init(const OpenCLDeviceInfo &info, int index) {
  static const char *const functionName = "QUtils::GPAPI::Device::init";
  freeMem();
  deviceIndex = index;
  name = info.names[index];
  impl = new DeviceImpl;
  ErrorChain err = impl->init(info, index);
  if (err.isError()) return err;
  char vendorText[1024];
  cl_int status = deviceText(impl->device, CL_DEVICE_VENDOR, vendorText, sizeof vendorText);
  if (status != CL_SUCCESS) return clFailure(functionName, status);
  for (char *c = vendorText; *c; c++) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
  if (std::strstr(vendorText, "nvidia"))
    vendor = vendorNvidia;
  else if (std::strstr(vendorText, "intel"))
    vendor = vendorIntel;
  else if (std::strstr(vendorText, "amd"))
    vendor = vendorAmd;
  else
    vendor = vendorOther;
  pciBus = info.pciBuses[index];
  return ErrorChain();
}

// Copies the handles without retaining them, so the references held by info pass to this object.
// initialised is set last, once the queue exists.
ErrorChain DeviceImpl::init(const OpenCLDeviceInfo &info, int index) {
  platform = info.platforms[index];
  device = info.devices[index];
  context = info.contexts[index];
  program = info.programs[index];
  localMemorySize = info.localMemorySizes[index];
  maxWorkGroupSize = info.maxWorkGroupSizes[index];
  ErrorChain err = queue.init(context, device);
  if (err.isError()) return err;
  initialised = true;
  return ErrorChain();
}

// Releases in the reverse of the order of making: kernel, queue, program, context. Each handle is
// cleared after its release, so a call after a failure goes on from the one that failed. launch
// only borrows the kernel and is cleared first.
ErrorChain DeviceImpl::freeMem() {
  static const char *const functionName = "QUtils::GPAPI::DeviceImpl::freeMem";
  launch.argIndex = 0;
  launch.kernel = nullptr;
  ErrorChain err = kernel.freeMem();
  if (err.isError()) return err;
  err = queue.freeMem();
  if (err.isError()) return err;
  if (program) {
    cl_int status = openCL.clReleaseProgram(program);
    if (status != CL_SUCCESS) return clFailure(functionName, status);
    program = nullptr;
  }
  if (context) {
    cl_int status = openCL.clReleaseContext(context);
    if (status != CL_SUCCESS) return clFailure(functionName, status);
    context = nullptr;
  }
  if (device) {
    // For a root device OpenCL leaves the reference count as it is; the call matters for
    // sub-devices.
    cl_int status = openCL.clReleaseDevice(device);
    if (status != CL_SUCCESS) return clFailure(functionName, status);
    device = nullptr;
  }
  return ErrorChain();
}

// On an error impl stays, still marked initialised, so that the release can be tried again.
// Without impl there is nothing to do.
ErrorChain Device::freeMem() {
  if (impl && impl->initialised) {
    ErrorChain err = impl->freeMem();
    if (err.isError()) return err;
  }
  if (impl) impl->initialised = false;
  delete impl;
  impl = nullptr;
  return ErrorChain();
}

// ---- buffers

ErrorChain Buffer::init(cl_context context, cl_command_queue queue, const void *host, size_t size) {
  static const char *const functionName = "QUtils::GPAPI::Buffer::init";
  // Size 0 succeeds without making a memory object; upload and download accept size 0 in the same
  // way.
  if (size == 0) return ErrorChain();
  ErrorChain err = freeMem();
  if (err.isError()) return err;
  cl_int status = CL_SUCCESS;
  mem = openCL.clCreateBuffer(context, CL_MEM_READ_WRITE, size, nullptr, &status);
  if (status != CL_SUCCESS) {
    mem = nullptr;
    return clFailure(functionName, status);
  }
  // If the upload fails, mem stays set, and createBuffer then frees it.
  if (host) return upload(queue, host, size);
  return ErrorChain();
}

ErrorChain Buffer::upload(cl_command_queue queue, const void *host, size_t size) {
  static const char *const functionName = "QUtils::GPAPI::Buffer::upload";
  if (size == 0) return ErrorChain();
  if (!host) return makeError(functionName, 1, "Cannot copy from NULL pointer.");
  // Blocking, so host may be changed or freed on return.
  cl_int status = openCL.clEnqueueWriteBuffer(queue, mem, CL_TRUE, 0, size, host, 0, nullptr, nullptr);
  if (status != CL_SUCCESS) return clFailure(functionName, status);
  return ErrorChain();
}

ErrorChain Buffer::download(cl_command_queue queue, void *host, size_t size) {
  static const char *const functionName = "QUtils::GPAPI::Buffer::download";
  if (size == 0) return ErrorChain();
  if (!host) return makeError(functionName, 1, "Cannot copy from NULL pointer.");
  // The queue runs in order, so this blocking read also waits for the kernels launched before it.
  cl_int status = openCL.clEnqueueReadBuffer(queue, mem, CL_TRUE, 0, size, host, 0, nullptr, nullptr);
  if (status != CL_SUCCESS) return clFailure(functionName, status);
  return ErrorChain();
}

ErrorChain Buffer::freeMem() {
  static const char *const functionName = "QUtils::GPAPI::Buffer::freeMem";
  if (!mem) return ErrorChain();
  cl_int status = openCL.clReleaseMemObject(mem);
  if (status != CL_SUCCESS) return clFailure(functionName, status);
  mem = nullptr;
  return ErrorChain();
}

// *buffer must be null or point to a Buffer made earlier, which is freed first. It is set to the
// new one only on success; if making that fails after the old one is gone, *buffer is null.
ErrorChain Device::createBuffer(Buffer **buffer, const void *host, size_t size) {
  static const char *const functionName = "QUtils::GPAPI::Device::createBuffer";
  if (!buffer) return makeError(functionName, 1, "Buffer param is null.");
  if (!ready()) return notInitialised(functionName);
  ErrorChain err = freeBuffer(buffer);
  if (err.isError()) return err;
  Buffer *made = new Buffer;
  err = made->init(impl->context, impl->queue.queue, host, size);
  if (err.isError()) {
    made->freeMem();
    delete made;
    return err;
  }
  *buffer = made;
  return ErrorChain();
}

// Works without an initialised device. On a failed release *buffer is left as it was, so the call
// can be repeated.
ErrorChain Device::freeBuffer(Buffer **buffer) {
  if (!buffer || !*buffer) return ErrorChain();
  ErrorChain err = (*buffer)->freeMem();
  if (err.isError()) return err;
  delete *buffer;
  *buffer = nullptr;
  return ErrorChain();
}

ErrorChain Device::uploadBuffer(Buffer *buffer, const void *host, size_t size) {
  static const char *const functionName = "QUtils::GPAPI::Device::uploadBuffer";
  if (!buffer) return makeError(functionName, 1, "Cannot upload using null pointer Buffer");
  if (!ready()) return notInitialised(functionName);
  return buffer->upload(impl->queue.queue, host, size);
}

ErrorChain Device::downloadBuffer(Buffer *buffer, void *host, size_t size) {
  static const char *const functionName = "QUtils::GPAPI::Device::downloadBuffer";
  if (!buffer) return makeError(functionName, 1, "Cannot download using null pointer Buffer");
  if (!ready()) return notInitialised(functionName);
  return buffer->download(impl->queue.queue, host, size);
}

// ---- queue, kernel, launches

ErrorChain Queue::init(cl_context context, cl_device_id device) {
  static const char *const functionName = "QUtils::GPAPI::Queue::init";
  ErrorChain err = freeMem();
  if (err.isError()) return err;
  cl_command_queue_properties properties = 0;
  cl_int status =
      openCL.clGetDeviceInfo(device, CL_DEVICE_QUEUE_PROPERTIES, sizeof properties, &properties, nullptr);
  if (status != CL_SUCCESS) return clFailure(functionName, status);
  // Properties 0 ask for an in-order queue: commands run one after another as they were added, so
  // launches need no events between them.
  queue = openCL.clCreateCommandQueue(context, device, 0, &status);
  if (status != CL_SUCCESS) {
    queue = nullptr;
    return clFailure(functionName, status);
  }
  return ErrorChain();
}

ErrorChain Queue::freeMem() {
  static const char *const functionName = "QUtils::GPAPI::Queue::freeMem";
  if (!queue) return ErrorChain();
  cl_int status = openCL.clReleaseCommandQueue(queue);
  if (status != CL_SUCCESS) return clFailure(functionName, status);
  queue = nullptr;
  return ErrorChain();
}

ErrorChain Kernel::init(cl_program program, const char *name) {
  static const char *const functionName = "QUtils::GPAPI::Kernel::init";
  // A null name is refused before the old kernel is released, so that kernel stays in use.
  if (!name) return makeError(functionName, 1, "Kernel name is null");
  ErrorChain err = freeMem();
  if (err.isError()) return err;
  cl_int status = CL_SUCCESS;
  kernel = openCL.clCreateKernel(program, name, &status);
  if (status != CL_SUCCESS) {
    kernel = nullptr;
    return clFailure(functionName, status);
  }
  return ErrorChain();
}

ErrorChain Kernel::freeMem() {
  static const char *const functionName = "QUtils::GPAPI::Kernel::freeMem";
  if (!kernel) return ErrorChain();
  cl_int status = openCL.clReleaseKernel(kernel);
  if (status != CL_SUCCESS) return clFailure(functionName, status);
  kernel = nullptr;
  return ErrorChain();
}

// Sets the next argument, counted from 0: after setKernel, a call of addParam, then addArg(0.5f)
// and addArg(3) set arguments 0, 1 and 2. OpenCL copies the value during the call, so the address
// of a local will do.
ErrorChain KernelLaunch::addArg(size_t size, const void *value) {
  static const char *const functionName = "QUtils::GPAPI::KernelLaunch::addArg";
  if (!kernel) return makeError(functionName, 1, "Cannot set argument to an invalid kernel");
  cl_int status = openCL.clSetKernelArg(kernel, static_cast<cl_uint>(argIndex), size, value);
  // Counted even on failure, so a later argument still goes to its own place.
  argIndex++;
  if (status != CL_SUCCESS) return clFailure(functionName, status);
  return ErrorChain();
}

ErrorChain Device::setKernel(const char *kernelName) {
  static const char *const functionName = "QUtils::GPAPI::Device::setKernel";
  if (!ready()) return notInitialised(functionName);
  ErrorChain err = impl->kernel.init(impl->program, kernelName);
  // The launch never keeps a kernel that init released.
  impl->launch.kernel = impl->kernel.kernel;
  impl->launch.argIndex = 0;
  return err;
}

ErrorChain Device::addParam(Buffer *buffer) {
  static const char *const functionName = "QUtils::GPAPI::Device::addParam";
  if (!buffer) return makeError(functionName, 1, "Buffer param is null.");
  if (!ready()) return notInitialised(functionName);
  return impl->launch.addArg(sizeof(cl_mem), &buffer->mem);
}

ErrorChain Device::addArg(float value) {
  if (!ready()) return notInitialised("QUtils::GPAPI::Device::addArg");
  return impl->launch.addArg(sizeof value, &value);
}

ErrorChain Device::addArg(int value) {
  if (!ready()) return notInitialised("QUtils::GPAPI::Device::addArg");
  cl_int v = value;
  return impl->launch.addArg(sizeof v, &v);
}

// Launches without waiting. The global size is rounded up to a multiple of the group size:
// workSize 1000 with localSize 0 gives (1000 + 63) / 64 * 64 = 1024. The kernel then runs for 24
// items beyond workSize and has to expect them. The argument count is not reset here, so setKernel
// or wait must come before the next set of arguments.
ErrorChain Device::run(size_t workSize, size_t localSize) {
  static const char *const functionName = "QUtils::GPAPI::Device::run";
  if (!ready()) return notInitialised(functionName);
  size_t local = localSize ? localSize : 64;
  size_t global = (workSize + local - 1) / local * local;
  cl_int status = openCL.clEnqueueNDRangeKernel(impl->queue.queue, impl->launch.kernel, 1, nullptr, &global,
                                                &local, 0, nullptr, nullptr);
  if (status != CL_SUCCESS) return clFailure(functionName, status);
  return ErrorChain();
}

// Unlike run, passes the sizes as they are, with no rounding. With a localSize, width and height
// should be multiples of it, since OpenCL versions before 2.0 refuse others.
ErrorChain Device::run2D(size_t width, size_t height, size_t localSize) {
  static const char *const functionName = "QUtils::GPAPI::Device::run2D";
  if (!ready()) return notInitialised(functionName);
  size_t global[2] = {width, height};
  size_t local[2] = {localSize, localSize};
  // A local size of 0 leaves the group size to the driver.
  cl_int status = openCL.clEnqueueNDRangeKernel(impl->queue.queue, impl->launch.kernel, 2, nullptr, global,
                                                localSize ? local : nullptr, 0, nullptr, nullptr);
  if (status != CL_SUCCESS) return clFailure(functionName, status);
  return ErrorChain();
}

// Blocks until all commands in the queue are done, then restarts the argument count. The kernel
// stays selected, so it can be given new arguments and run again.
ErrorChain Device::wait() {
  static const char *const functionName = "QUtils::GPAPI::Device::wait";
  if (!ready()) return notInitialised(functionName);
  cl_int status = openCL.clFinish(impl->queue.queue);
  if (status != CL_SUCCESS) return clFailure(functionName, status);
  impl->launch.argIndex = 0;
  return ErrorChain();
}

} // namespace QUtils::GPAPI
