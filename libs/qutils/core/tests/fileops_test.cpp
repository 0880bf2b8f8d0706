/*
 * Exercises the file functions on real files in scratch folders and checks both the effect on disk
 * and the error reported. A failing call answers an ErrorChain whose newest record holds the errno
 * value, or -1 for a bad argument, together with the function's name and a text; the two helpers
 * below read that record. Besides plain success, the tests look at what a failed call leaves
 * behind: sources, destinations and folders must not be half changed. The trash tests redirect the
 * user's data folder through the environment.
 */
#include "qutils/fileops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include "core/tests/support/scratchfolder.h"

using namespace QUtils;
using QUtilsTest::EnvGuard;
using QUtilsTest::ScratchFolder;
namespace fs = std::filesystem;

namespace {

// Gives the newest record's text, and an empty string for a chain without errors, so it can be
// used in failure output without a check first.
std::string message(const ErrorChain& e) {
  const ErrorRecord* r = e.getRecord();
  return r != nullptr ? r->message : "";
}

std::string function(const ErrorChain& e) {
  const ErrorRecord* r = e.getRecord();
  return r != nullptr && r->functionName != nullptr ? r->functionName : "";
}

}  // namespace

TEST(ErrorTexts, SystemAndLibraryTexts) {
  // The two functions differ for code 0: this one gives a null text, the other "(0) " with nothing
  // behind it.
  EXPECT_EQ(getSystemErrorText(0).ptr(), nullptr);
  EXPECT_STREQ(getSystemErrorText(2).ptr(), "(2) No such file or directory");
  EXPECT_STREQ(getCrtErrorText(0).ptr(), "(0) ");
  EXPECT_STREQ(getCrtErrorText(13).ptr(), "(13) Permission denied");
  // A code the system does not know still gets its number in front, and the text stays on one
  // line.
  std::string unknown = getSystemErrorText(98765).ptr();
  EXPECT_EQ(unknown.rfind("(98765) ", 0), 0u);
  EXPECT_EQ(unknown.find('\n'), std::string::npos);
}

TEST(CreatePath, CreatesEveryLevelEndingInASeparator) {
  ScratchFolder t;
  // A last part without a separator behind it is taken as a file name and not created: "c/d" makes
  // only c. Backslashes count as separators, so "e\f\g.exr" makes e and e/f, and repeated
  // separators count as one.
  struct Case {
    std::string path;
    std::vector<std::string> made, notMade;
  } cases[] = {
      {t / "a/b/", {"a", "a/b"}, {}},
      {t / "c/d", {"c"}, {"c/d"}},
      {t / "e\\f\\g.exr", {"e", "e/f"}, {"e/f/g.exr"}},
      {t / "h//i///", {"h", "h/i"}, {}},
      {t / "a/b/", {"a/b"}, {}},  // existing levels are fine
  };
  for (const Case& c : cases) {
    ErrorChain e = createPath(c.path.c_str());
    EXPECT_FALSE(e.isError()) << c.path << ": " << message(e);
    for (const std::string& m : c.made) EXPECT_TRUE(fs::is_directory(t / m)) << c.path << " " << m;
    for (const std::string& m : c.notMade) EXPECT_FALSE(fs::exists(t / m)) << c.path << " " << m;
  }
  // The root has no level to create, so it is no error.
  EXPECT_FALSE(createPath("/").isError());
  EXPECT_FALSE(createPath("//").isError());
}

TEST(CreatePath, ReportsTheFirstLevelThatCannotBeMade) {
  ScratchFolder t;
  ScratchFolder::writeFile(t / "file", "x");
  ErrorChain e = createPath((t / "file/x/y/").c_str());
  ASSERT_TRUE(e.isError());
  EXPECT_EQ(function(e), "QUtils::createPath");
  EXPECT_EQ(e.getErrorCode(), ENOTDIR);
  // The text names the path only up to the level that failed, here "file/", not the whole
  // argument. The expected string is built by joining the scratch folder with the rest of the
  // message.
  EXPECT_EQ(message(e), t / "file/ (20) Not a directory");

  // The file itself as the last level is no folder either.
  e = createPath((t / "file/").c_str());
  EXPECT_EQ(e.getErrorCode(), ENOTDIR);
}

