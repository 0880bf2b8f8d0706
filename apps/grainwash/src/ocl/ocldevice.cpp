/*
 * Manages the lifetime of one device's OpenCL objects. createContext must run before loadKernel,
 * since the program is made in its context; loadKernel may be repeated and replaces the earlier
 * program. release undoes both and also runs from the destructor. An emulated device gets only the
 * buffer cache, so the release paths have to cope with null handles and an OpenCL library that was
 * never loaded.
 */
#include "ocl/ocldevice.h"

#include <memory>
#include <new>

#include "ocl/clcheck.h"
#include "ocl/ocldenoiseimpl.h"
#include "ocl/opencldevices.h"
#include "ocl/openclbinding.h"
#include "qutils/interfaces/progress.h"

namespace {

const char *const loadKernelName = "OCLDevice::loadKernel";

// Texts from outside (build logs) go in as "%s", never as a format.
QUtils::ErrorChain buildLogError(cl_program program, cl_device_id device, int buildCode) {
  // Each query can fail by itself, so each failure returns the codes gathered so far instead of a
  // log. The starting value -1 is CL_BUILD_NONE.
  cl_int status = -1;
  cl_int code = openCL.clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_STATUS, sizeof status, &status,
                                             nullptr);
  checkCLError(code);
  if (code != CL_SUCCESS)
    return QUtils::makeError(loadKernelName, -1, "Error building OpenCL program (error %i), cannot get build status (%i)",
                             buildCode, code);
  if (status == CL_BUILD_SUCCESS)
    return QUtils::makeError(loadKernelName, -1, "Error building OpenCL program (error %i, build status %i)", buildCode,
                             status);
  size_t logLength = 0;
  // The first call asks only for the size, the second fetches the text.
  code = openCL.clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &logLength);
  checkCLError(code);
  if (code != CL_SUCCESS)
    return QUtils::makeError(loadKernelName, -1,
                             "Error building OpenCL program (error %i, build status %i), can't get build log length (%i)",
                             buildCode, status, code);
  // One byte more than asked, so that the text ends even when the driver does not end it.
  std::unique_ptr<char[]> log(new (std::nothrow) char[logLength + 1]());
  // A failed allocation is turned into an OpenCL code so that it takes the same error path as a
  // failed query.
  code = log ? openCL.clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, logLength, log.get(), nullptr)
             : CL_OUT_OF_HOST_MEMORY;
  checkCLError(code);
  if (code != CL_SUCCESS)
    return QUtils::makeError(loadKernelName, -1,
                             "Error building OpenCL program (error %i, build status %i), can't get build log (%i)",
                             buildCode, status, code);
  return QUtils::makeError(loadKernelName, -1, "Error building OpenCL program (error %i, build status %i): %s", buildCode,
                           status, log.get());
}

} // namespace

// Every device reads the same setting as OCLDenoiseImpl does, so the two agree as long as the
// environment does not change between the reads.
OCLDevice::OCLDevice() : emulationMode(OCLDenoiseImpl::cpuEmulationRequested()) {}

OCLDevice::~OCLDevice() { release(); }

void OCLDevice::createContext(OpenCLDeviceEntry *entry, float constant, QUtils::ProgressCallback *sink) {
  transformConstant = constant;
  progress = sink;
  delete bufferCache;
  bufferCache = new DeviceBufferCache(this);
  resultImage = nullptr;
  freeStaging();
  // Stops before any OpenCL call, as the entry points may not be bound under emulation.
  if (emulationMode != 0) {
    deviceEntry = nullptr;
    return;
  }
  deviceEntry = entry;
  if (!entry) return;

  // The property list is pairs of name and value, ended by 0.
  cl_context_properties properties[] = {CL_CONTEXT_PLATFORM, cl_context_properties(entry->platform), 0};
  cl_int code = CL_SUCCESS;
  context = openCL.clCreateContext(properties, 1, &entry->device, nullptr, nullptr, &code);
  checkCLError(code);
  if (code != CL_SUCCESS && sink) sink->warning("Grainwash: Failed to create OpenCL context (%i)", code);

  code = CL_SUCCESS;
  // Properties of 0 make an in-order queue: commands run in the order they were enqueued. The call
  // is made even when the context failed; it then reports an error of its own, which is logged as
  // well.
  queue = openCL.clCreateCommandQueue(context, entry->device, 0, &code);
  checkCLError(code);
  if (code != CL_SUCCESS && sink) sink->warning("Grainwash: Failed to create OpenCL command queue (%i)", code);
}

