/*
 * Drives DefaultProgress through its logging, counting and output switching, and compares what
 * arrives on standard output, standard error or in the log file with the expected text. The tests
 * build their own sinks, so no count, indentation or verbosity carries over between them. Where
 * setup would itself print, as setDescription does, the capture starts after it. Tests that depend
 * on the environment set the variable through an EnvGuard before they build the sink, and log file
 * contents are read once the sink that wrote them has been destroyed.
 */
#include "qutils/framebuffer/defaultprogress.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "core/tests/support/scratchfolder.h"
#include "qutils/errorchain.h"
#include "qutils/multithreaded.h"
#include "qutils/threadmanager.h"

namespace {

using QUtils::DefaultProgress;
using QUtilsTest::EnvGuard;
using QUtilsTest::ScratchFolder;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

constexpr QUtils::ProgressFlags kConsole = QUtils::kProgressConsole;

// What one log call prints at a verbosity.
std::string logged(int verbosity, int level, const char* text) {
  // A new sink for each call keeps one level's output from depending on the calls before it.
  DefaultProgress sink(kConsole);
  sink.setVerbosity(verbosity);
  CaptureStdout();
  sink.log(0, level, "%s", text);
  return GetCapturedStdout();
}

TEST(DefaultProgress, VerbosityAndLevels) {
  // The values sit on both edges of each band of 10000: errors from 0, warnings from 10000, plain
  // messages from 20000 and debug from 30000. 40000 lies past the last band, and the negative
  // levels lie before the first.
  const int levels[] = {0, 9999, 10000, 19999, 20000, 29999, 30000, 39999, 40000, -1, -30000};
  const char* prefixes[] = {"error: ", "error: ", "warning: ", "warning: ", "", "", "debug: ", "debug: ", "", "", ""};
  struct Row {
    int verbosity;
    const char* shown;  // one mark per level: '+' printed, '.' not
  };
  // Each step from 1 to 4 adds one band, while 7 and -2 act like 3. Level 40000 is never printed,
  // and negative levels are printed without a prefix even at verbosity 0.
  const Row rows[] = {
      {0, ".........++"}, {1, "++.......++"}, {2, "++++.....++"}, {3, "++++++...++"},
      {4, "++++++++.++"}, {7, "++++++...++"}, {-2, "++++++...++"},
  };
  for (const Row& row : rows) {
    for (size_t i = 0; i < std::size(levels); ++i) {
      SCOPED_TRACE(testing::Message() << "verbosity " << row.verbosity << ", level " << levels[i]);
      const std::string expected = row.shown[i] == '+' ? std::string(prefixes[i]) + "m\n" : "";
      EXPECT_EQ(logged(row.verbosity, levels[i], "m"), expected);
    }
  }
}

TEST(DefaultProgress, FormattingOperationsAndProgressLinesAreSilentAtVerbosityZero) {
  DefaultProgress sink(kConsole);
  sink.setVerbosity(0);
  CaptureStdout();
  sink.info("i");
  sink.warning("w");
  sink.error("e");
  sink.debug("d");
  sink.errorText(QUtils::makeError("Reader::open", 2, "missing"));
  sink.logText("t");
  sink.setDescription("task");
  sink.setTotal(10);
  // Half of the total would be due as a progress line, so the silence here comes from the
  // verbosity alone.
  sink.setCurrent(5);
  sink.done();
  EXPECT_EQ(GetCapturedStdout(), "");

  // At verbosity 1 the error text passes and the warning does not. The error's code 2 does not
  // appear in the line, only its origin and message.
  sink.setVerbosity(1);
  CaptureStdout();
  sink.errorText(QUtils::makeError("Reader::open", 2, "missing"));
  sink.warning("w");
  EXPECT_EQ(GetCapturedStdout(), "error: [Reader::open] missing\n");
}

TEST(DefaultProgress, OneLinePerMessage) {
  struct Case {
    int indentation;
    int level;
    const char* text;
    const char* expected;
  };
  // A message ends at its first carriage return or line feed, and exactly one newline is added,
  // even to an empty text. Each indentation level is two spaces, placed after the level's prefix.
  // Unindenting from zero leaves the indentation at zero.
  const Case cases[] = {
      {0, 20000, "a\nb", "a\n"},
      {0, 20000, "x\r\n", "x\n"},
      {0, 20000, "p\rq\nr", "p\n"},
      {0, 20000, "", "\n"},
      {2, 20000, "t", "    t\n"},
      {2, 19998, "t", "warning:     t\n"},
      {1, 39998, "t", "debug:   t\n"},
      {-1, 20000, "t", "t\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DefaultProgress sink(kConsole);
    // At most one of these two loops runs: a positive value indents that many times, a negative
    // one unindents.
    for (int i = 0; i < c.indentation; ++i) sink.indent();
    for (int i = 0; i > c.indentation; --i) sink.unindent();
    CaptureStdout();
    sink.log(0, c.level, "%s", c.text);
    EXPECT_EQ(GetCapturedStdout(), c.expected);
  }
}

TEST(DefaultProgress, LinesAreCutTo511CharactersWithTheirIndentation) {
  DefaultProgress sink(kConsole);
  sink.indent();
  sink.indent();
  const std::string text(600, 'z');
  CaptureStdout();
  sink.log(0, 20000, "%s", text.c_str());
  // The suffix "-7" falls beyond the cut, so this line must equal the one before it.
  sink.log(0, 20000, "%s-%d", text.c_str(), 7);
  sink.info("%s", text.c_str());  // the formatting operations drop what does not fit
  // Two levels take 4 of the 511 characters, which leaves 507 for the text; the newline comes on
  // top.
  const std::string line = "    " + std::string(507, 'z') + "\n";
  EXPECT_EQ(GetCapturedStdout(), line + line);

  // Now 302 levels ask for 604 spaces, more than a line holds, so the indentation fills it and the
  // text is lost while the newline remains.
  for (int i = 0; i < 300; ++i) sink.indent();
  CaptureStdout();
  sink.log(0, 20000, "%s", "lost");
  EXPECT_EQ(GetCapturedStdout(), std::string(511, ' ') + "\n");
}

TEST(DefaultProgress, DescriptionKeeps511Characters) {
  DefaultProgress sink(kConsole);
  const std::string text(600, 'd');
  CaptureStdout();
  sink.setDescription(text.c_str());
  EXPECT_EQ(GetCapturedStdout(), "");  // "%s\n" of 511 characters no longer fits the message
  EXPECT_EQ(std::string(sink.getDescription()), text.substr(0, 511));

  CaptureStdout();
  sink.setDescription("task");
  // A null description is stored as an empty one and still logs its line, which gives the second
  // newline.
  sink.setDescription(nullptr);
  EXPECT_EQ(GetCapturedStdout(), "task\n\n");
  EXPECT_STREQ(sink.getDescription(), "");
}

TEST(DefaultProgress, ProgressLinesEveryPercentStep) {
  DefaultProgress sink(kConsole);
  sink.setDescription("task");
  sink.setTotal(200);
  CaptureStdout();
  // With no step set, a line is due every 10 percent, here 20 counts. 39 is only 19 past the line
  // at 20, and 30 is a step back from 40, so neither prints.
  for (int count : {20, 39, 40, 30, 60}) sink.setCurrent(count);
  EXPECT_EQ(GetCapturedStdout(), "task... 10.0 %\ntask... 20.0 %\ntask... 30.0 %\n");
  EXPECT_EQ(sink.getCurrent(), 60);

  DefaultProgress fine(kConsole);
  fine.setDescription("task");
  fine.setPercentStep(5);
  fine.setTotal(200);
  CaptureStdout();
  fine.setCurrent(10);
  // The percentage is padded to two digits before the point.
  EXPECT_EQ(GetCapturedStdout(), "task... 05.0 %\n");
}

TEST(DefaultProgress, TotalZeroAndCountZeroPrintNothing) {
  DefaultProgress sink(kConsole);
  sink.setDescription("task");
  CaptureStdout();
  sink.setCurrent(50);  // before any total
  sink.setTotal(100);
  sink.setCurrent(30);
  sink.setTotal(0);
  sink.setCurrent(90);  // keeps the last printed count at 30
  sink.setTotal(100);
  // 35 is only 5 past the 30 printed earlier, so nothing is due until 40.
  sink.setCurrent(35);
  sink.setCurrent(40);
  EXPECT_EQ(GetCapturedStdout(), "task... 30.0 %\ntask... 40.0 %\n");

  // A due count of 0 prints nothing but still becomes the last printed count.
  sink.setTotal(-100);
  CaptureStdout();
  sink.setCurrent(0);
  sink.setTotal(100);
  // The last line above was printed at 40, from which 10 would be a step back. It prints because
  // the count of 0 has taken that place, which makes 10 a full step.
  sink.setCurrent(10);
  EXPECT_EQ(GetCapturedStdout(), "task... 10.0 %\n");
}

TEST(DefaultProgress, DoneResetsTheCount) {
  DefaultProgress sink(kConsole);
  sink.setDescription("task");
  sink.setTotal(10);
  sink.setCurrent(7);
  CaptureStdout();
  sink.done();
  // The 60 spaces after "done" are part of the line.
  EXPECT_EQ(GetCapturedStdout(), "task... done" + std::string(60, ' ') + "\n");
  EXPECT_EQ(sink.getCurrent(), 0);

  // Without output flags nothing is printed, but the count is still kept and done still resets it.
  DefaultProgress quiet(0);
  quiet.setTotal(10);
  quiet.setCurrent(7);
  CaptureStdout();
  quiet.done();
  quiet.setDescription("task");
  quiet.setCurrent(9);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(quiet.getCurrent(), 9);
  quiet.done();
  EXPECT_EQ(quiet.getCurrent(), 0);
}

TEST(DefaultProgress, PrefixesComeInOrder) {
  DefaultProgress sink(kConsole | QUtils::kProgressDate | QUtils::kProgressElapsed | QUtils::kProgressMemory);
  sink.openWindow(nullptr);
  sink.indent();
  CaptureStdout();
  sink.warning("w");
  sink.info("i");
  const std::string out = GetCapturedStdout();
  // The order is date, elapsed time, memory, level prefix, then indentation. The elapsed time must
  // read 0.0s, so both messages have to be logged before it shows a tenth of a second. The second
  // line checks its date only loosely, as the first has covered the format.
  const std::regex expected(
      "\\[[0-9]{4}/(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/[1-9][0-9]?\\|[0-9]{2}:[0-9]{2}:[0-9]{2}\\] "
      "\\[0h 0m 0\\.0s\\] \\[[0-9]+ MB\\] warning:   w\n"
      "\\[[^\\]]*\\] \\[0h 0m 0\\.0s\\] \\[[0-9]+ MB\\]   i\n");
  EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST(DefaultProgress, MemoryNoteOnProgressLines) {
  DefaultProgress sink(kConsole | QUtils::kProgressMemory);
  sink.setVerbosity(3);
  sink.setDescription("task");
  sink.setTotal(10);
  CaptureStdout();
  sink.setCurrent(5);
  const std::string out = GetCapturedStdout();
  // The memory flag shows twice here, as the prefix and as the note after the percentage. The
  // sizes vary from run to run, so only their digits are matched.
  EXPECT_TRUE(std::regex_match(out, std::regex("\\[[0-9]+ MB\\] task\\.\\.\\. 50\\.0 % "
                                               "\\(Memory usage Working set: [0-9]+ MB\\)\n")))
      << out;
}

TEST(DefaultProgress, OutputSwitchNests) {
  DefaultProgress sink(kConsole);
  CaptureStdout();
  sink.suspendOutput();
  sink.suspendOutput();
  sink.info("a");
  sink.resumeOutput();
  sink.info("b");
  sink.resumeOutput();
  sink.info("c");
  sink.resumeOutput();  // without a suspension: stays on
  // The surplus resume above was counted, so this suspension only cancels it and "d" and "e" still
  // come out.
  sink.suspendOutput();
  sink.info("d");
  sink.write("e\n");
  EXPECT_EQ(GetCapturedStdout(), "c\nd\ne\n");

  // With nothing left to cancel, this one does turn the output off, for write as well as for the
  // log calls. A single openWindow restores it.
  sink.suspendOutput();
  CaptureStdout();
  sink.write("f\n");
  sink.openWindow(nullptr);  // turns the output back on
  sink.info("g");
  EXPECT_EQ(GetCapturedStdout(), "g\n");
}

TEST(DefaultProgress, NullTextsLogNothing) {
  DefaultProgress sink(kConsole | QUtils::kProgressWindow);
  // Null, without the compiler knowing it.
  const char* none = std::getenv("QUTILS_TEST_UNSET_VARIABLE");
  // The calls below test nothing unless the variable is really unset.
  ASSERT_EQ(none, nullptr);
  CaptureStdout();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
  sink.log(0, 20000, none);
  sink.info(none);
#pragma GCC diagnostic pop
  // A null argument to a bare "%s" drops the message, so no "(null)" and no empty line appears.
  sink.log(0, 20000, "%s", none);
  // The call returns the sink even for a null text, so the chain goes on and prints.
  sink.logText(none)->logText("chained");
  sink.setTitle(none);
  EXPECT_EQ(GetCapturedStdout(), "chained\n");
}

TEST(DefaultProgress, LogFileInTheUserFolder) {
  ScratchFolder folder;
  EnvGuard runtime("XDG_RUNTIME_DIR", folder.path().c_str());
  const std::string path = folder.path() + "/zgllog.txt";
  std::string printed;
  {
    DefaultProgress sink(QUtils::kProgressLogFile | kConsole | QUtils::kProgressElapsed);
    sink.openWindow(nullptr);
    CaptureStdout();
    sink.error("e%d", 1);
    sink.setDescription("task");
    sink.setTotal(2);
    sink.setCurrent(1);
    sink.done();
    printed = GetCapturedStdout();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask strips the file type bits; what remains must be read and write for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(printed.empty());
  // The file must match standard output byte for byte, elapsed time prefixes included, so both
  // have to receive the same formatted line.
  EXPECT_EQ(ScratchFolder::readFile(path), printed);

  {
    DefaultProgress second(QUtils::kProgressLogFile);
    second.info("again");
  }
  // A new sink starts the file afresh: the first sink's lines are gone.
  EXPECT_EQ(ScratchFolder::readFile(path), "again\n");

  // The file alone, without standard output.
  {
    DefaultProgress fileOnly(QUtils::kProgressLogFile);
    CaptureStdout();
    fileOnly.info("only");
    EXPECT_EQ(GetCapturedStdout(), "");
  }
  EXPECT_EQ(ScratchFolder::readFile(path), "only\n");
}

TEST(DefaultProgress, LogFileRefusesLinksAndMissingFolders) {
  ScratchFolder folder;
  EnvGuard runtime("XDG_RUNTIME_DIR", folder.path().c_str());
  const std::string victim = folder.path() + "/victim";
  ScratchFolder::writeFile(victim, "keep");
  // The link occupies the log file's own name, so a sink that followed it would overwrite the
  // victim.
  ASSERT_EQ(symlink(victim.c_str(), (folder.path() + "/zgllog.txt").c_str()), 0);
  {
    DefaultProgress sink(QUtils::kProgressLogFile | kConsole);
    CaptureStdout();
    sink.info("x");
    // Losing the log file does not disturb the console output.
    EXPECT_EQ(GetCapturedStdout(), "x\n");
  }
  EXPECT_EQ(ScratchFolder::readFile(victim), "keep");
  EXPECT_TRUE(std::filesystem::is_symlink(folder.path() + "/zgllog.txt"));

  // This folder is never created, and the sink must not create it either.
  EnvGuard missing("XDG_RUNTIME_DIR", (folder.path() + "/missing").c_str());
  DefaultProgress sink(QUtils::kProgressLogFile | kConsole);
  CaptureStdout();
  sink.info("y");
  sink.flush();
  EXPECT_EQ(GetCapturedStdout(), "y\n");
  EXPECT_FALSE(std::filesystem::exists(folder.path() + "/missing"));
}

TEST(DefaultProgress, DebugChannel) {
  struct Case {
    QUtils::ProgressFlags flags;
    const char* debugOutput;
    const char* stdoutText;
    const char* stderrText;
  };
  // The debugger flag reaches standard error only when the variable is set, and then in addition
  // to the console, not instead of it.
  const Case cases[] = {
      {QUtils::kProgressDebugger, "1", "", "warning: w\n"},
      {QUtils::kProgressDebugger | kConsole, "1", "warning: w\n", "warning: w\n"},
      {QUtils::kProgressDebugger | kConsole, nullptr, "warning: w\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EnvGuard debug("QUTILS_DEBUG_OUTPUT", c.debugOutput);
    DefaultProgress sink(c.flags);
    CaptureStdout();
    CaptureStderr();
    sink.warning("w");
    EXPECT_EQ(GetCapturedStderr(), c.stderrText);
    EXPECT_EQ(GetCapturedStdout(), c.stdoutText);
  }
}

// A job whose worker logs one line through the caller's sink, which shows the indentation in force
// while the manager runs it. It holds a reference, so the sink must outlive the job.
class LoggingJob : public QUtils::MultiThreaded {
 public:
  explicit LoggingJob(QUtils::ProgressCallback& sink) : sink(sink) {}
  int workerLoop(std::atomic<int>*, std::atomic<int>*, int, int) override {
    sink.info("inside %d", 1);
    return 0;
  }
  QUtils::ProgressCallback& sink;
};

TEST(DefaultProgress, ThreadManagerRunsAreIndented) {
  DefaultProgress sink(kConsole);
  // The manager's own lines are debug messages, which need verbosity 4.
  sink.setVerbosity(4);
  QUtils::ThreadManager* manager = QUtils::newThreadManager();
  ASSERT_NE(manager, nullptr);
  LoggingJob job(sink);
  CaptureStdout();
  EXPECT_EQ(manager->run(1, &job, &sink, 0), 0);
  sink.info("after");
  // The indentation covers only the worker's line; it is taken back before the closing message, so
  // "after" starts at the left edge again.
  EXPECT_EQ(GetCapturedStdout(), "debug: Setting up 1 thread(s)\n  inside 1\ndebug: Threads completed\nafter\n");
  QUtils::deleteThreadManager(manager);
}

TEST(DefaultProgress, NoDisplayNoWindow) {
  // Covers both an unset variable and a display number where no server is expected to listen.
  for (const char* display : {static_cast<const char*>(nullptr), ":987"}) {
    SCOPED_TRACE(display ? display : "(unset)");
    EnvGuard guard("DISPLAY", display);
    DefaultProgress sink(QUtils::kProgressWindow | kConsole);
    int token = 0;
    // The result is 1 even though no window was made, so only hasWindow tells the difference.
    EXPECT_EQ(sink.openWindow(&token), 1);
    EXPECT_FALSE(sink.hasWindow());
    CaptureStdout();
    sink.setTitle("title");
    sink.setDescription("task");
    sink.setTotal(4);
    sink.setCurrent(2);
    EXPECT_EQ(sink.hideWindow(), 1);
    EXPECT_EQ(GetCapturedStdout(), "task\ntask... 50.0 %\n");
  }
}

TEST(DefaultProgress, SpareOperationsAndAbort) {
  DefaultProgress sink(0);
  EXPECT_EQ(sink.spareQueryA(), 0);
  EXPECT_EQ(sink.needsMessages(), 0);
  EXPECT_EQ(sink.spareQueryC(), 0);
  EXPECT_EQ(sink.getSelf(), &sink);
  EXPECT_EQ(sink.getAbort(), 0);
  // The value comes back unchanged from both queries, not reduced to 0 or 1.
  sink.setAbort(3);
  EXPECT_EQ(sink.getAbort(), 3);
  EXPECT_EQ(sink.checkAbort(), 3);
}

}  // namespace
