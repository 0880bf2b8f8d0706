// The OpenEXR render image reader: channel grouping, call order, pixels against OpenEXR's own
// reading, data windows, files of the public tools and damaged files.
#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfThreading.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/tests/support/scratchfolder.h"
#include "exrtestsupport.h"
#include "image/exr/tests/exrcrafted.h"
#include "renderimage/exr/ExrFile.h"

using ExrTest::Recorder;

namespace {

// One channel for writeFile, which derives the stored values from the entry's position in the
// list.
struct ExrChannel {
  const char* name;
  Imf::PixelType type;
};

// Results are multiples of 0.25, which these image sizes keep exact in float: c 1, x 2, y 3 gives
// 1 + 0.5 + 6 = 7.5. Half rounds the larger ones, since its step is already 0.5 from 512 up. x and
// y count from the data window's corner, not in file coordinates.
float sampleValue(int c, int x, int y) { return float(c + 1) * 0.5f + float(x) * 0.25f + float(y) * 2.0f; }

// A scan-line file of the channels; channel c holds sampleValue (c, x, y) over the data window.
void writeFile(const std::string& path, const std::vector<ExrChannel>& channels, Imath::Box2i window,
               Imf::Compression compression = Imf::ZIP_COMPRESSION) {
  // Both corners belong to the window, so 0 to 3 by 0 to 2 is 4 x 3 pixels.
  const int w = window.max.x - window.min.x + 1, h = window.max.y - window.min.y + 1;
  Imf::Header header(window, window, 1.0f, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y, compression);
  // Storage for each pixel type, of which a channel uses the one matching its type. The frame
  // buffer keeps pointers into these vectors, so they must stay in place until writePixels is
  // done.
  std::vector<std::vector<float>> floats(channels.size());
  std::vector<std::vector<uint32_t>> ints(channels.size());
  std::vector<std::vector<Imath::half>> halves(channels.size());
  Imf::FrameBuffer frame;
  for (size_t c = 0; c < channels.size(); ++c) {
    header.channels().insert(channels[c].name, Imf::Channel(channels[c].type));
    floats[c].resize(size_t(w) * h);
    ints[c].resize(size_t(w) * h);
    halves[c].resize(size_t(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        floats[c][size_t(y * w + x)] = sampleValue(int(c), x, y);
        // UINT channels hold x + y instead of sampleValue.
        ints[c][size_t(y * w + x)] = uint32_t(x + y);
        halves[c][size_t(y * w + x)] = Imath::half(sampleValue(int(c), x, y));
      }
    if (channels[c].type == Imf::UINT)
      frame.insert(channels[c].name, Imf::Slice::Make(Imf::UINT, ints[c].data(), window));
    else if (channels[c].type == Imf::HALF)
      frame.insert(channels[c].name, Imf::Slice::Make(Imf::HALF, halves[c].data(), window));
    else
      frame.insert(channels[c].name, Imf::Slice::Make(Imf::FLOAT, floats[c].data(), window));
  }
  Imf::OutputFile out(path.c_str(), header);
  out.setFrameBuffer(frame);
  out.writePixels(h);
}

// The channel as OpenEXR reads it into floats.
std::vector<float> readChannel(const std::string& path, const char* name) {
  Imf::InputFile in(path.c_str());
  Imath::Box2i dw = in.header().dataWindow();
  std::vector<float> out(size_t(dw.max.x - dw.min.x + 1) * size_t(dw.max.y - dw.min.y + 1));
  Imf::FrameBuffer frame;
  // Asking for FLOAT makes OpenEXR widen half channels, so the tests can compare the result with
  // the reader's floats by plain equality.
  frame.insert(name, Imf::Slice::Make(Imf::FLOAT, out.data(), dw));
  in.setFrameBuffer(frame);
  in.readPixels(dw.min.y, dw.max.y);
  return out;
}

// Reads with a fresh ExrFile and answers the code of Read, or -2 when Open already failed, which
// keeps the two kinds of failure apart.
int readFile(const std::string& path, Recorder& recorder) {
  ExrFile file(1);
  QUtils::ErrorChain e = file.Open(path.c_str(), nullptr);
  if (e.isError()) return -2;
  int result = file.Read(recorder);
  file.Close();
  return result;
}

class ExrReader : public ::testing::Test {
 protected:
  // More than one thread, so that OpenEXR may decode in its thread pool during these tests.
  void SetUp() override { Imf::setGlobalThreadCount(2); }
  QUtilsTest::ScratchFolder dir;
};

// 4 x 3 pixels, as the maximum corner is included.
const Imath::Box2i kSmall(Imath::V2i(0, 0), Imath::V2i(3, 2));

// Each case writes its channels to a small file and compares the "add" calls the recorder saw.
// Such a string holds index, type, id and name: "add 1 2 126 RGB" is the second element, of type 2
// with id 126.
TEST_F(ExrReader, GroupsChannelsIntoRenderElements) {
  struct Case {
    std::vector<ExrChannel> channels;
    std::vector<std::string> adds;
  };
  const Imf::PixelType H = Imf::HALF, F = Imf::FLOAT, U = Imf::UINT;
  // Rules the cases pin down: alpha is an element of its own ahead of RGB; channels without a
  // prefix, even X and Y, form the element RGB, while a bare Z gets id 117; "depth.Z" gets the
  // general id 1000; a group with a single channel has type 1; UINT channels make no element.
  const std::vector<Case> cases = {
      {{{"A", H}, {"B", H}, {"G", H}, {"R", H}}, {"add 0 2 125 Alpha", "add 1 2 126 RGB"}},
      {{{"N.X", F}, {"N.Y", F}, {"N.Z", F}}, {"add 0 5 1000 N"}},
      {{{"X", F}, {"Y", F}}, {"add 0 3 126 RGB"}},
      {{{"Z", F}}, {"add 0 1 117 Z"}},
      {{{"depth.Z", F}}, {"add 0 1 1000 depth"}},
      {{{"G", H}}, {"add 0 1 126 RGB"}},
      {{{"id", U}, {"mask", F}}, {"add 0 1 1000 mask"}},
      {{{"diffuse.B", H}, {"diffuse.G", H}, {"diffuse.R", H}, {"uv.X", F}, {"uv.Y", F}, {"worldNormals.X", F}},
       {"add 0 2 1000 diffuse", "add 1 3 1000 uv", "add 2 1 145 worldNormals"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string path = dir / ("g" + std::to_string(i) + ".exr");
    writeFile(path, cases[i].channels, kSmall);
    Recorder r;
    ASSERT_EQ(readFile(path, r), 0);
    std::vector<std::string> adds;
    // The recorder also notes size, count and pixels calls, which are of no interest here.
    for (const std::string& c : r.calls)
      if (c.rfind("add ", 0) == 0) adds.push_back(c);
    EXPECT_EQ(adds, cases[i].adds);
  }
}

// Compares the complete call sequence first, then the pixel values of each element.
TEST_F(ExrReader, CallOrderAndPixels) {
  const std::string path = dir / "order.exr";
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(639, 479));
  writeFile(path, {{"A", Imf::HALF}, {"B", Imf::FLOAT}, {"G", Imf::FLOAT}, {"R", Imf::FLOAT}, {"depth.Z", Imf::FLOAT},
                   {"G2.G", Imf::HALF}},
            window, Imf::PIZ_COMPRESSION);
  Recorder r;
  ASSERT_EQ(readFile(path, r), 0);
  // The byte counts below are 12 per pixel for three floats and 4 for one: 307200 pixels give
  // 3686400 and 1228800. Alpha is a single half channel in the file but is handed over as three
  // floats.
  const int n = 640 * 480;
  // Size comes first, then the count, then the adds, and pixels only after the last add, so a
  // callback knows the whole layout before any data arrives.
  EXPECT_EQ(r.calls, (std::vector<std::string>{
                         "size 640 480 1", "count 4", "add 0 2 125 Alpha", "add 1 2 126 RGB", "add 2 1 1000 G2",
                         "add 3 1 1000 depth", "pixels 0 " + std::to_string(n * 12) + " 0 0 640 480 0 0",
                         "pixels 1 " + std::to_string(n * 12) + " 0 0 640 480 0 0",
                         "pixels 2 " + std::to_string(n * 4) + " 0 0 640 480 0 0",
                         "pixels 3 " + std::to_string(n * 4) + " 0 0 640 480 0 0"}));
  // The reference is OpenEXR's own reading rather than sampleValue, because A is stored as half
  // and its larger values are rounded.
  std::vector<float> a = readChannel(path, "A"), red = readChannel(path, "R"), blue = readChannel(path, "B");
  for (int i = 0; i < n; ++i) {
    // The one alpha value is repeated in all three slots.
    for (int k = 0; k < 3; ++k) ASSERT_EQ(r.pixels[0][size_t(i) * 3 + size_t(k)], a[size_t(i)]) << i;
    ASSERT_EQ(r.pixels[1][size_t(i) * 3 + 0], red[size_t(i)]) << i;
    ASSERT_EQ(r.pixels[1][size_t(i) * 3 + 2], blue[size_t(i)]) << i;
    ASSERT_EQ(r.pixels[2][size_t(i)], 0.0f) << i;  // only component 2 named: reads as zeros
    // "depth.Z" is expected as zeros too: it names the third component, while a type 1 element
    // carries one float. A bare Z does deliver its values, as DataWindowOffsetLandsAtOrigin
    // checks.
    ASSERT_EQ(r.pixels[3][size_t(i)], 0.0f) << i;
  }
}

// One object reading files of other sizes and groups, with its group buffers kept between reads
// or freed once handed over, reads as a fresh object, zero groups included.
TEST_F(ExrReader, OneObjectReadsFilesOfOtherShapes) {
  const std::string big = dir / "big.exr", wide = dir / "wide.exr", wide2 = dir / "wide2.exr",
                    small = dir / "small.exr";
  writeFile(big, {{"A", Imf::HALF}, {"B", Imf::FLOAT}, {"G", Imf::FLOAT}, {"R", Imf::FLOAT}},
            Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(639, 479)));
  // 701 x 10 after 640 x 480: longer rows, fewer of them and other groups, so buffers shaped for
  // the file before do not fit this one.
  writeFile(wide, {{"depth.Z", Imf::FLOAT}, {"N.X", Imf::FLOAT}, {"N.Y", Imf::FLOAT}, {"N.Z", Imf::FLOAT}},
            Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(700, 9)));
  // Blocks of the last shape that hold no whole number of these rows.
  writeFile(wide2, {{"depth.Z", Imf::FLOAT}, {"N.X", Imf::FLOAT}, {"N.Y", Imf::FLOAT}, {"N.Z", Imf::FLOAT}},
            Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(698, 11)));
  // A 5 x 3 image away from the origin. Its lone G is an element that reads as zeros, so pixels
  // left over from a larger file would show up there.
  writeFile(small, {{"G", Imf::HALF}, {"Z", Imf::FLOAT}}, Imath::Box2i(Imath::V2i(10, 20), Imath::V2i(14, 22)));
  for (bool keep : {true, false}) {
    // The same object serves all seven reads of a round; only the flag differs between the two
    // rounds.
    ExrFile file(1);
    file.setKeepReadBuffers(keep);
    // The order covers growing, shrinking and, with big twice in a row, an unchanged shape.
    for (const std::string& path : {big, wide, wide2, small, big, big, small}) {
      SCOPED_TRACE(path + (keep ? " kept" : " freed"));
      Recorder kept, fresh;
      ASSERT_FALSE(file.Open(path.c_str(), nullptr).isError());
      ASSERT_EQ(file.Read(kept), 0);
      file.Close();
      // The reference comes from an object that has read nothing before. Calls and pixels must
      // both agree, which catches stale sizes as well as stale values.
      ASSERT_EQ(readFile(path, fresh), 0);
      EXPECT_EQ(kept.calls, fresh.calls);
      EXPECT_EQ(kept.pixels, fresh.pixels);
    }
  }
}

