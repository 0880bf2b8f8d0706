/*
 * Runs the file queries and StringList's wildcard listing against real files in scratch folders.
 * The Listing tests share a fixture folder whose names differ in case, length, brackets and
 * leading dots, so a wrong match shows up as an extra or a lacking entry. Results pass through
 * entries(), which drops the order. The StringList and FileQuery tests build their own folders and
 * check sorting, walking, existence, file type, sizes and times, along with what comes back for
 * null, missing and out-of-range input.
 */
#include "qutils/filequery.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/tests/support/scratchfolder.h"
#include "core/tests/support/unprivileged.h"
#include "qutils/stringlist.h"

using namespace QUtils;
using QUtilsTest::ScratchFolder;
namespace fs = std::filesystem;

namespace {

// A multiset, so that a name listed twice fails the comparison while the order of the list does
// not matter. The list must hold no null entry here, since a std::string cannot be built from one.
std::multiset<std::string> entries(const StringList& list) {
  std::multiset<std::string> out;
  for (int i = 0; i < list.size(); ++i) out.insert(list.get(i));
  return out;
}

class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"a.exr", "b.exr", "c.EXR", "ab.exr", "[x].exr", "x.exr.bak"})
      ScratchFolder::writeFile(t / f, "");
    fs::create_directory(t / ".git");
    // Expected by none of the patterns, not even "*", although ".git" is: a name that starts with
    // two dots is left out of a listing.
    fs::create_directory(t / "..cache");
    // A folder is listed like a file when its name matches.
    fs::create_directory(t / "dir.exr");
  }
  ScratchFolder t;
};

}  // namespace

TEST_F(Listing, PatternsInAFolder) {
  using Set = std::multiset<std::string>;
  // A pattern has to cover the whole name and respects case: "*.exr" takes neither "x.exr.bak" nor
  // "c.EXR". "?" stands for exactly one character, so "?.exr" passes over "ab.exr". Brackets are
  // plain characters, so "[x].exr" finds the file of that name and not "x.exr.bak".
  struct Case {
    std::string pattern;
    Set names;
  } cases[] = {
      {"*.exr", {"a.exr", "b.exr", "ab.exr", "[x].exr", "dir.exr"}},
      {"?.exr", {"a.exr", "b.exr"}},
      {"*.EXR", {"c.EXR"}},
      {"[x].exr", {"[x].exr"}},
      {"a*", {"a.exr", "ab.exr"}},
      {"*", {"a.exr", "b.exr", "c.EXR", "ab.exr", "[x].exr", "x.exr.bak", ".git", "dir.exr"}},
      {"a.exr", {"a.exr"}},
  };
  for (const Case& c : cases) {
    StringList list;
    EXPECT_TRUE(list.listFiles((t / c.pattern).c_str())) << c.pattern;
    Set expected;
    // Entries carry the folder given in the pattern, so the expected names get it too.
    for (const std::string& n : c.names) expected.insert(t / n);
    EXPECT_EQ(entries(list), expected) << c.pattern;
  }
  // A backslash also separates folder and pattern, and the entry still comes back in the form that
  // t / builds.
  StringList list((t.path() + "\\*.EXR").c_str());
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(std::string(list.get(0)), t / "c.EXR");
}

TEST_F(Listing, BarePatternGivesBareNames) {
  // The working folder belongs to the whole process, so it is put back before the results are
  // checked.
  std::string cwd = fs::current_path();
  fs::current_path(t.path());
  StringList list;
  // The 1 means success and is no count: two names match.
  EXPECT_EQ(list.findFiles("?.exr"), 1);
  fs::current_path(cwd);
  EXPECT_EQ(entries(list), (std::multiset<std::string>{"a.exr", "b.exr"}));
}

