// What libtiff reports while a file is read decides the load: the files of every configured
// compression, cut and flipped, against libtiff's own strict read of them; damaged files that
// libtiff's codecs decode on with made-up rows; the warnings let through.
// test-optimize: 1
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "imagetestsupport.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/tiff.h"
#include "qutils/image/tiffopen.h"
#include "strictreads.h"
#include "tifftestfiles.h"

using namespace imagetest;
using tifftest::TiffSpec;

namespace {

using Bytes = std::vector<uint8_t>;

uint64_t patternByte(int x, int y, int k) { return uint64_t((x * 29 + y * 53 + k * 101 + (x * y) % 7 * 17) & 255); }

Bytes jpegOf(const Bytes& rows, int width, int height, int components) {
  return makeJpeg(rows, width, height, components, 90);
}

TiffSpec rgb8(int compression) {
  TiffSpec s;
  s.width = 24;
  s.height = 16;
  s.samples = 3;
  s.photometric = PHOTOMETRIC_RGB;
  s.rowsPerStrip = 8;
  s.compression = compression;
  s.sample = patternByte;
  return s;
}

TiffSpec grey(int compression, int bits, int photometric = PHOTOMETRIC_MINISBLACK) {
  TiffSpec s = rgb8(compression);
  s.width = 40;
  s.height = 24;
  s.bits = bits;
  s.samples = 1;
  s.photometric = photometric;
  const uint64_t mask = (uint64_t(1) << bits) - 1;
  s.sample = [mask](int x, int y, int) { return (patternByte(x / 3, y, 0) >> 3) & mask; };
  return s;
}

// LogL (one sample) or LogLuv (three) floats, stored by the SGILog codecs.
TiffSpec logLuv(int compression, int samples) {
  TiffSpec s = rgb8(compression);
  s.bits = 32;
  s.format = SAMPLEFORMAT_IEEEFP;
  s.samples = samples;
  s.photometric = samples == 1 ? PHOTOMETRIC_LOGL : PHOTOMETRIC_LOGLUV;
  s.tags = [](TIFF* tif) { TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT); };
  s.sample = [](int x, int y, int k) {
    return tifftest::floatBits(0.05f + float(patternByte(x, y, 0)) / 300.0f * (k == 1 ? 1.0f : 0.95f));
  };
  return s;
}

// NeXT: every row a literal row.
Bytes nextRows(const Bytes& packed, int rows) {
  const size_t rowBytes = packed.size() / size_t(rows);
  Bytes out;
  for (int r = 0; r < rows; ++r) {
    out.push_back(0x00);
    out.insert(out.end(), packed.begin() + long(r * rowBytes), packed.begin() + long((r + 1) * rowBytes));
  }
  return out;
}

// ThunderScan: every 4-bit pixel a raw code.
Bytes thunderRows(const Bytes& packed, int) {
  Bytes out;
  for (uint8_t b : packed) {
    out.push_back(uint8_t(0xC0 | b >> 4));
    out.push_back(uint8_t(0xC0 | (b & 15)));
  }
  return out;
}

struct Layout {
  std::string name;
  TiffSpec spec;
  bool rgba = false;          // read through libtiff's RGBA interface
  int storedCompression = 0;  // written with no compression and then relabelled, when set
};

