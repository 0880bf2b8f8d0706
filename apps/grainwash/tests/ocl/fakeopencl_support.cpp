/*
 * Steers which files the OpenCL binding opens and puts the scripted fake, or nothing, behind it.
 * The binding asks the hook for its names, and the hook hands out the list kept here. Both bind
 * functions unload first, set the list and then load, because a new list matters only to a load
 * that follows it.
 */
#include "fakeopencl_support.h"

#include <gtest/gtest.h>

#include "ocl/openclbinding.h"
#include "qutils/dynlib.h"

namespace {

std::vector<std::string> names;
// Points into the strings of names, so the two change together; a filled list ends with a null
// entry.
std::vector<const char *> namePointers;

} // namespace

// The hook of the binding: the list set by the tests, null for the system names.
extern "C" const char *const *grainwashOpenCLLibraryNames() {
  return namePointers.empty() ? nullptr : namePointers.data();
}

void setOpenCLLibraryNames(const std::vector<std::string> &list) {
  names = list;
  namePointers.clear();
  if (names.empty()) return;
  for (const std::string &name : names)
    namePointers.push_back(name.c_str());
  namePointers.push_back(nullptr);
}

std::string fakeOpenCLPath(bool cl11) {
  return std::string(GRAINWASH_FAKE_OPENCL_DIR) + (cl11 ? "/libfakeopencl_cl11.so" : "/libfakeopencl_full.so");
}

std::string missingLibraryPath() { return std::string(GRAINWASH_FAKE_OPENCL_DIR) + "/missing/libOpenCL.so.1"; }

void bindFakeOpenCL(const FakeCLScript &script) {
  unloadOpenCLLibrary();
  setOpenCLLibraryNames({fakeOpenCLPath()});
  ASSERT_EQ(loadOpenCLLibrary(), 0);
  QUtils::ErrorChain err;
  void *fake = QUtils::loadLibrary(fakeOpenCLPath().c_str(), err);
  ASSERT_NE(fake, nullptr);
  auto setScript = reinterpret_cast<FakeCLSetScript>(QUtils::getProcAddress(fake, "fakeclSetScript"));
  ASSERT_NE(setScript, nullptr);
  setScript(&script);
  // Gives back just the handle opened here to reach fakeclSetScript.
  QUtils::freeLibrary(fake);
}

void bindNoOpenCL() {
  unloadOpenCLLibrary();
  setOpenCLLibraryNames({missingLibraryPath()});
  ASSERT_EQ(loadOpenCLLibrary(), -1);
}
