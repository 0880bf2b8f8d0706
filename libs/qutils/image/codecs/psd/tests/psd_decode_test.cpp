// PSD channel decoding and colour conversion: PackBits, depth reduction, zip with
// prediction and the colour-mode converters.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "image/codecs/psd/psdcolor.h"
#include "image/codecs/psd/psddecode.h"
#include "psdbuilder.h"

namespace {

// The codec hands back a buffer that is released with free, so the bytes are copied into a vector
// before it goes. Starting from null and 0 keeps the copied range valid and empty when nothing is
// decoded.
Bytes unpack(const Bytes &in) {
  uint8_t *out = nullptr;
  size_t n = 0;
  unpackBits(in.data(), in.size(), &out, &n);
  Bytes r(out, out + n);
  free(out);
  return r;
}

Bytes pack(const Bytes &in) {
  uint8_t *out = nullptr;
  size_t n = 0;
  packBits(in.data(), in.size(), &out, &n);
  Bytes r(out, out + n);
  free(out);
  return r;
}

// A channel whose data sits in a temporary file.
struct ChannelFile {
  // The decoders read the channel through this handle, and tmpfile removes the file once the
  // destructor closes it.
  FILE *file = tmpfile();
  PsdChannel channel;
  ChannelFile(const Bytes &data, PsdRect rect, uint16_t compression) {
    fwrite(data.data(), 1, data.size(), file);
    channel.rect = rect;
    channel.compression = compression;
    // This is the stored, still compressed size. Decoding replaces it with the decoded size, which
    // is what bytes() relies on, so bytes() is meaningful only after a decode call.
    channel.size = uint32_t(data.size());
    // The data starts at offset 0, while the handle itself stands at the end after the write. A
    // decoder therefore has to seek to filePos rather than read from the current position.
    channel.filePos = 0;
  }
  ~ChannelFile() { fclose(file); }
  Bytes bytes() const { return Bytes(channel.data, channel.data + channel.size); }
};

// A header byte n from 0 to 127 copies the next n + 1 bytes, a negative n repeats the next byte 1
// - n times, and 0x80 is skipped. So 0xFE is -2 and gives three copies of 0xAA. In the fourth case
// 00 07 gives one 7, FF 09 gives two 9s, 80 gives nothing and 01 04 05 gives the last two bytes.
// Broken input yields whatever could be decoded before the data ran out.
TEST(PsdPackBits, DecodesRunsLiteralsAndBrokenInput) {
  struct Case {
    Bytes in, out;
  } cases[] = {
      {{0xFE, 0xAA}, {0xAA, 0xAA, 0xAA}},
      {{0x80}, {}},
      {{0x02, 0x01, 0x02, 0x03}, {0x01, 0x02, 0x03}},
      {{0x00, 0x07, 0xFF, 0x09, 0x80, 0x01, 0x04, 0x05}, {0x07, 0x09, 0x09, 0x04, 0x05}},
      {{0x05, 0x01, 0x02}, {0x01, 0x02}},  // literal promising more than is left
      {{0x00, 0x06, 0xFD}, {0x06}},        // run header without its byte
      {{}, {}},
  };
  for (const auto &c : cases) EXPECT_EQ(unpack(c.in), c.out);
}

TEST(PsdPackBits, BoundedDecodingStopsAtTheRow) {
  Bytes in{0x81, 0x11, 0x02, 0x01, 0x02, 0x03};  // 128 bytes of 0x11, then three literals
  Bytes row(10, 0);
  // The header 0x81 is -127 and asks for 128 copies, but the row has room for 10. The return value
  // counts bytes written, not the input consumed.
  EXPECT_EQ(unpackBitsInto(in.data(), in.size(), row.data(), row.size()), 10u);
  EXPECT_EQ(row, Bytes(10, 0x11));
}

TEST(PsdPackBits, EncodingDecodesBack) {
  std::mt19937 rng(7);
  // The lengths 129 and 300 exceed the 128 bytes one packet can carry, so a single run has to be
  // split over several packets.
  std::vector<Bytes> inputs = {{}, {5}, {5, 5}, {1, 2}, Bytes(300, 9), Bytes(129, 4)};
  Bytes mixed;
  // About a third of the bytes are forced to 7, which scatters short runs among literals and makes
  // the encoder switch between both packet kinds.
  for (int i = 0; i < 1000; i++) mixed.push_back(uint8_t(rng() % 3 == 0 ? 7 : rng() % 256));
  inputs.push_back(mixed);
  Bytes noise;
  for (int i = 0; i < 700; i++) noise.push_back(uint8_t(rng()));
  inputs.push_back(noise);
  for (const auto &in : inputs) {
    Bytes enc = pack(in);
    EXPECT_EQ(unpack(enc), in);
    // Runs never exceed 128 and literals never exceed 128 bytes.
    for (size_t i = 0; i < enc.size();) {
      // Walks the packets by their headers. A literal packet takes the header plus n + 1 bytes, so
      // a header of 2 advances by 4, and a run takes the header and one byte. The value -128
      // carries no data, so the encoder must not emit it.
      int n = int8_t(enc[i]);
      ASSERT_NE(n, -128);
      i += n >= 0 ? size_t(n) + 2 : 2;
    }
  }
}

TEST(PsdPackBits, LibtiffReadsTheEncoding) {
  const char *tiffcp = "/usr/bin/tiffcp";
  if (!std::filesystem::exists(tiffcp) || !std::filesystem::exists("/usr/bin/convert")) GTEST_SKIP() << "libtiff-tools or imagemagick missing";
  const uint32_t w = 150, h = 4;
  Bytes pixels;
  std::mt19937 rng(3);
  // In every 50 pixels the first 30 are equal and the other 20 random, so a row of 150 mixes runs
  // with literals.
  for (uint32_t i = 0; i < w * h; i++) pixels.push_back(uint8_t(i % 50 < 30 ? 200 : rng()));
  Bytes strip;
  for (uint32_t r = 0; r < h; r++) {
    // Each row is packed on its own because TIFF does not let a PackBits packet cross a row
    // boundary.
    Bytes enc = pack(Bytes(pixels.begin() + r * w, pixels.begin() + (r + 1) * w));
    strip.insert(strip.end(), enc.begin(), enc.end());
  }
  // Little-endian grey TIFF, one PackBits strip.
  Bytes t{'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint16_t v) { t.push_back(uint8_t(v)); t.push_back(uint8_t(v >> 8)); };
  auto u32 = [&](uint32_t v) { for (int s = 0; s < 32; s += 8) t.push_back(uint8_t(v >> s)); };
  const uint16_t tags = 9;
  // The strip follows the 8-byte header, the 2-byte entry count, nine 12-byte entries and the
  // 4-byte link to the next directory: 8 + 2 + 108 + 4 = 122. The count in tags must match the
  // number of entry calls below, or this offset is wrong.
  const uint32_t dataAt = 8 + 2 + tags * 12 + 4;
  u16(tags);
  // Writing the value as 32 bits also suits the 16-bit type, since in little-endian order the low
  // half comes first, where a short value is expected. Entries have to be added in ascending tag
  // order.
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) { u16(tag); u16(type); u32(1); u32(value); };
  entry(256, 4, w);
  entry(257, 4, h);
  entry(258, 3, 8);
  entry(259, 3, 32773);
  entry(262, 3, 1);
  entry(273, 4, dataAt);
  entry(277, 3, 1);
  entry(278, 4, h);
  entry(279, 4, uint32_t(strip.size()));
  // A zero link ends the directory chain.
  u32(0);
  t.insert(t.end(), strip.begin(), strip.end());
  auto dir = std::filesystem::temp_directory_path();
  std::string in = (dir / "qutils_psd_packbits_in.tif").string(), out = (dir / "qutils_psd_packbits_out.tif").string(),
              raw = (dir / "qutils_psd_packbits.gray").string();
  FILE *f = fopen(in.c_str(), "wb");
  fwrite(t.data(), 1, t.size(), f);
  fclose(f);
  // Copying with no compression makes libtiff do the unpacking, so the second program only turns
  // plain samples into raw grey bytes.
  std::string cmd = std::string(tiffcp) + " -c none " + in + " " + out + " 2>/dev/null && /usr/bin/convert " + out +
                    " -depth 8 gray:" + raw;
  ASSERT_EQ(system(cmd.c_str()), 0);
  FILE *g = fopen(raw.c_str(), "rb");
  ASSERT_NE(g, nullptr);
  // The spare byte lets output that is too long show up as a size mismatch instead of being cut to
  // the expected length.
  Bytes decoded(pixels.size() + 1);
  decoded.resize(fread(decoded.data(), 1, decoded.size(), g));
  fclose(g);
  EXPECT_EQ(decoded, pixels);
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  std::filesystem::remove(raw);
}

TEST(PsdDecode, ReducesSixteenAndThirtyTwoBitSamples) {
  PsdChannel c16;
  Bytes s = samples16({0x1234, 0xFFFF, 0x00FF});
  c16.allocate(s.size());
  memcpy(c16.data, s.data(), s.size());
  // Only the high byte of each sample survives, without rounding: 0x00FF becomes 0x00. The
  // channel's size drops from 6 to 3, one byte per sample.
  reducePsdChannelDepth(c16, 16);
  EXPECT_EQ(Bytes(c16.data, c16.data + c16.size), (Bytes{0x12, 0xFF, 0x00}));

  PsdChannel c32;
  Bytes f = samplesFloat({1.5f, -0.2f, 0.5f, NAN, 1.0f, 0.0f});
  c32.allocate(f.size());
  memcpy(c32.data, f.data(), f.size());
  // Values are clamped to 0..1 and scaled with truncation, so 0.5 gives 127.5 and then 127. NaN
  // becomes 0.
  reducePsdChannelDepth(c32, 32);
  EXPECT_EQ(Bytes(c32.data, c32.data + c32.size), (Bytes{255, 0, 127, 0, 255, 0}));
}

TEST(PsdDecode, ZipWithPredictionUndoesRowDeltas) {
  // The inflated data holds the deltas as the file stores them.
  ChannelFile eight(zipBytes(Bytes{10, 5, 5, 1, 1, 1}), PsdRect{0, 0, 2, 3}, 3);
  // The running sum restarts at each row: 10, 10 + 5, 15 + 5, and then 1, 2, 3 for the second row.
  EXPECT_EQ(decodePsdZipPredicted(eight.channel, eight.file, 8), 0);
  EXPECT_EQ(eight.bytes(), (Bytes{10, 15, 20, 1, 2, 3}));

  // The sum 0x00FF + 0x0001 carries into the high byte, so this passes only if whole big-endian
  // samples are added. Adding byte by byte would give 0x0000.
  ChannelFile sixteen(zipBytes(samples16({0x00FF, 0x0001})), PsdRect{0, 0, 1, 2}, 3);
  EXPECT_EQ(decodePsdZipPredicted(sixteen.channel, sixteen.file, 16), 0);
  EXPECT_EQ(sixteen.bytes(), samples16({0x00FF, 0x0100}));
}

// Result 0 means the channel was filled, 2 that the stream ended early or held too few samples,
// and 6 that it could not be inflated.
TEST(PsdDecode, ZipResultCodes) {
  Bytes good = zipBytes(Bytes{1, 2, 3, 4});
  ChannelFile ok(good, PsdRect{0, 0, 2, 2}, 2);
  EXPECT_EQ(decodePsdZip(ok.channel, ok.file, 8), 0);
  EXPECT_EQ(ok.bytes(), (Bytes{1, 2, 3, 4}));

  Bytes noise;
  for (int i = 0; i < 400; i++) noise.push_back(uint8_t(i * 37 % 251));
  Bytes packed = zipBytes(noise);
  // Half of the compressed bytes are dropped, so inflation stops in the middle of the stream.
  ChannelFile cut(Bytes(packed.begin(), packed.begin() + long(packed.size() / 2)), PsdRect{0, 0, 20, 20}, 2);
  EXPECT_EQ(decodePsdZip(cut.channel, cut.file, 8), 2);

  ChannelFile larger(zipBytes(Bytes{1, 2}), PsdRect{0, 0, 2, 2}, 2);
  EXPECT_EQ(decodePsdZip(larger.channel, larger.file, 8), 2);
  EXPECT_EQ(larger.bytes(), (Bytes{1, 2, 0, 0}));  // the missing samples read as 0

  // The first two bytes form a valid zlib header, so the failure comes from the block data after
  // it.
  ChannelFile garbage(Bytes{0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF}, PsdRect{0, 0, 2, 2}, 2);
  EXPECT_EQ(decodePsdZip(garbage.channel, garbage.file, 8), 6);

  // Prediction is left undone when the stream does not fill the channel.
  ChannelFile partial(zipBytes(Bytes{10, 5}), PsdRect{0, 0, 1, 3}, 3);
  EXPECT_EQ(decodePsdZipPredicted(partial.channel, partial.file, 8), 2);
  // The second sample stays the stored delta 5; undoing the prediction would have made it 15.
  EXPECT_EQ(partial.bytes(), (Bytes{10, 5, 0}));
}

TEST(PsdDecode, RleChannelIsClippedAndKeepsShortRows) {
  // Two rows of width 3: the first decodes to 5 bytes, the second to 1.
  Bytes data{0, 2, 0, 2, 0xFC, 0x07, 0x00, 0x09};
  ChannelFile rle(data, PsdRect{0, 0, 2, 3}, 1);
  // decodePsdChannel must leave the file position as it found it, so a caller in the middle of
  // reading records can go on from there.
  long before = ftell(rle.file);
  decodePsdChannel(rle.channel, rle.file, 8);
  EXPECT_EQ(ftell(rle.file), before);
  // The header 0xFC is -4 and yields five 7s, of which the row keeps three. The second row holds a
  // single 9, and the rest reads as 0.
  EXPECT_EQ(rle.bytes(), (Bytes{7, 7, 7, 9, 0, 0}));

  // The second row claims 9 bytes, but only a literal header without its byte is left.
  ChannelFile cut(Bytes{0, 2, 0, 9, 0xFC, 0x07, 0x00}, PsdRect{0, 0, 2, 3}, 1);
  EXPECT_EQ(decodePsdRle(cut.channel, cut.file, 8), 2);
  EXPECT_EQ(cut.bytes(), (Bytes{7, 7, 7, 0, 0, 0}));

  // Rows whose bytes decode to fewer samples than the width are cut data too, with the rows
  // before kept: one of no bytes, and the short second row above.
  ChannelFile empty(Bytes{0, 2, 0, 0, 0, 2, 0xFE, 0x05, 0xFE, 0x06}, PsdRect{0, 0, 3, 3}, 1);
  // Decoding stops at the first short row: the third row has good data for three 6s, yet it stays
  // 0.
  EXPECT_EQ(decodePsdRle(empty.channel, empty.file, 8), 2);
  EXPECT_EQ(empty.bytes(), (Bytes{5, 5, 5, 0, 0, 0, 0, 0, 0}));
  ChannelFile shortRow(data, PsdRect{0, 0, 2, 3}, 1);
  EXPECT_EQ(decodePsdRle(shortRow.channel, shortRow.file, 8), 2);

  // Kept part only: rows 1.., columns 1..
  ChannelFile clipped(Bytes{0, 4, 0, 4, 0x02, 1, 2, 3, 0x02, 4, 5, 6}, PsdRect{-1, -1, 1, 2}, 1);
  PsdRect clip{0, 0, 10, 10};
  // The rectangle covers rows -1 and 0 and columns -1 to 1. Clipping drops the row 1 2 3 and the
  // first sample of 4 5 6, and moves the channel's rectangle to the part that is kept.
  decodePsdChannel(clipped.channel, clipped.file, 8, &clip);
  EXPECT_EQ(clipped.channel.rect.top, 0);
  EXPECT_EQ(clipped.channel.rect.left, 0);
  EXPECT_EQ(clipped.bytes(), (Bytes{5, 6}));
}

// The bytes a channel holds are its stored size as far as the file goes; a channel whose data was
// never located (a layer of a block whose reading failed) holds none, whatever size it claims.
TEST(PsdDecode, LayerBytesAreHeldAgainstTheFile) {
  const Bytes rows{0, 2, 0, 2, 0xFE, 7, 0xFE, 8};  // two PackBits rows of three samples
  FILE *file = tmpfile();
  fwrite("prefix..", 1, 8, file);
  for (int c = 0; c < 3; c++) fwrite(rows.data(), 1, rows.size(), file);
  fflush(file);
  // The three channels start at 8, 16 and 24, and the file ends at 32.
  const int64_t fileSize = 8 + 3 * int64_t(rows.size());
  struct Case {
    const char *what;
    uint16_t compression;
    uint32_t size;
    int64_t firstAt;
    int status;
  } cases[] = {
      {"in the file", 1, uint32_t(rows.size()), 8, 0},
      {"a stored size past the end of the file", 1, 0x7FFFFFFF, 8, 0},
      {"raw samples the file does not hold", 0, 0x7FFFFFFF, 8 + 2 * int64_t(rows.size()) + 4, 2},
      {"never located", 1, 0x7FFFFFFF, 0, 2},
      {"never located, raw", 0, 0x7FFFFFFF, 0, 2},
  };
  for (const auto &c : cases) {
    PsdLayer layer;
    layer.rect = {0, 0, 2, 3};
    for (int16_t id = 0; id < 3; id++) {
      PsdChannel ch;
      ch.id = id;
      ch.rect = layer.rect;
      ch.compression = c.compression;
      ch.size = c.size;
      // Only the first channel's place varies, and position 0 stands for data never located. In
      // the raw case it starts at 28, where 4 bytes are left for 6 samples. The other two channels
      // have enough bytes in every case, so a status of 2 comes from the first.
      ch.filePos = id == 0 ? c.firstAt : 8 + id * int64_t(rows.size());
      layer.channels.push_back(std::move(ch));
    }
    EXPECT_EQ(checkLayerChannelBytes(layer, file, fileSize, 8, 3), c.status) << c.what;
  }
  fclose(file);
}

// CMYK samples are stored inverted, with 255 meaning no ink: four 255s give white, and a last
// sample of 0 gives black. The table passes no palette, so the duotone converter falls back to
// grey.
TEST(PsdColor, ModeConverters) {
  struct Case {
    PsdColorConverter convert;
    Bytes samples;
    int r, g, b;
  } cases[] = {
      {psdGreyToRgb, {77}, 77, 77, 77},
      {psdRgbToRgb, {1, 2, 3}, 1, 2, 3},
      {psdInvertRgb, {0, 100, 255}, 255, 155, 0},
      {psdCmykToRgb, {255, 255, 255, 255}, 255, 255, 255},
      {psdCmykToRgb, {255, 255, 255, 0}, 0, 0, 0},
      {psdCmykToRgb, {0, 255, 255, 255}, 0, 255, 255},
      {psdCmykToRgb, {128, 255, 64, 255}, 128, 255, 63},  // truncated, not rounded
      {psdLabToRgb, {0, 128, 128}, 0, 0, 0},
      {psdDuotoneToRgb, {9}, 9, 9, 9},
  };
  for (const auto &c : cases) {
    uint8_t rgb[3];
    c.convert(c.samples.data(), nullptr, rgb);
    EXPECT_EQ(rgb[0], c.r);
    EXPECT_EQ(rgb[1], c.g);
    EXPECT_EQ(rgb[2], c.b);
  }
  // The a and b samples are centred on 128, so this is neutral white; the bound leaves one step
  // for rounding.
  uint8_t white[3];
  psdLabToRgb(Bytes{255, 128, 128}.data(), nullptr, white);
  for (uint8_t v : white) EXPECT_GE(v, 254);

  // The palette is planar, with 256 reds, then 256 greens, then 256 blues. Index 5 therefore reads
  // entries 5, 261 and 517.
  Bytes palette(768);
  palette[5] = 10;
  palette[256 + 5] = 20;
  palette[512 + 5] = 30;
  uint8_t rgb[3];
  psdIndexedToRgb(Bytes{5}.data(), palette.data(), rgb);
  EXPECT_EQ(Bytes(rgb, rgb + 3), (Bytes{10, 20, 30}));
  psdDuotoneToRgb(Bytes{5}.data(), palette.data(), rgb);
  EXPECT_EQ(Bytes(rgb, rgb + 3), (Bytes{10, 20, 30}));
}

TEST(PsdColor, SpaceConversionsRoundTrip) {
  // The grey entry has almost no chroma, so its hue is ill-defined; it must still fall in 0..360
  // and convert back.
  const float colours[][3] = {{0.2f, 0.5f, 0.8f}, {0.9f, 0.1f, 0.3f}, {0.5f, 0.5f, 0.5f}};
  for (const auto &c : colours) {
    float lch[3], back[3];
    srgbToLch(c, lch);
    lchToSrgb(lch, back);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(back[i], c[i], 2e-3f);
    EXPECT_GE(lch[2], 0.0f);
    EXPECT_LT(lch[2], 360.0f);
  }
  float xyz[3];
  // Full lightness with no colour must give the D65 reference white.
  labToXyz(100.0f, 0.0f, 0.0f, xyz);
  EXPECT_NEAR(xyz[0], 0.95047f, 1e-4f);
  EXPECT_NEAR(xyz[1], 1.0f, 1e-4f);
  EXPECT_NEAR(xyz[2], 1.08883f, 1e-4f);
}

}  // namespace
