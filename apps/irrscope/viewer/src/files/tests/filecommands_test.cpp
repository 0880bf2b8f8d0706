// The File menu's work on the viewer state, through a recording port (no display).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qllmapfixtures.h"
#include "qlmapfixtures.h"
#include "viewer/consolemodes.h"
#include "viewer/editstack.h"
#include "viewer/filecommands.h"
#include "viewer/viewerstate.h"

namespace {

using QUtilsTest::fixtureRecords;
using QUtilsTest::qlmapFile;

// Stands in for the window: whatever a command tells the user is stored, and what it asks is
// answered from the fields a test sets beforehand. Texts and captions are pushed together, so the
// same index in both lists belongs to one message unless a test clears only one list.
struct RecordingUi final : FileCommandsUi {
  void showMessage(const std::string& text, const std::string& caption) override {
    messages.push_back(text);
    captions.push_back(caption);
  }
  // Stored as 0 or 1 so that the initial -1 still tells "never called" from "called with false".
  void enableFromFile(bool enabled) override { fromFile = enabled ? 1 : 0; }
  void setTitle(const std::string& title) override { this->title = title; }
  SaveAnswer askSave(const std::string& text, const std::string&) override {
    questions.push_back(text);
    return answer;
  }
  // Writes no file and leaves the viewer state alone. It counts the request and reports the
  // outcome the test chose, so edits are still unsaved after a "successful" save through this
  // port.
  bool saveAs() override {
    ++saves;
    return saveWorks;
  }
  std::vector<std::string> messages, captions, questions;
  SaveAnswer answer = SaveAnswer::kCancel;
  int saves = 0;
  bool saveWorks = true;
  int fromFile = -1;
  std::string title;
};

// Gives each test a scratch folder and an empty viewer state. The state is one global shared by
// all tests in the process, so whatever a test leaves in it would reach the next one unless
// reset() ran.
class FileCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a string literal. The result points into that array and is copied into dir before the
    // array goes out of scope.
    char pattern[] = "/tmp/filecommandsXXXXXX";
    dir = mkdtemp(pattern);
    reset();
  }
  void TearDown() override {
    reset();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // Empties the global state and can be run any number of times, because each freed pointer is set
  // to null. Tests also call it midway, around console runs, which execute in this same process.
  // It puts the view parameters back to their defaults, so parameters set by hand must be set
  // after it.
  static void reset() {
    ViewerState& v = viewerState;
    if (v.irradianceMap) {
      v.irradianceMap->clear();
      QUtils::deleteIrradianceMap(v.irradianceMap);
    }
    v.irradianceMap = nullptr;
    if (v.lightCache) QUtils::deleteLightMap(v.lightCache);
    v.lightCache = nullptr;
    clearEditStack();
    v.edited = false;
    resetSampleBits(0);
    delete[] v.samplePointers;
    v.samplePointers = nullptr;
    QUtils::initIrradianceMapParams(v.viewParams);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // The default version is one whose file carries a parameter header with a camera. Tests that
  // need a map without one pass an older version such as 0xa0000.
  std::string mapFile(const std::string& name, int count, std::uint32_t version = 0xd0000) {
    return write(name, qlmapFile(version, fixtureRecords(count)));
  }
  bool load(const std::string& path) {
    // The commands take their path from the state and not as an argument. The name is set before
    // the attempt and is not put back here when the load is refused.
    viewerState.fileName = path;
    return loadViewerFile(ui);
  }
  // Deletes the samples at the indices as the Edit menu does.
  static void deleteSamples(std::initializer_list<int> indices) {
    // The delete operation works on the current selection, so the bits are set first. The new
    // object is not kept here because it enters the edit stack by itself: after one call the stack
    // holds one entry, which undoEdit() can take back. Indices are positions in the stored order
    // of the samples.
    for (int i : indices) viewerState.selection.set(i);
    new EditOpDelete;
  }

  std::string dir;
  RecordingUi ui;
};

TEST_F(FileCommands, LoadsAMapAndCountsItsSamples) {
  ASSERT_TRUE(load(mapFile("a.qlmap", 5)));
  ViewerState& v = viewerState;
  ASSERT_NE(v.irradianceMap, nullptr);
  EXPECT_EQ(v.lightCache, nullptr);
  EXPECT_EQ(v.sampleCount, 5);
  // The count of a bit set is its length, one bit for each sample, and not the number of bits that
  // are set; countSet() gives that.
  EXPECT_EQ(v.selection.count, 5);
  EXPECT_EQ(v.deleted.count, 5);
  EXPECT_TRUE(ui.messages.empty());
  // The fixture's header has a camera.
  EXPECT_EQ(ui.fromFile, (v.fileParams.cameraFlags & 1) ? 1 : 0);
}

// Declared early because tests above the definition use it. Both unnamed namespaces in this source
// are the same one, so the later definition matches this declaration.
std::string fileBytes(const std::string& file);

// What the console prints for the arguments (-nodisplay added).
std::string consoleSays(std::vector<std::string> args) {
  // The program name takes the place of argv[0], so the caller passes only the options.
  args.insert(args.begin(), "irrscope");
  args.push_back("-nodisplay");
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not grow or change from here until
  // the run is over.
  for (std::string& a : args) argv.push_back(a.data());
  // The list ends in a null pointer, as argv does for main; the count passed below leaves it out.
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  irrscopeMain(int(args.size()), argv.data());
  return testing::internal::GetCapturedStdout();
}

// The cause that the console's -load gives for a file it refuses.
std::string consoleCause(const std::string& path) {
  const std::string out = consoleSays({"-load", path});
  const std::string start = "Error loading file \"" + path + "\": ";
  EXPECT_EQ(out.rfind(start, 0), 0u) << out;
  // Cuts off the fixed start and the final newline. With nothing after the start the result is
  // empty, which the caller refuses, so a missing cause can't pass as a match.
  return out.size() > start.size() ? out.substr(start.size(), out.size() - start.size() - 1) : std::string();
}

// A failed open shows the console's cause and leaves map, cache, deletions, edits and counts as
// they were.
TEST_F(FileCommands, FailedLoadChangesNothing) {
  const std::string full = QUtilsTest::qlmapFile(0xd0000, fixtureRecords(6));
  // A record of this version takes 84 bytes, so dropping 30 bytes cuts into the last of the six,
  // index 5. That is the record named in the cause expected below.
  const std::string truncated = write("cut.qlmap", full.substr(0, full.size() - 30));
  const std::string foreign = write("foreign.qlmap", std::string(400, 'x'));
  // Whole and valid map bytes under a light cache's file name: here the name alone leads to the
  // refusal.
  const std::string cacheNamed = write("map.qllmap", full);
  // Damaged maps whose bytes a light cache reader reads without taking them all.
  std::vector<QUtilsTest::FixtureRecord> recs = fixtureRecords(8);
  // One coordinate that is not a number in an otherwise sound record, so the refusal has to come
  // from checking values and not from the file's size.
  recs[3].position[1] = std::nanf("");
  const std::string nonFinite = write("nan.qlmap", qlmapFile(0x60000, recs));
  // The count passed is 9 while only 8 records follow, so the file ends one record before its own
  // count is reached.
  const std::string countTooLarge = write("count.dat", qlmapFile(0x20000, fixtureRecords(8), 160, 9));
  mkdir((dir + "/folder.qlmap").c_str(), 0700);
  const std::string paths[] = {truncated,     foreign, cacheNamed, nonFinite, countTooLarge, dir + "/folder.qlmap",
                               dir + "/missing.qlmap"};
  std::vector<std::string> causes;
  // All causes are gathered before the viewer loads its map, because the console runs in this
  // process and could disturb the state under test. The reset() below clears what those runs
  // leave.
  for (const std::string& path : paths) causes.push_back(consoleCause(path));
  EXPECT_EQ(causes[0], "record 5 is cut at byte " + std::to_string(full.size() - 30));
  reset();

  ASSERT_TRUE(load(mapFile("a.qlmap", 6)));
  ViewerState& v = viewerState;
  deleteSamples({1, 4});
  // Keeping the pointer lets the loop show that the very same map object survives, and not an
  // equal one loaded again.
  QUtils::IrradianceMap* map = v.irradianceMap;
  for (std::size_t i = 0; i < std::size(paths); ++i) {
    const std::string& path = paths[i];
    SCOPED_TRACE(path);
    // Each refusal must give exactly one message, so those of the previous path are dropped first.
    ui.messages.clear();
    EXPECT_FALSE(load(path));
    ASSERT_EQ(ui.messages.size(), 1u);
    ASSERT_FALSE(causes[i].empty());
    EXPECT_EQ(ui.messages[0], "Unrecognized map format.\n" + causes[i]);
    EXPECT_EQ(ui.captions[0], "Irradiance map viewer");
    EXPECT_EQ(v.irradianceMap, map);
    EXPECT_EQ(v.lightCache, nullptr);
    // Without a callback enumSamples() just returns the number of samples. It is still 6 with two
    // deleted, because a deletion is only a mark in the deleted bits and the map keeps its
    // samples.
    EXPECT_EQ(v.irradianceMap->enumSamples(0, nullptr), 6);
    EXPECT_EQ(v.sampleCount, 6);
    EXPECT_EQ(v.deleted.countSet(), 2);
    EXPECT_EQ(v.editStack.size(), 1u);
  }
}

// An open takes the files -load takes: a light cache under a map's name, a map with bytes after
// its records.
TEST_F(FileCommands, OpenTakesWhatTheConsoleTakes) {
  std::vector<QUtilsTest::LightRecord> recs;
  for (int i = 0; i < 8; ++i) recs.push_back(QUtilsTest::lightRecord(i));
  // The content is a light cache and only the name says map, yet it has to end up in lightCache.
  ASSERT_TRUE(load(write("cache.qlmap", QUtilsTest::qllmapFile(0x60000, recs))));
  ASSERT_NE(viewerState.lightCache, nullptr);
  EXPECT_EQ(viewerState.sampleCount, 8);
  // Loaded straight over the cache with no reset() between, so the load itself has to drop the
  // cache. The two extra bytes after the last record must not lead to a refusal.
  ASSERT_TRUE(load(write("tail.qlmap", qlmapFile(0x60000, fixtureRecords(5)) + "xy")));
  EXPECT_EQ(viewerState.lightCache, nullptr);
  ASSERT_NE(viewerState.irradianceMap, nullptr);
  EXPECT_EQ(viewerState.sampleCount, 5);
  EXPECT_TRUE(ui.messages.empty());
}

// Names kept whole: non-ASCII folders and a path over 600 bytes open and save, map and cache.
TEST_F(FileCommands, LongAndNonAsciiNamesOpenAndSave) {
  std::string folder = dir;
  for (int level = 0; level < 3; ++level) {
    std::string part;
    while (part.size() < 200) part += "\xc3\xa9t\xc3\xa9 \xe5\x9c\xb0\xe5\x9b\xbe-";
    // Each turn adds 13 bytes, so a part stops at 16 turns with 208 bytes, below the 255 that
    // common file systems allow for one name. Three parts with their slashes add 627 bytes, which
    // takes the whole path over 600.
    folder += "/" + part;
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
  }
  ASSERT_GT(folder.size(), 600u);
  const std::string map = folder + "/carte \xe2\x80\x94 1.qlmap";
  std::ofstream(map, std::ios::binary) << qlmapFile(0xd0000, fixtureRecords(4));
  ASSERT_TRUE(load(map));
  EXPECT_EQ(viewerState.sampleCount, 4);
  // One of the four samples is deleted, so the file saved under the new name must come back with
  // three.
  deleteSamples({2});
  viewerState.fileName = folder + "/\xe4\xbf\x9d\xe5\xad\x98.qlmap";
  EXPECT_EQ(saveViewerFile(ui), 0);
  ASSERT_TRUE(load(viewerState.fileName));
  EXPECT_EQ(viewerState.sampleCount, 3);

  const std::string cache = folder + "/lumi\xc3\xa8re.qllmap";
  std::ofstream(cache, std::ios::binary)
      << QUtilsTest::qllmapFile(0xa0000, {QUtilsTest::lightRecord(0), QUtilsTest::lightRecord(1)});
  ASSERT_TRUE(load(cache));
  // The literal is split because a hex escape takes every hex digit that follows it. Joined, the
  // "c" of the name would become part of the escape.
  viewerState.fileName = folder + "/\xc3\xa9" "crite.qllmap";
  EXPECT_EQ(saveViewerFile(ui), 0);
  ASSERT_TRUE(load(viewerState.fileName));
  EXPECT_EQ(viewerState.sampleCount, 2);
  // The streamed text is evaluated only when the check fails, and then the list has at least one
  // entry, so indexing it is valid.
  EXPECT_TRUE(ui.messages.empty()) << ui.messages[0];
}

TEST_F(FileCommands, MapAfterCacheDestroysTheCache) {
  const std::string cache =
      write("c.qllmap", QUtilsTest::qllmapFile(0xa0000, {QUtilsTest::lightRecord(0), QUtilsTest::lightRecord(1)}));
  ASSERT_TRUE(load(cache));
  ASSERT_NE(viewerState.lightCache, nullptr);
  EXPECT_EQ(viewerState.sampleCount, 2);
  EXPECT_EQ(ui.fromFile, 0);
  std::string text, caption;
  ASSERT_TRUE(viewerProperties(text, caption));
  EXPECT_EQ(text, "Number of samples: 2\nSample size (bytes): 136");
  EXPECT_EQ(caption, "Light cache properties");

  // A foreign file added to a cache: the console line, and nothing changes.
  viewerState.fileName = write("junk.qllmap", "junk");
  testing::internal::CaptureStdout();
  EXPECT_FALSE(addViewerFile(ui, false));
  // The version is the first four bytes read as a little-endian number: "junk" is 6A 75 6E 6B in
  // the file and so 0x6B6E756A. The console line and the message box give the same cause.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error loading file \"" + viewerState.fileName + "\": version 0x6B6E756A is not a light cache version\n");
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0], "Unrecognized light cache format.\nversion 0x6B6E756A is not a light cache version");
  EXPECT_EQ(viewerState.lightCache->tree.count(), 2);

  // A map of a version without a header has no camera: "From file" stays disabled.
  ui.fromFile = -1;
  ASSERT_TRUE(load(mapFile("a.qlmap", 3, 0xa0000)));
  EXPECT_EQ(ui.fromFile, 0);
  EXPECT_EQ(viewerState.lightCache, nullptr);
  EXPECT_EQ(viewerState.sampleCount, 3);
  ASSERT_TRUE(viewerProperties(text, caption));
  EXPECT_EQ(caption, "Irradiance map properties");
  EXPECT_FALSE(text.empty());
}

