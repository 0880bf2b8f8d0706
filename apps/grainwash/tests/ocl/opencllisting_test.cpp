// ctest-labels: opencl
// ctest-timeout: 120
// ctest-env: twodevices POCL_DEVICES="pthread pthread"
// ctest-env: novendors OCL_ICD_VENDORS=empty-icd-vendors
// The device list on the system's OpenCL runtime (PoCL in CI), checked against what clinfo reports
// under the same environment: one CPU device, two with POCL_DEVICES="pthread pthread", none when
// OCL_ICD_VENDORS names an empty folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "clinfo_support.h"
#include "ocl/opencldevices.h"
#include "ocl/openclbinding.h"

namespace {

struct ClinfoDevice {
  std::string platform;
  std::string name;
  unsigned long long memory = 0;
};

// The devices of `clinfo --raw`, in its order; false when clinfo cannot be run.
bool clinfoDevices(std::vector<ClinfoDevice> &devices) {
  std::string output;
  if (!clinfoRawOutput(output)) return false;

  const std::regex line(R"(^\[([^/\]]+)/(\*|\d+)\]\s+(CL_\w+)\s+(.*?)\s*$)");
  std::vector<std::pair<std::string, std::string>> platformNames;  // platform tag, name
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::smatch m;
    std::string text = output.substr(start, end - start);
    start = end + 1;
    if (!std::regex_match(text, m, line)) continue;
    const std::string tag = m[1], index = m[2], key = m[3], value = m[4];
    if (index == "*") {
      if (key == "CL_PLATFORM_NAME") platformNames.push_back({tag, value});
      continue;
    }
    if (key == "CL_DEVICE_NAME") {
      ClinfoDevice d;
      d.name = value;
      for (auto &p : platformNames)
        if (p.first == tag) d.platform = p.second;
      devices.push_back(d);
    } else if (key == "CL_DEVICE_GLOBAL_MEM_SIZE" && !devices.empty()) {
      devices.back().memory = std::strtoull(value.c_str(), nullptr, 10);
    }
  }
  return true;
}

TEST(SystemDeviceList, MatchesClinfo) {
  if (const char *vendors = std::getenv("OCL_ICD_VENDORS")) mkdir(vendors, 0755);
  if (loadOpenCLLibrary() != 0) {
    if (!std::getenv("CI")) GTEST_SKIP() << "no OpenCL runtime: scripts/deps installs PoCL";
    FAIL() << "libOpenCL.so.1 did not load";
  }
  std::vector<ClinfoDevice> expected;
  if (!clinfoDevices(expected)) {
    if (!std::getenv("CI")) GTEST_SKIP() << "clinfo cannot be run";
    FAIL() << "clinfo --raw failed";
  }

  OpenCLDeviceManager manager(false);
  std::vector<std::string> descriptions;
  for (int i = 0; i < manager.getDeviceCount(); i++)
    descriptions.push_back(manager.getDevice(i).description.ptr());

  const char *vendors = std::getenv("OCL_ICD_VENDORS");
  const char *pocl = std::getenv("POCL_DEVICES");
  if (vendors) {
    EXPECT_EQ(manager.getDeviceCount(), 0);
  } else if (pocl && std::string(pocl) == "pthread pthread") {
    ASSERT_EQ(manager.getDeviceCount(), 2);
  } else {
    ASSERT_GE(manager.getDeviceCount(), 1);
  }
  ASSERT_EQ(size_t(manager.getDeviceCount()), expected.size());
  for (int i = 0; i < manager.getDeviceCount(); i++) {
    const OpenCLDeviceEntry &entry = manager.getDevice(i);
    SCOPED_TRACE(descriptions[i]);
    EXPECT_EQ(entry.deviceName.ptr(), expected[i].name);
    EXPECT_EQ(entry.platformName.ptr(), expected[i].platform);
    EXPECT_EQ(entry.memoryMB, int(expected[i].memory >> 20));
    if (entry.platformName == QUtils::CharString("Portable Computing Language")) {
      EXPECT_EQ(entry.description.ptr(), "Portable Computing Language " + expected[i].name + " CPU index" +
                                             std::to_string(i));
      // PoCL answers neither vendor bus query.
      EXPECT_EQ(entry.pciBus, -1);
    }
  }
}

} // namespace