// One file of each compression libtiff has configured, in a layout the loader decodes natively,
// and the layouts of libtiff's RGBA interface.
std::vector<Layout> everyLayout() {
  std::vector<Layout> out;
  auto add = [&](const std::string& name, TiffSpec spec, bool rgba = false, int stored = 0) {
    if (TIFFIsCODECConfigured(uint16_t(stored ? stored : spec.compression)))
      out.push_back({name, std::move(spec), rgba, stored});
  };
  add("none", rgb8(COMPRESSION_NONE));
  TiffSpec tiles = rgb8(COMPRESSION_NONE);
  tiles.width = 40;
  tiles.height = 24;
  tiles.tileWidth = tiles.tileLength = 16;
  add("none tiles", tiles);
  add("LZW", rgb8(COMPRESSION_LZW));
  add("PackBits", rgb8(COMPRESSION_PACKBITS));
  add("Deflate", rgb8(COMPRESSION_ADOBE_DEFLATE));
  tiles.compression = COMPRESSION_ADOBE_DEFLATE;
  add("Deflate tiles", tiles);
  add("old Deflate", rgb8(COMPRESSION_DEFLATE));
  // With one codec setting.
  auto with = [](int compression, uint32_t tag, int value) {
    TiffSpec s = rgb8(compression);
    s.tags = [tag, value](TIFF* tif) { TIFFSetField(tif, tag, value); };
    return s;
  };
  // Small windows: the decoders allocate what the encoder's level asks for.
  add("LZMA", with(COMPRESSION_LZMA, TIFFTAG_LZMAPRESET, 0));
  add("ZSTD", with(COMPRESSION_ZSTD, TIFFTAG_ZSTD_LEVEL, 1));
  add("LERC", rgb8(COMPRESSION_LERC));
  add("WebP", with(COMPRESSION_WEBP, TIFFTAG_WEBP_LOSSLESS, 1));
  add("PixarLog", with(COMPRESSION_PIXARLOG, TIFFTAG_PIXARLOGDATAFMT, PIXARLOGDATAFMT_8BIT));
  add("JPEG", rgb8(COMPRESSION_JPEG));
  add("JPEG grey", grey(COMPRESSION_JPEG, 8));
  tiles.compression = COMPRESSION_JPEG;
  add("JPEG tiles", tiles);
  TiffSpec ycbcr = with(COMPRESSION_JPEG, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  ycbcr.photometric = PHOTOMETRIC_YCBCR;
  ycbcr.height = 32;
  ycbcr.rowsPerStrip = 16;  // whole 2 x 2 subsampled blocks of 8 x 8
  add("JPEG YCbCr", ycbcr, true);
  for (int compression : {COMPRESSION_CCITTRLE, COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4})
    add(TIFFIsCODECConfigured(uint16_t(compression)) ? TIFFFindCODEC(uint16_t(compression))->name : "",
        grey(compression, 1, PHOTOMETRIC_MINISWHITE));
  // libtiff's decoder finds the next row of CCITT RLE/W only at the start of a strip.
  TiffSpec rlew = grey(COMPRESSION_CCITTRLEW, 1, PHOTOMETRIC_MINISWHITE);
  rlew.rowsPerStrip = 1;
  add("CCITT RLE/W", rlew);
  TiffSpec fax2d = grey(COMPRESSION_CCITTFAX3, 1, PHOTOMETRIC_MINISWHITE);
  fax2d.tags = [](TIFF* tif) { TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING | GROUP3OPT_FILLBITS); };
  add("CCITT Group 3 2-D", fax2d);
  TiffSpec jbig = grey(COMPRESSION_JBIG, 1, PHOTOMETRIC_MINISWHITE);
  jbig.rowsPerStrip = jbig.height;
  add("JBIG", jbig);
  add("SGILog LogL", logLuv(COMPRESSION_SGILOG, 1));
  add("SGILog LogLuv", logLuv(COMPRESSION_SGILOG, 3));
  add("SGILog24 LogLuv", logLuv(COMPRESSION_SGILOG24, 3));
  TiffSpec next = grey(COMPRESSION_NEXT, 2);
  next.encode = nextRows;
  add("NeXT", next);
  TiffSpec thunder = grey(COMPRESSION_THUNDERSCAN, 4);
  thunder.encode = thunderRows;
  add("ThunderScan", thunder);
  // Old-style JPEG: one whole JPEG datastream in the only strip (libtiff writes tags of its
  // own with that compression).
  for (int photometric : {PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_YCBCR}) {
    TiffSpec old = photometric == PHOTOMETRIC_YCBCR ? rgb8(COMPRESSION_NONE) : grey(COMPRESSION_NONE, 8);
    old.photometric = photometric;
    old.rowsPerStrip = old.height;
    const int width = old.width, components = old.samples;
    old.encode = [width, components](const Bytes& packed, int rows) { return jpegOf(packed, width, rows, components); };
    add(photometric == PHOTOMETRIC_YCBCR ? "old-style JPEG YCbCr" : "old-style JPEG grey", old,
        photometric == PHOTOMETRIC_YCBCR, COMPRESSION_OJPEG);
  }
  // The RGBA interface's own layouts.
  TiffSpec cmyk = rgb8(COMPRESSION_LZW);
  cmyk.samples = 4;
  cmyk.photometric = PHOTOMETRIC_SEPARATED;
  add("CMYK LZW", cmyk, true);
  TiffSpec greyAlpha = rgb8(COMPRESSION_PACKBITS);
  greyAlpha.samples = 2;
  greyAlpha.photometric = PHOTOMETRIC_MINISBLACK;
  greyAlpha.extraSamples = {EXTRASAMPLE_UNASSALPHA};
  add("grey and alpha PackBits", greyAlpha, true);
  TiffSpec untagged = grey(COMPRESSION_ADOBE_DEFLATE, 8);
  untagged.photometricTag = false;
  add("no Photometric, Deflate", untagged, true);
  return out;
}

struct Variant {
  std::string what;
  Bytes bytes;
};

