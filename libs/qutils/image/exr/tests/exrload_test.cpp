/*
 * Writes small OpenEXR files into a scratch directory, loads them through the loader's entry
 * points and compares pixels, info records and error chains with values worked out by the test.
 * Valid files are mostly built from a table of channel layouts, which gives both what is written
 * and what must come back. One image class records each pixel handed out one by one; a second load
 * into FPImage is then compared with it bit for bit, so the two delivery paths check each other.
 * Damaged and crafted files must end in an error code, and another image class counts allocations
 * to show how far a load got. The strip budget and OpenEXR's thread count are process-wide, so
 * tests that change them depend on their being put back.
 */
#include "qutils/image/exrload.h"

#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfThreading.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <OpenEXR/ImfInputFile.h>

#include "exrcrafted.h"
#include "exrtestfiles.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/checksum.h"
#include "qutils/image/gray8bit.h"
#include "qutils/image/loaders.h"
#include "qutils/imagestatus.h"

using exrtest::ChannelSpec;

namespace {

struct Pixel {
  // The -9 marks a pixel that was never delivered: allocate() fills the image with it, so a
  // skipped pixel fails the value checks instead of passing as black.
  float r = -9, g = -9, b = -9, a = -9;
};

// Keeps every pixel it is given; allocate() can be told to fail.
class RecordingImage : public ImgBuffer {
public:
  void setSize(int w, int h) override {
    width = w;
    height = h;
  }
  // Needs setSize() first, as the vector is sized from width and height. A new allocation resets
  // all pixels to the marker value; a refused one leaves the vector as it was, so it stays empty
  // in a fresh image.
  bool allocate() override {
    if (refuse) return false;
    pixels.assign(static_cast<size_t>(width) * height, Pixel());
    return true;
  }
  void release() override { pixels.clear(); }
  // Only counted, not stored: a loader that used the packed path here would leave the marker
  // values in place and a count above zero.
  void setPixelRGB(int, int, unsigned) override { ++packedCalls; }
  void setPixelFloat(int x, int y, float r, float g, float b, float a) override {
    // ASSERT returns from this method, so a pixel outside the image is reported as a failure and
    // neither stored nor counted.
    ASSERT_TRUE(x >= 0 && x < width && y >= 0 && y < height) << x << "," << y;
    pixels[static_cast<size_t>(y) * width + x] = {r, g, b, a};
    ++floatCalls;
  }
  const Pixel &at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }

  int width = 0, height = 0;
  bool refuse = false;
  int floatCalls = 0, packedCalls = 0;
  std::vector<Pixel> pixels;
};

// The memset clears padding bytes as well as fields, since ChannelLayouts compares two whole
// records with memcmp.
IMGINFO zeroInfo() {
  IMGINFO info;
  std::memset(&info, 0, sizeof info);
  return info;
}

class ExrLoad : public ::testing::Test {
protected:
  // Runs even when an ASSERT ended the test early, so a strip budget set by one test does not
  // reach the next.
  void TearDown() override { SetEXRStripBudget(0); }
  exrtest::ScratchDir dir;
};

// Which layout channel feeds each of R, G, B, A (-1: the fill value, 0 for colour, 1 for alpha).
struct Layout {
  const char *what;
  // The position in this list is what source[] refers to, so reordering the channels of an entry
  // means renumbering its source.
  std::vector<ChannelSpec> channels;
  int infoChannels;
  // Bits of a whole pixel, not of one channel: four half channels give 4 x 16 = 64, three float or
  // uint ones 3 x 32 = 96.
  int bits;
  int source[4];
};

const Imf::PixelType H = Imf::HALF, F = Imf::FLOAT, U = Imf::UINT;

// Tests pick entries by index (0, 1, 2 and 7), so add new layouts at the end. As an example of
// source, "Y and A" has {1, 1, 1, 0}: red, green and blue all come from channels[1], which is Y,
// and alpha from channels[0], which is A.
const Layout LAYOUTS[] = {
    {"B,G,R,A half", {{"B", H, 3}, {"G", H, 2}, {"R", H, 1}, {"A", H, 0.25f}}, 4, 64, {2, 1, 0, 3}},
    {"B,G,R half", {{"B", H, 3}, {"G", H, 2}, {"R", H, 1}}, 3, 48, {2, 1, 0, -1}},
    {"B,G,R,A float", {{"B", F, 3}, {"G", F, 2}, {"R", F, 1}, {"A", F, 0}}, 4, 128, {2, 1, 0, 3}},
    {"B,G,R float", {{"B", F, 3}, {"G", F, 2}, {"R", F, 1}}, 3, 96, {2, 1, 0, -1}},
    {"R,G,B uint", {{"B", U, 3}, {"G", U, 2}, {"R", U, 1}}, 3, 96, {2, 1, 0, -1}},
    {"Y half", {{"Y", H, 1}}, 1, 16, {0, 0, 0, -1}},
    {"Y float", {{"Y", F, 1}}, 1, 32, {0, 0, 0, -1}},
    {"Y and A", {{"A", H, 0.5f}, {"Y", H, 1}}, 2, 32, {1, 1, 1, 0}},
    {"G only is grey from G", {{"G", H, 2}}, 1, 16, {0, 0, 0, -1}},
    {"R and G is colour with blue 0", {{"G", H, 2}, {"R", H, 1}}, 3, 48, {1, 0, -1, -1}},
    {"R,G,B,Y is colour", {{"B", H, 3}, {"G", H, 2}, {"R", H, 1}, {"Y", H, 7}}, 3, 48, {2, 1, 0, -1}},
    {"no colour channel", {{"Z", F, 9}, {"diffuse.R", H, 1}}, 3, 48, {-1, -1, -1, -1}},
    {"lower-case r,g,b,a", {{"a", H, 0}, {"b", H, 3}, {"g", H, 2}, {"r", H, 1}}, 4, 64, {3, 2, 1, 0}},
    {"lower-case y", {{"y", F, 4}}, 1, 32, {0, 0, 0, -1}},
    {"both cases take the upper", {{"R", H, 1}, {"r", H, 5}}, 3, 48, {0, -1, -1, -1}},
};

