// The frame loop over small .qlimg sequences with a recording engine: which files are denoised,
// with which neighbours, under which output names, and where the loop stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/denoiseapp.h"
#include "core/tests/support/scratchfolder.h"
#include "denoisetestsupport.h"
#include "io/renderimageio.h"
#include "qlimgwalk.h"
#include "qutils/filequery.h"

using denoisetest::RecordingProgress;

namespace {

// Channel id that writeFrame stores the colour under and that firstColour and RecordingEngine look
// up. If the two sides differed, slots would read as -1 and outputs would stay unmarked.
constexpr int kColour = 126;

// Colour of pixel 0 of a region's "RGB color" channel, or -1 without one.
float firstColour(QUtils::QLRegionData& region) {
  // A negative index means the region has no such channel. The scenes store only values of 0 and
  // above, so -1 cannot be mistaken for a frame's colour.
  const int c = region.findChannel(kColour);
  return c < 0 ? -1.0f : denoisetest::at(region, c, 0, 0);
}

// Records each call's frame indices and the colour its slots hold (the scenes store the file
// index there), then marks slot 0's colour with 100 + its index.
class RecordingEngine : public QUtils::Denoiser {
 public:
  // Records the call before acting on it, then applies the scripted events in a fixed order: state
  // change, stop flag, failure. A failing call is therefore still counted and can still change the
  // state. Only a successful call reaches the fill, so after a failure slot 0 keeps its input
  // colour.
  void denoise(QUtils::ErrorChain& error, const DenoiseParams&, int count, QUtils::QLRegionData** images,
               const int* frameIndices) override {
    // Copied, because the array belongs to the caller and the test reads the record after the loop
    // has ended.
    std::vector<int> indices(frameIndices, frameIndices + count);
    std::vector<int> held;
    for (int k = 0; k < count; ++k) held.push_back(int(firstColour(*images[k])));
    calls.push_back(indices);
    slotContents.push_back(held);
    // Taken after the push, so the first call is number 0, which is how stateAfter, stopCall and
    // failingCall count.
    const int call = int(calls.size()) - 1;
    if (stateAfter.count(call)) state = stateAfter[call];
    // The call still completes and marks its image, so the loop itself has to discard a finished
    // result once the flag is up.
    if (call == stopCall && stop) *stop = 1;
    if (call == failingCall) {
      error = QUtils::makeError("DenoiserImpl::denoise", 1, "Image not denoised: %s", "OpenCL failed");
      return;
    }
    // Only slot 0 is changed. If the loop later passed a denoised image as a neighbour, its slot
    // would hold 100 or more instead of the file index, and the slotContents comparison would show
    // it.
    const int c = images[0]->findChannel(kColour);
    if (c >= 0) denoisetest::fill(*images[0], c, [&](int, int, int) { return float(100 + frameIndices[0]); });
  }
  // Goes through denoise as a single image with index 0, so both entry points fill the same
  // records.
  void denoiseSingle(QUtils::ErrorChain& error, const DenoiseParams& params, QUtils::QLRegionData* image) override {
    const int zero = 0;
    denoise(error, params, 1, &image, &zero);
  }
  int getState() override { return state; }
  // Milliseconds: the loop reports this value as "1.500000s".
  int64_t getTotalTime() override { return 1500; }