// The file cut inside its first, middle and last strip or tile (its byte count lowered, as a
// writer that stopped there leaves it), and with bytes of those flipped.
std::vector<Variant> damagedVariants(const Bytes& file) {
  std::vector<Variant> out;
  const std::vector<tifftest::DirectoryEntry> entries = tifftest::firstDirectory(file);
  const tifftest::DirectoryEntry* offsets = tifftest::findEntry(entries, TIFFTAG_STRIPOFFSETS, TIFFTAG_TILEOFFSETS);
  const tifftest::DirectoryEntry* counts = tifftest::findEntry(entries, TIFFTAG_STRIPBYTECOUNTS, TIFFTAG_TILEBYTECOUNTS);
  if (!offsets || !counts) return out;
  const uint32_t n = counts->count;
  for (uint32_t s : std::set<uint32_t>{0, n / 2, n - 1}) {
    const uint32_t offset = tifftest::entryValue(file, *offsets, s), held = tifftest::entryValue(file, *counts, s);
    const std::string where = "strile " + std::to_string(s) + " of " + std::to_string(held) + " bytes";
    for (uint32_t cut : std::set<uint32_t>{0, 1, held / 2, held - 1}) {
      if (cut >= held) continue;
      Variant v{where + " cut to " + std::to_string(cut), file};
      tifftest::setEntryValue(v.bytes, *counts, s, cut);
      out.push_back(std::move(v));
    }
    const std::pair<uint32_t, uint8_t> flips[] = {
        {0, 0xFF}, {held / 3, 0xFF}, {held / 2, 0x01}, {held * 2 / 3, 0xFF}, {held - 1, 0xFF}};
    for (const auto& [at, mask] : flips) {
      Variant v{where + " byte " + std::to_string(at) + " ^ " + std::to_string(mask), file};
      v.bytes[offset + at] ^= mask;
      out.push_back(std::move(v));
    }
  }
  return out;
}

using Pixel = std::array<float, 4>;

// The pixel the loader's native path makes of what libtiff decoded.
Pixel nativePixel(const TiffSpec& s, const Bytes& decoded, int x, int y) {
  const size_t perPixel = size_t(s.bits) * size_t(s.samples);
  size_t rowStart;
  int column = x;
  if (s.tileWidth > 0) {
    const size_t tileRow = (size_t(s.tileWidth) * perPixel + 7) / 8;
    const int across = (s.width + s.tileWidth - 1) / s.tileWidth;
    const size_t tile = size_t(y / s.tileLength) * size_t(across) + size_t(x / s.tileWidth);
    rowStart = tile * tileRow * size_t(s.tileLength) + size_t(y % s.tileLength) * tileRow;
    column = x % s.tileWidth;
  } else {
    rowStart = size_t(y) * ((size_t(s.width) * perPixel + 7) / 8);
  }
  auto raw = [&](int k) {
    const size_t bit = rowStart * 8 + size_t(column) * perPixel + size_t(k) * size_t(s.bits);
    uint64_t v = 0;
    if (s.bits % 8 == 0) {
      for (int i = s.bits / 8 - 1; i >= 0; --i) v = v << 8 | decoded[bit / 8 + size_t(i)];
    } else {
      for (int i = 0; i < s.bits; ++i) v = v << 1 | ((decoded[(bit + size_t(i)) / 8] >> (7 - (bit + size_t(i)) % 8)) & 1);
    }
    return v;
  };
  if (s.format == SAMPLEFORMAT_IEEEFP) {
    float xyz[3];
    for (int k = 0; k < 3; ++k) {
      const uint32_t bits = uint32_t(raw(s.samples == 1 ? 0 : k));
      std::memcpy(&xyz[k], &bits, 4);
    }
    const float X = xyz[0], Y = xyz[1], Z = xyz[2];
    return {2.5656195f * X - 1.1669891f * Y - 0.39851087f * Z, -1.0220947f * X + 1.9782606f * Y + 0.04382098f * Z,
            0.07469799f * X - 0.2518506f * Y + 1.1767995f * Z, 1.0f};
  }
  const float maximum = float((uint64_t(1) << s.bits) - 1);
  auto value = [&](int k) { return float(raw(k)) / maximum; };
  if (s.samples >= 3) return {value(0), value(1), value(2), s.samples >= 4 ? value(3) : 1.0f};
  const float v = s.photometric == PHOTOMETRIC_MINISWHITE ? 1.0f - value(0) : value(0);
  return {v, v, v, 1.0f};
}

