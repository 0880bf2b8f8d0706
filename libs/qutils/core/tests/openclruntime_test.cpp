// ctest-labels: opencl
// ctest-timeout: 120
// The OpenCL runtime bound by name through the library loader: a device, a one-line kernel, its result.
#define CL_TARGET_OPENCL_VERSION 120
#include <CL/cl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <type_traits>
#include <vector>

#include "qutils/dynlib.h"

namespace {

// Entry points of the OpenCL library, empty until bind fills them. decltype takes only the types
// from the header and does not use the functions, so the test needs no link to OpenCL and can
// start on a machine without it.
struct ClApi {
  decltype(&clGetPlatformIDs) getPlatformIDs = nullptr;
  decltype(&clGetDeviceIDs) getDeviceIDs = nullptr;
  decltype(&clGetDeviceInfo) getDeviceInfo = nullptr;
  decltype(&clCreateContext) createContext = nullptr;
  decltype(&clCreateCommandQueue) createCommandQueue = nullptr;
  decltype(&clCreateProgramWithSource) createProgramWithSource = nullptr;
  decltype(&clBuildProgram) buildProgram = nullptr;
  decltype(&clGetProgramBuildInfo) getProgramBuildInfo = nullptr;
  decltype(&clCreateKernel) createKernel = nullptr;
  decltype(&clCreateBuffer) createBuffer = nullptr;
  decltype(&clSetKernelArg) setKernelArg = nullptr;
  decltype(&clEnqueueNDRangeKernel) enqueueNDRangeKernel = nullptr;
  decltype(&clEnqueueReadBuffer) enqueueReadBuffer = nullptr;
  decltype(&clFinish) finish = nullptr;
  decltype(&clReleaseMemObject) releaseMemObject = nullptr;
  decltype(&clReleaseKernel) releaseKernel = nullptr;
  decltype(&clReleaseProgram) releaseProgram = nullptr;
  decltype(&clReleaseCommandQueue) releaseCommandQueue = nullptr;
  decltype(&clReleaseContext) releaseContext = nullptr;

  bool bind(void *lib) {
    bool ok = true;
    // Takes the member by reference, so its own type selects the cast and the result is stored in
    // place. decltype(fn) is a reference type, which has to be stripped before casting.
    auto get = [&](auto &fn, const char *name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(QUtils::getProcAddress(lib, name));
      // One missing name makes ok false for good, while the remaining names are still looked up.
      ok = ok && fn != nullptr;
    };
    get(getPlatformIDs, "clGetPlatformIDs");
    get(getDeviceIDs, "clGetDeviceIDs");
    get(getDeviceInfo, "clGetDeviceInfo");
    get(createContext, "clCreateContext");
    get(createCommandQueue, "clCreateCommandQueue");
    get(createProgramWithSource, "clCreateProgramWithSource");
    get(buildProgram, "clBuildProgram");
    get(getProgramBuildInfo, "clGetProgramBuildInfo");
    get(createKernel, "clCreateKernel");
    get(createBuffer, "clCreateBuffer");
    get(setKernelArg, "clSetKernelArg");
    get(enqueueNDRangeKernel, "clEnqueueNDRangeKernel");
    get(enqueueReadBuffer, "clEnqueueReadBuffer");
    get(finish, "clFinish");
    get(releaseMemObject, "clReleaseMemObject");
    get(releaseKernel, "clReleaseKernel");
    get(releaseProgram, "clReleaseProgram");
    get(releaseCommandQueue, "clReleaseCommandQueue");
    get(releaseContext, "clReleaseContext");
    return ok;
  }
};

TEST(OpenCLRuntime, RunsAKernelOnTheFirstDevice) {
  QUtils::ErrorChain err;
  void *lib = QUtils::loadLibrary("libOpenCL.so.1", err);
  // GTEST_SKIP leaves the test here. With CI set, the skip is not taken and the assertion below
  // fails, so a missing runtime cannot go unnoticed there.
  if (!lib && !std::getenv("CI"))
    GTEST_SKIP() << "no OpenCL runtime (libOpenCL.so.1): scripts/deps installs PoCL";
  ASSERT_NE(lib, nullptr) << "libOpenCL.so.1 did not load";
  ClApi cl;
  ASSERT_TRUE(cl.bind(lib));

  cl_uint platforms = 0;
  // The first call asks only for the number of platforms, and the second fills an array of that
  // size.
  ASSERT_EQ(cl.getPlatformIDs(0, nullptr, &platforms), CL_SUCCESS);
  ASSERT_GT(platforms, 0u);
  std::vector<cl_platform_id> ids(platforms);
  ASSERT_EQ(cl.getPlatformIDs(platforms, ids.data(), nullptr), CL_SUCCESS);

  cl_device_id device = nullptr;
  // A platform may have no device and report an error, so the search goes on to the next one. If
  // none has a device, the pointer stays null and the assertion after the loop catches it.
  for (cl_platform_id p : ids)
    if (cl.getDeviceIDs(p, CL_DEVICE_TYPE_ALL, 1, &device, nullptr) == CL_SUCCESS)
      break;
  ASSERT_NE(device, nullptr);
  char name[256] = {};
  // Passing one byte less than the array keeps its last zero, so name is terminated in any case.
  ASSERT_EQ(cl.getDeviceInfo(device, CL_DEVICE_NAME, sizeof name - 1, name, nullptr), CL_SUCCESS);
  EXPECT_NE(name[0], '\0');

  cl_int code = 0;
  cl_context context = cl.createContext(nullptr, 1, &device, nullptr, nullptr, &code);
  ASSERT_EQ(code, CL_SUCCESS);
  // With no properties set, the queue runs commands in order, so the read below follows the kernel
  // without needing events.
  cl_command_queue queue = cl.createCommandQueue(context, device, 0, &code);
  ASSERT_EQ(code, CL_SUCCESS);

  // Each work item doubles the one element selected by its global id.
  const char *source = "__kernel void twice(__global float *v) { v[get_global_id(0)] *= 2.0f; }";
  cl_program program = cl.createProgramWithSource(context, 1, &source, nullptr, &code);
  ASSERT_EQ(code, CL_SUCCESS);
  // Without a callback the build finishes before the call returns, so the log can be read straight
  // away.
  code = cl.buildProgram(program, 1, &device, "", nullptr, nullptr);
  if (code != CL_SUCCESS) {
    char log[4096] = {};
    cl.getProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, sizeof log - 1, log, nullptr);
    FAIL() << "build failed: " << log;
  }
  cl_kernel kernel = cl.createKernel(program, "twice", &code);
  ASSERT_EQ(code, CL_SUCCESS);

