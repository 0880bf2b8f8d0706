// Reading render images into regions and writing the denoised colour as a new file.
// ctest-labels: threads
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <Imath/half.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "denoisetestsupport.h"
#include "io/renderimageio.h"
#include "qlimgwalk.h"
#include "recordingcallback.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/parallelfor.h"
#include "qutils/threadmanager.h"
#include "renderimage/RIFile.h"
#include "renderimage/exr/ExrFile.h"
#include "core/tests/support/scratchfolder.h"

using denoisetest::at;
using denoisetest::fill;
using denoisetest::makeRegion;
using denoisetest::RecordingProgress;
using denoisetest::writeRegion;

namespace {

// Builds the input shared by most tests here: one-float noise levels, three-float colour and
// normals. The values come from a congruential generator with the fixed seed 7, so two calls with
// the same size give equal regions and a failure repeats. Unsigned wrap-around is part of the
// generator. Dropping the low 8 bits leaves 24, which a float holds exactly, so the values lie in
// [0, 1); the first is 4006077 / 16777216, about 0.239.
std::unique_ptr<QUtils::QLRegionData> noisyRegion(int w, int h) {
  auto region = makeRegion(w, h, {{1, 142, "noiseLevel"}, {2, 126, "RGB color"}, {5, -1, "worldNormals"}});
  uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return float(seed >> 8) / 16777216.0f;
  };
  // The three channels draw from one running sequence, so they hold different values and a read
  // that mixes up channels does not compare equal.
  for (int channel = 0; channel < 3; ++channel) fill(*region, channel, [&](int, int, int) { return next(); });
  return region;
}

// Lists whatever the folder holds, in no fixed order, so a temporary file left under another name
// shows up as well. The folder must exist, or the iterator throws.
std::vector<std::string> folderEntries(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) names.push_back(entry.path().filename());
  return names;
}

}  // namespace

TEST(RenderImageIO, FormatFollowsTheExtension) {
  // The ending counts in any case, but only at the very end of the name: "beauty.exr.qlimg" ends
  // in something else, "beauty.exrx" merely begins alike, and in "shots.exr/beauty" the dot
  // belongs to the folder. A null name is an ordinary "no".
  struct Case {
    const char* name;
    bool exr;
  } cases[] = {{"beauty.exr", true}, {"beauty.EXR", true},       {"beauty.Exr", true},
               {"beauty.exr.qlimg", false}, {"beauty", false}, {"shots.exr/beauty", false},
               {"beauty.exrx", false}, {nullptr, false}};
  // Streaming a null char pointer is undefined, so the message puts a word in its place.
  for (const Case& c : cases) EXPECT_EQ(hasExrExtension(c.name), c.exr) << (c.name ? c.name : "null");
}

TEST(RenderImageIO, QlimgOutputHoldsOnlyTheColour) {
  QUtilsTest::ScratchFolder folder;
  auto region = noisyRegion(13, 7);
  RecordingProgress progress;
  // A name without an extension has to give the same format as ".qlimg".
  for (const char* name : {"beauty.qlimg", "beauty"}) {
    const std::string path = folder / name;
    QUtils::ErrorChain e = writeImageFile(&progress, region.get(), path.c_str());
    ASSERT_FALSE(e.isError()) << name;
    QlimgWalk::File file = QlimgWalk::walk(QlimgWalk::readFile(path));
    ASSERT_TRUE(file.magicOk) << name;
    EXPECT_TRUE(file.stop.empty()) << file.stop;
    int channelRecords = 0, regionRecords = 0;
    for (const QlimgWalk::Record& r : file.records) {
      // Record 262 carries the channel list. The region has three channels, but a single entry may
      // reach the file: the colour, with id 126 and type 2, three floats per pixel.
      if (r.id == 262) {
        ++channelRecords;
        auto entries = QlimgWalk::channelEntries(r);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name, "RGB color");
        EXPECT_EQ(entries[0].id, 126u);
        EXPECT_EQ(entries[0].type, 2u);
      }
      // Record 265 holds five ints, the last two being the width 13 and height 7. They are copied
      // out with memcpy because the payload is plain bytes, and the size is asserted first so that
      // the copy stays inside it.
      if (r.id == 265) {
        ++regionRecords;
        ASSERT_EQ(r.payload.size(), 20u);
        int values[5];
        std::memcpy(values, r.payload.data(), 20);
        EXPECT_EQ(values[0], 0);
        EXPECT_EQ(values[1], 0);
        EXPECT_EQ(values[2], 0);
        EXPECT_EQ(values[3], 13);
        EXPECT_EQ(values[4], 7);
      }
    }
    // The checks inside the loop pass silently if a record is absent, so the counts have to prove
    // that both were there, once each.
    EXPECT_EQ(channelRecords, 1);
    EXPECT_EQ(regionRecords, 1);
  }
  EXPECT_TRUE(progress.has("Writing image file \""));
  // One recorder serves both names, hence two success lines.
  EXPECT_EQ(progress.count("File written successfully."), 2);
}