TEST_F(FileCommands, BrightnessIsOneOverTwiceTheMean) {
  ViewerState& v = viewerState;
  // No samples: a mean of 0 gives 1, not infinity.
  v.irradianceMap = QUtils::newIrradianceMap();
  v.irradianceMap->init(1, v.viewParams, 1);
  // Counts the samples and sets the brightness from the map placed in the state by hand, without
  // going through a load.
  initBrightness();
  EXPECT_EQ(v.sampleCount, 0);
  EXPECT_EQ(v.brightness, 1.0f);

  ASSERT_TRUE(load(mapFile("a.qlmap", 4)));
  // Works out the mean independently of the viewer, so the test doesn't compare the code with
  // itself.
  struct Mean : QUtils::EnumIrradianceSamplesCallback {
    int enumSample(QUtils::IrradSample* s) override {
      const auto& c = s->color;
      // The three mantissas share one exponent. With mantissas of 128 and an exponent of 128 this
      // is 384 * 2^-7 / 3 = 1, and a mean of 1 gives a brightness of 1 / (2 * 1) = 0.5.
      sum += (double(c.mantissa[0]) + c.mantissa[1] + c.mantissa[2]) * std::ldexp(1.0, c.exponent - 135) * 0.33333334f;
      ++n;
      return 1;
    }
    double sum = 0;
    int n = 0;
  } mean;
  v.irradianceMap->enumSamples(0, &mean);
  // Makes sure the general formula is tested here and not the special case for a mean of 0.
  ASSERT_GT(mean.sum, 0.0);
  EXPECT_FLOAT_EQ(v.brightness, float(1.0 / (2.0 * mean.sum / mean.n)));
}