  std::vector<float> values(64);
  // Adding 0.25 makes even element 0 nonzero, so an untouched buffer is noticed. These values and
  // their doubles are exact in binary, 3.25 giving 6.5, which allows comparison with EXPECT_EQ.
  for (size_t i = 0; i < values.size(); i++)
    values[i] = float(i) + 0.25f;
  // The data is copied when the buffer is created, so the kernel changes the buffer's copy and
  // values keeps the inputs for the final comparison.
  cl_mem buffer = cl.createBuffer(context, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR,
                                  values.size() * sizeof(float), values.data(), &code);
  ASSERT_EQ(code, CL_SUCCESS);
  // The argument is the buffer handle itself, passed by address with the size of the handle, not
  // of the data.
  ASSERT_EQ(cl.setKernelArg(kernel, 0, sizeof buffer, &buffer), CL_SUCCESS);
  size_t global = values.size();
  // One work item runs per element, 64 in all. The null local size leaves the grouping to the
  // runtime.
  ASSERT_EQ(cl.enqueueNDRangeKernel(queue, kernel, 1, nullptr, &global, nullptr, 0, nullptr, nullptr),
            CL_SUCCESS);
  std::vector<float> result(values.size());
  // CL_TRUE makes the call wait for the copy, so result is complete when the loop reads it.
  ASSERT_EQ(cl.enqueueReadBuffer(queue, buffer, CL_TRUE, 0, result.size() * sizeof(float), result.data(), 0,
                                 nullptr, nullptr),
            CL_SUCCESS);
  for (size_t i = 0; i < values.size(); i++)
    EXPECT_EQ(result[i], values[i] * 2.0f) << "at " << i;

  // Waits for the queue to drain before the objects it used are released, with the context last.
  cl.finish(queue);
  cl.releaseMemObject(buffer);
  cl.releaseKernel(kernel);
  cl.releaseProgram(program);
  cl.releaseCommandQueue(queue);
  cl.releaseContext(context);
  // The runtime stays loaded: drivers keep threads and handlers that must outlive the test's end.
}

} // namespace
