// ctest-labels: opencl
// ctest-timeout: 240
// ctest-env: twodevices POCL_DEVICES="pthread pthread"
// The OpenCL set-up on the system's runtime (PoCL in CI): the embedded kernel builds on every
// chosen device, the device and driver lines match what clinfo reports, a broken source carries
// the runtime's build log, and every object made is released once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "clinfo_support.h"
#include "ocl/ocldenoiseimpl.h"
#include "ocl/openclbinding.h"
#include "recordingprogress.h"

namespace {

using grainwashtest::RecordingProgress;

// Runs OCLDenoiseImpl against the real OpenCL runtime while six entries of the global openCL table
// are replaced by counting wrappers. The fixture loads the library, reads the expected devices
// from clinfo, saves the table in runtime and then installs the wrappers, which forward through
// that saved copy. Both tests reset counts, keep the OCLDenoiseImpl in an inner scope and check
// the release counts once that scope has ended. TearDown puts the saved table back.
struct ClinfoDevice {
  std::string name;
  std::string driverVersion;
};

// The devices of `clinfo --raw`, in its order (one platform: PoCL).
bool clinfoDevices(std::vector<ClinfoDevice> &devices) {
  std::string output;
  if (!clinfoRawOutput(output)) return false;
  // Platform lines carry * in place of a device number, so \d+ leaves them out. The lazy value
  // group drops trailing blanks.
  const std::regex line(R"(^\[[^/\]]+/(\d+)\]\s+(CL_DEVICE_NAME|CL_DRIVER_VERSION)\s+(.*?)\s*$)");
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    // A last line without a newline runs to the end of the text; start then lies past the end and
    // the loop stops.
    if (end == std::string::npos) end = output.size();
    const std::string text = output.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    // A driver version goes to the device named last, so one that comes before the first name is
    // dropped.
    if (m[2] == "CL_DEVICE_NAME")
      devices.push_back({m[3], ""});
    else if (!devices.empty())
      devices.back().driverVersion = m[3];
  }
  return true;
}

// Counts the set-up's creations and releases, passing every call on to the runtime.
struct Counts {
  int contexts = 0, programs = 0;
  int releasedKernels = 0, releasedPrograms = 0, releasedQueues = 0, releasedContexts = 0;
};
Counts counts;
// The wrappers must call through this copy; calling through openCL would lead back to themselves.
OpenCLEntryPoints runtime;

cl_context countCreateContext(const cl_context_properties *properties, cl_uint n, const cl_device_id *devices,
                              void(CL_CALLBACK *notify)(const char *, const void *, size_t, void *), void *data,
                              cl_int *code) {
  // Counted before the call, so a creation that fails counts too.
  counts.contexts++;
  return runtime.clCreateContext(properties, n, devices, notify, data, code);
}
cl_program countCreateProgram(cl_context context, cl_uint n, const char **strings, const size_t *lengths,
                              cl_int *code) {
  counts.programs++;
  return runtime.clCreateProgramWithSource(context, n, strings, lengths, code);
}
cl_int countReleaseKernel(cl_kernel kernel) {
  counts.releasedKernels++;
  return runtime.clReleaseKernel(kernel);
}
cl_int countReleaseProgram(cl_program program) {
  counts.releasedPrograms++;
  return runtime.clReleaseProgram(program);
}
cl_int countReleaseQueue(cl_command_queue queue) {
  counts.releasedQueues++;
  return runtime.clReleaseCommandQueue(queue);
}
cl_int countReleaseContext(cl_context context) {
  counts.releasedContexts++;
  return runtime.clReleaseContext(context);
}

class RuntimeSetup : public ::testing::Test {
protected:
  void SetUp() override {
    // GTEST_SKIP and FAIL both return from SetUp, so neither path reaches the lines that save and
    // replace the table.
    if (loadOpenCLLibrary() != 0 || !openCLDenoiserEntryPointsBound()) {
      if (!std::getenv("CI")) GTEST_SKIP() << "no OpenCL runtime: scripts/deps installs PoCL";
      FAIL() << "libOpenCL.so.1 did not load";
    }
    if (!clinfoDevices(expected) || expected.empty()) {
      if (!std::getenv("CI")) GTEST_SKIP() << "clinfo lists no device";
      FAIL() << "clinfo --raw lists no device";
    }
    // The copy has to come before the assignments below, or it would hold the wrappers and they
    // would recurse.
    runtime = openCL;
    counts = Counts();
    openCL.clCreateContext = countCreateContext;
    openCL.clCreateProgramWithSource = countCreateProgram;
    openCL.clReleaseKernel = countReleaseKernel;
    openCL.clReleaseProgram = countReleaseProgram;
    openCL.clReleaseCommandQueue = countReleaseQueue;
    openCL.clReleaseContext = countReleaseContext;
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp. With nothing saved yet, runtime is empty
    // and must not overwrite the table.
    if (runtime.clCreateContext) openCL = runtime;
  }

