// Tile loader of mip-mapped TIFF textures: the description from the directories, the
// decoding choice, tiles in direct and RGBA mode against the levels, and bad requests.
// ctest-labels: threads
#include <gtest/gtest.h>
#include <tiffio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/imagetestsupport.h"
#include "image/tiles/tiffiledata.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/loaders.h"
#include "qutils/image/tiffopen.h"
#include "qutils/image/tiftileloader.h"
#include "tiletestsupport.h"

using imagetest::TempDir;

namespace {

// One directory of a written texture.
struct LevelSpec {
  // The tile sizes are ignored when tiled is false; the level is then written as one strip per
  // plane.
  int width, height, tileWidth, tileHeight;
  bool tiled = true;
};

// One description drives both writeTexture and expectedLevel, so the file and the pixels expected
// from it come from the same formula. The settings above levels apply to every directory, and
// levels[l] becomes directory l.
struct TextureSpec {
  int samples = 3;
  int bits = 8;
  int sampleFormat = SAMPLEFORMAT_UINT;
  int photometric = PHOTOMETRIC_RGB;
  int planar = PLANARCONFIG_CONTIG;
  int compression = COMPRESSION_NONE;
  int extraSamples = -1;  // ExtraSamples value for the last sample, -1 for none
  int orientation = 1;
  // Without this tag LoadTIFHeaderEx reports a plain image, as the LevelRules test checks.
  bool textureTag = true;
  std::vector<LevelSpec> levels;
};

// 8-bit pattern value of sample k at (x, y) of level l.
int byteAt(int l, int k, int x, int y) { return (x * 7 + y * 13 + k * 50 + l * 30) & 255; }

// The float a written sample stands for (before any decoding by photometric).
float valueAt(const TextureSpec &t, int l, int k, int x, int y) {
  const int b = byteAt(l, k, x, y);
  if (t.photometric == PHOTOMETRIC_LOGLUV) {
    // Near-white X, Y, Z, which LogLuv holds to within a fraction of a percent.
    const float luminance = 0.05f + float(byteAt(l, 0, x, y)) / 300.0f;
    // All three channels scale one luminance taken from channel 0, between 0.05 and 0.9, so the
    // colour stays near white and only the brightness varies from pixel to pixel.
    return luminance * (k == 0 ? 0.9505f : k == 1 ? 1.0f : 1.089f);
  }
  // b has at most 8 significant bits and dividing by 64 changes only the exponent, so 255 becomes
  // 3.984375 without rounding.
  if (t.sampleFormat == SAMPLEFORMAT_IEEEFP) return float(b) / 64.0f;        // exact in half
  return float(b) / 255.0f;
}

// Half-float bits of zero or a normal value that half holds exactly.
uint16_t halfBits(float v) {
  uint32_t f;
  std::memcpy(&f, &v, 4);
  // Zero has no normal exponent: the rebias below would wrap around and give a wrong bit pattern.
  if (v == 0.0f) return 0;
  // Moves the exponent from float's bias of 127 to half's bias of 15. The smallest nonzero sample,
  // 1/64, has stored exponent 121 and becomes 9, still a normal half.
  const uint32_t exponent = ((f >> 23) & 0xffu) - 127u + 15u;
  // The sign goes from bit 31 to bit 15 and the top ten mantissa bits are kept: 1.5 is 0x3FC00000
  // as a float and 0x3E00 as a half.
  return uint16_t((f >> 16 & 0x8000u) | exponent << 10 | (f >> 13 & 0x3ffu));
}

// Stores one sample in the form writeTexture hands to libtiff. The copies go through memcpy
// because p points into a byte buffer. Whatever is neither LogLuv nor 16- or 32-bit float gets a
// single byte, including the 4-bit and 8-bit float textures, whose tests look at the header or the
// decoding choice and not at pixels.
void putSample(const TextureSpec &t, uint8_t *p, int l, int k, int x, int y) {
  const int b = byteAt(l, k, x, y);
  const float v = valueAt(t, l, k, x, y);
  if (t.photometric == PHOTOMETRIC_LOGLUV) {
    std::memcpy(p, &v, 4);
  } else if (t.sampleFormat == SAMPLEFORMAT_IEEEFP && t.bits == 16) {
    const uint16_t h = halfBits(v);
    std::memcpy(p, &h, 2);
  } else if (t.sampleFormat == SAMPLEFORMAT_IEEEFP && t.bits == 32) {
    std::memcpy(p, &v, 4);
  } else {
    *p = uint8_t(b);  // 8-bit samples
  }
}

// Writes the texture with libtiff: one directory per level, every tile of every plane.
void writeTexture(const std::string &path, const TextureSpec &t) {
  TIFF *tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const bool logLuv = t.photometric == PHOTOMETRIC_LOGLUV;
  // LogLuv samples are handed over as 4-byte floats. The lower bound of 1 matters for 4-bit
  // samples, where 4 / 8 would give an empty buffer.
  const int sampleBytes = logLuv ? 4 : std::max(1, t.bits / 8);
  for (size_t l = 0; l < t.levels.size(); ++l) {
    const LevelSpec &L = t.levels[l];
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(L.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(L.height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(t.samples));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(t.planar));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(t.compression));
    TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(t.orientation));
    if (t.compression == COMPRESSION_JPEG) {
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_YCBCR));
      // The buffers hold RGB while the file stores YCbCr, and this mode makes libtiff convert. It
      // is a setting of the JPEG codec, so it has to come after the compression tag.
      TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
      TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
    } else if (logLuv) {
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_LOGLUV));
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(32));
      TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_IEEEFP));
      // Lets the SGILOG codec take float X, Y, Z instead of packed values. The setting belongs to
      // that codec, so the uncompressed LogLuv texture must do without it.
      if (t.compression == COMPRESSION_SGILOG) TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
    } else {
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(t.bits));
      TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, uint16_t(t.sampleFormat));
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(t.photometric));
    }
    if (t.extraSamples >= 0) {
      // Describes the last sample only, hence the count of one; the tag takes a pointer, so the
      // value needs a variable.
      const uint16_t extra = uint16_t(t.extraSamples);
      TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), &extra);
    }
    if (t.textureTag) TIFFSetField(tif, TIFFTAG_PIXAR_TEXTUREFORMAT, "Plain Texture");
    const bool separate = t.planar == PLANARCONFIG_SEPARATE;
    // With separate planes each channel has its own tiles of one sample per pixel; otherwise a
    // single tile holds all the samples of a pixel side by side.
    const int planes = separate ? t.samples : 1;
    const int perPixel = separate ? 1 : t.samples;
    if (L.tiled) {
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, uint32_t(L.tileWidth));
      TIFFSetField(tif, TIFFTAG_TILELENGTH, uint32_t(L.tileHeight));
      std::vector<uint8_t> tile(size_t(L.tileWidth) * L.tileHeight * perPixel * sampleBytes);
      for (int ty = 0; ty < L.height; ty += L.tileHeight) {
        for (int tx = 0; tx < L.width; tx += L.tileWidth) {
          for (int plane = 0; plane < planes; ++plane) {
            // The buffer is reused, and edge tiles are written at full size. Clearing it keeps
            // pixels of the previous tile out of the part that lies outside the level.
            std::fill(tile.begin(), tile.end(), 0);
            for (int r = 0; r < L.tileHeight; ++r) {
              for (int c = 0; c < L.tileWidth; ++c) {
                const int x = tx + c, y = ty + r;
                if (x >= L.width || y >= L.height) continue;
                for (int s = 0; s < perPixel; ++s) {
                  // k is the channel for the pattern: the plane number when planes are separate,
                  // the position within the pixel otherwise.
                  const int k = separate ? plane : s;
                  // Offset of the sample in bytes. With 16-pixel tiles and three interleaved 8-bit
                  // samples, r = 1, c = 2, s = 1 gives (16 + 2) * 3 + 1 = 55.
                  putSample(t, &tile[((size_t(r) * L.tileWidth + c) * perPixel + s) * sampleBytes], int(l), k, x, y);
                }
              }
            }
            // libtiff turns the pixel position and the plane into the tile's index, so the same
            // call serves both planar layouts.
            const uint32_t index = TIFFComputeTile(tif, uint32_t(tx), uint32_t(ty), 0, uint16_t(plane));
            ASSERT_GE(TIFFWriteEncodedTile(tif, index, tile.data(), tmsize_t(tile.size())), 0);
          }
        }
      }
    } else {
      // One strip covers the whole height, which makes the strip index equal to the plane number
      // in the write below.
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(L.height));
      std::vector<uint8_t> strip(size_t(L.width) * L.height * perPixel * sampleBytes);
      for (int plane = 0; plane < planes; ++plane) {
        for (int y = 0; y < L.height; ++y) {
          for (int x = 0; x < L.width; ++x) {
            for (int s = 0; s < perPixel; ++s) {
              putSample(t, &strip[((size_t(y) * L.width + x) * perPixel + s) * sampleBytes], int(l),
                        separate ? plane : s, x, y);
            }
          }
        }
        ASSERT_GE(TIFFWriteEncodedStrip(tif, uint32_t(plane), strip.data(), tmsize_t(strip.size())), 0);
      }
    }
    // Closes this directory and starts a new one with no fields set, which is why every tag is set
    // again for each level.
    ASSERT_TRUE(TIFFWriteDirectory(tif));
  }
  TIFFClose(tif);
}

