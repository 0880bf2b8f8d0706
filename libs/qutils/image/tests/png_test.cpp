/*
 * Tests reading and writing of PNG files. Input comes from makePng and is then altered byte by
 * byte or chunk by chunk, and most of it is loaded both from a file and from memory, since the two
 * entry points have to agree on pixels, codes and causes. Saved files are judged by pngcheck and
 * pngtopam rather than by the project's own reader, so a mistake shared by reader and writer
 * cannot cancel out; both tools have to be installed. Chunk offsets are computed from the fixed
 * PNG layout: 8 signature bytes, 25 for IHDR, 12 for IEND.
 */
#include "qutils/image/png.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/tests/support/unprivileged.h"
#include "imagetestsupport.h"
#include "strictreads.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/gray8bit.h"
#include "qutils/image/writersettings.h"

using namespace imagetest;

namespace {

// Writes the high byte first, as PNG stores its numbers. The vector must already reach at + 4
// bytes; nothing is appended.
void putBE32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
}

// A PNG whose IHDR claims another size, with a matching CRC.
std::vector<uint8_t> withSize(std::vector<uint8_t> png, uint32_t width, uint32_t height) {
  // Width and height are the first two fields of the IHDR data, at 16 and 20. The CRC at 29 covers
  // the 4 type bytes and 13 data bytes from offset 12, so it has to be computed after both fields
  // are set. With a stale CRC the file would be refused for that, and the size would not be tested
  // at all.
  putBE32(png, 16, width);
  putBE32(png, 20, height);
  putBE32(png, 29, uint32_t(crc32(0, png.data() + 12, 17)));
  return png;
}

std::vector<uint8_t> rgbPng(int width, int height) {
  PngLayout layout;
  layout.width = width;
  layout.height = height;
  layout.data = testPattern(width, height, 7);
  return makePng(layout);
}

// The header expectations are kept apart from those of the loaded image because they can differ: a
// 1-bit grey file is described as 1 bit by its header and as 8 bits once loaded, and indexed files
// load although the header call answers 5.
struct Expected {
  const char* what;
  PngLayout layout;
  // Each value is alpha, red, green, blue from the high byte down: palette colour 10, 20, 30
  // without transparency is 0xFF0A141E.
  std::vector<uint32_t> packed;  // empty: float delivery
  std::vector<float> floats;
  int bits, channels, bytesPerPixel;  // of the loaded image
  int headerCode, headerBits, headerChannels, headerBytes;
};

// The data is given as it stands in the file's rows before compression: sixteen-bit samples take
// two bytes, high byte first, and pixels below 8 bits share a byte. 0xA0 is thus the four 1-bit
// pixels 1, 0, 1, 0.
PngLayout layout(int width, int height, int depth, int type, std::vector<uint8_t> data) {
  PngLayout s;
  s.width = width;
  s.height = height;
  s.bitDepth = depth;
  s.colourType = type;
  s.data = std::move(data);
  return s;
}

}  // namespace

