// ctest-labels: lensengine
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstring>
#include <locale.h>
#include <string>
#include <thread>

#include "core/tests/support/unprivileged.h"
#include "enginetestsupport.h"
#include "lensengine/lenserrors.h"
#include "lensengine/profilefile.h"

using enginetest::append;
using enginetest::message;
using enginetest::readText;
using enginetest::TempDir;
using enginetest::writeText;

namespace {

// Profiles are saved to and loaded from files in temporary folders, and the checks cover the exact
// text on disk, the entries read back and the code and message of the newest error. The expected
// text is put together here by hand, independently of the writer, so a format change on either
// side shows up. After failures the leftovers matter too: a load keeps the entries it had begun,
// and a failed save leaves the old file and no extra one. The comma locale is set for one thread
// and the file size limit in a child process, so neither reaches the other tests.
CalibrationEntry makeEntry(const char* photo, float focal, DistortionParams params, int flags) {
  CalibrationEntry e;
  std::strncpy(e.photoFile, photo, sizeof e.photoFile - 1);
  e.focalLength = focal;
  e.params = params;
  e.flags = flags;
  return e;
}

DistortionProfile twoEntries() {
  DistortionProfile profile;
  // The braces fill k0, k1, k2, squeeze, lambda_x and lambda_y in that order. Some values have
  // more than seven decimals so that the writer's rounding shows: -0.0345678912 becomes
  // -0.0345679.
  append(profile, makeEntry("/photos/wide 24mm.jpg", 24.0f, {1.0012345678, -0.0345678912, 0.0012, 0.9999, 0.25, -0.125}, 1));
  // 3 | 0x40 is 67 in the file; the high bit checks that flags are carried through as a whole
  // number. 70.125 uses all three decimals written for a focal length.
  append(profile, makeEntry("tele.JPG", 70.125f, {0.98, 0.1, -0.01234567, 1.01, 0, 0}, 3 | 0x40));
  return profile;
}

// The file text of one entry as the writer lays it out.
std::string entryBlock(int index, const std::string& photo, const char* focal, const char* params[6], int flags) {
  // The order must match that of the params array, as the two are paired by index.
  static const char* const keys[] = {"k0", "k1", "k2", "squeeze", "lambda_x", "lambda_y"};
  std::string s = "# Calibration photo #" + std::to_string(index) + " begin\n";
  s += "calibrationPhotoFile=" + photo + "\nfocalLength=" + focal + "\n";
  for (int i = 0; i < 6; ++i) s += std::string(keys[i]) + "=" + params[i] + "\n";
  s += "flags=" + std::to_string(flags) + "\n# Calibration photo #" + std::to_string(index) + " end\n\n";
  return s;
}

std::string expectedTwoEntryFile() {
  const char* first[6] = {"1.0012346", "-0.0345679", "0.0012000", "0.9999000", "0.2500000", "-0.1250000"};
  const char* second[6] = {"0.9800000", "0.1000000", "-0.0123457", "1.0100000", "0.0000000", "0.0000000"};
  return "version 0.2\n" + entryBlock(0, "/photos/wide 24mm.jpg", "24.000", first, 1) +
         entryBlock(1, "tele.JPG", "70.125", second, 67);
}

// A one-entry file around the given entry lines.
std::string oneEntry(const std::string& lines) {
  // The version and the begin marker come first, so the given lines start as the third line of the
  // file.
  return "version 0.2\n# Calibration photo #0 begin\n" + lines + "# Calibration photo #0 end\n";
}

}  // namespace

