/*
 * Checks streams that are windows onto a memory-mapped file. FileMapping opens the file,
 * createView returns a stream over one byte range, and deleteView takes it back. The fixture gives
 * each test its own temporary file: put fills it before the mapping is opened, and get rereads it
 * through ordinary file input to show what reached it. A window has a fixed size, so a transfer
 * either fits completely or moves nothing.
 */
#include "qutils/mmfilestream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "qutils/filemapping.h"

namespace fs = std::filesystem;

namespace {

// Access bits for open, combined with |. A mapping opened with kRead alone gives views that refuse
// writes.
constexpr uint32_t kRead = 0x80000000u;
constexpr uint32_t kWrite = 0x40000000u;

class MappedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time from sharing a file.
    p = (fs::temp_directory_path() /
         ("qutils_mapped_" + std::to_string(::getpid()) + "_" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name()))
            .string();
  }
  void TearDown() override { fs::remove(p); }
  // The temporary stream is destroyed at the end of the statement, so the content is written and
  // the file closed before a test maps it.
  void put(const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  std::string get() const {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string p;
};

// Each byte tells its own offset modulo 10, so a view that starts at the wrong place shows up in
// the data: offset 42 holds '2'.
std::string digits(size_t n) {
  std::string s(n, '0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
  return s;
}

}  // namespace

TEST_F(MappedTest, SixteenByteWindow) {
  put(std::string(64, '.'));
  QUtils::FileMapping mapping;
  ASSERT_GT(mapping.open(p.c_str(), kRead | kWrite, true), 0);
  ASSERT_TRUE(mapping.isValid());
  PMMFileStream* s = mapping.createView(8, 16);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->isOpen(), 1);
  // The view arrives already open, and opening it again succeeds, unlike PMemStream, which answers
  // -1.
  EXPECT_EQ(s->open(), 0);
  EXPECT_EQ(s->getSize(), 16);

  int n = -1;
  EXPECT_EQ(s->write("ABCDEFGHIJKLMNOP", 16, n), 0);
  EXPECT_EQ(n, 16);
  EXPECT_TRUE(s->eof());
  EXPECT_EQ(s->write("Q", 1, n), -1);
  EXPECT_EQ(n, 0);
  // The end position 16 can be reached by writing up to it or by seekEnd(0), but seekSet refuses
  // it.
  EXPECT_EQ(s->seekSet(16), -1);
  EXPECT_EQ(s->tell(), 16);
  EXPECT_EQ(s->seekEnd(0), 0);
  EXPECT_EQ(s->tell(), 16);
  EXPECT_TRUE(s->eof());

  // A transfer that does not fit moves nothing.
  ASSERT_EQ(s->seekSet(10), 0);
  char buf[16] = {};
  // 10 + 7 = 17 exceeds the window of 16, while the 6 bytes read below end exactly at it.
  EXPECT_EQ(s->read(buf, 7, n), -1);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(s->tell(), 10);
  EXPECT_EQ(s->read(buf, 6, n), 0);
  EXPECT_EQ(std::string(buf, 6), "KLMNOP");

  EXPECT_EQ(s->flush(), 0);
  // Window position 0 is file offset 8, so the 8 bytes before the window and the 40 after it must
  // stay dots.
  EXPECT_EQ(get(), std::string(8, '.') + "ABCDEFGHIJKLMNOP" + std::string(40, '.'));
  mapping.deleteView(s);
}

TEST_F(MappedTest, NegativePositionsAreRefused) {
  put(digits(32));
  QUtils::FileMapping mapping;
  ASSERT_GT(mapping.open(p.c_str(), kRead | kWrite, false), 0);
  PMMFileStream* s = mapping.createView(0, 16);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->seekSet(5), 0);
  EXPECT_EQ(s->seekSet(-1), -1);
  // 5 - 6 would be -1. The refused seeks here all leave the position at 5.
  EXPECT_EQ(s->seekCur(-6), -1);
  EXPECT_EQ(s->seekEnd(-1), -1);
  EXPECT_EQ(s->seekEnd(17), -1);
  EXPECT_EQ(s->tell(), 5);
  // seekEnd counts backwards from the end here: 16 - 16 = 0, and 17 would fall before the start.
  // PMemStream adds the argument instead, so the two streams need opposite signs.
  EXPECT_EQ(s->seekEnd(16), 0);
  EXPECT_EQ(s->tell(), 0);
  EXPECT_EQ(s->seekCur(3), 0);
  EXPECT_EQ(s->tell(), 3);
  mapping.deleteView(s);
}

TEST_F(MappedTest, OffsetsOffThePageGrid) {
  // The page size is asked for at run time because it differs between systems.
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  std::string content = digits(static_cast<size_t>(3 * page));
  put(content);
  QUtils::FileMapping mapping;
  ASSERT_GT(mapping.open(p.c_str(), kRead, true), 0);
  struct Case {
    int64_t offset;
    int64_t size;
    int64_t viewOffset;
  };
  // A mapping has to start on a page border, so viewOffset is the distance from that border to the
  // requested offset. For page + 3 it is 3, and for 3 * page - 5 it is page - 5. The page + 3 row
  // is also a page long, so it crosses into the next page.
  const Case cases[] = {{0, 10, 0}, {7, 10, 7}, {page, 10, 0}, {page + 3, page, 3}, {3 * page - 5, 5, page - 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    PMMFileStream* s = mapping.createView(c.offset, c.size);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->getViewOffset(), c.viewOffset);
    std::string back(static_cast<size_t>(c.size), 0);
    int n = 0;
    ASSERT_EQ(s->read(back.data(), static_cast<int>(c.size), n), 0);
    EXPECT_EQ(back, content.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.size)));
    mapping.deleteView(s);
  }
}

