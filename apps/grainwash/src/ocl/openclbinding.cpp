#include "ocl/openclbinding.h"

#include "qutils/dynlib.h"

OpenCLEntryPoints openCL;

// Test builds define this to point the load at their own files (null: the system names); the program
// has no definition, so only the system names below are ever opened.
extern "C" const char *const *grainwashOpenCLLibraryNames() __attribute__((weak));

namespace {

void *library = nullptr;

// Bare sonames: the loader searches only the system's library paths for them.
const char *const systemLibraryNames[] = {"libOpenCL.so.1", "libOpenCL.so", nullptr};

const char *const *libraryNames() {
  const char *const *names = grainwashOpenCLLibraryNames ? grainwashOpenCLLibraryNames() : nullptr;
  return names ? names : systemLibraryNames;
}

template <class Fn>
void lookUp(Fn &entry, const char *name) {
  entry = reinterpret_cast<Fn>(QUtils::getProcAddress(library, name));
}

} // namespace

int loadOpenCLLibrary() {
  if (library) return 0;
  for (const char *const *name = libraryNames(); *name && !library; name++) {
    QUtils::ErrorChain err;
    library = QUtils::loadLibrary(*name, err);
  }
  if (!library) return -1;
#define GRAINWASH_OPENCL_LOOKUP(name) lookUp(openCL.name, #name);
  GRAINWASH_OPENCL_ENTRY_POINTS(GRAINWASH_OPENCL_LOOKUP)
#undef GRAINWASH_OPENCL_LOOKUP
  return 0;
}

void unloadOpenCLLibrary() {
  if (!library) return;
  QUtils::freeLibrary(library);
  library = nullptr;
  openCL = OpenCLEntryPoints();
}

bool openCLDenoiserEntryPointsBound() {
  if (!library) return false;
  const void *needed[] = {
      // device listing
      (void *)openCL.clGetPlatformIDs, (void *)openCL.clGetPlatformInfo, (void *)openCL.clGetDeviceIDs,
      (void *)openCL.clGetDeviceInfo,
      // the denoiser's own calls
      (void *)openCL.clCreateContext, (void *)openCL.clReleaseContext, (void *)openCL.clCreateCommandQueue,
      (void *)openCL.clReleaseCommandQueue, (void *)openCL.clCreateBuffer, (void *)openCL.clReleaseMemObject,
      (void *)openCL.clCreateProgramWithSource, (void *)openCL.clBuildProgram,
      (void *)openCL.clGetProgramBuildInfo, (void *)openCL.clReleaseProgram, (void *)openCL.clCreateKernel,
      (void *)openCL.clReleaseKernel, (void *)openCL.clSetKernelArg, (void *)openCL.clEnqueueWriteBuffer,
      (void *)openCL.clEnqueueReadBuffer, (void *)openCL.clEnqueueNDRangeKernel};
  for (const void *entry : needed)
    if (!entry) return false;
  return true;
}
