// Device choice over the fake OpenCL library with a replaceable display probe, the OpenCL error
// texts, and the vendor probes on a machine without the vendors' libraries.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakeopencl_support.h"
#include "ocl/gpustats.h"
#include "ocl/openclbinding.h"
#include "ocl/openclerrors.h"
#include "ocl/vendorprobes.h"
#include "qutils/dynlib.h"
#include "recordingprogress.h"

namespace {

using QUtils::GPUStats::pickBestOpenCLDevices;

using CapturingSink = grainwashtest::RecordingProgress;

// Answers one display for one bus and "cannot tell" for every other.
class OneDisplayProbe : public QUtils::GPUStats::DisplayProbe {
public:
  // The probe is installed by address, so it has to stay alive until setDisplayProbe(nullptr) has
  // been called.
  explicit OneDisplayProbe(int bus) : bus(bus) {}
  // The bus >= 0 test matters for a probe built with -1: without it, a question about bus -1 would
  // match and report a display.
  int displaysOnBus(int askedBus, int, QUtils::ProgressCallback *) override { return bus >= 0 && askedBus == bus ? 1 : -1; }
  int bus;
};

// The memory a device needs to be rated at all: 1000 * 1048576 bytes. Devices made by rated() get
// twice that unless a case asks for less.
const uint64_t floorBytes = 1048576000;

// The rating grows with units * MHz: 8 units at 3000 MHz give 24000. GPUs get eight times that, so
// 20 * 1500 becomes 240000 for the GeForce. A case can therefore set its ratings through these two
// numbers.
FakeCLDevice rated(const char *name, uint64_t type, uint32_t units, uint32_t mhz, uint64_t memory = 2 * floorBytes) {
  FakeCLDevice d{};
  d.name = name;
  d.type = type;
  d.computeUnits = units;
  d.clockMHz = mhz;
  d.globalMemory = memory;
  d.maxAllocation = memory / 4;
  d.localMemory = 32768;
  return d;
}

// Gives the device a bus number, which ties it to a display reported by OneDisplayProbe for the
// same bus.
FakeCLDevice withBus(FakeCLDevice d, uint32_t bus) {
  d.hasBusNV = true;
  d.busNV = bus;
  return d;
}

// Makes the clock query fail. The rating needs the clock, so a case that holds such a device and
// still succeeds shows that no rating took place.
FakeCLDevice failingStats(FakeCLDevice d) {
  d.failing[0] = CL_DEVICE_MAX_CLOCK_FREQUENCY;
  return d;
}

const FakeCLDevice gtx = withBus(rated("GeForce GTX 1080", CL_DEVICE_TYPE_GPU, 20, 1500), 5);  // 240000
const FakeCLDevice cpu = rated("Eight Core", CL_DEVICE_TYPE_CPU, 8, 3000);                      // 24000

// Keeps the tests independent of each other: the probe, the loaded library and the library names
// outlive a single test and are put back after each one.
class DeviceChoice : public ::testing::Test {
protected:
  void TearDown() override {
    QUtils::GPUStats::setDisplayProbe(nullptr);
    unloadOpenCLLibrary();
    setOpenCLLibraryNames({});
  }
};

// Each case lists its NVIDIA devices before the others, and both queries and ratings work on that
// joint list. A query that matches something decides alone; otherwise an empty query leads to
// rating, and an unmatched one to the whole list.
TEST_F(DeviceChoice, QueriesWinAndAnEmptyQueryRates) {
  struct Case {
    const char *what;
    std::vector<FakeCLDevice> nvidia;  // devices of the platform "NVIDIA CUDA"
    std::vector<FakeCLDevice> other;   // devices of the platform "Other"
    // Names separated by semicolons, matched without regard to case and as parts of the device
    // name: "geforce" finds "GeForce GTX 1080".
    const char *query;
    // With bus 5 the GeForce drops from 240000 to 180000. "Big" at 40 * 5000 = 200000 then becomes
    // the best, while "Mid" at 8 * 8000 = 64000 still stays out.
    int displayBus;  // bus the probe reports a display on, -1 none
    // The order counts: the best device comes first after a rating, and the order of the query
    // holds after a match.
    std::vector<std::string> chosen;
    std::string error;    // errorToString of the result, "" for success
    std::string logged;   // a line the sink must have received, "" for none
  } cases[] = {
      {"a query matching one device is not rated", {}, {failingStats(cpu), rated("Lone", CL_DEVICE_TYPE_CPU, 1, 1)},
       "lone", -1, {"Lone"}, "", "20000 GPAPI: Picking devices that match \"lone\""},
      {"a query matching three keeps query order, even under the memory floor", {gtx},
       {rated("Small", CL_DEVICE_TYPE_CPU, 1, 1, 512 << 20), failingStats(cpu)}, "small;geforce;eight", -1,
       {"Small", "GeForce GTX 1080", "Eight Core"}, "", ""},
      {"a query matching nothing selects every device unrated", {failingStats(gtx)}, {cpu}, "voodoo", -1,
       {"GeForce GTX 1080", "Eight Core"}, "", ""},
      {"a fast GPU leaves the CPU under the threshold", {gtx}, {cpu}, "", -1, {"GeForce GTX 1080"}, "",
       "39998 GPAPI: Device GeForce GTX 1080 has estimate of 240000"},
      {"a display lowers the rating but not the threshold", {gtx}, {rated("Mid", CL_DEVICE_TYPE_CPU, 8, 8000)}, "",
       5, {"GeForce GTX 1080"}, "", "39998 GPAPI: Device GeForce GTX 1080 has estimate of 180000"},
      {"a display can make another device the best", {gtx}, {rated("Big", CL_DEVICE_TYPE_CPU, 40, 5000)}, "", 5,
       {"Big", "GeForce GTX 1080"}, "", ""},
      {"equal ratings keep the first", {}, {rated("First", CL_DEVICE_TYPE_CPU, 4, 1000),
                                            rated("Second", CL_DEVICE_TYPE_CPU, 4, 1000)},
       "", -1, {"First", "Second"}, "", ""},
      {"AMD GPUs get the bonus too", {}, {rated("AMD Radeon", CL_DEVICE_TYPE_GPU, 20, 1000), cpu}, "", -1,
       {"AMD Radeon"}, "", ""},
      {"exactly the floor is rated, a byte less is skipped", {},
       {rated("Exact", CL_DEVICE_TYPE_CPU, 1, 1, floorBytes), rated("Less", CL_DEVICE_TYPE_CPU, 9, 9, floorBytes - 1)},
       "", -1, {"Exact"}, "",
       "39998 GPAPI: Skipping device 1 because it doesn't have enough memory (has 1048575999, needed at least "
       "1048576000"},
      {"every device under the floor", {}, {rated("A", CL_DEVICE_TYPE_CPU, 1, 1, 1), rated("B", CL_DEVICE_TYPE_CPU, 1, 1, 1)},
       "", -1, {}, "[QUtils::GPUStats::pickBestOpenCLDevices] Can't determine best device",
       "19998 GPAPI: [QUtils::GPUStats::pickBestOpenCLDevices] Can't determine best device"},
      {"nothing listed", {}, {}, "gpu", -1, {}, "[QUtils::GPUStats::pickBestOpenCLDevices] No OpenCL devices found",
       "19998 GPAPI: [QUtils::GPUStats::pickBestOpenCLDevices] No OpenCL devices found"},
      {"a failing statistics query", {}, {cpu, failingStats(cpu)}, "", -1, {},
       "[QUtils::GPAPI::getDeviceStats] OpenCL erorr -5: Out of resources", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const FakeCLPlatform platforms[] = {{"NVIDIA CUDA", false, c.nvidia.data(), int(c.nvidia.size())},
                                        {"Other", false, c.other.data(), int(c.other.size())}};
    // The fake has to be bound before the manager is built, so that the manager finds the devices
    // of this case and not those of the previous one.
    bindFakeOpenCL({platforms, 2, false});
    OpenCLDeviceManager manager(false);
    OneDisplayProbe probe(c.displayBus);
    QUtils::GPUStats::setDisplayProbe(&probe);
    CapturingSink sink;
    DeviceSelection selection;
    QUtils::ErrorChain err = pickBestOpenCLDevices(selection, &manager, QUtils::CharString(c.query), &sink);
    // The probe dies at the end of this loop pass, so its address must not stay registered.
    QUtils::GPUStats::setDisplayProbe(nullptr);

    EXPECT_EQ(err.isError() ? std::string(QUtils::errorToString(err).ptr()) : "", c.error);
    // After an error the selection is not looked at; the error text is the whole expectation.
    if (c.error.empty()) {
      std::vector<std::string> chosen;
      for (int i = 0; i < selection.count; i++)
        chosen.push_back(manager.getDevice(selection[i]).deviceName.ptr());
      EXPECT_EQ(chosen, c.chosen);
    }
    // The newline pins the end of the line, so an expected estimate of 24000 would not be
    // satisfied by a logged 240000. The start is not pinned.
    if (!c.logged.empty()) {
      EXPECT_NE(sink.joined().find(c.logged + "\n"), std::string::npos) << sink.joined();
    }
  }
}

// Two kinds of error code come back: 1 for the choice's own errors, and the OpenCL status itself
// when a device query fails.
TEST_F(DeviceChoice, ErrorCodesAndTheLinesOfTheResolution) {
  DeviceSelection selection;
  QUtils::ErrorChain err = pickBestOpenCLDevices(selection, nullptr, QUtils::CharString("gpu"), nullptr);
  EXPECT_EQ(err.getErrorCode(), 1);
  EXPECT_STREQ(QUtils::errorToString(err).ptr(), "[QUtils::GPUStats::pickBestOpenCLDevices] Invalid device manager.");

  const FakeCLDevice failing = failingStats(cpu);
  const FakeCLDevice devices[] = {cpu, failing};
  const FakeCLPlatform platform = {"Other", false, devices, 2};
  bindFakeOpenCL({&platform, 1, false});
  OpenCLDeviceManager manager(false);
  // The empty query forces a rating, which reaches the second device and its failing clock query.
  // The null sink must not get in the way of the error.
  err = pickBestOpenCLDevices(selection, &manager, QUtils::CharString(), nullptr);
  EXPECT_EQ(err.getErrorCode(), CL_OUT_OF_RESOURCES);

  // The choice resolves without a sink; the resolution itself says when it falls back.
  CapturingSink sink;
  EXPECT_EQ(QUtils::GPUStats::resolveDeviceQuery(&manager, "voodoo", selection, true, &sink), 0);
  EXPECT_EQ(sink.joined(), "20000 Query \"voodoo\" matched no devices!\n20000 Using all available OpenCL devices!\n\n");
}

// The cases sit on both sides of each edge: -12 has a text and -13 has none, -29 has none and -30
// has one, -62 is the last with a text. Positive statuses fall through to "Unknown" as well.
TEST(OpenCLErrorTexts, KnownStatusesHaveTextsTheRestIsUnknown) {
  const struct {
    int status;
    const char *text;
  } cases[] = {
      {0, "Success!"},
      {-1, "OpenCL erorr -1: Device not found"},
      {-5, "OpenCL erorr -5: Out of resources"},
      {-12, "OpenCL erorr -12: Map failure"},
      {-13, "Unknown"},
      {-29, "Unknown"},
      {-30, "OpenCL erorr -30: Invalid value"},
      {-44, "OpenCL erorr -44: Invalid program"},
      {-62, "OpenCL erorr -62: Invalid mip - map level"},
      {-63, "Unknown"},
      {1, "Unknown"},
      {-1001, "Unknown"},
  };
  for (const auto &c : cases)
    EXPECT_STREQ(QUtils::GPAPI::openCLErrorText(c.status).ptr(), c.text) << c.status;
}

// The expected values hold where the vendors' libraries cannot be loaded. "Cannot tell" is -1
// here, which keeps it apart from a count of 0 displays.
TEST(VendorProbes, WithoutTheVendorLibrariesNothingCanBeTold) {
  using namespace QUtils::GPUStats;
  for (int vendor : {VENDOR_NVIDIA, VENDOR_AMD, VENDOR_OTHER}) {
    EXPECT_EQ(isDisplayAttached(-1, vendor, nullptr), -1) << vendor;
    EXPECT_EQ(isDisplayAttached(3, vendor, nullptr), -1) << vendor;
  }
  EXPECT_EQ(countNvidiaDisplays(3, nullptr), -1);
  EXPECT_EQ(countAmdActiveAdapters(3), -1);
  // Starts at a value the probe would not leave behind, so the check for 0 proves that the output
  // is cleared on failure too.
  int active = 7;
  EXPECT_EQ(adlAdapterActive(0, active), -1);
  EXPECT_EQ(active, 0);

  // A usage of 0 could also come from an idle GPU, so the flag has to carry the failure. It starts
  // as true to show that the call resets it.
  bool read = true;
  EXPECT_EQ(getNvidiaGpuUsage(0, read), 0);
  EXPECT_FALSE(read);
  EXPECT_EQ(findNvidiaGpuByBus(3), -1);
  unsigned version = 0;
  EXPECT_FALSE(getNvidiaDriverVersion(version));
  // Both start at 1 so that the zeroes afterwards must have been written by the call.
  uint64_t dedicated = 1, available = 1;
  getNvidiaMemoryInfo(0, dedicated, available);
  EXPECT_EQ(dedicated, 0u);
  EXPECT_EQ(available, 0u);

  // A sample without a reading leaves the average of a watched device at 0. Indices outside the
  // list give -1: with two devices, 2 is the first index past the end.
  GpuUsageMonitor monitor;
  QUtils::Table<int> gpus;
  gpus.setCount(2);
  gpus[0] = 0;
  gpus[1] = 1;
  monitor.setDevices(gpus);
  monitor.sample();
  EXPECT_EQ(monitor.average(0), 0);
  EXPECT_EQ(monitor.average(2), -1);
  EXPECT_EQ(monitor.average(-1), -1);
}

// Makes no assumption about the machine: the test opens the library itself and expects the same
// answer from hasCudaDriver, so it holds with and without the driver.
TEST(VendorProbes, TheCudaDriverIsThereExactlyWhenItsLibraryOpens) {
  QUtils::ErrorChain err;
  void *cuda = QUtils::loadLibrary("libcuda.so.1", err);
  EXPECT_EQ(QUtils::GPUStats::hasCudaDriver(), cuda != nullptr);
  if (cuda) QUtils::freeLibrary(cuda);
}

} // namespace