// The pixel the loader makes of libtiff's RGBA raster (bottom row first).
Pixel rasterPixel(const TiffSpec& s, const std::vector<uint32_t>& raster, int x, int y) {
  const uint32_t w = raster[size_t(s.height - 1 - y) * size_t(s.width) + size_t(x)];
  return {float(TIFFGetR(w)) / 255.0f, float(TIFFGetG(w)) / 255.0f, float(TIFFGetB(w)) / 255.0f,
          s.samples == 4 ? float(TIFFGetA(w)) / 255.0f : 1.0f};
}

std::string firstReports(const strictread::TiffVerdict& v) {
  std::string out;
  for (size_t i = 0; i < v.reports.size() && i < 3; ++i) out += " | " + v.reports[i];
  return out;
}

// The loader against libtiff's strict read of the same file: a load that succeeds where libtiff
// reported damage, a failure where it did not, or other pixels than libtiff's are errors.
void expectLibtiffsVerdict(const std::string& path, const Layout& layout, const std::string& what) {
  const auto prepare = [&](TIFF* tif) {
    if (layout.spec.format == SAMPLEFORMAT_IEEEFP) TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
  };
  strictread::TiffStrictRead how;
  how.rgba = layout.rgba;
  how.prepare = prepare;
  const strictread::TiffVerdict verdict = strictread::readTiffStrictly(path, how);
  FPImage image;
  const QUtils::ErrorChain result = LoadTIFFile(path.c_str(), &image, nullptr);
  const std::string label = layout.name + ", " + what + ": " + text(result) + firstReports(verdict);
  if (verdict.damaged) {
    EXPECT_NE(code(result), 0) << label;
    return;
  }
  ASSERT_EQ(code(result), 0) << label;
  const TiffSpec& s = layout.spec;
  ASSERT_EQ(image.getWidth(), s.width) << label;
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const Pixel want = layout.rgba ? rasterPixel(s, verdict.raster, x, y) : nativePixel(s, verdict.decoded, x, y);
      const float* got = image.getPixel(x, y);
      for (int c = 0; c < 4; ++c) ASSERT_EQ(got[c], want[c]) << label << " at " << x << "," << y << " channel " << c;
    }
}

}  // namespace

// For every compression libtiff has configured: a small valid file it wrote (or, for those it
// cannot write, one made as their decoders read it), cut and flipped inside its strips and tiles.
TEST(TiffReports, EveryCompressionCutAndFlippedAnswersAsLibtiffsStrictRead) {
  TempDir dir;
  const std::vector<Layout> layouts = everyLayout();
  ASSERT_GE(layouts.size(), 20u);
  int n = 0;
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::string intact = dir.file("intact" + std::to_string(n++) + ".tif");
    ASSERT_TRUE(tifftest::writeTiff(intact, layout.spec));
    if (layout.storedCompression) {
      Bytes bytes = readFile(intact);
      tifftest::setTag(bytes, TIFFTAG_COMPRESSION, uint32_t(layout.storedCompression));
      writeFile(intact, bytes);
    }
    const strictread::TiffVerdict clean = strictread::readTiffStrictly(intact, layout.rgba);
    EXPECT_FALSE(clean.damaged) << firstReports(clean);
    expectLibtiffsVerdict(intact, layout, "intact");
    const std::string path = dir.file("damaged.tif");
    for (const Variant& v : damagedVariants(readFile(intact))) {
      writeFile(path, v.bytes);
      expectLibtiffsVerdict(path, layout, v.what);
    }

  }
}

namespace {

// The stored bytes of one strip.
Bytes rawStrip(const std::string& path, uint32_t strip) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  EXPECT_NE(tif, nullptr);
  if (!tif) return {};
  Bytes out(size_t(TIFFGetStrileByteCount(tif, strip)));
  TIFFReadRawStrip(tif, strip, out.data(), tmsize_t(out.size()));
  TIFFClose(tif);
  return out;
}

// Rows of the bilevel pattern coded by libtiff's fax encoder.
Bytes faxRows(const std::string& scratch, int compression, int width, int rows) {
  TiffSpec s = grey(compression, 1, PHOTOMETRIC_MINISWHITE);
  s.width = width;
  s.height = s.rowsPerStrip = rows;
  EXPECT_TRUE(tifftest::writeTiff(scratch, s));
  return rawStrip(scratch, 0);
}

// Noise of 8-bit samples, grey or RGB.
Bytes noise(int width, int height, int components) {
  Bytes out(size_t(width) * size_t(height) * size_t(components));
  uint32_t state = 99;
  for (uint8_t& b : out) b = uint8_t((state = state * 1103515245u + 12345u) >> 24);
  return out;
}