TEST_F(Listing, FailuresLeaveTheListAlone) {
  // One known entry to start with, so that a failed listing that cleared or changed the list would
  // be noticed.
  StringList list((t / "a.exr").c_str());
  ASSERT_EQ(list.size(), 1);
  EXPECT_FALSE(list.listFiles((t / "*.png").c_str()));
  EXPECT_EQ(list.findFiles((t / "missing/*").c_str()), 0);
  // Here a regular file stands where the folder should be.
  EXPECT_FALSE(list.listFiles((t / "a.exr/*").c_str()));
  EXPECT_FALSE(list.listFiles(nullptr));
  ASSERT_EQ(list.size(), 1);
  EXPECT_EQ(std::string(list.get(0)), t / "a.exr");

  // A second listing replaces the first.
  EXPECT_TRUE(list.listFiles((t / "?.exr").c_str()));
  EXPECT_EQ(list.size(), 2);

  // A folder this user may not read.
  QUtilsTest::runUnprivileged([&list](const std::string& folder) {
    // The file goes in before the permissions are taken away, because afterwards this user could
    // not create it.
    fs::create_directory(folder + "/closed");
    ScratchFolder::writeFile(folder + "/closed/a.exr", "");
    fs::permissions(folder + "/closed", fs::perms::none);
    EXPECT_FALSE(list.listFiles((folder + "/closed/*").c_str()));
    EXPECT_EQ(list.size(), 2);

    // One that can be entered but not listed: a name without wildcards is found, a pattern not.
    fs::create_directory(folder + "/entered");
    ScratchFolder::writeFile(folder + "/entered/b.exr", "");
    // Execute permission lets a known name be looked up, but reading the folder's names needs read
    // permission, which is absent here.
    fs::permissions(folder + "/entered", fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_exec |
                                             fs::perms::others_exec);
    EXPECT_FALSE(list.listFiles((folder + "/entered/*.exr").c_str()));
    ASSERT_TRUE(list.listFiles((folder + "/entered/b.exr").c_str()));
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(std::string(list.get(0)), folder + "/entered/b.exr");
    EXPECT_FALSE(list.listFiles((folder + "/entered/c.exr").c_str()));
    // ".." does exist in the folder, yet asking for it by name fails, in line with the wildcard
    // listing.
    EXPECT_FALSE(list.listFiles((folder + "/entered/..").c_str()));
    fs::permissions(folder + "/entered", fs::perms::owner_all);
  });
}

TEST(StringList, SortGetAndWalk) {
  ScratchFolder t;
  for (const char* f : {"b", "B", "a10", "a9"}) ScratchFolder::writeFile(t / f, "");
  StringList list((t.path() + "/*").c_str());
  ASSERT_EQ(list.size(), 4);
  // Sorting compares bytes, not numbers or letters regardless of case: 'B' (0x42) comes before 'a'
  // (0x61), and "a10" before "a9" because '1' is less than '9'.
  list.sort();
  std::vector<std::string> order;
  const char* e;
  while ((e = list.next()) != nullptr) order.push_back(fs::path(e).filename().string());
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a10", "a9", "b"}));
  // Past the end, next() keeps returning null until rewind() is called.
  EXPECT_EQ(list.next(), nullptr);
  EXPECT_EQ(list.get(-1), nullptr);
  EXPECT_EQ(list.get(4), nullptr);
  list.rewind();
  EXPECT_STREQ(list.next(), list.get(0));

  // Unsigned byte order: high bytes after ASCII; null entries first.
  delete[] list.items[1];
  list.items[1] = nullptr;
  // This changes the first byte of the whole path of "a9", not of its file name. Compared as
  // signed char, 0xC3 would be -61 and sort ahead of the other paths; as unsigned it is 195 and
  // ends up last, at index 3.
  list.items[2][0] = '\xC3';
  list.sort();
  EXPECT_EQ(list.get(0), nullptr);
  EXPECT_EQ(static_cast<unsigned char>(list.get(3)[0]), 0xC3);

  list.freeMem();
  EXPECT_TRUE(list.isEmpty());
  EXPECT_EQ(list.get(0), nullptr);
  EXPECT_EQ(list.next(), nullptr);
}

