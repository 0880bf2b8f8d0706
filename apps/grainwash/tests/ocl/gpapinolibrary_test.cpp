// The GPU programming layer without an OpenCL library. A process of its own: the library is never
// opened here, so nothing of it stays behind after an unload.
#include <gtest/gtest.h>

#include "fakeopencl_support.h"
#include "ocl/gpapi/gpapi.h"

using namespace QUtils;

TEST(GpapiWithoutLibrary, InitReportsIt) {
  setOpenCLLibraryNames({missingLibraryPath()});
  GPAPI::DeviceTable devices;
  ErrorChain err = GPAPI::init("unit test", devices, CharString("__kernel void k() {}"), CharString(""), nullptr, true);
  ASSERT_TRUE(err.isError());
  EXPECT_EQ(err.getErrorCode(), 1);
  EXPECT_STREQ(err.getRecord()->message, "Could not initialize CLEW");
  EXPECT_EQ(devices.count, 0);
}
