// The OpenCL set-up over scripted entry points: the fake library lists two devices, and the test
// replaces the set-up's entries of the binding table with fakes that hand out distinct handles,
// count what is made and released, and fail where a test says.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/tests/support/scratchfolder.h"
#include "fakeopencl_support.h"
#include "ocl/clcheck.h"
#include "ocl/ocldenoiseimpl.h"
#include "ocl/openclbinding.h"
#include "recordingprogress.h"

namespace {

using grainwashtest::RecordingProgress;
using QUtilsTest::EnvGuard;

const uint64_t GiB = 1ull << 30;

// Script and ledger of the fake entry points in one place: a test sets the error fields before it
// calls the set-up, and the fakes write down what they made, released and were given. Nothing
// resets itself, so a test that loops over cases clears the fields it compares.
struct FakeSetup {
  // Scripted failures (0: the call succeeds).
  cl_int contextError = 0;
  // Returned only for a live context; on a dead or null one the queue creation gives
  // CL_INVALID_CONTEXT instead. programError follows the same rule.
  cl_int queueError = 0;
  cl_int programError = 0;
  std::set<std::string> buildFailsOn;  // device names
  cl_int statusQueryError = 0;
  // What the status query reports, independent of buildFailsOn, so a test can pair a failed build
  // with a status of success.
  cl_build_status buildStatus = CL_BUILD_ERROR;
  // Fails the first of the two log queries, the one with a null value that asks for the length;
  // logError fails the second, which copies the text.
  cl_int logLengthError = 0;
  cl_int logError = 0;
  std::string log = "line 3: error: something";
  std::string failingKernel;
  cl_int kernelError = CL_INVALID_KERNEL_NAME;