TEST_F(FileCommands, SaveFiltersOnlyOnceEditedAndKeepsTheEdits) {
  ASSERT_TRUE(load(mapFile("a.qlmap", 6)));
  ViewerState& v = viewerState;
  // Saves under the given name, reads the file into a separate map and returns how many samples it
  // holds. As a side effect the state's file name stays changed and its edits count as saved.
  auto savedCount = [&](const std::string& name) {
    v.fileName = dir + "/" + name;
    EXPECT_EQ(saveViewerFile(ui), 0);
    auto map = QUtilsTest::makeMap();
    EXPECT_EQ(map->loadFromFile(v.fileName.c_str(), 0, 0.0f), 0);
    return map->enumSamples(0, nullptr);
  };
  EXPECT_EQ(savedCount("all.qlmap"), 6);
  deleteSamples({0, 2, 5});
  EXPECT_EQ(savedCount("three.qlmap"), 3);
  // Filtering happens only on the way to the file. In memory the three marks and all six samples
  // are still there, which is what lets the undo below bring them back.
  EXPECT_EQ(v.deleted.countSet(), 3);
  EXPECT_EQ(v.irradianceMap->enumSamples(0, nullptr), 6);
  undoEdit();
  EXPECT_EQ(savedCount("undone.qlmap"), 6);
  // An undone operation stays on the stack so that it can be redone; only its effect is gone.
  EXPECT_EQ(v.editStack.size(), 1u);

  // The parent folders don't exist, so the file can't be opened, and the system's error number and
  // text are part of the message.
  v.fileName = dir + "/no/such/folder/x.qlmap";
  EXPECT_NE(saveViewerFile(ui), 0);
  ASSERT_EQ(ui.messages.size(), 1u);
  EXPECT_EQ(ui.messages[0], "Error saving file. (2: No such file or directory)");
}

