// The device list over the fake OpenCL library (order, descriptions, exclusion, bus numbers, failing
// queries) and the device query language.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fakeopencl_support.h"
#include "ocl/opencldevices.h"
#include "ocl/openclbinding.h"
#include "qutils/sysinfo.h"

namespace {

// Checks OpenCLDeviceManager and the query resolver against scripted platforms, so that device
// order, names and failures are known exactly. listDevices turns Platform values into the fake
// library's descriptors, binds them and then builds a manager, whose entries the tests compare.
// The DeviceList fixture clears the global binding after each test, and DeviceQueries adds one
// fixed list of sixteen devices for the query cases. The parsing and matching tests at the end
// call the manager's static functions directly and bind no library.
const uint64_t GiB = 1ull << 30;

FakeCLDevice device(const char *name, uint64_t type, uint64_t memory = 2 * GiB) {
  // The empty braces clear the remaining fields, so a device has no bus number and no failing
  // query until a test sets one.
  FakeCLDevice d{};
  d.name = name;
  d.type = type;
  d.globalMemory = memory;
  return d;
}

std::vector<std::string> descriptions(OpenCLDeviceManager &manager) {
  std::vector<std::string> result;
  for (int i = 0; i < manager.getDeviceCount(); i++)
    result.push_back(manager.getDevice(i).description.ptr());
  return result;
}

// Keeps the names and device vectors that the fake's descriptors refer to by bare pointer and
// count. nameFails comes last with a default, so most tests can leave it out.
struct Platform {
  std::string name;
  std::vector<FakeCLDevice> devices;
  bool nameFails = false;
};

// Binds the fake with these platforms and lists its devices.
std::unique_ptr<OpenCLDeviceManager> listDevices(const std::vector<Platform> &platforms, bool emulation = false,
                                                 bool platformIDsFail = false) {
  std::vector<FakeCLPlatform> scripted;
  // These descriptors own nothing: the name and device pointers lead into the caller's platforms,
  // which must stay alive during the call.
  for (const Platform &p : platforms)
    scripted.push_back({p.name.c_str(), p.nameFails, p.devices.data(), int(p.devices.size())});
  bindFakeOpenCL({scripted.data(), int(scripted.size()), platformIDsFail});
  // Built after the binding, so that the manager finds the scripted platforms and not those of an
  // earlier call.
  return std::make_unique<OpenCLDeviceManager>(emulation);
}

class DeviceList : public ::testing::Test {
protected:
  // The entry table and the library names are global, so a fake left bound would carry over into
  // the next test.
  void TearDown() override {
    unloadOpenCLLibrary();
    setOpenCLLibraryNames({});
  }
};

// The devices are scripted out of order on purpose: G0, C0, A0, G1 must come out as C0, A0, G0,
// G1. Types are sorted within a platform, never across platforms, and the index starts again for
// each type and platform, so Beta's G0 is index0 once more.
TEST_F(DeviceList, ListsCpusThenAcceleratorsThenGpusOfEachPlatform) {
  auto manager = listDevices({
      {"Alpha", {device("G0", CL_DEVICE_TYPE_GPU, 3 * GiB + 12345), device("C0", CL_DEVICE_TYPE_CPU),
                 device("A0", CL_DEVICE_TYPE_ACCELERATOR), device("G1", CL_DEVICE_TYPE_GPU)}},
      {"Beta", {device("G0", CL_DEVICE_TYPE_GPU), device("C0", CL_DEVICE_TYPE_CPU)}},
  });
  EXPECT_EQ(descriptions(*manager),
            (std::vector<std::string>{"Alpha C0 CPU index0", "Alpha A0 ACCEL index0", "Alpha G0 GPU index0",
                                      "Alpha G1 GPU index1", "Beta C0 CPU index0", "Beta G0 GPU index0"}));
  const OpenCLDeviceEntry &g1 = manager->getDevice(3);
  EXPECT_STREQ(g1.platformName.ptr(), "Alpha");
  EXPECT_STREQ(g1.deviceName.ptr(), "G1");
  EXPECT_STREQ(g1.lowerDescription.ptr(), "alpha g1 gpu index1");
  EXPECT_EQ(g1.deviceType, CL_DEVICE_TYPE_GPU);
  EXPECT_EQ(g1.indexWithinType, 1);
  EXPECT_EQ(g1.selected, 0);
  EXPECT_NE(g1.device, nullptr);
  // Entry 5 is Beta's G0, so the two entries must hold different platform handles.
  EXPECT_NE(g1.platform, manager->getDevice(5).platform);
  // The 12345 bytes beyond 3 GiB are less than a megabyte and are dropped, leaving 3072.
  EXPECT_EQ(manager->getDevice(2).memoryMB, 3 * 1024);
}

// The exclusion goes by text and not by device type. "Iris" is left out because its platform name
// holds "Intel", and "Intel-made Gpu card" is left out although it is an accelerator. The Intel
// CPU stays because "gpu" appears nowhere in its description.
TEST_F(DeviceList, LeavesOutIntelGpusButKeepsIntelCpus) {
  auto manager = listDevices({
      {"Intel(R) OpenCL", {device("Intel(R) UHD Graphics 630", CL_DEVICE_TYPE_GPU),
                           device("Intel(R) Core(TM) i7", CL_DEVICE_TYPE_CPU),
                           device("Iris", CL_DEVICE_TYPE_GPU)}},
      {"Other", {device("Intel-made Gpu card", CL_DEVICE_TYPE_ACCELERATOR), device("Next", CL_DEVICE_TYPE_CPU)}},
  });
  EXPECT_EQ(descriptions(*manager), (std::vector<std::string>{"Intel(R) OpenCL Intel(R) Core(TM) i7 CPU index0",
                                                              "Other Next CPU index0"}));
}

TEST_F(DeviceList, TakesTheBusFromTheNvidiaQueryElseTheAmdTopology) {
  FakeCLDevice both = device("both", CL_DEVICE_TYPE_GPU);
  // Both queries answer here with different numbers, so the result shows which one wins: 7, not 9.
  both.hasBusNV = true;
  both.busNV = 7;
  both.hasTopologyAMD = true;
  both.busAMD = 9;
  FakeCLDevice amd = device("amd", CL_DEVICE_TYPE_GPU);
  amd.hasTopologyAMD = true;
  amd.busAMD = 3;
  FakeCLDevice amdHigh = amd;
  amdHigh.busAMD = 200;  // a signed byte
  FakeCLDevice none = device("none", CL_DEVICE_TYPE_GPU);
  auto manager = listDevices({{"P", {both, amd, amdHigh, none}}});
  ASSERT_EQ(manager->getDeviceCount(), 4);
  EXPECT_EQ(manager->getDevice(0).pciBus, 7);
  EXPECT_EQ(manager->getDevice(1).pciBus, 3);
  // 200 does not fit a signed byte and reads as 200 - 256 = -56.
  EXPECT_EQ(manager->getDevice(2).pciBus, -56);
  // -1 stands for a device that answers neither query.
  EXPECT_EQ(manager->getDevice(3).pciBus, -1);
}

TEST_F(DeviceList, FailingQueriesLeaveAnEmptyNameNoMemoryAndNoBus) {
  FakeCLDevice failing = device("hidden", CL_DEVICE_TYPE_CPU);
  failing.hasBusNV = true;
  failing.hasTopologyAMD = true;
  // Each slot names one query that the fake refuses for this device; the others still answer.
  failing.failing[0] = CL_DEVICE_NAME;
  failing.failing[1] = CL_DEVICE_GLOBAL_MEM_SIZE;
  // The two vendor bus queries by number. The device claims to support both, so the -1 below comes
  // from their failure and not from missing support.
  failing.failing[2] = 0x4008;
  failing.failing[3] = 0x4037;
  const std::string longName(600, 'x');
  auto manager = listDevices({{"P", {failing, device(longName.c_str(), CL_DEVICE_TYPE_GPU)}}});
  ASSERT_EQ(manager->getDeviceCount(), 2);
  const OpenCLDeviceEntry &entry = manager->getDevice(0);
  EXPECT_STREQ(entry.deviceName.ptr(), "");
  EXPECT_EQ(entry.memoryMB, 0);
  EXPECT_EQ(entry.pciBus, -1);
  // The empty name still leaves its separators, hence the two spaces.
  EXPECT_STREQ(entry.description.ptr(), "P  CPU index0");
  // A name longer than the 512-byte buffer is cut to 511 characters.
  EXPECT_EQ(std::string(manager->getDevice(1).deviceName.ptr()), longName.substr(0, 511));
}

TEST_F(DeviceList, APlatformWhoseNameCannotBeReadIsSkipped) {
  // The trailing true is nameFails. The platform's CPU would be listed otherwise, so an unreadable
  // name drops the platform with its devices.
  auto manager = listDevices({{"Broken", {device("C", CL_DEVICE_TYPE_CPU)}, true},
                              {"Fine", {device("C", CL_DEVICE_TYPE_CPU)}}});
  EXPECT_EQ(descriptions(*manager), (std::vector<std::string>{"Fine C CPU index0"}));
}

TEST_F(DeviceList, NoPlatformsOrNoLibraryGiveAnEmptyListAndAQueryFallsBackToAllOfNone) {
  // The platform is scripted, but the query for platform IDs fails, so nothing of it may be
  // listed.
  auto failed = listDevices({{"P", {device("C", CL_DEVICE_TYPE_CPU)}}}, false, true);
  EXPECT_EQ(failed->getDeviceCount(), 0);
  auto empty = listDevices({});
  EXPECT_EQ(empty->getDeviceCount(), 0);

  bindNoOpenCL();
  OpenCLDeviceManager none(false);
  EXPECT_EQ(none.getDeviceCount(), 0);
  DeviceSelection selection;
  // Fallback is on, yet there is nothing to fall back to: the answer is still 0, with an empty
  // selection.
  EXPECT_EQ(QUtils::GPUStats::resolveDeviceQuery(&none, "gpu", selection, true, nullptr), 0);
  EXPECT_EQ(selection.count, 0);
}

TEST_F(DeviceList, TheEmulationDeviceComesFirstAndIsLeftOutOfTheFallback) {
  auto manager = listDevices({{"P", {device("C", CL_DEVICE_TYPE_CPU)}}}, true);
  ASSERT_EQ(manager->getDeviceCount(), 2);
  const OpenCLDeviceEntry &emulation = manager->getDevice(0);
  EXPECT_STREQ(emulation.platformName.ptr(), "orvanegroup");
  EXPECT_STREQ(emulation.lowerDescription.ptr(), "c++/cpu");
  EXPECT_EQ(emulation.deviceType, CL_DEVICE_TYPE_ACCELERATOR);
  // The emulation runs on the host, so its memory is the machine's physical memory.
  EXPECT_EQ(emulation.memoryMB, QUtils::getPhysicalMemoryMB());
  EXPECT_EQ(emulation.pciBus, -1);
  // No OpenCL platform stands behind this entry, but its device handle is still not null.
  EXPECT_EQ(emulation.platform, nullptr);
  EXPECT_NE(emulation.device, nullptr);

  DeviceSelection selection;
  EXPECT_EQ(QUtils::GPUStats::resolveDeviceQuery(manager.get(), "nothing", selection, true, nullptr), 0);
  ASSERT_EQ(selection.count, 1);
  // No description holds "nothing", so the fallback takes every device but the emulation at 0,
  // which leaves index 1.
  EXPECT_EQ(selection[0], 1);
  // A query still reaches it.
  EXPECT_EQ(QUtils::GPUStats::resolveDeviceQuery(manager.get(), "/cpu", selection, true, nullptr), 1);
  // The slash singles out the emulation: "/cpu" occurs in "c++/cpu" but not in "p c cpu index0".
  // The count of 1 also shows that the earlier selection was replaced and not added to.
  ASSERT_EQ(selection.count, 1);
  EXPECT_EQ(selection[0], 0);
}

// Index of each device below in the list: the three NVIDIA GPUs, the AMD CPU and GPU, then eleven tiles.
enum { GTX1080, RTX2070, QUADRO, RYZEN, ELLESMERE, TILE0 };

// Lists sixteen devices in the order of the enum above. Ryzen is scripted after Ellesmere but
// comes before it in the list, as CPUs precede GPUs.
class DeviceQueries : public DeviceList {
protected:
  void SetUp() override {
    std::vector<FakeCLDevice> tiles;
    // Eleven tiles are needed to reach index10, which a search for "index1" must also find.
    for (int i = 0; i < 11; i++)
      tiles.push_back(device("Tile", CL_DEVICE_TYPE_ACCELERATOR));
    manager = listDevices({
        {"NVIDIA CUDA", {device("GeForce GTX 1080", CL_DEVICE_TYPE_GPU),
                         device("GeForce RTX 2070 AMD-board", CL_DEVICE_TYPE_GPU),
                         device("Quadro", CL_DEVICE_TYPE_GPU)}},
        {"AMD Accelerated Parallel Processing",
         {device("Ellesmere", CL_DEVICE_TYPE_GPU), device("Ryzen", CL_DEVICE_TYPE_CPU)}},
        {"Farm", tiles},
    });
    // The enum values are positions in this list, so a wrong count would make every expectation
    // below meaningless.
    ASSERT_EQ(manager->getDeviceCount(), TILE0 + 11);
  }
  std::unique_ptr<OpenCLDeviceManager> manager;
};

// Alternatives are taken from left to right, and a device already chosen is not added again. For
// "amd;nvidia", "amd" takes the RTX 2070 (its name holds "AMD"), Ryzen and Ellesmere; "nvidia"
// then adds only the GTX 1080 and the Quadro. In "{gpu,1,0,1}" the flags ask for index0 and
// index2, which gives the GTX 1080, Ellesmere and then the Quadro.
TEST_F(DeviceQueries, SelectInAlternativeOrderThenListOrder) {
  std::vector<int> all;
  for (int i = 0; i < TILE0 + 11; i++)
    all.push_back(i);
  struct Case {
    const char *query;
    std::vector<int> selected;
    // 1 when the query's own matches stand, 0 when nothing matched and the fallback chose all
    // devices.
    int result;
  } cases[] = {
      {"NVIDIA", {GTX1080, RTX2070, QUADRO}, 1},
      {"nvidia", {GTX1080, RTX2070, QUADRO}, 1},
      {"geforce+1080", {GTX1080}, 1},
      {"\"GeForce 1080\"", {GTX1080}, 1},
      {"amd;nvidia", {RTX2070, RYZEN, ELLESMERE, GTX1080, QUADRO}, 1},
      {"{gpu,1,0,1}", {GTX1080, ELLESMERE, QUADRO}, 1},
      {"{nvidia,0,1}", {RTX2070}, 1},
      {"{gpu,1,1}", {GTX1080, ELLESMERE, RTX2070}, 1},
      {"tile index1", {TILE0 + 1, TILE0 + 10}, 1},
      {"quadro;{gpu,1}", {QUADRO}, 1},
      {"", all, 0},
      {" +", all, 0},
      {";;;", all, 0},
      {"{", all, 0},
      {"{}", all, 0},
      {"{gpu}", all, 0},
      {"{gpu,99999999999999}", all, 0},
      {"{gpu,0,0}", all, 0},
      {"voodoo", all, 0},
  };
  for (const Case &c : cases) {
    DeviceSelection selection;
    EXPECT_EQ(QUtils::GPUStats::resolveDeviceQuery(manager.get(), c.query, selection, true, nullptr), c.result)
        << c.query;
    std::vector<int> got(selection.data, selection.data + selection.count);
    EXPECT_EQ(got, c.selected) << c.query;
    // The cases share one manager, so this also shows that the marks of the previous query are
    // cleared. Comparing with a count would expose a device chosen twice.
    for (int i = 0; i < manager->getDeviceCount(); i++)
      EXPECT_EQ(manager->getDevice(i).selected, std::count(got.begin(), got.end(), i)) << c.query << " #" << i;
  }
}

TEST_F(DeviceQueries, WithoutFallbackAQueryMatchingNothingSelectsNothing) {
  DeviceSelection selection;
  // The answer is 1 although nothing matched: 0 is kept for a fallback that was applied, so
  // callers must look at the count as well.
  EXPECT_EQ(QUtils::GPUStats::resolveDeviceQuery(manager.get(), "voodoo", selection, false, nullptr), 1);
  EXPECT_EQ(selection.count, 0);
  EXPECT_EQ(QUtils::GPUStats::resolveDeviceQuery(manager.get(), nullptr, selection, false, nullptr), 1);
  EXPECT_EQ(selection.count, 0);
}

TEST(DeviceQueryParsing, DropsEmptyAlternativesByMovingTheLastIntoTheGap) {
  DeviceQuery alternatives;
  // The four pieces are "a", an empty one, "b" and "c d". The last moves into slot 1, so "c d"
  // ends up ahead of "b", and this order later decides the order of selection.
  OpenCLDeviceManager::parseQuery("A; ;b;C d", alternatives, " +\"");
  ASSERT_EQ(alternatives.count, 3);
  EXPECT_STREQ(alternatives[0][0].ptr(), "a");
  ASSERT_EQ(alternatives[1].count, 2);
  EXPECT_STREQ(alternatives[1][0].ptr(), "c");
  EXPECT_STREQ(alternatives[1][1].ptr(), "d");
  EXPECT_STREQ(alternatives[2][0].ptr(), "b");

  // The list still holds three alternatives here; a null query must empty it.
  OpenCLDeviceManager::parseQuery(nullptr, alternatives, " ");
  EXPECT_EQ(alternatives.count, 0);
}

TEST(DeviceQueryParsing, TheIndexFormBecomesOneAlternativePerFlag) {
  DeviceQuery alternatives;
  // Braces and commas are separators here, so the index step below receives plain words such as
  // "gpu", "1", "0", "1".
  OpenCLDeviceManager::parseQuery("{GPU,1,0,1};{cpu};{amd,x,1}", alternatives, "{},");
  // Words before the first flag are kept, and each flag of 1 becomes "index" plus its position
  // counted from zero: 1,0,1 gives index0 and index2. "x" is not a flag, so it stays a word and
  // the 1 after it is position 0.
  OpenCLDeviceManager::parseIndexQuery(alternatives);
  std::vector<std::string> texts;
  for (int a = 0; a < alternatives.count; a++) {
    std::string text;
    for (int w = 0; w < alternatives[a].count; w++)
      text += std::string(w ? " " : "") + alternatives[a][w].ptr();
    texts.push_back(text);
  }
  // "{cpu}" has no flag and goes; the last alternative takes its place; the alternative made for the
  // second flag of the first comes last.
  EXPECT_EQ(texts, (std::vector<std::string>{"gpu index0", "amd x index0", "gpu index2"}));
}

TEST(DeviceQueryMatching, NeedsEveryWordInTheLowerCaseDescription) {
  OpenCLDeviceEntry entry;
  entry.lowerDescription = "nvidia cuda geforce gtx 1080 gpu index10";
  DeviceQueryAlternative words;
  EXPECT_FALSE(OpenCLDeviceManager::matchesAlternative(nullptr, entry));
  // An alternative without words matches every device, which is why the parser has to drop empty
  // ones.
  EXPECT_TRUE(OpenCLDeviceManager::matchesAlternative(&words, entry));
  words.setCount(2);
  words[0] = "geforce";
  // Words match anywhere in the text, so "index1" is found inside "index10".
  words[1] = "index1";
  EXPECT_TRUE(OpenCLDeviceManager::matchesAlternative(&words, entry));
  // Matching does not fold case: the words must already be lower-case, as parseQuery leaves them.
  words[1] = "GPU";
  EXPECT_FALSE(OpenCLDeviceManager::matchesAlternative(&words, entry));
}

} // namespace
