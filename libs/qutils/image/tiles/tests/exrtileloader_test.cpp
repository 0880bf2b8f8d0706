// Tile loader of mip-mapped OpenEXR textures: the description from the header, tiles against
// the levels loaded whole, bad requests and the pool's failure paths.
// ctest-labels: threads
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfDoubleAttribute.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#include <OpenEXR/ImfVecAttribute.h>
#include <gtest/gtest.h>
#include <half.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/imagetestsupport.h"
#include "image/exr/tests/exrcrafted.h"
#include "qutils/image/exrload.h"
#include "qutils/image/exrtileloader.h"
#include "qutils/image/fpimage.h"
#include "tiletestsupport.h"

using imagetest::TempDir;

namespace {

// Level-0 value of channel k at (x, y); distinct per pixel and exact in half.
float pattern(int k, int x, int y) { return float(k) * 0.25f + float(x) * 0.5f + float(y % 8) * 8.0f; }

// Writes a scan-line half file with the named channels over width x height pixels, A = 0.5.
void writeScanline(const std::string &path, int width, int height, const std::vector<std::string> &names,
                   const std::function<void(Imf::Header &)> &addAttributes = nullptr) {
  Imf::Header header(width, height);
  // The channels are declared as half, while the tile loader asks for float, so OpenEXR converts
  // on reading.
  for (const std::string &n : names) header.channels().insert(n, Imf::Channel(Imf::HALF));
  if (addAttributes) addAttributes(header);
  // The frame buffer keeps raw pointers into these planes, so they have to stay in place until
  // writePixels is done.
  std::vector<std::vector<half>> planes(names.size(), std::vector<half>(size_t(width) * height));
  Imf::FrameBuffer frame;
  for (size_t k = 0; k < names.size(); ++k) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // The value depends on the channel's position in names, not on its name: the first one
        // listed is channel 0.
        planes[k][size_t(y) * width + x] = names[k] == "A" ? 0.5f : pattern(int(k), x, y);
      }
    }
    // Strides are in bytes. The header's data window starts at (0, 0), so the plane's first
    // element can serve as the base without an offset.
    frame.insert(names[k], Imf::Slice(Imf::HALF, reinterpret_cast<char *>(planes[k].data()), sizeof(half),
                                      sizeof(half) * width));
  }
  Imf::OutputFile out(path.c_str(), header);
  out.setFrameBuffer(frame);
  out.writePixels(height);
}

// exrmaketiled's output for a scan-line source.
std::string makeTiled(const TempDir &dir, const std::string &name, int width, int height,
                      const std::vector<std::string> &channels, const std::string &options) {
  // The name has to be unique within dir, since both the source and the result are named after it.
  const std::string source = dir.file(name + "_src.exr");
  const std::string tiled = dir.file(name + ".exr");
  writeScanline(source, width, height, channels);
  // Needs exrmaketiled on the path. A failing run is recorded along with its options, but the file
  // name is still returned, so the caller then fails when loading it.
  EXPECT_EQ(imagetest::run("exrmaketiled " + options + " '" + source + "' '" + tiled + "' >/dev/null 2>&1"), 0)
      << options;
  return tiled;
}

// Expected table entry, tile counts before pixel sizes: {5, 3, 37, 23} is a level of 37 x 23
// pixels, which needs 5 columns and 3 rows of 8 x 8 tiles.
struct LevelRow {
  int tilesX, tilesY, width, height;
};

// Reads a level through LoadEXRLevel instead of the tile loader, which gives the tile tests a
// separate result to compare with.
FPImage wholeLevel(const std::string &file, int level) {
  FPImage image;
  QUtils::ErrorChain e = LoadEXRLevel(file.c_str(), &image, nullptr, level);
  EXPECT_FALSE(e.isError()) << QUtils::errorToString(e).ptr();
  return image;
}

}  // namespace