  std::vector<std::vector<int>> calls;
  std::vector<std::vector<int>> slotContents;
  int state = 0;
  std::map<int, int> stateAfter;  // call index -> state after that call
  // Calls count from 0, so -1 here and in stopCall matches none of them.
  int failingCall = -1;
  int stopCall = -1;  // the window goes away during this call
  // Points at the app's own flag and is not owned. While it is null, stopCall has no effect.
  std::atomic<int>* stop = nullptr;
};

// Writes one 4 x 2 frame whose colour is value everywhere, with a noise level unless told not to.
void writeFrame(const std::string& path, float value, bool noiseLevel = true) {
  // The colour is listed first and so becomes channel 0, the index the fill below relies on.
  std::vector<denoisetest::ChannelSpec> channels = {{2, kColour, "RGB color"}};
  if (noiseLevel) channels.push_back({1, 142, "noiseLevel"});
  auto region = denoisetest::makeRegion(4, 2, channels);
  denoisetest::fill(*region, 0, [&](int, int, int) { return value; });
  // A fatal assertion in a helper leaves only the helper; the calling test records the failure and
  // carries on.
  ASSERT_TRUE(denoisetest::writeRegion(path, *region)) << path;
}

// An app set up for one run over the files matching pattern, with the recording engine and
// progress sink in place. The file list is made in the constructor, so files must exist before a
// Loop is built, and outputs written by run() do not join its list.
struct Loop {
  explicit Loop(const std::string& pattern, int frameBlend = 1) {
    app->init();
    app->display = 0;
    app->params.resultIntoColour = 1;
    app->params.progress = &progress;
    app->files.findFiles(pattern.c_str());
    // Frame indices in the recorded calls are positions in this sorted list, not the numbers in
    // the file names.
    app->files.sort();
    app->sequence = app->files.size() > 1;
    // With one match there is no sequence, so blending is off even though frameBlend defaults to
    // 1.
    app->frameBlend = app->sequence ? frameBlend : 0;
    // The app takes ownership here. The raw pointer stays usable for inspecting the records only
    // as long as the app keeps this engine.
    app->engine.reset(engine);
  }
  int run() { return denoiseFrames(*app); }
  // Replaces the app's frame list. An empty one filters nothing, so every listed file is
  // processed.
  void setFrames(const std::vector<int>& frames) {
    app->frames.setCount(int(frames.size()));
    for (size_t i = 0; i < frames.size(); ++i) app->frames[int(i)] = frames[i];
  }

  std::unique_ptr<DenoiseApp> app = std::make_unique<DenoiseApp>();
  RecordingProgress progress;
  // Handed to app->engine in the constructor, so it must not be deleted here.
  RecordingEngine* engine = new RecordingEngine;
};

// Builds a name with a four-digit number: name(1) is "s_0001.qlimg". Its output is name(1,
// "s_denoised_"), because in a sequence the suffix goes in front of the frame number.
std::string name(int i, const char* stem = "s_", const char* ext = ".qlimg") {
  char text[64];
  std::snprintf(text, sizeof text, "%s%04d%s", stem, i, ext);
  return text;
}

bool exists(const std::string& path) { return QUtils::uniFileExists(path.c_str()); }

// The directory iterator gives no particular order, so callers that compare the result must sort
// it.
std::vector<std::string> folderEntries(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
  return names;
}

}  // namespace

// Files are written in reverse to show that creation order does not matter. Slot 0 is the frame
// being denoised, followed by its neighbours in ascending position, cut off at the ends of the
// list: with a blend of 2, frame 1 would reach from -1 to 3 and gets {1, 0, 2, 3}. Each file's
// colour is its index, so the slot contents must equal the indices.
TEST(FrameLoop, NeighboursByPositionInTheSortedList) {
  QUtilsTest::ScratchFolder folder;
  for (int i = 4; i >= 0; --i) writeFrame(folder / name(i), float(i));
  // Four question marks match the inputs but not the longer s_denoised_ names, so the later loops
  // over this folder do not pick up the outputs of this one.
  Loop loop(folder / "s_????.qlimg", 2);
  EXPECT_EQ(loop.run(), 0);
  const std::vector<std::vector<int>> expected = {{0, 1, 2}, {1, 0, 2, 3}, {2, 0, 1, 3, 4}, {3, 1, 2, 4}, {4, 2, 3}};
  EXPECT_EQ(loop.engine->calls, expected);
  EXPECT_EQ(loop.engine->slotContents, expected);
  EXPECT_EQ(loop.app->done.load(), 1);
  for (int i = 0; i < 5; ++i) {
    QUtils::QLRegionData written;
    ASSERT_TRUE(readImageFile(nullptr, (folder / name(i, "s_denoised_")).c_str(), &written)) << i;
    // The engine's mark of 100 plus the index proves that the file holds slot 0's result and not a
    // copy of the input.
    EXPECT_EQ(firstColour(written), float(100 + i));
  }
  EXPECT_EQ(loop.progress.count("Denoising took: 1.500000s"), 5);
  EXPECT_EQ(loop.app->failedFrames, 0);
  EXPECT_EQ(loop.app->cancelled, 0);

  // Zero and negative blends both mean no neighbours.
  for (int blend : {0, -3}) {
    Loop alone(folder / "s_????.qlimg", blend);
    alone.run();
    EXPECT_EQ(alone.engine->calls, (std::vector<std::vector<int>>{{0}, {1}, {2}, {3}, {4}})) << blend;
  }
}

