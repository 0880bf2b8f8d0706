// Files of under 1 kB that claim frames of 8000 x 8000 pixels or more, for every layout each
// reader takes: each is refused without allocating the frame, or, where so small a file is
// valid, loads within the pixel limit. And the pixel limit itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "core/tests/support/scratchfolder.h"
#include "imagetestsupport.h"
#include "qutils/image/bmp.h"
#include "qutils/image/dds.h"
#include "qutils/image/exrload.h"
#include "qutils/image/exrsave.h"
#include "qutils/image/hdr.h"
#include "qutils/image/pic.h"
#include "qutils/image/pixellimit.h"
#include "qutils/image/png.h"
#include "qutils/image/psd.h"
#include "qutils/image/sgi.h"
#include "qutils/image/tga.h"

using namespace imagetest;

namespace {

using Bytes = std::vector<uint8_t>;
using Load = QUtils::ErrorChain (*)(const char*, ImgBuffer*, IMGINFO*);

// Appends the low 16 bits of v, high byte first, so be16(b, 8000) adds 0x1F 0x40. Higher bits are
// dropped without notice.
void be16(Bytes& b, unsigned v) { b.insert(b.end(), {uint8_t(v >> 8), uint8_t(v)}); }
void be32(Bytes& b, uint32_t v) {
  b.insert(b.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
// The low byte goes first here: le16(b, 8000) adds 0x40 0x1F.
void le16(Bytes& b, unsigned v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void le32(Bytes& b, uint32_t v) {
  b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}
// Takes the left operand by value, so a chain such as header + table + kSome leaves the named
// vectors unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }
const Bytes kSome(120, 0x11);

struct Case {
  std::string what;
  Bytes file;
  int code;              // of the load
  int64_t pixels = -1;   // of a load that succeeds: the frame it allocates
  // When not null, the case goes to LoadPSDFile with this selector and the load argument of
  // expectRefused is not called.
  const char* selector = nullptr;
};

// Loads each case through the reader: no allocation unless it succeeds within the pixel limit.
void expectRefused(const char* suffix, Load load, const std::vector<Case>& cases) {
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Guards the fixtures themselves: a builder that grew past 1 kB would no longer test a tiny
    // file.
    EXPECT_LT(c.file.size(), 1024u);
    const std::string path = dir.file(std::string("tiny") + suffix);
    writeFile(path, c.file);
    // A new buffer for each case, so that its allocation count starts afresh.
    RecordingBuffer image;
    IMGINFO info{};
    QUtils::ErrorChain result = c.selector ? LoadPSDFile(path.c_str(), c.selector, nullptr, &image, &info)
                                           : load(path.c_str(), &image, &info);
    EXPECT_EQ(code(result), c.code) << text(result);
    if (c.code == 0) {
      // The cast comes before the multiplication, so the product is formed in 64 bits.
      EXPECT_EQ(int64_t(image.width) * image.height, c.pixels);
      EXPECT_LE(c.pixels, QUtils::maxImagePixels());
    } else {
      // The error code alone would not show that the refusal came before the frame was allocated.
      EXPECT_EQ(image.allocations, 0);
    }
  }
}

// A PNG chunk is length, type, data and CRC. The length counts the data alone, while the CRC
// covers type and data, hence the separate typed buffer. An empty IEND comes to 12 bytes with a
// length of 0.
Bytes pngChunk(const char* type, const Bytes& data) {
  Bytes typed = ascii(type) + data;
  Bytes out;
  be32(out, uint32_t(data.size()));
  // The CRC is computed as an argument, before be32 appends to typed, so it does not cover its own
  // four bytes.
  be32(typed, uint32_t(crc32(0, typed.data(), uInt(typed.size()))));
  return out + typed;
}

Bytes png(uint32_t side, int depth, int colourType, bool interlaced) {
  Bytes header;
  be32(header, side);
  be32(header, side);
  header.insert(header.end(), {uint8_t(depth), uint8_t(colourType), 0, 0, uint8_t(interlaced)});
  // The 4000 zeros are less than two rows in each case used here: an 8-bit grey row of 8000 pixels
  // takes 8001 bytes with its filter byte, a 1-bit row of 16000 takes 2001. The stream is valid
  // zlib data and merely ends too early.
  Bytes zeros(4000, 0), packed(compressBound(uLong(zeros.size())));
  // On entry n is the room in packed, on return the bytes used; packed is then cut to that.
  uLongf n = uLongf(packed.size());
  EXPECT_EQ(compress(packed.data(), &n, zeros.data(), uLong(zeros.size())), Z_OK);
  packed.resize(n);
  Bytes out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  out = out + pngChunk("IHDR", header);
  // Colour type 3 needs a palette before IDAT. Six bytes make two entries, and the zero samples
  // index the first.
  if (colourType == 3) out = out + pngChunk("PLTE", Bytes(6, 0x80));
  return out + pngChunk("IDAT", packed) + pngChunk("IEND", {});
}

// A positive height means rows stored bottom-up, a negative one top-down. The width is fixed at
// 8000.
Bytes bmp(int32_t height, int bits) {
  Bytes b = {'B', 'M'};
  le32(b, 0);
  le32(b, 0);
  const uint32_t table = bits <= 8 ? 8 : 0;  // two colours
  // Offset of the pixels: 14 bytes of file header, 40 of info header and the table, so 62 for up
  // to 8 bits and 54 above.
  le32(b, 54 + table);
  le32(b, 40);
  le32(b, 8000);
  // The cast keeps the two's complement bits: -8000 is stored as 0xFFFFE0C0.
  le32(b, uint32_t(height));
  le16(b, 1);
  le16(b, unsigned(bits));
  // The fifth of these fields is the number of colours used, 8 / 4 = 2 with a table. It must agree
  // with the table size, or a reader would look for the default 2^bits entries.
  for (uint32_t v : {0u, 0u, 0u, 0u, table / 4, 0u}) le32(b, v);
  return b + Bytes(table, 0x40) + kSome;
}

// Types 1 and 9 are colour-mapped and carry a map of 16 entries of 24 bits, which is the 48 bytes
// put between the 18-byte header and the data.
Bytes targa(int type, int depth) {
  const bool mapped = type == 1 || type == 9;
  Bytes b = {0, uint8_t(mapped), uint8_t(type)};
  le16(b, 0);
  le16(b, mapped ? 16 : 0);
  b.push_back(mapped ? 24 : 0);
  le16(b, 0);
  le16(b, 0);
  le16(b, 8000);
  le16(b, 8000);
  b.insert(b.end(), {uint8_t(depth), 0});
  return b + Bytes(mapped ? 48 : 0, 0x20) + kSome;
}

Bytes sgi(int storage, int bytesPerSample, int channels) {
  Bytes b;
  be16(b, 474);
  b.insert(b.end(), {uint8_t(storage), uint8_t(bytesPerSample)});
  be16(b, 3);
  be16(b, 8000);
  be16(b, 8000);
  be16(b, unsigned(channels));
  be32(b, 0);
  be32(b, bytesPerSample == 2 ? 65535 : 255);
  // The SGI header is padded to 512 bytes. In a run-length file the row tables start there: one
  // channel of 8000 rows needs 8000 x 2 x 4 = 64000 bytes of them, and kSome has 120.
  b.resize(512, 0);
  return b + kSome;
}

Bytes pic(std::vector<uint8_t> packetTypes) {
  Bytes b;
  be32(b, 0x5380F634);
  // Zeros for the version and comment fields, so that the PICT tag lands at offset 88.
  b.resize(88, 0);
  b = b + ascii("PICT");
  be16(b, 8000);
  be16(b, 8000);
  b.resize(b.size() + 8, 0);
  // Channel masks by packet position: red, green and blue together first, then alpha. pic({2, 0})
  // thus describes mixed run-length colour followed by uncompressed alpha. Four masks allow at
  // most four packets.
  static const uint8_t masks[] = {0xE0, 0x10, 0x80, 0x40};
  // The first byte of each packet says whether another follows, so it is 1 on all but the last.
  for (size_t i = 0; i < packetTypes.size(); ++i)
    b.insert(b.end(), {uint8_t(i + 1 < packetTypes.size()), 8, packetTypes[i], masks[i]});
  return b + kSome;
}

// The first character ends up in the lowest byte, so that le32 writes the four back in reading
// order: "DXT1" gives 0x31545844.
uint32_t fourCC(const char* s) {
  return uint32_t(s[0]) | uint32_t(s[1]) << 8 | uint32_t(s[2]) << 16 | uint32_t(s[3]) << 24;
}

// The fourCC parameter hides the function of that name in here. It also takes plain numeric format
// codes, such as 113 for half floats.
Bytes dds(uint32_t fourCC, uint32_t flags, uint32_t bits) {
  Bytes b = ascii("DDS ");
  le32(b, 124);
  le32(b, 0x1007);
  le32(b, 8000);
  le32(b, 8000);
  // Leaves the remaining header fields zero up to offset 76, where the pixel format block starts
  // with its own size of 32.
  b.resize(76, 0);
  le32(b, 32);
  le32(b, flags);
  le32(b, fourCC);
  le32(b, bits);
  for (uint32_t mask : {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u}) le32(b, mask);
  b.resize(128, 0);
  return b + kSome;
}

Bytes psdHeader(int channels, uint32_t side, int depth, int mode) {
  Bytes b = ascii("8BPS");
  be16(b, 1);
  // Six reserved bytes, which must be zero, follow the version.
  b.resize(12, 0);
  be16(b, unsigned(channels));
  be32(b, side);
  be32(b, side);
  be16(b, unsigned(depth));
  be16(b, unsigned(mode));
  be32(b, 0);  // colour mode data
  be32(b, 0);  // resources
  return b;
}

// One layer named "L" over the rectangle, its channels run-length coded with one count of
// zero each (no data).
Bytes psdLayers(int channels, int32_t top, int32_t left, int32_t bottom, int32_t right) {
  Bytes record;
  for (int32_t v : {top, left, bottom, right}) be32(record, uint32_t(v));
  // One channel more than the colours: the loops below start at -1, the id of the transparency
  // channel, stored as 0xFFFF.
  be16(record, unsigned(channels + 1));
  for (int c = -1; c < channels; ++c) {
    be16(record, unsigned(int16_t(c)) & 0xFFFF);
    be32(record, 4);  // compression and one count
  }
  record = record + ascii("8BIMnorm");
  record.insert(record.end(), {255, 0, 0, 0});
  // Length of the extra data: 4 for the mask length, 4 for the blending ranges length and 4 for
  // the name, whose length byte and letter are padded to a multiple of four.
  be32(record, 12);
  be32(record, 0);  // mask
  be32(record, 0);  // blending ranges
  record.insert(record.end(), {1, 'L', 0, 0});
  Bytes data;
  // Channel data follows the records in the same channel order, and each channel takes the 4 bytes
  // its record announced.
  for (int c = -1; c < channels; ++c) {
    be16(data, 1);
    be16(data, 0);
  }
  Bytes info;
  be16(info, 1);
  info = info + record + data;
  while (info.size() % 4) info.push_back(0);
  Bytes section;
  // The lengths nest. With three channels info is 2 + 70 + 16 = 88 bytes, the section 92 with this
  // length, and the result 96 with the outer one.
  be32(section, uint32_t(info.size()));
  section = section + info;
  Bytes out;
  be32(out, uint32_t(section.size()));
  return out + section;
}

// With compression 1 rowBytes plays no part: counts are written until the block holds 600 bytes,
// so 299 of the 24000 that three channels of 8000 rows need. Otherwise the block is raw samples,
// and the caller must keep the product small.
Bytes psdMerged(int compression, int channels, uint32_t rows, int rowBytes) {
  Bytes b;
  be16(b, unsigned(compression));
  if (compression == 1) {
    // Each row's count, then one packet per row, as far as the bytes go.
    for (uint32_t i = 0; i < uint32_t(channels) * rows && b.size() < 600; ++i) be16(b, 2);
    return b;
  }
  return b + Bytes(size_t(channels) * rows * size_t(rowBytes), 0x7F);
}

}  // namespace

TEST(TinyFrames, Png) {
  // Even 16000 x 16000 is 256000000 pixels, under the default limit of 268435456, so the limit
  // cannot be what refuses these files.
  const std::vector<Case> cases = {{"grey 8-bit", png(8000, 8, 0, false), 3},
                                   {"grey 1-bit", png(16000, 1, 0, false), 3},
                                   {"RGB 16-bit", png(8000, 16, 2, false), 3},
                                   {"palette 2-bit", png(12000, 2, 3, false), 3},
                                   {"grey and alpha, interlaced", png(8000, 8, 4, true), 3},
                                   {"RGBA 8-bit, interlaced", png(8000, 8, 6, true), 3}};
  expectRefused(".png", LoadPNGFile, cases);
  // The in-memory entry point must give the same answer as the file one.
  for (const Case& c : cases) {
    RecordingBuffer image;
    EXPECT_EQ(code(LoadPNGArray(c.file.data(), c.file.size(), &image, nullptr)), 3) << c.what << " in memory";
    EXPECT_EQ(image.allocations, 0) << c.what << " in memory";
  }
}

TEST(TinyFrames, Bmp) {
  std::vector<Case> cases;
  for (int bits : {1, 4, 8, 24, 32}) {
    cases.push_back({std::to_string(bits) + " bits, bottom-up", bmp(8000, bits), 2});
    cases.push_back({std::to_string(bits) + " bits, top-down", bmp(-8000, bits), 2});
  }
  expectRefused(".bmp", LoadBMPFile, cases);
}

TEST(TinyFrames, Targa) {
  expectRefused(".tga", LoadTGAFile,
                {{"colour-mapped", targa(1, 8), 2},
                 {"true colour", targa(2, 24), 2},
                 {"grey", targa(3, 8), 2},
                 {"colour-mapped run-length", targa(9, 8), 2},
                 {"true colour run-length", targa(10, 32), 2},
                 {"grey run-length", targa(11, 8), 2}});
}

TEST(TinyFrames, Sgi) {
  expectRefused(".sgi", LoadSGIFile,
                {{"verbatim", sgi(0, 1, 3), 2},
                 {"verbatim 16-bit", sgi(0, 2, 4), 2},
                 {"run-length", sgi(1, 1, 1), 2},
                 {"run-length 16-bit", sgi(1, 2, 3), 2}});
}

TEST(TinyFrames, Pic) {
  expectRefused(".pic", LoadPICFile,
                {{"uncompressed", pic({0}), 2},
                 {"pure run-length", pic({1}), 2},
                 {"mixed run-length", pic({2}), 2},
                 {"mixed colour and uncompressed alpha", pic({2, 0}), 2},
                 {"an unknown packet type", pic({2, 5}), 5}});
}

TEST(TinyFrames, RadianceHdr) {
  // The bytes 2, 2, 0x1F, 0x40 open a run-length row and repeat its width, 0x1F40 = 8000. A
  // mismatch would mark the row as something else.
  const Bytes runs = ascii("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8000 +X 8000\n") + Bytes{2, 2, 0x1F, 0x40} + kSome;
  // A width over 32767 cannot use run-length rows, so these are flat. The 320000000 pixels exceed
  // the default limit, yet the expected code is 2, not the limit's 4.
  const Bytes flat = ascii("#?RADIANCE\n\n-Y 8000 +X 40000\n") + kSome;
  expectRefused(".hdr", LoadHDRFile, {{"run-length rows", runs, 2}, {"flat rows", flat, 2}});
}

TEST(TinyFrames, Dds) {
  expectRefused(".dds", LoadDDSFile,
                {{"DXT1", dds(fourCC("DXT1"), 4, 0), 3},
                 {"DXT3", dds(fourCC("DXT3"), 4, 0), 3},
                 {"DXT5", dds(fourCC("DXT5"), 4, 0), 3},
                 {"RGBA 32-bit", dds(0, 0x41, 32), 3},
                 {"RGB 24-bit", dds(0, 0x40, 24), 3},
                 {"luminance 8-bit", dds(0, 0x20000, 8), 3},
                 {"16-bit RGBA", dds(36, 4, 0), 3},
                 {"half RGBA", dds(113, 4, 0), 3},
                 {"float RGBA", dds(116, 4, 0), 3}});
}

// The merged image bounds the document; a layer's rectangle is cut to the document.
TEST(TinyFrames, Psd) {
  // A layer section of length zero.
  const Bytes noLayers = {0, 0, 0, 0};
  const Bytes smallMerged = psdMerged(0, 3, 8, 8);
  // No loader is passed because every case has a selector. The last case succeeds: the layer
  // claims 8000 x 8000, but the frame is the document's 8 x 8 = 64 pixels.
  expectRefused(".psd", nullptr,
                {{"RGB run-length", psdHeader(3, 8000, 8, 3) + noLayers + psdMerged(1, 3, 8000, 8000), 2, -1, ""},
                 {"RGB raw", psdHeader(3, 8000, 8, 3) + noLayers + psdMerged(0, 3, 1, 8), 2, -1, ""},
                 {"grey 16-bit run-length", psdHeader(1, 8000, 16, 1) + noLayers + psdMerged(1, 1, 8000, 16000), 2,
                  -1, ""},
                 {"bitmap run-length", psdHeader(1, 16000, 1, 0) + noLayers + psdMerged(1, 1, 16000, 2000), 2, -1,
                  ""},
                 {"a layer, huge document", psdHeader(3, 8000, 8, 3) + psdLayers(3, 0, 0, 8000, 8000) +
                                                psdMerged(1, 3, 8000, 8000),
                  2, -1, "L"},
                 {"a huge layer, small document", psdHeader(3, 8, 8, 3) + psdLayers(3, 0, 0, 8000, 8000) + smallMerged,
                  0, 64, "L"}});
}

TEST(PixelLimit, DefaultSettingAndRefusal) {
  {
    QUtilsTest::EnvGuard unset("QUTILS_MAX_IMAGE_PIXELS", nullptr);
    EXPECT_EQ(QUtils::maxImagePixels(), int64_t(1) << 28);
    // 16384 x 16384 is exactly 2^28: the limit itself is allowed, and one more column is refused.
    EXPECT_FALSE(QUtils::checkImagePixels("F", 16384, 16384).isError());
    QUtils::ErrorChain refused = QUtils::checkImagePixels("F", 16385, 16384);
    EXPECT_EQ(code(refused), 4);
    EXPECT_EQ(text(refused),
              "[F] Image of 16385 x 16384 pixels is larger than the limit of 268435456 pixels per load "
              "(QUTILS_MAX_IMAGE_PIXELS; 0: no limit)");
  }
  struct Setting {
    const char* value;
    int64_t limit;
  };
  // Surrounding spaces are accepted. A negative number or trailing letters give the default limit
  // rather than an error, while 0 stays 0 and means no limit.
  for (const Setting& s : {Setting{"1000", 1000}, Setting{"0", 0}, Setting{" 77 ", 77}, Setting{"", 1 << 28},
                           Setting{"-5", 1 << 28}, Setting{"12x", 1 << 28}}) {
    QUtilsTest::EnvGuard guard("QUTILS_MAX_IMAGE_PIXELS", s.value);
    EXPECT_EQ(QUtils::maxImagePixels(), s.limit) << '"' << s.value << '"';
  }
  QUtilsTest::EnvGuard none("QUTILS_MAX_IMAGE_PIXELS", "0");
  // 3600000000 pixels, more than a signed 32-bit count can hold.
  EXPECT_FALSE(QUtils::checkImagePixels("F", 60000, 60000).isError());

  // The target is neither sized nor allocated when the limit refuses.
  QUtilsTest::EnvGuard small("QUTILS_MAX_IMAGE_PIXELS", "100");
  RecordingBuffer image;
  // 110 pixels against a limit of 100. The same buffer then takes 10 x 10, exactly the limit, so
  // its count goes from 0 to 1.
  EXPECT_EQ(code(QUtils::allocateImageTarget("F", &image, 11, 10)), 4);
  EXPECT_EQ(image.width, 0);
  EXPECT_EQ(image.allocations, 0);
  EXPECT_FALSE(QUtils::allocateImageTarget("F", &image, 10, 10).isError());
  EXPECT_EQ(image.allocations, 1);
  // A target that fails to allocate gives a different error from the limit's.
  RecordingBuffer refusing(false);
  EXPECT_EQ(text(QUtils::allocateImageTarget("F", &refusing, 10, 10)), "cannot allocate memory");
}

// Every loader that allocates a whole frame asks the limit first, with the file's own size in the
// text.
TEST(PixelLimit, EveryWholeFrameLoaderAsksIt) {
  TempDir dir;
  // Below the 40 x 30 = 1200 pixels of the test image. It is in force during the saves too, which
  // must succeed regardless.
  QUtilsTest::EnvGuard small("QUTILS_MAX_IMAGE_PIXELS", "1000");
  IMGINFO info{};
  info.width = 40;
  info.height = 30;
  info.bits = 32;
  const std::vector<uint32_t> pixels = packedPattern(40, 30, 5);
  struct Format {
    const char* name;
    QUtils::ErrorChain (*save)(const char*, const IMGINFO*, const uint32_t*);
    Load load;
  };
  const Format formats[] = {{"a.png", SavePNGFile, LoadPNGFile}, {"a.bmp", SaveBMPFile, LoadBMPFile},
                            {"a.tga", SaveTGAFile, LoadTGAFile}, {"a.sgi", SaveSGIFile, LoadSGIFile},
                            {"a.pic", SavePICFile, LoadPICFile}, {"a.exr", SaveEXRByteImage, LoadEXRFile}};
  for (const Format& f : formats) {
    SCOPED_TRACE(f.name);
    const std::string path = dir.file(f.name);
    // An assertion, since a failed save would leave the loader without a file and its error would
    // say nothing about the limit.
    ASSERT_EQ(code(f.save(path.c_str(), &info, pixels.data())), 0);
    RecordingBuffer image;
    QUtils::ErrorChain result = f.load(path.c_str(), &image, nullptr);
    EXPECT_EQ(code(result), 4);
    // Only part of the message is compared, enough to show that the size came from the file.
    EXPECT_NE(message(result).find("Image of 40 x 30 pixels"), std::string::npos) << text(result);
    EXPECT_EQ(image.allocations, 0);
  }
}