// Gives the value component 0 to 3 (R, G, B, A) must have at a pixel. For "R and G is colour with
// blue 0", component 2 has source -1 and yields 0, component 3 has -1 and yields 1, so a file
// without alpha is opaque.
float expected(const Layout &l, int component, int x, int y) {
  const int s = l.source[component];
  if (s < 0) return component == 3 ? 1.0f : 0.0f;
  return exrtest::channelValue(l.channels[s], x, y);
}

// Compares with exact float equality, so the layouts must hold values that survive storage
// unchanged. The loops take their bounds from the recorded image: this checks values, not the
// size. An ASSERT in here leaves only this helper, and the calling test goes on.
void expectPixels(const RecordingImage &image, const Layout &l) {
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const Pixel &p = image.at(x, y);
      ASSERT_EQ(p.r, expected(l, 0, x, y)) << x << "," << y;
      ASSERT_EQ(p.g, expected(l, 1, x, y)) << x << "," << y;
      ASSERT_EQ(p.b, expected(l, 2, x, y)) << x << "," << y;
      ASSERT_EQ(p.a, expected(l, 3, x, y)) << x << "," << y;
    }
  }
}

// The float image is read in place; it must end up with what the per-pixel path hands out.
void expectSameAsRecorded(const std::string &path, const RecordingImage &recorded) {
  FPImage image;
  ASSERT_FALSE(LoadEXRFile(path.c_str(), &image, nullptr).isError());
  ASSERT_EQ(image.getWidth(), recorded.width);
  ASSERT_EQ(image.getHeight(), recorded.height);
  for (int y = 0; y < recorded.height; ++y) {
    for (int x = 0; x < recorded.width; ++x) {
      const Pixel &p = recorded.at(x, y);
      const float want[4] = {p.r, p.g, p.b, p.a};
      // Compares bits rather than floats: a NaN never equals itself under ==, and 0 and -0 do, so
      // only memcmp can show that payloads and signs were kept.
      ASSERT_EQ(std::memcmp(image.getPixel(x, y), want, sizeof want), 0) << x << "," << y;
    }
  }
}

TEST_F(ExrLoad, ChannelLayouts) {
  for (const Layout &l : LAYOUTS) {
    SCOPED_TRACE(l.what);
    const std::string path = dir.file("layout.exr");
    exrtest::writeScanlineFile(path, l.channels, 9, 5);

    IMGINFO header = zeroInfo();
    // A value no loader would leave by chance, so the check for 0 below shows that the field is
    // really written.
    header.bytesPerPixel = 77;
    ASSERT_FALSE(LoadEXRHeader(path.c_str(), &header).isError());
    EXPECT_EQ(header.width, 9);
    EXPECT_EQ(header.height, 5);
    EXPECT_EQ(header.channels, l.infoChannels);
    EXPECT_EQ(header.bits, l.bits);
    EXPECT_EQ(header.bytesPerPixel, 0);

    RecordingImage image;
    IMGINFO info = zeroInfo();
    QUtils::ErrorChain e = LoadEXRFile(path.c_str(), &image, &info);
    ASSERT_FALSE(e.isError()) << QUtils::errorToString(e).ptr();
    // The header-only read and the full load must fill the record alike, byte for byte. Both
    // records started from zeroInfo(), and the 77 has to be gone from the first for this to hold.
    EXPECT_EQ(std::memcmp(&info, &header, sizeof info), 0);
    // 45 calls together with the value check below mean that each pixel was delivered exactly
    // once.
    EXPECT_EQ(image.floatCalls, 9 * 5);
    EXPECT_EQ(image.packedCalls, 0);
    expectPixels(image, l);
    expectSameAsRecorded(path, image);
  }
}

// Half files are widened by the loader itself: every bit pattern (zeros, subnormals, infinities,
// NaN payloads, both signs) must give the bits OpenEXR's own conversion gives, with and without
// alpha and on an odd pixel count.
TEST_F(ExrLoad, EveryHalfValueWidensAsOpenEXRWidensIt) {
  const std::string path = dir.file("halves.exr");
  for (bool alpha : {true, false}) {
    SCOPED_TRACE(alpha ? "RGBA" : "RGB");
    const int width = 255, height = 87;  // 4 x 255 x 87 samples cover all 65536 patterns
    std::vector<Imf::Rgba> pixels(static_cast<size_t>(width) * height);
    for (size_t i = 0; i < pixels.size(); ++i) {
      // Pixel i carries the four patterns 4i to 4i + 3. The cast wraps the count: at i = 16384, 4
      // x 16384 = 65536 becomes 0 and the patterns start again, filling the rest of the 22185
      // pixels.
      pixels[i].r.setBits(static_cast<uint16_t>(4 * i));
      pixels[i].g.setBits(static_cast<uint16_t>(4 * i + 1));
      pixels[i].b.setBits(static_cast<uint16_t>(4 * i + 2));
      pixels[i].a.setBits(static_cast<uint16_t>(4 * i + 3));
    }
    {
      // The inner scope destroys the output file before the load, because OpenEXR completes a file
      // only when the object goes away.
      Imf::RgbaOutputFile out(path.c_str(), width, height, alpha ? Imf::WRITE_RGBA : Imf::WRITE_RGB);
      out.setFrameBuffer(pixels.data(), 1, width);
      out.writePixels(height);
    }
    RecordingImage recorded;
    ASSERT_FALSE(LoadEXRFile(path.c_str(), &recorded, nullptr).isError());
    // The same file is loaded twice, pixel by pixel into the recorder and in place into FPImage,
    // and the results must agree in every bit.
    expectSameAsRecorded(path, recorded);
  }
}