  // What happened.
  std::map<void *, std::string> live;  // handle -> kind
  // Counts by kind, as passed to make(). A kernel's kind includes its name, such as "kernel
  // denoiseRegion", so the two kernels are counted apart.
  std::map<std::string, int> made;
  std::map<std::string, int> released;
  std::vector<std::string> faults;  // releases of handles that are not live
  std::vector<std::string> sources;
  std::vector<std::string> options;
  // Entries stay after a release. That does no harm when an address is handed out again, because
  // creating a context or program overwrites its entry.
  std::map<void *, cl_device_id> deviceOf;  // context or program -> device
};

// The OpenCL signatures leave no room for a fixture argument, so the fakes reach the running
// test's state through this pointer. It is set in SetUp and null again after TearDown; a fake
// called outside that span would dereference null.
FakeSetup *fake = nullptr;
// The fake library's own device query, kept before SetUp overwrites the table entry. Calling
// openCL.clGetDeviceInfo from deviceInfo() instead would recurse without end.
decltype(openCL.clGetDeviceInfo) listingDeviceInfo = nullptr;

// The handle is the address of a one-byte allocation, which makes it distinct from every other
// live handle. After a release the same address may come back for a new object.
void *make(const std::string &kind) {
  void *handle = new char;
  fake->live[handle] = kind;
  fake->made[kind]++;
  return handle;
}

// The handle must be live and of the same kind. Otherwise the fault is only recorded and nothing
// is deleted, so a double release shows up as a failed expectation in TearDown and not as a heap
// error in the middle of a test.
cl_int release(void *handle, const std::string &kind) {
  auto it = fake->live.find(handle);
  if (it == fake->live.end() || it->second != kind) {
    fake->faults.push_back(kind + " released but not live");
    return CL_INVALID_VALUE;
  }
  fake->live.erase(it);
  delete static_cast<char *>(handle);
  fake->released[kind]++;
  return CL_SUCCESS;
}

// Null counts as not live. The kind is not looked at, so a live queue passed as a context would be
// accepted here.
bool isLive(void *handle) { return handle && fake->live.count(handle); }

std::string deviceName(cl_device_id device) {
  char name[256] = {};
  listingDeviceInfo(device, CL_DEVICE_NAME, sizeof name, name, nullptr);
  return name;
}

cl_context createContext(const cl_context_properties *, cl_uint count, const cl_device_id *devices,
                         void(CL_CALLBACK *)(const char *, const void *, size_t, void *), void *, cl_int *code) {
  // Insists on one context per device: a context shared by several devices is refused, which also
  // lets deviceOf hold a single device for each context.
  if (count != 1 || !devices || !devices[0]) {
    *code = CL_INVALID_VALUE;
    return nullptr;
  }
  *code = fake->contextError;
  // The scripted failure leaves before make(), so a failed creation adds nothing to live or made
  // and needs no release.
  if (fake->contextError) return nullptr;
  cl_context context = static_cast<cl_context>(make("context"));
  fake->deviceOf[context] = devices[0];
  return context;
}

// A dead context is reported ahead of queueError. After a failed context creation the null context
// therefore gives -34 (CL_INVALID_CONTEXT) here, whatever the script says.
cl_command_queue createQueue(cl_context context, cl_device_id, cl_command_queue_properties, cl_int *code) {
  *code = !isLive(context) ? CL_INVALID_CONTEXT : fake->queueError;
  if (*code) return nullptr;
  return static_cast<cl_command_queue>(make("queue"));
}

cl_program createProgram(cl_context context, cl_uint count, const char **strings, const size_t *lengths,
                         cl_int *code) {
  *code = !isLive(context) ? CL_INVALID_CONTEXT : fake->programError;
  if (*code) return nullptr;
  // Keeps the text for comparison with the embedded source. Without a lengths array the string is
  // taken as null-terminated; a source passed in several pieces is not recorded.
  if (count == 1) fake->sources.push_back(std::string(strings[0], lengths ? lengths[0] : std::strlen(strings[0])));
  cl_program program = static_cast<cl_program>(make("program"));
  // The program inherits its context's device, which buildProgram compares with the device it is
  // asked to build for.
  fake->deviceOf[program] = fake->deviceOf[context];
  return program;
}

cl_int buildProgram(cl_program program, cl_uint count, const cl_device_id *devices, const char *options,
                    void(CL_CALLBACK *)(cl_program, void *), void *) {
  if (!isLive(program)) return CL_INVALID_PROGRAM;
  if (count != 1 || devices[0] != fake->deviceOf[program]) return CL_INVALID_DEVICE;
  // Null options are recorded as "(null)" so that they can be told from an empty string, which is
  // what the tests expect. The entry is made for failing builds too.
  fake->options.push_back(options ? options : "(null)");
  // The failure depends on the device's name, so with two devices one build can fail while the
  // other succeeds.
  return fake->buildFailsOn.count(deviceName(devices[0])) ? CL_BUILD_PROGRAM_FAILURE : CL_SUCCESS;
}

cl_int buildInfo(cl_program program, cl_device_id, cl_program_build_info what, size_t size, void *value,
                 size_t *sizeRet) {
  if (!isLive(program)) return CL_INVALID_PROGRAM;
  // The status query is answered before any log query and has its own scripted error, so the tests
  // can stop the error report at each of its stages.
  if (what == CL_PROGRAM_BUILD_STATUS) {
    if (fake->statusQueryError) return fake->statusQueryError;
    if (size < sizeof(cl_build_status)) return CL_INVALID_VALUE;
    std::memcpy(value, &fake->buildStatus, sizeof(cl_build_status));
    return CL_SUCCESS;
  }
  if (what != CL_PROGRAM_BUILD_LOG) return CL_INVALID_VALUE;
  // A null value asks for the length, which counts the terminating null; the second call must
  // bring at least that much room.
  if (!value) {
    if (fake->logLengthError) return fake->logLengthError;
    *sizeRet = fake->log.size() + 1;
    return CL_SUCCESS;
  }
  if (fake->logError) return fake->logError;
  if (size < fake->log.size() + 1) return CL_INVALID_VALUE;
  std::memcpy(value, fake->log.c_str(), fake->log.size() + 1);
  return CL_SUCCESS;
}

// The name is compared by content, since failingKernel is a std::string. A dead program is
// reported ahead of the scripted kernel error.
cl_kernel createKernel(cl_program program, const char *name, cl_int *code) {
  *code = !isLive(program) ? CL_INVALID_PROGRAM : name == fake->failingKernel ? fake->kernelError : CL_SUCCESS;
  if (*code) return nullptr;
  return static_cast<cl_kernel>(make(std::string("kernel ") + name));
}

// The caller passes only a handle, so the full kind is looked up from it first. A handle that is
// not a live kernel goes on as plain "kernel", a kind no object is made with, and release()
// records it as a fault.
cl_int releaseKernel(cl_kernel kernel) {
  auto it = fake->live.find(kernel);
  return release(kernel, it != fake->live.end() && it->second.rfind("kernel ", 0) == 0 ? it->second : "kernel");
}
cl_int releaseProgram(cl_program program) { return release(program, "program"); }
cl_int releaseQueue(cl_command_queue queue) { return release(queue, "queue"); }
cl_int releaseContext(cl_context context) { return release(context, "context"); }
cl_int releaseMemObject(cl_mem memory) { return release(memory, "buffer"); }

// Only the driver version is answered here, as "Fake Alpha 1.2" for Alpha; other queries go to the
// fake library. Size and text can be asked for in separate calls, and a buffer that is too small
// gives CL_INVALID_VALUE.
cl_int deviceInfo(cl_device_id device, cl_device_info what, size_t size, void *value, size_t *sizeRet) {
  if (what != CL_DRIVER_VERSION) return listingDeviceInfo(device, what, size, value, sizeRet);
  const std::string version = "Fake " + deviceName(device) + " 1.2";
  if (sizeRet) *sizeRet = version.size() + 1;
  if (value) {
    if (size < version.size() + 1) return CL_INVALID_VALUE;
    std::memcpy(value, version.c_str(), version.size() + 1);
  }
  return CL_SUCCESS;
}

// Fields not set here are zero. The clock is the same for each device, so the compute units decide
// the rating: 10 x 1000 = 10000 for Beta and 20 x 1000 = 20000 for Alpha.
FakeCLDevice gpu(const char *name, uint32_t computeUnits) {
  FakeCLDevice d{};
  d.name = name;
  d.type = CL_DEVICE_TYPE_GPU;
  d.globalMemory = 2 * GiB;
  d.maxAllocation = GiB;
  d.localMemory = 65536;
  d.computeUnits = computeUnits;
  d.clockMHz = 1000;
  return d;
}

// Fixture that puts the fakes into the binding table for one test. googletest builds a new fixture
// object for each test, so state and sink start empty and no script carries over.
class OCLSetup : public ::testing::Test {
protected:
  void SetUp() override {
    // Beta is listed first, Alpha rates higher; both stay chosen (10000 is above 0.3 x 20000).
    const FakeCLDevice devices[] = {gpu("Beta", 10), gpu("Alpha", 20)};
    const FakeCLPlatform platform = {"Fakeplat", false, devices, 2};
    // Has to come first: it fills the binding table, and the assignments below replace single
    // entries of it. Binding later would overwrite them.
    bindFakeOpenCL({&platform, 1, false});
    fake = &state;
    // Saved before the next line replaces the entry; in the other order deviceInfo would forward
    // to itself.
    listingDeviceInfo = openCL.clGetDeviceInfo;
    openCL.clGetDeviceInfo = deviceInfo;
    openCL.clCreateContext = createContext;
    openCL.clCreateCommandQueue = createQueue;
    openCL.clCreateProgramWithSource = createProgram;
    openCL.clBuildProgram = buildProgram;
    openCL.clGetProgramBuildInfo = buildInfo;
    openCL.clCreateKernel = createKernel;
    openCL.clReleaseKernel = releaseKernel;
    openCL.clReleaseProgram = releaseProgram;
    openCL.clReleaseCommandQueue = releaseQueue;
    openCL.clReleaseContext = releaseContext;
    openCL.clReleaseMemObject = releaseMemObject;
  }

