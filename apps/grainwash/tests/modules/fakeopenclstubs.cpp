// The fake library's other entry points: exported by name only, each failing as an invalid operation.
// Callers reach them through pointers typed from the OpenCL headers, which this file does not include.
#define FAKECL_STUB(name) extern "C" int name() { return -59; }

// Defines one C-linkage function per listed OpenCL entry point, so that a lookup of the unmangled
// name finds a symbol although nothing behind it works. Each expansion of the macro is a complete
// definition that takes no declared parameters, touches no state and returns -59, so the calls
// need no order and no script. The first group is built in every configuration. The second holds
// entry points that came with OpenCL 1.2 and is left out when FAKECL_OPENCL11 is defined; the
// library then lacks those symbols, and looking one up fails instead of giving a function that
// returns an error.
FAKECL_STUB(clCreateContext) FAKECL_STUB(clCreateContextFromType) FAKECL_STUB(clRetainContext)
FAKECL_STUB(clReleaseContext) FAKECL_STUB(clGetContextInfo) FAKECL_STUB(clCreateCommandQueue)
FAKECL_STUB(clRetainCommandQueue) FAKECL_STUB(clReleaseCommandQueue) FAKECL_STUB(clGetCommandQueueInfo)
FAKECL_STUB(clCreateBuffer) FAKECL_STUB(clRetainMemObject) FAKECL_STUB(clReleaseMemObject)
FAKECL_STUB(clGetSupportedImageFormats) FAKECL_STUB(clGetMemObjectInfo) FAKECL_STUB(clGetImageInfo)
FAKECL_STUB(clSetMemObjectDestructorCallback) FAKECL_STUB(clCreateSampler) FAKECL_STUB(clRetainSampler)
FAKECL_STUB(clReleaseSampler) FAKECL_STUB(clGetSamplerInfo) FAKECL_STUB(clCreateProgramWithSource)
FAKECL_STUB(clCreateProgramWithBinary) FAKECL_STUB(clRetainProgram) FAKECL_STUB(clReleaseProgram)
FAKECL_STUB(clBuildProgram) FAKECL_STUB(clGetProgramInfo) FAKECL_STUB(clGetProgramBuildInfo)
FAKECL_STUB(clCreateKernel) FAKECL_STUB(clCreateKernelsInProgram) FAKECL_STUB(clRetainKernel)
FAKECL_STUB(clReleaseKernel) FAKECL_STUB(clSetKernelArg) FAKECL_STUB(clGetKernelInfo)
FAKECL_STUB(clGetKernelWorkGroupInfo) FAKECL_STUB(clWaitForEvents) FAKECL_STUB(clGetEventInfo)
FAKECL_STUB(clCreateUserEvent) FAKECL_STUB(clRetainEvent) FAKECL_STUB(clReleaseEvent)
FAKECL_STUB(clSetUserEventStatus) FAKECL_STUB(clSetEventCallback) FAKECL_STUB(clGetEventProfilingInfo)
FAKECL_STUB(clFlush) FAKECL_STUB(clFinish) FAKECL_STUB(clEnqueueReadBuffer) FAKECL_STUB(clEnqueueReadBufferRect)
FAKECL_STUB(clEnqueueWriteBuffer) FAKECL_STUB(clEnqueueWriteBufferRect) FAKECL_STUB(clEnqueueCopyBuffer)
FAKECL_STUB(clEnqueueCopyBufferRect) FAKECL_STUB(clEnqueueReadImage) FAKECL_STUB(clEnqueueWriteImage)
FAKECL_STUB(clEnqueueCopyImage) FAKECL_STUB(clEnqueueCopyImageToBuffer) FAKECL_STUB(clEnqueueCopyBufferToImage)
FAKECL_STUB(clEnqueueMapBuffer) FAKECL_STUB(clEnqueueMapImage) FAKECL_STUB(clEnqueueUnmapMemObject)
FAKECL_STUB(clEnqueueNDRangeKernel) FAKECL_STUB(clEnqueueTask) FAKECL_STUB(clEnqueueNativeKernel)
FAKECL_STUB(clCreateFromGLBuffer) FAKECL_STUB(clCreateFromGLRenderbuffer) FAKECL_STUB(clGetGLObjectInfo)
FAKECL_STUB(clGetGLTextureInfo) FAKECL_STUB(clEnqueueAcquireGLObjects) FAKECL_STUB(clEnqueueReleaseGLObjects)
FAKECL_STUB(clGetGLContextInfoKHR)

#ifndef FAKECL_OPENCL11
FAKECL_STUB(clCreateSubDevices) FAKECL_STUB(clRetainDevice) FAKECL_STUB(clReleaseDevice)
FAKECL_STUB(clCreateImage) FAKECL_STUB(clCreateProgramWithBuiltInKernels)
FAKECL_STUB(clGetExtensionFunctionAddressForPlatform) FAKECL_STUB(clCreateFromGLTexture)
FAKECL_STUB(clEnqueueFillBuffer) FAKECL_STUB(clCompileProgram) FAKECL_STUB(clLinkProgram)
FAKECL_STUB(clGetKernelArgInfo) FAKECL_STUB(clEnqueueFillImage) FAKECL_STUB(clEnqueueMigrateMemObjects)
FAKECL_STUB(clEnqueueBarrierWithWaitList) FAKECL_STUB(clEnqueueMarkerWithWaitList)
FAKECL_STUB(clUnloadPlatformCompiler)
#endif
