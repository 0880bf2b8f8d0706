/*
 * Checks Radiance HDR saving and loading by writing float RGB pictures to a scratch directory and
 * reading them back into a TestImage. Expected pixels go through the same RGBE conversion as the
 * file, so loaded values can be compared exactly. The array saver and the pixel-buffer saver are
 * held to the same output, with RowSource standing in for the buffer and recording each request.
 * Hand-written files and refused writes, fetches and allocations pin down the error codes.
 */
#include "qutils/image/hdr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "codectools.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/loaders.h"
#include "qutils/image/rgbe.h"
#include "testimage.h"

using codectest::readFile;
using codectest::ScratchDir;
using codectest::writeFile;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const char* kHeader640 = "#?RGBE\nGAMMA=1\nEXPOSURE=1\nFORMAT=32-bit_rle_rgbe\n\n-Y 480 +X 640\n";

// Red climbs from 0 to just under 4 along a row, green from 0 to just under 1 down the picture,
// and blue stays at 0.25. The largest channel therefore changes, and with it the shared exponent:
// blue leads at the top left, while red is 2.0 halfway along a row.
std::vector<float> gradient(int width, int height) {
  std::vector<float> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      float* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = static_cast<float>(x) / static_cast<float>(width) * 4.0f;
      p[1] = static_cast<float>(y) / static_cast<float>(height);
      p[2] = 0.25f;
    }
  }
  return rgb;
}

// RGBE keeps one exponent for three channels, so the source floats don't survive exactly; both
// sides are compared after that loss. A failed ASSERT here leaves only this helper, and the
// calling test goes on. The rgb vector must hold three floats for each image pixel.
void expectDecoded(const TestImage& image, const std::vector<float>& rgb) {
  ASSERT_EQ(image.setCount, static_cast<int64_t>(image.width) * image.height);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    uint8_t bytes[4];
    floatToRGBE(rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2], bytes);
    float r, g, b;
    rgbeToFloat(bytes, r, g, b);
    ASSERT_EQ(image.pixels[i].r, r) << i;
    ASSERT_EQ(image.pixels[i].g, g) << i;
    ASSERT_EQ(image.pixels[i].b, b) << i;
    ASSERT_EQ(image.pixels[i].a, 1.0f) << i;
  }
}

// A pixel buffer of float RGB rows that records how it is asked.
class RowSource : public QUtils::PixelBufferInterface {
 public:
  RowSource(int w, int h, std::vector<float> rgb) : width(w), height(h), pixels(std::move(rgb)) {}
  int width, height;
  std::vector<float> pixels;
  // Row numbers start at 0, so -1 refuses nothing.
  int failRow = -1;
  int calls = 0;
  // Counted instead of asserted on the spot, so a test can check once after the save that no
  // request was wrong.
  int badArguments = 0;

  PluginBase* getPlugin() override { return nullptr; }
  int getWidth() override { return width; }
  int getHeight() override { return height; }
  int getChannelPixels(int channel, int alphaChannel, const QUtils::ImageRect& rect, int format, int bufferSize,
                       void* buffer, int order, int, PixelCorrector**) override {
    ++calls;
    // The accepted request is a single full-width row of three floats, 12 bytes a pixel, with no
    // alpha channel and order 0. A saver called with 3, 4, 0x200 must still ask with alphaChannel
    // -1 and order 0.
    if (channel != 3 || alphaChannel != -1 || format != 203 || order != 0 || bufferSize != width * 12 ||
        rect.x0 != 0 || rect.x1 != width || rect.y1 != rect.y0 + 1 || rect.height != 1) {
      ++badArguments;
    }
    // The call has already been counted, so calls includes the refused one.
    if (rect.y0 == failRow) return 0;
    std::memcpy(buffer, &pixels[static_cast<size_t>(rect.y0) * width * 3], static_cast<size_t>(width) * 12);
    return 1;
  }
  int getChannelCount() override { return 1; }
  int getChannelInfo(int, ChannelInfo&) override { return 0; }
  int findChannel(int) override { return -1; }
};