TEST(PngCodec, LayoutsArriveAsPackedOrFloatPixels) {
  PngLayout indexed = layout(2, 1, 8, PNG_COLOR_TYPE_PALETTE, {0, 1});
  indexed.palette = {10, 20, 30, 200, 100, 50};
  PngLayout indexedAlpha = indexed;
  // One entry for a palette of two: colour 0 gets alpha 128 and colour 1, having no entry, stays
  // opaque. That is why the expected pixels are 0x800A141E and 0xFFC86432.
  indexedAlpha.trns = {128};
  PngLayout interlaced = layout(3, 3, 8, PNG_COLOR_TYPE_GRAY, {0, 1, 2, 3, 4, 5, 6, 7, 8});
  interlaced.interlaced = true;
  // The sample bytes 0x80, 0 are 32768, scaled by the 16-bit maximum. The expected floats are
  // compared exactly, so the loader has to arrive at the same float value.
  const float h = 32768.0f / 65535.0f;
  const Expected cases[] = {
      {"indexed", indexed, {0xFF0A141E, 0xFFC86432}, {}, 24, 3, 3, 5, 0, 0, 0},
      {"indexed with tRNS", indexedAlpha, {0x800A141E, 0xFFC86432}, {}, 32, 4, 4, 5, 0, 0, 0},
      {"1-bit grey", layout(4, 1, 1, PNG_COLOR_TYPE_GRAY, {0xA0}), {0xFFFFFFFF, 0xFF000000, 0xFFFFFFFF, 0xFF000000},
       {}, 8, 1, 1, 0, 1, 1, 0},
      {"8-bit grey", layout(2, 1, 8, PNG_COLOR_TYPE_GRAY, {7, 250}), {0xFF070707, 0xFFFAFAFA}, {}, 8, 1, 1, 0, 8, 1, 1},
      {"grey alpha", layout(1, 1, 8, PNG_COLOR_TYPE_GRAY_ALPHA, {100, 50}), {0x32646464}, {}, 16, 2, 2, 0, 16, 2, 2},
      {"rgb", layout(1, 1, 8, PNG_COLOR_TYPE_RGB, {1, 2, 3}), {0xFF010203}, {}, 24, 3, 3, 0, 24, 3, 3},
      {"rgba", layout(1, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, {1, 2, 3, 4}), {0x04010203}, {}, 32, 4, 4, 0, 32, 4, 4},
      {"interlaced grey", interlaced,
       {0xFF000000, 0xFF010101, 0xFF020202, 0xFF030303, 0xFF040404, 0xFF050505, 0xFF060606, 0xFF070707, 0xFF080808},
       {}, 8, 1, 1, 0, 8, 1, 1},
      {"16-bit grey", layout(1, 1, 16, PNG_COLOR_TYPE_GRAY, {0xFF, 0xFF}), {}, {1, 1, 1, 1}, 16, 1, 2, 0, 16, 1, 2},
      {"16-bit grey alpha", layout(1, 1, 16, PNG_COLOR_TYPE_GRAY_ALPHA, {0, 0, 0x80, 0}), {}, {0, 0, 0, h}, 32, 2, 4,
       0, 32, 2, 4},
      {"16-bit rgb", layout(2, 1, 16, PNG_COLOR_TYPE_RGB, {0xFF, 0xFF, 0, 0, 0x80, 0, 0, 0, 0xFF, 0xFF, 0, 0}), {},
       {1, 0, h, 1, 0, 1, 0, 1}, 48, 3, 6, 0, 48, 3, 6},
      {"16-bit rgba", layout(1, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA, {0, 0, 0xFF, 0xFF, 0x80, 0, 0xFF, 0xFF}), {},
       {0, 1, h, 1}, 64, 4, 8, 0, 64, 4, 8},
  };
  TempDir dir;
  for (const Expected& c : cases) {
    std::vector<uint8_t> bytes = makePng(c.layout);
    ASSERT_FALSE(bytes.empty()) << c.what;
    std::string path = dir.file("layout.png");
    writeFile(path, bytes);
    for (bool fromMemory : {false, true}) {
      RecordingBuffer image;
      IMGINFO info{};
      QUtils::ErrorChain result = fromMemory ? LoadPNGArray(bytes.data(), bytes.size(), &image, &info)
                                             : LoadPNGFile(path.c_str(), &image, &info);
      ASSERT_EQ(code(result), 0) << c.what << ": " << text(result);
      EXPECT_EQ(image.width, c.layout.width) << c.what;
      EXPECT_EQ(image.height, c.layout.height) << c.what;
      // Pixels must arrive by one route alone. The call counter of the other route is checked too,
      // since matching pixels would not reveal that an image was delivered twice.
      if (!c.packed.empty()) {
        EXPECT_EQ(image.floatCalls, 0) << c.what;
        EXPECT_EQ(image.packed, c.packed) << c.what;
      } else {
        EXPECT_EQ(image.rgbCalls, 0) << c.what;
        EXPECT_EQ(image.floats, c.floats) << c.what;
      }
      EXPECT_EQ(info.width, c.layout.width) << c.what;
      EXPECT_EQ(info.bits, c.bits) << c.what;
      EXPECT_EQ(info.channels, c.channels) << c.what;
      EXPECT_EQ(info.bytesPerPixel, c.bytesPerPixel) << c.what;

      IMGINFO header{};
      result = fromMemory ? LoadPNGArrayHeader(bytes.data(), bytes.size(), &header)
                          : LoadPNGHeader(path.c_str(), &header);
      EXPECT_EQ(code(result), c.headerCode) << c.what;
      if (c.headerCode == 0) {
        EXPECT_EQ(header.height, c.layout.height) << c.what;
        EXPECT_EQ(header.bits, c.headerBits) << c.what;
        EXPECT_EQ(header.channels, c.headerChannels) << c.what;
        EXPECT_EQ(header.bytesPerPixel, c.headerBytes) << c.what;
      }
    }
  }
}

