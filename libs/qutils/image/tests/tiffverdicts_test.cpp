// A TIFF load's verdict follows its pixels: changes that leave the pixels as they are (tags the
// decoding does not read, repairs libtiff makes, odd tile sizes, harmless JPEG headers) load with
// the clean file's pixels; damage in the data or in a tag the decoding reads is refused, also
// where libtiff's JPEG codec keeps a later libjpeg warning to itself.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "imagetestsupport.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/tiff.h"
#include "strictreads.h"
#include "tifftestfiles.h"

using namespace imagetest;
using tifftest::TiffSpec;

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t patternByte(int x, int y, int k) { return uint64_t((x * 31 + y * 57 + k * 89 + (x * y) % 5 * 23) & 255); }

TiffSpec base(int compression, int samples, int photometric) {
  TiffSpec s;
  s.width = 40;
  s.height = 30;
  s.samples = samples;
  s.photometric = photometric;
  s.rowsPerStrip = 8;
  s.compression = compression;
  s.orientation = 1;
  s.sample = patternByte;
  s.tags = [](TIFF* tif) {
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 72.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 72.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  };
  return s;
}

// Where the 12-byte entry of tag lies in the first directory, or 0.
size_t entryAt(const Bytes& b, uint16_t tag) {
  const size_t ifd = tifftest::littleEndian32(b, 4);
  const unsigned n = unsigned(b[ifd] | b[ifd + 1] << 8);
  for (unsigned e = 0; e < n; ++e) {
    const size_t at = ifd + 2 + 12 * e;
    if (unsigned(b[at] | b[at + 1] << 8) == tag) return at;
  }
  return 0;
}

void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}

void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

struct Change {
  const char* what;
  std::function<bool(Bytes&)> apply;  // false when the file has nothing to change
};

bool setCount(Bytes& b, uint16_t tag, uint32_t count) {
  const size_t at = entryAt(b, tag);
  if (!at) return false;
  put32(b, at + 4, count);
  return true;
}

bool setShort(Bytes& b, uint16_t tag, uint32_t value) {
  const size_t at = entryAt(b, tag);
  if (!at) return false;
  put16(b, at + 8, value);
  return true;
}

// Changes to files libtiff wrote that leave their pixels as they are.
std::vector<Change> benignChanges() {
  return {
      {"XResolution with 2 values", [](Bytes& b) { return setCount(b, TIFFTAG_XRESOLUTION, 2); }},
      {"YResolution with 0 values", [](Bytes& b) { return setCount(b, TIFFTAG_YRESOLUTION, 0); }},
      {"ResolutionUnit 7", [](Bytes& b) { return setShort(b, TIFFTAG_RESOLUTIONUNIT, 7); }},
      {"Orientation 9", [](Bytes& b) { return setShort(b, TIFFTAG_ORIENTATION, 9); }},
      {"Orientation with 2 values", [](Bytes& b) { return setCount(b, TIFFTAG_ORIENTATION, 2); }},
      {"ResolutionUnit of type ASCII",
       [](Bytes& b) {
         const size_t at = entryAt(b, TIFFTAG_RESOLUTIONUNIT);
         if (at) put16(b, at + 2, TIFF_ASCII);
         return at != 0;
       }},
      {"tags unsorted",
       [](Bytes& b) {
         const size_t first = tifftest::littleEndian32(b, 4) + 2;
         std::swap_ranges(b.begin() + long(first), b.begin() + long(first + 12), b.begin() + long(first + 24));
         return true;
       }},
      {"StripByteCounts beyond the rows of its only strip",
       [](Bytes& b) {
         const auto entries = tifftest::firstDirectory(b);
         const auto* counts = tifftest::findEntry(entries, TIFFTAG_STRIPBYTECOUNTS);
         uint16_t compression = 0;
         if (const auto* c = tifftest::findEntry(entries, TIFFTAG_COMPRESSION))
           compression = uint16_t(tifftest::entryValue(b, *c, 0));
         if (!counts || counts->count != 1 || compression != COMPRESSION_NONE) return false;
         tifftest::setEntryValue(b, *counts, 0, uint32_t(b.size()) * 2);
         return true;
       }},
  };
}