// Halving levels down to 1 x 1, all with the same tile size.
std::vector<LevelSpec> halving(int width, int height, int tile) {
  std::vector<LevelSpec> levels;
  // Sides are halved rounding down and held at 1: 37 x 21 gives 18 x 10, 9 x 5, 4 x 2, 2 x 1 and 1
  // x 1, six levels in all.
  for (int w = width, h = height;; w = std::max(1, w / 2), h = std::max(1, h / 2)) {
    levels.push_back({w, h, tile, tile});
    if (w == 1 && h == 1) break;
  }
  return levels;
}

// The pixels the direct decoder should give for level l.
FPImage expectedLevel(const TextureSpec &t, int l) {
  const LevelSpec &L = t.levels[size_t(l)];
  FPImage image;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function that returns void.
  EXPECT_TRUE(image.resize(L.width, L.height));
  for (int y = 0; y < L.height; ++y) {
    for (int x = 0; x < L.width; ++x) {
      float v[4];
      // Channels the file does not have become 1, so an RGB texture is expected with alpha 1.
      for (int k = 0; k < 4; ++k) v[k] = k < t.samples ? valueAt(t, l, k, x, y) : 1.0f;
      // A single grey sample is repeated in red, green and blue, while alpha keeps the 1 from
      // above.
      if (t.samples == 1) v[1] = v[2] = v[0];
      if (t.photometric == PHOTOMETRIC_LOGLUV) {
        // Copies X, Y and Z first, because v is overwritten while all three are still needed. Each
        // row of the matrix sums to about 1, so X = Y = Z = 0.5 would come out as a grey of about
        // 0.5.
        const float X = v[0], Y = v[1], Z = v[2];
        v[0] = 2.5656195f * X - 1.1669891f * Y - 0.39851087f * Z;
        v[1] = -1.0220947f * X + 1.9782606f * Y + 0.04382098f * Z;
        v[2] = 0.07469799f * X - 0.2518506f * Y + 1.1767995f * Z;
        v[3] = 1.0f;
      }
      image.setPixel(x, y, v[0], v[1], v[2], v[3]);
    }
  }
  return image;
}

