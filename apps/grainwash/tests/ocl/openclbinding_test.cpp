// ctest-labels: opencl
// ctest-timeout: 120
// The run-time binding: the system's OpenCL library (PoCL in CI), the name order, missing libraries,
// an OpenCL 1.1 library, unloading, and the entry points the denoiser needs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "fakeopencl_support.h"
#include "ocl/openclbinding.h"

namespace {

const char *const entryNames[] = {
#define NAME_OF(name) #name,
    GRAINWASH_OPENCL_ENTRY_POINTS(NAME_OF)
#undef NAME_OF
};
const int entryCount = int(sizeof entryNames / sizeof entryNames[0]);

// The table as an array of pointers, in lookup order.
std::vector<void *> entries() {
  std::vector<void *> result;
#define ADDRESS_OF(name) result.push_back(reinterpret_cast<void *>(openCL.name));
  GRAINWASH_OPENCL_ENTRY_POINTS(ADDRESS_OF)
#undef ADDRESS_OF
  return result;
}

int boundCount() {
  int n = 0;
  for (void *entry : entries())
    n += entry != nullptr;
  return n;
}

class OpenCLBinding : public ::testing::Test {
protected:
  void SetUp() override { unloadOpenCLLibrary(); }
  void TearDown() override {
    unloadOpenCLLibrary();
    setOpenCLLibraryNames({});
  }
};

TEST_F(OpenCLBinding, BindsAllEntryPointsOfTheSystemLibraryOnce) {
  ASSERT_EQ(entryCount, 88);
  setOpenCLLibraryNames({});
  if (loadOpenCLLibrary() != 0) {
    if (!std::getenv("CI")) GTEST_SKIP() << "no OpenCL runtime: scripts/deps installs PoCL";
    FAIL() << "libOpenCL.so.1 did not load";
  }
  std::vector<void *> first = entries();
  for (int i = 0; i < entryCount; i++)
    EXPECT_NE(first[i], nullptr) << entryNames[i];
  EXPECT_TRUE(openCLDenoiserEntryPointsBound());

  // A second load opens nothing: even with every name pointing at a missing file it answers 0 and
  // the entries stay as they were.
  setOpenCLLibraryNames({missingLibraryPath()});
  EXPECT_EQ(loadOpenCLLibrary(), 0);
  EXPECT_EQ(entries(), first);
}

TEST_F(OpenCLBinding, WithoutALibraryAnswersMinusOneAndLeavesEveryEntryNull) {
  setOpenCLLibraryNames({missingLibraryPath(), missingLibraryPath() + ".2"});
  EXPECT_EQ(loadOpenCLLibrary(), -1);
  EXPECT_EQ(boundCount(), 0);
  EXPECT_FALSE(openCLDenoiserEntryPointsBound());
}

TEST_F(OpenCLBinding, TakesTheSecondNameWhenOnlyThatOneOpens) {
  setOpenCLLibraryNames({missingLibraryPath(), fakeOpenCLPath(true)});
  ASSERT_EQ(loadOpenCLLibrary(), 0);
  EXPECT_NE(openCL.clGetPlatformIDs, nullptr);
  // The first name, had it opened, would be the full library.
  EXPECT_EQ(openCL.clCreateImage, nullptr);
}

TEST_F(OpenCLBinding, AnOpenCL11LibraryLoadsWithoutThe12EntryPoints) {
  setOpenCLLibraryNames({fakeOpenCLPath(true)});
  ASSERT_EQ(loadOpenCLLibrary(), 0);
  EXPECT_EQ(openCL.clCreateImage, nullptr);
  EXPECT_EQ(openCL.clEnqueueFillBuffer, nullptr);
  EXPECT_EQ(openCL.clReleaseDevice, nullptr);
  EXPECT_EQ(openCL.clUnloadPlatformCompiler, nullptr);
  EXPECT_EQ(boundCount(), 88 - 16);
  // Everything the listing and the denoiser call is OpenCL 1.0.
  EXPECT_TRUE(openCLDenoiserEntryPointsBound());
}

TEST_F(OpenCLBinding, UnloadingEmptiesTheTableAndTheNextLoadLooksEverythingUpAfresh) {
  setOpenCLLibraryNames({fakeOpenCLPath(false)});
  ASSERT_EQ(loadOpenCLLibrary(), 0);
  EXPECT_EQ(boundCount(), 88);

  unloadOpenCLLibrary();
  EXPECT_EQ(boundCount(), 0);
  EXPECT_FALSE(openCLDenoiserEntryPointsBound());
  unloadOpenCLLibrary();

  setOpenCLLibraryNames({fakeOpenCLPath(true)});
  ASSERT_EQ(loadOpenCLLibrary(), 0);
  EXPECT_EQ(boundCount(), 88 - 16);
  EXPECT_EQ(openCL.clCreateImage, nullptr);
}

TEST_F(OpenCLBinding, ALibraryLackingAnEntryTheListingOrTheDenoiserCallsCountsAsNotBound) {
  void (*const drops[])() = {[] { openCL.clGetPlatformInfo = nullptr; },
                             [] { openCL.clEnqueueNDRangeKernel = nullptr; }};
  setOpenCLLibraryNames({fakeOpenCLPath(false)});
  for (auto drop : drops) {
    unloadOpenCLLibrary();
    ASSERT_EQ(loadOpenCLLibrary(), 0);
    ASSERT_TRUE(openCLDenoiserEntryPointsBound());
    drop();
    EXPECT_FALSE(openCLDenoiserEntryPointsBound());
  }
}

} // namespace