// A save that fails names the system's reason, for a map and for a light cache, and changes
// nothing in memory: the deletions stay unsaved, the file that was there stays whole.
TEST_F(FileCommands, FailedSaveNamesTheReason) {
  ViewerState& v = viewerState;
  const std::string kept = mapFile("kept.qlmap", 2);
  ASSERT_EQ(mkdir((dir + "/folder.qlmap").c_str(), 0755), 0);
  // /dev/full can be opened, but each write to it fails for lack of space. This reaches the
  // failure that comes after a successful open, unlike the other targets.
  ASSERT_EQ(symlink("/dev/full", (dir + "/full.qlmap").c_str()), 0);
  ASSERT_EQ(mkdir((dir + "/ro").c_str(), 0555), 0);
  struct Case {
    std::string name;
    const char* reason;
  };
  // The reasons are the Linux error numbers with their texts. The last entry uses the kept map as
  // if it were a folder, so that file is at risk in the test, and its bytes are compared at the
  // end.
  std::vector<Case> cases = {{dir + "/missing/x.qlmap", "(2: No such file or directory)"},
                             {dir + "/folder.qlmap", "(21: Is a directory)"},
                             {dir + "/full.qlmap", "(28: No space left on device)"},
                             {kept + "/x.qlmap", "(20: Not a directory)"}};
  // Root writes into a read-only folder all the same.
  if (geteuid() != 0) cases.push_back({dir + "/ro/x.qlmap", "(13: Permission denied)"});
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string keptBytes = bytes(kept);
  const std::string files[] = {mapFile("a.qlmap", 6),
                               write("c.qllmap", QUtilsTest::qllmapFile(0xa0000, {QUtilsTest::lightRecord(0),
                                                                                  QUtilsTest::lightRecord(1)}))};
  for (const std::string& file : files) {
    // On the second round this replaces a map that has unsaved deletions, and the port's default
    // answer is Cancel. The load goes through, because asking is left to settleUnsavedEdits(),
    // which callers run first.
    ASSERT_TRUE(load(file));
    deleteSamples({1});
    for (const Case& c : cases) {
      SCOPED_TRACE(file + " to " + c.name);
      ui.messages.clear();
      v.fileName = c.name;
      EXPECT_NE(saveViewerFile(ui), 0);
      ASSERT_EQ(ui.messages.size(), 1u);
      EXPECT_EQ(ui.messages[0], std::string("Error saving file. ") + c.reason);
      EXPECT_EQ(ui.captions[0], "Irradiance map viewer");
      // A failed save must not mark the edits as saved, or the user could leave without being
      // asked and lose them.
      EXPECT_TRUE(hasUnsavedEdits());
      EXPECT_EQ(v.deleted.countSet(), 1);
    }
  }
  EXPECT_EQ(bytes(kept), keptBytes);
  EXPECT_EQ(systemReason(13), "(13: Permission denied)");
}

TEST_F(FileCommands, AddRebuildsWithoutDeletedSamplesAndEmptiesTheStack) {
  ASSERT_TRUE(load(mapFile("a.qlmap", 6)));
  ViewerState& v = viewerState;
  deleteSamples({1, 3});
  // A map of this version can't be added incrementally. The add is asked for that way all the
  // same, so it has to print the warning and take all three samples.
  v.fileName = mapFile("b.qlmap", 3, 0xc0000);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(addViewerFile(ui, true));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Warning: This irradiance map does not support incremental add, will add all samples\n"),
            std::string::npos);
  // Six samples less the two deleted leave four, and the file brings three more.
  EXPECT_EQ(v.sampleCount, 4 + 3);
  EXPECT_EQ(v.irradianceMap->enumSamples(0, nullptr), 7);
  EXPECT_EQ(v.deleted.count, 7);
  // The deleted samples are now really gone and the rest have new positions. Old marks and undo
  // steps refer to the former numbering, so both have to be emptied with the rebuild.
  EXPECT_EQ(v.deleted.countSet(), 0);
  EXPECT_TRUE(v.editStack.empty());
  const EditMenuState menu = editMenuState();
  EXPECT_FALSE(menu.canUndo);
  EXPECT_FALSE(menu.canRedo);
  for (int i = 0; i < 7; ++i) EXPECT_NE(v.samplePointers[i], nullptr);

  // A foreign file: the message with the map reader's cause, and nothing changes.
  v.fileName = write("junk.qlmap", "not a map");
  EXPECT_FALSE(addViewerFile(ui, false));
  ASSERT_EQ(ui.messages.size(), 1u);
  // The first four bytes, "not" and a space, are 6E 6F 74 20 and read as 0x20746F6E in
  // little-endian order. This is the only message so far, so the add that worked showed none.
  EXPECT_EQ(ui.messages[0], "Unrecognized irradiance map format.\nversion 0x20746F6E is not an irradiance map version");
  EXPECT_EQ(v.irradianceMap->enumSamples(0, nullptr), 7);
}