// libtiff's RGBA decoding of directory l, top row first, each byte x 1/256.
FPImage rgbaLevel(const std::string &path, int l) {
  FPImage image;
  TIFF *tif = TIFFOpen(path.c_str(), "r");
  EXPECT_NE(tif, nullptr);
  // The levels were written in order, so the level number is also the directory number.
  EXPECT_TRUE(TIFFSetDirectory(tif, tdir_t(l)));
  uint32_t w = 0, h = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  std::vector<uint32_t> raster(size_t(w) * h);
  // Asking for the top-left orientation puts the top row first, where libtiff's plain RGBA call
  // starts at the bottom.
  EXPECT_TRUE(TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0));
  TIFFClose(tif);
  EXPECT_TRUE(image.resize(int(w), int(h)));
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t p = raster[size_t(y) * w + x];
      // The divisor is 256, not the 255 of the direct decoding, so a full byte gives 0.99609375,
      // and opaque alpha does too.
      image.setPixel(int(x), int(y), TIFFGetR(p) / 256.0f, TIFFGetG(p) / 256.0f, TIFFGetB(p) / 256.0f,
                     TIFFGetA(p) / 256.0f);
    }
  }
  return image;
}

}  // namespace

TEST(LoadTIFHeaderEx, MaketxTextureHasOneLevelPerDirectory) {
  TempDir dir;
  const std::string source = dir.file("src.png");
  imagetest::writePpm(dir.file("src.ppm"), 150, 100, imagetest::testPattern(150, 100, 3));
  // convert and maketx are external programs; if either one fails, the test ends before the loader
  // is touched.
  ASSERT_EQ(imagetest::run("convert '" + dir.file("src.ppm") + "' '" + source + "'"), 0);
  const std::string tx = dir.file("src.tx");
  ASSERT_EQ(imagetest::run("maketx '" + source + "' --tile 64 64 -d uint8 -o '" + tx + "' >/dev/null 2>&1"), 0);

  // The loader needs the name for its later tile reads, while LoadTIFHeaderEx takes the path as an
  // argument of its own.
  TIFTileLoaderParams loader(nullptr, tx.c_str());
  QUtils::ErrorChain e = LoadTIFHeaderEx(tx.c_str(), &loader);
  ASSERT_FALSE(e.isError()) << QUtils::errorToString(e).ptr();
  EXPECT_EQ(loader.width, 150);
  EXPECT_EQ(loader.height, 100);
  EXPECT_EQ(loader.bits, 24);
  EXPECT_EQ(loader.channels, 3);
  EXPECT_EQ(loader.dataWidth, 150);
  EXPECT_EQ(loader.displayHeight, 100);
  EXPECT_EQ(loader.mipMapped, 1);
  EXPECT_EQ(loader.tileWidth, 64);
  EXPECT_EQ(loader.tileHeight, 64);
  // Columns are tilesX, tilesY, width, height. Tile counts round up and sizes round down: 150 x
  // 100 with 64-pixel tiles needs 3 x 2, and its half, 75 x 50, needs 2 x 1.
  const int table[][4] = {{3, 2, 150, 100}, {2, 1, 75, 50}, {1, 1, 37, 25}, {1, 1, 18, 12},
                          {1, 1, 9, 6},     {1, 1, 4, 3},   {1, 1, 2, 1},   {1, 1, 1, 1}};
  // A wrong count must stop the test here, because the loop below indexes the loader's table with
  // it.
  ASSERT_EQ(loader.levelCount, 8);
  for (int l = 0; l < 8; ++l) {
    const MipMapLevel &got = loader.getLevel(l);
    EXPECT_EQ(got.tilesX, table[l][0]) << l;
    EXPECT_EQ(got.tilesY, table[l][1]) << l;
    EXPECT_EQ(got.width, table[l][2]) << l;
    EXPECT_EQ(got.height, table[l][3]) << l;
    // The recorded tile size stays 64 even on the 1 x 1 level, whose tile is mostly padding.
    EXPECT_EQ(loader.state->levelTiles[size_t(l)].width, 64);
  }

  // Level 0 through the tiles equals the source image.
  FPImage whole;
  ASSERT_FALSE(LoadImageFileSimple(source.c_str(), &whole, nullptr).isError());
  tiletest::LevelSink sink = tiletest::loadLevelByTiles(loader, 0);
  tiletest::expectSameLevel(sink, whole, "maketx level 0", 1e-6f);
  // Checked after the tiles have loaded, since the decoding is chosen when the file is opened for
  // reading.
  EXPECT_TRUE(loader.state->direct);
}