// Loads a file that must load: its pixels as four floats each.
std::vector<float> loadPixels(const std::string& path, const std::string& label) {
  FPImage image;
  const QUtils::ErrorChain result = LoadTIFFile(path.c_str(), &image, nullptr);
  EXPECT_EQ(code(result), 0) << label << ": " << text(result);
  if (code(result) != 0 || image.getWidth() <= 0) return {};
  const float* p = image.getPixel(0, 0);
  return std::vector<float>(p, p + size_t(image.getWidth()) * size_t(image.getHeight()) * 4);
}

std::string reportsOf(const strictread::TiffVerdict& v) {
  std::string out;
  for (const std::string& r : v.reports) out += " | " + r;
  return out;
}

struct Clean {
  std::string name;
  TiffSpec spec;
  bool rgba = false;
};

std::vector<Clean> cleanFiles() {
  std::vector<Clean> out;
  out.push_back({"grey LZW strips", base(COMPRESSION_LZW, 1, PHOTOMETRIC_MINISBLACK)});
  TiffSpec one = base(COMPRESSION_NONE, 3, PHOTOMETRIC_RGB);
  one.rowsPerStrip = one.height;
  out.push_back({"RGB uncompressed, one strip", one});
  TiffSpec tiles = base(COMPRESSION_ADOBE_DEFLATE, 3, PHOTOMETRIC_RGB);
  tiles.tileWidth = tiles.tileLength = 16;
  out.push_back({"RGB Deflate tiles", tiles});
  if (TIFFIsCODECConfigured(COMPRESSION_JPEG)) out.push_back({"RGB JPEG strips", base(COMPRESSION_JPEG, 3, PHOTOMETRIC_RGB)});
  out.push_back({"CMYK LZW", base(COMPRESSION_LZW, 4, PHOTOMETRIC_SEPARATED), true});
  return out;
}

}  // namespace

// Each benign change on each clean file: libtiff's strict read reports nothing about the pixels,
// the load succeeds, and its pixels are the clean file's.
TEST(TiffVerdicts, BenignChangesLoadWithTheCleanFilesPixels) {
  TempDir dir;
  const std::string cleanPath = dir.file("clean.tif"), changedPath = dir.file("changed.tif");
  int applied = 0;
  for (const Clean& c : cleanFiles()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(tifftest::writeTiff(cleanPath, c.spec));
    const std::vector<float> want = loadPixels(cleanPath, c.name);
    ASSERT_FALSE(want.empty());
    for (const Change& change : benignChanges()) {
      Bytes bytes = readFile(cleanPath);
      if (!change.apply(bytes)) continue;
      ++applied;
      writeFile(changedPath, bytes);
      const std::string label = c.name + ", " + change.what;
      const strictread::TiffVerdict verdict = strictread::readTiffStrictly(changedPath, c.rgba);
      EXPECT_FALSE(verdict.damaged) << label << reportsOf(verdict);
      EXPECT_FALSE(verdict.reports.empty()) << label << ": libtiff said nothing of the change";
      EXPECT_EQ(loadPixels(changedPath, label), want) << label << reportsOf(verdict);
    }
  }
  EXPECT_GE(applied, 30);
}

namespace {

// A little-endian TIFF of 8-bit grey samples in uncompressed tiles of any size, as libtiff does
// not write them.
Bytes oddTiledGrey(int width, int height, int tileWidth, int tileLength) {
  const int across = (width + tileWidth - 1) / tileWidth, down = (height + tileLength - 1) / tileLength;
  const uint32_t tiles = uint32_t(across * down), tileBytes = uint32_t(tileWidth * tileLength);
  Bytes b = {'I', 'I', 42, 0, 0, 0, 0, 0};
  const uint32_t data = 8;
  for (int ty = 0; ty < down; ++ty)
    for (int tx = 0; tx < across; ++tx)
      for (int y = 0; y < tileLength; ++y)
        for (int x = 0; x < tileWidth; ++x) {
          const int px = tx * tileWidth + x, py = ty * tileLength + y;
          b.push_back(px < width && py < height ? uint8_t(patternByte(px, py, 0)) : 0);
        }
  const uint32_t offsets = uint32_t(b.size());
  for (uint32_t i = 0; i < tiles; ++i) b.insert(b.end(), 4, 0), put32(b, b.size() - 4, data + i * tileBytes);
  const uint32_t counts = uint32_t(b.size());
  for (uint32_t i = 0; i < tiles; ++i) b.insert(b.end(), 4, 0), put32(b, b.size() - 4, tileBytes);
  const uint32_t ifd = uint32_t(b.size());
  put32(b, 4, ifd);
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  const Entry entries[] = {
      {256, 4, 1, uint32_t(width)},   {257, 4, 1, uint32_t(height)},     {258, 3, 1, 8},
      {259, 3, 1, 1},                 {262, 3, 1, 1},                    {277, 3, 1, 1},
      {284, 3, 1, 1},                 {322, 4, 1, uint32_t(tileWidth)},  {323, 4, 1, uint32_t(tileLength)},
      {324, 4, tiles, tiles == 1 ? data : offsets}, {325, 4, tiles, tiles == 1 ? tileBytes : counts},
  };
  b.insert(b.end(), 2, 0);
  put16(b, ifd, uint32_t(std::size(entries)));
  for (const Entry& e : entries) {
    b.insert(b.end(), 12, 0);
    const size_t at = b.size() - 12;
    put16(b, at, e.tag);
    put16(b, at + 2, e.type);
    put32(b, at + 4, e.count);
    if (e.type == 3) put16(b, at + 8, e.value);
    else put32(b, at + 8, e.value);
  }
  b.insert(b.end(), 4, 0);
  return b;
}

}  // namespace