// File pixel (10, 20) has to arrive as element 0. sampleValue counts from the window's corner, so
// the loop can use the plain indices of a 5 x 3 image.
TEST_F(ExrReader, DataWindowOffsetLandsAtOrigin) {
  const std::string path = dir / "offset.exr";
  const Imath::Box2i window(Imath::V2i(10, 20), Imath::V2i(14, 22));
  writeFile(path, {{"Z", Imf::FLOAT}}, window);
  Recorder r;
  ASSERT_EQ(readFile(path, r), 0);
  EXPECT_EQ(r.calls.front(), "size 5 3 1");
  ASSERT_EQ(r.pixels.size(), 1u);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(r.pixels[0][size_t(y * 5 + x)], sampleValue(0, x, y));
}

// Writes seven channels with ExrFile(0) and reads them back with ExrFile(1). Each entry is type,
// id and name, and the list position is the first argument of defaultValue.
TEST_F(ExrReader, WriterRoundTrip) {
  std::vector<ExrTest::Channel> channels = {{2, 126, "RGB color"}, {2, 125, "Alpha"}, {1, 117, "depth"},
                                            {5, 145, "worldNormals"}, {3, 1000, "uv"}, {4, 1000, "id"},
                                            {6, 1000, "f4"}};
  auto region = ExrTest::makeRegion(6, 5, channels, ExrTest::defaultValue);
  const std::string path = dir / "round.exr";
  {
    ExrFile file(0);
    // The size is given before the channels, and the channels before the region. Close is checked
    // as well, since finishing the file can fail after a region was accepted.
    file.Create(path.c_str(), nullptr);
    file.WriteHeader(17);
    file.WTResolution(6, 5, 1.0f);
    ASSERT_FALSE(file.WTChannelInfo(region.get()).isError());
    ASSERT_FALSE(file.WTRegion(region.get(), -1, 0, 0).isError());
    ASSERT_FALSE(file.Close().isError());
  }
  Recorder r;
  ASSERT_EQ(readFile(path, r), 0);
  std::vector<std::string> adds;
  for (const std::string& c : r.calls)
    if (c.rfind("add ", 0) == 0) adds.push_back(c);
  // The elements come back regrouped, not in the order written. "RGB color" returns as "RGB"
  // because its file channels are plain R, G and B, and the only depth channel returns as "Z". The
  // four components of "f4" split into a three-component element and "f4.A", and the type 4
  // channel "id" yields no element.
  EXPECT_EQ(adds, (std::vector<std::string>{"add 0 2 125 Alpha", "add 1 2 126 RGB", "add 2 1 117 Z",
                                            "add 3 1 1000 f4.A", "add 4 2 1000 f4", "add 5 3 1000 uv",
                                            "add 6 5 145 worldNormals"}));
  // Read and written positions differ, so each line pairs them: element 1 with channel 0, 6 with
  // 3, 2 with 2, 3 and 4 with 6, and 5 with 4. The factor on i is the element's floats per pixel.
  // Alpha, element 0, is not compared.
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 6; ++x) {
      size_t i = size_t(y * 6 + x);
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(r.pixels[1][i * 3 + size_t(k)], ExrTest::defaultValue(0, x, y, k));
        EXPECT_EQ(r.pixels[6][i * 3 + size_t(k)], ExrTest::defaultValue(3, x, y, k));
      }
      EXPECT_EQ(r.pixels[2][i], ExrTest::defaultValue(2, x, y, 0));
      EXPECT_EQ(r.pixels[3][i], ExrTest::defaultValue(6, x, y, 3));
      EXPECT_EQ(r.pixels[4][i * 3 + 2], ExrTest::defaultValue(6, x, y, 2));
      EXPECT_EQ(r.pixels[5][i * 2 + 1], ExrTest::defaultValue(4, x, y, 1));
    }
}

