/*
 * Runs the random generator, the temp path lookups, the making of temp files and folders and the
 * change of working directory against the real file system and environment. Calls that fail must
 * leave a defined result, such as a null name or an empty buffer. The working directory belongs to
 * the whole process, so each test that changes it saves the old one first and puts it back when
 * done.
 */
#include "qutils/folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/tests/support/scratchfolder.h"
#include "qutils/randomgen.h"

using namespace QUtils;
using QUtilsTest::EnvGuard;
using QUtilsTest::ScratchFolder;
namespace fs = std::filesystem;

TEST(RandomGenerator, KnownSequence) {
  uint64_t state = 1;
  // Seeding replaces the state and drawing advances it, so the three expected values hold only in
  // this order.
  seedRandom(state, 0);
  EXPECT_EQ(state, 0x7301A9AC43C42D29ULL);
  EXPECT_EQ(nextRandom(state), 0xA577CA8F217EE599ULL);
  EXPECT_EQ(nextRandom(state), 0xC6E1F10B9E739CEFULL);
}

TEST(TempPath, FromTmpdirWithoutTrailingSeparators) {
  struct Case {
    const char* tmpdir;
    const char* out;
  } cases[] = {{"/var/tmp//", "/var/tmp"}, {"/", "/"}, {"", "/tmp"}, {nullptr, "/tmp"}};
  // Trailing separators are cut, so "/var/tmp//" gives "/var/tmp", but the root keeps its single
  // slash. An empty TMPDIR counts like an unset one and gives "/tmp".
  for (const Case& c : cases) {
    EnvGuard tmp("TMPDIR", c.tmpdir);
    char buffer[64];
    getTempPath(buffer, sizeof buffer);
    EXPECT_STREQ(buffer, c.out) << (c.tmpdir ? c.tmpdir : "unset");
  }
  EnvGuard tmp("TMPDIR", "/var/tmp");
  // Five bytes hold four characters and the terminator, so "/var/tmp" is cut to "/var".
  char small[5];
  getTempPath(small, sizeof small);
  EXPECT_STREQ(small, "/var");

  std::string folder = getTempFolder();
  ASSERT_FALSE(folder.empty());
  // Unlike getTempPath, this result ends in a slash, so a file name can be appended directly.
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(getTempFolder(), getTempFolder());
}

TEST(TempFile, DistinctPrivateFiles) {
  ScratchFolder t;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    CharString name;
    ASSERT_TRUE(makeTempFile(name, (t / "pre_").c_str(), ".tmp"));
    std::string n = name.ptr();
    EXPECT_EQ(n.rfind(t / "pre_", 0), 0u);
    // A name is the prefix, seven generated characters and the suffix, which is four characters
    // for ".tmp".
    EXPECT_EQ(n.size(), (t / "pre_").size() + 7 + 4);
    EXPECT_EQ(n.substr(n.size() - 4), ".tmp");
    for (char c : n.substr((t / "pre_").size(), 7)) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << n;
    struct stat st;
    ASSERT_EQ(::stat(n.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    names.insert(n);
  }
  EXPECT_EQ(names.size(), 20u);  // the same seed within a second still gives new names

  // The name starts out as "old", so the null pointer afterwards shows that a failed call clears
  // it.
  CharString name("old");
  EXPECT_FALSE(makeTempFile(name, (t / "missing/pre_").c_str(), nullptr));
  EXPECT_EQ(name.ptr(), nullptr);

  CharString bare;
  // Without prefix and suffix the name is just the seven characters, relative to the working
  // directory. The test therefore moves into the scratch folder for the call and later looks for
  // the file by its full path.
  std::string cwd = fs::current_path();
  fs::current_path(t.path());
  EXPECT_TRUE(makeTempFile(bare, nullptr, nullptr));
  fs::current_path(cwd);
  EXPECT_EQ(bare.length(), 7);
  EXPECT_TRUE(fs::exists(t / bare.ptr()));
}

TEST(TempFolder, PrivateFolderMadeOncePerRun) {
  const char* made = getPrivateTempFolder();
  ASSERT_NE(made, nullptr);
  std::string folder = made;
  // Comparing C string pointers compares addresses, so the second call must return the very same
  // storage, not just equal text.
  EXPECT_EQ(getPrivateTempFolder(), made);
  EXPECT_EQ(folder.rfind(getTempFolder(), 0), 0u) << folder;
  EXPECT_EQ(folder.back(), '/');
  EXPECT_GT(folder.size(), std::string(getTempFolder()).size() + 1);
  struct stat st;
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  fs::remove(folder);
}

TEST(CurrentFolder, EnterFileFolder) {
  ScratchFolder t;
  fs::create_directories(t / "sub/deeper");
  std::string cwd = fs::current_path();
  // The working directory is reported with symbolic links resolved, so the expected path must be
  // resolved too, or the comparison fails where the temp folder lies behind a link.
  std::string real = fs::canonical(t / "sub").string();

  char out[512];
  EXPECT_EQ(enterFileFolder((t / "sub/file.txt").c_str(), out, sizeof out), 1);  // need not exist
  EXPECT_EQ(std::string(out), real + "/");
  EXPECT_EQ(fs::current_path().string(), real);
  EXPECT_STREQ(getCurrentFolder().ptr(), real.c_str());

  EXPECT_EQ(enterFileFolder("deeper/x", out, sizeof out), 1);  // relative to the new folder
  EXPECT_EQ(std::string(out), real + "/deeper/");

  // A failed call empties the output and leaves the working directory where the previous call put
  // it.
  EXPECT_EQ(enterFileFolder((t / "none/x").c_str(), out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(fs::current_path().string(), real + "/deeper");
  EXPECT_EQ(enterFileFolder("", out, sizeof out), 0);
  EXPECT_EQ(enterFileFolder(nullptr, out, sizeof out), 0);

  char small[4];
  // The folder of "/x" is the root, which already ends in a slash. No second one is added, so the
  // result fits in four bytes.
  EXPECT_EQ(enterFileFolder("/x", small, sizeof small), 1);
  EXPECT_STREQ(small, "/");
  fs::current_path(cwd);
}