// An add takes only a file of the open kind: a light cache of any version onto a map, or a map
// of any version onto a light cache, plainly or incrementally, says which kind the file is and
// changes nothing (samples, deletions, edits, what a save writes). The file is chosen as an open
// chooses it: a light cache under another name, a map with bytes after its records.
TEST_F(FileCommands, AddTakesOnlyAFileOfTheOpenKind) {
  using QUtilsTest::lightRecord;
  ViewerState& v = viewerState;
  std::vector<QUtilsTest::LightRecord> recs;
  for (int i = 0; i < 6; ++i) recs.push_back(lightRecord(i));
  struct Case {
    std::string what, path;
  };
  std::vector<Case> caches, maps;
  for (std::uint32_t version : QUtilsTest::kQllmapVersions) {
    // The upper half of the version is printed in decimal, so 0xa0000 gives the name "c10".
    const std::string name = "c" + std::to_string(version >> 16);
    caches.push_back({name, write(name + ".qllmap", QUtilsTest::qllmapFile(version, recs))});
  }
  // This has to stay the last entry: the second half of the test opens caches.back() as the cache
  // to which the maps are added.
  caches.push_back({"light cache under another name", write("c.dat", QUtilsTest::qllmapFile(0x60000, recs))});
  for (std::uint32_t version : QUtilsTest::kQlmapVersions) {
    const std::string name = "m" + std::to_string(version >> 16);
    maps.push_back({name, mapFile(name + ".qlmap", 4, version)});
  }
  maps.push_back({"map with bytes after its records", write("tail.qlmap", qlmapFile(0x90000, fixtureRecords(4)) + "xy")});

  for (bool ontoCache : {false, true}) {
    reset();
    ASSERT_TRUE(load(ontoCache ? caches.back().path : mapFile("a.qlmap", 6)));
    deleteSamples({2});
    v.fileName = dir + "/before";
    // Saved after the deletion, so these reference bytes already leave the deleted sample out. A
    // refused add that lost the mark or touched the samples would make the later save differ.
    ASSERT_EQ(saveViewerFile(ui), 0);
    const std::string before = fileBytes(v.fileName);
    QUtils::IrradianceMap* map = v.irradianceMap;
    QUtils::LightMap* cache = v.lightCache;
    const int count = v.sampleCount;
    // Takes the kind that is not open: maps when a cache is loaded, caches when a map is.
    for (const Case& c : ontoCache ? maps : caches)
      for (bool incremental : {false, true}) {
        SCOPED_TRACE(c.what + (incremental ? ", incremental" : ""));
        ui.messages.clear();
        v.fileName = c.path;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(addViewerFile(ui, incremental));
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_EQ(ui.messages.size(), 1u);
        EXPECT_EQ(ui.captions[0], "Irradiance map viewer");
        // The two kinds report differently: a refusal on a cache also prints a console line, while
        // on a map only the message box speaks.
        if (ontoCache) {
          EXPECT_EQ(ui.messages[0], "Unrecognized light cache format.\nthe file is an irradiance map");
          EXPECT_EQ(printed, "Error loading file \"" + c.path + "\": the file is an irradiance map\n");
        } else {
          EXPECT_EQ(ui.messages[0], "Unrecognized irradiance map format.\nthe file is a light cache");
          EXPECT_EQ(printed, "");
        }
        EXPECT_EQ(v.irradianceMap, map);
        EXPECT_EQ(v.lightCache, cache);
        EXPECT_EQ(v.sampleCount, count);
        EXPECT_EQ(v.deleted.countSet(), 1);
        EXPECT_EQ(v.editStack.size(), 1u);
        // The save goes to a second name so that it can be compared with the first, and the next
        // turn sets the path of its own file again.
        v.fileName = dir + "/after";
        ASSERT_EQ(saveViewerFile(ui), 0);
        EXPECT_EQ(fileBytes(v.fileName), before);
      }
  }
}

// The viewer's build keeps the map's render-id setting: ids and the block's flag are saved.
TEST_F(FileCommands, SavedMapKeepsItsRenderIds) {
  // Turns ids off in the viewer's own parameters before the load, against the file's setting of 1.
  // A save that took the viewer's value would lose the ids.
  viewerState.viewParams.renderIds = 0;
  ASSERT_TRUE(load(mapFile("a.qlmap", 3)));
  ASSERT_EQ(viewerState.irradianceMap->getHeader()->renderIds, 1);
  viewerState.fileName = dir + "/ids.qlmap";
  ASSERT_EQ(saveViewerFile(ui), 0);
  auto map = QUtilsTest::makeMap();
  ASSERT_EQ(map->loadFromFile(viewerState.fileName.c_str(), 0, 0.0f), 0);
  EXPECT_EQ(map->getParams()->renderIds, 1);
  std::vector<int> ids;
  for (const QUtils::IrradSample& s : QUtilsTest::mapSamples(*map)) ids.push_back(s.renderId);
  // The samples come back in the order of the store, which need not be that of the file, so they
  // are sorted before the comparison.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{40, 41, 42}));
  map->clear();
}