  std::vector<ClinfoDevice> expected;
  RecordingProgress sink;
};

TEST_F(RuntimeSetup, TheEmbeddedKernelBuildsOnEveryChosenDevice) {
  const char *pocl = std::getenv("POCL_DEVICES");
  // Makes sure the two-device run really has two devices, as mode 2 would otherwise pass with one.
  if (pocl && std::string(pocl) == "pthread pthread") ASSERT_EQ(expected.size(), 2u);
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    sink.lines.clear();
    counts = Counts();
    // Mode 1 is expected to take one device, mode 2 every device that clinfo lists.
    const int devices = mode == 2 ? int(expected.size()) : 1;
    {
      OCLDenoiseImpl impl;
      const QUtils::ErrorChain err = impl.init(mode, QUtils::CharString(), 0.45f, &sink);
      ASSERT_FALSE(err.isError()) << QUtils::errorToString(err).ptr() << "\n" << sink.joined();
      ASSERT_EQ(impl.deviceCount, devices);
      for (int i = 0; i < devices; i++) {
        const OCLDevice &device = impl.devices[i];
        EXPECT_TRUE(device.context && device.queue && device.program && device.regionKernel && device.pointerKernel);
        // The selection holds positions in the device list, used here to index clinfo's list, so
        // both must have the same order.
        const int index = impl.deviceSelection[i];
        EXPECT_EQ(sink.count("Grainwash: Using device " + std::to_string(index) + ": " + expected[index].name), 1)
            << sink.joined();
      }
      // All devices belong to one platform, so the first one's driver version is expected once for
      // each device.
      EXPECT_EQ(sink.count("Grainwash: Driver version " + expected[0].driverVersion + "\n"), devices);
      EXPECT_EQ(sink.count("Grainwash: OpenCL compiled successfuly"), devices);

      // Built once: a second init makes nothing.
      EXPECT_FALSE(impl.init(mode, QUtils::CharString(), 0.45f, &sink).isError());
      EXPECT_EQ(counts.contexts, devices);
      EXPECT_EQ(counts.programs, devices);
    }
    // Two kernels per device, region and pointer: two devices in mode 2 make 4 releases.
    EXPECT_EQ(counts.releasedKernels, 2 * devices);
    EXPECT_EQ(counts.releasedPrograms, devices);
    EXPECT_EQ(counts.releasedQueues, devices);
    EXPECT_EQ(counts.releasedContexts, devices);
  }
}

TEST_F(RuntimeSetup, ABrokenSourceCarriesTheRuntimesBuildLog) {
  counts = Counts();
  {
    OCLDenoiseImpl impl;
    // A working build comes first, so the broken source has kernels and a program to replace.
    ASSERT_FALSE(impl.init(1, QUtils::CharString(), 0.45f, &sink).isError());
    const QUtils::ErrorChain err =
        impl.buildKernels(QUtils::CharString("__kernel void broken(__global float *x) { x[0] = undeclared_value; }\n"));
    ASSERT_TRUE(err.isError());
    const std::string text = QUtils::errorToString(err).ptr();
    // rfind with position 0 finds the text only at the very start, which makes this a prefix
    // check; the runtime's own log follows it.
    EXPECT_EQ(text.rfind("[OCLDenoiseImpl::loadKernel] Device 0: [OCLDevice::loadKernel] Error building OpenCL "
                         "program (error -11, build status -2): ",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("undeclared_value"), std::string::npos) << text;
    // The earlier kernel must not survive the failed build.
    EXPECT_EQ(impl.devices[0].regionKernel, nullptr);
  }
  // The first program and its kernels, then the broken program.
  EXPECT_EQ(counts.programs, 2);
  EXPECT_EQ(counts.releasedPrograms, 2);
  EXPECT_EQ(counts.releasedKernels, 2);
  // The rebuild stays on the same context, so one release is expected although two programs were
  // made.
  EXPECT_EQ(counts.releasedContexts, 1);
}

} // namespace
