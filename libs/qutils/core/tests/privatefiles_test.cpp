/*
 * Exercises making a private cache folder and reading and writing private files against real files
 * in a scratch folder. The folder test drives the lookup through XDG_CACHE_HOME and HOME and
 * checks both the returned path and the permission bits on disk. A null string pointer signals a
 * refused folder, while the file functions return 0 or a non-zero error, which the read tests
 * compare with errno values.
 */
#include "qutils/privatefiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/tests/support/scratchfolder.h"

using namespace QUtils;
using QUtilsTest::EnvGuard;
using QUtilsTest::ScratchFolder;
namespace fs = std::filesystem;

namespace {
// Uses lstat, so a link reports its own mode and not that of its target. The failure value 0xffff
// has bits outside the 07777 mask, so it can't equal a real result and a missing path fails the
// comparison.
unsigned modeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xffffu;
}
}  // namespace

TEST(PrivateCacheFolder, MadePrivateAndRefusedWhenOthersCanWrite) {
  ScratchFolder scratch;
  {
    EnvGuard cache("XDG_CACHE_HOME", (scratch / "xdg").c_str());
    CharString folder = getPrivateCacheFolder("app/sub");
    ASSERT_NE(folder.ptr(), nullptr);
    EXPECT_EQ(std::string(folder.ptr()), scratch / "xdg/app/sub");
    EXPECT_EQ(modeOf(folder.ptr()), 0700u);
    // The parent made on the way must be private too, not just the last folder.
    EXPECT_EQ(modeOf(scratch / "xdg/app"), 0700u);

    // Mode 0770 adds write permission for the group, which is enough for a refusal even though the
    // folder was accepted a moment ago.
    ASSERT_EQ(::chmod(folder.ptr(), 0770), 0);
    EXPECT_EQ(getPrivateCacheFolder("app/sub").ptr(), nullptr);
    ASSERT_EQ(::chmod(folder.ptr(), 0755), 0);  // readable by others is fine
    EXPECT_NE(getPrivateCacheFolder("app/sub").ptr(), nullptr);

    // A link in place of the folder, even to a private folder of this user, is refused.
    fs::create_directory(scratch / "real");
    ASSERT_EQ(::symlink((scratch / "real").c_str(), (scratch / "xdg/link").c_str()), 0);
    EXPECT_EQ(getPrivateCacheFolder("link").ptr(), nullptr);
    ScratchFolder::writeFile(scratch / "xdg/file", "x");
    EXPECT_EQ(getPrivateCacheFolder("file").ptr(), nullptr);
  }
  // A relative XDG_CACHE_HOME is ignored in favour of ~/.cache.
  EnvGuard cache("XDG_CACHE_HOME", "relative");
  EnvGuard home("HOME", (scratch / "home").c_str());
  CharString folder = getPrivateCacheFolder("app");
  ASSERT_NE(folder.ptr(), nullptr);
  EXPECT_EQ(std::string(folder.ptr()), scratch / "home/.cache/app");
}

TEST(PrivateFiles, ReadOnlyRegularFilesWithoutFollowingLinks) {
  ScratchFolder scratch;
  const std::string file = scratch / "f";
  ScratchFolder::writeFile(file, "content");
  std::string bytes;
  EXPECT_EQ(readPrivateFile(file.c_str(), 100, bytes), 0);
  EXPECT_EQ(bytes, "content");
  // The content has 7 bytes, one more than the limit of 6. The string still holds the previous
  // result here, so the next check shows that a failed read clears it.
  EXPECT_EQ(readPrivateFile(file.c_str(), 6, bytes), EFBIG);
  EXPECT_TRUE(bytes.empty());

  ASSERT_EQ(::symlink(file.c_str(), (scratch / "link").c_str()), 0);
  EXPECT_EQ(readPrivateFile((scratch / "link").c_str(), 100, bytes), ELOOP);
  // A pipe neither hangs the open nor is read.
  ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(readPrivateFile((scratch / "pipe").c_str(), 100, bytes), EINVAL);
  fs::create_directory(scratch / "dir");
  EXPECT_EQ(readPrivateFile((scratch / "dir").c_str(), 100, bytes), EINVAL);
  EXPECT_EQ(readPrivateFile((scratch / "missing").c_str(), 100, bytes), ENOENT);
}

TEST(PrivateFiles, WritesReplaceLinksInsteadOfWritingThroughThem) {
  ScratchFolder scratch;
  const std::string victim = scratch / "victim";
  ScratchFolder::writeFile(victim, "keep");
  const std::string name = scratch / "cache.bin";
  ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0);
  ASSERT_EQ(writePrivateFile(name.c_str(), "new", 3), 0);
  EXPECT_EQ(ScratchFolder::readFile(victim), "keep");
  EXPECT_EQ(ScratchFolder::readFile(name), "new");
  EXPECT_EQ(modeOf(name), 0600u);
  // A length of zero is a valid write: the three bytes from before are replaced by an empty file.
  ASSERT_EQ(writePrivateFile(name.c_str(), "", 0), 0);
  EXPECT_EQ(ScratchFolder::readFile(name), "");
  int entries = 0;
  for (auto& e : fs::directory_iterator(scratch.path())) (void)e, entries++;
  // The two entries are the victim and cache.bin, which is now a regular file.
  EXPECT_EQ(entries, 2);  // no temporary file left behind
  // Missing parent folders are not created; the write fails.
  EXPECT_NE(writePrivateFile((scratch / "no/such/folder/f").c_str(), "x", 1), 0);
}
