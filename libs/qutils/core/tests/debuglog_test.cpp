/*
 * Checks where debug log lines go, how they are cut and which files are left alone. Each test
 * points the environment at a scratch folder, calls resetDebugLog and debugLog with a log number,
 * and reads back the file "quilon_dbg_log_" plus that number. Both functions answer 0 even where
 * nothing can be written, so the checks rest on the file contents rather than on the results.
 */
#include "qutils/debuglog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/tests/support/scratchfolder.h"

using namespace QUtils;
using QUtilsTest::EnvGuard;
using QUtilsTest::ScratchFolder;
namespace fs = std::filesystem;

TEST(DebugLog, LinesAppendAfterReset) {
  ScratchFolder t;
  EnvGuard runtime("XDG_RUNTIME_DIR", t.path().c_str());
  std::string log = t / "quilon_dbg_log_3";
  ScratchFolder::writeFile(log, "old text\n");
  ::chmod(log.c_str(), 0600);
  EXPECT_EQ(resetDebugLog(3), 0);
  EXPECT_EQ(fs::file_size(log), 0u);
  EXPECT_EQ(debugLog(3, "%s\n", "a"), 0);
  EXPECT_EQ(debugLog(3, "b\n"), 0);
  EXPECT_EQ(ScratchFolder::readFile(log), "a\nb\n");

  // One call writes at most 1023 characters: of the 2000 given, 1023 follow the four bytes already
  // in the file.
  EXPECT_EQ(debugLog(3, "%s", std::string(2000, 'm').c_str()), 0);
  EXPECT_EQ(ScratchFolder::readFile(log), "a\nb\n" + std::string(1023, 'm'));

  EXPECT_EQ(debugLog(-1, "neg %d", -1), 0);
  EXPECT_EQ(ScratchFolder::readFile(t / "quilon_dbg_log_-1"), "neg -1");
  struct stat st;
  ASSERT_EQ(::stat((t / "quilon_dbg_log_-1").c_str(), &st), 0);
  // A log file that debugLog creates itself is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DebugLog, TemporaryFolderWithoutRuntimeFolder) {
  ScratchFolder t;
  EnvGuard runtime("XDG_RUNTIME_DIR", nullptr);
  // The slash at the end of the folder name must not disturb the path built from it.
  EnvGuard tmp("TMPDIR", (t.path() + "/").c_str());
  EXPECT_EQ(resetDebugLog(7), 0);
  EXPECT_EQ(debugLog(7, "x"), 0);
  EXPECT_EQ(ScratchFolder::readFile(t / "quilon_dbg_log_7"), "x");
}

TEST(DebugLog, RefusesWhatIsNotItsOwnFile) {
  ScratchFolder t;
  EnvGuard runtime("XDG_RUNTIME_DIR", t.path().c_str());
  ScratchFolder::writeFile(t / "target", "keep");
  fs::create_symlink(t / "target", t / "quilon_dbg_log_1");
  // The link must not be followed: a reset through it would empty the target, and a log line would
  // be added to it.
  EXPECT_EQ(resetDebugLog(1), 0);
  EXPECT_EQ(debugLog(1, "attack"), 0);
  EXPECT_EQ(ScratchFolder::readFile(t / "target"), "keep");

  // An ordinary open of a pipe for writing waits for a reader, so a blocking open would hang the
  // test here.
  ASSERT_EQ(::mkfifo((t / "quilon_dbg_log_2").c_str(), 0600), 0);
  EXPECT_EQ(debugLog(2, "no reader"), 0);  // returns at once
  EXPECT_EQ(resetDebugLog(2), 0);

  fs::create_directory(t / "quilon_dbg_log_4");
  EXPECT_EQ(debugLog(4, "x"), 0);

  // Only root can give a file to another user, so this part runs for root alone.
  if (::geteuid() == 0) {
    std::string foreign = t / "quilon_dbg_log_5";
    ScratchFolder::writeFile(foreign, "theirs");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(debugLog(5, "mine"), 0);
    EXPECT_EQ(resetDebugLog(5), 0);
    EXPECT_EQ(ScratchFolder::readFile(foreign), "theirs");
  }

  // A runtime folder that does not exist is not created, and the line is dropped.
  EnvGuard missing("XDG_RUNTIME_DIR", (t / "missing").c_str());
  EXPECT_EQ(debugLog(6, "x"), 0);
  EXPECT_EQ(resetDebugLog(6), 0);
  EXPECT_FALSE(fs::exists(t / "missing"));
}
