// ctest-labels: gridcal
// The preference table and its file in a scratch home folder: the line grammar, the add rule of
// a full table, saving (safe replacement, refused line breaks) and the thresholds through it.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <csignal>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <wx/log.h>

#include "core/tests/support/scratchfolder.h"
#include "lensengine/errorthresholds.h"
#include "persist/persistent.h"

using QUtilsTest::EnvGuard;
using QUtilsTest::ScratchFolder;
namespace fs = std::filesystem;

namespace {

// Swallows log output by overriding the record hook, so a test can count the messages and check
// their text and origin.
class CaptureLog : public wxLog {
 public:
  std::vector<wxString> messages;
  std::vector<std::string> origins;  // "function component level"

 protected:
  void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override {
    messages.push_back(msg);
    // The component may be null, and building a string from a null pointer is undefined, so an
    // empty text stands in.
    origins.push_back(std::string(info.func) + " " + (info.component ? info.component : "") + " " +
                      std::to_string(level));
  }
};

// Member order matters here: the scratch folder must exist before HOME is pointed at its path, and
// members are destroyed in the reverse order. A Persistent created in a test therefore works on
// the scratch home and not on the user's own preferences.
class PersistentTest : public ::testing::Test {
 protected:
  ScratchFolder home;
  EnvGuard homeVar{"HOME", home.path().c_str()};
  CaptureLog* log = new CaptureLog;
  wxLog* previous = wxLog::SetActiveTarget(log);

  // Putting the previous target back returns the one being replaced, which is the CaptureLog, so
  // this deletes the fixture's log and leaves the earlier target active.
  ~PersistentTest() override { delete wxLog::SetActiveTarget(previous); }