size_t scanStart(const Bytes& jpeg) {
  for (size_t i = 2; i + 4 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return i + 2 + (size_t(jpeg[i + 2]) << 8 | jpeg[i + 3]);
  ADD_FAILURE() << "no scan";
  return 0;
}

Bytes withFrame(Bytes jpeg, uint32_t side) {
  for (size_t i = 2; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = jpeg[i + 7] = uint8_t(side >> 8);
      jpeg[i + 6] = jpeg[i + 8] = uint8_t(side);
      return jpeg;
    }
  ADD_FAILURE() << "no baseline frame";
  return jpeg;
}

// The last bytes of the scan data all ones: no Huffman table has such a code. (Earlier in the
// data libjpeg's fast decoder takes an invalid code as a zero without a word; the bits it then
// leaves over are the warning.)
Bytes withBadHuffmanCodes(Bytes jpeg) {
  for (size_t i = jpeg.size() - 40; i + 2 < jpeg.size(); i += 2) jpeg[i] = 0xFF, jpeg[i + 1] = 0x00;
  return jpeg;
}

}  // namespace

// Fax data that end early, stop at an end-of-block, hold invalid code words or are garbage:
// libtiff's fax decoders warn and leave the rows they did not decode as they were.
TEST(TiffReports, FaxDataThatEndEarlyOrBreakAreReadErrors) {
  TempDir dir;
  const std::string scratch = dir.file("rows.tif"), path = dir.file("fax.tif");
  struct Codec {
    int compression;
    const char* decoder;
    Bytes endOfBlock;  // EOFB of group 4, RTC of group 3
  };
  const Codec codecs[] = {
      {COMPRESSION_CCITTFAX4, "Fax4Decode", {0x00, 0x10, 0x01}},
      {COMPRESSION_CCITTFAX3, "Fax3Decode1D", {0x00, 0x10, 0x01, 0x00, 0x10, 0x01, 0x00, 0x10, 0x01}},
  };
  for (const Codec& codec : codecs) {
    SCOPED_TRACE(codec.decoder);
    const Bytes hundred = faxRows(scratch, codec.compression, 64, 100);
    Bytes ended = faxRows(scratch, codec.compression, 64, 1);
    ended.insert(ended.end(), codec.endOfBlock.begin(), codec.endOfBlock.end());
    Bytes invalid = hundred;
    std::fill(invalid.begin() + long(invalid.size() / 2), invalid.begin() + long(invalid.size() / 2 + 8), 0);
    Bytes garbage(1024);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 37 + 11);
    const std::string cutText = std::string(codec.decoder) + ": Premature EOL at line 100 of strip 0 (got 0, expected 64)";
    const std::pair<const char*, Bytes> cases[] = {
        {"cut after 100 of 4000 rows", hundred},
        {"an end-of-block after row 1", ended},
        {"invalid code words", invalid},
        {"1 kB of garbage", garbage},
    };
    for (const auto& [what, data] : cases) {
      SCOPED_TRACE(what);
      tifftest::RawTiff f;
      f.width = 64;
      f.height = 4000;
      f.bits = 1;
      f.photometric = PHOTOMETRIC_MINISWHITE;
      f.compression = codec.compression;
      f.blocks = {data};
      ASSERT_TRUE(tifftest::writeRawTiff(path, f));
      EXPECT_TRUE(strictread::readTiffStrictly(path, false).damaged);
      RecordingBuffer image;
      const QUtils::ErrorChain result = LoadTIFFile(path.c_str(), &image, nullptr);
      EXPECT_EQ(code(result), 2);
      EXPECT_EQ(message(result).rfind(std::string(codec.decoder) + ": ", 0), 0u) << message(result);
      if (data == hundred) EXPECT_EQ(message(result), cutText);
    }
  }
}