TEST(CreatePath, RefusesBadArguments) {
  ScratchFolder t;
  // The padding brings the path to 300 bytes and the last separator makes it 301.
  std::string longPath = t / "first/" + std::string(300 - (t / "first/").size(), 'n') + "/";
  ErrorChain e = createPath(longPath.c_str());
  EXPECT_EQ(e.getErrorCode(), -1);
  EXPECT_EQ(message(e), "Path length exceeds MAX_PATH");
  // The length is checked before any folder is made, so no part of the path is left behind.
  EXPECT_FALSE(fs::exists(t / "first"));

  std::string limit = t / "second/";
  limit += std::string(259 - limit.size(), 'x');
  // 259 bytes is the longest path accepted; one more is refused.
  EXPECT_EQ(createPath((limit + "y").c_str()).getErrorCode(), -1);  // 260 bytes
  EXPECT_FALSE(createPath(limit.c_str()).isError());                 // 259 bytes
  EXPECT_TRUE(fs::is_directory(t / "second"));
}

TEST(FileOps, EmptyArguments) {
  using Op = ErrorChain (*)(const char*);
  // Null and the empty string must give the same error, under the name of the function that was
  // called.
  struct Case {
    Op op;
    const char* name;
  } cases[] = {{createPath, "QUtils::createPath"},
               {recycleFileOS, "QUtils::recycleFileOS"},
               {uniRemoveFile, "QUtils::uniRemoveFile"},
               {uniRemoveDir, "QUtils::uniRemoveDir"}};
  for (const Case& c : cases) {
    for (const char* arg : {static_cast<const char*>(nullptr), ""}) {
      ErrorChain e = c.op(arg);
      EXPECT_EQ(e.getErrorCode(), -1) << c.name;
      EXPECT_EQ(function(e), c.name);
      EXPECT_EQ(message(e), "Empty string argument") << c.name;
    }
  }
}

TEST(FileOps, MakeAndRemoveFolders) {
  ScratchFolder t;
  EXPECT_FALSE(uniMakeDir2((t / "d").c_str()).isError());
  EXPECT_FALSE(uniMakeDir2((t / "d").c_str()).isError());  // an existing folder
  // makeDir too answers true for a folder that is already there.
  EXPECT_TRUE(makeDir((t / "d").c_str()));
  EXPECT_TRUE(isDirectory((t / "d").c_str()));
  EXPECT_FALSE(isDirectory(nullptr));

  ScratchFolder::writeFile(t / "f", "x");
  // The name being taken is forgiven only if it belongs to a folder.
  ErrorChain e = uniMakeDir2((t / "f").c_str());  // a file of that name is no folder
  EXPECT_EQ(e.getErrorCode(), EEXIST);
  EXPECT_EQ(function(e), "QUtils::uniMakeDir2");
  EXPECT_EQ(message(e), "(17) File exists");
  EXPECT_FALSE(makeDir((t / "missing/d").c_str()));

  ScratchFolder::writeFile(t / "d/inner", "x");
  // Only an empty folder can be removed; the contents are not deleted along with it.
  e = uniRemoveDir((t / "d").c_str());
  EXPECT_EQ(e.getErrorCode(), ENOTEMPTY);
  EXPECT_FALSE(uniRemoveFile((t / "d/inner").c_str()).isError());
  EXPECT_FALSE(uniRemoveDir((t / "d").c_str()).isError());
  EXPECT_FALSE(fs::exists(t / "d"));

  e = uniRemoveFile((t / "d/inner").c_str());
  EXPECT_EQ(e.getErrorCode(), ENOENT);
  EXPECT_EQ(message(e), "(2) No such file or directory");
  e = deleteFile((t / "nothing").c_str());
  EXPECT_EQ(e.getErrorCode(), ENOENT);
  EXPECT_EQ(function(e), "QUtils::deleteFile");
  EXPECT_FALSE(deleteFile((t / "f").c_str()).isError());
  EXPECT_FALSE(fs::exists(t / "f"));
}

TEST(CopyFile, CopiesByteForByte) {
  ScratchFolder t;
  // The 17 bytes beyond three mebibytes leave a short last block for a copy that works in blocks
  // of a power of two.
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 rng(5);
  for (char& c : data) c = static_cast<char>(rng());
  ScratchFolder::writeFile(t / "big", data);
  EXPECT_FALSE(copyFile((t / "big").c_str(), (t / "big.copy").c_str()).isError());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
  EXPECT_TRUE(ScratchFolder::readFile(t / "big.copy") == data);

  ScratchFolder::writeFile(t / "empty", "");
  EXPECT_FALSE(copyFile((t / "empty").c_str(), (t / "empty.copy").c_str()).isError());
  EXPECT_TRUE(fs::exists(t / "empty.copy"));
  // An empty source must still create its destination.
  EXPECT_EQ(fs::file_size(t / "empty.copy"), 0u);
}

