// ctest-env: num12 QUILON_NUM_THREADS=12 !QUILON_USE_THREAD_AFFINITY QUTILS_EXPECT_PROCESSORS=12
// ctest-env: num12text QUILON_NUM_THREADS=" 12x" !QUILON_USE_THREAD_AFFINITY QUTILS_EXPECT_PROCESSORS=12
// ctest-env: num0 QUILON_NUM_THREADS=0 !QUILON_USE_THREAD_AFFINITY QUTILS_EXPECT_PROCESSORS=nodes
// ctest-env: numneg QUILON_NUM_THREADS=-3 !QUILON_USE_THREAD_AFFINITY QUTILS_EXPECT_PROCESSORS=nodes
// ctest-env: numabc QUILON_NUM_THREADS=abc !QUILON_USE_THREAD_AFFINITY QUTILS_EXPECT_PROCESSORS=nodes
// ctest-env: numhuge QUILON_NUM_THREADS=99999999999 !QUILON_USE_THREAD_AFFINITY QUTILS_EXPECT_PROCESSORS=1024
// ctest-env: num2000 QUILON_NUM_THREADS=2000 !QUILON_USE_THREAD_AFFINITY QUTILS_EXPECT_PROCESSORS=1024
// ctest-env: affunset !QUILON_NUM_THREADS !QUILON_USE_THREAD_AFFINITY QUTILS_EXPECT_PROCESSORS=nodes
// ctest-env: aff1 !QUILON_NUM_THREADS QUILON_USE_THREAD_AFFINITY=1 QUTILS_EXPECT_PROCESSORS=nodes
// ctest-env: aff0 !QUILON_NUM_THREADS QUILON_USE_THREAD_AFFINITY=0 QUTILS_EXPECT_PROCESSORS=online
// ctest-env: affempty !QUILON_NUM_THREADS QUILON_USE_THREAD_AFFINITY= QUTILS_EXPECT_PROCESSORS=online
// ctest-env: affabc !QUILON_NUM_THREADS QUILON_USE_THREAD_AFFINITY=abc QUTILS_EXPECT_PROCESSORS=online
#include "qutils/processors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "capturestderr.h"
#include "core/platform/topology.h"
#include "qutils/processortopology.h"

namespace {

namespace fs = std::filesystem;

// A sysfs tree with NUMA node folders "node<i>/cpulist" and some files that are no nodes.
class FakeSysfs {
 public:
  explicit FakeSysfs(const std::vector<std::string>& cpulists) {
    root_ = fs::temp_directory_path() / ("qutils-sysfs-" + std::to_string(getpid()) + "-" + std::to_string(serial_++));
    fs::path nodes = root_ / "devices/system/node";
    fs::create_directories(nodes / "power");
    std::ofstream(nodes / "online") << "0-" << cpulists.size() << "\n";
    std::ofstream(nodes / "has_cpu") << "0\n";
    for (std::size_t i = 0; i < cpulists.size(); ++i) {
      fs::create_directories(nodes / ("node" + std::to_string(i)));
      std::ofstream(nodes / ("node" + std::to_string(i)) / "cpulist") << cpulists[i] << "\n";
    }
    QUtils::platform::setSysfsRoot(root_.c_str());
  }
  ~FakeSysfs() {
    QUtils::platform::setSysfsRoot(nullptr);
    QUtils::platform::setAffinityOverride(nullptr);
    fs::remove_all(root_);
  }

 private:
  fs::path root_;
  static inline int serial_ = 0;
};

void fakeAffinity(std::vector<int> cpus) { QUtils::platform::setAffinityOverride(&cpus); }

std::vector<int> range(int first, int last) {
  std::vector<int> v;
  for (int i = first; i <= last; ++i) v.push_back(i);
  return v;
}

// Runs of this program with the variables above; the plain run skips it.
TEST(ProcessorCount, FollowsTheEnvironment) {
  const char* expected = std::getenv("QUTILS_EXPECT_PROCESSORS");
  if (!expected) GTEST_SKIP() << "only in the runs that set the environment";
  FakeSysfs sysfs({"0-3", "4-7"});
  CaptureStderr capture;
  setenv("QUTILS_DEBUG_OUTPUT", "1", 1);
  int count = QUtils::getNumProcessors();  // the first use computes it
  std::string log = capture.text();
  int want = std::string(expected) == "nodes"    ? 8
             : std::string(expected) == "online" ? static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN))
                                                 : std::atoi(expected);
  EXPECT_EQ(count, want);
  EXPECT_EQ(QUtils::getNumProcessors(), want);
  EXPECT_EQ(log.find("using 1024 threads") != std::string::npos, want == 1024) << log;

  // Affinity off means no placement. The fake nodes need an affinity that covers them, whatever
  // this machine's own is.
  fakeAffinity(range(0, 7));
  QUtils::ProcessorTopology topology;
  topology.init();
  topology.queryNodes();
  bool off = std::string(expected) == "online";
  EXPECT_EQ(topology.available, !off);
  EXPECT_EQ(topology.nodesUsed, off ? 0 : 2);
}

