// State of one tile loader of a tiled OpenEXR texture: the cached tiled file, opened on
// the first request and reused by every later one, and the tile buffers. Requests are
// serialised by the pool's lock.
#pragma once

#include <OpenEXR/ImfTiledInputFile.h>

#include <cstdint>
#include <functional>

#include "qutils/charstring.h"
#include "qutils/image/exrfiles.h"
#include "qutils/criticalsection.h"
#include "qutils/table.h"

struct EXRColorPixel {
  float r, g, b, a;
};

struct EXRGreyPixel {
  float value, alpha;
};

class EXRFilePool {
public:
  explicit EXRFilePool(void *owner);
  ~EXRFilePool();
  EXRFilePool(const EXRFilePool &) = delete;
  EXRFilePool &operator=(const EXRFilePool &) = delete;

  // Opens the cached file (null when it cannot be allocated), refuses one too short for a tile
  // of its level 0 (Iex::InputExc), then sizes the tile buffer of the kind asked for to
  // exactly one tile and empties the other. OpenEXR's exceptions pass to the caller.
  void open(int tileWidth, int tileHeight, int grey, const char *fileName);

  // The cached file while a request is using it; null otherwise.
  CachedTiledInputFile *getFile();

  // One tile request: under the lock, opens the file on the first request (again after an
  // open that threw), then runs `read` on it with inUse set. Throws Iex::InputExc "Could
  // not reuse EXR file from the file pool" when the file could not be allocated, and
  // passes on what the open or `read` throw.
  void request(int tileWidth, int tileHeight, int grey, const char *fileName,
               const std::function<void(Imf::TiledInputFile &)> &read);

  QUtils::CriticalSection lock;
  QUtils::Table<EXRColorPixel, 100> colorTile;
  QUtils::Table<EXRGreyPixel, 100> greyTile;
  CachedTiledInputFile *file = nullptr;
  void *owner;
  int32_t opened = 0;
  QUtils::CharString channelName;  // value channel of a grey file
};