// Each with libpng's text, or the reader's own where libpng is not asked.
TEST(PngCodec, DamagedInputIsAFormatError) {
  std::vector<uint8_t> good = rgbPng(64, 64);
  std::vector<uint8_t> badSignature = good;
  badSignature[1] = 'p';
  std::vector<uint8_t> truncated(good.begin(), good.begin() + long(good.size() / 2));
  std::vector<uint8_t> idatCrc = good;
  // The file ends with 12 bytes of IEND, preceded by the 4 CRC bytes of the image data, so this
  // byte lies 14 before that CRC, within the compressed stream. The cause expected below is zlib's
  // own check of the inflated data.
  idatCrc[good.size() - 30] ^= 0xFF;  // inside the image data
  // withSize repairs the CRC, which leaves the zero width as the reason for the refusal.
  std::vector<uint8_t> zeroWidth = withSize(good, 0, 64);
  std::vector<uint8_t> shortBlock(good.begin(), good.begin() + 5);
  TempDir dir;
  const std::pair<const std::vector<uint8_t>*, std::string> cases[] = {
      {&badSignature, "Not a PNG file"}, {&truncated, "Read Error"}, {&idatCrc, "IDAT: incorrect data check"},
      {&zeroWidth, "Invalid IHDR data"}, {&shortBlock, "Not a PNG file"},
  };
  // File and memory loading must give the same cause; only the function name in front differs.
  for (const auto& [bytes, cause] : cases) {
    std::string path = dir.file("bad.png");
    writeFile(path, *bytes);
    Gray8bit image;
    IMGINFO info{};
    EXPECT_EQ(text(LoadPNGFile(path.c_str(), &image, &info)), "[LoadPNGFile] " + cause);
    EXPECT_EQ(text(LoadPNGArray(bytes->data(), bytes->size(), &image, &info)), "[LoadPNGArray] " + cause);
    EXPECT_EQ(code(LoadPNGArray(bytes->data(), bytes->size(), &image, &info)), 3);
  }
  IMGINFO info{};
  EXPECT_EQ(code(LoadPNGArrayHeader(badSignature.data(), badSignature.size(), &info)), 3);
}

// 100000 x 100000 is ten thousand million pixels, claimed by a file of a few bytes. The zero
// allocation count shows that the size was refused before the image buffer was asked for memory. A
// buffer that itself refuses gives the same code 4, but after exactly one request.
TEST(PngCodec, SizesBeyondAnyBufferAreRefusedBeforeAllocating) {
  std::vector<uint8_t> huge = withSize(rgbPng(4, 4), 100000, 100000);
  RecordingBuffer image;
  EXPECT_EQ(code(LoadPNGArray(huge.data(), huge.size(), &image, nullptr)), 4);
  EXPECT_EQ(image.allocations, 0);

  std::vector<uint8_t> good = rgbPng(4, 4);
  RecordingBuffer refusing(false);
  EXPECT_EQ(code(LoadPNGArray(good.data(), good.size(), &refusing, nullptr)), 4);
  EXPECT_EQ(refusing.allocations, 1);
}