  // Every test lets its OCLDenoiseImpl go before this: each object made is released once, and
  // nothing else is released.
  void TearDown() override {
    // The streamed front() is evaluated only when the expectation fails, so it is not reached on
    // an empty list.
    EXPECT_TRUE(state.faults.empty()) << state.faults.front();
    EXPECT_TRUE(state.live.empty()) << state.live.size() << " objects not released, first a "
                                    << (state.live.empty() ? "" : state.live.begin()->second);
    unloadOpenCLLibrary();
    setOpenCLLibraryNames({});
    // Cleared last, since state dies with the fixture and the global must not point to it
    // afterwards.
    fake = nullptr;
  }

  // The constant 0.45 and the sink given here are what the tests later look for in the set-up and
  // in its devices.
  QUtils::ErrorChain init(OCLDenoiseImpl &impl, int mode, const char *query = "") {
    return impl.init(mode, QUtils::CharString(query), 0.45f, &sink);
  }

  std::string text(const QUtils::ErrorChain &err) {
    return err.isError() ? QUtils::errorToString(err).ptr() : std::string("no error");
  }

  // Both variables are unset while the fixture lives, so a value in the developer's own
  // environment cannot switch on emulation or change the device choice. A test sets its own value
  // with an inner guard.
  EnvGuard noEmulation{"QUILON_DENOISE_USE_CPU", nullptr};
  EnvGuard noQuery{"QUILON_OCL_DENOISER_DEVICES", nullptr};
  FakeSetup state;
  RecordingProgress sink;
};

TEST_F(OCLSetup, ModeOneTakesTheBestDeviceModeTwoEveryChosenOneInChoiceOrder) {
  struct Case {
    int mode;
    std::vector<std::string> names;  // by device
    // Alpha is 1 and Beta 0 because Beta is listed first, although Alpha comes first in
    // impl.devices by rating.
    std::vector<int> indexes;  // in the device list
  } cases[] = {{1, {"Alpha"}, {1}}, {2, {"Alpha", "Beta"}, {1, 0}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mode);
    state.made.clear();
    sink.lines.clear();
    {
      OCLDenoiseImpl impl;
      ASSERT_FALSE(init(impl, c.mode).isError()) << sink.joined();
      ASSERT_EQ(impl.deviceCount, int(c.names.size()));
      EXPECT_EQ(impl.transformConstant, 0.45f);
      for (int i = 0; i < impl.deviceCount; i++) {
        const OCLDevice &device = impl.devices[i];
        EXPECT_EQ(device.deviceEntry->deviceName.ptr(), c.names[i]);
        EXPECT_TRUE(device.context && device.queue && device.program && device.regionKernel && device.pointerKernel);
        EXPECT_NE(device.bufferCache, nullptr);
        EXPECT_EQ(device.transformConstant, 0.45f);
        EXPECT_EQ(device.progress, &sink);
        const std::string index = std::to_string(c.indexes[i]);
        // The message shows the index in the device list, not the position in impl.devices: in
        // mode 1 the only device is devices[0] but is announced as "device 1".
        EXPECT_EQ(sink.count("Grainwash: Using device " + index + ": " + c.names[i]), 1);
        EXPECT_EQ(sink.count("Grainwash: Driver version Fake " + c.names[i] + " 1.2\n"), 1);
      }
      EXPECT_EQ(sink.count("Grainwash: OpenCL compiled successfuly"), impl.deviceCount);
      const int n = impl.deviceCount;
      // Comparing the whole map also catches objects of an unexpected kind, such as a buffer made
      // during set-up.
      EXPECT_EQ(state.made, (std::map<std::string, int>{{"context", n},
                                                        {"kernel denoiseRegion", n},
                                                        {"kernel getRealPointer", n},
                                                        {"program", n},
                                                        {"queue", n}}));
      // The embedded source, built without options.
      const QUtils::CharString source = OCLDenoiseImpl::getKernelSource("denoiser_kernel", ".cl");
      for (const std::string &built : state.sources)
        EXPECT_EQ(built, source.ptr());
      for (const std::string &options : state.options)
        EXPECT_EQ(options, "");
    }
    state.sources.clear();
    state.options.clear();
  }
}

TEST_F(OCLSetup, SecondInitAfterASuccessfulBuildRedoesNothing) {
  OCLDenoiseImpl impl;
  ASSERT_FALSE(init(impl, 2).isError());
  const cl_program program = impl.devices[0].program;
  const OCLDevice *devices = impl.devices;
  const auto made = state.made;
  const size_t lines = sink.lines.size();
  // Mode and query differ from the first call on purpose: were they honoured, Beta alone would be
  // chosen. The two devices, their handles and even the message count must stay as they were.
  EXPECT_FALSE(init(impl, 1, "beta").isError());
  EXPECT_EQ(impl.devices, devices);
  EXPECT_EQ(impl.deviceCount, 2);
  EXPECT_EQ(impl.devices[0].program, program);
  EXPECT_EQ(state.made, made);
  EXPECT_EQ(sink.lines.size(), lines);
}

TEST_F(OCLSetup, AFailedInitIsRedoneAfreshByASecondOne) {
  state.buildFailsOn = {"Alpha"};
  OCLDenoiseImpl impl;
  ASSERT_TRUE(init(impl, 1).isError());
  state.buildFailsOn.clear();
  EXPECT_FALSE(init(impl, 1).isError()) << sink.joined();
  EXPECT_EQ(impl.deviceCount, 1);
  EXPECT_NE(impl.devices[0].regionKernel, nullptr);
  // One context from the failed attempt and one from the repeat, as mode 1 sets up a single device
  // each time.
  EXPECT_EQ(state.made["context"], 2);  // the first one released (checked at the end)
}

// The cases fix how the value is read: leading blanks and trailing text are ignored, so " 7x"
// gives 7, and text without a number gives 0, which means no emulation. The sign chooses between
// the multi-threaded (-1) and single-threaded (5, 7) warning.
TEST_F(OCLSetup, EmulationIsAskedForByANonZeroNumber) {
  struct Case {
    const char *value;  // null: unset
    int mode;  // of the device, and of every new OCLDevice
    const char *warning;
  } cases[] = {
      {"-1", -1, "Grainwash: Using multi-threaded CPU emulation!"},
      {"5", 5, "Grainwash: Using single-threaded CPU emulation!"},
      {" 7x", 7, "Grainwash: Using single-threaded CPU emulation!"},
      {"0", 0, nullptr},
      {"abc", 0, nullptr},
      {"", 0, nullptr},
      {nullptr, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : "unset");
    EnvGuard emulation("QUILON_DENOISE_USE_CPU", c.value);
    sink.lines.clear();
    state.made.clear();
    EXPECT_EQ(OCLDenoiseImpl::cpuEmulationRequested(), c.mode);

    // A device made on its own, outside any set-up, already takes its emulation mode from the
    // environment; the guard above must therefore be in place before it is constructed.
    const OCLDevice fresh;
    EXPECT_EQ(fresh.emulationMode, c.mode);
    EXPECT_EQ(fresh.workGroupSize, 64);
    EXPECT_EQ(fresh.tileWidth, 68);
    EXPECT_EQ(fresh.tileRows, 5);
    EXPECT_EQ(fresh.localBytes, 4080);
    EXPECT_EQ(fresh.useSharedMemory, 0);
    EXPECT_EQ(fresh.regionList.count, 0);
    EXPECT_TRUE(!fresh.context && !fresh.queue && !fresh.program && !fresh.deviceEntry && !fresh.bufferCache);

    OCLDenoiseImpl impl;
    ASSERT_FALSE(init(impl, 2).isError()) << sink.joined();
    if (c.warning) {
      EXPECT_EQ(sink.count(c.warning), 1);
      EXPECT_EQ(impl.deviceCount, 1);
      EXPECT_EQ(impl.deviceSelection.count, 0);  // no device choice
      const OCLDevice &device = impl.devices[0];
      EXPECT_EQ(device.emulationMode, c.mode);
      EXPECT_TRUE(!device.deviceEntry && !device.context && !device.queue && !device.program);
      EXPECT_NE(device.bufferCache, nullptr);
      EXPECT_TRUE(state.made.empty());  // no context, no build
      EXPECT_FALSE(sink.has("Grainwash: Using device"));
    } else {
      EXPECT_FALSE(sink.has("CPU emulation"));
      EXPECT_EQ(impl.deviceCount, 2);
      EXPECT_EQ(state.made["program"], 2);
    }
  }
}

// A set variable wins even when it is empty. The case with %n and quotes also checks that the
// query is printed as plain text and not taken as a format; as it matches no name, the list order
// stands and mode 1 takes Beta.
TEST_F(OCLSetup, TheEnvironmentsDeviceQueryReplacesTheGivenOne) {
  struct Case {
    const char *variable;  // null: unset
    const char *query;
    const char *chosen;
  } cases[] = {
      {nullptr, "beta", "Beta"},
      {"beta", "alpha", "Beta"},
      {"", "beta", "Alpha"},  // the empty value wins: devices are rated
      {"%n \"x\"", "", "Beta"},  // matches nothing: every device, in list order
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.variable ? c.variable : "unset");
    EnvGuard variable("QUILON_OCL_DENOISER_DEVICES", c.variable);
    sink.lines.clear();
    OCLDenoiseImpl impl;
    ASSERT_FALSE(init(impl, 1, c.query).isError()) << sink.joined();
    EXPECT_EQ(impl.devices[0].deviceEntry->deviceName.ptr(), std::string(c.chosen));
    const std::string line =
        std::string("Grainwash: Using query \"") + (c.variable ? c.variable : "") + "\" from QUILON_OCL_DENOISER_DEVICES env var";
    EXPECT_EQ(sink.count(line), c.variable ? 1 : 0) << sink.joined();
  }
}