TEST_F(ExrLoad, GreyChannelNameIsHandedOutWithTheRecord) {
  const std::string path = dir.file("grey.exr");
  exrtest::writeScanlineFile(path, {{"G", H, 1}}, 2, 2);
  Imf::RgbaInputFile file(path.c_str());
  QUtils::CharString name;
  // Without a record to fill, the name must stay empty too; the second call passes both and gets
  // the channel's name.
  ReadEXRHeaderInfo(file.header(), nullptr, &name);
  EXPECT_TRUE(name.empty());
  IMGINFO info = zeroInfo();
  ReadEXRHeaderInfo(file.header(), &info, &name);
  EXPECT_STREQ(name.ptr(), "G");
}

TEST_F(ExrLoad, DataWindowCornerLandsAtTheOrigin) {
  const Layout &l = LAYOUTS[0];
  const std::string path = dir.file("offset.exr");
  // Box corners are inclusive, so the display window is 17 - (-2) + 1 = 20 wide and 9 - (-4) + 1 =
  // 14 high, the sizes checked below.
  const Imath::Box2i display(Imath::V2i(-2, -4), Imath::V2i(17, 9));
  exrtest::writeScanlineFile(path, l.channels, 7, 4, 5, -3, Imf::ZIP_COMPRESSION, &display);

  RecordingImage image;
  IMGINFO info = zeroInfo();
  ASSERT_FALSE(LoadEXRFile(path.c_str(), &image, &info).isError());
  EXPECT_EQ(info.width, 7);
  EXPECT_EQ(info.height, 4);
  EXPECT_EQ(info.dataX, 5);
  EXPECT_EQ(info.dataY, -3);
  EXPECT_EQ(info.dataWidth, 7);
  EXPECT_EQ(info.dataHeight, 4);
  EXPECT_EQ(info.displayX, -2);
  EXPECT_EQ(info.displayY, -4);
  EXPECT_EQ(info.displayWidth, 20);
  EXPECT_EQ(info.displayHeight, 14);
  // The image is indexed from 0 although the data window starts at (5, -3): image pixel (0, 0) is
  // file pixel (5, -3).
  expectPixels(image, l);
}

// Strip budgets from one row per strip up to the whole image, on colour and grey files
// with and without an offset data window.
TEST_F(ExrLoad, StripsCoverTheImage) {
  const std::string path = dir.file("strips.exr");
  const int width = 13, height = 10;
  struct Case {
    const Layout *layout;
    int x0, y0;
    // Bytes per pixel used to turn a number of rows into a budget: 16 for the four-channel layout,
    // 8 for Y and A.
    uint64_t pixelSize;
  };
  const Case files[] = {{&LAYOUTS[0], 0, 0, 16}, {&LAYOUTS[0], -4, 7, 16}, {&LAYOUTS[7], 3, -2, 8}};
  for (const Case &f : files) {
    exrtest::writeScanlineFile(path, f.layout->channels, width, height, f.x0, f.y0);
    for (uint64_t rows : {0, 1, 3, 4, 9, 10, 50}) {
      SCOPED_TRACE(std::string(f.layout->what) + " rows " + std::to_string(rows));
      // For rows = 0 the budget is one byte less than a row, 13 x 16 - 1 = 207, and the load must
      // still succeed. 3 and 4 do not divide the height of 10, so the last strip is shorter than
      // the others, and 50 is more than the image has.
      SetEXRStripBudget(rows ? rows * width * f.pixelSize : width * f.pixelSize - 1);
      RecordingImage image;
      ASSERT_FALSE(LoadEXRFile(path.c_str(), &image, nullptr).isError());
      // Strips that overlapped or left a gap would change the count from 130.
      EXPECT_EQ(image.floatCalls, width * height);
      expectPixels(image, *f.layout);
      expectSameAsRecorded(path, image);
    }
  }
}

