/*
 * Checks the hash functions against fixed values and against each other: hashString and hashInt64
 * must give what hashBytes gives for the same bytes. The result may depend on the content and the
 * length of the key, but not on its address.
 */
#include "qutils/hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using QUtils::hashBytes;
using QUtils::hashInt64;
using QUtils::hashString;

TEST(Hash, PublishedValues) {
  EXPECT_EQ(hashString(""), 0xdeadbeefu);
  EXPECT_EQ(hashString("") % 13, 12u);
  // A null string hashes to 0, which differs from the value of an empty one.
  EXPECT_EQ(hashString(nullptr), 0u);
  EXPECT_EQ(hashBytes("", 0), 0xdeadbeefu);
  EXPECT_EQ(hashBytes("Four score and seven years ago", 30), 0x17770551u);
  EXPECT_EQ(hashString("Four score and seven years ago"), 0x17770551u);
}

TEST(Hash, SameValueAtEveryAlignmentAndLength) {
  // Every length around the 12-byte block size, every start offset inside a word.
  const char text[] = "The quick brown fox jumps over the lazy dog, 0123456789";
  for (uint32_t len = 0; len < sizeof(text) - 1; ++len) {
    std::vector<uint32_t> seen;
    for (int offset = 0; offset < 8; ++offset) {
      // The buffer starts on an 8-byte boundary, so the offset alone sets the misalignment.
      alignas(8) char buf[128] = {};
      std::memcpy(buf + offset, text, len);
      seen.push_back(hashBytes(buf + offset, len));
    }
    for (uint32_t h : seen) EXPECT_EQ(h, seen[0]) << "length " << len;
  }
}

TEST(Hash, LengthAndEveryByteCount) {
  // A trailing zero byte is part of the key; changing any one byte changes the hash.
  const char key[13] = "abcdefghijkl";
  // The array holds twelve letters and the terminator, so length 13 takes in the zero byte.
  EXPECT_NE(hashBytes(key, 12), hashBytes(key, 13));
  for (int i = 0; i < 12; ++i) {
    char changed[12];
    std::memcpy(changed, key, 12);
    changed[i] ^= 1;
    EXPECT_NE(hashBytes(changed, 12), hashBytes(key, 12)) << "byte " << i;
  }
}

TEST(Hash, Int64IsItsBytesInLittleEndianOrder) {
  // The lowest byte is 1, so storing the number low byte first gives 1 to 8, as in the array.
  uint64_t key = 0x0807060504030201ull;
  const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(hashInt64(&key), hashBytes(bytes, 8));
}

} // namespace