// Reads files made by command line tools. A case whose tool is not installed is skipped, so on a
// machine with none of them the test passes without reading any file.
TEST_F(ExrReader, FilesOfThePublicTools) {
  struct Case {
    const char* tool;
    std::string command;  // makes out.exr in the folder; %s stands for the folder
    std::vector<std::string> adds;
  };
  const std::string d = dir.path();
  // Inputs for exrmaketiled and exrmultipart below; the oiiotool cases create their own images.
  writeFile(d + "/src.exr", {{"B", Imf::HALF}, {"G", Imf::HALF}, {"R", Imf::HALF}}, kSmall);
  writeFile(d + "/other.exr", {{"Z", Imf::FLOAT}}, kSmall);
  std::vector<Case> cases;
  const std::pair<const char*, const char*> kinds[] = {
      {"half", "zip"}, {"half", "zips"}, {"half", "piz"}, {"half", "dwaa"}, {"float", "zip"}, {"uint32", "zip"}};
  // The uint32 file has to read without error yet give no elements, as UINT channels form none.
  for (const auto& [format, compression] : kinds)
    cases.push_back({"oiiotool",
                     std::string("oiiotool --create 8x6 4 --chnames R,G,B,N.X -d ") + format + " --compression " +
                         compression + " -o " + d + "/out.exr",
                     std::string(format) == "uint32" ? std::vector<std::string>{}
                                                     : std::vector<std::string>{"add 0 2 126 RGB", "add 1 1 1000 N"}});
  // 70 x 65 with 64 pixel tiles leaves edge tiles 6 pixels wide and 1 pixel high.
  cases.push_back({"oiiotool", "oiiotool --create 70x65 3 --chnames R,G,B --tile 64 64 -o " + d + "/out.exr",
                   {"add 0 2 126 RGB"}});
  cases.push_back({"exrmaketiled", "exrmaketiled " + d + "/src.exr " + d + "/out.exr", {"add 0 2 126 RGB"}});
  // other.exr is given first, and only its Z is expected: the RGB of the second part must not
  // appear.
  cases.push_back({"exrmultipart",
                   "exrmultipart -combine -i " + d + "/other.exr " + d + "/src.exr -o " + d + "/out.exr",
                   {"add 0 1 117 Z"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    if (!ExrTest::haveTool(c.tool)) continue;
    // Removes the output of the case before, so that a tool which writes nothing cannot pass with
    // an old file.
    std::filesystem::remove(d + "/out.exr");
    std::string text;
    ASSERT_TRUE(ExrTest::run(c.command, &text)) << text;
    Recorder r;
    ASSERT_EQ(readFile(d + "/out.exr", r), 0);
    std::vector<std::string> adds;
    for (const std::string& call : r.calls)
      if (call.rfind("add ", 0) == 0) adds.push_back(call);
    EXPECT_EQ(adds, c.adds);
  }
}

TEST_F(ExrReader, MissingAndDamagedFiles) {
  ExrFile file(1);
  QUtils::ErrorChain e = file.Open((dir / "missing.exr").c_str(), nullptr);
  EXPECT_EQ(e.getErrorCode(), -1);
  EXPECT_EQ(ExrTest::firstMessage(e),
            "Error opening OpenExr file: Failed to open EXR file (2: No such file or directory)");
  // Reading after the failed Open must answer -1 without a single callback.
  Recorder r;
  EXPECT_EQ(file.Read(r), -1);
  EXPECT_TRUE(r.calls.empty());

  const std::string good = dir / "good.exr";
  writeFile(good, {{"B", Imf::HALF}, {"G", Imf::HALF}, {"R", Imf::HALF}, {"Z", Imf::FLOAT}},
            Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(63, 47)));
  // The undamaged file as bytes, from which the damaged variants are made.
  const std::string bytes = QUtilsTest::ScratchFolder::readFile(good);
  std::vector<std::string> damaged;
  // Cut after 20 bytes, in the middle, and 10 bytes short of the end.
  for (size_t cut : {size_t(20), bytes.size() / 2, bytes.size() - 10}) damaged.push_back(bytes.substr(0, cut));
  // Sixteen bytes inverted in place, the length unchanged. Offset 8 is where the header attributes
  // begin, after the magic number and the version field; the other two places lie further into the
  // file.
  for (size_t at : {size_t(8), bytes.size() / 3, bytes.size() - 200}) {
    std::string flipped = bytes;
    for (size_t i = at; i < at + 16 && i < flipped.size(); ++i) flipped[i] = char(~flipped[i]);
    damaged.push_back(flipped);
  }
  // Indices 0 to 2 are the cut files, 3 to 5 the inverted ones.
  for (size_t i = 0; i < damaged.size(); ++i) {
    const std::string path = dir / ("bad" + std::to_string(i) + ".exr");
    QUtilsTest::ScratchFolder::writeFile(path, damaged[i]);
    Recorder rec;
    int result = readFile(path, rec);
    // Where the damage shows is left open: Open may refuse (-2), Read may fail (-1), or the
    // altered bytes may still decode (0). What matters is that the call returns with one of these
    // codes.
    EXPECT_TRUE(result == -1 || result == -2 || result == 0) << i;
  }
  // Cut in its chunks: the header reads, the chunk table points past the end, and the reader
  // keeps why.
  {
    const std::string path = dir / "half.exr";
    QUtilsTest::ScratchFolder::writeFile(path, bytes.substr(0, bytes.size() / 2));
    ExrFile half(1);
    ASSERT_FALSE(half.Open(path.c_str(), nullptr).isError());
    Recorder rec;
    EXPECT_EQ(half.Read(rec), -1);
    const std::string reason = ExrTest::firstMessage(half.lastReadError());
    // Only the start and one phrase are compared, which leaves the wording between them free to
    // change.
    EXPECT_EQ(reason.rfind("Error reading OpenExr file: ", 0), 0u) << reason;
    EXPECT_NE(reason.find("chunk offsets outside the file"), std::string::npos) << reason;
    EXPECT_STREQ(half.lastReadError().getRecord()->functionName, "ExrFileDataBase::read");
  }
  // No reason is left from a failed read once one succeeds, nor on a file never opened.
  {
    // One object goes through both outcomes: its Read fails before any Open, then succeeds on the
    // good file, after which the first reason must be gone.
    ExrFile again(1);
    Recorder rec;
    EXPECT_EQ(again.Read(rec), -1);
    EXPECT_EQ(ExrTest::firstMessage(again.lastReadError()), "Error reading OpenExr file: the file is not open");
    ASSERT_FALSE(again.Open(good.c_str(), nullptr).isError());
    EXPECT_EQ(again.Read(rec), 0);
    EXPECT_FALSE(again.lastReadError().isError());
  }
}

// Files of a few hundred bytes (beside their chunk tables) claiming 64 to 256 megapixels, every
// chunk at one block of ten bytes: refused before the callback hears of the image, so before any
// channel buffer is made, with the reason.
TEST_F(ExrReader, TinyFilesClaimingHugeFramesAreRefusedWithTheirReason) {
  // Each layout overwrites the same file, so the object of one round is closed before the next is
  // written.
  const std::string path = dir / "crafted.exr";
  for (const exrcraft::Layout& layout : exrcraft::everyContainer()) {
    SCOPED_TRACE(exrcraft::describe(layout));
    const std::vector<char> bytes = exrcraft::build(layout);
    QUtilsTest::ScratchFolder::writeFile(path, std::string(bytes.begin(), bytes.end()));
    ExrFile file(1);
    const QUtils::ErrorChain opened = file.Open(path.c_str(), nullptr);
    if (layout.deep && layout.tileSize > 0) {
      EXPECT_TRUE(opened.isError());  // OpenEXR reads no deep tiles as flat images
      continue;
    }
    ASSERT_FALSE(opened.isError());
    Recorder r;
    EXPECT_EQ(file.Read(r), -1);
    // No call at all, not even the size, which shows that the refusal comes before the callback
    // could allocate anything.
    EXPECT_TRUE(r.calls.empty());
    const std::string reason = ExrTest::firstMessage(file.lastReadError());
    // Only the prefix is compared, so the check holds whatever detail follows for a given
    // container.
    EXPECT_EQ(reason.rfind("Error reading OpenExr file: Invalid EXR file: ", 0), 0u) << reason;
    file.Close();
  }
}

// The pixel limit is asked with the data window's size before the callback hears of the image.
TEST_F(ExrReader, PixelLimitRefusesTheImageBeforeItsBuffers) {
  const std::string path = dir / "limit.exr";
  // 10 to 49 by 5 to 28 is 40 x 24 = 960 pixels, the number the limits below are set around.
  writeFile(path, {{"R", Imf::HALF}, {"G", Imf::HALF}, {"B", Imf::HALF}, {"noiseLevel", Imf::FLOAT}},
            Imath::Box2i(Imath::V2i(10, 5), Imath::V2i(49, 28)));
  const std::string tail = " pixels per load (QUTILS_MAX_IMAGE_PIXELS; 0: no limit)";
  // 959 is one pixel too few and refuses, 960 equals the image and passes, so the limit is
  // inclusive. 0 switches the limit off.
  for (auto [value, code] : {std::pair{"100", -1}, std::pair{"959", -1}, std::pair{"960", 0}, std::pair{"0", 0}}) {
    QUtilsTest::EnvGuard guard("QUTILS_MAX_IMAGE_PIXELS", value);
    ExrFile file(1);
    ASSERT_FALSE(file.Open(path.c_str(), nullptr).isError());
    Recorder r;
    EXPECT_EQ(file.Read(r), code) << value;
    // An accepted image has calls and no error, so the checks below do not apply to it.
    if (code == 0) continue;
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(ExrTest::firstMessage(file.lastReadError()),
              "Image of 40 x 24 pixels is larger than the limit of " + std::string(value) + tail);
    file.Close();
  }
}

// Valid files of every codec and container, compressed as far as their codec goes, read as
// OpenEXR itself reads them.
TEST_F(ExrReader, ValidFilesOfEveryCodecAndContainerAreRead) {
  using exrcraft::Container;
  const std::string path = dir / "valid.exr";
  const int width = 512, height = 256;
  for (Container container : {Container::ScanLines, Container::Tiles, Container::MipMap, Container::MultiPart,
                              Container::MultiPartTiles, Container::Deep}) {
    for (Imf::Compression compression : exrcraft::ALL_COMPRESSIONS) {
      // OpenEXR stores deep data with some of its codecs only; the other combinations cannot be
      // written.
      if (container == Container::Deep && !exrcraft::deepCodec(compression)) continue;
      SCOPED_TRACE(std::to_string(int(container)) + " compression " + std::to_string(compression));
      exrcraft::writeConstantFile(path, container, compression, Imf::HALF, width, height);
      Recorder r;
      ASSERT_EQ(readFile(path, r), 0);
      const size_t rgb = container == Container::Deep ? 1 : 0;  // after Alpha
      // Checked first, since the lines below index this element.
      ASSERT_GT(r.pixels.size(), rgb);
      const std::vector<float> red = readChannel(path, "R");
      ASSERT_EQ(r.pixels[rgb].size(), red.size() * 3);
      // Comparing with OpenEXR's decoded values rather than the written ones lets lossy codecs
      // pass too. Red is the first of three floats per pixel, hence 3 * i.
      for (size_t i = 0; i < red.size(); ++i) ASSERT_EQ(r.pixels[rgb][3 * i], red[i]) << i;
    }
  }
}

}  // namespace