TEST(ProcessorCount, WithoutNodeFoldersTheOnlineCpusCount) {
  unsetenv("QUILON_NUM_THREADS");
  unsetenv("QUILON_USE_THREAD_AFFINITY");
  FakeSysfs empty({});
  EXPECT_EQ(QUtils::countProcessors(), static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_LE(QUtils::getAffinityProcessorCount(), QUtils::getNumProcessors());
  fakeAffinity({0});
  EXPECT_EQ(QUtils::getAffinityProcessorCount(), 1);
}

TEST(ProcessorTopology, TwoNodesOfFourPlaceNineWorkersNodeByNode) {
  unsetenv("QUILON_USE_THREAD_AFFINITY");
  FakeSysfs sysfs({"0-3", "4-7"});
  fakeAffinity(range(0, 7));
  QUtils::ProcessorTopology topology;
  topology.init();
  EXPECT_EQ(topology.nodeCount, -1);
  topology.queryNodes();
  EXPECT_EQ(topology.nodeCount, 2);
  EXPECT_EQ(topology.nodesUsed, 2);
  EXPECT_EQ(topology.processorCount, 8);
  EXPECT_EQ(topology.nodes[0].cumulative, 4);
  EXPECT_EQ(topology.nodes[1].cumulative, 8);
  EXPECT_TRUE(topology.nodes[1].mask.test(5));
  EXPECT_FALSE(topology.nodes[1].mask.test(3));

  QUtils::PlacementCursor cursor;
  std::vector<int> placed;
  for (int i = 0; i < 9; ++i) placed.push_back(cursor.next(topology));
  EXPECT_EQ(placed, (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1, 0}));
}

TEST(ProcessorTopology, NodeMasksAreCutToTheAffinity) {
  unsetenv("QUILON_USE_THREAD_AFFINITY");
  FakeSysfs sysfs({"0-3", "4-7", "8-11"});
  fakeAffinity({1, 2, 8});  // nothing of node 1
  QUtils::ProcessorTopology topology;
  topology.init();
  topology.queryNodes();
  EXPECT_EQ(topology.nodeCount, 3);
  EXPECT_EQ(topology.nodesUsed, 2);
  EXPECT_EQ(topology.processorCount, 3);
  QUtils::PlacementCursor cursor;
  std::vector<int> placed;
  for (int i = 0; i < 5; ++i) placed.push_back(cursor.next(topology));
  EXPECT_EQ(placed, (std::vector<int>{0, 0, 2, 0, 0}));
}

TEST(ProcessorTopology, OneNodeMeansNoPlacement) {
  unsetenv("QUILON_USE_THREAD_AFFINITY");
  for (auto lists : {std::vector<std::string>{"0-7"}, std::vector<std::string>{"0-3", "4-7"}}) {
    FakeSysfs sysfs(lists);
    fakeAffinity(lists.size() == 1 ? range(0, 7) : range(0, 3));  // the second: only node 0 usable
    QUtils::ProcessorTopology topology;
    topology.init();
    topology.queryNodes();
    EXPECT_LE(topology.nodesUsed, 1);
    QUtils::PlacementCursor cursor;
    EXPECT_EQ(cursor.next(topology), -1);
  }
}

TEST(ProcessorTopology, CpuLists) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<int> cpus;
  };
  const Case cases[] = {
      {"0-3,8,10-11\n", true, {0, 1, 2, 3, 8, 10, 11}},
      {"5", true, {5}},
      {"", true, {}},
      {"\n", true, {}},
      {"3-1", false, {}},
      {"a", false, {}},
      {"1,,2", false, {}},
      {"0-", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<int> cpus;
    EXPECT_EQ(QUtils::platform::parseCpuList(c.text, &cpus), c.ok);
    if (c.ok) EXPECT_EQ(cpus, c.cpus);
  }
}

TEST(ThreadPriority, LowAndBackAgain) {
  QUtils::ThreadId self = QUtils::getCurrentThread();
  EXPECT_GT(self, 0);
  EXPECT_FALSE(QUtils::isThreadLowPriority(self));
  EXPECT_TRUE(QUtils::setThreadLowPriority(self, true));
  EXPECT_TRUE(QUtils::isThreadLowPriority(self));
  // Raising back may be refused without the privilege; it is then only logged.
  if (QUtils::setThreadLowPriority(self, false)) EXPECT_FALSE(QUtils::isThreadLowPriority(self));
}

}  // namespace