TEST(LoadTIFHeaderEx, LevelRules) {
  TempDir dir;
  struct Case {
    const char *what;
    TextureSpec texture;
    int code;
    int mipMapped;
    int levels;
  };
  TextureSpec plain;
  // A valid texture; most cases below start from it and break or bend one rule, so a failure
  // points to that rule.
  plain.levels = {{128, 64, 32, 32}, {64, 32, 32, 32}, {32, 16, 32, 32}, {16, 8, 32, 32}};
  TextureSpec noTag = plain;
  noTag.textureTag = false;
  TextureSpec strips = plain;
  for (LevelSpec &l : strips.levels) l.tiled = false;
  TextureSpec single = plain;
  single.levels = {{40, 40, 32, 32}};
  TextureSpec wider = plain;
  // A 48-pixel tile would not fit where 32 x 32 is expected, so a larger tile is refused on
  // whatever level it occurs.
  wider.levels[1].tileWidth = 48;
  TextureSpec smallerManyTiles = plain;
  // 64 x 32 in 16-pixel tiles is a grid of 4 x 2, which a loader with one tile size of 32 cannot
  // address.
  smallerManyTiles.levels[1] = {64, 32, 16, 16};
  TextureSpec smallerSingleTile = plain;
  // The whole 32 x 16 level fits in one tile at the origin, so here a tile lower than 32 is
  // accepted.
  smallerSingleTile.levels[2] = {32, 16, 32, 16};
  TextureSpec smallerSingleTile4Bit = smallerSingleTile;
  // Same geometry as the accepted case, but with 4-bit samples the smaller tile is refused with
  // code 3.
  smallerSingleTile4Bit.samples = 1;
  smallerSingleTile4Bit.bits = 4;
  smallerSingleTile4Bit.photometric = PHOTOMETRIC_MINISBLACK;
  TextureSpec untiledLevel = plain;
  untiledLevel.levels[2].tiled = false;
  // Code 0 with mipMapped 0 means a readable image that is not a mip map; code 3 means it is
  // marked as one but has a level the loader cannot use. In both, levelCount has to end at 0,
  // leaving no partly filled table.
  const Case cases[] = {
      {"four levels", plain, 0, 1, 4},
      {"no texture-format tag", noTag, 0, 0, 0},
      {"strips", strips, 0, 0, 0},
      {"one directory", single, 0, 0, 0},
      {"level tiles wider than level 0's", wider, 3, 0, 0},
      {"smaller tiles on a level of several tiles", smallerManyTiles, 3, 0, 0},
      {"smaller tile on a single-tile level", smallerSingleTile, 0, 1, 4},
      {"smaller tile with 4-bit samples", smallerSingleTile4Bit, 3, 0, 0},
      {"level without tile size", untiledLevel, 3, 0, 0},
  };
  int i = 0;
  for (const Case &c : cases) {
    const std::string file = dir.file("rules" + std::to_string(i++) + ".tif");
    writeTexture(file, c.texture);
    TIFTileLoaderParams loader(nullptr);
    QUtils::ErrorChain e = LoadTIFHeaderEx(file.c_str(), &loader);
    EXPECT_EQ(e.getErrorCode(), c.code) << c.what;
    EXPECT_EQ(loader.mipMapped, c.mipMapped) << c.what;
    EXPECT_EQ(loader.levelCount, c.levels) << c.what;
    if (c.texture.levels[0].tiled) {
      // The tile size of the first directory is kept even when the levels are refused; only the
      // strip file has none.
      EXPECT_EQ(loader.tileWidth, 32) << c.what;
    } else {
      EXPECT_EQ(loader.tileWidth, 0) << c.what;
    }
  }
  // A counted directory list stops at max(width, height) halvings.
  TIFTileLoaderParams loader(nullptr);
  EXPECT_EQ(LoadTIFHeaderEx(dir.file("missing.tif").c_str(), &loader).getErrorCode(), 1);
  EXPECT_STREQ(imagetest::functionName(LoadTIFHeaderEx(dir.file("missing.tif").c_str(), &loader)), "LoadTIFHeaderEx");
}