namespace {

// Lays out length, type, data and CRC, 12 bytes more than the data. The length counts the data
// alone, while the CRC covers type and data but not the length. type must have four characters.
// The copy is skipped for empty data, whose pointer may be null.
std::vector<uint8_t> pngChunk(const char* type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> c(8 + data.size() + 4);
  putBE32(c, 0, uint32_t(data.size()));
  std::memcpy(c.data() + 4, type, 4);
  if (!data.empty()) std::memcpy(c.data() + 8, data.data(), data.size());
  putBE32(c, 8 + data.size(), uint32_t(crc32(0, c.data() + 4, uInt(4 + data.size()))));
  return c;
}

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// compressBound gives room for the worst case, so compress2 cannot run out of space. size goes in
// as the capacity and comes back as the length used. A run of one letter shrinks enormously, which
// lets a small file claim a large inflated size.
std::vector<uint8_t> deflated(size_t n) {
  std::vector<uint8_t> plain(n, 'q'), packed(compressBound(uLong(n)));
  uLongf size = uLongf(packed.size());
  compress2(packed.data(), &size, plain.data(), uLong(n), 9);
  packed.resize(size);
  return packed;
}

// The image with side data of every kind around its image data: text (tEXt, iTXt and `count`
// zTXt chunks of `inflated` bytes each, half before and half after the image data), an ICC
// profile, a suggested palette, Exif, gamma and an unknown ancillary chunk.
std::vector<uint8_t> withSideData(const std::vector<uint8_t>& png, int count, size_t inflated) {
  // Compressed once and reused for each chunk, so 200 chunks of 1 MiB cost a single compression.
  const std::vector<uint8_t> packed = deflated(inflated);
  auto compressedText = [&](const char* type, const std::string& head) {
    std::vector<uint8_t> data = bytesOf(head);
    data.insert(data.end(), packed.begin(), packed.end());
    return pngChunk(type, data);
  };
  std::vector<uint8_t> before, after;
  for (int i = 0; i < count; ++i) {
    // The two NUL bytes are the end of the keyword and the compression method 0, after which the
    // compressed text follows. Even numbers go before the image data and odd ones after it.
    std::vector<uint8_t> z = compressedText("zTXt", "Comment" + std::to_string(i) + std::string(2, '\0'));
    (i % 2 ? after : before).insert((i % 2 ? after : before).end(), z.begin(), z.end());
  }
  // The explicit lengths are needed because the literals contain NUL bytes, at which a plain
  // conversion would stop. "Title", its NUL and "side data" make 15. Change a literal and its
  // count together.
  for (const auto& c : {pngChunk("tEXt", bytesOf(std::string("Title\0side data", 15))),
                        compressedText("iTXt", std::string("Note\0\1\0\0\0", 9)),
                        compressedText("iCCP", std::string("icc\0\0", 5)),
                        pngChunk("sPLT", bytesOf(std::string("pal\0\x08\x01\x02\x03\x04\0\x05", 11))),
                        pngChunk("eXIf", bytesOf(std::string("MM\0*\0\0\0\x08", 8))), pngChunk("gAMA", {0, 0, 0x27, 0x10}),
                        pngChunk("quIl", std::vector<uint8_t>(4096, 7))})
    before.insert(before.end(), c.begin(), c.end());
  // The signature and IHDR take 33 bytes, IEND the last 12.
  std::vector<uint8_t> out(png.begin(), png.begin() + 33);
  // The side data goes directly after IHDR and so ahead of a palette too, as PNG requires for the
  // gamma and profile chunks. The second group goes between the image data and IEND, which must
  // stay last.
  out.insert(out.end(), before.begin(), before.end());
  out.insert(out.end(), png.begin() + 33, png.end() - 12);
  out.insert(out.end(), after.begin(), after.end());
  out.insert(out.end(), png.end() - 12, png.end());
  return out;
}

// The peak memory growth in MiB of one load in a child process (255 at most), -1 when it failed.
int loadGrowthMiB(const std::string& path) {
  // The peak that getrusage reports is a high-water mark and does not fall again, so an earlier
  // large load in the test process could hide the growth. A child process measures this one load
  // by itself.
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    struct rusage before {}, after{};
    getrusage(RUSAGE_SELF, &before);
    Gray8bit image;
    const int result = code(LoadPNGFile(path.c_str(), &image, nullptr));
    getrusage(RUSAGE_SELF, &after);
    // An exit status has eight bits. Growth is capped at 253, which keeps 254 free to mark a
    // failed load. ru_maxrss is in KiB on Linux, hence the division by 1024. _exit leaves without
    // running the exit handlers and output buffers inherited from the parent.
    _exit(result != 0 ? 254 : int(std::min<long>(253, (after.ru_maxrss - before.ru_maxrss) / 1024)));
  }
  int status = 0;
  // A child ended by a signal did not exit normally and counts as a failure too, so a crash in the
  // loader becomes -1 here.
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 254) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

TEST(PngCodec, SideDataIsNeitherInflatedNorKept) {
  PngLayout indexed = layout(2, 2, 8, PNG_COLOR_TYPE_PALETTE, {0, 1, 1, 0});
  indexed.palette = {10, 20, 30, 200, 100, 50};
  indexed.trns = {128};  // still turned into alpha
  TempDir dir;
  for (const PngLayout& plain : {layout(2, 2, 8, PNG_COLOR_TYPE_RGB, testPattern(2, 2, 3)), indexed}) {
    const std::vector<uint8_t> bare = makePng(plain), side = withSideData(bare, 8, 4096);
    writeFile(dir.file("side.png"), side);
    // Makes sure that the assembled file is well formed, so that a later difference points to the
    // loader and not to withSideData.
    ASSERT_EQ(run("pngcheck -q " + dir.file("side.png") + " >/dev/null"), 0);
    RecordingBuffer want, fromFile, fromMemory;
    IMGINFO wantInfo{}, fileInfo{}, header{};
    ASSERT_EQ(code(LoadPNGArray(bare.data(), bare.size(), &want, &wantInfo)), 0);
    ASSERT_EQ(code(LoadPNGFile(dir.file("side.png").c_str(), &fromFile, &fileInfo)), 0);
    ASSERT_EQ(code(LoadPNGArray(side.data(), side.size(), &fromMemory, nullptr)), 0);
    EXPECT_EQ(fromFile.packed, want.packed);
    EXPECT_EQ(fromMemory.packed, want.packed);
    EXPECT_EQ(std::memcmp(&fileInfo, &wantInfo, sizeof wantInfo), 0);
    // Side data must not change the header's answer either: RGB is described, while an indexed
    // image still gives 5.
    EXPECT_EQ(code(LoadPNGArrayHeader(side.data(), side.size(), &header)), plain.colourType == PNG_COLOR_TYPE_RGB ? 0 : 5);
  }
  // 200 text chunks of 1 MiB each in about 200 kB: a plain 2 x 2 image's memory.
  const std::vector<uint8_t> bare = makePng(layout(2, 2, 8, PNG_COLOR_TYPE_RGB, testPattern(2, 2, 3)));
  const std::vector<uint8_t> heavy = withSideData(bare, 200, size_t(1) << 20);
  // Keeps the file itself small, so that holding all of it in memory could not account for the
  // growth measured next. Inflating and keeping the texts would take about 200 MiB against the
  // limit of 16.
  EXPECT_LT(heavy.size(), size_t(260000));
  writeFile(dir.file("heavy.png"), heavy);
  const int growth = loadGrowthMiB(dir.file("heavy.png"));
  EXPECT_GE(growth, 0);
  EXPECT_LT(growth, 16) << "MiB for a 2 x 2 image";
  // A side chunk whose CRC does not hold is still only a warning, as before.
  std::vector<uint8_t> badCrc = withSideData(bare, 1, 100);
  // With count 1 the zTXt chunk comes first, at offset 33, and its data starts at 41. Byte 53 is
  // past the ten bytes of keyword and method, so a bit of the compressed text changes and the
  // chunk's CRC no longer fits.
  badCrc[33 + 20] ^= 1;
  RecordingBuffer image;
  EXPECT_EQ(code(LoadPNGArray(badCrc.data(), badCrc.size(), &image, nullptr)), 0);
}