TEST(LoadEXRHeaderEx, LevelTableOfMipMappedFilesMatchesOpenEXR) {
  TempDir dir;
  struct Case {
    const char *options;
    int roundUp;
    std::vector<LevelRow> levels;
  };
  // Rounding down takes the width through 37, 18, 9, 4, 2, 1, six levels; rounding up through 37,
  // 19, 10, 5, 3, 2, 1, seven levels. The shorter side stays at 1 once it gets there.
  const Case cases[] = {
      {"-m -t 8 8", 0, {{5, 3, 37, 23}, {3, 2, 18, 11}, {2, 1, 9, 5}, {1, 1, 4, 2}, {1, 1, 2, 1}, {1, 1, 1, 1}}},
      {"-m -u -t 8 8",
       1,
       {{5, 3, 37, 23}, {3, 2, 19, 12}, {2, 1, 10, 6}, {1, 1, 5, 3}, {1, 1, 3, 2}, {1, 1, 2, 1}, {1, 1, 1, 1}}},
  };
  int i = 0;
  for (const Case &c : cases) {
    const std::string file = makeTiled(dir, "t" + std::to_string(i++), 37, 23, {"R", "G", "B", "A"}, c.options);
    EXRTileLoaderParams loader(nullptr, file.c_str());
    QUtils::ErrorChain e = LoadEXRHeaderEx(file.c_str(), &loader);
    ASSERT_FALSE(e.isError()) << QUtils::errorToString(e).ptr();
    EXPECT_EQ(loader.width, 37) << c.options;
    EXPECT_EQ(loader.height, 23) << c.options;
    EXPECT_EQ(loader.channels, 4) << c.options;
    EXPECT_EQ(loader.mipMapped, 1) << c.options;
    EXPECT_EQ(loader.roundUp, c.roundUp) << c.options;
    EXPECT_EQ(loader.tileWidth, 8) << c.options;
    EXPECT_EQ(loader.tileHeight, 8) << c.options;
    // Has to stop the test on a mismatch, because the loop below indexes the expected rows by the
    // loader's count.
    ASSERT_EQ(loader.levelCount, int(c.levels.size())) << c.options;
    for (int l = 0; l < loader.levelCount; ++l) {
      const MipMapLevel &got = loader.getLevel(l);
      const LevelRow &want = c.levels[l];
      EXPECT_EQ(got.tilesX, want.tilesX) << c.options << " level " << l;
      EXPECT_EQ(got.tilesY, want.tilesY) << c.options << " level " << l;
      EXPECT_EQ(got.width, want.width) << c.options << " level " << l;
      EXPECT_EQ(got.height, want.height) << c.options << " level " << l;
    }
  }
}

// Each case writes its attributes into a small file and compares all four entries of both bounds.
// The first case, without attributes, pins the default range of 0 to 1.
TEST(LoadEXRHeaderEx, ValueRangeFromAttributesVectorsWinning) {
  TempDir dir;
  struct Case {
    const char *what;
    std::function<void(Imf::Header &)> attributes;
    float minimum[4], maximum[4];
  };
  const Case cases[] = {
      {"none", nullptr, {0, 0, 0, 0}, {1, 1, 1, 1}},
      {"maxValue and maxValueVec",
       [](Imf::Header &h) {
         h.insert("maxValue", Imf::FloatAttribute(4.0f));
         h.insert("maxValueVec", Imf::V3fAttribute(Imath::V3f(1, 2, 3)));
       },
       {0, 0, 0, 0},
       {1, 2, 3, 3}},
      {"minValue alone",
       [](Imf::Header &h) { h.insert("minValue", Imf::FloatAttribute(-0.5f)); },
       {-0.5f, -0.5f, -0.5f, -0.5f},
       {1, 1, 1, 1}},
      {"minValue and minValueVec",
       [](Imf::Header &h) {
         // -7 is lower than every component of the vector and appears in none of the expected
         // minima, so a leftover from the single value would show in any entry.
         h.insert("minValue", Imf::FloatAttribute(-7.0f));
         h.insert("minValueVec", Imf::V3fAttribute(Imath::V3f(0.25f, -2.0f, 1.0f)));
       },
       {0.25f, -2.0f, 1.0f, -2.0f},
       {1, 1, 1, 1}},
      {"attributes of other types are ignored",
       [](Imf::Header &h) {
         // The names are right but the types are not Float and V3f, so the typed lookup finds
         // nothing and the default range stays.
         h.insert("maxValue", Imf::DoubleAttribute(9.0));
         h.insert("minValueVec", Imf::V3dAttribute(Imath::V3d(-1, -1, -1)));
         h.insert("minValue", Imf::IntAttribute(-3));
       },
       {0, 0, 0, 0},
       {1, 1, 1, 1}},
  };
  int i = 0;
  for (const Case &c : cases) {
    const std::string file = dir.file("range" + std::to_string(i++) + ".exr");
    writeScanline(file, 4, 3, {"B", "G", "R"}, c.attributes);
    // No file name is needed here: the header is read from the path passed to LoadEXRHeaderEx, and
    // only loadTile uses the loader's own name.
    EXRTileLoaderParams loader(nullptr);
    ASSERT_FALSE(LoadEXRHeaderEx(file.c_str(), &loader).isError()) << c.what;
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(loader.minimum[k], c.minimum[k]) << c.what << " minimum " << k;
      EXPECT_EQ(loader.maximum[k], c.maximum[k]) << c.what << " maximum " << k;
    }
  }
}