TEST(TIFFileData, InitChoosesDirectOrRGBADecoding) {
  TempDir dir;
  struct Case {
    const char *what;
    int samples, bits, sampleFormat, photometric, planar, compression, extraSamples;
    bool direct;
  };
  // Two samples, 8-bit floats and uncompressed LogLuv fall back to RGBA. The planar layout does
  // not decide it: separate RGB planes are direct, separate grey and alpha are not.
  const Case cases[] = {
      {"8-bit RGB", 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_NONE, -1, true},
      {"two channels", 2, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_NONE, 1,
       false},
      {"16-bit float RGB", 3, 16, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_NONE, -1,
       true},
      {"8-bit float RGB", 3, 8, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_NONE, -1,
       false},
      {"LogLuv SGILOG", 3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_LOGLUV, PLANARCONFIG_CONTIG, COMPRESSION_SGILOG, -1,
       true},
      {"LogLuv uncompressed", 3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_LOGLUV, PLANARCONFIG_CONTIG, COMPRESSION_NONE,
       -1, false},
      {"separate RGB planes", 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, COMPRESSION_NONE, -1,
       true},
      {"separate grey and alpha", 2, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_SEPARATE,
       COMPRESSION_NONE, 1, false},
  };
  int i = 0;
  for (const Case &c : cases) {
    TextureSpec t;
    t.samples = c.samples;
    t.bits = c.bits;
    t.sampleFormat = c.sampleFormat;
    t.photometric = c.photometric;
    t.planar = c.planar;
    t.compression = c.compression;
    t.extraSamples = c.extraSamples;
    // Two directories are the least that make a mip map; with one, mipMapped would stay 0 and init
    // would refuse the file.
    t.levels = {{32, 32, 16, 16}, {16, 16, 16, 16}};
    const std::string file = dir.file("init" + std::to_string(i++) + ".tif");
    writeTexture(file, t);
    TIFTileLoaderParams loader(nullptr, file.c_str());
    ASSERT_FALSE(LoadTIFHeaderEx(file.c_str(), &loader).isError()) << c.what;
    ASSERT_EQ(loader.mipMapped, 1) << c.what;
    // Called directly, without a tile request, so the choice and the buffers are seen before any
    // tile is decoded.
    QUtils::ErrorChain e = loader.state->init(loader);
    ASSERT_FALSE(e.isError()) << c.what << ": " << QUtils::errorToString(e).ptr();
    EXPECT_EQ(loader.state->direct, c.direct) << c.what;
    // The two modes use different buffers, and exactly one of them may exist after init.
    EXPECT_EQ(loader.state->rgbaTile != nullptr, !c.direct) << c.what;
    EXPECT_EQ(loader.state->tileData != nullptr, c.direct) << c.what;
  }

  // No header has been read into this loader, so mipMapped is still 0; init must refuse with code
  // 5 and leave no file open, although the file exists.
  TIFTileLoaderParams notMipMapped(nullptr, dir.file("init0.tif").c_str());
  QUtils::ErrorChain e = notMipMapped.state->init(notMipMapped);
  EXPECT_EQ(e.getErrorCode(), 5);
  EXPECT_EQ(notMipMapped.state->file.file, nullptr);

  TIFTileLoaderParams missing(nullptr, dir.file("missing.tif").c_str());
  // Set by hand to get past the mip-map check and reach the failing open.
  missing.mipMapped = 1;
  e = missing.state->init(missing);
  EXPECT_EQ(e.getErrorCode(), 1);
  EXPECT_STREQ(imagetest::functionName(e), "TIFFileData::init");
  // rfind with position 0 tests for a prefix only, leaving the system's text after the bracket
  // free. The 2 is ENOENT, no such file.
  EXPECT_EQ(imagetest::message(e).rfind("Failed to open file: 2 (", 0), 0u) << imagetest::message(e);
}