// A null pointer with a size and a valid pointer without one are refused alike, before libpng has
// any data to look at.
TEST(PngCodec, NullBlocks) {
  Gray8bit image;
  IMGINFO info{};
  unsigned char byte = 0;
  EXPECT_EQ(text(LoadPNGArray(nullptr, 100, &image, &info)), "[LoadPNGArray] Can't read NULL PNG data");
  EXPECT_EQ(text(LoadPNGArray(&byte, 0, &image, &info)), "[LoadPNGArray] Can't read NULL PNG data");
  EXPECT_EQ(text(LoadPNGArrayHeader(nullptr, 0, &info)), "[LoadPNGArrayHeader] Can't read NULL PNG data");
  EXPECT_EQ(code(LoadPNGArrayHeader(nullptr, 0, &info)), 4);
}

TEST(PngCodec, PackedSaverWritesRgba) {
  TempDir dir;
  const int w = 7, h = 5;
  std::vector<uint32_t> pixels(w * h);
  // The channels grow at different rates so that a swapped pair shows up. Pixel 1 is 0x09030507:
  // alpha 9, red 3, green 5, blue 7. Alpha bits beyond the eighth are shifted out.
  for (int i = 0; i < w * h; ++i) pixels[i] = uint32_t(i * 0x01030507u) | (uint32_t(i * 9) << 24);
  IMGINFO info{};
  info.width = w;
  info.height = h;
  info.bits = 32;
  info.channels = 4;
  std::string path = dir.file("packed.png");
  ASSERT_EQ(code(SavePNGFile(path.c_str(), &info, pixels.data())), 0);
  EXPECT_EQ(run("pngcheck -q " + path + " >/dev/null"), 0);
  ASSERT_EQ(run("pngtopam -alphapam " + path + " > " + dir.file("packed.pam")), 0);
  Pnm pam;
  ASSERT_TRUE(readPnm(dir.file("packed.pam"), pam));
  ASSERT_EQ(pam.depth, 4);
  for (int i = 0; i < w * h; ++i) {
    uint32_t p = pixels[i];
    EXPECT_EQ(pam.samples[i * 4], (p >> 16) & 255);
    EXPECT_EQ(pam.samples[i * 4 + 1], (p >> 8) & 255);
    EXPECT_EQ(pam.samples[i * 4 + 2], p & 255);
    EXPECT_EQ(pam.samples[i * 4 + 3], p >> 24);
  }
}

