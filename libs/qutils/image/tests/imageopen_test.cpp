/*
 * Checks how opening a file is retried when it fails. The fixture replaces the library's sleeper
 * and clock with functions that record each wait and return a fixed tick count, so the retries
 * take no real time and the wait lengths can be predicted. EINVAL is retried; a missing file and a
 * successful open must cause no wait.
 */
#include "qutils/image/imageopen.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "imagetestsupport.h"
#include "qutils/image/png.h"

using namespace imagetest;

namespace {

std::vector<unsigned> waits;
uint64_t fixedTicks = 0;

void recordWait(unsigned ms) { waits.push_back(ms); }
uint64_t readFixedTicks() { return fixedTicks; }

class RetryHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list is global and shared by the tests, so waits left by an earlier one must go.
    waits.clear();
    QUtils::setImageRetrySleeper(recordWait);
    QUtils::setImageRetryClock(readFixedTicks);
  }
  void TearDown() override {
    QUtils::setImageRetrySleeper(nullptr);
    QUtils::setImageRetryClock(nullptr);
  }
};

}  // namespace

TEST(ImageOpen, WaitFollowsTheTickCount) {
  // The expected values fit 5000 - 4.7 x (ticks mod 1000), rounded down: 1500 gives 5000 - 2350 =
  // 2650, and 999 gives 304.7, so 304.
  const std::pair<uint64_t, unsigned> cases[] = {
      {0, 5000}, {999, 304}, {1000, 5000}, {1500, 2650}, {123456, 2856}, {uint64_t(1) << 40, 1352},
  };
  for (auto [ticks, wait] : cases) EXPECT_EQ(QUtils::imageRetryWaitMilliseconds(ticks), wait) << ticks;
}

TEST_F(RetryHooks, InvalidArgumentRetriesTenTimesAndWaitsAfterEach) {
  TempDir dir;
  std::string path = dir.file("present.bin");
  writeFile(path, {1, 2, 3});
  fixedTicks = 1500;
  // glibc refuses an unknown mode with EINVAL.
  EXPECT_EQ(OpenImageFileRetrying(path.c_str(), "q"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(waits, std::vector<unsigned>(10, 2650));
  // The call is given just a function name, so the 22 (EINVAL) in its text comes from state left
  // by the failed open.
  QUtils::ErrorChain error = MakeImageOpenError("SavePNGFile");
  EXPECT_EQ(text(error), "[SavePNGFile] Failed to open file: 22 (22)");
  EXPECT_EQ(code(error), 1);
}

TEST_F(RetryHooks, OtherFailuresAreNotRetried) {
  TempDir dir;
  EXPECT_EQ(OpenImageFileRetrying(dir.file("missing.bin").c_str(), "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(waits.empty());

  QUtils::ErrorChain error = LoadPNGFile(dir.file("missing.png").c_str(), nullptr, nullptr);
  EXPECT_EQ(text(error), "[LoadPNGFile] Failed to open file: 2 (2)");
  EXPECT_TRUE(waits.empty());
}

TEST_F(RetryHooks, SuccessNeedsNoWait) {
  TempDir dir;
  std::string path = dir.file("present.bin");
  writeFile(path, {1});
  FILE* file = OpenImageFileRetrying(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_TRUE(waits.empty());
}