TEST(LoadEXRHeaderEx, OneLevelAndScanlineFilesAreNotMipMapped) {
  TempDir dir;
  // This file has a tile description with a single level, so it gets past hasTileDescription and
  // is turned away by the mode check. The scan-line file below has no description at all.
  const std::string oneLevel = makeTiled(dir, "one", 20, 10, {"R", "G", "B"}, "-o -t 8 8");
  EXRTileLoaderParams a(nullptr);
  ASSERT_FALSE(LoadEXRHeaderEx(oneLevel.c_str(), &a).isError());
  EXPECT_EQ(a.mipMapped, 0);
  EXPECT_EQ(a.levelCount, 0);
  EXPECT_EQ(a.levels, nullptr);
  // The general header fields are filled even though the file is not mip-mapped.
  EXPECT_EQ(a.width, 20);

  const std::string scanline = dir.file("scan.exr");
  writeScanline(scanline, 20, 10, {"R", "G", "B"});
  EXRTileLoaderParams b(nullptr);
  ASSERT_FALSE(LoadEXRHeaderEx(scanline.c_str(), &b).isError());
  EXPECT_EQ(b.mipMapped, 0);
  // The tile size is written only for mip-mapped files, so it still has its start value.
  EXPECT_EQ(b.tileWidth, 0);
  EXPECT_EQ(b.tileHeight, 0);
  EXPECT_EQ(b.levelCount, 0);
}

TEST(LoadEXRHeaderEx, MissingOrBrokenFileIsCode2WithOpenEXRText) {
  TempDir dir;
  EXRTileLoaderParams loader(nullptr);
  QUtils::ErrorChain e = LoadEXRHeaderEx(dir.file("missing.exr").c_str(), &loader);
  // 2 is the numeric value of ImgReadError, the code given to every exception caught while
  // reading.
  EXPECT_EQ(e.getErrorCode(), 2);
  EXPECT_STREQ(imagetest::functionName(e), "LoadEXRHeaderEx");
  // The part in parentheses is the system's error number and text for a missing file, so this
  // comparison depends on the platform's wording.
  EXPECT_EQ(imagetest::message(e), "OpenEXR error: Failed to open EXR file (2: No such file or directory)");

  const std::string cut = dir.file("cut.exr");
  const std::string tiled = makeTiled(dir, "whole", 37, 23, {"R", "G", "B"}, "-m -t 8 8");
  std::filesystem::copy_file(tiled, cut);
  // Forty bytes keep the magic number and version, which take the first eight, and end inside the
  // header's attributes.
  std::filesystem::resize_file(cut, 40);
  e = LoadEXRHeaderEx(cut.c_str(), &loader);
  EXPECT_EQ(e.getErrorCode(), 2);
  // rfind with position 0 tests only for the prefix; the rest of the text is OpenEXR's and is left
  // open.
  EXPECT_EQ(imagetest::message(e).rfind("OpenEXR error: ", 0), 0u) << imagetest::message(e);
}