// Compares saved samples at both depths, with and without alpha, against the source floats. The
// blue ramp runs from 1.5 at x = 0 to -0.5 at x = 8, so values on either side of the valid range
// are written and have to be clamped.
TEST(PngCodec, PixelBufferSaverDepthsAndAlpha) {
  TempDir dir;
  const int w = 9, h = 4;
  FPImage source;
  ASSERT_TRUE(source.resize(w, h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) source.setPixel(x, y, x / 8.0f, y / 3.0f, 1.5f - x / 4.0f, (x + y) / 11.0f);

  struct Case {
    int bitsSetting, alpha;
    int depth, colourType, samples;
  };
  const Case cases[] = {
      {8, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, 4},
      {8, -1, 8, PNG_COLOR_TYPE_RGB, 3},
      {16, 1, 16, PNG_COLOR_TYPE_RGB_ALPHA, 4},
      {16, -1, 16, PNG_COLOR_TYPE_RGB, 3},
      {12, -1, 8, PNG_COLOR_TYPE_RGB, 3},  // any other setting writes 8 bits
  };
  for (const Case& c : cases) {
    // The depth is a setting shared by the whole process, not an argument of the saver. It is set
    // before each save and put back at the end of the test, so that later tests do not inherit the
    // last case.
    QUtils::ImageWriterSettings::setPngBitsPerChannel(c.bitsSetting);
    std::string path = dir.file("pb.png");
    ASSERT_EQ(code(SavePNGFile_pb(path.c_str(), &source, 0, c.alpha, 0)), 0);
    std::vector<uint8_t> file = readFile(path);
    // Bytes 24 and 25 follow width and height in IHDR and hold the bit depth and colour type.
    // Reading them directly shows what was written, whatever a decoder makes of it.
    EXPECT_EQ(file[24], c.depth);
    EXPECT_EQ(file[25], c.colourType);
    EXPECT_EQ(run("pngcheck -q " + path + " >/dev/null"), 0);
    std::string decode = c.alpha >= 0 ? "pngtopam -alphapam " : "pngtopam ";
    ASSERT_EQ(run(decode + path + " > " + dir.file("pb.pam")), 0);
    Pnm pam;
    ASSERT_TRUE(readPnm(dir.file("pb.pam"), pam));
    ASSERT_EQ(pam.depth, c.samples);
    double scale = c.depth == 16 ? 65535.0 : 255.0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float* p = source.getPixel(x, y);
        for (int s = 0; s < c.samples; ++s) {
          float v = p[s] < 0 ? 0 : p[s] > 1 ? 1 : p[s];
          // Clamped first, then cut to an integer rather than rounded: 0.125 becomes 31 at 8 bits
          // (31.875) and 8191 at 16 bits (8191.875). The product is formed in float to get the
          // same cut as the saver.
          EXPECT_EQ(pam.samples[(size_t(y) * w + x) * c.samples + s], uint32_t(int(v * float(scale))))
              << c.bitsSetting << " " << x << "," << y << " sample " << s;
        }
      }
  }
  QUtils::ImageWriterSettings::reset();
}

TEST(PngCodec, WriteFailures) {
  TempDir dir;
  FPImage source;
  ASSERT_TRUE(source.resize(4, 4));
  EXPECT_EQ(text(SavePNGFile_pb(dir.file("no/such/folder.png").c_str(), &source, 0, -1, 0)),
            "[SavePNGFile_pb] Failed to open file: 2 (2)");

  // A small file fails only when it is flushed at close; a large one inside libpng's writes.
  EXPECT_EQ(code(SavePNGFile_pb("/dev/full", &source, 0, -1, 0)), 7);
  FPImage large;
  ASSERT_TRUE(large.resize(512, 512));
  // The red channel jumps from pixel to pixel so that the image does not compress to almost
  // nothing; the output has to outgrow the file buffer to fail before the close.
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 512; ++x) large.setPixel(x, y, float((x * 7919 + y * 104729) % 256) / 255.0f, 0.5f, 0, 1);
  int largeCode = code(SavePNGFile_pb("/dev/full", &large, 0, -1, 0));
  EXPECT_TRUE(largeCode == 6 || largeCode == 7) << largeCode;

  IMGINFO info{};
  info.width = 2;
  info.height = 2;
  uint32_t pixels[4] = {};
  EXPECT_EQ(code(SavePNGFile("/dev/full", &info, pixels)), 7);
}

TEST(PngCodec, ReadOnlyFolder) {
  // Root is not held back by permission bits, so the save would succeed when run as root.
  QUtilsTest::runUnprivileged([](const std::string& dir) {
    IMGINFO info{};
    info.width = 2;
    info.height = 2;
    uint32_t pixels[4] = {};
    // The folder loses its write permission but keeps read and execute. Without execute the later
    // exists() could not look inside to confirm that no file was left behind.
    std::filesystem::create_directory(dir + "/locked");
    std::filesystem::permissions(dir + "/locked", std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_exec);
    const std::string locked = dir + "/locked/x.png";
    EXPECT_EQ(code(SavePNGFile(locked.c_str(), &info, pixels)), 1);
    EXPECT_FALSE(std::filesystem::exists(locked));
  });
}