TEST_F(ExrLoad, PackedPixelsScaleBy256AndClamp) {
  const std::string path = dir.file("packed.exr");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Imf::Rgba source[6] = {{1.0f, 0.5f, 0.0f, 1.0f},   {-1.0f, 2.0f, 0.25f, 0.5f},
                               {nan, 0.999f, 0.004f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f},
                               {1.0f, 1.0f, 1.0f, 1.0f},   {0.1f, 0.2f, 0.3f, 0.4f}};
  {
    Imath::Box2i window(Imath::V2i(10, 20), Imath::V2i(12, 21));
    Imf::Header header(window, window);
    Imf::RgbaOutputFile out(path.c_str(), header, Imf::WRITE_RGBA);
    // OpenEXR finds pixel (x, y) at base + x + y * 3 in file coordinates. The window starts at
    // (10, 20), so the base must lie 20 x 3 + 10 = 70 pixels before source for that corner to land
    // on source[0].
    out.setFrameBuffer(exrtest::originAt(source, 20 * 3 + 10), 1, 3);
    out.writePixels(2);
  }
  // Filled with a pattern that is not among the expected words, so a pixel left unwritten shows
  // up.
  std::vector<uint32_t> pixels(6, 0xDEADBEEF);
  IMGINFO info = zeroInfo();
  info.bytesPerPixel = 5;
  ASSERT_FALSE(LoadEXRFileEx(path.c_str(), pixels.data(), &info).isError());
  EXPECT_EQ(info.width, 3);
  EXPECT_EQ(info.height, 2);
  EXPECT_EQ(info.channels, 4);
  EXPECT_EQ(info.bits, 64);
  EXPECT_EQ(info.bytesPerPixel, 0);
  // Words are alpha, red, green, blue from the top byte down. Each value is multiplied by 256, cut
  // to a whole number and clamped to 0..255: 0.5 gives 128 (80), 1.0 gives 256 and so FF, 0.1
  // gives 25.6 and so 25 (19), -1 and NaN give 0. Rounding instead of cutting would turn the 19
  // into 1A.
  const uint32_t want[6] = {0xFFFF8000u, 0x8000FF40u, 0x0000FF01u, 0x00000000u, 0xFFFFFFFFu, 0x6619334Cu};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(pixels[i], want[i]) << i;
}

TEST_F(ExrLoad, PackedPixelsOfALuminanceFileAreGrey) {
  const std::string path = dir.file("lum.exr");
  exrtest::writeScanlineFile(path, {{"Y", H, 0.5f}}, 1, 1);
  uint32_t pixel = 0;
  ASSERT_FALSE(LoadEXRFileEx(path.c_str(), &pixel, nullptr).isError());
  // The 0.5 becomes 128 (80) in all three colours, and the missing alpha counts as 1, giving FF.
  EXPECT_EQ(pixel, 0xFF808080u);
}

TEST_F(ExrLoad, LevelOfATiledFile) {
  for (int offset : {0, 37}) {
    SCOPED_TRACE(offset);
    const std::string path = dir.file("mip.exr");
    exrtest::writeTiledMipFile(path, 64, 40, offset, -offset);
    RecordingImage image;
    IMGINFO info = zeroInfo();
    // Level loads report no data window offset: the 99 must become 0 even for the file whose
    // window starts at 37.
    info.dataX = 99;
    ASSERT_FALSE(LoadEXRLevel(path.c_str(), &image, &info, 1).isError());
    // Level 1 halves both sides of the 64 x 40 image. The record describes the level, not the full
    // image.
    EXPECT_EQ(info.width, 32);
    EXPECT_EQ(info.height, 20);
    EXPECT_EQ(info.bits, 32);
    EXPECT_EQ(info.channels, 4);
    EXPECT_EQ(info.dataX, 0);
    ASSERT_EQ(image.floatCalls, 32 * 20);
    for (int y = 0; y < 20; ++y) {
      for (int x = 0; x < 32; ++x) {
        const Pixel &p = image.at(x, y);
        ASSERT_EQ(p.r, x / 8.0f);
        ASSERT_EQ(p.g, y / 8.0f);
        ASSERT_EQ(p.b, 0.25f);
        ASSERT_EQ(p.a, 1.0f);
      }
    }
    // Halving 64 reaches 1 after six steps, so the levels run from 0 to 6 and level 9 does not
    // exist.
    QUtils::ErrorChain e = LoadEXRLevel(path.c_str(), &image, nullptr, 9);
    EXPECT_EQ(e.getErrorCode(), 2);
    EXPECT_STREQ(e.getRecord()->functionName, "LoadEXRLevel");
  }
}

