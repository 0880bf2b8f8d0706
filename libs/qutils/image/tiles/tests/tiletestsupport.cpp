/*
 * Loads one level of a mip-mapped image tile by tile into a sink that keeps both pixels and write
 * counts, then checks it against the level loaded whole. loadLevelByTiles sizes the sink from the
 * loader's level table and returns it for expectSameLevel, where a pixel missed or written twice
 * fails just as a wrong value does.
 */
#include "tiletestsupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tiletest {

void LevelSink::setPixelFloat(int x, int y, float r, float g, float b, float a) {
  ++calls;
  // Stray writes are counted and dropped, since storing them would run past the vectors.
  if (x < 0 || y < 0 || x >= width || y >= height) {
    ++outside;
    return;
  }
  float *p = &pixels[(size_t(y) * width + x) * 4];
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = a;
  ++writes[size_t(y) * width + x];
}

LevelSink loadLevelByTiles(MipMapTileLoaderParams &loader, int level) {
  const MipMapLevel &l = loader.getLevel(level);
  LevelSink sink(l.width, l.height);
  for (int ty = 0; ty < l.tilesY; ++ty) {
    for (int tx = 0; tx < l.tilesX; ++tx) {
      QUtils::ErrorChain e = loader.loadTile(tx, ty, level, &sink);
      EXPECT_FALSE(e.isError()) << "tile " << tx << "," << ty << " of level " << level << ": "
                                << QUtils::errorToString(e).ptr();
    }
  }
  return sink;
}

void expectSameLevel(const LevelSink &sink, const FPImage &whole, const std::string &what, float tolerance) {
  ASSERT_EQ(sink.width, const_cast<FPImage &>(whole).getWidth()) << what;
  ASSERT_EQ(sink.height, const_cast<FPImage &>(whole).getHeight()) << what;
  EXPECT_EQ(sink.outside, 0) << what;
  int wrong = 0;
  for (int y = 0; y < sink.height; ++y) {
    for (int x = 0; x < sink.width; ++x) {
      const float *a = sink.at(x, y);
      const float *b = whole.getPixel(x, y);
      bool same = sink.writesAt(x, y) == 1;
      // A NaN on either side makes the comparison false, so it counts as a difference.
      for (int k = 0; k < 4; ++k) same = same && std::fabs(a[k] - b[k]) <= tolerance;
      // All differing pixels are counted, but the first five alone are printed.
      if (!same && ++wrong <= 5) {
        ADD_FAILURE() << what << ": pixel " << x << "," << y << " written " << sink.writesAt(x, y) << " times as ("
                      << a[0] << ", " << a[1] << ", " << a[2] << ", " << a[3] << "), whole (" << b[0] << ", " << b[1]
                      << ", " << b[2] << ", " << b[3] << ")";
      }
    }
  }
  EXPECT_EQ(wrong, 0) << what;
}

}  // namespace tiletest