// Every tile of every level against the level read whole; edge tiles set only their pixels.
TEST(EXRTileLoaderParams, TilesEqualTheLevelLoadedWhole) {
  TempDir dir;
  struct Case {
    const char *what;
    std::vector<std::string> channels;
    const char *options;
  };
  // The cases vary the rounding, square and oblong tiles, grey and colour pixels, and files
  // lacking alpha or blue, where the slices' fill values have to match what the whole-level reader
  // supplies.
  const Case cases[] = {
      {"RGBA round down", {"R", "G", "B", "A"}, "-m -t 8 8"},
      {"RGB round up, alpha filled", {"R", "G", "B"}, "-m -u -t 8 4"},
      {"grey Y", {"Y"}, "-m -t 16 8"},
      {"grey Y with alpha", {"Y", "A"}, "-m -t 8 8 -z none"},
      {"colour without blue", {"R", "G"}, "-m -t 8 8"},
  };
  int i = 0;
  for (const Case &c : cases) {
    const std::string file = makeTiled(dir, "tiles" + std::to_string(i++), 37, 23, c.channels, c.options);
    EXRTileLoaderParams loader(nullptr, file.c_str());
    ASSERT_FALSE(LoadEXRHeaderEx(file.c_str(), &loader).isError()) << c.what;
    // Without this an empty level table would skip the loop and pass. A width of 37 gives six
    // levels when rounding down and seven when rounding up.
    ASSERT_GE(loader.levelCount, 5) << c.what;
    for (int l = 0; l < loader.levelCount; ++l) {
      // The sink is filled tile by tile and then compared with the same level read in one go, so a
      // misplaced tile or a wrong row step shows up as a difference.
      tiletest::LevelSink sink = tiletest::loadLevelByTiles(loader, l);
      FPImage whole = wholeLevel(file, l);
      tiletest::expectSameLevel(sink, whole, std::string(c.what) + " level " + std::to_string(l));
    }
  }
}

TEST(EXRTileLoaderParams, GreyPixelsArriveAsValueThreeTimesAndAlpha) {
  TempDir dir;
  const std::string file = makeTiled(dir, "grey", 9, 5, {"Y", "A"}, "-m -t 4 4");
  EXRTileLoaderParams loader(nullptr, file.c_str());
  ASSERT_FALSE(LoadEXRHeaderEx(file.c_str(), &loader).isError());
  // The name was stored by LoadEXRHeaderEx; loadTile takes it from there to find the grey channel.
  EXPECT_STREQ(loader.state->channelName.ptr(), "Y");
  tiletest::LevelSink sink(9, 5);
  ASSERT_FALSE(loader.loadTile(1, 1, 0, &sink).isError());
  EXPECT_EQ(sink.calls, 4 * 1);  // tile (1, 1) of a 9 x 5 level: 4 columns, 1 row
  // Tile (1, 1) starts at (4, 4), so this is its second column. The expected value is 5 * 0.5 + 4
  // * 8 = 34.5.
  const float *p = sink.at(5, 4);
  EXPECT_EQ(p[0], pattern(0, 5, 4));
  EXPECT_EQ(p[1], p[0]);
  EXPECT_EQ(p[2], p[0]);
  EXPECT_EQ(p[3], 0.5f);
  // A grey request leaves the colour buffer unmade. The grey one holds a full 4 x 4 tile, 16
  // pixels, although this edge tile fills only 4.
  EXPECT_TRUE(loader.state->colorTile.data == nullptr);
  EXPECT_EQ(loader.state->greyTile.count, 16);
}