// Tiles whose sizes are not multiples of 16 ("Nonstandard tile width 17"): libtiff reads them as
// they are, and so does the load.
TEST(TiffVerdicts, TilesOfOddSizesLoadAsStrips) {
  TempDir dir;
  TiffSpec strips;
  strips.width = 40;
  strips.height = 30;
  strips.rowsPerStrip = 7;
  strips.sample = patternByte;
  const std::string stripPath = dir.file("strips.tif"), tilePath = dir.file("tiles.tif");
  ASSERT_TRUE(tifftest::writeTiff(stripPath, strips));
  const std::vector<float> want = loadPixels(stripPath, "strips");
  for (const auto& [w, l] : std::vector<std::pair<int, int>>{{17, 13}, {16, 13}, {40, 30}, {64, 5}}) {
    const std::string label = std::to_string(w) + " x " + std::to_string(l);
    writeFile(tilePath, oddTiledGrey(40, 30, w, l));
    const strictread::TiffVerdict verdict = strictread::readTiffStrictly(tilePath, false);
    EXPECT_FALSE(verdict.damaged) << label << reportsOf(verdict);
    EXPECT_EQ(loadPixels(tilePath, label), want) << label;
  }
}

// A tag the decoding reads, dropped by libtiff for a bad value or count: the pixels cannot be
// what the file means.
TEST(TiffVerdicts, BadValuesOfTagsTheDecodingReadsAreRefused) {
  TempDir dir;
  const std::string path = dir.file("bad.tif");
  TiffSpec predicted = base(COMPRESSION_LZW, 3, PHOTOMETRIC_RGB);
  predicted.tags = [](TIFF* tif) { TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL); };
  TiffSpec separate = base(COMPRESSION_NONE, 3, PHOTOMETRIC_RGB);
  separate.separate = true;
  struct Case {
    const char* what;
    TiffSpec spec;
    std::function<bool(Bytes&)> apply;
  };
  const Case cases[] = {
      {"PlanarConfiguration 7", separate, [](Bytes& b) { return setShort(b, TIFFTAG_PLANARCONFIG, 7); }},
      {"Predictor with 2 values", predicted, [](Bytes& b) { return setCount(b, TIFFTAG_PREDICTOR, 2); }},
      {"SampleFormat 9", base(COMPRESSION_NONE, 1, PHOTOMETRIC_MINISBLACK),
       [](Bytes& b) { return setShort(b, TIFFTAG_SAMPLEFORMAT, 9); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(tifftest::writeTiff(path, c.spec));
    Bytes bytes = readFile(path);
    ASSERT_TRUE(c.apply(bytes));
    writeFile(path, bytes);
    RecordingBuffer image;
    const QUtils::ErrorChain result = LoadTIFFile(path.c_str(), &image, nullptr);
    EXPECT_NE(code(result), 0) << text(result);
    EXPECT_TRUE(strictread::readTiffStrictly(path, false).damaged);
  }
}

namespace {

// Noise of 8-bit samples.
Bytes noise(int width, int height, int components) {
  Bytes out(size_t(width) * size_t(height) * size_t(components));
  uint32_t state = 7;
  for (uint8_t& b : out) b = uint8_t((state = state * 1103515245u + 12345u) >> 24);
  return out;
}

// The JFIF segment's version (libjpeg writes 1.01) set to 2.01: libjpeg warns and decodes on.
Bytes withJfifRevision2(Bytes jpeg) {
  EXPECT_TRUE(jpeg[2] == 0xFF && jpeg[3] == 0xE0 && jpeg[6] == 'J');
  jpeg[11] = 2;
  return jpeg;
}

// The last bytes of the scan data all ones: no Huffman table has such a code.
Bytes withBadHuffmanCodes(Bytes jpeg) {
  for (size_t i = jpeg.size() - 40; i + 2 < jpeg.size(); i += 2) jpeg[i] = 0xFF, jpeg[i + 1] = 0x00;
  return jpeg;
}

}  // namespace

// A JPEG strip or tile whose first libjpeg warning is harmless (an unknown JFIF revision) and
// whose later ones tell of damage: libtiff's codec passes on the first alone; the load hears the
// rest. The harmless warning alone still loads, with the pixels of the unchanged datastream.
TEST(TiffVerdicts, DamageAfterAHarmlessJpegWarningIsRefused) {
  if (!TIFFIsCODECConfigured(COMPRESSION_JPEG)) GTEST_SKIP() << "no JPEG codec";
  TempDir dir;
  const std::string path = dir.file("jpeg.tif");
  for (int components : {1, 3}) {
    const Bytes clean = makeJpeg(noise(64, 64, components), 64, 64, components, 90);
    for (uint32_t tile : {0u, 64u}) {
      SCOPED_TRACE(std::to_string(components) + (tile ? " components, tile" : " components, strip"));
      tifftest::RawTiff f;
      f.width = f.height = 64;
      f.compression = COMPRESSION_JPEG;
      f.samples = components;
      f.photometric = components == 3 ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_MINISBLACK;
      f.tile = tile;
      f.blocks = {clean};
      ASSERT_TRUE(tifftest::writeRawTiff(path, f));
      const std::vector<float> want = loadPixels(path, "clean");
      f.blocks = {withJfifRevision2(clean)};
      ASSERT_TRUE(tifftest::writeRawTiff(path, f));
      EXPECT_FALSE(strictread::readTiffStrictly(path, components == 3).damaged);
      EXPECT_EQ(loadPixels(path, "JFIF 2.01"), want);
      f.blocks = {withBadHuffmanCodes(withJfifRevision2(clean))};
      ASSERT_TRUE(tifftest::writeRawTiff(path, f));
      const strictread::TiffVerdict verdict = strictread::readTiffStrictly(path, components == 3);
      EXPECT_TRUE(verdict.damaged);
      // libtiff heard the harmless warning alone.
      ASSERT_EQ(verdict.reports.size(), 1u) << reportsOf(verdict);
      EXPECT_EQ(verdict.reports[0], "JPEGLib: Warning: unknown JFIF revision number 2.01");
      FPImage image;
      const QUtils::ErrorChain result = LoadTIFFile(path.c_str(), &image, nullptr);
      EXPECT_EQ(code(result), 2);
      EXPECT_EQ(message(result), "Corrupt JPEG data: bad Huffman code");
    }
  }
}

// libtiff's RGBA reader takes its raster of the whole image before it reads a strip: a CMYK LZW
// file of 7000 x 7000 pixels cut to a few hundred bytes is refused before then.
TEST(TiffVerdicts, RgbaReaderRasterIsHeldAgainstTheFilesBytes) {
  TempDir dir;
  const std::string scratch = dir.file("small.tif"), path = dir.file("cut.tif");
  TiffSpec cmyk = base(COMPRESSION_LZW, 4, PHOTOMETRIC_SEPARATED);
  cmyk.width = cmyk.height = cmyk.rowsPerStrip = 64;
  ASSERT_TRUE(tifftest::writeTiff(scratch, cmyk));
  TIFF* tif = TIFFOpen(scratch.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  Bytes lzw(size_t(TIFFGetStrileByteCount(tif, 0)));
  TIFFReadRawStrip(tif, 0, lzw.data(), tmsize_t(lzw.size()));
  TIFFClose(tif);
  lzw.resize(std::min<size_t>(lzw.size(), 600));
  tifftest::RawTiff f;
  f.width = f.height = 7000;
  f.compression = COMPRESSION_LZW;
  f.samples = 4;
  f.photometric = PHOTOMETRIC_SEPARATED;
  f.blocks = {lzw};
  ASSERT_TRUE(tifftest::writeRawTiff(path, f));
  EXPECT_LT(readFile(path).size(), 1024u);
  RecordingBuffer image;
  const QUtils::ErrorChain result = LoadTIFFile(path.c_str(), &image, nullptr);
  EXPECT_EQ(code(result), 2);
  EXPECT_EQ(message(result), "Strip and tile data of " + std::to_string(lzw.size()) +
                                 " bytes cannot decode to the 196000000 bytes of their rows");
  EXPECT_EQ(image.allocations, 0);
  // Data enough for the raster, cut all the same: libtiff's text, its module named once.
  f.width = f.height = 64;
  ASSERT_TRUE(tifftest::writeRawTiff(path, f));
  const QUtils::ErrorChain cut = LoadTIFFile(path.c_str(), &image, nullptr);
  EXPECT_EQ(code(cut), 2);
  EXPECT_EQ(message(cut), "LZWDecode: Strip 0 not terminated with EOI code");
}

namespace {

// The segment with the given marker removed (all of it, up to the next marker for a scan).
Bytes withoutSegment(const Bytes& jpeg, uint8_t marker) {
  for (size_t i = 2; i + 3 < jpeg.size();) {
    if (jpeg[i] != 0xFF) return jpeg;
    const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
    if (jpeg[i + 1] == marker) {
      Bytes out(jpeg.begin(), jpeg.begin() + long(i));
      out.insert(out.end(), jpeg.begin() + long(i + 2 + length), jpeg.end());
      return out;
    }
    if (jpeg[i + 1] == 0xDA) return jpeg;
    i += 2 + length;
  }
  return jpeg;
}

}  // namespace

// JPEG strips with markers removed, cut or flipped: refused exactly where libjpeg's strict read
// of the datastream or libtiff's reports damage; what loads keeps the clean pixels where only a
// header segment the decoding does not need went.
TEST(TiffVerdicts, JpegStripsWithMarkersRemovedAnswerAsTheStrictRead) {
  if (!TIFFIsCODECConfigured(COMPRESSION_JPEG)) GTEST_SKIP() << "no JPEG codec";
  TempDir dir;
  const std::string path = dir.file("jpeg.tif");
  const Bytes clean = makeJpeg(noise(48, 32, 3), 48, 32, 3, 85);
  Bytes noEoi(clean.begin(), clean.end() - 2), cut(clean.begin(), clean.begin() + long(clean.size() * 3 / 4));
  Bytes flipped = clean;
  flipped[clean.size() - 60] ^= 0x5A;
  struct Case {
    const char* what;
    Bytes jpeg;
    bool samePixels;  // when it loads
  };
  const Case cases[] = {
      {"JFIF segment removed", withoutSegment(clean, 0xE0), true},
      {"a quantization table removed", withoutSegment(clean, 0xDB), false},
      {"a Huffman table removed", withoutSegment(clean, 0xC4), false},
      {"end-of-image marker removed", noEoi, true},
      {"cut inside the scan", cut, false},
      {"a byte of the scan flipped", flipped, false},
  };
  tifftest::RawTiff f;
  f.width = 48;
  f.height = 32;
  f.compression = COMPRESSION_JPEG;
  f.samples = 3;
  f.photometric = PHOTOMETRIC_YCBCR;
  f.blocks = {clean};
  ASSERT_TRUE(tifftest::writeRawTiff(path, f));
  const std::vector<float> want = loadPixels(path, "clean");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    f.blocks = {c.jpeg};
    ASSERT_TRUE(tifftest::writeRawTiff(path, f));
    const strictread::TiffVerdict verdict = strictread::readTiffStrictly(path, true);
    FPImage image;
    const QUtils::ErrorChain result = LoadTIFFile(path.c_str(), &image, nullptr);
    if (verdict.damaged) {
      EXPECT_NE(code(result), 0) << reportsOf(verdict);
      continue;
    }
    ASSERT_EQ(code(result), 0) << text(result) << reportsOf(verdict);
    if (c.samePixels) EXPECT_EQ(loadPixels(path, c.what), want);
  }
}