// Old-style JPEG data cut after a few blocks: under a frame they cannot hold they are refused
// before anything is allocated, as new-style JPEG data are; otherwise the decoder's warning
// that they ended is the load's error.
TEST(TiffReports, OldStyleJpegCutAfterAFewBlocksIsAReadError) {
  TempDir dir;
  const std::string path = dir.file("old.tif");
  const Bytes grey = jpegOf(noise(64, 64, 1), 64, 64, 1), colour = jpegOf(noise(64, 64, 3), 64, 64, 3);
  auto cut = [](const Bytes& jpeg) { return Bytes(jpeg.begin(), jpeg.begin() + long(scanStart(jpeg) + 24)); };
  const std::string bound = "Premature end of JPEG file", decoded = "Corrupt JPEG data: premature end of data segment";
  struct Case {
    const char* what;
    uint32_t side;
    const Bytes* jpeg;
    bool cutShort;
    bool interchange;  // the datastream at JPEGInterchangeFormat, the strip inside it
    const std::string* error;  // null: it loads
  };
  const Case cases[] = {
      {"whole, 64 x 64", 64, &grey, false, false, nullptr},
      {"whole through JPEGInterchangeFormat", 64, &grey, false, true, nullptr},
      {"cut, 64 x 64", 64, &grey, true, false, &decoded},
      {"cut, 8000 x 8000", 8000, &grey, true, false, &bound},
      {"cut, YCbCr 6000 x 6000", 6000, &colour, true, false, &bound},
      {"cut through JPEGInterchangeFormat, 8000 x 8000", 8000, &grey, true, true, &bound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes jpeg = withFrame(c.cutShort ? cut(*c.jpeg) : *c.jpeg, c.side);
    const bool ycbcr = c.jpeg == &colour;
    if (c.interchange) {
      // Header, the datastream, then the directory; the strip is the datastream's scan data.
      const uint32_t scan = uint32_t(8 + scanStart(jpeg)), length = uint32_t(jpeg.size());
      const std::vector<std::array<uint32_t, 3>> tags = {
          {256, 4, c.side}, {257, 4, c.side}, {258, 3, 8}, {259, 3, COMPRESSION_OJPEG}, {262, 3, 1},
          {273, 4, scan},   {277, 3, 1},      {278, 4, c.side}, {279, 4, 8 + length - scan}, {513, 4, 8}, {514, 4, length}};
      Bytes file = {'I', 'I', 42, 0, 0, 0, 0, 0};
      file.insert(file.end(), jpeg.begin(), jpeg.end());
      if (file.size() % 2) file.push_back(0);
      const uint32_t ifd = uint32_t(file.size());
      for (int i = 0; i < 4; ++i) file[4 + size_t(i)] = uint8_t(ifd >> (8 * i));
      file.push_back(uint8_t(tags.size()));
      file.push_back(0);
      for (const auto& [tag, type, value] : tags) {
        const uint32_t words[] = {tag | type << 16, 1, value};
        for (uint32_t w : words)
          for (int i = 0; i < 4; ++i) file.push_back(uint8_t(w >> (8 * i)));
      }
      file.insert(file.end(), 4, 0);
      writeFile(path, file);
    } else {
      tifftest::RawTiff f;
      f.width = f.height = c.side;
      f.compression = COMPRESSION_OJPEG;
      f.relabel = true;
      f.samples = ycbcr ? 3 : 1;
      f.photometric = ycbcr ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_MINISBLACK;
      f.blocks = {jpeg};
      ASSERT_TRUE(tifftest::writeRawTiff(path, f));
    }
    if (c.cutShort) EXPECT_LT(std::filesystem::file_size(path), 1024u);
    if (c.side == 64) EXPECT_EQ(strictread::readTiffStrictly(path, ycbcr).damaged, c.cutShort);
    RecordingBuffer image;
    const QUtils::ErrorChain result = LoadTIFFile(path.c_str(), &image, nullptr);
    EXPECT_EQ(code(result), c.error ? 2 : 0);
    if (c.error) EXPECT_EQ(message(result), *c.error);
    // Refused by the bound before anything is allocated.
    EXPECT_EQ(image.allocations, c.error == &bound ? 0 : 1);
  }
}

// Cut or corrupt strips read through libtiff's RGBA interface: it stops at the first error.
TEST(TiffReports, RgbaReaderStopsAtTheFirstDamagedStrip) {
  TempDir dir;
  struct Case {
    std::string what;
    TiffSpec spec;
    bool cut;  // else a flipped byte
  };
  std::vector<Case> cases;
  for (const Layout& l : everyLayout())
    if (l.rgba && l.spec.compression != COMPRESSION_JPEG && l.storedCompression == 0) {
      cases.push_back({l.name, l.spec, true});
      cases.push_back({l.name, l.spec, false});
    }
  ASSERT_EQ(cases.size(), 6u);  // CMYK, grey and alpha, no Photometric
  const std::string path = dir.file("rgba.tif");
  for (Case& c : cases) {
    SCOPED_TRACE(c.what + (c.cut ? ", cut" : ", flipped"));
    c.spec.width = c.spec.height = 64;
    ASSERT_TRUE(tifftest::writeTiff(path, c.spec));
    Bytes bytes = readFile(path);
    const std::vector<tifftest::DirectoryEntry> entries = tifftest::firstDirectory(bytes);
    const tifftest::DirectoryEntry& counts = *tifftest::findEntry(entries, TIFFTAG_STRIPBYTECOUNTS);
    const tifftest::DirectoryEntry& offsets = *tifftest::findEntry(entries, TIFFTAG_STRIPOFFSETS);
    if (c.cut) tifftest::setEntryValue(bytes, counts, 2, tifftest::entryValue(bytes, counts, 2) / 2);
    else bytes[tifftest::entryValue(bytes, offsets, 2)] ^= 0xFF;
    writeFile(path, bytes);
    const strictread::TiffVerdict verdict = strictread::readTiffStrictly(path, true);
    ASSERT_TRUE(verdict.damaged);
    RecordingBuffer image;
    const QUtils::ErrorChain result = LoadTIFFile(path.c_str(), &image, nullptr);
    EXPECT_EQ(code(result), 2);
    // libtiff's first report.
    EXPECT_TRUE(verdict.reports.at(0).ends_with(message(result))) << message(result) << " / " << verdict.reports[0];
    EXPECT_EQ(image.allocations, 0);
  }
}

TEST(TiffReports, InvalidHuffmanCodesInsideJpegStripsAreReadErrors) {
  TempDir dir;
  const std::string path = dir.file("huffman.tif");
  const Bytes bad = withBadHuffmanCodes(jpegOf(noise(64, 64, 1), 64, 64, 1));
  for (bool oldStyle : {false, true}) {
    SCOPED_TRACE(oldStyle ? "old-style" : "new-style");
    tifftest::RawTiff f;
    f.width = f.height = 64;
    f.compression = oldStyle ? COMPRESSION_OJPEG : COMPRESSION_JPEG;
    f.relabel = oldStyle;
    f.blocks = {bad};
    ASSERT_TRUE(tifftest::writeRawTiff(path, f));
    RecordingBuffer image;
    const QUtils::ErrorChain result = LoadTIFFile(path.c_str(), &image, nullptr);
    EXPECT_EQ(code(result), 2);
    EXPECT_EQ(message(result), "Corrupt JPEG data: bad Huffman code");
  }
}

// Each warning the loader lets through, from a file whose pixels are all there.
TEST(TiffReports, WarningsThatSayNothingOfThePixelsAreLetThrough) {
  TempDir dir;
  TiffSpec base = grey(COMPRESSION_LZW, 8);
  base.description = "abc";
  base.tags = [](TIFF* tif) { TIFFSetField(tif, TIFFTAG_DOCUMENTNAME, "doc"); };
  auto patchEntry = [](uint16_t tag, const std::function<void(Bytes&, size_t)>& patch) {
    return [tag, patch](Bytes& b) {
      const size_t ifd = tifftest::littleEndian32(b, 4);
      for (unsigned e = 0; e < unsigned(b[ifd] | b[ifd + 1] << 8); ++e)
        if ((b[ifd + 2 + 12 * e] | b[ifd + 3 + 12 * e] << 8) == tag) patch(b, ifd + 2 + 12 * e);
    };
  };
  TiffSpec rgba = rgb8(COMPRESSION_NONE);
  rgba.samples = 4;
  TiffSpec jfif = grey(COMPRESSION_NONE, 8);
  jfif.rowsPerStrip = jfif.height;
  jfif.encode = [width = jfif.width](const Bytes& packed, int rows) {
    Bytes jpeg = jpegOf(packed, width, rows, 1);
    jpeg[11] = 2;  // JFIF version 2.01
    return jpeg;
  };
  TiffSpec palette = grey(COMPRESSION_NONE, 8, PHOTOMETRIC_PALETTE);
  palette.samples = 2;  // and alpha: read through the RGBA interface
  palette.extraSamples = {EXTRASAMPLE_UNASSALPHA};
  for (int i = 0; i < 3 * 256; ++i) palette.colormap.push_back(uint16_t(i * 7 % 256));
  palette.sample = [](int x, int y, int k) { return k == 0 ? patternByte(x, y, 0) : uint64_t(255 - x); };
  TiffSpec oldJpeg = jfif;
  oldJpeg.encode = [width = jfif.width](const Bytes& packed, int rows) { return jpegOf(packed, width, rows, 1); };
  struct Case {
    const char* warning;
    TiffSpec spec;
    int compression;  // relabelled to, when set
    std::function<void(Bytes&)> patch;
    bool rgba = false;  // read through libtiff's RGBA interface
  };
  const Case cases[] = {
      {"Unknown field with tag 268 (0x10c) encountered", base, 0,
       patchEntry(TIFFTAG_DOCUMENTNAME, [](Bytes& b, size_t at) { b[at] = 12; })},  // 269 -> 268
      {"ASCII value for tag \"ImageDescription\" does not end in null byte", base, 0,
       patchEntry(TIFFTAG_IMAGEDESCRIPTION, [](Bytes& b, size_t at) { --b[at + 4]; })},
      {"Invalid TIFF directory; tags are not sorted in ascending order", base, 0,
       [](Bytes& b) {
         const size_t first = tifftest::littleEndian32(b, 4) + 2;
         std::swap_ranges(b.begin() + long(first), b.begin() + long(first + 12), b.begin() + long(first + 12));
       }},
      {"Sum of Photometric type-related color channels and ExtraSamples doesn't match SamplesPerPixel", rgba, 0,
       nullptr},
      {"Deprecated and troublesome old-style JPEG compression mode", oldJpeg, COMPRESSION_OJPEG, nullptr},
      {"Warning: unknown JFIF revision number 2.01", jfif, COMPRESSION_JPEG, nullptr},
      {"Assuming 8-bit colormap", palette, 0, nullptr, true},
  };
  const std::string path = dir.file("warned.tif");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    ASSERT_TRUE(tifftest::writeTiff(path, c.spec));
    Bytes bytes = readFile(path);
    if (c.compression)
      tifftest::setTag(bytes, TIFFTAG_COMPRESSION, uint32_t(c.compression));
    if (c.patch) c.patch(bytes);
    writeFile(path, bytes);
    const strictread::TiffVerdict verdict = strictread::readTiffStrictly(path, c.rgba);
    bool given = false;
    for (const std::string& r : verdict.reports) given = given || r.find(c.warning) != std::string::npos;
    EXPECT_TRUE(given) << firstReports(verdict);
    EXPECT_FALSE(verdict.damaged) << firstReports(verdict);  // so the load must succeed
    Layout layout{c.warning, c.spec, c.rgba, 0};
    expectLibtiffsVerdict(path, layout, "patched");
  }
}

