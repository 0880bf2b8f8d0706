// Description shared by the tile loaders.
#include "qutils/image/mipmaptileloader.h"

#include <cstring>
#include <new>

MipMapTileLoaderParams::MipMapTileLoaderParams(const char *name) : IMGINFO{} { setFileName(name); }

MipMapTileLoaderParams::~MipMapTileLoaderParams() {
  delete[] levels;
  delete[] fileName;
}

void MipMapTileLoaderParams::setFileName(const char *name) {
  if (name == fileName) return;
  char *copy = nullptr;
  if (name) {
    const size_t length = std::strlen(name);
    copy = new char[length + 1];
    std::memcpy(copy, name, length + 1);
  }
  // The copy is finished before the old name is freed, so name may point into the old string.
  delete[] fileName;
  fileName = copy;
}

bool MipMapTileLoaderParams::setLevelCount(int n) {
  if (n <= 0) {
    delete[] levels;
    levels = nullptr;
    levelCount = 0;
    return true;
  }
  // An unchanged count keeps the array and its contents; any other positive count starts with
  // fresh value-initialized entries.
  if (levels && n == levelCount) return true;
  delete[] levels;
  levels = new (std::nothrow) MipMapLevel[n]();
  // After a failed allocation the count is 0, so it never claims entries that do not exist.
  levelCount = levels ? n : 0;
  return levels != nullptr;
}

bool MipMapTileLoaderParams::isTileInTable(int tileX, int tileY, int level) const {
  // The level is checked first because it indexes the table on the next line.
  if (!levels || level < 0 || level >= levelCount) return false;
  const MipMapLevel &l = levels[level];
  return tileX >= 0 && tileY >= 0 && tileX < l.tilesX && tileY < l.tilesY;
}