TEST(EXRTileLoaderParams, RequestsOutsideTheFileAreCode2WithOpenEXRText) {
  TempDir dir;
  // A 3 x 2 texture has levels 0 and 1.
  const std::string file = makeTiled(dir, "small", 3, 2, {"R", "G", "B"}, "-m -t 2 2");
  EXRTileLoaderParams loader(nullptr, file.c_str());
  ASSERT_FALSE(LoadEXRHeaderEx(file.c_str(), &loader).isError());
  ASSERT_EQ(loader.levelCount, 2);
  tiletest::LevelSink sink(3, 2);
  // Level 0 has 2 x 1 tiles and level 1 a single one. The requests are, in order, a level too
  // high, a column and a row past the end, a negative column, a negative level, and a column that
  // exists in level 0 but not in level 1.
  const int requests[][3] = {{0, 0, 2}, {2, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, 0, -1}, {1, 0, 1}};
  for (const auto &r : requests) {
    QUtils::ErrorChain e = loader.loadTile(r[0], r[1], r[2], &sink);
    EXPECT_EQ(e.getErrorCode(), 2) << r[0] << "," << r[1] << " level " << r[2];
    EXPECT_STREQ(imagetest::functionName(e), "EXRTileLoaderParams::loadTile");
    EXPECT_EQ(imagetest::message(e).rfind("OpenEXR error: ", 0), 0u) << imagetest::message(e);
    EXPECT_GT(imagetest::message(e).size(), std::string("OpenEXR error: ").size());
  }
  // The sink is called only after a tile has been read completely, so none of the failures touched
  // it.
  EXPECT_EQ(sink.calls, 0);
  // A valid request straight after the failures shows that they left the pool usable; the in-use
  // count of 0 shows that the file was handed back each time.
  EXPECT_FALSE(loader.loadTile(1, 0, 0, &sink).isError());
  EXPECT_EQ(loader.state->file->inUse, 0);
}

TEST(EXRTileLoaderParams, FailedOpenIsRetriedAtTheNextRequest) {
  TempDir dir;
  const std::string source = makeTiled(dir, "later", 10, 6, {"R", "G", "B"}, "-m -t 4 4");
  const std::string file = dir.file("appears.exr");
  EXRTileLoaderParams loader(nullptr, file.c_str());
  // The description comes from source while the loader's own name points to a file that does not
  // exist yet, so only loadTile can fail.
  ASSERT_FALSE(LoadEXRHeaderEx(source.c_str(), &loader).isError());
  tiletest::LevelSink sink(10, 6);
  for (int attempt = 0; attempt < 2; ++attempt) {
    QUtils::ErrorChain e = loader.loadTile(0, 0, 0, &sink);
    EXPECT_EQ(e.getErrorCode(), 2);
    EXPECT_EQ(imagetest::message(e), "OpenEXR error: Failed to open EXR file (2: No such file or directory)");
    // A failed open must not be counted as an opened file, or the next request would try to reuse
    // one that is not there.
    EXPECT_EQ(loader.state->opened, 0);
  }
  std::filesystem::copy_file(source, file);
  EXPECT_FALSE(loader.loadTile(0, 0, 0, &sink).isError());
  // One full 4 x 4 tile, delivered once; the two failed attempts added no calls.
  EXPECT_EQ(sink.calls, 16);
}

TEST(EXRTileLoaderParams, PoolWithoutCachedFileFailsEveryRequest) {
  TempDir dir;
  const std::string file = makeTiled(dir, "pool", 10, 6, {"R", "G", "B"}, "-m -t 4 4");
  EXRTileLoaderParams loader(nullptr, file.c_str());
  ASSERT_FALSE(LoadEXRHeaderEx(file.c_str(), &loader).isError());
  loader.state->opened = 1;  // as after an open whose file could not be allocated
  tiletest::LevelSink sink(10, 6);
  // Repeated to show that a failure neither repairs nor changes the pool: each request ends with
  // the same message.
  for (int attempt = 0; attempt < 3; ++attempt) {
    QUtils::ErrorChain e = loader.loadTile(0, 0, 0, &sink);
    EXPECT_EQ(e.getErrorCode(), 2);
    EXPECT_STREQ(imagetest::functionName(e), "EXRTileLoaderParams::loadTile");
    EXPECT_EQ(imagetest::message(e), "OpenEXR error: Could not reuse EXR file from the file pool");
  }
  EXPECT_EQ(sink.calls, 0);
}