TEST_F(MappedTest, ReadOnlyMappingRefusesWrites) {
  put("abcdefgh");
  QUtils::FileMapping mapping;
  ASSERT_GT(mapping.open(p.c_str(), kRead, true), 0);
  PMMFileStream* s = mapping.createView(0, 8);
  ASSERT_NE(s, nullptr);
  int n = -1;
  // The refusal has to be a return value, since storing into a read-only mapping would raise a
  // memory fault. n starts at -1 to show that it is set to 0.
  EXPECT_EQ(s->write("X", 1, n), -1);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(s->tell(), 0);
  char c = 0;
  EXPECT_EQ(s->read(&c, 1, n), 0);
  EXPECT_EQ(c, 'a');
  mapping.deleteView(s);
  EXPECT_EQ(get(), "abcdefgh");
}

TEST_F(MappedTest, WindowsThatCannotBeMade) {
  put(digits(100));
  QUtils::FileMapping mapping;
  EXPECT_EQ(mapping.createView(0, 1), nullptr);  // nothing open
  ASSERT_GT(mapping.open(p.c_str(), kRead | kWrite, true), 0);
  const struct {
    // The file has 100 bytes: 95 + 6 ends at 101, one too far. INT64_MAX + 1 does not fit in
    // int64_t, so the range must be refused without relying on that sum.
    int64_t offset, size;
  } refused[] = {{-1, 10}, {0, -1}, {0, 101}, {95, 6}, {101, 0}, {INT64_MAX, 1}};
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.size);
    EXPECT_EQ(mapping.createView(c.offset, c.size), nullptr);
  }
  PMMFileStream* whole = mapping.createView(0, 100);
  // An empty window right at the end of the file is allowed and is at eof from the start, while
  // offset 101 with size 0 is refused above.
  PMMFileStream* empty = mapping.createView(100, 0);
  ASSERT_NE(whole, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->eof());
  int n = 0;
  EXPECT_EQ(empty->write("", 0, n), 0);

  mapping.close();
  EXPECT_FALSE(mapping.isValid());
  EXPECT_EQ(mapping.createView(0, 10), nullptr);
  // Views outlive the mapping object.
  char c = 0;
  ASSERT_EQ(whole->seekSet(42), 0);
  EXPECT_EQ(whole->read(&c, 1, n), 0);
  EXPECT_EQ(c, '2');
  mapping.deleteView(whole);
  mapping.deleteView(empty);
  mapping.deleteView(nullptr);
}

TEST_F(MappedTest, OpenResults) {
  QUtils::FileMapping mapping;
  // open has three kinds of result: invalidHandle for a missing file, 0 for an empty one and a
  // positive value on success. Only the last makes the mapping valid, and the same object can try
  // again after the others.
  EXPECT_EQ(mapping.open(p.c_str(), kRead, true), QUtils::FileMapping::invalidHandle);
  EXPECT_FALSE(mapping.isValid());
  put("");
  EXPECT_EQ(mapping.open(p.c_str(), kRead, true), 0);  // an empty file has nothing to map
  EXPECT_FALSE(mapping.isValid());
  put("data");
  EXPECT_GT(mapping.open(p.c_str(), kRead, true), 0);
  EXPECT_TRUE(mapping.isValid());
}

TEST_F(MappedTest, CloseFlushesAndUnmaps) {
  put(std::string(16, '-'));
  QUtils::FileMapping mapping;
  ASSERT_GT(mapping.open(p.c_str(), kRead | kWrite, true), 0);
  PMMFileStream* s = mapping.createView(4, 4);
  ASSERT_NE(s, nullptr);
  int n = 0;
  ASSERT_EQ(s->write("wxyz", 4, n), 0);
  EXPECT_EQ(s->close(), 0);
  EXPECT_EQ(s->isOpen(), 0);
  // Read before deleteView, so it is close that must have made the bytes visible in the file.
  EXPECT_EQ(get(), "----wxyz--------");

  char c = 0;
  // A closed view remains a valid object until deleteView. Its calls answer -1, eof is true so
  // that a loop reading until eof ends, and a second close still returns 0.
  EXPECT_EQ(s->open(), -1);
  EXPECT_EQ(s->read(&c, 1, n), -1);
  EXPECT_EQ(s->write(&c, 1, n), -1);
  EXPECT_EQ(s->seekSet(0), -1);
  EXPECT_EQ(s->seekEnd(0), -1);
  EXPECT_EQ(s->getSize(), -1);
  EXPECT_EQ(s->tell(), -1);
  EXPECT_EQ(s->flush(), -1);
  EXPECT_TRUE(s->eof());
  EXPECT_EQ(s->close(), 0);
  EXPECT_EQ(s->truncate(), -1);
  EXPECT_EQ(s->create(p.c_str(), 0), -1);
  EXPECT_EQ(s->getFileSize(p.c_str()), -1);
  mapping.deleteView(s);
  EXPECT_EQ(get(), "----wxyz--------");
}
