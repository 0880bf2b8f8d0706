// Tile loader of tiled, mip-mapped OpenEXR textures, and the header reader that describes
// such a file for it. The tiled file stays open from the first request until the loader
// is destroyed; the requests of one loader are serialised by its pool's lock.
#pragma once

#include "qutils/errorchain.h"
#include "qutils/image/exrfilepool.h"
#include "qutils/image/mipmaptileloader.h"

class EXRTileLoaderParams : public MipMapTileLoaderParams {
public:
  explicit EXRTileLoaderParams(void *owner, const char *fileName = nullptr);
  ~EXRTileLoaderParams() override;

  // Code 2 "OpenEXR error: %s" with OpenEXR's text for every OpenEXR failure, requests
  // outside the file's tiles included; code 4 when the tile buffer cannot be held.
  QUtils::ErrorChain loadTile(int tileX, int tileY, int level, ImgBuffer *sink) override;
  void releaseState() override;

  EXRFilePool *state;  // owned; null after releaseState
};

// Fills the loader's description from a tiled OpenEXR file: the header record, the value
// range from "minValue"/"maxValue" and their vector forms (the vectors win) and, for
// MIPMAP_LEVELS files, the tile size and the level table. For an EXRTileLoaderParams the
// grey channel's name goes into its pool. Code 2 "OpenEXR error: %s" on failure.
QUtils::ErrorChain LoadEXRHeaderEx(const char *fileName, MipMapTileLoaderParams *params);