namespace {

// The data starts at offset + 8, its CRC at offset + 8 + length, and the next chunk at offset +
// length + 12.
struct ChunkAt {
  size_t offset;  // of its length field
  size_t length;
  std::string type;
};

// Walks from chunk to chunk by the stored lengths, starting after the 8 signature bytes and
// stopping when fewer than the 12 bytes of an empty chunk remain. Lengths are not checked against
// the file size and CRCs are not looked at, so it is meant for complete files.
std::vector<ChunkAt> chunksOf(const std::vector<uint8_t>& png) {
  std::vector<ChunkAt> out;
  for (size_t at = 8; at + 12 <= png.size();) {
    const size_t length = size_t(png[at]) << 24 | size_t(png[at + 1]) << 16 | size_t(png[at + 2]) << 8 | png[at + 3];
    out.push_back({at, length, std::string(reinterpret_cast<const char*>(&png[at + 4]), 4)});
    at += length + 12;
  }
  return out;
}

size_t firstChunk(const std::vector<uint8_t>& png, const std::string& type) {
  for (const ChunkAt& c : chunksOf(png))
    if (c.type == type) return c.offset;
  // Marks the test as failed but still returns, so the caller goes on with offset 0, which is the
  // signature and not a chunk.
  ADD_FAILURE() << "no " << type;
  return 0;
}

// Works on its own copy, so one base image can serve many cases. at has to be a chunk boundary,
// such as an offset from firstChunk or the start of IEND.
std::vector<uint8_t> insertedAt(std::vector<uint8_t> png, size_t at, const std::vector<uint8_t>& chunk) {
  png.insert(png.begin() + long(at), chunk.begin(), chunk.end());
  return png;
}

std::vector<uint8_t> badCrc(std::vector<uint8_t> chunk) {
  // The last byte of a chunk belongs to its CRC, so type and data stay intact. An XOR with a value
  // other than zero is certain to change it.
  chunk.back() ^= 0x5A;
  return chunk;
}

std::vector<uint8_t> withIdatCrcFlipped(std::vector<uint8_t> png) {
  for (const ChunkAt& c : chunksOf(png))
    if (c.type == "IDAT") {
      // Changes the last CRC byte of the first IDAT chunk. The compressed data is untouched and
      // would inflate correctly, which makes this a pure CRC error, unlike the damaged stream in
      // DamagedInputIsAFormatError.
      png[c.offset + 8 + c.length + 3] ^= 1;
      break;
    }
  return png;
}

struct PngBase {
  const char* name;
  std::vector<uint8_t> bytes;
  // Kept beside the file so that the test can compute the chunk's size, cut it out and build
  // damaged copies of it.
  std::vector<uint8_t> transparency;  // the tRNS chunk's data, which the base holds before IDAT
};

// A palette image with transparency and RGB and grey images with a colour key, an interlaced
// one among them.
std::vector<PngBase> transparentPngs() {
  const int w = 19, h = 13;
  std::vector<PngBase> out;
  PngLayout palette = layout(w, h, 8, 3, {});
  for (int i = 0; i < 16; ++i) palette.palette.insert(palette.palette.end(), {uint8_t(i * 16), uint8_t(255 - i), 7});
  // Six alpha values for 16 colours; the remaining ten stay opaque. The first pixel uses colour 0
  // and is therefore fully transparent, as the test requires of each base.
  palette.trns = {0, 40, 80, 120, 160, 200};
  for (int i = 0; i < w * h; ++i) palette.data.push_back(uint8_t(i % 16));
  out.push_back({"palette", makePng(palette), palette.trns});
  PngLayout rgb = layout(w, h, 8, 2, testPattern(w, h, 3));
  // Gives the first pixel the colour that becomes the key, so at least one pixel is transparent.
  // In the grey image the key is 0, which i % 7 * 30 hits at every seventh pixel, starting with
  // the first.
  rgb.data[0] = 10, rgb.data[1] = 20, rgb.data[2] = 30;
  PngLayout grey = layout(w, h, 8, 0, std::vector<uint8_t>(size_t(w) * h, 0));
  for (int i = 0; i < w * h; ++i) grey.data[size_t(i)] = uint8_t(i % 7 * 30);
  PngLayout interlaced = rgb;
  interlaced.interlaced = true;
  const std::pair<const char*, const PngLayout*> keyed[] = {{"RGB", &rgb}, {"grey", &grey}, {"interlaced RGB", &interlaced}};
  for (const auto& [name, l] : keyed) {
    // A colour key has two bytes per channel even for 8-bit images, so 10, 20, 30 is stored as 0,
    // 10, 0, 20, 0, 30.
    const std::vector<uint8_t> key = l->colourType == 2 ? std::vector<uint8_t>{0, 10, 0, 20, 0, 30} : std::vector<uint8_t>{0, 0};
    const std::vector<uint8_t> plain = makePng(*l);
    // The transparency chunk has to come before the image data to take effect, hence the insertion
    // right at the first IDAT.
    out.push_back({name, insertedAt(plain, firstChunk(plain, "IDAT"), pngChunk("tRNS", key)), key});
  }
  return out;
}

}  // namespace

