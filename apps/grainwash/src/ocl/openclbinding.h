// Run-time binding of the OpenCL library: one process-wide table of the 88 OpenCL 1.2 entry points,
// filled by name when the library is opened. Nothing links the OpenCL library itself.
#pragma once

#include "ocl/openclapi.h"

// The entry points, in the order they are looked up.
#define GRAINWASH_OPENCL_ENTRY_POINTS(X)                                                                       \
  X(clGetPlatformIDs) X(clGetPlatformInfo) X(clGetDeviceIDs) X(clGetDeviceInfo) X(clCreateSubDevices)         \
  X(clRetainDevice) X(clReleaseDevice) X(clCreateContext) X(clCreateContextFromType) X(clRetainContext)       \
  X(clReleaseContext) X(clGetContextInfo) X(clCreateCommandQueue) X(clRetainCommandQueue)                     \
  X(clReleaseCommandQueue) X(clGetCommandQueueInfo) X(clCreateBuffer) X(clCreateImage) X(clRetainMemObject)   \
  X(clReleaseMemObject) X(clGetSupportedImageFormats) X(clGetMemObjectInfo) X(clGetImageInfo)                 \
  X(clSetMemObjectDestructorCallback) X(clCreateSampler) X(clRetainSampler) X(clReleaseSampler)               \
  X(clGetSamplerInfo) X(clCreateProgramWithSource) X(clCreateProgramWithBinary)                               \
  X(clCreateProgramWithBuiltInKernels) X(clRetainProgram) X(clReleaseProgram) X(clBuildProgram)               \
  X(clGetProgramInfo) X(clGetProgramBuildInfo) X(clCreateKernel) X(clCreateKernelsInProgram) X(clRetainKernel) \
  X(clReleaseKernel) X(clSetKernelArg) X(clGetKernelInfo) X(clGetKernelWorkGroupInfo) X(clWaitForEvents)      \
  X(clGetEventInfo) X(clCreateUserEvent) X(clRetainEvent) X(clReleaseEvent) X(clSetUserEventStatus)           \
  X(clSetEventCallback) X(clGetEventProfilingInfo) X(clFlush) X(clFinish) X(clEnqueueReadBuffer)              \
  X(clEnqueueReadBufferRect) X(clEnqueueWriteBuffer) X(clEnqueueWriteBufferRect) X(clEnqueueCopyBuffer)       \
  X(clEnqueueCopyBufferRect) X(clEnqueueReadImage) X(clEnqueueWriteImage) X(clEnqueueCopyImage)               \
  X(clEnqueueCopyImageToBuffer) X(clEnqueueCopyBufferToImage) X(clEnqueueMapBuffer) X(clEnqueueMapImage)      \
  X(clEnqueueUnmapMemObject) X(clEnqueueNDRangeKernel) X(clEnqueueTask) X(clEnqueueNativeKernel)              \
  X(clGetExtensionFunctionAddressForPlatform) X(clCreateFromGLBuffer) X(clCreateFromGLTexture)                \
  X(clCreateFromGLRenderbuffer) X(clGetGLObjectInfo) X(clGetGLTextureInfo) X(clEnqueueAcquireGLObjects)       \
  X(clEnqueueReleaseGLObjects) X(clGetGLContextInfoKHR) X(clEnqueueFillBuffer) X(clCompileProgram)            \
  X(clLinkProgram) X(clGetKernelArgInfo) X(clEnqueueFillImage) X(clEnqueueMigrateMemObjects)                  \
  X(clEnqueueBarrierWithWaitList) X(clEnqueueMarkerWithWaitList) X(clUnloadPlatformCompiler)

// One pointer per entry point, named and typed as the OpenCL function; null while the library is not
// open or when it does not export the name.
struct OpenCLEntryPoints {
#define GRAINWASH_OPENCL_ENTRY_FIELD(name) decltype(&::name) name = nullptr;
  GRAINWASH_OPENCL_ENTRY_POINTS(GRAINWASH_OPENCL_ENTRY_FIELD)
#undef GRAINWASH_OPENCL_ENTRY_FIELD
};

// The process-wide table every OpenCL call goes through.
extern OpenCLEntryPoints openCL;

// Opens the OpenCL library ("libOpenCL.so.1", else "libOpenCL.so", by the system loader's search only)
// and looks every entry point up: 0 when a library is open (now or earlier), -1 when none opens (the
// table is left as it was). The result does not depend on how many names were found.
int loadOpenCLLibrary();

// Releases the library if one is open; the table is emptied, so the next load looks everything up afresh.
void unloadOpenCLLibrary();

// True when the library is open and exports every entry point that the device listing and the
// denoiser call; the engine treats a library lacking one of them as not bound.
bool openCLDenoiserEntryPointsBound();
