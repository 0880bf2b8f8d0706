// Tile loader of tiled, mip-mapped TIFF textures (one directory per level), and the header
// reader that describes such a file for it. The file is opened at the first request and
// stays open until the loader is destroyed; the requests of one loader are serialised.
#pragma once

#include "qutils/errorchain.h"
#include "qutils/image/mipmaptileloader.h"

class TIFFileData;

class TIFTileLoaderParams : public MipMapTileLoaderParams {
public:
  explicit TIFTileLoaderParams(void *owner, const char *fileName = nullptr);
  ~TIFTileLoaderParams() override;

  // Code 2 for a request outside the level table, a file that could not be opened or a
  // failed read; 3 for a tile the direct decoder cannot place; 4 when the tile buffers
  // cannot be held.
  QUtils::ErrorChain loadTile(int tileX, int tileY, int level, ImgBuffer *sink) override;
  void releaseState() override;

  TIFFileData *state;  // owned; null after releaseState
};

// Fills the loader's description from a TIFF: the header record, windows of the image's
// size, the tile size and, for a tiled file with the texture-format tag 33302, the levels
// (one directory each). For a TIFTileLoaderParams each level's tile size goes into its
// state. Code 3 when a level breaks the level rules.
QUtils::ErrorChain LoadTIFHeaderEx(const char *fileName, MipMapTileLoaderParams *params);