TEST(FileQuery, ExistenceAndCopies) {
  ScratchFolder t;
  ScratchFolder::writeFile(t / "f", "abc");
  EXPECT_TRUE(uniFileExists((t / "f").c_str()));
  EXPECT_TRUE(uniFileExists(t.path().c_str()));
  EXPECT_FALSE(uniFileExists((t / "g").c_str()));
  EXPECT_FALSE(uniFileExists(nullptr));
  // A check that followed the link would find nothing there; nameInUse looks at the link itself.
  fs::create_symlink(t / "nowhere", t / "dangling");
  EXPECT_EQ(nameInUse((t / "f").c_str()), 1);
  EXPECT_EQ(nameInUse((t / "dangling").c_str()), 1) << "a link to nothing still holds its name";
  EXPECT_EQ(nameInUse((t / "g").c_str()), 0);
  // "f" is a file, so "f/x" cannot be looked up at all: that is -1 with errno set, as opposed to 0
  // for a free name. Clearing errno first ties ENOTDIR to this call.
  errno = 0;
  EXPECT_EQ(nameInUse((t / "f/x").c_str()), -1);
  EXPECT_EQ(errno, ENOTDIR);

  // A refused copy returns 0 and leaves the buffer as it was. A path that is too long is cut and
  // still returns 1: 8 bytes hold 7 characters and the terminator.
  char out[8] = "keep";
  EXPECT_EQ(existingPathCopy(out, sizeof out, (t / "g").c_str()), 0);
  EXPECT_STREQ(out, "keep");
  EXPECT_EQ(existingPathCopy(out, 0, (t / "f").c_str()), 0);
  EXPECT_EQ(existingPathCopy(out, sizeof out, ""), 0);
  EXPECT_EQ(existingPathCopy(nullptr, 8, (t / "f").c_str()), 0);
  EXPECT_EQ(existingPathCopy(out, sizeof out, (t / "f").c_str()), 1);
  EXPECT_EQ(std::string(out), (t / "f").substr(0, 7));
}

TEST(FileQuery, RegularFilesOnly) {
  ScratchFolder t;
  ScratchFolder::writeFile(t / "f", "abc");
  // Nobody writes to this FIFO, so a check that opened it for reading in the ordinary blocking way
  // would hang here.
  ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0600), 0);
  fs::create_symlink(t / "f", t / "link");
  EXPECT_TRUE(isRegularFile((t / "f").c_str()));
  EXPECT_TRUE(isRegularFile((t / "link").c_str()));
  EXPECT_FALSE(isRegularFile((t / "fifo").c_str()));
  EXPECT_FALSE(isRegularFile(t.path().c_str()));
  EXPECT_FALSE(isRegularFile("/dev/null"));
  EXPECT_FALSE(isRegularFile((t / "missing").c_str()));
  EXPECT_FALSE(isRegularFile(nullptr));
}

TEST(FileQuery, SizesAndTimes) {
  ScratchFolder t;
  ScratchFolder::writeFile(t / "f", "abc");
  EXPECT_EQ(getFileSize((t / "f").c_str()), 3);
  // For a missing file the size and both times are 0, the same as for an empty file or one dated
  // 0.
  EXPECT_EQ(getFileSize((t / "missing").c_str()), 0);
  EXPECT_EQ(getFileModifiedTime((t / "missing").c_str()), 0);
  EXPECT_EQ(getFileAccessTime((t / "missing").c_str()), 0);

  // Beyond 32 bits: a sparse file of 5 GiB.
  ScratchFolder::writeFile(t / "big", "");
  // Cut to 32 bits, 5 GiB would read as 1 GiB. The file is extended without writing data.
  fs::resize_file(t / "big", 5ull << 30);
  EXPECT_EQ(getFileSize((t / "big").c_str()), int64_t(5) << 30);

  // utimensat takes the access time first, then the modification time.
  struct timespec times[2] = {{1000000, 0}, {2000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "f").c_str(), times, 0), 0);
  EXPECT_EQ(getFileModifiedTime((t / "f").c_str()), 2000000);
  EXPECT_EQ(getFileAccessTime((t / "f").c_str()), 1000000);

  // Time 0 must be stored as such and not taken for "now", and folders work too. 4102444800
  // exceeds 2147483647, so a signed 32-bit time would turn negative.
  struct Case {
    std::string path;
    uint64_t time;
  } cases[] = {{t / "f", 0}, {t.path(), 0}, {t / "f", 1700000000}, {t / "f", 4102444800ull}};
  for (const Case& c : cases) {
    EXPECT_TRUE(setFileModifiedTime(c.path.c_str(), c.time)) << c.path;
    EXPECT_EQ(getFileModifiedTime(c.path.c_str()), static_cast<int64_t>(c.time)) << c.path;
  }
  EXPECT_EQ(getFileAccessTime((t / "f").c_str()), 1000000);  // left alone
  EXPECT_FALSE(setFileModifiedTime((t / "missing").c_str(), 0));
  // The largest uint64_t has no int64_t counterpart; it is refused, not wrapped to -1.
  EXPECT_FALSE(setFileModifiedTime((t / "f").c_str(), ~0ull));

  FILE* stream = std::fopen((t / "f").c_str(), "rb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(fileLength(stream), 3);
  std::fclose(stream);
  // Without a stream the length is -1, so it differs from an empty file's 0.
  EXPECT_EQ(fileLength(nullptr), -1);
}