  std::string file() const { return home / ".gridcal"; }
  void writePrefs(const std::string& text) const { ScratchFolder::writeFile(file(), text); }
  std::string readPrefs() const { return ScratchFolder::readFile(file()); }
};

// Walks the table by index and not by key, so duplicates, empty keys and the order of the entries
// stay visible to the comparison.
std::vector<std::pair<std::string, std::string>> entriesOf(const Persistent& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (int i = 0; i < p.count(); ++i)
    out.emplace_back(p.keyAt(i), std::string(p.valueAt(i).utf8_str().data()));
  return out;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST_F(PersistentTest, LoadSplitsEachLineAtItsFirstEqualsSign) {
  // The grammar counts characters around the first equals sign: the key drops the one character
  // before it and the value starts two characters after it. So "key =value" loses the v and gives
  // "alue", "key= value" gives the key "ke", and "a=b" gives an empty key and value. Lines without
  // a sign are skipped, a later sign stays in the value, and a carriage return at the line end is
  // removed.
  const struct {
    const char* file;
    Entries entries;
  } cases[] = {
      {"mf.w = 800\nmf.h = 600\n", {{"mf.w", "800"}, {"mf.h", "600"}}},
      {"key =value\n", {{"key", "alue"}}},
      {"key= value\n", {{"ke", "value"}}},
      {"a=b\n", {{"", ""}}},
      {"no sign here\nx = 1\n\n", {{"x", "1"}}},
      {"", {}},
      {"k = a=b\n", {{"k", "a=b"}}},
      {"x = 1\r\ny = 2\r\n", {{"x", "1"}, {"y", "2"}}},
      {"x = 1\nlast = 9", {{"x", "1"}, {"last", "9"}}},
      {"k = 1\nk = 2\n", {{"k", "1"}, {"k", "2"}}},
      {"name = caf\xc3\xa9\n", {{"name", "caf\xc3\xa9"}}},
  };
  for (const auto& c : cases) {
    writePrefs(c.file);
    Persistent p;
    p.load();
    EXPECT_EQ(entriesOf(p), c.entries) << c.file;
  }
}

TEST_F(PersistentTest, IntegersAndMissingKeys) {
  // The blank before the last k belongs to the key, which is why the saved text further down still
  // starts that line with a space.
  writePrefs("mf.w = 800\nmf.h = 600\nodd = 12abc\nbad = abc\n k = 1\n");
  Persistent p;
  p.load();
  EXPECT_EQ(p.getInt("mf.w", 0), 800);
  EXPECT_EQ(p.getInt("mf.h", 0), 600);
  // Leading digits are enough for a number, so 12abc reads as 12, while abc has none and yields
  // the caller's default.
  EXPECT_EQ(p.getInt("odd", 0), 12);
  EXPECT_EQ(p.getInt("bad", -3), -3);
  EXPECT_EQ(p.count(), 5);
  EXPECT_TRUE(p.get("absent").empty());
  EXPECT_EQ(p.count(), 5) << "get never adds";
  EXPECT_EQ(p.getInt("absent", 42), 42);
  // The key is added with an empty value and not with the default 42, as the line "absent = " in
  // the saved file shows.
  EXPECT_EQ(p.count(), 6) << "getInt adds the key";
  p.setInt("neg", -7);
  EXPECT_EQ(p["neg"], wxT("-7"));
  ASSERT_TRUE(p.save());
  EXPECT_EQ(readPrefs(),
            "mf.w = 800\nmf.h = 600\nodd = 12abc\nbad = abc\n k = 1\nabsent = \nneg = -7\n");
  EXPECT_TRUE(log->messages.empty());
}

TEST_F(PersistentTest, DuplicateKeysStayAndTheFirstWins) {
  writePrefs("k = 1\nk = 2\n");
  Persistent p;
  p.load();
  EXPECT_EQ(p.getInt("k", 0), 1);
  // Assignment by key reaches the first match only; the second k keeps its 2 and is written back
  // unchanged.
  p["k"] = wxT("5");
  ASSERT_TRUE(p.save());
  EXPECT_EQ(readPrefs(), "k = 5\nk = 2\n");
}

TEST_F(PersistentTest, AFullTableTakesEntryZeroOver) {
  std::string text;
  for (int i = 0; i < 150; ++i) text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  writePrefs(text);
  Persistent p;
  p.load();
  ASSERT_EQ(p.count(), 100) << "lines past the 100th entry are dropped";
  EXPECT_STREQ(p.keyAt(99), "k99");
  EXPECT_EQ(p["fresh"], wxT("0")) << "the new key takes entry 0 and its value";
  EXPECT_EQ(p.indexOf("fresh"), 0);
  EXPECT_EQ(p.count(), 100);
  ASSERT_TRUE(p.save());
  std::string saved = readPrefs();
  // A reverse search limited to position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(saved.rfind("fresh = 0\nk1 = 1\n", 0), 0u) << saved.substr(0, 40);
  EXPECT_EQ(saved.find("k0 ="), std::string::npos);
}

TEST_F(PersistentTest, ValuesWithLineBreaksAreRefusedAndNeverSaved) {
  Persistent p;
  EXPECT_TRUE(p.set("gt.inpath", wxT("/photos")));
  // Written as it is, this value would come back from the file as a second entry, mf.posx. The
  // refusal leaves the earlier value in place.
  EXPECT_FALSE(p.set("gt.inpath", wxT("/a\nmf.posx = 9")));
  EXPECT_FALSE(p.set("gt.inpath", wxT("/a\r")));
  EXPECT_EQ(p["gt.inpath"], wxT("/photos"));
  p.write("via.store", "x\ny");
  EXPECT_TRUE(p["via.store"].empty());
  p["raw"] = wxT("one\ntwo");  // a direct assignment cannot be refused: save leaves it out
  ASSERT_TRUE(p.save());
  EXPECT_EQ(readPrefs(), "gt.inpath = /photos\nvia.store = \n");
}

TEST_F(PersistentTest, MissingOrUnreadableFileLoadsNothingSilently) {
  Persistent p;
  p.load();  // no file
  fs::create_directory(file());
  p.load();  // a folder in its place
  EXPECT_EQ(p.count(), 0);
  EXPECT_TRUE(log->messages.empty());
}

TEST_F(PersistentTest, AnUnwritableHomeLogsOnceAndKeepsTheTable) {
  // Overrides the fixture's HOME with a folder that was never created, so the save has nowhere to
  // put its file.
  EnvGuard gone("HOME", (home / "missing").c_str());
  Persistent p;
  p["k"] = wxT("v");
  EXPECT_FALSE(p.save());
  ASSERT_EQ(log->messages.size(), 1u);
  EXPECT_EQ(log->messages[0], wxT("Unable to open Gridcal preference file"));
  EXPECT_EQ(log->origins[0], "Persistent::save src/persist " + std::to_string(wxLOG_Message));
  EXPECT_EQ(p["k"], wxT("v"));
}

// A write that fails half-way (the file size limit) keeps the old file and leaves no temporary.
TEST_F(PersistentTest, AFailedWriteKeepsTheOldFile) {
  writePrefs("old = 1\n");
  // Runs in the child process of the exit test, so the ignored signal and the file size limit
  // never reach the test runner.
  auto child = [this] {
        Persistent p;
        p.load();
        p["big"] = wxString(wxT('x'), 100000);
        // By default this signal ends the process once the limit is passed; ignored, the write
        // returns an error that save can handle. The 100000 characters are far above the 4096
        // bytes allowed.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        bool saved = p.save();
        bool logged = log->messages.size() == 1 &&
                      log->messages[0] == wxT("Unable to open Gridcal preference file");
        // Code 7 needs both the refused save and its single log message; anything else exits with
        // 1.
        std::exit(!saved && logged ? 7 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(readPrefs(), "old = 1\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{".gridcal"});
}

TEST_F(PersistentTest, ThresholdsRoundTripThroughTheFile) {
  // The thresholds are shared by the whole process, so they are kept here and put back at the end
  // for the tests that follow.
  const ErrorThresholds saved = errorThresholds();
  ErrorThresholds t;
  // These four numbers are exact in binary and fit in six decimals, so the values read back can be
  // compared for equality.
  t.maxPerspDiff = 3.25;
  t.maxAxial90AngleDev = 0.75f;
  t.maxInterCentralDist = 55.5f;
  t.maxImageRotationAngle = 12.0f;
  setErrorThresholds(t);
  {
    Persistent p;
    saveErrorThresholds(p);
    ASSERT_TRUE(p.save());
  }
  EXPECT_EQ(readPrefs(),
            "et.maxPerspDiff = 3.250000\net.maxAxial90AngleDev = 0.750000\n"
            "et.maxInterCentralDist = 55.500000\net.maxImageRotationAngle = 12.000000\n");
  // Resets to the defaults first, so the values checked below can only have come from the file.
  setErrorThresholds(ErrorThresholds{});
  Persistent q;
  q.load();
  loadErrorThresholds(q);
  ErrorThresholds back = errorThresholds();
  EXPECT_EQ(back.maxPerspDiff, 3.25);
  EXPECT_EQ(back.maxAxial90AngleDev, 0.75f);
  EXPECT_EQ(back.maxInterCentralDist, 55.5f);
  EXPECT_EQ(back.maxImageRotationAngle, 12.0f);
  setErrorThresholds(saved);
}

}  // namespace
