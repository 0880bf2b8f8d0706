// The description shared by the tile loaders: start values, the level table, the owned name.
#include <gtest/gtest.h>

#include <string>

#include "qutils/image/mipmaptileloader.h"

namespace {

// Smallest concrete loader: loadTile returns an empty chain and releaseState does nothing, so the
// tests exercise the base class alone.
class NoTiles : public MipMapTileLoaderParams {
public:
  using MipMapTileLoaderParams::MipMapTileLoaderParams;
  // Calls releaseState here because, once a base destructor runs, a virtual call no longer reaches
  // the override.
  ~NoTiles() override { releaseState(); }
  QUtils::ErrorChain loadTile(int, int, int, ImgBuffer *) override { return {}; }
  void releaseState() override {}
};

}  // namespace

TEST(MipMapTileLoaderParams, StartsEmptyWithUnitRange) {
  NoTiles d;
  EXPECT_EQ(d.width, 0);
  EXPECT_EQ(d.channels, 0);
  EXPECT_EQ(d.fileName, nullptr);
  EXPECT_EQ(d.mipMapped, 0);
  EXPECT_EQ(d.roundUp, 0);
  EXPECT_EQ(d.tileWidth, 0);
  EXPECT_EQ(d.levelCount, 0);
  EXPECT_EQ(d.levels, nullptr);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(d.minimum[k], 0.0f);
    EXPECT_EQ(d.maximum[k], 1.0f);
  }
}

TEST(MipMapTileLoaderParams, LevelTableIsReallocatedOnlyWhenTheCountChanges) {
  NoTiles d;
  ASSERT_TRUE(d.setLevelCount(3));
  EXPECT_EQ(d.levelCount, 3);
  d.getLevel(2) = {4, 5, 60, 70};
  const MipMapLevel *table = d.levels;
  ASSERT_TRUE(d.setLevelCount(3));
  EXPECT_EQ(d.levels, table);
  // The marker set through getLevel survives, so an equal count keeps contents as well as the
  // pointer.
  EXPECT_EQ(d.getLevel(2).width, 60);
  ASSERT_TRUE(d.setLevelCount(5));
  EXPECT_EQ(d.levelCount, 5);
  // Level 2 had tilesX 4, so its zero here shows that a changed count clears the table instead of
  // carrying entries over.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(d.getLevel(i).tilesX, 0) << i;
  ASSERT_TRUE(d.setLevelCount(0));
  EXPECT_EQ(d.levels, nullptr);
  EXPECT_EQ(d.levelCount, 0);
  // A negative count leaves the table empty and still reports success.
  ASSERT_TRUE(d.setLevelCount(-2));
  EXPECT_EQ(d.levelCount, 0);
}

TEST(MipMapTileLoaderParams, TilesInTheTable) {
  NoTiles d;
  ASSERT_TRUE(d.setLevelCount(2));
  // Entries are tilesX, tilesY, width, height: with 3 x 2 tiles, (2, 1) is the last one inside.
  d.getLevel(0) = {3, 2, 40, 20};
  d.getLevel(1) = {1, 1, 20, 10};
  const struct {
    int x, y, level;
    bool inside;
  } cases[] = {{0, 0, 0, true},   {2, 1, 0, true},  {3, 0, 0, false}, {0, 2, 0, false}, {-1, 0, 0, false},
               {0, -1, 0, false}, {0, 0, 1, true},  {1, 0, 1, false}, {0, 0, 2, false}, {0, 0, -1, false}};
  for (const auto &c : cases) EXPECT_EQ(d.isTileInTable(c.x, c.y, c.level), c.inside) << c.x << "," << c.y << "," << c.level;
  NoTiles empty;
  EXPECT_FALSE(empty.isTileInTable(0, 0, 0));
}

TEST(MipMapTileLoaderParams, KeepsItsOwnCopyOfTheFileName) {
  std::string name = "/textures/wood.tx";
  NoTiles d(name.c_str());
  name[1] = 'X';
  EXPECT_STREQ(d.getFileName(), "/textures/wood.tx");
  // Passes the loader its own pointer: releasing the old name before copying would read freed
  // memory.
  d.setFileName(d.getFileName());
  EXPECT_STREQ(d.getFileName(), "/textures/wood.tx");
  d.setFileName("other.tif");
  EXPECT_STREQ(d.getFileName(), "other.tif");
  d.setFileName(nullptr);
  EXPECT_EQ(d.getFileName(), nullptr);
}