TEST_F(ExrLoad, MissingFileIsCode2UnderEachEntry) {
  const std::string path = dir.file("missing.exr");
  RecordingImage image;
  uint32_t word;
  IMGINFO info = zeroInfo();
  info.width = 5;
  struct Case {
    // The name the error record must carry. LoadEXRFileEx reports itself as LoadEXRFile, so
    // callers cannot tell these two apart by name.
    const char *function;
    QUtils::ErrorChain error;
  };
  // The loads run while this table is being built, so the info and image checks after the loop see
  // the state all four calls left behind.
  const Case cases[] = {
      {"LoadEXRHeader", LoadEXRHeader(path.c_str(), &info)},
      {"LoadEXRFile", LoadEXRFile(path.c_str(), &image, nullptr)},
      {"LoadEXRFile", LoadEXRFileEx(path.c_str(), &word, nullptr)},
      {"LoadEXRLevel", LoadEXRLevel(path.c_str(), &image, nullptr, 0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.function);
    ASSERT_TRUE(c.error.isError());
    EXPECT_EQ(c.error.getErrorCode(), 2);
    EXPECT_STREQ(c.error.getRecord()->functionName, c.function);
    EXPECT_STREQ(c.error.getRecord()->message, "OpenEXR error: Failed to open EXR file (2: No such file or directory)");
  }
  // LoadEXRHeader was given a width of 5: a failed header read clears the record rather than
  // leaving old values in it.
  EXPECT_EQ(info.width, 0);
  EXPECT_EQ(image.floatCalls, 0);
}

TEST_F(ExrLoad, FileCutInItsPixelDataReportsTheShortRead) {
  const std::string path = dir.file("cut.exr");
  exrtest::writeScanlineFile(path, LAYOUTS[2].channels, 64, 64, 0, 0, Imf::ZIP_COMPRESSION);
  std::vector<char> bytes = exrtest::readBytes(path);
  // Takes the bytes off the end, where the last chunks lie. Header and offset table stay whole, so
  // the load gets past them and fails only when it reads pixels.
  bytes.resize(bytes.size() - 200);
  exrtest::writeBytes(path, bytes);

  RecordingImage image;
  IMGINFO info = zeroInfo();
  QUtils::ErrorChain e = LoadEXRFile(path.c_str(), &image, &info);
  ASSERT_TRUE(e.isError());
  EXPECT_EQ(e.getErrorCode(), 2);
  EXPECT_STREQ(e.getRecord()->functionName, "LoadEXRFile");
  const std::string message = e.getRecord()->message;
  // rfind with position 0 can match only at the very start, so this tests the prefix.
  EXPECT_EQ(message.rfind("OpenEXR error: ", 0), 0u) << message;
  EXPECT_NE(message.find("EXR file read : unexpected EOF (read"), std::string::npos) << message;
  EXPECT_EQ(info.width, 64);  // the record is filled before the pixels are read
}

namespace {

uint64_t le64(const std::vector<char> &bytes, size_t at) {
  uint64_t v = 0;
  // Goes from the highest byte down, shifting the earlier ones up. The unsigned cast keeps a byte
  // of 0x80 or more from being sign-extended over the bits already set. The caller must make sure
  // that eight bytes are there.
  for (int k = 7; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(bytes[at + size_t(k)]);
  return v;
}

// Where the chunk table of `chunks` entries of a single-part file starts: its first offset
// points just past it.
size_t tableStart(const std::vector<char> &bytes, size_t chunks) {
  // The search starts after the 8 bytes of magic number and version. With 3 chunks and a table at
  // 300, the first entry holds 300 + 24 = 324, which is the match. This needs the first chunk to
  // be stored directly behind the table.
  for (size_t at = 8; at + 8 * chunks <= bytes.size(); ++at)
    if (le64(bytes, at) == at + 8 * chunks) return at;
  // ASSERT macros work only in functions returning void, so this records the failure and returns
  // 0.
  ADD_FAILURE() << "no chunk table";
  return 0;
}

}  // namespace

// Each table lies about where the pixels are, or the file cannot hold the pixels of its data
// window even at its codec's largest expansion: refused before the target (or OpenEXR's tile cache) takes the memory the
// header asks for.
TEST_F(ExrLoad, ChunkTablesThatCannotDescribeTheDataWindowAreRefusedBeforeAllocating) {
  using exrtest::appendLE;
  // n offsets, all to one chunk of a chunk header and `data` bytes.
  auto withTable = [](std::vector<char> bytes, int n, bool tiled, uint64_t data, int64_t offsetShift = 0) {
    const uint64_t tableEnd = bytes.size() + 8 * static_cast<uint64_t>(n);
    // Every entry points at the single chunk right behind the table, moved by offsetShift: 5000
    // takes it past the end of the file, -8 back onto the last table entry.
    for (int i = 0; i < n; ++i) appendLE(bytes, static_cast<uint64_t>(int64_t(tableEnd) + offsetShift), 8);
    // A tile chunk begins with four 32-bit numbers (tile x and y, level x and y), a scan line
    // chunk with one (y). The data size follows in both.
    for (int i = 0; i < (tiled ? 4 : 1); ++i) appendLE(bytes, 0, 4);
    appendLE(bytes, data, 4);
    bytes.resize(bytes.size() + data);
    return bytes;
  };
  // The table lengths used below must match these headers: 8000 x 8000 in tiles of 4000 is four
  // tiles, 16 uncompressed rows are 16 chunks, and 64 rows of ZIP, which packs 16 rows to a chunk,
  // are four.
  const std::vector<char> tiled = exrtest::exrHeaderBytes(8000, 8000, Imf::NO_COMPRESSION, 4000);
  const std::vector<char> wide = exrtest::exrHeaderBytes(30000, 16, Imf::NO_COMPRESSION);
  const std::vector<char> zip = exrtest::exrHeaderBytes(4000, 64, Imf::ZIP_COMPRESSION);
  struct Case {
    const char *what;
    std::vector<char> bytes;
    const char *reason;
  };
  const Case cases[] = {
      {"tiled, uncompressed, four tiles at one block", withTable(tiled, 4, true, 10), "too short"},
      {"scan lines, uncompressed", withTable(wide, 16, false, 10), "too short"},
      {"offsets beyond the end", withTable(zip, 4, false, 1000, 5000), "chunk offsets outside the file"},
      {"offsets into the table", withTable(zip, 4, false, 1000, -8), "chunk offsets outside the file"},
      {"every chunk in one block", withTable(zip, 4, false, 1000), "chunks that overlap"},
      {"compressed, ten bytes for the window", withTable(zip, 4, false, 10), "too short for its pixels"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("crafted.exr");
    exrtest::writeBytes(path, c.bytes);
    RecordingImage image;
    QUtils::ErrorChain e = LoadEXRFile(path.c_str(), &image, nullptr);
    EXPECT_EQ(e.getErrorCode(), 2);
    ASSERT_TRUE(e.getRecord());
    EXPECT_NE(std::string(e.getRecord()->message).find(c.reason), std::string::npos) << e.getRecord()->message;
    // allocate() would have filled the vector, so an empty one shows it was never reached.
    EXPECT_TRUE(image.pixels.empty());
    // Room for only four pixels, far fewer than each header claims: the packed entry has no
    // allocation step to stop at, so the refusal must come before the first pixel is written.
    uint32_t packed[4];
    EXPECT_EQ(LoadEXRFileEx(path.c_str(), packed, nullptr).getErrorCode(), 2);
  }

  // A table of zeros is OpenEXR's to rebuild from the chunks: the file loads as before.
  const std::string path = dir.file("zeros.exr");
  exrtest::writeScanlineFile(path, LAYOUTS[0].channels, 16, 40, 0, 0, Imf::ZIP_COMPRESSION);
  std::vector<char> bytes = exrtest::readBytes(path);
  // 40 rows in ZIP chunks of 16 make three chunks (16, 16 and 8 rows), so the table to clear is 3
  // x 8 = 24 bytes long.
  const size_t table = tableStart(bytes, 3);
  std::fill(bytes.begin() + long(table), bytes.begin() + long(table + 24), 0);
  exrtest::writeBytes(path, bytes);
  RecordingImage rebuilt;
  EXPECT_FALSE(LoadEXRFile(path.c_str(), &rebuilt, nullptr).isError());
  expectPixels(rebuilt, LAYOUTS[0]);
}

// A read that fails part of the way converts only what it decoded: the float image read without
// threads is read and widened strip after strip, not converted whole after the failure.
TEST_F(ExrLoad, AFailedReadConvertsOnlyTheStripsItDecoded) {
  const std::string path = dir.file("damaged.exr");
  const int width = 64, height = 256;
  exrtest::writeScanlineFile(path, LAYOUTS[1].channels, width, height, 0, 0, Imf::ZIP_COMPRESSION);
  const int threads = Imf::globalThreadCount();
  // The thread count belongs to the whole process. The old value is kept in threads and put back
  // right after the failing load, before its result is checked.
  Imf::setGlobalThreadCount(0);
  SetEXRStripBudget(32 * width * 8);  // strips of 32 rows of half RGBA
  // Loaded before the damage, as the reference for the rows that must still come through.
  FPImage whole;
  ASSERT_FALSE(LoadEXRFile(path.c_str(), &whole, nullptr).isError());

  // Chunk 8 (rows 128 to 143) gets a data size beyond the end of the file.
  std::vector<char> bytes = exrtest::readBytes(path);
  // Entry 8 of the table lies 8 x 8 bytes in. The file has 256 / 16 = 16 chunks, and chunk 8 is
  // the first of the fifth strip, so four strips of 32 rows are complete when the read fails.
  const uint64_t offset = le64(bytes, tableStart(bytes, height / 16) + 8 * 8);
  ASSERT_LT(offset + 8, bytes.size());
  // A scan line chunk starts with y and data size, four bytes each, lowest byte first. Byte 7 is
  // the top of the size; 0x7f makes it over two billion while keeping it positive.
  bytes[offset + 7] = 0x7f;
  exrtest::writeBytes(path, bytes);
  FPImage image;
  // The image already has the file's size and a known fill. The check of the last rows relies on
  // the load keeping this content wherever it writes nothing.
  image.resize(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) image.setPixel(x, y, -7.0f, -7.0f, -7.0f, -7.0f);
  QUtils::ErrorChain e = LoadEXRFile(path.c_str(), &image, nullptr);
  Imf::setGlobalThreadCount(threads);
  EXPECT_EQ(e.getErrorCode(), 2);
  // Rows 0 to 127 are read and widened. The halves of rows 0 to 159 pass through the back half
  // of the image (rows 128 to 207); rows 208 on are never touched.
  const float untouched[4] = {-7.0f, -7.0f, -7.0f, -7.0f};
  for (int y = 0; y < height; ++y) {
    // These rows serve as room for the halves and have no fixed content. The 160 rows read or
    // tried take 8 bytes a pixel, the room of 80 float rows at 16 bytes, hence 128 + 80 = 208.
    if (y >= 128 && y < 208) continue;
    for (int x = 0; x < width; ++x) {
      const void *want = y < 128 ? static_cast<const void *>(whole.getPixel(x, y)) : untouched;
      ASSERT_EQ(std::memcmp(image.getPixel(x, y), want, sizeof untouched), 0) << x << "," << y;
    }
  }
}

TEST_F(ExrLoad, CorruptFilesGiveCode2) {
  const std::string path = dir.file("bad.exr");
  exrtest::writeScanlineFile(path, LAYOUTS[0].channels, 8, 8);
  const std::vector<char> good = exrtest::readBytes(path);
  // In order: an empty file, one with only the magic number and version, and one cut after 40
  // bytes. A fourth with its last 200 bytes overwritten is added below; its pattern is computed,
  // so each run sees the same bytes.
  std::vector<std::vector<char>> bad = {
      {},
      {'v', '/', '1', 0x01, 2, 0, 0, 0},
      std::vector<char>(good.begin(), good.begin() + 40),
  };
  std::vector<char> scrambled = good;
  for (size_t i = good.size() - 200; i < good.size(); ++i) scrambled[i] = static_cast<char>(i * 37);
  bad.push_back(scrambled);
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    exrtest::writeBytes(path, bad[i]);
    RecordingImage image;
    QUtils::ErrorChain header = LoadEXRHeader(path.c_str(), nullptr);
    QUtils::ErrorChain pixels = LoadEXRFile(path.c_str(), &image, nullptr);
    EXPECT_TRUE(pixels.isError());
    for (const QUtils::ErrorChain *e : {&header, &pixels}) {
      // Damage near the end of a file may leave the header readable, so LoadEXRHeader is free to
      // succeed. If it fails, its error must have the same form as that of the pixel load.
      if (!e->isError()) continue;
      EXPECT_EQ(e->getErrorCode(), 2);
      EXPECT_EQ(std::string(e->getRecord()->message).rfind("OpenEXR error: ", 0), 0u);
    }
  }
}

TEST_F(ExrLoad, TargetThatCannotAllocateIsCode4) {
  const std::string path = dir.file("alloc.exr");
  exrtest::writeScanlineFile(path, LAYOUTS[0].channels, 4, 4);
  RecordingImage image;
  image.refuse = true;
  QUtils::ErrorChain e = LoadEXRFile(path.c_str(), &image, nullptr);
  EXPECT_EQ(e.getErrorCode(), 4);
  EXPECT_EQ(image.floatCalls, 0);

  const std::string tiled = dir.file("alloc_tiled.exr");
  exrtest::writeTiledMipFile(tiled, 16, 16);
  // The tiled path allocates separately from LoadEXRFile and must report the same code.
  e = LoadEXRLevel(tiled.c_str(), &image, nullptr, 0);
  EXPECT_EQ(e.getErrorCode(), 4);
  EXPECT_EQ(image.floatCalls, 0);
}

TEST_F(ExrLoad, LoaderTableReadsOpenEXRByExtensionAndByContent) {
  const Layout &l = LAYOUTS[0];
  const std::string byName = dir.file("photo.EXR");
  // An OpenEXR file under a PNG name: the loader must be found by the content, while the
  // upper-case .EXR covers the lookup by extension.
  const std::string misnamed = dir.file("photo.png");
  exrtest::writeScanlineFile(byName, l.channels, 6, 4);
  exrtest::writeScanlineFile(misnamed, l.channels, 6, 4);
  for (const std::string &path : {byName, misnamed}) {
    SCOPED_TRACE(path);
    RecordingImage image;
    IMGINFO info;
    info.clear();
    ASSERT_FALSE(LoadImageFileSimple(path.c_str(), &image, &info).isError());
    EXPECT_EQ(info.bits, 64);
    expectPixels(image, l);
    Gray8bit grey;
    ASSERT_FALSE(LoadImageFileSimple(path.c_str(), &grey, nullptr).isError());
  }
  const ImageLoaderEntry &row = kImageLoaders[FindLoaderByFormatId(IMAGE_FORMAT_EXR)];
  EXPECT_EQ(row.checksum, &GetEXRFileChecksum);
}

// Counts what a loader asks of it and never holds a pixel.
class CountingImage : public ImgBuffer {
public:
  // Since allocate() below always refuses, the error code tells how far a load came: 4 if it
  // reached the allocation, 2 if the file was refused before.
  void setSize(int w, int h) override { width = w, height = h; }
  bool allocate() override {
    ++allocations;
    return false;
  }
  void release() override {}
  void setPixelRGB(int, int, unsigned) override { ++pixels; }
  void setPixelFloat(int, int, float, float, float, float) override { ++pixels; }
  int width = 0, height = 0, allocations = 0, pixels = 0;
};

}  // namespace

// Files of a few hundred bytes whose headers claim 64 to 256 megapixels and whose every chunk
// points at one block of ten bytes: each entry point refuses them with code 2 and a text
// before the target is allocated.
TEST_F(ExrLoad, TinyFilesClaimingHugeFramesAreRefusedBeforeAllocating) {
  const std::string path = dir.file("crafted.exr");
  for (const exrcraft::Layout &layout : exrcraft::everyContainer()) {
    SCOPED_TRACE(exrcraft::describe(layout));
    const std::vector<char> bytes = exrcraft::build(layout);
    // Under 1 kB beside the chunk tables, which OpenEXR reads whole before any pixel (a scan
    // line per chunk makes 8000 entries).
    EXPECT_LT(bytes.size(), 1024 + 8 * exrcraft::chunkCount(layout) * uint64_t(layout.parts));
    exrtest::writeBytes(path, bytes);
    CountingImage image;
    QUtils::ErrorChain e = LoadEXRFile(path.c_str(), &image, nullptr);
    EXPECT_EQ(e.getErrorCode(), 2);
    ASSERT_TRUE(e.getRecord());
    EXPECT_EQ(std::string(e.getRecord()->message).rfind("OpenEXR error: ", 0), 0u) << e.getRecord()->message;
    EXPECT_EQ(image.allocations, 0);
    uint32_t packed[4];
    EXPECT_EQ(LoadEXRFileEx(path.c_str(), packed, nullptr).getErrorCode(), 2);
    // LoadEXRLevel is tried only on flat tiled layouts. The allocation count runs on from the
    // first load, so 0 here covers both.
    if (layout.tileSize > 0 && !layout.deep) {
      EXPECT_EQ(LoadEXRLevel(path.c_str(), &image, nullptr, 0).getErrorCode(), 2);
      EXPECT_EQ(image.allocations, 0);
    }
  }
}

// The bounds leave valid files alone, even those compressed as far as their codec goes: each
// loads as OpenEXR itself reads it.
TEST_F(ExrLoad, ValidFilesOfEveryCodecAndContainerLoadAsOpenEXRReadsThem) {
  using exrcraft::Container;
  const std::string path = dir.file("valid.exr");
  const int width = 1024, height = 256;
  for (Container container : {Container::ScanLines, Container::Tiles, Container::MipMap, Container::RipMap,
                              Container::MultiPart, Container::MultiPartTiles, Container::Deep}) {
    for (Imf::Compression compression : exrcraft::ALL_COMPRESSIONS) {
      if (container == Container::Deep && !exrcraft::deepCodec(compression)) continue;
      for (Imf::PixelType type : {Imf::HALF, Imf::FLOAT}) {
        if (type == Imf::FLOAT && container != Container::ScanLines && container != Container::Deep) continue;
        SCOPED_TRACE(std::to_string(int(container)) + " compression " + std::to_string(compression) + " type " +
                     std::to_string(type));
        exrcraft::writeConstantFile(path, container, compression, type, width, height);
        // Starts at 1 because only R, G and B are read into it below; the alpha that the loader
        // must supply is therefore 1.
        std::vector<float> want(size_t(width) * height * 4, 1.0f);
        {
          Imf::InputFile in(path.c_str());
          Imf::FrameBuffer frame;
          const char *names[] = {"R", "G", "B"};
          // Each slice writes every fourth float: base c floats in, 16 bytes from pixel to pixel
          // and 16 x 1024 = 16384 from row to row, which gives the RGBA order of FPImage.
          for (int c = 0; c < 3; ++c)
            frame.insert(names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(want.data() + c), 16,
                                              16 * size_t(width), 1, 1, 0.0));
          in.setFrameBuffer(frame);
          in.readPixels(0, height - 1);
        }
        FPImage image;
        QUtils::ErrorChain e = LoadEXRFile(path.c_str(), &image, nullptr);
        ASSERT_FALSE(e.isError()) << e.getRecord()->message;
        ASSERT_EQ(image.getWidth(), width);
        // Compares a whole row in one go, which relies on FPImage storing the pixels of a row side
        // by side.
        for (int y = 0; y < height; ++y)
          ASSERT_EQ(std::memcmp(image.getPixel(0, y), want.data() + size_t(y) * width * 4, 16 * size_t(width)), 0)
              << "row " << y;
        if (container == Container::Tiles || container == Container::MipMap || container == Container::RipMap) {
          CountingImage level;
          // Code 4 is the success here: the level passed the size checks and got as far as asking
          // for memory.
          EXPECT_EQ(LoadEXRLevel(path.c_str(), &level, nullptr, 0).getErrorCode(), 4);  // allocation refused
        }
      }
    }
  }
}