TEST(ProfileFile, SavedFileHoldsExactlyTheWriterLinesAndReadsBack) {
  TempDir dir;
  const std::string path = dir.file("lens.qllens");
  const DistortionProfile profile = twoEntries();
  ASSERT_FALSE(QUtils::saveDistortionProfile(path.c_str(), profile).isError());
  // Comparing the whole text also fixes key order, number of decimals and blank lines, which a
  // round trip through the reader would not notice.
  EXPECT_EQ(readText(path), expectedTwoEntryFile());

  DistortionProfile back;
  ASSERT_FALSE(QUtils::loadDistortionProfile(path.c_str(), back).isError());
  ASSERT_EQ(back.count, 2);
  for (int i = 0; i < 2; ++i) {
    const CalibrationEntry &a = profile[i], &b = back[i];
    EXPECT_STREQ(a.photoFile, b.photoFile);
    // Three decimals are written, so rounding moves the value by at most half of 0.001.
    EXPECT_NEAR(a.focalLength, b.focalLength, 5e-4);
    EXPECT_EQ(a.flags, b.flags);
    // Walks the six parameters as consecutive doubles starting at k0.
    const double* pa = &a.params.k0;
    const double* pb = &b.params.k0;
    // Seven decimals allow a rounding error of 5e-8; the little extra covers the inexact binary
    // values.
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(pa[k], pb[k], 5.1e-8) << "entry " << i << " parameter " << k;
  }
  // Saving again over the file replaces it whole, keeps its permission bits and leaves nothing
  // else in the folder.
  chmod(path.c_str(), 0640);
  DistortionProfile one;
  append(one, profile[1]);
  ASSERT_FALSE(QUtils::saveDistortionProfile(path.c_str(), one).isError());
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask removes the file type bits from st_mode and leaves the permissions.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  ASSERT_FALSE(QUtils::loadDistortionProfile(path.c_str(), back).isError());
  // The profile still held two entries before this load, so a count of 1 shows that loading
  // replaces and does not append.
  EXPECT_EQ(back.count, 1);
  // The folder holds the profile and nothing else, so no temporary file outlived the save.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ProfileFile, CommaLocaleThreadStillWritesDecimalPoints) {
  locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
  if (!german) GTEST_SKIP() << "locale de_DE.UTF-8 is not available";
  TempDir dir;
  const std::string path = dir.file("lens.qllens");
  std::string saved, formatted;
  std::thread worker([&] {
    // Applies to this thread only; the rest of the process keeps the global locale.
    uselocale(german);
    char text[16];
    // A control sample: it proves that the comma locale is really in force, without which the
    // comparison of the saved text would show nothing.
    std::snprintf(text, sizeof text, "%.1f", 2.5);
    formatted = text;
    if (!QUtils::saveDistortionProfile(path.c_str(), twoEntries()).isError()) saved = readText(path);
    DistortionProfile back;
    EXPECT_FALSE(QUtils::loadDistortionProfile(path.c_str(), back).isError());
    EXPECT_EQ(back.count, 2);
    // The thread has to let go of the locale before it is freed below.
    uselocale(LC_GLOBAL_LOCALE);
  });
  // Joining first makes the two strings complete to read and ends the last use of the locale.
  worker.join();
  freelocale(german);
  EXPECT_EQ(formatted, "2,5") << "the thread does not format with a comma";
  EXPECT_EQ(saved, expectedTwoEntryFile());
}

TEST(ProfileFile, ReaderGrammar) {
  struct Case {
    const char* what;
    std::string text;
    int code;        // newest record's code
    std::string msg;  // expected message, when not empty
    int entries;      // entries in the profile afterwards
  };
  // About 7.8e399, far beyond the largest double, although each character is a valid digit.
  const std::string digits400(400, '7');
  const std::string longLine(1500, 'x');
  const Case cases[] = {
      {"empty file", "", 0, "", 0},
      {"major version 1", "version 1.0\n", 102, "Unsupported .qllens file format - it is version 1.0, expected 0.x", 0},
      {"no version line", "hello\n", 102, "Unsupported .qllens file format - it is version 42.5, expected 0.x", 0},
      {"minor version 9", "version 0.9\n", 0, "", 0},
      {"spaces around =", oneEntry("k1 = 0.5\n"), 0, "", 1},
      {"trailing space", oneEntry("k0=1\nk1=0.5 \n"), 103, "Bad format on line 3", 1},
      {"exponent", oneEntry("k1=1e-3\n"), 103, "Bad format on line 2", 1},
      {"empty value", oneEntry("k1=\n"), 103, "Bad format on line 2", 1},
      {"two points", oneEntry("k1=1.2.3\n"), 103, "Bad format on line 2", 1},
      {"400 digits", oneEntry("k2=" + digits400 + "\n"), 103, "Bad format on line 2", 1},
      {"flags past int", oneEntry("flags=3000000000\n"), 103, "Bad format on line 2", 1},
      {"focal length past float", oneEntry("focalLength=1234567890123456789012345678901234567890\n"), 103,
       "Bad format on line 2", 1},
      {"keys outside entries", "version 0.2\nk1=bad\n# Calibration photo #0 begin\n# Calibration photo #0 end\nk1=bad\n",
       0, "", 1},
      {"a long line counts as two", "version 0.2\n# Calibration photo #0 begin\n" + longLine + "\nk0=x\n", 103,
       "Bad format on line 4", 1},
      {"second entry fails, both stay",
       oneEntry("k0=2\n") + "# Calibration photo #1 begin\nk0=1\nflags=oops\n# Calibration photo #1 end\n", 103,
       "Bad format on line 6", 2},
      {"other marker words", "version 0.2\n# Calibration photo #0 middle\nk0=2\n", 0, "", 0},
  };
  TempDir dir;
  const std::string path = dir.file("case.qllens");
  for (const Case& c : cases) {
    writeText(path, c.text);
    DistortionProfile profile;
    append(profile, CalibrationEntry());  // emptied by the reader
    const QUtils::ErrorChain e = QUtils::loadDistortionProfile(path.c_str(), profile);
    EXPECT_EQ(e.getErrorCode(), c.code) << c.what;
    if (!c.msg.empty()) EXPECT_EQ(message(e), c.msg) << c.what;
    if (e.isError()) EXPECT_STREQ(e.getRecord()->functionName, "QUtils::loadDistortionProfile") << c.what;
    // Checked after errors as well: the entry with the bad line stays in the profile, along with
    // those before it.
    EXPECT_EQ(profile.count, c.entries) << c.what;
  }
}