// An opened map keeps the file's parameter block: the properties show its camera and exposure,
// "From file" finds the camera, and a save writes the file's header again.
TEST_F(FileCommands, OpenKeepsTheFilesHeader) {
  const std::string path = mapFile("camera.qlmap", 4);
  ASSERT_TRUE(load(path));
  ViewerState& v = viewerState;
  // Refers into the loaded map and is valid only as long as that map stays loaded.
  const QUtils::IrradianceMapParams& h = *v.irradianceMap->getHeader();
  EXPECT_EQ(h.cameraFlags, 1);
  EXPECT_EQ(h.exposure[0], 1.5f);
  EXPECT_EQ(h.cameraTarget, 6.5f);
  EXPECT_EQ(h.cameraPosition[0], 11.25);
  EXPECT_EQ(ui.fromFile, 1);
  std::string text, caption;
  ASSERT_TRUE(viewerProperties(text, caption));
  EXPECT_NE(text.find("Camera information: yes"), std::string::npos) << text;
  EXPECT_NE(text.find("Exposure RGB: (1.5, 2.5, 3.5)"), std::string::npos) << text;

  v.fileName = dir + "/saved.qlmap";
  ASSERT_EQ(saveViewerFile(ui), 0);
  auto bytes = [](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string original = bytes(path), saved = bytes(v.fileName);
  ASSERT_GE(original.size(), 12u);
  std::uint32_t headerSize = 0;
  // The file starts with three 4-byte words, the version, the count and the size of the header,
  // and the header follows at byte 12. The comparison below covers all of these; the count agrees
  // because nothing was deleted.
  std::memcpy(&headerSize, original.data() + 8, 4);
  ASSERT_GE(saved.size(), 12u + headerSize);
  EXPECT_EQ(saved.substr(0, 12 + headerSize), original.substr(0, 12 + headerSize));
}

// The rebuilt cache keeps the channel count and the tables, and its colour arrays stay valid.
TEST_F(FileCommands, AddToACacheWithDeletionsKeepsChannelsAndTables) {
  using QUtilsTest::lightRecord;
  std::vector<QUtilsTest::LightRecord> recs;
  // Records with an odd index get a mask and so carry channel colours, the even ones have none.
  // Both kinds are therefore among the deleted and among the kept.
  for (int i = 0; i < 6; ++i) recs.push_back(lightRecord(i, 3, i % 2 ? 5 : 0));
  const std::vector<float> words = {0.1f, 0.2f, 1.0f, 0.5f, 0.75f, 1.0f, 0, 0, 0, 0.3f, 0.6f, 1.0f, 0, 0.5f, 1, 1, 1, 1};
  ASSERT_TRUE(load(write("c.qllmap", QUtilsTest::qllmapFile(0xa0000, recs, 3, QUtilsTest::tableBlock(2, 3, 3, words)))));
  ViewerState& v = viewerState;
  ASSERT_NE(v.lightCache->getHashTables(), nullptr);
  // Store order may differ from file order: delete by position.
  int index = 0;
  // Walks the blocks in the order that the selection bits follow, with index running on from one
  // block into the next. Restarting it for each block would select the wrong samples.
  for (auto* block = v.lightCache->tree.samples.firstBlock; block; block = block->next)
    for (int i = 0; i < block->used; ++i, ++index)
      if (block->elements[i].position[0] == recs[0].position[0] || block->elements[i].position[0] == recs[1].position[0] ||
          block->elements[i].position[0] == recs[2].position[0])
        v.selection.set(index);
  new EditOpDelete;
  // Confirms that the match on the first coordinate alone found exactly the three records meant.
  ASSERT_EQ(v.deleted.countSet(), 3);

  // The added file has the same three channels but no tables, so any tables found afterwards must
  // come from the cache that was rebuilt. Three kept samples and two new ones make five.
  v.fileName = write("d.qllmap", QUtilsTest::qllmapFile(0xa0000, {lightRecord(20, 3, 1), lightRecord(21, 3, 0)}, 3));
  ASSERT_TRUE(addViewerFile(ui, false));
  EXPECT_EQ(v.sampleCount, 5);
  EXPECT_EQ(v.lightCache->channelCount, 3);
  EXPECT_NE(v.lightCache->getHashTables(), nullptr);

  v.fileName = dir + "/saved.qllmap";
  ASSERT_EQ(saveViewerFile(ui), 0);
  // Reading the file into a separate cache tests what was written and not what the viewer still
  // has in memory.
  QUtils::LightMap back;
  ASSERT_EQ(back.load(v.fileName.c_str()), 0);
  EXPECT_EQ(back.tree.count(), 5);
  EXPECT_EQ(back.channelCount, 3);
  EXPECT_NE(back.getHashTables(), nullptr);
  for (int i = 3; i < 6; ++i) {
    SCOPED_TRACE(i);
    const QUtils::LightMapSample* got = QUtilsTest::findAt(back, recs[std::size_t(i)].position);
    ASSERT_TRUE(got);
    // Of the kept records, 3 and 5 have colours and 4 has none. The 36 bytes compared are three
    // channels of three 4-byte floats.
    if (recs[std::size_t(i)].mask) {
      ASSERT_TRUE(got->channelColours);
      EXPECT_EQ(std::memcmp(got->channelColours, recs[std::size_t(i)].channels.data(), 36), 0);
    }
  }
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(QUtilsTest::findAt(back, recs[std::size_t(i)].position));
}

}  // namespace

namespace {

// A file that can't be opened gives an empty string and no error, which sameFile() takes into
// account.
std::string fileBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Equal files, or where they first differ.
testing::AssertionResult sameFile(const std::string& a, const std::string& b) {
  const std::string x = fileBytes(a), y = fileBytes(b);
  // Two empty results count as different, so a pair of files that were never written can't pass as
  // equal.
  if (x == y && !x.empty()) return testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < x.size() && i < y.size() && x[i] == y[i]) ++i;
  // When one file is the start of the other, the position is the shorter length: 90 and 100 bytes
  // with the same beginning differ from byte 90.
  return testing::AssertionFailure() << a << " (" << x.size() << " bytes) and " << b << " (" << y.size()
                                     << " bytes) differ from byte " << i;
}

// The console's run of the arguments (-nodisplay added); its exit code.
int console(std::vector<std::string> args) {
  args.insert(args.begin(), "irrscope");
  args.push_back("-nodisplay");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStdout();
  const int rc = irrscopeMain(int(args.size()), argv.data());
  // The text is thrown away, but the call is needed to end the capture, because only one can be
  // active at a time.
  testing::internal::GetCapturedStdout();
  return rc;
}

// The parameters the window builds its trees with.
void windowViewParams() {
  // Call this after reset(), which would put the defaults back, and before the load. These values
  // differ from the file's own, so a save that let the window's settings through would show in the
  // byte comparison.
  ViewerState& v = viewerState;
  QUtils::initIrradianceMapParams(v.viewParams);
  v.viewParams.interpSamples = 20;
  v.viewParams.searchMode = 2;
  v.viewParams.option32 = 0;
}