// The list selects by the number in the file name, while the calls hold positions: a_0004, a_0005,
// a_0006 and beauty sort to 0, 1, 2 and 3. Listing 5 therefore denoises position 1, and its
// neighbours 0 and 2 are still used although 4 and 6 are not listed. A duplicate does not repeat a
// frame, and numbers without a file, such as -1 and 9, are ignored.
TEST(FrameLoop, FrameListSelectsFilesNotNeighbours) {
  struct Case {
    std::vector<int> frames;
    std::vector<std::vector<int>> calls;
  } cases[] = {
      {{5}, {{1, 0, 2}}},
      {{5, 5}, {{1, 0, 2}}},
      {{0}, {{3, 2}}},
      {{-1, 4, 6, 9}, {{0, 1}, {2, 1, 3}}},
      {{}, {{0, 1}, {1, 0, 2}, {2, 1, 3}, {3, 2}}},
  };
  for (const Case& c : cases) {
    QUtilsTest::ScratchFolder folder;
    for (int i = 4; i <= 6; ++i) writeFrame(folder / name(i, "a_"), float(i));
    // A name without digits counts as frame 0, which is why the list {0} selects this file, at
    // position 3.
    writeFrame(folder / "beauty.qlimg", 0);
    Loop loop(folder / "*.qlimg");
    loop.setFrames(c.frames);
    EXPECT_EQ(loop.run(), 0);
    EXPECT_EQ(loop.engine->calls, c.calls) << testing::PrintToString(c.frames);
    for (const std::vector<int>& call : c.calls) {
      const char* written[] = {"a_denoised_0004.qlimg", "a_denoised_0005.qlimg", "a_denoised_0006.qlimg",
                               "beauty_denoised.qlimg"};
      EXPECT_TRUE(exists(folder / written[call[0]])) << written[call[0]];
    }
    // Four inputs plus one output per call, so nothing else may be left in the folder. The list
    // {-1, 4, 6, 9} gives two calls and six entries.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 4 + long(c.calls.size()));
  }
}

TEST(FrameLoop, OpenCLSuffixFollowsTheStateBeforeEachFrame) {
  QUtilsTest::ScratchFolder folder;
  for (int i = 0; i < 3; ++i) writeFrame(folder / name(i), float(i));
  // The digit after "s_" keeps the s_denoised_ outputs out of the pattern when a folder is used
  // again.
  Loop loop(folder / "s_0*.qlimg");
  loop.app->openclMode = 1;
  loop.engine->state = 1;
  // The change comes during call 1, after that frame's output name was settled, so frame 1 keeps
  // the _ocl suffix and frame 2 is the first without it.
  loop.engine->stateAfter[1] = 2;  // frame 1 falls back to the CPU
  EXPECT_EQ(loop.run(), 0);
  EXPECT_TRUE(exists(folder / name(0, "s_denoised_ocl_")));
  EXPECT_TRUE(exists(folder / name(1, "s_denoised_ocl_")));
  EXPECT_TRUE(exists(folder / name(2, "s_denoised_")));
  EXPECT_FALSE(exists(folder / name(2, "s_denoised_ocl_")));

  QUtilsTest::ScratchFolder cpu;
  writeFrame(cpu / "one.exr", 1);
  Loop forced(cpu / "one.exr");
  forced.engine->state = 1;  // mode 0 never names OpenCL
  forced.run();
  EXPECT_TRUE(exists(cpu / "one_denoised.exr"));
}