// A file that can be read only once (a pipe) is taken in one pass: the same entries as from a
// file, enough of them that the profile grows many times, the failing one kept as always.
TEST(ProfileFile, PipesReadInOnePass) {
  TempDir dir;
  std::string text = "version 0.2\n";
  const char* params[6] = {"1.0000000", "-0.0100000", "0.0000000", "1.0000000", "0.0000000", "0.0000000"};
  // The index goes into both the name and the flags, so a lost, repeated or misplaced entry shows
  // when the profile is checked.
  for (int i = 0; i < 250; ++i) text += entryBlock(i, "p" + std::to_string(i) + ".jpg", "35.000", params, i);
  // Dropping 12 characters removes "version 0.2\n" and leaves just the entry block. The second
  // round thus ends with a 251st entry whose k1 can't be parsed.
  for (const std::string& tail : {std::string(), oneEntry("k1=bad\n").substr(12)}) {
    const std::string path = dir.file("pipe.qllens");
    ::unlink(path.c_str());
    // Fails if the name is already taken, so the pipe of the previous round has to be removed
    // first.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // Opening one end of a pipe waits for the other end, so writing and loading must run at the
    // same time.
    std::thread writer([&] { writeText(path, text + tail); });
    DistortionProfile profile;
    const QUtils::ErrorChain e = QUtils::loadDistortionProfile(path.c_str(), profile);
    // Comes before the fatal assertions: leaving the scope with an unjoined thread would end the
    // whole program.
    writer.join();
    EXPECT_EQ(e.getErrorCode(), tail.empty() ? 0 : 103);
    ASSERT_EQ(profile.count, tail.empty() ? 250 : 251);
    double k1 = 0;
    // The expected value goes through the same parser as the file's numbers, so the comparison
    // below can be exact.
    ASSERT_TRUE(parseProfileNumber("-0.0100000", k1));
    for (int i = 0; i < 250; ++i) {
      EXPECT_EQ(std::string(profile[i].photoFile), "p" + std::to_string(i) + ".jpg");
      EXPECT_EQ(profile[i].flags, i);
      EXPECT_EQ(profile[i].params.k1, k1);
    }
  }
}

