// Abstract loader of one tile at a time of a large mip-mapped texture: the client describes
// the file once (size, tile size, levels, value range) and then asks for tile (x, y) of a
// level, which the loader decodes into an ImgBuffer.
#pragma once

#include <cstdint>

#include "qutils/errorchain.h"
#include "qutils/image/imginfo.h"
#include "qutils/interfaces/imgbuffer.h"

struct MipMapLevel {
  int32_t tilesX;  // tiles across
  int32_t tilesY;  // tiles down
  int32_t width;   // level width in pixels
  int32_t height;  // level height in pixels
};

class MipMapTileLoaderParams : public IMGINFO {
public:
  // An empty description; the loader keeps its own copy of the file name (may be null).
  explicit MipMapTileLoaderParams(const char *fileName = nullptr);
  MipMapTileLoaderParams(const MipMapTileLoaderParams &) = delete;
  MipMapTileLoaderParams &operator=(const MipMapTileLoaderParams &) = delete;

  // Decodes tile (tileX, tileY) of the level into the sink, in the level's pixel space.
  virtual QUtils::ErrorChain loadTile(int tileX, int tileY, int level, ImgBuffer *sink) = 0;
  // Closes the file and frees the per-file state; requests after it fail.
  virtual void releaseState() = 0;
  // Frees the level table and the file name.
  virtual ~MipMapTileLoaderParams();

  // Copies the name (null clears it).
  void setFileName(const char *name);
  const char *getFileName() const { return fileName; }

  // Reallocates the level table when n differs from the count or there is none; the
  // entries are zeroed then. n <= 0 frees the table. False when the memory cannot be had
  // (the table is gone and the count 0).
  bool setLevelCount(int n);
  MipMapLevel &getLevel(int i) { return levels[i]; }
  const MipMapLevel &getLevel(int i) const { return levels[i]; }

  // True when (tileX, tileY) is a tile of a level in the table.
  bool isTileInTable(int tileX, int tileY, int level) const;

  char *fileName = nullptr;
  int32_t mipMapped = 0;                           // the file has mip levels to serve
  float minimum[4] = {0.0f, 0.0f, 0.0f, 0.0f};     // R, G, B, overall
  float maximum[4] = {1.0f, 1.0f, 1.0f, 1.0f};     // R, G, B, overall
  int32_t roundUp = 0;                             // level sizes rounded upwards
  int32_t tileWidth = 0;
  int32_t tileHeight = 0;
  int32_t levelCount = 0;
  MipMapLevel *levels = nullptr;                   // levelCount entries; owned
};