IMGINFO sized(int width, int height) {
  IMGINFO info{};
  info.width = width;
  info.height = height;
  return info;
}

}  // namespace

TEST(HDRFile, SavesHeaderAndFlatPixelsThatLoadBack) {
  ScratchDir dir;
  const std::string path = dir.file("picture.hdr");
  std::vector<float> rgb = gradient(640, 480);
  IMGINFO size = sized(640, 480);
  ASSERT_FALSE(SaveHDRFile(path.c_str(), &size, rgb.data()).isError());
  std::string bytes = readFile(path);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(bytes.rfind(kHeader640, 0), 0u);
  EXPECT_EQ(bytes.size(), std::strlen(kHeader640) + 640u * 480u * 4u) << "flat pixels";

  IMGINFO info{};
  ASSERT_FALSE(LoadHDRHeader(path.c_str(), &info).isError());
  EXPECT_EQ(info.width, 640);
  EXPECT_EQ(info.height, 480);
  EXPECT_EQ(info.bits, 32);
  EXPECT_EQ(info.channels, 4);
  // Four channels of 4-byte floats make 16 bytes, although a pixel takes only 4 bytes in the file.
  EXPECT_EQ(info.bytesPerPixel, 16);

  TestImage image;
  IMGINFO loaded{};
  ASSERT_FALSE(LoadHDRFile(path.c_str(), &image, &loaded).isError());
  EXPECT_EQ(loaded.bytesPerPixel, 16);
  EXPECT_EQ(image.width, 640);
  EXPECT_EQ(image.height, 480);
  expectDecoded(image, rgb);

  // The same file written from a pixel buffer.
  RowSource source(640, 480, rgb);
  const std::string fromBuffer = dir.file("buffer.hdr");
  ASSERT_FALSE(SaveHDRFile_pb(fromBuffer.c_str(), &source, 3, 4, 0x200).isError());
  // One fetch per row, with no row asked for twice.
  EXPECT_EQ(source.calls, 480);
  EXPECT_EQ(source.badArguments, 0);
  EXPECT_EQ(readFile(fromBuffer), bytes);
}

TEST(HDRFile, PureRedSavesItsLargestByteInR) {
  ScratchDir dir;
  const std::string path = dir.file("red.hdr");
  std::vector<float> rgb(8 * 2 * 3, 0.0f);
  rgb[0] = 1.0f;
  RowSource source(8, 2, rgb);
  ASSERT_FALSE(SaveHDRFile_pb(path.c_str(), &source, 3, -1, 0).isError());
  std::string bytes = readFile(path);
  // The resolution line is 10 characters long, so data is the offset of the first pixel. If the
  // line were absent, npos + 10 would wrap to 9 and the size check below would fail before substr
  // is used.
  size_t data = bytes.find("-Y 2 +X 8\n") + 10;
  // 8 x 2 pixels of 4 bytes make 64.
  ASSERT_EQ(bytes.size(), data + 64);
  // 1.0 is 0.5 x 2^1: the mantissa byte is 0.5 x 256 = 0x80 and the exponent byte is 1 + 128 =
  // 0x81. The length is passed explicitly because the literal contains zero bytes.
  EXPECT_EQ(bytes.substr(data, 4), std::string("\x80\x00\x00\x81", 4));
}