TEST(EXRTileLoaderParams, TileSizesBeyondWhatCanBeHeldAreCode4BeforeAnyAllocation) {
  TempDir dir;
  const std::string file = makeTiled(dir, "huge", 10, 6, {"R", "G", "B"}, "-m -t 4 4");
  // The first two sizes give 2^40 and 4294967294 pixels, both beyond a 32-bit int. The others
  // cover a zero and a negative side.
  const int sizes[][2] = {{1 << 20, 1 << 20}, {0x7fffffff, 2}, {0, 4}, {4, -4}};
  for (const auto &s : sizes) {
    EXRTileLoaderParams loader(nullptr, file.c_str());
    ASSERT_FALSE(LoadEXRHeaderEx(file.c_str(), &loader).isError());
    // Overwritten after the header is loaded, because the file itself has valid 4 x 4 tiles.
    loader.tileWidth = s[0];
    loader.tileHeight = s[1];
    tiletest::LevelSink sink(10, 6);
    // 4 is the value of ImgNoMemory, returned by the size check ahead of the pool's request; the
    // untouched open count and buffer capacity confirm that order.
    EXPECT_EQ(loader.loadTile(0, 0, 0, &sink).getErrorCode(), 4) << s[0] << " x " << s[1];
    EXPECT_EQ(loader.state->opened, 0);
    EXPECT_EQ(loader.state->colorTile.capacity, 0);
  }
}