// Every tile of every level against the level's pixels.
TEST(TIFTileLoaderParams, TilesMatchTheLevels) {
  TempDir dir;
  struct Case {
    const char *what;
    TextureSpec texture;
    bool direct;
    float tolerance;
  };
  auto make = [](int samples, int bits, int format, int photometric, int planar, int compression, int extra) {
    TextureSpec t;
    t.samples = samples;
    t.bits = bits;
    t.sampleFormat = format;
    t.photometric = photometric;
    t.planar = planar;
    t.compression = compression;
    t.extraSamples = extra;
    // Neither side is a multiple of 16, so level 0 has 3 x 2 tiles whose last column and last row
    // reach only 5 pixels into the level.
    t.levels = halving(37, 21, 16);
    return t;
  };
  TextureSpec smallerLast = make(3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_NONE, -1);
  smallerLast.levels = halving(64, 40, 32);
  // From level 2 on, 16 x 10 and below, the level fits in one tile 16 wide, half the width
  // recorded for level 0.
  for (size_t l = 2; l < smallerLast.levels.size(); ++l) smallerLast.levels[l].tileWidth = 16;
  // A tolerance of 0 demands the exact quotient by 255 or the exact half value; LogLuv quantises
  // its data and is given 0.02. The extra sample 2 is EXTRASAMPLE_UNASSALPHA, so colour is
  // expected as stored, not multiplied by alpha.
  const Case cases[] = {
      {"8-bit RGB", make(3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_LZW, -1), true,
       0.0f},
      {"8-bit RGBA planes",
       make(4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, COMPRESSION_ADOBE_DEFLATE, 2), true,
       0.0f},
      {"16-bit float RGB",
       make(3, 16, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, COMPRESSION_NONE, -1), true, 0.0f},
      {"8-bit grey", make(1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, COMPRESSION_NONE, -1),
       true, 0.0f},
      {"LogLuv SGILOG",
       make(3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_LOGLUV, PLANARCONFIG_CONTIG, COMPRESSION_SGILOG, -1), true,
       0.02f},
      {"smaller tiles on the single-tile levels", smallerLast, true, 0.0f},
  };
  int i = 0;
  for (const Case &c : cases) {
    const std::string file = dir.file("direct" + std::to_string(i++) + ".tif");
    writeTexture(file, c.texture);
    TIFTileLoaderParams loader(nullptr, file.c_str());
    ASSERT_FALSE(LoadTIFHeaderEx(file.c_str(), &loader).isError()) << c.what;
    ASSERT_EQ(loader.levelCount, int(c.texture.levels.size())) << c.what;
    for (int l = 0; l < loader.levelCount; ++l) {
      tiletest::LevelSink sink = tiletest::loadLevelByTiles(loader, l);
      tiletest::expectSameLevel(sink, expectedLevel(c.texture, l),
                                std::string(c.what) + " level " + std::to_string(l), c.tolerance);
    }
    EXPECT_EQ(loader.state->direct, c.direct) << c.what;
  }
}

TEST(TIFTileLoaderParams, RGBATilesAreFlippedRasterBytesOver256) {
  TempDir dir;
  TextureSpec greyAlpha;
  greyAlpha.samples = 2;
  greyAlpha.photometric = PHOTOMETRIC_MINISBLACK;
  greyAlpha.extraSamples = EXTRASAMPLE_ASSOCALPHA;
  greyAlpha.levels = halving(37, 21, 16);
  TextureSpec jpeg;
  jpeg.compression = COMPRESSION_JPEG;
  jpeg.levels = halving(70, 40, 32);
  const std::pair<const char *, TextureSpec> cases[] = {{"grey and alpha", greyAlpha}, {"JPEG YCbCr", jpeg}};
  int i = 0;
  for (const auto &[what, texture] : cases) {
    const std::string file = dir.file("rgba" + std::to_string(i++) + ".tif");
    writeTexture(file, texture);
    TIFTileLoaderParams loader(nullptr, file.c_str());
    ASSERT_FALSE(LoadTIFHeaderEx(file.c_str(), &loader).isError()) << what;
    for (int l = 0; l < loader.levelCount; ++l) {
      tiletest::LevelSink sink = tiletest::loadLevelByTiles(loader, l);
      // The reference is libtiff's decoding of the same directory rather than the written pattern,
      // so JPEG's loss is present on both sides of the comparison.
      tiletest::expectSameLevel(sink, rgbaLevel(file, l), std::string(what) + " level " + std::to_string(l));
    }
    EXPECT_FALSE(loader.state->direct) << what;
  }
  // An edge tile sets only its pixels inside the level, bottom raster row last.
  TIFTileLoaderParams loader(nullptr, dir.file("rgba0.tif").c_str());
  ASSERT_FALSE(LoadTIFHeaderEx(dir.file("rgba0.tif").c_str(), &loader).isError());
  tiletest::LevelSink sink(37, 21);
  // Tile (2, 1) spans x 32 to 47 and y 16 to 31, but the level ends at 37 x 21, which leaves 5 x 5
  // pixels to place.
  ASSERT_FALSE(loader.loadTile(2, 1, 0, &sink).isError());
  // byteAt gives 32 * 7 + 16 * 13 = 432, which is 176 after the mask, so 0.6875 is expected. A
  // tile placed without the flip would show another row here.
  EXPECT_EQ(sink.at(32, 16)[0], float(byteAt(0, 0, 32, 16)) / 256.0f);
  EXPECT_EQ(sink.calls, 5 * 5);  // the edge tile's pixels inside the level only
}