TEST_F(OCLSetup, ContextAndQueueFailuresOnlyWarn) {
  {
    state.contextError = CL_OUT_OF_HOST_MEMORY;
    OCLDenoiseImpl impl;
    // Failing OpenCL calls are printed to standard output as well as reported to the sink, so both
    // are checked. The pattern leaves the line number open, so edits to the source file do not
    // break the test.
    testing::internal::CaptureStdout();
    const QUtils::ErrorChain err = init(impl, 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_search(out, std::regex("^error -6 in file apps/grainwash/src/ocl/ocldevice\\.cpp, line [0-9]+\n")))
        << out;
    EXPECT_EQ(sink.count("Grainwash: Failed to create OpenCL context (-6)"), 1);
    // The queue is still asked for, on the missing context.
    EXPECT_EQ(sink.count("Grainwash: Failed to create OpenCL command queue (-34)"), 1);
    // Init fails only at the program creation, which is given the null context; the context and
    // queue failures before it were just warnings.
    EXPECT_EQ(text(err), "[OCLDenoiseImpl::loadKernel] Device 0: [OCLDevice::loadKernel] Error creating OpenCL "
                         "program (-34)");
    EXPECT_EQ(err.getErrorCode(), -1);
  }
  {
    state.contextError = 0;
    state.queueError = CL_OUT_OF_RESOURCES;
    sink.lines.clear();
    OCLDenoiseImpl impl;
    // The program needs only the context, so a missing queue does not stop the build and init
    // succeeds with a null queue.
    EXPECT_FALSE(init(impl, 1).isError());
    EXPECT_EQ(sink.count("Grainwash: Failed to create OpenCL command queue (-5)"), 1);
    EXPECT_FALSE(sink.has("Failed to create OpenCL context"));
    EXPECT_EQ(impl.devices[0].queue, nullptr);
  }
}