TEST(HDRFile, FailuresGiveTheirCodes) {
  ScratchDir dir;
  auto file = [&](const std::string& name, const std::string& bytes) {
    std::string path = dir.file(name);
    writeFile(path, bytes);
    return path;
  };
  // Start of a run-length scanline: two marker bytes of 2, then the width as a big-endian 16-bit
  // number, here 8. The explicit length keeps the zero byte.
  const std::string rle = std::string("\x02\x02\x00\x08", 4);
  // A broken header gives 2 from LoadHDRHeader but 3 from LoadHDRFile. In the bad scanline, 0x85
  // is a run of 0x85 - 128 = 5, so the second run would reach 10 samples in a row of 8. The file
  // cut short has 10 of the 24 bytes that 2 rows of 3 pixels need. The huge size passes the header
  // reader and is refused only when pixels are to be loaded.
  struct Case {
    const char* name;
    std::string bytes;
    int headerCode;  // LoadHDRHeader
    int loadCode;    // LoadHDRFile
  } cases[] = {
      {"no empty line", "#?RGBE\nFORMAT=32-bit_rle_rgbe\n-Y 1 +X 1\n", 2, 3},
      {"no resolution", "#?RGBE\n\n", 2, 3},
      {"zero resolution", "#?RGBE\n\n-Y 0 +X 4\n", 2, 3},
      {"negative resolution", "#?RGBE\n\n-Y -2 +X 4\n", 2, 3},
      {"huge resolution", "#?RGBE\n\n-Y 2000000000 +X 2000000000\n", 0, 4},
      {"bad scanline data", "#?RGBE\n\n-Y 1 +X 8\n" + rle + "\x85z\x85z", 0, 2},
      {"wrong scanline width", "#?RGBE\n\n-Y 1 +X 8\n" + std::string("\x02\x02\x00\x07", 4), 0, 2},
      {"cut short", "#?RGBE\n\n-Y 2 +X 3\n" + std::string(10, '\x40'), 0, 2},
      {"CRLF header", "#?RGBE\r\nFORMAT=32-bit_rle_rgbe\r\n\r\n-Y 1 +X 1\r\n\x80\x40\x20\x81", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = file(std::string(c.name) + ".hdr", c.bytes);
    IMGINFO info{};
    CaptureStderr();
    QUtils::ErrorChain header = LoadHDRHeader(path.c_str(), &info);
    TestImage image;
    QUtils::ErrorChain load = LoadHDRFile(path.c_str(), &image, nullptr);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(header.getErrorCode(), c.headerCode);
    EXPECT_EQ(load.getErrorCode(), c.loadCode);
    // The captured text covers both calls, so either reader may have written the word. Code 4 is
    // left out of this check.
    if (c.loadCode != 0 && c.loadCode != 4) EXPECT_NE(err.find("RGBE"), std::string::npos);
    if (c.loadCode == 4) EXPECT_EQ(image.width, -1) << "refused before sizing";
  }

  // The target cannot allocate.
  std::string small = file("small.hdr", "#?RGBE\n\n-Y 1 +X 1\n\x80\x40\x20\x81");
  TestImage refusing;
  refusing.refuse = true;
  // The file itself is valid, so the code comes from the target's refusal.
  EXPECT_EQ(LoadHDRFile(small.c_str(), &refusing, nullptr).getErrorCode(), 4);

  // Missing files, under each operation's name.
  std::string missing = dir.file("missing.hdr");
  TestImage image;
  IMGINFO info{};
  // Each entry runs its operation while the array is being built; the saver sits in a lambda
  // called at once because it needs local size and pixel variables.
  struct Open {
    const char* function;
    QUtils::ErrorChain result;
  } opens[] = {
      {"LoadHDRHeader", LoadHDRHeader(missing.c_str(), &info)},
      {"LoadHDRFile", LoadHDRFile(missing.c_str(), &image, nullptr)},
      {"SaveHDRFile", [&] {
         IMGINFO size = sized(1, 1);
         float px[3] = {1, 1, 1};
         return SaveHDRFile(dir.file("no/such/folder.hdr").c_str(), &size, px);
       }()},
  };
  for (const Open& o : opens) {
    SCOPED_TRACE(o.function);
    // This has to stop the test on a mismatch, since the lines below dereference the error record.
    ASSERT_EQ(o.result.getErrorCode(), 1);
    EXPECT_STREQ(o.result.getRecord()->functionName, o.function);
    // 2 is ENOENT, which holds for the saver too because its parent folder does not exist.
    EXPECT_STREQ(o.result.getRecord()->message, "Failed to open file: 2 (2)");
  }
}

// /dev/full accepts being opened but fails writes with a full-device error.
TEST(HDRFile, WriteFailuresAreCode7) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (int width : {4, 640}) {
    SCOPED_TRACE(width);
    // The 4 x 1 picture can sit in the stream buffer, so its error appears only when the buffer is
    // flushed. The 640 x 480 one has 1,228,800 pixel bytes and fails while rows are still being
    // written.
    const int height = width == 4 ? 1 : 480;  // fits the stream buffer, or does not
    std::vector<float> rgb = gradient(width, height);
    IMGINFO size = sized(width, height);
    CaptureStderr();
    EXPECT_EQ(SaveHDRFile("/dev/full", &size, rgb.data()).getErrorCode(), 7);
    RowSource source(width, height, rgb);
    EXPECT_EQ(SaveHDRFile_pb("/dev/full", &source, 3, -1, 0).getErrorCode(), 7);
    GetCapturedStderr();
  }

  // A refused row fetch stops the saver: code 7 with an empty message.
  ScratchDir dir;
  RowSource source(8, 3, gradient(8, 3));
  source.failRow = 1;
  QUtils::ErrorChain result = SaveHDRFile_pb(dir.file("fetch.hdr").c_str(), &source, 3, -1, 0);
  EXPECT_EQ(result.getErrorCode(), 7);
  EXPECT_STREQ(result.getRecord()->message, "error writing file");
  // Row 0 succeeds and row 1 is refused; row 2 must not be requested.
  EXPECT_EQ(source.calls, 2);
}