// JBIG data carry an image size of their own, which libjbig allocates before libtiff compares
// what it decoded with the strip: a size beyond the strip is refused before decoding.
TEST(TiffReports, JbigDataClaimingMoreThanTheirStripAreRefusedBeforeDecoding) {
  if (!TIFFIsCODECConfigured(COMPRESSION_JBIG)) GTEST_SKIP() << "no JBIG codec";
  TempDir dir;
  const std::string path = dir.file("jbig.tif");
  for (uint16_t fillOrder : {FILLORDER_MSB2LSB, FILLORDER_LSB2MSB}) {
    SCOPED_TRACE(fillOrder);
    TiffSpec s = grey(COMPRESSION_JBIG, 1, PHOTOMETRIC_MINISWHITE);
    s.rowsPerStrip = s.height;
    s.tags = [fillOrder](TIFF* tif) { TIFFSetField(tif, TIFFTAG_FILLORDER, fillOrder); };
    ASSERT_TRUE(tifftest::writeTiff(path, s));
    FPImage intact;
    ASSERT_EQ(code(LoadTIFFile(path.c_str(), &intact, nullptr)), 0);
    // The height in the data's header (bytes 8 to 11, big-endian) set to 2^30 rows.
    Bytes bytes = readFile(path);
    const size_t header = tifftest::entryValue(bytes, *tifftest::findEntry(tifftest::firstDirectory(bytes), TIFFTAG_STRIPOFFSETS), 0);
    uint8_t height[4] = {0x40, 0, 0, 0};
    if (fillOrder == FILLORDER_MSB2LSB) TIFFReverseBits(height, 4);
    std::memcpy(&bytes[header + 8], height, 4);
    writeFile(path, bytes);
    RecordingBuffer image;
    EXPECT_EQ(code(LoadTIFFile(path.c_str(), &image, nullptr)), 2);
    EXPECT_EQ(image.allocations, 0);
  }
}

namespace {

// Whether the process still maps the file (libtiff maps the files it reads unless told not to).
bool mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) return true;
  return false;
}

}  // namespace

// A read leaves nothing of its file behind, whatever the codec: libtiff's JBIG codec would keep
// its file's mapping past the close.
TEST(TiffReports, ReadsLeaveNoMappingOfTheirFile) {
  TempDir dir;
  int n = 0;
  for (const Layout& layout : everyLayout()) {
    SCOPED_TRACE(layout.name);
    const std::string path = std::filesystem::absolute(dir.file("file" + std::to_string(n++) + ".tif"));
    ASSERT_TRUE(tifftest::writeTiff(path, layout.spec));
    if (layout.storedCompression) {
      Bytes bytes = readFile(path);
      tifftest::setTag(bytes, TIFFTAG_COMPRESSION, uint32_t(layout.storedCompression));
      writeFile(path, bytes);
    }
    IMGINFO info{};
    EXPECT_EQ(code(LoadTIFHeader(path.c_str(), &info)), 0);
    FPImage image;
    EXPECT_EQ(code(LoadTIFFile(path.c_str(), &image, nullptr)), 0);
    EXPECT_FALSE(mapped(path));
  }
}