TEST(RenderImageIO, FailedWritesLeaveNothingUnderTheName) {
  QUtilsTest::ScratchFolder folder;
  // 300 x 200 pixels of three components make 360000 bytes as halves and 720000 as floats. Noise
  // hardly compresses, so either format runs far past the 4 KiB limit set below.
  auto region = noisyRegion(300, 200);
  // The two formats notice the failure at different points, one while writing data and the other
  // on closing, so heading and wording differ; the error number 27 is the same.
  struct Case {
    const char *name, *heading, *reason;
  } cases[] = {{"out.qlimg", "Error writing image data: (", "(27) File too large"},
               {"out.exr", "Error closing file: (", "(27: File too large)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder / c.name;
    // A child whose files may not grow beyond 4 KiB makes a real failing write.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // By default, crossing the file size limit kills the process with SIGXFSZ. With the signal
      // ignored, the write call returns an error instead, which is the path under test.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {4096, 4096};
      // The hard limit is lowered too, and an ordinary process cannot raise it again. Setting it
      // in the child keeps the test process and its later tests unaffected.
      setrlimit(RLIMIT_FSIZE, &limit);
      // The child's memory is its own after the fork, so what it records never reaches the parent.
      // It judges the messages itself and passes the verdict on as exit status; _exit skips the
      // exit handlers and destructors inherited from the test process.
      RecordingProgress progress;
      QUtils::ErrorChain e = writeImageFile(&progress, region.get(), path.c_str());
      // The system's error with its text.
      _exit(e.isError() && progress.has(c.heading) && progress.has(c.reason) ? 3 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 3 stands for an error with both the heading and the reason recorded; if any of these is
    // missing the child returns 0.
    EXPECT_EQ(WEXITSTATUS(status), 3);
    // Neither a partial file under the requested name nor a temporary one beside it may remain.
    EXPECT_TRUE(folderEntries(folder.path()).empty());
  }

  RecordingProgress progress;
  // None of the parent folders exist, so this fails on creating the file, before any data is
  // written.
  const std::string missing = folder / "no/such/folder/out.qlimg";
  QUtils::ErrorChain e = writeImageFile(&progress, region.get(), missing.c_str());
  EXPECT_TRUE(e.isError());
  EXPECT_TRUE(progress.has("Error creating file: ("));
  EXPECT_TRUE(progress.has("(2): No such file or directory"));
  EXPECT_FALSE(progress.has("File written successfully."));
}

TEST(RenderImageIO, MissingInputIsReportedAndLeavesTheRegion) {
  QUtilsTest::ScratchFolder folder;
  auto region = noisyRegion(4, 3);
  // A sample from the last pixel of the colour channel, compared after the failed reads to show
  // that the region kept its old contents.
  const float kept = at(*region, 1, 3, 2, 1);
  RecordingProgress progress;
  // The third name is the folder itself: it exists, yet must be reported like a file that cannot
  // be opened. The message is matched with its name, so lines recorded for an earlier name cannot
  // satisfy a later round.
  for (const std::string& name : {folder / "missing.qlimg", folder / "missing.exr", folder.path()}) {
    EXPECT_FALSE(readImageFile(&progress, name.c_str(), region.get()));
    EXPECT_TRUE(progress.has("Could not open raw image file name \"" + name + "\": ")) << name;
  }
  // The system's error with its text.
  EXPECT_TRUE(progress.has("(2): No such file or directory"));
  EXPECT_TRUE(progress.has("Failed to open EXR file (2: No such file or directory)"));
  EXPECT_EQ(region->channels.count, 3);
  EXPECT_EQ(at(*region, 1, 3, 2, 1), kept);
}

TEST(RenderImageIO, QlimgFilesReadBackIntoTheRegion) {
  QUtilsTest::ScratchFolder folder;
  auto source = noisyRegion(37, 11);
  // Neither name ends in ".exr", so both must go to the qlimg reader, even the one with ".exr" in
  // the middle.
  for (const char* name : {"beauty.exr.qlimg", "beauty"}) {
    const std::string path = folder / name;
    RIFile file;
    // An aspect of 1.25 is exact in binary, which allows the plain equality check after reading.
    ASSERT_TRUE(writeRegion(file, path, *source, 1.25f)) << name;

    QUtils::QLRegionData region;
    RecordingProgress progress;
    float aspect = 0.0f;
    ASSERT_TRUE(readImageFile(&progress, path.c_str(), &region, &aspect)) << name;
    EXPECT_TRUE(progress.has("Reading file \"" + path + "\""));
    EXPECT_TRUE(progress.has("File read successfully."));
    EXPECT_EQ(aspect, 1.25f);
    ASSERT_EQ(region.channels.count, 3);
    EXPECT_EQ(region.getWidth(), 37);
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_STREQ(region.channels[channel].name, source->channels[channel].name);
      // Four bytes per float: the noise level has 4 bytes per pixel and so one float, the colour
      // 12 and so three.
      const int floats = source->channels[channel].buffer->bytesPerPixel / 4;
      // k runs over the pixels row by row; with a width of 37, k = 40 is x = 3, y = 1.
      for (int k = 0; k < 37 * 11; ++k)
        for (int c = 0; c < floats; ++c)
          ASSERT_EQ(at(region, channel, k % 37, k / 37, c), at(*source, channel, k % 37, k / 37, c)) << name;
    }
  }
  // A cut-off file is an error, not a crash.
  const std::string whole = QUtilsTest::ScratchFolder::readFile(folder / "beauty");
  // Half of a file known to read well, so the missing end is the only reason for the failure.
  QUtilsTest::ScratchFolder::writeFile(folder / "cut.qlimg", whole.substr(0, whole.size() / 2));
  QUtils::QLRegionData region;
  RecordingProgress progress;
  EXPECT_FALSE(readImageFile(&progress, (folder / "cut.qlimg").c_str(), &region));
}

TEST(RenderImageIO, ExrNamesInAnyCaseReadAsOpenExr) {
  QUtilsTest::ScratchFolder folder;
  auto source = noisyRegion(21, 9);
  for (const char* name : {"beauty.EXR", "beauty.Exr"}) {
    const std::string path = folder / name;
    // The file is written by ExrFile directly, so the odd spelling of the extension matters only
    // to the read, where it has to select the OpenEXR reader.
    ExrFile file(0);
    ASSERT_TRUE(writeRegion(file, path, *source, 1.0f)) << name;

    QUtils::QLRegionData region;
    RecordingProgress progress;
    ASSERT_TRUE(readImageFile(&progress, path.c_str(), &region)) << name;
    EXPECT_TRUE(progress.has("File read successfully."));
    EXPECT_EQ(region.getWidth(), 21);
    EXPECT_EQ(region.getHeight(), 9);
    // The colour is found by its id, since its position in the region read need not be the
    // source's index 1.
    const int colour = region.findChannel(126);
    ASSERT_GE(colour, 0) << name;
    // Exact equality also demands full float precision in the file; rounding to half would change
    // most of these 24-bit values.
    for (int k = 0; k < 21 * 9; ++k)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(at(region, colour, k % 21, k / 21, c), at(*source, 1, k % 21, k / 21, c)) << name;
  }
}

TEST(RenderImageIO, ExrOutputHoldsTheColourAsHalfBGR) {
  QUtilsTest::ScratchFolder folder;
  auto region = noisyRegion(13, 7);
  const std::string path = folder / "beauty.exr";
  RecordingProgress progress;
  ASSERT_FALSE(writeImageFile(&progress, region.get(), path.c_str()).isError());
  EXPECT_TRUE(progress.has("File written successfully."));

  Imf::InputFile file(path.c_str());
  std::vector<std::string> names;
  // OpenEXR keeps the channel list sorted by name, so the walk yields B, G, R whatever order they
  // were inserted in.
  for (auto c = file.header().channels().begin(); c != file.header().channels().end(); ++c) {
    names.push_back(c.name());
    EXPECT_EQ(c.channel().type, Imf::HALF) << c.name();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B", "G", "R"}));
  // The data window includes both corners, so 13 x 7 pixels end at (12, 6).
  const Imath::Box2i window = file.header().dataWindow();
  EXPECT_EQ(window, Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(12, 6)));
  std::vector<half> pixels(13 * 7 * 3);
  Imf::FrameBuffer frame;
  const char* components[] = {"R", "G", "B"};
  // Each slice starts at its own component of the first pixel and steps 6 bytes per pixel and 78
  // per row, so the three channels interleave as R, G, B in one buffer.
  for (int c = 0; c < 3; ++c)
    frame.insert(components[c], Imf::Slice(Imf::HALF, reinterpret_cast<char*>(&pixels[c]), 3 * sizeof(half),
                                           13 * 3 * sizeof(half)));
  file.setFrameBuffer(frame);
  // Both scan line numbers are inclusive: 0 to 6 are the seven rows.
  file.readPixels(0, 6);
  // The source value goes through the same rounding to half before comparing, so only a wrong
  // pixel or a different rounding shows up.
  for (int k = 0; k < 13 * 7; ++k)
    for (int c = 0; c < 3; ++c)
      ASSERT_EQ(float(pixels[k * 3 + c]), float(half(at(*region, 1, k % 13, k / 13, c)))) << k << " " << c;
}

TEST(RenderImageIO, CallbackBuildsTheChannelTable) {
  QUtils::QLRegionData region;
  ReadRegionDataCb callback(&region);
  // Counts outside the accepted range return 0 and valid calls return 1. A negative count and one
  // of 4097 are both refused.
  EXPECT_EQ(callback.setChannelCount(-1), 0);
  EXPECT_EQ(callback.setChannelCount(4097), 0);
  EXPECT_EQ(callback.setImageSize(4, 2, 1.5f), 1);
  EXPECT_EQ(callback.pixelAspect, 1.5f);
  ASSERT_EQ(callback.setChannelCount(4), 1);
  // The mask flag depends on the exact spelling: "bloomidmask" differs only in case and must stay
  // unflagged.
  const char* names[] = {"BloomIDMask", "GlareIDMask", "bloomidmask", "RGB color"};
  // Ids run from 126 to 129, so the last channel must end up with 129.
  for (int i = 0; i < 4; ++i) callback.addChannel(i, 2, 126 + i, names[i]);
  callback.addChannel(9, 2, 5, "BloomIDMask");  // outside the table: ignored
  const int flagged[] = {1, 1, 0, 0};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ((region.channels[i].flags & QUtils::ChannelFlags::IdMask) != 0, flagged[i] == 1) << names[i];
  EXPECT_EQ(region.getWidth(), 4);
  EXPECT_EQ(region.channels[3].id, 129);
}

TEST(RenderImageIO, ChannelDataArrivesFromSeveralThreads) {
  constexpr int kChannels = 40, kW = 64, kH = 48;
  QUtils::QLRegionData region;
  ReadRegionDataCb callback(&region);
  callback.setImageSize(kW, kH, 1.0f);
  callback.setChannelCount(kChannels);
  // There is one lock per channel, so threads delivering to different channels need not wait for
  // each other.
  EXPECT_EQ(callback.channelLockCount, kChannels);
  // Odd channels get type 1 with one float, even ones type 2 with three; processIndex derives its
  // float count by the same rule, and the two must stay in step.
  for (int i = 0; i < kChannels; ++i) callback.addChannel(i, i % 2 ? 1 : 2, 200 + i, "element");

  // Every channel delivered in four bands, bands of different channels at once.
  struct Deliver : QUtils::MultiThreadedFor {
    // Each index stands for one band of one channel: index 85 is channel 5, band 2. Neighbouring
    // indices belong to different channels, which makes simultaneous deliveries to different
    // channels likely.
    int processIndex(int index, std::atomic<int>*, int, int) override {
      const int channel = index % kChannels, band = index / kChannels;
      const int floats = channel % 2 ? 1 : 3;
      // The buffer is local to the call, so the jobs share nothing but the callback. It holds one
      // band, 64 x 12 = 768 pixels.
      QUtils::ChunkedBuffer pixels(4 * floats, 0x2000000);
      pixels.allocate(kW * kH / 4, 4 * floats, 0x2000000, kW);
      // The value encodes the channel and the pixel's index in the whole image: band 2 starts at
      // 1536, so its first pixel in channel 5 holds 501536. The largest value, 3903071, is below
      // 2^24 and therefore exact in a float.
      for (int k = 0; k < kW * kH / 4; ++k)
        for (int c = 0; c < floats; ++c)
          reinterpret_cast<float*>(pixels.element(k))[c] = float(channel * 100000 + band * kW * kH / 4 + k);
      callback->writePixels(&pixels, kW * kH / 4, channel, 0, band * kH / 4, kW, kH / 4, 0, 0);
      return 0;
    }
    // Not owned; it must be set before run, since the jobs use it without a check.
    ReadRegionDataCb* callback;
  } job;
  job.callback = &callback;
  QUtils::ThreadManager* manager = QUtils::newThreadManager();
  job.run(manager, kChannels * 4, 4, nullptr, 0);
  QUtils::deleteThreadManager(manager);

  // The step of 37 shares no factor with the width of 64, so the 84 samples per channel touch
  // every column and all four bands.
  for (int channel = 0; channel < kChannels; ++channel)
    for (int k = 0; k < kW * kH; k += 37)
      ASSERT_EQ(at(region, channel, k % kW, k / kW), float(channel * 100000 + k)) << channel << " " << k;
}

namespace {

using Bytes = std::vector<uint8_t>;

// The raw bytes of n floats counting up from start, so a pixel's value tells its place in the
// record it came from.
Bytes floatBytes(int n, float start) {
  Bytes out(size_t(n) * 4);
  for (int i = 0; i < n; ++i) {
    const float v = start + float(i);
    std::memcpy(out.data() + 4 * i, &v, 4);
  }
  return out;
}

// A 4 x 3 image whose list has `count` channels and entries for 0 ("depth", one float) and 1
// ("RGB color"), both filled whole; then the channel data records given.
Bytes smallImage(uint32_t count, const std::vector<std::pair<std::vector<uint32_t>, Bytes>>& extra) {
  // Two entries of 80 bytes. Each begins with index, type and id as 32-bit values and has its name
  // at byte 16, so the second name sits at 80 + 16 = 96; the zero fill ends the names.
  Bytes list(160, 0);
  const uint32_t entries[2][3] = {{0, 1, 143}, {1, 2, 126}};
  for (int i = 0; i < 2; ++i) std::memcpy(list.data() + 80 * i, entries[i], 12);
  std::memcpy(list.data() + 16, "depth", 5);
  std::memcpy(list.data() + 96, "RGB color", 9);
  // The count is written as given while the list keeps its two entries, so a count of 3 announces
  // a channel that is never described. In the data records the first parameter is the pixel type,
  // followed by x, y, width and height, with the channel index last.
  ritest::Builder b;
  b.rec(256, {4, 3, 0})
      .rec(262, {count, 80}, list)
      .rec(260, {1, 0, 0, 4, 3, 0, 0, 0}, ritest::deflate(floatBytes(12, 0.0f)))
      .rec(258, {2, 0, 0, 4, 3, 0, 0, 1}, ritest::deflate(floatBytes(36, 50.0f)));
  // Type 2 goes into record 258 and anything else into 260, matching the two whole-image records
  // above.
  for (const auto& [p, payload] : extra) b.rec(p[0] == 2 ? 258 : 260, p, ritest::deflate(payload));
  return b.b;
}

// Picks the lines with levels from 10000 to 19999, in the order they were reported, so tests can
// compare the complete list and notice an extra warning too.
std::vector<std::string> warnings(const RecordingProgress& progress) {
  std::vector<std::string> out;
  for (const RecordingProgress::Line& line : progress.lines)
    if (line.level >= 10000 && line.level < 20000) out.push_back(line.text);
  return out;
}

}  // namespace

// Channel data the region cannot hold whole is warned about, naming the channel; what lies inside
// the image of a listed channel is still read.
TEST(RenderImageIO, DroppedChannelDataIsWarnedAbout) {
  QUtilsTest::ScratchFolder folder;
  const std::string path = folder / "in.qlimg";
  const std::string q = "\"" + path + "\": pixel data of ";
  std::vector<std::pair<std::vector<uint32_t>, Bytes>> unlisted;
  // 25 unlisted channels, 10 to 34, are more than get a line each: the first twenty are named and
  // the other five appear only as a number in a closing line.
  for (uint32_t i = 10; i < 35; ++i) unlisted.push_back({{1, 0, 0, 1, 1, 0, 0, i}, floatBytes(1, 0.0f)});
  std::vector<std::string> twentyLines;
  for (int i = 10; i < 30; ++i)
    twentyLines.push_back(q + "channel " + std::to_string(i) + ", which is not in the channel list, ignored");
  twentyLines.push_back("\"" + path + "\": 5 more channel data records outside the image or the channel list");
  struct Case {
    const char* name;
    Bytes file;
    std::vector<std::string> warnings;
  };
  // Records dropped for the same reason on the same channel share one line, which gives the
  // position of the last one and the count: the pair at 4, 0 and -3, -2 is reported as -3, -2 with
  // "(2 records)". The parameters are unsigned, so -3u carries the bit pattern of the signed -3.
  const std::vector<Case> cases = {
      {"whole", smallImage(2, {}), {}},
      {"index beyond the list",
       smallImage(2, {{{1, 0, 0, 1, 1, 0, 0, 5}, floatBytes(1, 0.0f)}}),
       {q + "channel 5, which is not in the channel list, ignored"}},
      {"index the list counts but never describes",
       smallImage(3, {{{1, 0, 0, 4, 3, 0, 0, 2}, floatBytes(12, 0.0f)}}),
       {q + "channel 2, which is not in the channel list, ignored"}},
      {"partly outside",
       smallImage(2, {{{1, 2, 1, 4, 4, 0, 0, 0}, floatBytes(16, 100.0f)}}),
       {q + "channel 0 \"depth\" at 2, 1 (4 x 4) lies partly outside the 4 x 3 image, clipped"}},
      {"wholly outside, twice",
       smallImage(2, {{{1, 4, 0, 2, 2, 0, 0, 0}, floatBytes(4, 100.0f)},
                      {{1, -3u, -2u, 2, 2, 0, 0, 0}, floatBytes(4, 100.0f)}}),
       {q + "channel 0 \"depth\" at -3, -2 (2 x 2) lies outside the 4 x 3 image, ignored (2 records)"}},
      {"pixels of another size",
       smallImage(2, {{{1, 0, 0, 4, 3, 0, 0, 1}, floatBytes(12, 100.0f)}}),
       {q + "channel 1 \"RGB color\" has 4 bytes per pixel, its type 12 bytes, ignored"}},
      {"many channels not listed", smallImage(2, unlisted), twentyLines},
  };
  for (const Case& c : cases) {
    QUtilsTest::ScratchFolder::writeFile(path, std::string(c.file.begin(), c.file.end()));
    QUtils::QLRegionData region;
    RecordingProgress progress;
    // Dropped data is only a warning; the read as a whole still succeeds.
    ASSERT_TRUE(readImageFile(&progress, path.c_str(), &region)) << c.name;
    EXPECT_EQ(warnings(progress), c.warnings) << c.name;
    EXPECT_TRUE(progress.has("File read successfully.")) << c.name;
    // The listed channels keep what the whole records and the overlap hold.
    const bool clipped = std::string(c.name) == "partly outside";
    // In the whole image a depth pixel holds y * 4 + x, so (1, 1) is 5; it lies left of the
    // clipped record and never changes. That record starts at (2, 1) with 100, and (3, 2) is its
    // second pixel in its second row: 100 + 4 + 1 = 105 instead of 11.
    EXPECT_EQ(at(region, 0, 1, 1), 5.0f) << c.name;
    EXPECT_EQ(at(region, 0, 2, 1), clipped ? 100.0f : 6.0f) << c.name;
    EXPECT_EQ(at(region, 0, 3, 2), clipped ? 105.0f : 11.0f) << c.name;
    // Float 11 * 3 + 2 = 35 of the colour record, which starts at 50. The record with the wrong
    // pixel size must not have touched it.
    EXPECT_EQ(at(region, 1, 3, 2, 2), 50.0f + 35.0f) << c.name;
  }
}

// A failed read names the file and gives the reader's reason; a line too long for the sink is cut,
// not lost.
TEST(RenderImageIO, ReadFailuresCarryTheReadersReason) {
  QUtilsTest::ScratchFolder folder;
  // Two folder names of 200 characters make the path, and with it the message, very long, while
  // each name stays within the usual limit of 255.
  const std::string deep = folder / (std::string(200, 'd') + "/" + std::string(200, 'e'));
  std::filesystem::create_directories(deep);
  for (const std::string& path : {folder / "damaged.qlimg", deep + "/damaged.qlimg"}) {
    // Twenty bytes of value 7 are no valid compressed stream, so the record is found but its
    // pixels cannot be unpacked.
    const Bytes file = ritest::Builder().rec(260, {1, 0, 0, 3, 2}, Bytes(20, 7)).b;
    QUtilsTest::ScratchFolder::writeFile(path, std::string(file.begin(), file.end()));
    QUtils::QLRegionData region;
    RecordingProgress progress;
    EXPECT_FALSE(readImageFile(&progress, path.c_str(), &region));
    const std::string start = "Error reading raw image file name \"" + path + "\": [";
    ASSERT_TRUE(progress.has(start)) << progress.joined();
    // With the long path the end of the line is cut off, so only its beginning can be checked
    // there.
    if (path.size() < 300)
      EXPECT_TRUE(progress.has("] Record 260 (channel 0 data) at offset 32: compressed pixel data damaged (it does "
                               "not inflate)"))
          << progress.joined();
    EXPECT_FALSE(progress.has("File read successfully."));
  }

  // OpenEXR: an intact header with its pixel data cut off.
  auto source = noisyRegion(64, 48);
  const std::string exr = folder / "cut.exr";
  ExrFile writer(0);
  ASSERT_TRUE(writeRegion(writer, exr, *source, 1.0f));
  const std::string whole = QUtilsTest::ScratchFolder::readFile(exr);
  // The header sits at the front and survives; the noise takes up the bulk of the file, so the cut
  // falls in the pixel data.
  QUtilsTest::ScratchFolder::writeFile(exr, whole.substr(0, whole.size() * 2 / 3));
  QUtils::QLRegionData region;
  RecordingProgress progress;
  EXPECT_FALSE(readImageFile(&progress, exr.c_str(), &region));
  const std::string start = "Error reading raw image file name \"" + exr + "\": ";
  // The wording comes from the OpenEXR library, so the test asks only for some text after the
  // prefix. Finding start with rfind at position 0 means "begins with".
  bool reason = false;
  for (const RecordingProgress::Line& line : progress.lines)
    reason |= line.text.rfind(start, 0) == 0 && line.text.size() > start.size();
  EXPECT_TRUE(reason) << progress.joined();
}

namespace {

// A w x h OpenEXR file of the named channels, FLOAT unless given HALF or UINT; channel c holds
// base + 1000 c + the pixel index.
void writeExrChannels(const std::string& path, int w, int h,
                      const std::vector<std::pair<std::string, Imf::PixelType>>& channels, float base) {
  Imf::Header header(w, h);
  for (const auto& [name, type] : channels) header.channels().insert(name, Imf::Channel(type));
  // Each pixel gets a 4-byte cell whatever its channel type, so one stride fits all slices. The
  // planes are sized up front and never grow, which keeps the pointers given to the frame buffer
  // valid.
  std::vector<std::vector<uint32_t>> planes(channels.size(), std::vector<uint32_t>(size_t(w) * h));
  Imf::FrameBuffer frame;
  for (size_t c = 0; c < channels.size(); ++c) {
    for (int k = 0; k < w * h; ++k) {
      const float v = base + 1000.0f * float(c) + float(k);
      // A half fills only the low 16 bits of its cell, where a little-endian machine finds them at
      // the cell's address. Halves above 2048 cannot hold every integer, so those channels store
      // rounded values.
      if (channels[c].second == Imf::FLOAT) std::memcpy(&planes[c][size_t(k)], &v, 4);
      else if (channels[c].second == Imf::HALF) planes[c][size_t(k)] = half(v).bits();
      else planes[c][size_t(k)] = uint32_t(v);
    }
    frame.insert(channels[c].first, Imf::Slice(channels[c].second, reinterpret_cast<char*>(planes[c].data()), 4,
                                               size_t(w) * 4));
  }
  // The file is complete only once this object is destroyed at the end of the function; it is
  // declared after planes and so goes first.
  Imf::OutputFile file(path.c_str(), header, 1);
  file.setFrameBuffer(frame);
  file.writePixels(h);
}

}  // namespace

// The denoiser's region takes the OpenEXR reader's pixels straight into its channels: what it
// holds is what a callback taking them channel by channel holds, components without a channel
// zero also where the region's memory held another image before, "A" in all three of Alpha's.
TEST(RenderImageIO, ExrReadsIntoTheRegionAsThroughPixelCalls) {
  QUtilsTest::ScratchFolder folder;
  const int w = 37, h = 11;
  const std::string before = folder / "before.exr", path = folder / "groups.exr";
  // The first image has the same size and large values, so a component left over from it would be
  // far from zero.
  writeExrChannels(before, w, h,
                   {{"depth", Imf::FLOAT}, {"spec", Imf::FLOAT}, {"N.X", Imf::FLOAT}, {"N.Y", Imf::FLOAT},
                    {"N.Z", Imf::FLOAT}, {"R", Imf::FLOAT}, {"G", Imf::FLOAT}, {"B", Imf::FLOAT}},
                   5.0e4f);
  // Groups with gaps: depth has only Z, spec only G, and N lacks Z. The channel order sets the
  // values, so "A" as channel 0 holds 1 + k.
  writeExrChannels(path, w, h,
                   {{"A", Imf::FLOAT}, {"B", Imf::FLOAT}, {"G", Imf::FLOAT}, {"R", Imf::HALF}, {"depth.Z", Imf::FLOAT},
                    {"spec.G", Imf::HALF}, {"N.X", Imf::FLOAT}, {"N.Y", Imf::FLOAT}, {"Z", Imf::FLOAT},
                    {"id", Imf::UINT}},
                   1.0f);

  // The same callback without stores of its own takes the pixels by writePixels.
  struct ByPixelCalls : ReadRegionDataCb {
    using ReadRegionDataCb::ReadRegionDataCb;
    QUtils::ChunkedBuffer* channelStore(int, int, int, int) override { return nullptr; }
  };
  QUtils::QLRegionData viaCalls;
  {
    ByPixelCalls callback(&viaCalls);
    ExrFile reader(1);
    ASSERT_FALSE(reader.Open(path.c_str(), nullptr).isError());
    ASSERT_EQ(reader.Read(callback), 0);
    reader.Close();
    EXPECT_TRUE(callback.dropped.empty());
  }

  // Both files are read into the same region on purpose: the second read meets memory that still
  // holds the first image.
  QUtils::QLRegionData region;
  ASSERT_TRUE(readImageFile(nullptr, before.c_str(), &region));
  ASSERT_TRUE(readImageFile(nullptr, path.c_str(), &region));
  ASSERT_EQ(region.channels.count, viaCalls.channels.count);
  ASSERT_EQ(region.channels.count, 6);  // Alpha, RGB, depth, spec, N, Z
  EXPECT_EQ(region.getWidth(), w);
  EXPECT_EQ(region.getHeight(), h);
  for (int i = 0; i < region.channels.count; ++i) {
    SCOPED_TRACE(region.channels[i].name);
    EXPECT_STREQ(region.channels[i].name, viaCalls.channels[i].name);
    EXPECT_EQ(region.channels[i].type, viaCalls.channels[i].type);
    EXPECT_EQ(region.channels[i].id, viaCalls.channels[i].id);
    // Comparing bytes covers all components and exact bit patterns; the size check keeps two
    // equally short buffers from passing.
    const std::vector<uint8_t> bytes = ritest::channelBytes(region, i);
    EXPECT_EQ(bytes.size(), size_t(w) * h * size_t(QUtils::bytesPerChannelType(region.channels[i].type)));
    EXPECT_EQ(bytes, ritest::channelBytes(viaCalls, i));
  }
  const int depth = region.findChannelByName("depth"), alpha = region.findChannelByName("Alpha");
  ASSERT_GE(depth, 0);
  ASSERT_GE(alpha, 0);
  for (int k = 0; k < w * h; ++k) {
    // The file gives depth only its third component, so the first has to be cleared.
    EXPECT_EQ(at(region, depth, k % w, k / w, 0), 0.0f) << k;
    for (int c = 0; c < 3; ++c) EXPECT_EQ(at(region, alpha, k % w, k / w, c), 1.0f + float(k)) << k;
  }
}

// A read that fails part way leaves no channel with pixels it did not get.
TEST(RenderImageIO, ExrReadCutShortKeepsNoHalfFilledChannel) {
  QUtilsTest::ScratchFolder folder;
  const std::string path = folder / "cut.exr";
  writeExrChannels(path, 64, 200, {{"B", Imf::FLOAT}, {"G", Imf::FLOAT}, {"R", Imf::FLOAT}, {"noiseLevel", Imf::FLOAT}},
                   1.0f);
  // The chunk table stays whole; the pixel data of the later chunks does not inflate.
  std::string bytes = QUtilsTest::ScratchFolder::readFile(path);
  // Overwriting instead of cutting keeps the file length and the chunk offsets valid, so the first
  // chunks decode and the failure comes in the middle of the pixels.
  for (size_t k = bytes.size() * 3 / 5; k < bytes.size(); ++k) bytes[k] = char(k * 7);
  QUtilsTest::ScratchFolder::writeFile(path, bytes);
  QUtils::QLRegionData region;
  RecordingProgress progress;
  EXPECT_FALSE(readImageFile(&progress, path.c_str(), &region));
  EXPECT_TRUE(progress.has("Error reading raw image file name \"" + path + "\": ")) << progress.joined();
  // Channels that had already received rows from the good chunks must give up their buffers as
  // well.
  for (int i = 0; i < region.channels.count; ++i) EXPECT_EQ(region.channels[i].buffer, nullptr) << i;
}
