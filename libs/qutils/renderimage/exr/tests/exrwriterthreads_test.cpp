// ctest-labels: threads
// The OpenEXR writer stages the rows of a band on workers when OpenEXR has threads: the files are
// the same whatever the thread count, also with two writers at work at once.
#include <OpenEXR/ImfThreading.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/tests/support/scratchfolder.h"
#include "exrtestsupport.h"
#include "renderimage/exr/ExrFile.h"

namespace {

// Large enough for the band to go to workers; all kinds of staging: alpha, colour, full float,
// integer and vector channels.
std::unique_ptr<QUtils::QLRegionData> threadsRegion() {
  auto value = [](int c, int x, int y, int k) {
    return float(c + 1) * 0.37f + float(x) * 0.013f - float(y) * 0.029f + float(k) * 0.5f;
  };
  return ExrTest::makeRegion(
      700, 300, {{2, 125, "Alpha"}, {2, 126, "RGB color"}, {1, 1000, "depth", 0x40}, {4, 1000, "objectId"}, {5, 145, "N"}},
      value);
}

bool writeFile(const std::string& path, int kind, int flags, QUtils::QLRegionData* region) {
  ExrFile file(kind);
  if (file.Create(path.c_str(), nullptr).isError() || file.WriteHeader(flags).isError() ||
      file.WTResolution(region->width, region->height, 1.0f).isError() || file.WTChannelInfo(region).isError() ||
      file.WTRegion(region, -1, 0, 0).isError())
    return false;
  return !file.Close().isError();
}

TEST(ExrWriterThreads, SameFileAtEveryThreadCount) {
  QUtilsTest::ScratchFolder dir;
  auto region = threadsRegion();
  for (int kind : {0, 2})
    for (int flags : {16, 17}) {
      SCOPED_TRACE(std::to_string(kind) + " " + std::to_string(flags));
      std::string first;
      for (int threads : {0, 1, 4}) {
        Imf::setGlobalThreadCount(threads);
        const std::string path = dir / ("t" + std::to_string(threads) + ".exr");
        ASSERT_TRUE(writeFile(path, kind, flags, region.get()));
        std::string bytes = QUtilsTest::ScratchFolder::readFile(path);
        if (first.empty())
          first = bytes;
        else
          EXPECT_TRUE(bytes == first) << threads << " threads";
      }
    }
}

TEST(ExrWriterThreads, TwoWritersAtOnce) {
  QUtilsTest::ScratchFolder dir;
  auto region = threadsRegion();
  Imf::setGlobalThreadCount(0);
  ASSERT_TRUE(writeFile(dir / "serial.exr", 0, 16, region.get()));
  Imf::setGlobalThreadCount(3);
  bool ok[2] = {false, false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i)
    writers.emplace_back([&, i] { ok[i] = writeFile(dir / ("w" + std::to_string(i) + ".exr"), 0, 16, region.get()); });
  for (std::thread& t : writers) t.join();
  const std::string serial = QUtilsTest::ScratchFolder::readFile(dir / "serial.exr");
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(ok[i]);
    EXPECT_TRUE(QUtilsTest::ScratchFolder::readFile(dir / ("w" + std::to_string(i) + ".exr")) == serial) << i;
  }
}

}  // namespace
