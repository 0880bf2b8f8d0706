// ctest-labels: opencl
// ctest-timeout: 300
// The region loop of an OpenCL pass on the system's OpenCL runtime (PoCL in CI) against the CPU
// filter and the emulated device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "ocl/openclbinding.h"
#include "qutils/threadmanager.h"
#include "recordingprogress.h"
#include "regionpass_support.h"

namespace {

using kerneltest::PassInputs;

// The share of pixel components within 2e-3 relative (1e-6 absolute) of the reference.
double closeShare(const DenoiseImage &a, const DenoiseImage &b) {
  int64_t close = 0, all = 0;
  for (int y = 0; y < a.height; y++)
    for (int i = 0; i < a.width * 3; i++) {
      const float u = a.rowPtr(y)[i], v = b.rowPtr(y)[i];
      if (std::fabs(u - v) <= std::max(1e-6f, 2e-3f * std::fabs(v))) close++;
      all++;
    }
  return all ? double(close) / double(all) : 0.0;
}

int launches = 0;
decltype(openCL.clEnqueueNDRangeKernel) realLaunch = nullptr;

cl_int thirdLaunchFails(cl_command_queue q, cl_kernel k, cl_uint dims, const size_t *offset, const size_t *global,
                        const size_t *local, cl_uint waits, const cl_event *list, cl_event *event) {
  if (++launches == 3) return CL_OUT_OF_RESOURCES;
  return realLaunch(q, k, dims, offset, global, local, waits, list, event);
}

cl_int readFails(cl_command_queue, cl_mem, cl_bool, size_t, size_t, void *, cl_uint, const cl_event *, cl_event *) {
  return CL_OUT_OF_RESOURCES;
}

TEST(RuntimeRegionLoop, PassAgreesWithTheCpuFilter) {
  if (loadOpenCLLibrary() != 0 || !openCLDenoiserEntryPointsBound()) {
    if (!std::getenv("CI")) GTEST_SKIP() << "no OpenCL runtime: scripts/deps installs PoCL";
    FAIL() << "libOpenCL.so.1 did not load";
  }
  unsetenv("QUILON_DENOISE_USE_CPU");
  grainwashtest::RecordingProgress sink;
  OCLDenoiseImpl impl;
  ASSERT_FALSE(impl.init(1, QUtils::CharString(), 0.45f, &sink).isError()) << sink.joined();
  ASSERT_FALSE(impl.devices[0].isEmulated());
  QUtils::ThreadManager *manager = QUtils::newThreadManager();
  struct Case {
    const char *name;
    int frames;
    int autoRadius;
  };
  const Case cases[] = {{"one frame", 1, 0}, {"three frames", 3, 0}, {"auto radius", 1, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PassInputs in(40, 30);
    in.addScene(c.frames, 11u);
    in.params.radius = 4.0f;
    in.params.autoRadius = c.autoRadius;
    in.remap = 1;
    int code = -1;
    auto out = kerneltest::runPass(impl, manager, in, code, &sink);
    EXPECT_EQ(code, 0) << sink.joined();
    EXPECT_EQ(impl.devices[0].regionList.count, 30);
    EXPECT_GE(closeShare(*out, *kerneltest::runFilter(in)), 0.999);
  }

  // A failing launch or read-back fails the pass, so the engine redoes it on the CPU.
  PassInputs in(40, 30);
  in.addScene(1, 3u);
  in.params.radius = 4.0f;
  realLaunch = openCL.clEnqueueNDRangeKernel;
  openCL.clEnqueueNDRangeKernel = thirdLaunchFails;
  int code = 0;
  kerneltest::runPass(impl, manager, in, code, &sink);
  openCL.clEnqueueNDRangeKernel = realLaunch;
  EXPECT_EQ(code, CL_OUT_OF_RESOURCES);
  EXPECT_TRUE(sink.has("Grainwash: Hardware acclerated denoising failed with error -5"));

  auto realRead = openCL.clEnqueueReadBuffer;
  openCL.clEnqueueReadBuffer = readFails;
  code = 0;
  auto out = kerneltest::runPass(impl, manager, in, code, &sink);
  openCL.clEnqueueReadBuffer = realRead;
  EXPECT_NE(code, 0);
  // The result image kept its cleared pixels.
  EXPECT_TRUE(kerneltest::sameBits(*out, *in.image([](int, int, int) { return 0.0f; })));
  impl.releaseBuffers();
  QUtils::deleteThreadManager(manager);
}

} // namespace
