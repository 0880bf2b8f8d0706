// Per-file state of a TIFF tile loader: the open file, the layout that decides how tiles are
// decoded (the native sample decoder, or libtiff's RGBA interface), and the tile buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/codecs/tiffdecode.h"
#include "qutils/criticalsection.h"
#include "qutils/errorchain.h"
#include "qutils/image/mipmaptileloader.h"
#include "qutils/image/tiffopen.h"

class TIFFileData {
public:
  struct TileSize {
    int32_t width, height;
  };

  explicit TIFFileData(void *owner) : owner(owner) {}
  TIFFileData(const TIFFileData &) = delete;
  TIFFileData &operator=(const TIFFileData &) = delete;

  // Opens the loader's file and chooses direct or RGBA decoding, allocating the matching
  // buffers. Code 5 when the loader is not mip-mapped, 1 when the file does not open, 2
  // when no conversion fits, 4 when the buffers cannot be held. On any failure the file is
  // closed again, so that requests answer as for a missing file.
  QUtils::ErrorChain init(const MipMapTileLoaderParams &loader);

  // The tile size of a level: the recorded one, else the loader's.
  TileSize levelTileSize(int level, const MipMapTileLoaderParams &loader) const;

  QUtils::CriticalSection lock;  // guards everything below for one request
  TIFFReadReport report;         // what libtiff reports on the file (outlives it), per request
  TIFFReadReport directory;      // what it reported while reading the current directory
  TIFFFileRecord file;           // null when not open
  int32_t inUse = 0;             // set while a request reads the file
  void *owner;
  int32_t opened = 0;            // init has run
  int32_t initCode = 0;          // init's status
  int32_t currentDirectory = -1;
  int32_t currentTile = -1;

  uint16_t samplesPerPixel = 1;  // of the first directory, as libtiff reads it
  uint16_t bitsPerSample = 1;
  uint16_t sampleFormat = 1;
  uint16_t photometric = 0;
  uint16_t planarConfig = 1;
  uint16_t orientation = 1;
  uint16_t compression = 1;
  bool direct = false;  // native decoding; else libtiff's RGBA interface
  bool mapped = false;  // the conversion table is used
  QUtils::codec::TIFFColorTable colorTable;
  QUtils::codec::TIFFSampleDecoder decoder;
  int channelCount = 0;
  int64_t tileSize = 0;                  // bytes of one tile of one plane
  std::unique_ptr<uint8_t[]> tileData;   // channels x tileSize bytes (direct)
  std::vector<uint8_t *> channelTiles;   // one pointer per channel into tileData
  std::unique_ptr<float[]> tileRow;      // one decoded row of the tile, 4 floats a pixel
  std::unique_ptr<uint32_t[]> rgbaTile;  // tile width x tile height words (RGBA)
  std::vector<TileSize> levelTiles;      // tile size of each level, from the header reader
};