TEST(ProfileFile, ReaderValues) {
  TempDir dir;
  const std::string path = dir.file("values.qllens");
  const std::string name300(300, 'n');
  writeText(path,
            "version 0.7\r\n"
            "# a comment\r\n"
            "# Calibration photo #5 begin\r\n"
            "calibrationPhotoFile=" + name300 + "\r\n"
            "focalLength=35.5\r\n"
            "flags=3.9\r\n"
            "k0=5.\r\n"
            "k1=.\r\n"
            "k2=-\r\n"
            "squeeze=+1.25\r\n"
            "lambda_x=-0.5\r\n"
            "unknownKey=whatever\r\n"
            "# Calibration photo #5 end\r\n"
            "\r\n"
            "# Calibration photo #6 begin\n"
            "flags=-1\n"
            "calibrationPhotoFile=a=b.jpg\n");  // no end marker: the entry stays
  DistortionProfile profile;
  ASSERT_FALSE(QUtils::loadDistortionProfile(path.c_str(), profile).isError());
  // The numbers in the markers, 5 and 6, don't decide the position; entries are stored in the
  // order they appear.
  ASSERT_EQ(profile.count, 2);
  const CalibrationEntry& a = profile[0];
  // The field holds 259 characters and the terminator; a longer name is cut, not refused.
  EXPECT_EQ(std::string(a.photoFile), name300.substr(0, 259));
  EXPECT_EQ(a.focalLength, 35.5f);
  // A fraction in the flags is accepted and cut towards zero: 3.9 gives 3.
  EXPECT_EQ(a.flags, 3);
  EXPECT_EQ(a.params.k0, 5.0);
  EXPECT_EQ(a.params.k1, 0.0);
  EXPECT_EQ(a.params.k2, 0.0);
  // Minus zero compares equal to 0.0, so the sign needs a check of its own.
  EXPECT_TRUE(std::signbit(a.params.k2)) << "\"-\" is minus zero";
  EXPECT_EQ(a.params.squeeze, 1.25);
  EXPECT_EQ(a.params.lambda_x, -0.5);
  EXPECT_EQ(a.params.lambda_y, 0.0);
  EXPECT_EQ(profile[1].flags, -1);
  EXPECT_STREQ(profile[1].photoFile, "a=b.jpg");
  EXPECT_EQ(profile[1].params.k0, 1.0) << "new entries start from the defaults";

  // The largest focal length and flags the writer can produce read back.
  DistortionProfile extremes;
  // FLT_MAX has 39 digits before the point and must still be accepted, while the 40-digit focal
  // length in ReaderGrammar, about 1.2e39, is beyond a float and refused.
  append(extremes, makeEntry("max", FLT_MAX, {}, INT_MIN));
  append(extremes, makeEntry("min", -FLT_MAX, {}, INT_MAX));
  ASSERT_FALSE(QUtils::saveDistortionProfile(path.c_str(), extremes).isError());
  ASSERT_FALSE(QUtils::loadDistortionProfile(path.c_str(), profile).isError());
  ASSERT_EQ(profile.count, 2);
  EXPECT_EQ(profile[0].focalLength, FLT_MAX);
  EXPECT_EQ(profile[0].flags, INT_MIN);
  EXPECT_EQ(profile[1].focalLength, -FLT_MAX);
  EXPECT_EQ(profile[1].flags, INT_MAX);
}

TEST(ProfileFile, NumberParser) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"0", true, 0},     {"12.5", true, 12.5}, {"-3", true, -3},  {"+.25", true, 0.25}, {"5.", true, 5},
      {".", true, 0},     {"-", true, -0.0},    {"", false, 0},    {" 1", false, 0},     {"1 ", false, 0},
      {"1e3", false, 0},  {"1.2.3", false, 0},  {"--1", false, 0}, {"0x10", false, 0},   {"inf", false, 0},
      {"nan", false, 0},
  };
  for (const Case& c : cases) {
    // A refused text must leave the output untouched, which the 99 makes visible.
    double v = 99;
    EXPECT_EQ(parseProfileNumber(c.text, v), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(v, c.ok ? c.value : 99) << '"' << c.text << '"';
  }
  double v = 0;
  // Digits alone are not enough: a number too large for a double is refused and not turned into
  // infinity.
  EXPECT_FALSE(parseProfileNumber(std::string(400, '9').c_str(), v));
  EXPECT_FALSE(parseProfileNumber(nullptr, v));
}