TEST(CopyFile, Failures) {
  ScratchFolder t;
  ErrorChain e = copyFile((t / "missing").c_str(), (t / "out").c_str());
  EXPECT_EQ(e.getErrorCode(), ENOENT);
  EXPECT_EQ(function(e), "QUtils::copyFile");
  EXPECT_EQ(message(e), "Open error (2) No such file or directory");
  // The source has to be opened first: otherwise a missing source would leave an empty destination
  // behind.
  EXPECT_FALSE(fs::exists(t / "out"));

  ScratchFolder::writeFile(t / "src", "data");
  // Here the destination's folder is missing. The text is the same as for a missing source, since
  // it names no path.
  e = copyFile((t / "src").c_str(), (t / "no/out").c_str());
  EXPECT_EQ(e.getErrorCode(), ENOENT);
  EXPECT_EQ(message(e), "Open error (2) No such file or directory");

  // The device takes the bytes into the stream's buffer and refuses them when it is flushed.
  e = copyFile((t / "src").c_str(), "/dev/full");
  EXPECT_EQ(e.getErrorCode(), ENOSPC);
  EXPECT_EQ(message(e), "Write error /dev/full");

  e = copyFile((t / "src").c_str(), t.path().c_str());  // a folder as destination
  EXPECT_EQ(e.getErrorCode(), EISDIR);
  EXPECT_EQ(message(e), "Open error (21) Is a directory");
}