// A texture of 8000 x 8000 in single tiles of that size, every tile at one block of ten
// bytes: the header describes it, the first request refuses it before the tile buffer is made.
TEST(EXRTileLoaderParams, TinyFileClaimingHugeTilesIsRefusedBeforeTheTileBuffer) {
  TempDir dir;
  const std::string file = dir.file("crafted.exr");
  // A compressed file may rightly be far smaller than its pixels, so the refusal is checked for
  // each of these compressions and not just for raw data.
  for (Imf::Compression compression : {Imf::NO_COMPRESSION, Imf::ZIP_COMPRESSION, Imf::DWAB_COMPRESSION}) {
    SCOPED_TRACE(compression);
    exrcraft::Layout layout;
    // Image and tile are the same size, so level 0 is one tile of 64 million pixels.
    layout.width = layout.height = layout.tileSize = 8000;
    layout.levels = Imf::MIPMAP_LEVELS;
    layout.compression = compression;
    const std::vector<char> bytes = exrcraft::build(layout);
    imagetest::writeFile(file, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    EXRTileLoaderParams loader(nullptr, file.c_str());
    ASSERT_FALSE(LoadEXRHeaderEx(file.c_str(), &loader).isError());
    tiletest::LevelSink sink(16, 16);
    QUtils::ErrorChain e = loader.loadTile(0, 0, 0, &sink);
    // Code 2 and not 4: the tile size passes loadTile's own check, and the refusal comes as an
    // exception from the pool's request.
    EXPECT_EQ(e.getErrorCode(), 2);
    EXPECT_EQ(imagetest::message(e).rfind("OpenEXR error: Invalid EXR file: too short for its", 0), 0u)
        << imagetest::message(e);
    EXPECT_EQ(loader.state->colorTile.capacity, 0);
    EXPECT_EQ(loader.state->opened, 0);
    EXPECT_EQ(sink.calls, 0);
  }
}

// A description whose tiles are smaller than the file's would make OpenEXR write past the
// tile buffer; it is refused instead.
TEST(EXRTileLoaderParams, FileWithLargerTilesThanDescribedIsRefused) {
  TempDir dir;
  const std::string file = makeTiled(dir, "larger", 37, 23, {"R", "G", "B", "A"}, "-m -t 16 16");
  EXRTileLoaderParams loader(nullptr, file.c_str());
  ASSERT_FALSE(LoadEXRHeaderEx(file.c_str(), &loader).isError());
  // Changed after loading, so the description says 8 x 8 while the file's tile (0, 0) has a window
  // of 16 x 16. readTile compares the two and throws before it sets the frame buffer.
  loader.tileWidth = 8;
  loader.tileHeight = 8;
  tiletest::LevelSink sink(37, 23);
  QUtils::ErrorChain e = loader.loadTile(0, 0, 0, &sink);
  EXPECT_EQ(e.getErrorCode(), 2);
  EXPECT_EQ(sink.calls, 0);
  // The exception passes through the pool's request, which still has to give the file back.
  EXPECT_EQ(loader.state->file->inUse, 0);
}

TEST(EXRTileLoaderParams, RequestsOfOneLoaderRunOneAfterTheOther) {
  TempDir dir;
  const std::string file = makeTiled(dir, "threads", 16, 8, {"R", "G", "B", "A"}, "-m -t 8 8");
  EXRTileLoaderParams loader(nullptr, file.c_str());
  ASSERT_FALSE(LoadEXRHeaderEx(file.c_str(), &loader).isError());
  // Each thread has its own sink, so the threads share only the loader and its pool.
  tiletest::LevelSink left(16, 8), right(16, 8);
  std::atomic<int> done{0};
  QUtils::ErrorChain leftError, rightError;
  // Holding the pool's lock stops both threads inside their requests until the test lets go.
  loader.state->lock.enter();
  std::thread a([&] {
    leftError = loader.loadTile(0, 0, 0, &left);
    ++done;
  });
  std::thread b([&] {
    rightError = loader.loadTile(1, 0, 0, &right);
    ++done;
  });
  // Gives both threads time to reach the lock. A slow start can only weaken the check below, not
  // fail it, since no request can finish while the lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(done.load(), 0);  // both wait for the lock the test holds
  loader.state->lock.leave();
  // The error chains are written by the threads, so they are read only after both joins.
  a.join();
  b.join();
  EXPECT_FALSE(leftError.isError());
  EXPECT_FALSE(rightError.isError());
  EXPECT_EQ(left.calls, 64);
  EXPECT_EQ(right.calls, 64);
  // (7, 7) is the last pixel of the left tile and (8, 0) the first of the right one; each must be
  // written once, with no overlap at the border.
  EXPECT_EQ(left.writesAt(7, 7), 1);
  EXPECT_EQ(right.writesAt(8, 0), 1);
  // R is listed first and is therefore channel 0: 15 * 0.5 + 7 * 8 = 63.5.
  EXPECT_EQ(right.at(15, 7)[0], pattern(0, 15, 7));
  EXPECT_EQ(loader.state->file->inUse, 0);
}

TEST(EXRTileLoaderParams, ReleasedStateAndOwnedFileName) {
  TempDir dir;
  const std::string file = makeTiled(dir, "named", 10, 6, {"R", "G", "B"}, "-m -t 4 4");
  std::string name = file;
  EXRTileLoaderParams loader(nullptr, name.c_str());
  // The new text has the same length and overwrites the string's buffer in place, so a loader that
  // had kept the pointer would now return a row of x.
  name.assign(name.size(), 'x');
  EXPECT_EQ(std::string(loader.getFileName()), file);
  ASSERT_FALSE(LoadEXRHeaderEx(file.c_str(), &loader).isError());
  tiletest::LevelSink sink(10, 6);
  EXPECT_FALSE(loader.loadTile(0, 0, 0, &sink).isError());
  // Clears the name after the tile was read; the null has to be stored as null and not copied as a
  // string.
  loader.setFileName(nullptr);
  EXPECT_EQ(loader.getFileName(), nullptr);
  loader.releaseState();
  EXPECT_EQ(loader.state, nullptr);
  // With the pool gone loadTile returns at its first check, before the null file name could be
  // used. The destructor later releases the state once more, which then does nothing.
  EXPECT_TRUE(loader.loadTile(0, 0, 0, &sink).isError());
}