TEST(TIFTileLoaderParams, BadRequestsAndMissingFiles) {
  TempDir dir;
  TextureSpec t;
  t.levels = halving(40, 20, 16);
  const std::string file = dir.file("bad.tif");
  writeTexture(file, t);
  TIFTileLoaderParams loader(nullptr, file.c_str());
  ASSERT_FALSE(LoadTIFHeaderEx(file.c_str(), &loader).isError());
  tiletest::LevelSink sink(40, 20);
  // 40 x 20 has six levels, 0 to 5, with 3 x 2 tiles on level 0 and one tile on level 2. The
  // requests step just past each of these limits or go negative.
  const int requests[][3] = {{0, 0, 6}, {3, 0, 0}, {0, 2, 0}, {-1, 0, 0}, {0, -1, 1}, {0, 0, -1}, {1, 0, 2}};
  for (const auto &r : requests) {
    EXPECT_EQ(loader.loadTile(r[0], r[1], r[2], &sink).getErrorCode(), 2) << r[0] << "," << r[1] << "," << r[2];
  }
  EXPECT_EQ(sink.calls, 0);
  EXPECT_EQ(loader.state->opened, 0);  // refused before the file was opened

  // Switching levels selects the directory of the level.
  const int levels[] = {1, 1, 3, 0, 2};
  // The sequence repeats a level, skips ahead and goes back, so the directory must follow the
  // request rather than advance by one.
  for (int l : levels) {
    tiletest::LevelSink levelSink(loader.getLevel(l).width, loader.getLevel(l).height);
    ASSERT_FALSE(loader.loadTile(0, 0, l, &levelSink).isError());
    EXPECT_EQ(loader.state->currentDirectory, l);
    // The pattern at the origin is l * 30, for instance 90 / 255 on level 3, so reading the wrong
    // directory would show in this one pixel.
    EXPECT_EQ(levelSink.at(0, 0)[0], float(byteAt(l, 0, 0, 0)) / 255.0f) << l;
    // The use count has to return to 0 after every request.
    EXPECT_EQ(loader.state->inUse, 0);
  }

  // A missing file: code 2 at every request, the open tried once (a file that appears
  // later is not opened).
  const std::string late = dir.file("late.tif");
  TIFTileLoaderParams missing(nullptr, late.c_str());
  // The description comes from an existing file while the loader's own name points to a missing
  // one. The request therefore passes the table check and fails at the open.
  ASSERT_FALSE(LoadTIFHeaderEx(file.c_str(), &missing).isError());
  EXPECT_EQ(missing.loadTile(0, 0, 0, &sink).getErrorCode(), 2);
  writeTexture(late, t);
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_EQ(missing.loadTile(0, 0, 0, &sink).getErrorCode(), 2);
  // opened records that the open was attempted, not that it succeeded, hence 1 beside a null file.
  EXPECT_EQ(missing.state->opened, 1);
  EXPECT_EQ(missing.state->file.file, nullptr);
}

TEST(TIFTileLoaderParams, TilesThatCannotBePlacedOrHeld) {
  TempDir dir;
  TextureSpec t;
  t.levels = halving(64, 40, 32);
  t.levels[2].tileWidth = 16;  // 16 x 10: a single smaller tile
  const std::string file = dir.file("place.tif");
  writeTexture(file, t);

  // A partial tile away from the origin in direct mode.
  TIFTileLoaderParams loader(nullptr, file.c_str());
  ASSERT_FALSE(LoadTIFHeaderEx(file.c_str(), &loader).isError());
  // Pretends that level 2 has a second column, so that (1, 0) passes the table check and reaches
  // the placing step. There a tile narrower than 32 has no defined position away from the origin,
  // and code 3 results.
  loader.getLevel(2).tilesX = 2;
  tiletest::LevelSink sink(64, 40);
  EXPECT_EQ(loader.loadTile(1, 0, 2, &sink).getErrorCode(), 3);
  // The same level still loads at the origin, so the refusal concerns the position and leaves the
  // loader usable.
  EXPECT_FALSE(loader.loadTile(0, 0, 2, &sink).isError());

  // A directory whose tiles are not the recorded ones is not read into the buffers.
  TextureSpec larger = t;
  larger.levels[1].tileWidth = 48;
  larger.levels[1].tileHeight = 48;
  const std::string other = dir.file("other.tif");
  writeTexture(other, larger);
  TIFTileLoaderParams swapped(nullptr, other.c_str());
  // The name and the description come from different files: the recorded 32 x 32 tiles meet a
  // directory with 48 x 48 ones.
  ASSERT_FALSE(LoadTIFHeaderEx(file.c_str(), &swapped).isError());
  tiletest::LevelSink sink2(64, 40);
  EXPECT_EQ(swapped.loadTile(0, 0, 1, &sink2).getErrorCode(), 3);
  EXPECT_EQ(sink2.calls, 0);

  // Tile sizes that cannot be held: code 4, nothing allocated.
  const int sizes[][2] = {{1 << 20, 1 << 20}, {0x7fffffff, 0x7fffffff}};
  // The first size asks for 2^40 pixels. The second is just under 2^62, where four bytes per pixel
  // already exceed a signed 64-bit size, so the check must not overflow.
  for (const auto &s : sizes) {
    TIFTileLoaderParams huge(nullptr, file.c_str());
    ASSERT_FALSE(LoadTIFHeaderEx(file.c_str(), &huge).isError());
    huge.tileWidth = s[0];
    huge.tileHeight = s[1];
    // With the per-level sizes gone, the altered tileWidth and tileHeight are the tile size left
    // in the description.
    huge.state->levelTiles.clear();
    EXPECT_EQ(huge.loadTile(0, 0, 0, &sink).getErrorCode(), 4);
    // Asked again, the loader must give the same code rather than go on with buffers that were not
    // allocated.
    EXPECT_EQ(huge.loadTile(0, 0, 0, &sink).getErrorCode(), 4);
    EXPECT_EQ(huge.state->rgbaTile, nullptr);
    EXPECT_EQ(huge.state->tileData, nullptr);
  }
}