TEST(ProfileFile, OpenFailures) {
  TempDir dir;
  // Filled beforehand, so the count of 0 below shows that the profile is emptied even when the
  // file can't be opened.
  DistortionProfile profile = twoEntries();
  QUtils::ErrorChain e = QUtils::loadDistortionProfile(dir.file("missing.qllens").c_str(), profile);
  EXPECT_EQ(e.getErrorCode(), 101);
  EXPECT_EQ(message(e), "Cannot open lens file `" + dir.file("missing.qllens") + "'");
  EXPECT_EQ(profile.count, 0);

  profile = twoEntries();
  e = QUtils::loadDistortionProfile(dir.path().c_str(), profile);  // a folder opens but does not read
  EXPECT_EQ(e.getErrorCode(), 101);
  EXPECT_EQ(profile.count, 0);

  DistortionProfile empty;
  e = QUtils::saveDistortionProfile(dir.file("empty.qllens").c_str(), empty);
  EXPECT_EQ(e.getErrorCode(), 201);
  EXPECT_EQ(message(e), "Empty profile");
  EXPECT_STREQ(e.getRecord()->functionName, "QUtils::saveDistortionProfile");
  // An empty profile is refused before the target is created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("empty.qllens")));

  const std::string inMissing = dir.file("no/such/folder.qllens");
  e = QUtils::saveDistortionProfile(inMissing.c_str(), twoEntries());
  EXPECT_EQ(e.getErrorCode(), 202);
  EXPECT_EQ(message(e), "Cannot open file `" + inMissing + "' for writing");
}

// Root writes read-only files and folders: run as a user without its rights.
TEST(ProfileFile, ReadOnlyTargetsAreRefused) {
  QUtilsTest::runUnprivileged([](const std::string& dir) {
    // A read-only file in a writable folder: renaming over it would work, opening it does not.
    const std::string locked = dir + "/locked.qllens";
    writeText(locked, "old");
    // Mode 0444 takes away write permission on the file itself, while its folder still allows new
    // files and renames.
    ASSERT_EQ(chmod(locked.c_str(), 0444), 0);
    const std::string folder = dir + "/ro";
    std::filesystem::create_directory(folder);
    // Mode 0555 allows listing and entering the folder but not creating files in it.
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    EXPECT_EQ(QUtils::saveDistortionProfile(locked.c_str(), twoEntries()).getErrorCode(), 202);
    EXPECT_EQ(QUtils::saveDistortionProfile((folder + "/lens.qllens").c_str(), twoEntries()).getErrorCode(), 202);
    // The refusal must come before the existing content is touched.
    EXPECT_EQ(readText(locked), "old");
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  });
}

TEST(ProfileFile, PhotoNamesWithLineBreaksAreRefusedBeforeWriting) {
  TempDir dir;
  const std::string path = dir.file("lens.qllens");
  // Written as it stands, the first name would break its line and the reader would take "k0=5" as
  // a parameter. A lone carriage return is refused too.
  for (const char* name : {"a\nk0=5", "b\r.jpg"}) {
    writeText(path, "old");
    DistortionProfile profile = twoEntries();
    std::strcpy(profile[1].photoFile, name);
    const QUtils::ErrorChain e = QUtils::saveDistortionProfile(path.c_str(), profile);
    EXPECT_EQ(e.getErrorCode(), 204);
    // Entries are counted from 0, so the second one is entry 1. Entry 0 is valid, yet none of it
    // reaches the file.
    EXPECT_EQ(message(e), "Photo file name of entry 1 contains a line break");
    EXPECT_EQ(readText(path), "old");
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// A file size limit makes the writes fail part-way: the old profile stays and no temporary
// file is left. Runs in a child so that the limit ends with it.
TEST(ProfileFile, WriteFailureKeepsTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("lens.qllens");
  const std::string old = "version 0.2\n";
  writeText(path, old);
  // A lowered hard limit can't be raised again without privileges, so it is set in a process that
  // ends right after the save.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal kills the process; when it is ignored, a write past the limit returns
    // an error that the save can report.
    std::signal(SIGXFSZ, SIG_IGN);
    // The limit is in bytes. The version line and the first entry alone are longer than 200, so
    // the save can't complete.
    struct rlimit limit = {200, 200};
    setrlimit(RLIMIT_FSIZE, &limit);
    const QUtils::ErrorChain e = QUtils::saveDistortionProfile(path.c_str(), twoEntries());
    // The outcome travels in the exit status because test failures recorded in the child would not
    // reach the parent. _exit also skips destructors, so the child does not clean up the folder
    // the parent still has to inspect.
    _exit(e.getErrorCode() == 203 && message(e) == "Error writing file `" + path + "'" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status has a meaning only after a normal exit, so an end by signal is ruled out
  // first.
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "not 203 with the path";
  EXPECT_EQ(readText(path), old);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}