std::uint32_t word(const std::string& bytes, std::size_t at) {
  std::uint32_t w = 0;
  // Copied because the offset need not be aligned for a 32-bit read. Past the end of the bytes the
  // result is 0.
  if (at + 4 <= bytes.size()) std::memcpy(&w, bytes.data() + at, 4);
  return w;
}

// A file as the program writes it (map 0xd0000, light cache 0xa0000) without the records of
// the indices, its count lowered.
std::string withoutRecords(const std::string& file, bool lightCache, std::initializer_list<int> gone) {
  // Records follow three words in a light cache, and three words plus the header in a map. The
  // third word is the channel count in the one and the header's size in the other.
  const std::size_t first = lightCache ? 12 : 12 + word(file, 8);
  const std::uint32_t channels = lightCache ? word(file, 8) : 0;
  std::string out = file.substr(0, first);
  std::size_t at = first;
  const int count = int(word(file, 4));
  for (int i = 0; i < count && at < file.size(); ++i) {
    std::size_t size = lightCache ? 92 : 84;
    // A cache record has colours only when one of its two mask words is not zero, and then 12
    // bytes for each channel. With two channels such a record takes 92 + 24 = 116 bytes, so the
    // next start depends on walking all those before it.
    if (lightCache && (word(file, at + 84) | word(file, at + 88)) != 0) size += 12 * channels;
    if (std::find(gone.begin(), gone.end(), i) == gone.end()) out += file.substr(at, size);
    at += size;
  }
  // Whatever follows the records is kept as it is.
  out += file.substr(at);
  // Holds only for indices that are distinct and within the count: 30 records without {1, 4} give
  // 28.
  const std::uint32_t kept = std::uint32_t(count) - std::uint32_t(gone.size());
  std::memcpy(out.data() + 4, &kept, 4);
  return out;
}

}  // namespace