// Chunks around the pixels: side data the loader does not use, damaged or not, and bytes after
// the end leave the clean file's pixels; a damaged transparency chunk the pixels need, cut or
// flipped image data and a missing end are refused, as libpng's strict read of the chunks the
// pixels come from refuses them. Nothing reaches stderr.
TEST(PngCodec, ChunksAroundThePixelsAnswerAsLibpngsStrictRead) {
  TempDir dir;
  const std::string path = dir.file("changed.png");
  for (const PngBase& base : transparentPngs()) {
    RecordingBuffer clean;
    ASSERT_EQ(code(LoadPNGArray(base.bytes.data(), base.bytes.size(), &clean, nullptr)), 0) << base.name;
    ASSERT_NE(clean.packed.front() >> 24, 0xFFu) << base.name << ": the first pixel is transparent";
    const std::vector<uint8_t>& good = base.bytes;
    const size_t idat = firstChunk(good, "IDAT"), trns = firstChunk(good, "tRNS"), end = good.size() - 12;
    const std::vector<uint8_t> unknown = pngChunk("quIl", std::vector<uint8_t>(40, 9));
    const std::vector<uint8_t> title = pngChunk("tEXt", bytesOf(std::string("Title\0t", 7)));
    std::vector<uint8_t> withoutTrns = good;
    // Removes the whole chunk, its data and the 12 bytes around it. The damaged copy can then be
    // put back at the same offset, so its CRC is the one thing that differs from the good file.
    withoutTrns.erase(withoutTrns.begin() + long(trns), withoutTrns.begin() + long(trns + 12 + base.transparency.size()));
    std::vector<uint8_t> trailing = good;
    trailing.insert(trailing.end(), 50, 0x42);
    struct Case {
      std::string what;
      std::vector<uint8_t> bytes;
      // Above 0 it is the expected error code. -1 stands for a load that succeeds with pixels
      // other than the clean ones, where file and memory are merely compared with each other.
      int code;  // 0: the clean pixels
      std::string cause;
    };
    const Case cases[] = {
        {"an unknown chunk", insertedAt(good, idat, unknown), 0, ""},
        {"an unknown chunk after the image", insertedAt(good, end, unknown), 0, ""},
        {"an unknown chunk with a bad CRC", insertedAt(good, idat, badCrc(unknown)), 0, ""},
        {"a text chunk with a bad CRC", insertedAt(good, idat, badCrc(title)), 0, ""},
        {"a gamma chunk with a bad CRC", insertedAt(good, idat, badCrc(pngChunk("gAMA", {0, 0, 0x27, 0x10}))), 0, ""},
        {"a second transparency chunk with a bad CRC", insertedAt(good, idat, badCrc(pngChunk("tRNS", base.transparency))),
         0, ""},
        {"a transparency chunk after the image with a bad CRC",
         insertedAt(withoutTrns, withoutTrns.size() - 12, badCrc(pngChunk("tRNS", base.transparency))), -1, ""},
        {"bytes after the end", trailing, 0, ""},
        {"the transparency chunk with a bad CRC", insertedAt(withoutTrns, trns, badCrc(pngChunk("tRNS", base.transparency))),
         2, "tRNS: CRC error"},
        {"image data with a bad CRC", withIdatCrcFlipped(good), 3, "IDAT: CRC error"},
        {"image data cut", std::vector<uint8_t>(good.begin(), good.begin() + long(idat + 20)), 3, "Read Error"},
        {"no end chunk", std::vector<uint8_t>(good.begin(), good.begin() + long(end)), 3, "Read Error"},
    };
    for (const Case& c : cases) {
      const std::string label = std::string(base.name) + ", " + c.what;
      writeFile(path, c.bytes);
      const strictread::PngVerdict strict = strictread::readPngStrictly(c.bytes.data(), c.bytes.size());
      // The strict reader serves as an independent judge of the table: it must find damage in
      // exactly the cases listed with an error code, so a wrong expectation shows up here before
      // the loader is tried.
      EXPECT_EQ(strict.damaged, c.code > 0) << label << ": " << strict.error;
      RecordingBuffer fromFile, fromMemory;
      QUtils::ErrorChain file, memory;
      // Both loads run inside the capture, so a warning printed by either entry point fails the
      // case, including those that load successfully in spite of a bad CRC.
      const std::string printed = capturedStderr([&] {
        file = LoadPNGFile(path.c_str(), &fromFile, nullptr);
        memory = LoadPNGArray(c.bytes.data(), c.bytes.size(), &fromMemory, nullptr);
      });
      EXPECT_EQ(printed, "") << label;
      if (c.code > 0) {
        EXPECT_EQ(text(file), "[LoadPNGFile] " + c.cause) << label;
        EXPECT_EQ(text(memory), "[LoadPNGArray] " + c.cause) << label;
        EXPECT_EQ(code(memory), c.code) << label;
        // A refused file has no pixels to compare, so the success checks below are skipped.
        continue;
      }
      EXPECT_EQ(code(file), 0) << label << ": " << text(file);
      EXPECT_EQ(code(memory), 0) << label << ": " << text(memory);
      // -1: the image without its (misplaced) transparency, as libpng reads it.
      if (c.code == 0) EXPECT_EQ(fromFile.packed, clean.packed) << label;
      EXPECT_EQ(fromMemory.packed, fromFile.packed) << label;
    }
  }
}