TEST(HDRFile, LoadsThroughTheLoaderTable) {
  ScratchDir dir;
  const std::string path = dir.file("photo.HDR");
  std::vector<float> rgb = gradient(16, 8);
  IMGINFO size = sized(16, 8);
  ASSERT_FALSE(SaveHDRFile(path.c_str(), &size, rgb.data()).isError());
  TestImage image;
  IMGINFO info{};
  ASSERT_FALSE(LoadImageFileSimple(path.c_str(), &image, &info).isError());
  EXPECT_EQ(info.bytesPerPixel, 16);
  expectDecoded(image, rgb);
  IMGINFO header{};
  ASSERT_FALSE(LoadImageHeader(path.c_str(), &header).isError());
  EXPECT_EQ(header.width, 16);
  EXPECT_EQ(header.bits, 32);

  // Found by content under another name.
  const std::string renamed = dir.file("photo.dat");
  std::filesystem::copy_file(path, renamed);
  TestImage sniffed;
  ASSERT_FALSE(LoadImageFileSimple(renamed.c_str(), &sniffed, nullptr).isError());
  expectDecoded(sniffed, rgb);

  // Saved files read back in oiiotool to the values we load.
  const std::string tool = codectest::oiiotool();
  // The skip comes after the checks of our own loader, so those still count on a machine without
  // the tool.
  if (tool.empty()) GTEST_SKIP() << "oiiotool is not installed";
  const std::string log = dir.file("log.txt");
  ASSERT_TRUE(codectest::run(tool + " --dumpdata " + path, log));
  std::istringstream in(readFile(log));
  std::string line;
  int compared = 0;
  while (std::getline(in, line)) {
    int x, y;
    float r, g, b;
    // Lines of the dump that don't describe a pixel yield fewer than five values and are passed
    // over.
    if (std::sscanf(line.c_str(), " Pixel (%d, %d): %f %f %f", &x, &y, &r, &g, &b) != 5) continue;
    const TestImage::Pixel& p = image.at(x, y);
    // The tool's values went through decimal text, so a small rounding difference is allowed.
    EXPECT_NEAR(p.r, r, 5e-9f);
    EXPECT_NEAR(p.g, g, 5e-9f);
    EXPECT_NEAR(p.b, b, 5e-9f);
    ++compared;
  }
  // Without this count, a changed dump format would match no line and the loop would pass without
  // comparing a pixel.
  EXPECT_EQ(compared, 16 * 8);
}
