// The DDS reader when its 64 KiB input block cannot be allocated. This program
// routes the array forms of new and delete through malloc so that one size can fail.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "qutils/image/dds.h"
#include "qutils/image/ddsreadbuffer.h"
#include "testimage.h"

namespace {
// Set only around the readDDSFile call, so other allocations in the program are unaffected.
bool failInputBlock = false;
}

void* operator new[](std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
// Only the nothrow form can fail, and only for a request of exactly DDSReadBuffer::SIZE bytes;
// other sizes still reach malloc.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (failInputBlock && size == DDSReadBuffer::SIZE) return nullptr;
  return std::malloc(size ? size : 1);
}
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

TEST(DDSInputBlock, NoBlockMeansStatus4AndNothingDecoded) {
  std::string file(128, '\0');
  std::memcpy(file.data(), "DDS ", 4);
  // Pairs of byte offset and value, copied in host byte order: header size 124, height 4, width 4,
  // pixel format size 32 and the four-character-code flag. The 8 bytes appended later are one DXT1
  // block, which covers 4 x 4 = 16 pixels.
  const uint32_t fields[][2] = {{4, 124}, {12, 4}, {16, 4}, {76, 32}, {80, 4}};
  for (const auto& f : fields) std::memcpy(file.data() + f[0], &f[1], 4);
  std::memcpy(file.data() + 84, "DXT1", 4);
  file += std::string(8, '\x11');

  // The second pass loads the same bytes with the allocation allowed, which shows that status 4
  // comes from the missing block.
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail);
    FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    std::fwrite(file.data(), 1, file.size(), stream);
    std::rewind(stream);
    TestImage image;
    failInputBlock = fail;
    int status = readDDSFile(stream, &image, nullptr);
    failInputBlock = false;
    std::fclose(stream);
    EXPECT_EQ(status, fail ? 4 : 0);
    EXPECT_EQ(image.setCount, fail ? 0 : 16);
    EXPECT_EQ(image.width, fail ? -1 : 4);
  }
}