TEST(TIFTileLoaderParams, RequestsOfOneLoaderRunOneAfterTheOther) {
  TempDir dir;
  TextureSpec t;
  t.levels = halving(32, 16, 16);
  const std::string file = dir.file("threads.tif");
  writeTexture(file, t);
  TIFTileLoaderParams loader(nullptr, file.c_str());
  ASSERT_FALSE(LoadTIFHeaderEx(file.c_str(), &loader).isError());
  tiletest::LevelSink left(32, 16), right(32, 16);
  std::atomic<int> done{0};
  QUtils::ErrorChain leftError, rightError;
  // The test holds the loader's own lock, so both requests have to wait inside loadTile, which
  // must take the same lock.
  loader.state->lock.enter();
  std::thread a([&] {
    // Each thread has its own sink and error variable; they share the loader and the atomic
    // counter, and the results are read after the joins.
    leftError = loader.loadTile(0, 0, 0, &left);
    ++done;
  });
  std::thread b([&] {
    rightError = loader.loadTile(1, 0, 0, &right);
    ++done;
  });
  // Gives both threads time to reach the lock. A loader that ignored it would very likely finish
  // in this time, while a slow machine cannot make the check fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(done.load(), 0);
  // Must come before the joins, which would otherwise wait forever for threads blocked on this
  // lock.
  loader.state->lock.leave();
  a.join();
  b.join();
  EXPECT_FALSE(leftError.isError());
  EXPECT_FALSE(rightError.isError());
  // The 32 x 16 level consists of two full 16 x 16 tiles, so each request places 256 pixels.
  EXPECT_EQ(left.calls, 256);
  EXPECT_EQ(right.calls, 256);
  // The pattern gives 20 * 7 + 3 * 13 + 50 = 229 for this pixel, which lies in the second tile, so
  // its offset of 16 is checked too.
  EXPECT_EQ(right.at(20, 3)[1], float(byteAt(0, 1, 20, 3)) / 255.0f);
}

// A tile whose data libtiff's codec reports damaged is a read error with libtiff's text, and
// none of its pixels is placed; the other tiles load. The RGBA interface stops at the error.
TEST(TIFTileLoaderParams, DamagedTilesAreReadErrorsWithLibtiffsText) {
  TempDir dir;
  TextureSpec lzw;
  lzw.compression = COMPRESSION_LZW;
  // Both first levels are two tiles wide and one high, so index 1 is the right-hand tile,
  // requested below as (1, 0).
  lzw.levels = halving(32, 16, 16);
  TextureSpec jpeg;
  jpeg.compression = COMPRESSION_JPEG;
  jpeg.levels = halving(64, 32, 32);
  const std::pair<const char *, TextureSpec> cases[] = {{"LZW, direct", lzw}, {"JPEG YCbCr, RGBA", jpeg}};
  int n = 0;
  for (const auto &[what, texture] : cases) {
    SCOPED_TRACE(what);
    const std::string file = dir.file("damaged" + std::to_string(n++) + ".tif");
    writeTexture(file, texture);
    // The second half of tile 1 of the first level: all ones, which neither codec reads.
    TIFF *tif = TIFFOpen(file.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    // A newly opened file stands at its first directory, so this is where the compressed data of
    // level 0's second tile lies.
    const uint64_t offset = TIFFGetStrileOffset(tif, 1), bytes = TIFFGetStrileByteCount(tif, 1);
    TIFFClose(tif);
    std::vector<uint8_t> data = imagetest::readFile(file);
    // The bytes are overwritten in FF 00 pairs, which in JPEG data stand for a plain FF and not a
    // marker. The bound keeps the writes inside the tile: with 10 bytes, offsets 5 to 8 change.
    for (uint64_t i = bytes / 2; i + 2 < bytes; i += 2) data[offset + i] = 0xFF, data[offset + i + 1] = 0x00;
    imagetest::writeFile(file, data);

    TIFTileLoaderParams loader(nullptr, file.c_str());
    ASSERT_FALSE(LoadTIFHeaderEx(file.c_str(), &loader).isError());
    tiletest::LevelSink sink(loader.getLevel(0).width, loader.getLevel(0).height);
    const QUtils::ErrorChain damaged = loader.loadTile(1, 0, 0, &sink);
    EXPECT_EQ(damaged.getErrorCode(), 2);
    // The wording belongs to libtiff and differs by codec, so the test only rules out the generic
    // message.
    EXPECT_STRNE(damaged.getRecord()->message, "error reading file");
    // Must be checked before the next request, which places pixels in the same sink.
    EXPECT_EQ(sink.calls, 0);
    EXPECT_FALSE(loader.loadTile(0, 0, 0, &sink).isError());
    EXPECT_GT(sink.calls, 0);
    EXPECT_EQ(loader.loadTile(1, 0, 0, &sink).getErrorCode(), 2);  // again, on a file still open
    // After two failures the loader must still be able to change to another directory and decode
    // from it.
    EXPECT_FALSE(loader.loadTile(0, 0, 1, &sink).isError());
  }
}