TEST_F(OCLSetup, ProgramBuildAndKernelFailuresGiveTheirTexts) {
  struct Case {
    const char *name;
    bool buildFails;
    // Changes the script for one case; the lambdas capture nothing and so convert to this plain
    // function pointer.
    void (*script)(FakeSetup &);
    std::string text;  // of device 0's record
  } cases[] = {
      {"program", false, [](FakeSetup &f) { f.programError = CL_OUT_OF_HOST_MEMORY; },
       "Error creating OpenCL program (-6)"},
      {"build with log", true, [](FakeSetup &) {},
       "Error building OpenCL program (error -11, build status -2): line 3: error: something"},
      {"status query", true, [](FakeSetup &f) { f.statusQueryError = CL_INVALID_VALUE; },
       "Error building OpenCL program (error -11), cannot get build status (-30)"},
      {"status success", true, [](FakeSetup &f) { f.buildStatus = CL_BUILD_SUCCESS; },
       "Error building OpenCL program (error -11, build status 0)"},
      {"log length", true, [](FakeSetup &f) { f.logLengthError = CL_OUT_OF_RESOURCES; },
       "Error building OpenCL program (error -11, build status -2), can't get build log length (-5)"},
      {"log", true, [](FakeSetup &f) { f.logError = CL_OUT_OF_RESOURCES; },
       "Error building OpenCL program (error -11, build status -2), can't get build log (-5)"},
      {"log with format characters", true, [](FakeSetup &f) { f.log = "%s%n%d \"quoted\""; },
       "Error building OpenCL program (error -11, build status -2): %s%n%d \"quoted\""},
      {"region kernel", false, [](FakeSetup &f) { f.failingKernel = "denoiseRegion"; },
       "Error creating OpenCL kernel (-46)"},
      {"pointer kernel", false, [](FakeSetup &f) { f.failingKernel = "getRealPointer"; },
       "Error creating OpenCL kernel (-46)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeSetup &f = state;
    // The cases share one state, so the previous case's script is undone before the next one is
    // applied. A new scripted field used in the table has to be reset here too.
    f.programError = f.statusQueryError = f.logLengthError = f.logError = 0;
    f.buildStatus = CL_BUILD_ERROR;
    f.log = "line 3: error: something";
    f.failingKernel.clear();
    // Failing Alpha is enough, since mode 1 builds only the best-rated device.
    f.buildFailsOn = c.buildFails ? std::set<std::string>{"Alpha"} : std::set<std::string>{};
    c.script(f);
    sink.lines.clear();

    OCLDenoiseImpl impl;
    const QUtils::ErrorChain err = init(impl, 1);
    EXPECT_EQ(text(err), "[OCLDenoiseImpl::loadKernel] Device 0: [OCLDevice::loadKernel] " + c.text);
    EXPECT_EQ(err.getErrorCode(), -1);
    // The success message belongs to the program build, before the kernels are created, so the two
    // kernel cases still print it although init fails.
    EXPECT_EQ(sink.has("Grainwash: OpenCL compiled successfuly"), !c.buildFails && f.programError == 0);
    if (!f.failingKernel.empty()) {
      // The device's own record carries the OpenCL code of the failing creation.
      const QUtils::ErrorChain device = impl.devices[0].loadKernel("x", 1, QUtils::CharString());
      EXPECT_EQ(device.getErrorCode(), CL_INVALID_KERNEL_NAME);
      EXPECT_EQ(text(device), "[OCLDevice::loadKernel] " + c.text);
    }
  }
}

// One failing device does not stop the others from being built. Failing only Beta leaves Alpha,
// device 0, with its kernel; when both fail, the two texts are joined in device order into one
// message.
TEST_F(OCLSetup, EveryDeviceIsBuiltAndTheFailuresAreCombined) {
  struct Case {
    std::set<std::string> failing;
    std::string text;
    std::vector<bool> built;
  } cases[] = {
      {{"Beta"},
       "[OCLDenoiseImpl::loadKernel] Device 1: [OCLDevice::loadKernel] Error building OpenCL program (error -11, "
       "build status -2): log",
       {true, false}},
      {{"Alpha", "Beta"},
       "[OCLDenoiseImpl::loadKernel] Device 0: [OCLDevice::loadKernel] Error building OpenCL program (error -11, "
       "build status -2): log, device 1: [OCLDevice::loadKernel] Error building OpenCL program (error -11, build "
       "status -2): log",
       {false, false}},
  };
  state.log = "log";
  for (const Case &c : cases) {
    state.buildFailsOn = c.failing;
    OCLDenoiseImpl impl;
    const QUtils::ErrorChain err = init(impl, 2);
    EXPECT_EQ(text(err), c.text);
    ASSERT_EQ(impl.deviceCount, 2);
    for (int i = 0; i < 2; i++)
      EXPECT_EQ(impl.devices[i].regionKernel != nullptr, c.built[i]) << i;
  }
}

TEST_F(OCLSetup, AnEmptySourceIsRefused) {
  OCLDenoiseImpl impl;
  ASSERT_FALSE(init(impl, 1).isError());
  const QUtils::ErrorChain err = impl.buildKernels(QUtils::CharString());
  EXPECT_EQ(text(err), "[OCLDenoiseImpl::loadKernel] Invalid or zero length OpenCL source");
  EXPECT_EQ(err.getErrorCode(), -1);
}

TEST_F(OCLSetup, AMegabyteBuildLogIsCutToOneRecord) {
  state.buildFailsOn = {"Alpha"};
  // 1,048,576 characters plus "%n", far more than one record holds; the format characters would do
  // damage if the log were used as a format string.
  state.log = std::string(1 << 20, 'x') + "%n";
  OCLDenoiseImpl impl;
  const QUtils::ErrorChain err = init(impl, 1);
  ASSERT_TRUE(err.isError());
  const std::string message = err.getRecord()->message;
  // 511 characters, which with the terminating null make 512. The cut takes the end of the log, so
  // the device and error codes at the front survive.
  EXPECT_EQ(message.size(), 511u);
  EXPECT_EQ(message.rfind("Device 0: [OCLDevice::loadKernel] Error building OpenCL program (error -11, build "
                          "status -2): xxx",
                          0),
            0u);
}

TEST_F(OCLSetup, DevicesReleaseTheirBuffersAndAnEmulatedOneOnlyHostMemory) {
  struct Case {
    const char *emulation;
    const char *name;
  } cases[] = {{nullptr, "device"}, {"-1", "emulated"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EnvGuard emulation("QUILON_DENOISE_USE_CPU", c.emulation);
    state.released.clear();
    {
      // The inner scope destroys the set-up before the counts are compared; they would still be
      // empty if checked inside it.
      OCLDenoiseImpl impl;
      ASSERT_FALSE(init(impl, 1).isError());
      OCLDevice &device = impl.devices[0];
      // One record free, one in use, and the frame-offset buffer, as the passes leave them.
      auto record = [&](BufferRecord &r) {
        if (device.isEmulated()) {
          // An emulated device has no OpenCL memory, so the record gets a heap block, and the flag
          // marks it as the record's own to free. Without OpenCL handles, released must stay
          // empty.
          r.hostMemory = std::malloc(84);
          r.flags |= BufferRecord::OWNS_HOST_MEMORY;
        } else {
          // Made through the ledger, so a buffer that is forgotten or released twice is noticed.
          r.memory = static_cast<cl_mem>(make("buffer"));
        }
        r.size = 84;
        r.accessMode = BufferRecord::READ_WRITE;
      };
      // Puts one record into each list of the cache, so that both the free and the in-use buffers
      // have to be released. The records are allocated here and left to the device.
      for (QUtils::Table<BufferRecord *> *list : {&device.bufferCache->freeList, &device.bufferCache->inUse}) {
        list->setCount(1);
        (*list)[0] = new BufferRecord;
        record(*(*list)[0]);
      }
      record(device.frameOffsetBuffer);
      // Three floats for each of the 16 units of capacity. The array passes to the device and is
      // not deleted by the test.
      device.staging = new float[3 * 16];
      device.stagingCapacity = 16;
    }
    if (c.emulation)
      EXPECT_TRUE(state.released.empty());
    else
      EXPECT_EQ(state.released, (std::map<std::string, int>{{"buffer", 3},
                                                            {"context", 1},
                                                            {"kernel denoiseRegion", 1},
                                                            {"kernel getRealPointer", 1},
                                                            {"program", 1},
                                                            {"queue", 1}}));
  }
}

TEST_F(OCLSetup, ReleaseLeavesADeviceWithoutObjectsAndCanBeRepeated) {
  OCLDenoiseImpl impl;
  ASSERT_FALSE(init(impl, 2).isError());
  impl.release();
  EXPECT_EQ(impl.deviceCount, 0);
  EXPECT_EQ(impl.devices, nullptr);
  EXPECT_EQ(impl.deviceManager, nullptr);
  EXPECT_EQ(impl.progress, nullptr);
  EXPECT_EQ(impl.transformConstant, 0.0f);
  // Checked while impl still exists, so the objects were let go by release() and not by the
  // destructor.
  EXPECT_TRUE(state.live.empty());
  // Runs on a set-up without devices, and the destructor follows after it. A handle released again
  // by either would be recorded as a fault and fail TearDown.
  impl.release();
}

// Needs no fixture, as no OpenCL entry is called. Both calls print into one capture, so the exact
// comparison also proves that code 0 prints nothing; the code comes back unchanged in either case.
TEST(CheckCLError, PrintsOnlyFailures) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(checkCLErrorAt(0, "a.cpp", 1), 0);
  EXPECT_EQ(checkCLErrorAt(-5, "apps/x.cpp", 12), -5);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "error -5 in file apps/x.cpp, line 12\n");
}

} // namespace