// A missing noise level ends the whole run with result 1: frames 0 and 1 are already written,
// frame 2 fails, and frame 3 is not tried although it is intact. The done flag is set on this path
// too. With thresholdSet the same files all pass.
TEST(FrameLoop, MissingNoiseLevelStopsTheRun) {
  QUtilsTest::ScratchFolder folder;
  for (int i = 0; i < 4; ++i) writeFrame(folder / name(i), float(i), i != 2);
  Loop loop(folder / "s_0*.qlimg", 0);
  EXPECT_EQ(loop.run(), 1);
  EXPECT_EQ(loop.engine->calls.size(), 2u);
  EXPECT_TRUE(exists(folder / name(1, "s_denoised_")));
  EXPECT_FALSE(exists(folder / name(2, "s_denoised_")));
  EXPECT_FALSE(exists(folder / name(3, "s_denoised_")));
  EXPECT_TRUE(loop.progress.has("Input image does not contain a noise level render element; use the -threshold "
                                "option to manually specify average image noise level"));
  EXPECT_EQ(loop.app->done.load(), 1);
  EXPECT_EQ(loop.app->failedFrames, 1);

  Loop withThreshold(folder / "s_0*.qlimg", 0);
  withThreshold.app->thresholdSet = 1;
  EXPECT_EQ(withThreshold.run(), 0);
  EXPECT_EQ(withThreshold.engine->calls.size(), 4u);
}

TEST(FrameLoop, UnreadableInputsEndTheLoop) {
  QUtilsTest::ScratchFolder folder;
  writeFrame(folder / name(0), 0);
  writeFrame(folder / name(2), 2);
  std::filesystem::create_directory(folder / name(1));  // a folder that matches the pattern
  {
    // Without neighbours, frame 0 is finished before position 1 is read, so one call is recorded.
    Loop loop(folder / "s_0*.qlimg", 0);
    EXPECT_EQ(loop.run(), 1);
    EXPECT_EQ(loop.engine->calls.size(), 1u);
    EXPECT_FALSE(exists(folder / name(2, "s_denoised_")));
    EXPECT_EQ(loop.app->failedFrames, 1);
  }
  // The broken file as a neighbour of the first frame stops before that frame is denoised.
  Loop neighbour(folder / "s_0*.qlimg", 1);
  EXPECT_EQ(neighbour.run(), 1);
  EXPECT_TRUE(neighbour.engine->calls.empty());
  EXPECT_EQ(neighbour.app->done.load(), 1);
  EXPECT_EQ(neighbour.app->failedFrames, 1);
}

