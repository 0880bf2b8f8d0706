/*
 * Drives PFileStream through opening, creating, reading, writing, seeking and closing real files,
 * and checks both the returned codes and what is left on disk. Each test gets an empty folder from
 * the fixture; put() and get() prepare and inspect files without going through the stream under
 * test. Calls report success as 0, and the byte count of a read or write comes back separately in
 * n, so the tests look at both.
 */
#include "qutils/filestream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/tests/support/unprivileged.h"

namespace fs = std::filesystem;

namespace {

// Separate access bits, joined with | to ask for both. A stream opened with kRead alone answers a
// write with EBADF.
constexpr uint32_t kRead = 0x80000000u;
constexpr uint32_t kWrite = 0x40000000u;

class FileStreamTest : public ::testing::Test {
 protected:
  // The process id and the test's name keep runs in parallel apart. Removing the folder first
  // clears what an ended run with the same id may have left.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("qutils_filestream_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string& leaf) const { return (dir / leaf).string(); }
  // The temporary stream closes at the end of the statement, so the content is written out before
  // a test opens the file. Being static, it can be called from a lambda that captures nothing.
  static void put(const std::string& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  // A missing file reads as "", just like an empty one, so tests that care about absence ask
  // fs::exists.
  static std::string get(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir;
};

}  // namespace

TEST_F(FileStreamTest, MissingFileAndMissingName) {
  PFileStream s;
  // The result is the system's error number, here ENOENT; a failed open neither creates the file
  // nor counts as open.
  EXPECT_EQ(s.openFile(path("missing").c_str(), kRead, 1, 0), 2);
  EXPECT_EQ(s.isOpen(), 0);
  EXPECT_FALSE(fs::exists(path("missing")));

  PFileStream unnamed;
  // With no name stored by setParams or an earlier call, there is nothing to open.
  EXPECT_EQ(unnamed.open(), EINVAL);
  EXPECT_EQ(unnamed.isOpen(), 0);
  EXPECT_EQ(unnamed.create(nullptr, 0), EINVAL);
  EXPECT_EQ(unnamed.isOpen(), 0);
}

TEST_F(FileStreamTest, NoReadRight) {
  QUtilsTest::runUnprivileged([](const std::string& folder) {
    const std::string locked = folder + "/locked";
    put(locked, "secret");
    // Permissions are dropped after the content is written. The test runs unprivileged because
    // root could open the file anyway.
    fs::permissions(locked, fs::perms::none);
    PFileStream s;
    EXPECT_EQ(s.openFile(locked.c_str(), kRead, 1, 0), 13);
    EXPECT_EQ(s.isOpen(), 0);
  });
}

TEST_F(FileStreamTest, Dispositions) {
  // Modes 0 and 1 need an existing file, 2 creates a missing one and keeps an existing one's
  // content, 3 creates or empties. The low two bits decide: 2 | 4 | 8 is 14 and acts as 2, 3 | 16
  // is 19 and acts as 3.
  struct Case {
    uint32_t mode;
    bool exists;
    int result;
    const char* contentAfter;  // null: no file
  };
  const Case cases[] = {
      {0, false, 2, nullptr},  {1, false, 2, nullptr},  {0, true, 0, "old"}, {1, true, 0, "old"},
      {2, false, 0, ""},       {2, true, 0, "old"},     {3, false, 0, ""},   {3, true, 0, ""},
      {2 | 4 | 8, true, 0, "old"}, {3 | 16, true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << (c.exists ? " existing" : " missing"));
    std::string p = path("d");
    // The cases share one path, so what the previous one left has to go first.
    fs::remove(p);
    if (c.exists) put(p, "old");
    PFileStream s;
    EXPECT_EQ(s.openFile(p.c_str(), kRead | kWrite, 1, c.mode), c.result);
    EXPECT_EQ(s.isOpen(), c.result == 0 ? 1 : 0);
    if (c.result == 0) EXPECT_EQ(s.close(), 0);
    if (c.contentAfter) {
      EXPECT_EQ(get(p), c.contentAfter);
    } else {
      EXPECT_FALSE(fs::exists(p));
    }
  }
}

TEST_F(FileStreamTest, DefaultModeOpensOrCreatesWithoutTruncating) {
  std::string p = path("default");
  put(p, "keep me");
  PFileStream s;
  s.setParams(p.c_str(), kRead | kWrite, 1, 2);
  ASSERT_EQ(s.open(), 0);
  int n = 0;
  // The stream starts at offset 0 and nothing was cut, so one byte replaces the 'k' and the rest
  // stays.
  EXPECT_EQ(s.write("K", 1, n), 0);
  EXPECT_EQ(n, 1);
  s.close();
  EXPECT_EQ(get(p), "Keep me");
}

TEST_F(FileStreamTest, CreateAppendsOrEmpties) {
  std::string p = path("c");
  put(p, "abc");
  {
    PFileStream s;
    ASSERT_EQ(s.create(p.c_str(), 1), 0);
    // Appending starts at the end of the existing "abc", hence position 3.
    EXPECT_EQ(s.tell(), 3);
    int n = 0;
    EXPECT_EQ(s.write("def", 3, n), 0);
  }  // the destructor closes
  EXPECT_EQ(get(p), "abcdef");

  PFileStream s;
  s.setParams(p.c_str(), kRead, 1, 0);
  ASSERT_EQ(s.create(nullptr, 0), 0);  // keeps the stored name; read and write access regardless
  EXPECT_EQ(s.getSize(), 0);
  int n = 0;
  EXPECT_EQ(s.write("xy", 2, n), 0);
  s.close();
  EXPECT_EQ(get(p), "xy");

  ASSERT_EQ(s.create(path("new").c_str(), 1 | 8), 0);  // append creates a missing file
  s.close();
  EXPECT_TRUE(fs::exists(path("new")));
}

TEST_F(FileStreamTest, ReadWriteSeekTellEof) {
  std::string p = path("rw");
  PFileStream s;
  ASSERT_EQ(s.create(p.c_str(), 0), 0);
  int n = 0;
  ASSERT_EQ(s.write("0123456789", 10, n), 0);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(s.getSize(), 10);
  // True straight after the write, without a read having failed: the position, 10, equals the
  // size.
  EXPECT_TRUE(s.eof());

  char buf[16] = {};
  EXPECT_EQ(s.seekSet(2), 0);
  EXPECT_EQ(s.read(buf, 3, n), 0);
  EXPECT_EQ(std::string(buf, 3), "234");
  // The read moved the position from 2 to 5, and 5 - 4 is 1.
  EXPECT_EQ(s.seekCur(-4), 0);
  EXPECT_EQ(s.tell(), 1);
  EXPECT_EQ(s.seekEnd(-2), 0);
  EXPECT_EQ(s.tell(), 8);
  EXPECT_FALSE(s.eof());
  // Fewer bytes than asked for is no error: from position 8 only two are left, and n is what tells
  // the caller.
  EXPECT_EQ(s.read(buf, 16, n), 0);
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(s.eof());
  EXPECT_EQ(s.read(buf, 16, n), 0);  // at the end: nothing, no error
  EXPECT_EQ(n, 0);

  EXPECT_NE(s.seekSet(-1), 0);  // a seek before the start fails with a system code
  // The failed seek did not move the position.
  EXPECT_EQ(s.tell(), 10);

  EXPECT_EQ(s.seekSet(4), 0);
  // Cuts the file at the current position, so the seek to 4 decides the new size and leaves the
  // stream at its end.
  EXPECT_EQ(s.truncate(), 0);
  EXPECT_EQ(s.getSize(), 4);
  EXPECT_TRUE(s.eof());
  EXPECT_EQ(s.flush(), 0);
  EXPECT_EQ(s.close(), 0);
  EXPECT_EQ(get(p), "0123");
}

TEST_F(FileStreamTest, ReadAtLeavesThePositionAlone) {
  put(path("at"), "0123456789");
  PFileStream s;
  char buf[16] = {};
  // Starts nonzero so that the failed readAt is seen to set it to 0.
  int n = 5;
  EXPECT_EQ(s.readAt(0, buf, 1, n), EBADF);
  EXPECT_EQ(n, 0);
  ASSERT_EQ(s.openFile(path("at").c_str(), kRead, 1, 0), 0);
  ASSERT_EQ(s.seekSet(3), 0);
  EXPECT_EQ(s.readAt(6, buf, 3, n), 0);
  EXPECT_EQ(std::string(buf, 3), "678");
  EXPECT_EQ(s.tell(), 3);
  EXPECT_EQ(s.readAt(8, buf, 16, n), 0);  // short at the end
  EXPECT_EQ(n, 2);
  // An offset beyond the end gives 0 bytes and success, while a negative offset is an error.
  EXPECT_EQ(s.readAt(12, buf, 4, n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_NE(s.readAt(-1, buf, 4, n), 0);
  // An ordinary read goes on from 3, where seekSet put it; the readAt calls in between did not
  // count.
  EXPECT_EQ(s.read(buf, 2, n), 0);
  EXPECT_EQ(std::string(buf, 2), "34");
}

TEST_F(FileStreamTest, ClosedStreamAndWrongAccess) {
  PFileStream s;
  int n = 5;
  char c = 0;
  EXPECT_NE(s.read(&c, 1, n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_NE(s.write(&c, 1, n), 0);
  // On a closed stream flush, getSize and tell return -1, whereas read, write and close return
  // some nonzero code.
  EXPECT_EQ(s.flush(), -1);
  EXPECT_EQ(s.getSize(), -1);
  EXPECT_EQ(s.tell(), -1);
  EXPECT_NE(s.close(), 0);
  EXPECT_EQ(s.isOpen(), 0);

  put(path("ro"), "abc");
  ASSERT_EQ(s.openFile(path("ro").c_str(), kRead, 1, 0), 0);
  EXPECT_EQ(s.write("x", 1, n), EBADF);
  EXPECT_EQ(n, 0);
  s.close();
  EXPECT_EQ(get(path("ro")), "abc");
}

TEST_F(FileStreamTest, OpenCountIsACount) {
  std::string p = path("count");
  put(p, "x");
  PFileStream s;
  s.setParams(p.c_str(), kRead, 1, 0);
  ASSERT_EQ(s.open(), 0);
  // Opening again raises the count to 2. The first close takes it to 1 and gives up the
  // descriptor; the second fails and leaves the count at 1, so a nonzero isOpen() does not show
  // that a descriptor is still there.
  ASSERT_EQ(s.open(), 0);
  EXPECT_EQ(s.isOpen(), 2);
  EXPECT_EQ(s.close(), 0);
  EXPECT_EQ(s.isOpen(), 1);
  EXPECT_NE(s.close(), 0);  // one descriptor behind the two opens
  EXPECT_EQ(s.isOpen(), 1);
}

TEST_F(FileStreamTest, PositionsBeyond4GiB) {
  std::string p = path("sparse");
  // 5368709243, whose low 32 bits are 1073741947, so an offset cut to 32 bits anywhere would show
  // as a different position or size. The cast keeps the shift itself from overflowing int.
  const int64_t far = (int64_t(5) << 30) + 123;
  PFileStream s;
  ASSERT_EQ(s.create(p.c_str(), 0), 0);
  // Seeking past the end is allowed; the one-byte write then makes the file far + 1 bytes long,
  // with a hole before it.
  ASSERT_EQ(s.seekSet(far), 0);
  EXPECT_EQ(s.tell(), far);
  int n = 0;
  ASSERT_EQ(s.write("!", 1, n), 0);
  EXPECT_EQ(s.getSize(), far + 1);
  EXPECT_TRUE(s.eof());
  ASSERT_EQ(s.seekEnd(-1), 0);
  EXPECT_EQ(s.tell(), far);
  char c = 0;
  EXPECT_EQ(s.read(&c, 1, n), 0);
  EXPECT_EQ(c, '!');
  s.close();
  EXPECT_EQ(s.getFileSize(p.c_str()), far + 1);
}

TEST_F(FileStreamTest, GetFileSize) {
  PFileStream s;
  // Nothing found is -1 here, for a plain name and a pattern alike.
  EXPECT_EQ(s.getFileSize(path("missing").c_str()), -1);
  EXPECT_EQ(s.getFileSize(path("*.none").c_str()), -1);
  put(path("frame_0001.qlimg"), "12345");
  EXPECT_EQ(s.getFileSize(path("frame_0001.qlimg").c_str()), 5);
  // A pattern gives the size of the file it matches. In "frame_000?.ql*" the "?" takes the '1' and
  // "*" takes "img"; "frame_00?.qlimg" fails because two digits, "01", stand where "?" allows one.
  EXPECT_EQ(s.getFileSize(path("frame_*.qlimg").c_str()), 5);
  EXPECT_EQ(s.getFileSize(path("frame_000?.ql*").c_str()), 5);
  EXPECT_EQ(s.getFileSize(path("frame_00?.qlimg").c_str()), -1);
}