TEST(CopyFileOS, OverwritesAndKeepsPermissions) {
  ScratchFolder t;
  ScratchFolder::writeFile(t / "src", "new contents");
  // The old text is longer, 28 bytes against 12, so a copy that did not cut the file would leave
  // its tail behind.
  ScratchFolder::writeFile(t / "dst", "old contents that are longer");
  // The execute bit has to reach a destination that already exists, not just a new one.
  fs::permissions(t / "src", fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  EXPECT_FALSE(copyFileOS((t / "src").c_str(), (t / "dst").c_str()).isError());
  EXPECT_EQ(ScratchFolder::readFile(t / "dst"), "new contents");
  EXPECT_EQ(fs::status(t / "dst").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);

  ErrorChain e = copyFileOS((t / "missing").c_str(), (t / "dst").c_str());
  EXPECT_EQ(e.getErrorCode(), ENOENT);
  EXPECT_EQ(message(e), t / "missing (2) No such file or directory");
  // A missing source must be noticed before the destination is emptied.
  EXPECT_EQ(ScratchFolder::readFile(t / "dst"), "new contents");

  // A file copied onto itself keeps its contents.
  EXPECT_TRUE(copyFileOS((t / "dst").c_str(), (t / "dst").c_str()).isError());
  EXPECT_EQ(ScratchFolder::readFile(t / "dst"), "new contents");
}

TEST(MoveFileOS, MovesButNeverReplaces) {
  ScratchFolder t;
  ScratchFolder::writeFile(t / "a", "A");
  EXPECT_FALSE(moveFileOS((t / "a").c_str(), (t / "b").c_str()).isError());
  EXPECT_FALSE(fs::exists(t / "a"));
  EXPECT_EQ(ScratchFolder::readFile(t / "b"), "A");

  ScratchFolder::writeFile(t / "c", "C");
  ErrorChain e = moveFileOS((t / "c").c_str(), (t / "b").c_str());
  // A plain rename would silently replace the destination on POSIX systems, so the refusal is
  // checked together with the contents of both files.
  EXPECT_EQ(e.getErrorCode(), EEXIST);
  EXPECT_EQ(function(e), "QUtils::moveFileOS");
  EXPECT_EQ(message(e), t / "c (17) File exists");
  EXPECT_EQ(ScratchFolder::readFile(t / "b"), "A");
  EXPECT_EQ(ScratchFolder::readFile(t / "c"), "C");
}

TEST(UniFopen, OpensByNameWithCloseOnExec) {
  ScratchFolder t;
  FILE* f = uniFopen((t / "text").c_str(), "wt");
  ASSERT_NE(f, nullptr);
  // Without this flag, programs started later through exec would inherit the open file.
  EXPECT_NE(::fcntl(::fileno(f), F_GETFD) & FD_CLOEXEC, 0);
  std::fputs("line\n", f);
  std::fclose(f);
  EXPECT_EQ(ScratchFolder::readFile(t / "text"), "line\n");
  EXPECT_EQ(uniFopen((t / "missing").c_str(), "rb"), nullptr);
}

TEST(RecycleFileOS, MovesIntoTheTrash) {
  ScratchFolder t;
  // Puts the trash below the scratch folder, so the test does not touch the user's real one.
  EnvGuard dataHome("XDG_DATA_HOME", (t / "data").c_str());
  fs::create_directory(t / "work");
  std::string doc = t / "work/doc 1.txt";
  ScratchFolder::writeFile(doc, "first");

  time_t before = std::time(nullptr);
  ErrorChain e = recycleFileOS(doc.c_str());
  ASSERT_FALSE(e.isError()) << message(e);
  EXPECT_FALSE(fs::exists(doc));
  EXPECT_EQ(ScratchFolder::readFile(t / "data/Trash/files/doc 1.txt"), "first");

  std::string info = ScratchFolder::readFile(t / "data/Trash/info/doc 1.txt.trashinfo");
  // The info file records the resolved path, which differs from the one passed in if the scratch
  // folder lies behind a symbolic link. The folder is resolved rather than the file, which is gone
  // by now.
  std::string real = fs::canonical(t / "work").string();
  std::string encoded;
  // The path is stored percent-encoded; the space in "doc 1.txt" becomes "%20".
  for (char c : real + "/doc 1.txt") encoded += c == ' ' ? std::string("%20") : std::string(1, c);
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + encoded + "\nDeletionDate=", 0), 0u) << info;
  struct tm local;
  localtime_r(&before, &local);
  // Only the date and the "T" are compared, because the test does not know the exact time written.
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%dT", &local);
  EXPECT_NE(info.find(std::string("DeletionDate=") + day), std::string::npos) << info;
  // The folder is open to its owner alone, since its entries tell where deleted files came from.
  EXPECT_EQ(fs::status(t / "data/Trash/info").permissions() & fs::perms::all, fs::perms::owner_all);

  // A second file of the same name gets its own entry.
  ScratchFolder::writeFile(doc, "second");
  ASSERT_FALSE(recycleFileOS(doc.c_str()).isError());
  EXPECT_EQ(ScratchFolder::readFile(t / "data/Trash/files/doc 1.txt"), "first");
  // The number goes behind the whole name, extension included, and the info file carries the same
  // number, which keeps the two paired.
  EXPECT_EQ(ScratchFolder::readFile(t / "data/Trash/files/doc 1.txt.2"), "second");
  EXPECT_TRUE(fs::exists(t / "data/Trash/info/doc 1.txt.2.trashinfo"));

  e = recycleFileOS((t / "work/missing").c_str());
  EXPECT_EQ(e.getErrorCode(), ENOENT);
  EXPECT_EQ(function(e), "QUtils::recycleFileOS");
  EXPECT_EQ(message(e), "(2) No such file or directory");
}

TEST(RecycleFileOS, AnotherFileSystemIsRefused) {
  // /dev/shm is a separate file system on Linux.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  ScratchFolder t;
  EnvGuard dataHome("XDG_DATA_HOME", (t / "data").c_str());
  struct stat a, b;
  // The process id keeps test programs running at the same time from sharing the file.
  std::string shm = "/dev/shm/qutils_recycle_" + std::to_string(::getpid());
  ScratchFolder::writeFile(shm, "x");
  ASSERT_EQ(::stat(shm.c_str(), &a), 0);
  ASSERT_EQ(::stat(t.path().c_str(), &b), 0);
  // If the scratch folder is on the same device, the move would succeed and there is nothing to
  // test. The file is removed first because the skip returns from the test.
  if (a.st_dev == b.st_dev) {
    fs::remove(shm);
    GTEST_SKIP() << "same file system";
  }
  ErrorChain e = recycleFileOS(shm.c_str());
  // A rename cannot cross file systems; the call reports that and leaves the file where it was.
  EXPECT_EQ(e.getErrorCode(), EXDEV);
  EXPECT_EQ(message(e), "(18) Invalid cross-device link");
  EXPECT_TRUE(fs::exists(shm));
  // No info entry may remain for a file that never reached the trash.
  EXPECT_TRUE(fs::is_empty(t / "data/Trash/info"));
  // The file lies outside the scratch folder, so the test removes it itself.
  fs::remove(shm);
}