// A frame whose channel data fails its checksum is refused by the threaded reader as by the
// sequential one: the loop ends before denoising it and writes nothing for it.
TEST(FrameLoop, DamagedChannelDataEndsTheLoop) {
  QUtilsTest::ScratchFolder folder;
  writeFrame(folder / name(0), 0);
  std::string bytes = QUtilsTest::ScratchFolder::readFile(folder / name(0));
  const QlimgWalk::File walked = QlimgWalk::walk(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  size_t checksum = 0;
  // Keeps the offset of the last byte of the last matching record. Zero means that none was found,
  // which the assertion below catches before a wrong byte is changed.
  for (const QlimgWalk::Record& r : walked.records)
    if (r.id >= 258 && r.id <= 261) checksum = size_t(r.offset) + r.size - 1;
  ASSERT_GT(checksum, 0u);
  // XOR with a nonzero value always changes the byte, and the file keeps its length, so this is
  // not a truncated file.
  bytes[checksum] = char(bytes[checksum] ^ 0x5a);
  QUtilsTest::ScratchFolder::writeFile(folder / name(0), bytes);
  Loop loop(folder / "s_0*.qlimg", 0);
  EXPECT_EQ(loop.run(), 1);
  EXPECT_TRUE(loop.engine->calls.empty());
  // The reader's reason follows the name.
  EXPECT_TRUE(loop.progress.has("Error reading raw image file name \"" + folder / name(0) + "\": "));
  EXPECT_TRUE(loop.progress.has("compressed pixel data damaged (it does not inflate)"));
  EXPECT_FALSE(exists(folder / name(0, "s_denoised_")));
}

// Three cases that do not end the loop, unlike a failed read: run() returns 0 each time. An output
// skipped because it exists is no failure, whereas a frame that could not be denoised or written
// adds one to failedFrames.
TEST(FrameLoop, SkippedAndUnwrittenOutputs) {
  QUtilsTest::ScratchFolder folder;
  for (int i = 0; i < 3; ++i) writeFrame(folder / name(i), float(i));
  QUtilsTest::ScratchFolder::writeFile(folder / name(1, "s_denoised_"), "keep");
  Loop skip(folder / "s_0*.qlimg", 0);
  skip.app->skipExisting = 1;
  EXPECT_EQ(skip.run(), 0);
  EXPECT_EQ(skip.engine->calls, (std::vector<std::vector<int>>{{0}, {2}}));
  EXPECT_TRUE(skip.progress.has("Output file \"" + folder / name(1, "s_denoised_") + "\" exists, skipping."));
  EXPECT_EQ(QUtilsTest::ScratchFolder::readFile(folder / name(1, "s_denoised_")), "keep");
  EXPECT_EQ(skip.app->failedFrames, 0);

  // Removes the first run's outputs, so that the checks below see only what the second run writes.
  std::filesystem::remove(folder / name(0, "s_denoised_"));
  std::filesystem::remove(folder / name(2, "s_denoised_"));
  Loop failing(folder / "s_0*.qlimg", 0);
  failing.engine->failingCall = 0;
  EXPECT_EQ(failing.run(), 0);
  EXPECT_EQ(failing.engine->calls.size(), 3u);
  EXPECT_FALSE(exists(folder / name(0, "s_denoised_")));
  EXPECT_TRUE(failing.progress.has("Output \"" + folder / name(0, "s_denoised_") +
                                   "\" not written: Image not denoised: OpenCL failed"));
  // Without skipExisting an existing output is overwritten.
  EXPECT_NE(QUtilsTest::ScratchFolder::readFile(folder / name(1, "s_denoised_")), "keep");
  EXPECT_TRUE(exists(folder / name(2, "s_denoised_")));
  EXPECT_EQ(failing.app->failedFrames, 1);

  // An output name taken by a folder cannot be written; the other frames still are.
  std::filesystem::remove(folder / name(1, "s_denoised_"));
  std::filesystem::remove(folder / name(2, "s_denoised_"));
  std::filesystem::create_directory(folder / name(1, "s_denoised_"));
  Loop unwritable(folder / "s_0*.qlimg", 0);
  EXPECT_EQ(unwritable.run(), 0);
  // The frame is still denoised, as the blocked name only shows when the output is written.
  EXPECT_EQ(unwritable.engine->calls.size(), 3u);
  EXPECT_TRUE(std::filesystem::is_directory(folder / name(1, "s_denoised_")));
  EXPECT_TRUE(exists(folder / name(0, "s_denoised_")));
  EXPECT_TRUE(exists(folder / name(2, "s_denoised_")));
  EXPECT_EQ(unwritable.app->failedFrames, 1);
}

TEST(FrameLoop, OutputNamesThatDoNotFitAreSkipped) {
  QUtilsTest::ScratchFolder folder;
  // Two folder levels of 200 characters, because common file systems limit a single name to 255
  // bytes.
  const std::string deep = folder / (std::string(200, 'd') + "/" + std::string(200, 'e'));
  // Keeps the count of x characters below positive. The subtraction is unsigned and would wrap to
  // a huge length if deep were longer than 503.
  ASSERT_LT(deep.size(), 480u);
  std::filesystem::create_directories(deep);
  const std::string longName = deep + "/s_" + std::string(511 - 8 - deep.size(), 'x') + "_0001.qlimg";
  ASSERT_GT(longName.size() + 9, 511u);
  writeFrame(longName, 1);
  writeFrame(deep + "/s_0002.qlimg", 2);
  Loop loop(deep + "/s_*.qlimg", 1);
  EXPECT_EQ(loop.run(), 0);
  EXPECT_TRUE(loop.progress.has("Output name for \"" + longName + "\" is too long, file skipped"));
  // The long name is refused before its frame is denoised, so the only call is for s_0002.
  EXPECT_EQ(loop.engine->calls.size(), 1u);
  EXPECT_TRUE(exists(deep + "/s_denoised_0002.qlimg"));
  EXPECT_EQ(loop.app->failedFrames, 1);
}

// The window closed while a frame is denoised: that frame and the later ones are not written.
TEST(FrameLoop, StoppedByTheWindowIsCancelled) {
  struct Case {
    int stopCall;  // -1: before the first file
    // Number of outputs expected. With stopCall 1, frame 0 is written, frame 1 is denoised but
    // dropped, and frame 2 is not started, which gives 1.
    int written;
  } cases[] = {{-1, 0}, {0, 0}, {1, 1}, {2, 2}};
  for (const Case& c : cases) {
    QUtilsTest::ScratchFolder folder;
    for (int i = 0; i < 3; ++i) writeFrame(folder / name(i), float(i));
    Loop loop(folder / "s_0*.qlimg", 0);
    loop.engine->stop = &loop.app->stop;
    loop.engine->stopCall = c.stopCall;
    if (c.stopCall < 0) loop.app->stop = 1;
    EXPECT_EQ(loop.run(), 0);
    EXPECT_EQ(loop.app->cancelled, 1) << c.stopCall;
    EXPECT_EQ(loop.app->failedFrames, 0) << c.stopCall;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(exists(folder / name(i, "s_denoised_")), i < c.written) << c.stopCall << " " << i;
    // The time is reported only for frames that are written, so the interrupted one leaves no such
    // line.
    EXPECT_EQ(loop.progress.count("Denoising took: "), c.written) << c.stopCall;
    EXPECT_EQ(loop.progress.count("Denoising cancelled"), 1) << c.stopCall;
  }
}

TEST(FrameLoop, NoEngineDoesNothing) {
  QUtilsTest::ScratchFolder folder;
  writeFrame(folder / name(0), 0);
  Loop loop(folder / "s_0*.qlimg");
  // Frees the recording engine, so loop.engine must not be used from here on.
  loop.app->engine.reset();
  EXPECT_EQ(loop.run(), 0);
  EXPECT_FALSE(exists(folder / name(0, "s_denoised_")));
}

// Reading the next file while an output is written gives what reading one after the other gives:
// the same calls, slot contents, messages in the same order, output bytes and failures, also when
// the next file is damaged, filtered out, skipped, or the output just written.
TEST(FrameLoop, ReadingAheadMatchesOneAfterTheOther) {
  struct Case {
    const char* label;
    const char* ext;
    int frameBlend;
    std::vector<int> frames;
    int damaged;             // file index cut or corrupted, -1 none
    bool skipExisting;       // with the output of frame 2 there already
    bool outputIsNextInput;  // an extra input named as frame 1's output
  } cases[] = {
      {"qlimg", ".qlimg", 0, {}, -1, false, false},
      {"exr with neighbours", ".exr", 1, {}, -1, false, false},
      {"damaged qlimg next", ".qlimg", 0, {}, 2, false, false},
      {"cut exr next", ".exr", 1, {}, 2, false, false},
      {"frame list", ".qlimg", 1, {0, 2, 3}, -1, false, false},
      {"skip existing", ".exr", 0, {}, -1, true, false},
      {"output is the next input", ".qlimg", 0, {}, -1, false, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> logs[2], outputs[2];
    std::vector<std::vector<int>> calls[2], contents[2];
    int results[2] = {}, failed[2] = {};
    // Runs the case in a fresh folder, first with overlapReads 0 and then with 1. The first run is
    // the reference for the second.
    for (int overlap = 0; overlap < 2; ++overlap) {
      QUtilsTest::ScratchFolder folder;
      // Frame 1's output sorts right after frame 1 when there is no frame 2.
      for (int i = 0; i < (c.outputIsNextInput ? 2 : 4); ++i) writeFrame(folder / name(i, "s_", c.ext), float(i));
      // This input sorts third and holds 9 until frame 1's output replaces it with 101. Reading it
      // too early would put 9 in the slot, and the contents of the two runs would differ.
      if (c.outputIsNextInput) writeFrame(folder / name(1, "s_denoised_", c.ext), 9.0f);
      // The pattern below matches this placeholder too, so it is also listed as the last input.
      if (c.skipExisting) QUtilsTest::ScratchFolder::writeFile(folder / name(2, "s_denoised_", c.ext), "keep");
      if (c.damaged >= 0) {
        const std::string path = folder / name(c.damaged, "s_", c.ext);
        std::string bytes = QUtilsTest::ScratchFolder::readFile(path);
        if (std::string(c.ext) == ".exr") {
          bytes.resize(bytes.size() * 2 / 3);
        } else {
          const QlimgWalk::File walked = QlimgWalk::walk(std::vector<uint8_t>(bytes.begin(), bytes.end()));
          for (const QlimgWalk::Record& r : walked.records)
            if (r.id >= 258 && r.id <= 261) bytes[size_t(r.offset) + r.size - 1] ^= char(0x5a);
        }
        QUtilsTest::ScratchFolder::writeFile(path, bytes);
      }
      Loop loop(folder / (std::string("s_*") + c.ext), c.frameBlend);
      loop.app->overlapReads = overlap;
      loop.app->skipExisting = c.skipExisting;
      loop.setFrames(c.frames);
      results[overlap] = loop.run();
      failed[overlap] = loop.app->failedFrames;
      calls[overlap] = loop.engine->calls;
      contents[overlap] = loop.engine->slotContents;
      const std::string root = folder.path();
      for (const RecordingProgress::Line& line : loop.progress.lines) {
        std::string text = line.text;
        // The two runs use different folders, so the path is replaced before the messages are
        // compared.
        for (size_t at; (at = text.find(root)) != std::string::npos;) text.replace(at, root.size(), "DIR");
        logs[overlap].push_back(std::to_string(line.level) + " " + text);
      }
      std::vector<std::string> names = folderEntries(root);
      std::sort(names.begin(), names.end());
      for (const std::string& n : names)
        if (n.find("denoised") != std::string::npos)
          outputs[overlap].push_back(n + ": " + QUtilsTest::ScratchFolder::readFile(folder / n));
    }
    SCOPED_TRACE(c.label);
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(failed[1], failed[0]);
    EXPECT_EQ(calls[1], calls[0]);
    EXPECT_EQ(contents[1], contents[0]);
    EXPECT_EQ(logs[1], logs[0]);
    EXPECT_EQ(outputs[1], outputs[0]);
    // Two runs that wrote nothing would also compare equal.
    EXPECT_FALSE(outputs[0].empty());
    if (c.damaged >= 0) {
      EXPECT_EQ(results[1], 1);
      // File 2 is damaged. With a blend of 1, frame 1 already needs it as a neighbour, so only
      // frame 0 is denoised; without blending, frames 0 and 1 both are.
      EXPECT_EQ(calls[1].size(), size_t(c.frameBlend ? 1 : 2));
      // The failed read is reported after the frame before it was written.
      const auto took = std::find_if(logs[1].begin(), logs[1].end(),
                                     [](const std::string& l) { return l.find("Denoising took") != std::string::npos; });
      const auto error = std::find_if(logs[1].begin(), logs[1].end(), [](const std::string& l) {
        return l.find("raw image file name") != std::string::npos;
      });
      EXPECT_TRUE(took < error);
      // If the error line were absent, the iterator would be the end and the order check above
      // would pass anyway.
      EXPECT_NE(error, logs[1].end());
    }
  }
}