QUtils::ErrorChain OCLDevice::loadKernel(const char *source, size_t length, const QUtils::CharString &options) {
  releaseProgram();
  cl_int code = CL_SUCCESS;
  const char *strings[] = {source};
  const size_t lengths[] = {length};
  // The explicit length means the source is not read up to a terminating zero.
  program = openCL.clCreateProgramWithSource(context, 1, strings, lengths, &code);
  checkCLError(code);
  if (code != CL_SUCCESS) return QUtils::makeError(loadKernelName, -1, "Error creating OpenCL program (%i)", code);

  cl_device_id device = deviceEntry ? deviceEntry->device : nullptr;
  // Without a callback the build is synchronous, so the status and log can be queried as soon as
  // it returns.
  const int buildCode = openCL.clBuildProgram(program, 1, &device, options.ptr() ? options.ptr() : "", nullptr, nullptr);
  checkCLError(buildCode);
  if (buildCode != CL_SUCCESS) return buildLogError(program, device, buildCode);

  if (progress) progress->info("Grainwash: OpenCL compiled successfuly");
  cl_int regionCode = CL_SUCCESS, pointerCode = CL_SUCCESS;
  regionKernel = openCL.clCreateKernel(program, "denoiseRegion", &regionCode);
  checkCLError(regionCode);
  pointerKernel = openCL.clCreateKernel(program, "getRealPointer", &pointerCode);
  checkCLError(pointerCode);
  // Both kernels are attempted, and the region kernel's code wins when both fail. What was created
  // stays in the fields until releaseProgram; OCLDenoiseImpl counts a device as built only when
  // the program and both kernels are set.
  const int failed = regionCode != CL_SUCCESS ? regionCode : pointerCode;
  if (failed != CL_SUCCESS)
    return QUtils::makeError(loadKernelName, failed, "Error creating OpenCL kernel (%i)", failed);
  return QUtils::ErrorChain();
}

void OCLDevice::releaseCacheBuffers() {
  if (!bufferCache) return;
  // Recycling comes first because the loop walks only the free list. Each record's buffer is
  // released before the record is deleted, as the handle would otherwise be lost.
  bufferCache->recycleAll();
  for (int i = 0; i < bufferCache->freeList.count; i++) {
    releaseBufferRecord(*bufferCache->freeList[i]);
    delete bufferCache->freeList[i];
  }
  bufferCache->freeList.freeMem();
}

void OCLDevice::freeStaging() {
  delete[] staging;
  staging = nullptr;
  // The capacity describes the buffer, so it must drop to 0 together with the pointer.
  stagingCapacity = 0;
  regionList.count = 0;
}

void OCLDevice::releaseProgram() {
  // The entry point is tested along with the handle, because release also runs where no library
  // was loaded.
  if (regionKernel && openCL.clReleaseKernel) openCL.clReleaseKernel(regionKernel);
  regionKernel = nullptr;
  if (pointerKernel && openCL.clReleaseKernel) openCL.clReleaseKernel(pointerKernel);
  pointerKernel = nullptr;
  if (program && openCL.clReleaseProgram) openCL.clReleaseProgram(program);
  program = nullptr;
}

// Works from the dependent objects back to the context: buffers, kernels and program, queues, then
// the context itself. The cache object is deleted only after releaseCacheBuffers has emptied it.
// Every handle is nulled after its release, so the destructor can safely follow an explicit call.
void OCLDevice::release() {
  releaseCacheBuffers();
  releaseBufferRecord(frameOffsetBuffer);
  releaseProgram();
  if (secondQueue && openCL.clReleaseCommandQueue) openCL.clReleaseCommandQueue(secondQueue);
  secondQueue = nullptr;
  if (queue && openCL.clReleaseCommandQueue) openCL.clReleaseCommandQueue(queue);
  queue = nullptr;
  if (context && openCL.clReleaseContext) openCL.clReleaseContext(context);
  context = nullptr;
  freeStaging();
  progress = nullptr;
  delete bufferCache;
  bufferCache = nullptr;
}