// Opened and saved with no edit, a cache of any version is what the console's -load/-save
// writes; with deletions, what it writes of the file without them. The display's own sizes
// and radii never reach the file.
TEST_F(FileCommands, SaveWritesWhatWasLoaded) {
  struct Case {
    std::string name, bytes;
  };
  std::vector<Case> cases;
  for (std::uint32_t version : QUtilsTest::kQlmapVersions)
    cases.push_back({"map" + std::to_string(version >> 16) + ".qlmap", qlmapFile(version, fixtureRecords(30))});
  for (std::uint32_t version : QUtilsTest::kQllmapVersions) {
    const int channels = version == 0xa0000 ? 2 : 0;
    std::vector<QUtilsTest::LightRecord> records;
    // The condition is "has channels and i is not a multiple of 3", so every third record goes
    // without colours and the record sizes in the file vary.
    for (int i = 0; i < 30; ++i) records.push_back(QUtilsTest::lightRecord(i, channels, channels && i % 3 ? 3 : 0));
    cases.push_back({"cache" + std::to_string(version >> 16) + ".qllmap", QUtilsTest::qllmapFile(version, records, channels)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool lightCache = c.name.find("cache") == 0;
    const std::string file = write(c.name, c.bytes), reference = dir + "/console_" + c.name;
    reset();
    // The console's output is the reference. It is made first and followed by reset(), so that the
    // window's load starts from nothing.
    ASSERT_EQ(console({"-load", file, "-save", reference}), 0);
    reset();
    windowViewParams();
    ASSERT_TRUE(load(file));
    ViewerState& v = viewerState;
    // The radii used for display are kept apart from the samples, one for each, which is how they
    // can change without reaching a save.
    EXPECT_EQ(v.displayRadii.size(), 30u);
    v.fileName = dir + "/window_" + c.name;
    ASSERT_EQ(saveViewerFile(ui), 0);
    EXPECT_TRUE(sameFile(v.fileName, reference));
    deleteSamples({1, 4});
    v.fileName = dir + "/window_less_" + c.name;
    ASSERT_EQ(saveViewerFile(ui), 0);
    // The records are removed from the console's output and not from the input file: that output
    // has the current version's layout and the order in which the deletion counted its indices.
    const std::string less = write("reference_less_" + c.name, withoutRecords(fileBytes(reference), lightCache, {1, 4}));
    EXPECT_TRUE(sameFile(v.fileName, less));
    reset();
  }
}

// An add in the window merges what the files hold, as the console's second -load does.
TEST_F(FileCommands, AddMergesAsTheConsoleDoes) {
  std::vector<QUtilsTest::LightRecord> first, second;
  // Records 20 to 39 are in both caches, and the maps below share records 20 to 29. The overlap
  // makes a plain and an incremental add face samples that are already there.
  for (int i = 0; i < 40; ++i) first.push_back(QUtilsTest::lightRecord(i));
  for (int i = 20; i < 60; ++i) second.push_back(QUtilsTest::lightRecord(i));
  const auto records = fixtureRecords(50);
  const std::vector<QUtilsTest::FixtureRecord> mapA(records.begin(), records.begin() + 30),
      mapB(records.begin() + 20, records.end());
  struct Case {
    const char* name;
    std::string a, b;
  };
  const Case cases[] = {
      {"a.qllmap", QUtilsTest::qllmapFile(0xa0000, first), QUtilsTest::qllmapFile(0xa0000, second)},
      {"a.qlmap", qlmapFile(0xd0000, mapA), qlmapFile(0xd0000, mapB)},
  };
  for (const Case& c : cases)
    for (bool incremental : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (incremental ? " incremental" : ""));
      const std::string a = write(c.name, c.a), b = write(std::string("b_") + c.name, c.b);
      const std::string reference = dir + "/console_" + c.name, saved = dir + "/window_" + c.name;
      std::vector<std::string> args = {"-load", a, "-load", b, "-save", reference};
      // The option goes before the first -load, so that it is already set when the files are read.
      if (incremental) args.insert(args.begin(), "-incremental");
      reset();
      ASSERT_EQ(console(args), 0);
      reset();
      windowViewParams();
      ASSERT_TRUE(load(a));
      viewerState.fileName = b;
      testing::internal::CaptureStdout();
      ASSERT_TRUE(addViewerFile(ui, incremental));
      testing::internal::GetCapturedStdout();
      viewerState.fileName = saved;
      ASSERT_EQ(saveViewerFile(ui), 0);
      EXPECT_TRUE(sameFile(saved, reference));
      reset();
    }
}

// Leaving or opening over unsaved edits asks first: Save goes on only once written, Discard
// goes on, Cancel keeps everything. Nothing unsaved, nothing asked.
TEST_F(FileCommands, UnsavedEditsAreAskedAbout) {
  ASSERT_TRUE(load(mapFile("a.qlmap", 6)));
  ViewerState& v = viewerState;
  // With nothing edited the answer is to go on, although the port would say Cancel; it isn't
  // asked.
  EXPECT_TRUE(settleUnsavedEdits(ui));
  EXPECT_TRUE(ui.questions.empty());

  deleteSamples({2});
  struct Step {
    SaveAnswer answer;
    bool saveWorks;
    bool goOn;
    int saves;
  };
  // In order: Cancel stops without a save, a save that fails stops too, Discard goes on without a
  // save, and a save that works goes on. Each step can ask again because the port's saveAs()
  // writes nothing, so the deletion stays unsaved throughout.
  const Step steps[] = {{SaveAnswer::kCancel, true, false, 0},
                        {SaveAnswer::kSave, false, false, 1},
                        {SaveAnswer::kDiscard, true, true, 0},
                        {SaveAnswer::kSave, true, true, 1}};
  for (const Step& s : steps) {
    ui.questions.clear();
    ui.saves = 0;
    ui.answer = s.answer;
    ui.saveWorks = s.saveWorks;
    EXPECT_EQ(settleUnsavedEdits(ui), s.goOn);
    ASSERT_EQ(ui.questions.size(), 1u);
    EXPECT_EQ(ui.questions[0], "Do you want to save the irradiance map?");
    EXPECT_EQ(ui.saves, s.saves);
    // Discard only allows the caller to go on. The deletion itself stays in memory until something
    // replaces the map.
    EXPECT_EQ(v.deleted.countSet(), 1);
  }

  // Saved: nothing to ask until the deletions differ from the file's again.
  ui.questions.clear();
  v.fileName = dir + "/saved.qlmap";
  // A real save this time, which makes the present deletions the ones to compare with. Undo then
  // differs from the file and asks, while redo matches it again and doesn't, hence one question in
  // total.
  ASSERT_EQ(saveViewerFile(ui), 0);
  EXPECT_TRUE(settleUnsavedEdits(ui));
  undoEdit();
  ui.answer = SaveAnswer::kCancel;
  EXPECT_FALSE(settleUnsavedEdits(ui));
  redoEdit();
  EXPECT_TRUE(settleUnsavedEdits(ui));
  EXPECT_EQ(ui.questions.size(), 1u);

  // An add is unsaved too; a light cache is named as one.
  ui.questions.clear();
  ASSERT_TRUE(load(write("c.qllmap", QUtilsTest::qllmapFile(0xa0000, {QUtilsTest::lightRecord(0)}))));
  EXPECT_TRUE(settleUnsavedEdits(ui));
  v.fileName = write("d.qllmap", QUtilsTest::qllmapFile(0xa0000, {QUtilsTest::lightRecord(1)}));
  // The add leaves no deletions and an empty edit stack, so unsaved work can't be judged from
  // those alone.
  ASSERT_TRUE(addViewerFile(ui, false));
  EXPECT_FALSE(settleUnsavedEdits(ui));
  ASSERT_EQ(ui.questions.size(), 1u);
  EXPECT_EQ(ui.questions[0], "Do you want to save the light cache?");
}

// The properties count what a save writes: deleted samples are left out.
TEST_F(FileCommands, PropertiesCountWhatWouldBeSaved) {
  std::vector<QUtilsTest::LightRecord> records;
  for (int i = 0; i < 9; ++i) records.push_back(QUtilsTest::lightRecord(i));
  const std::string files[] = {mapFile("a.qlmap", 9), write("c.qllmap", QUtilsTest::qllmapFile(0xa0000, records))};
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    ASSERT_TRUE(load(file));
    // Nine less three gives the 6 looked for below. The search text ends in a newline so that a
    // longer number starting with 6 wouldn't match.
    deleteSamples({0, 3, 8});
    std::string text, caption;
    ASSERT_TRUE(viewerProperties(text, caption));
    EXPECT_NE(text.find("Number of samples: 6\n"), std::string::npos) << text;
    undoEdit();
    ASSERT_TRUE(viewerProperties(text, caption));
    EXPECT_NE(text.find("Number of samples: 9\n"), std::string::npos) << text;
  }
}

// Only the last part of the path counts, so the dot in "/d.x/" is ignored. A dot at the start of a
// name begins no extension, a dot at its end is completed and not doubled, and a path that ends in
// a slash has no name to extend and stays as it is.
TEST(TypeExtension, OnlyANameWithoutOneGetsIt) {
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"/d/saved", "/d/saved.qlmap"},           {"/d/saved.qlmap", "/d/saved.qlmap"},
      {"/d/saved.txt", "/d/saved.txt"},         {"/d/saved.", "/d/saved.qlmap"},
      {"/d.x/saved", "/d.x/saved.qlmap"},       {"/d/.hidden", "/d/.hidden.qlmap"},
      {"saved", "saved.qlmap"},                 {"/d/", "/d/"},
  };
  for (const auto& c : cases) EXPECT_EQ(withTypeExtension(c.name, "qlmap"), c.expected) << c.name;
}
