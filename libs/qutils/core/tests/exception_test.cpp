/*
 * Checks that an exception carries its formatted text with it and that the allocation functions
 * refuse sizes that cannot be represented. The message tests cover copying, cutting and a null
 * format; the memory test writes to the blocks it gets and frees them again.
 */
#include "qutils/exception.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

using namespace QUtils;

TEST(ExceptionMsg, CaughtCopyKeepsTheText) {
  // The thrown object ends with the handler, so the copy must hold text of its own for the check
  // after it.
  std::unique_ptr<ExceptionMsg> kept;
  try {
    throw ExceptionMsg("[%s] Could not allocate memory", "_SequenceBlock");
  } catch (const ExceptionMsg& e) {
    EXPECT_STREQ(e.what(), "[_SequenceBlock] Could not allocate memory");
    kept = std::make_unique<ExceptionMsg>(e);
  }
  ASSERT_TRUE(kept);  // outlives the thrown object
  EXPECT_STREQ(kept->what(), "[_SequenceBlock] Could not allocate memory");
}

TEST(ExceptionMsg, MessageIsCutAt1023) {
  std::string longText(2000, 'e');
  ExceptionMsg e("%s", longText.c_str());
  EXPECT_EQ(std::strlen(e.what()), 1023u);
  EXPECT_EQ(std::string(e.what()), longText.substr(0, 1023));
  ExceptionMsg empty(nullptr);
  EXPECT_STREQ(empty.what(), "");
}

TEST(MemAlloc, BlocksAreUsable) {
  auto* zero = static_cast<unsigned char*>(memAlloc(0));
  ASSERT_NE(zero, nullptr);
  std::memset(zero, 0xAB, 4);  // the four spare bytes are writable
  memFree(zero);

  auto* arr = static_cast<double*>(memAllocArray(10, sizeof(double)));
  ASSERT_NE(arr, nullptr);
  for (int i = 0; i < 10; i++) arr[i] = i;
  EXPECT_EQ(arr[9], 9.0);
  memFree(arr);

  // In 64 bits the product would wrap around to UINT64_MAX - 3.
  EXPECT_EQ(memAllocArray(UINT64_MAX / 2, 4), nullptr);  // count * size overflows
  // Adding the four spare bytes to this size would wrap around to 2, and a tiny block would be
  // handed out for a huge request.
  EXPECT_EQ(memAlloc(UINT64_MAX - 1), nullptr);
  memFree(nullptr);
}