// OpenEXR reads deep scan lines flat only with a Z and an A channel and a whole line-offset
// table, and keeps what it made for a file it refuses so: such files are refused first, with
// OpenEXR's own text.
TEST_F(ExrLoad, DeepScanLinesWithoutZOrAlphaAreRefusedWithOpenEXRsText) {
  const std::string path = dir.file("deep.exr");
  struct Case {
    bool z, alpha;
    int parts;
    const char *missing;
  };
  // With both channels missing, the text names Z, so Z has to be checked before alpha.
  const Case cases[] = {{false, true, 1, "a Z channel"}, {true, false, 1, "an alpha channel"},
                        {false, false, 2, "a Z channel"}, {true, false, 2, "an alpha channel"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.missing + std::string(" of ") + std::to_string(c.parts));
    exrcraft::Layout layout;
    layout.width = 64;
    layout.height = 8;
    layout.deep = true;
    layout.deepZ = c.z;
    layout.deepAlpha = c.alpha;
    layout.parts = c.parts;
    exrtest::writeBytes(path, exrcraft::build(layout));
    const std::string text = "OpenEXR error: Cannot read image file \"" + path +
                             "\". Deep data provided to CompositeDeepScanLine is missing " + c.missing;
    CountingImage image;
    for (const QUtils::ErrorChain &e : {LoadEXRHeader(path.c_str(), nullptr), LoadEXRFile(path.c_str(), &image, nullptr)}) {
      EXPECT_EQ(e.getErrorCode(), 2);
      ASSERT_TRUE(e.getRecord());
      EXPECT_EQ(std::string(e.getRecord()->message), text);
    }
  }
  // With both channels but the line offsets cut in their fourth entry: OpenEXR's short read.
  exrcraft::Layout layout;
  layout.width = 64;
  layout.height = 8;
  layout.deep = true;
  layout.compression = Imf::ZIPS_COMPRESSION;
  std::vector<char> bytes = exrcraft::build(layout);
  // Counts back from the end: the shared block, the 28 bytes of a deep chunk header (y in four
  // bytes and three 64-bit sizes), then the table of eight 8-byte offsets, one per row as ZIPS
  // packs single rows.
  const size_t table = bytes.size() - 8 * 8 - 28 - size_t(layout.blockBytes);
  // Keeps three whole entries and five bytes of the fourth, which is where the "read5 from 8" in
  // the expected text comes from.
  bytes.resize(table + 8 * 3 + 5);
  exrtest::writeBytes(path, bytes);
  CountingImage image;
  const std::string text = "OpenEXR error: Cannot read image file \"" + path +
                           "\". EXR file read : unexpected EOF (read5 from 8)";
  for (const QUtils::ErrorChain &e : {LoadEXRHeader(path.c_str(), nullptr), LoadEXRFile(path.c_str(), &image, nullptr)}) {
    EXPECT_EQ(e.getErrorCode(), 2);
    ASSERT_TRUE(e.getRecord());
    EXPECT_EQ(std::string(e.getRecord()->message), text);
  }
}

