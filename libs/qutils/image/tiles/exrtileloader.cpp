// Tiles of mip-mapped OpenEXR textures, read through the loader's file pool.
#include "qutils/image/exrtileloader.h"

#include <OpenEXR/Iex.h>
#include <OpenEXR/ImfAttribute.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfTileDescription.h>
#include <OpenEXR/ImfVecAttribute.h>

#include <algorithm>
#include <exception>
#include <string>

#include "image/tiles/tilelimits.h"
#include "qutils/image/exrfiles.h"
#include "qutils/image/exrload.h"
#include "qutils/image/exrthreadpool.h"
#include "qutils/imagestatus.h"

namespace {

// Puts the exception's text behind a fixed prefix in an ImgReadError chain. A null text is printed
// as NULL, so %s never gets a null pointer.
QUtils::ErrorChain openEXRError(const char *functionName, const std::exception &e) {
  const char *text = e.what();
  return QUtils::makeImageError(functionName, QUtils::ImgReadError, "OpenEXR error: %s", text ? text : "NULL");
}

// Value range of the texture from its header; a vector attribute overrides a single value.
void readValueRange(const Imf::Header &header, MipMapTileLoaderParams &params) {
  // findTypedAttribute returns null for a missing name and also for an attribute of another type.
  // In both cases the bound already in params stays as it was.
  if (const auto *a = header.findTypedAttribute<Imf::FloatAttribute>("minValue")) {
    std::fill(params.minimum, params.minimum + 4, a->value());
  }
  if (const auto *a = header.findTypedAttribute<Imf::FloatAttribute>("maxValue")) {
    std::fill(params.maximum, params.maximum + 4, a->value());
  }
  // Has to come after the single value, because it overwrites all four entries.
  if (const auto *a = header.findTypedAttribute<Imf::V3fAttribute>("minValueVec")) {
    const Imath::V3f &v = a->value();
    params.minimum[0] = v.x;
    params.minimum[1] = v.y;
    params.minimum[2] = v.z;
    // The fourth entry has no component of its own and takes the smallest of the three: (0.25, -2,
    // 1) gives -2.
    params.minimum[3] = std::min({v.x, v.y, v.z});
  }
  if (const auto *a = header.findTypedAttribute<Imf::V3fAttribute>("maxValueVec")) {
    const Imath::V3f &v = a->value();
    params.maximum[0] = v.x;
    params.maximum[1] = v.y;
    params.maximum[2] = v.z;
    // The upper bound takes the largest instead: (1, 2, 3) gives 3.
    params.maximum[3] = std::max({v.x, v.y, v.z});
  }
}

// Tells OpenEXR where each channel of a tile goes in buffer. There is no general body, so only the
// two pixel types specialized below can be linked.
template <class Pixel>
void insertSlices(Imf::FrameBuffer &frame, Pixel *buffer, const Imath::Box2i &window, int tileWidth,
                  const char *greyName);

template <>
void insertSlices<EXRGreyPixel>(Imf::FrameBuffer &frame, EXRGreyPixel *buffer, const Imath::Box2i &window,
                                int tileWidth, const char *greyName) {
  const size_t xs = sizeof(EXRGreyPixel);
  // Rows are a full tileWidth apart even when an edge tile is narrower; readTile steps through the
  // buffer in the same way.
  const size_t ys = xs * size_t(tileWidth);
  // Slice::Make shifts the base pointer by the window's origin, so the window's first pixel lands
  // in buffer[0]. For a tile starting at x = 8, column 8 is stored in buffer[0].
  frame.insert(greyName, Imf::Slice::Make(Imf::FLOAT, &buffer->value, window, xs, ys));
  // The last argument is the fill value: a file without A reads as opaque. The two ones before it
  // are the sampling rates.
  frame.insert("A", Imf::Slice::Make(Imf::FLOAT, &buffer->alpha, window, xs, ys, 1, 1, 1.0));
}

template <>
void insertSlices<EXRColorPixel>(Imf::FrameBuffer &frame, EXRColorPixel *buffer, const Imath::Box2i &window,
                                 int tileWidth, const char *) {
  const size_t xs = sizeof(EXRColorPixel);
  const size_t ys = xs * size_t(tileWidth);
  // R, G and B keep the default fill value of 0, so a colour channel missing from the file reads
  // as 0.
  frame.insert("R", Imf::Slice::Make(Imf::FLOAT, &buffer->r, window, xs, ys));
  frame.insert("G", Imf::Slice::Make(Imf::FLOAT, &buffer->g, window, xs, ys));
  frame.insert("B", Imf::Slice::Make(Imf::FLOAT, &buffer->b, window, xs, ys));
  frame.insert("A", Imf::Slice::Make(Imf::FLOAT, &buffer->a, window, xs, ys, 1, 1, 1.0));
}

// Repeats the single value for red, green and blue, so a sink gets four floats whichever pixel
// type was read.
void deliver(const EXRGreyPixel &p, ImgBuffer *sink, int x, int y) {
  sink->setPixelFloat(x, y, p.value, p.value, p.value, p.alpha);
}

void deliver(const EXRColorPixel &p, ImgBuffer *sink, int x, int y) { sink->setPixelFloat(x, y, p.r, p.g, p.b, p.a); }

// Reads one tile into the pool's buffer and hands its pixels to the sink.
template <class Pixel>
void readTile(Imf::TiledInputFile &file, QUtils::Table<Pixel, 100> &buffer, const char *greyName, int tileX,
              int tileY, int level, int tileWidth, int tileHeight, ImgBuffer *sink) {
  // Throws for a tile or level the file does not have, so a bad request ends before the sink is
  // called. Edge tiles get a clipped window: in a level 37 wide with tiles of 8, tile 4 covers
  // columns 32 to 36, which is 5.
  const Imath::Box2i window = file.dataWindowForTile(tileX, tileY, level);
  // Both corners belong to the window, hence the + 1. The sum is done in long long so that extreme
  // corners cannot overflow int.
  const long long windowWidth = (long long)window.max.x - window.min.x + 1;
  const long long windowHeight = (long long)window.max.y - window.min.y + 1;
  // The buffer holds one tile of the description's size; a file whose tiles are larger
  // than that is not the file that was described.
  if (windowWidth > tileWidth || windowHeight > tileHeight ||
      (long long)buffer.count < (long long)tileWidth * tileHeight) {
    // Thrown rather than returned, so it leaves through the pool's request and becomes an error
    // chain in loadTile, just like OpenEXR's own exceptions.
    throw Iex::ArgExc("Tile " + std::to_string(tileX) + ", " + std::to_string(tileY) + " of level " +
                      std::to_string(level) + " is larger than the described tile size");
  }
  Imf::FrameBuffer frame;
  insertSlices(frame, buffer.data, window, tileWidth, greyName);
  // The slices depend on this tile's window, so the frame buffer is set anew before each read.
  file.setFrameBuffer(frame);
  file.readTile(tileX, tileY, level);

  // Sink coordinates count from 0 within the level: tile (1, 1) of 4 x 4 tiles starts at (4, 4).
  // The origin of the file's data window is not added.
  const int x0 = tileX * tileWidth;
  const int y0 = tileY * tileHeight;
  for (int r = 0; r < windowHeight; ++r) {
    const Pixel *row = buffer.data + size_t(r) * size_t(tileWidth);
    for (int c = 0; c < windowWidth; ++c) deliver(row[c], sink, x0 + c, y0 + r);
  }
}

}  // namespace

EXRTileLoaderParams::EXRTileLoaderParams(void *owner, const char *name)
    : MipMapTileLoaderParams(name), state(new EXRFilePool(owner)) {}

EXRTileLoaderParams::~EXRTileLoaderParams() { releaseState(); }

// Clearing the pointer makes a second call harmless, including the destructor's after an explicit
// release. It must not run during a loadTile, which works through state.
void EXRTileLoaderParams::releaseState() {
  delete state;
  state = nullptr;
}

QUtils::ErrorChain EXRTileLoaderParams::loadTile(int tileX, int tileY, int level, ImgBuffer *sink) {
  static const char *const kName = "EXRTileLoaderParams::loadTile";
  if (!state) return QUtils::makeImageError(kName, QUtils::ImgInternalError, "No tile state");
  // Up to two channels are read as value and alpha, more as RGBA. This choice sets the pixel size,
  // the pool's flag and the buffer used below, and these have to agree.
  const bool grey = channels <= 2;
  const size_t pixelBytes = grey ? sizeof(EXRGreyPixel) : sizeof(EXRColorPixel);
  // Comes before the pool is asked for anything, so a zero, negative or excessive tile size fails
  // with no file opened and no buffer made.
  if (!QUtils::tiles::tileBufferBytes(tileWidth, tileHeight, int64_t(pixelBytes))) {
    return QUtils::makeImageErrorCode(QUtils::ImgNoMemory);
  }
  try {
    // LoadEXRHeaderEx stores this name in the pool, so the header has to be loaded before grey
    // tiles are requested.
    const char *greyName = state->channelName.ptr();
    state->request(tileWidth, tileHeight, grey ? 1 : 0, fileName, [&](Imf::TiledInputFile &file) {
      if (grey) {
        readTile(file, state->greyTile, greyName ? greyName : "", tileX, tileY, level, tileWidth, tileHeight, sink);
      } else {
        readTile(file, state->colorTile, nullptr, tileX, tileY, level, tileWidth, tileHeight, sink);
      }
    });
    return {};
  } catch (const std::exception &e) {
    return openEXRError(kName, e);
  }
}

// Works in two passes: the header is read from any EXR file, and the level table only from
// mip-mapped ones through a second, tiled open. A failure on the way can leave params partly
// filled.
QUtils::ErrorChain LoadEXRHeaderEx(const char *fileName, MipMapTileLoaderParams *params) {
  static const char *const kName = "LoadEXRHeaderEx";
  try {
    EnsureEXRThreadPool();
    bool tiledLevels = false;
    {
      // The enclosing braces close this file before the tiled open; tiledLevels carries the result
      // out of them.
      EXRInputFile file(fileName, Imf::globalThreadCount());
      const Imf::Header &header = file.header();
      // Only an EXRTileLoaderParams that still has its pool can keep the channel name; other
      // loaders pass null.
      auto *exr = dynamic_cast<EXRTileLoaderParams *>(params);
      ReadEXRHeaderInfo(header, params, exr && exr->state ? &exr->state->channelName : nullptr);
      params->mipMapped = 0;
      if (header.hasTileDescription()) {
        const Imf::TileDescription &tiles = header.tileDescription();
        // One-level and rip-mapped files also have a tile description, but they keep mipMapped at
        // 0 and their tile size is not recorded.
        if (tiles.mode == Imf::MIPMAP_LEVELS) {
          params->tileWidth = int32_t(tiles.xSize);
          params->tileHeight = int32_t(tiles.ySize);
          params->roundUp = tiles.roundingMode == Imf::ROUND_UP ? 1 : 0;
          params->mipMapped = 1;
          tiledLevels = true;
        }
      }
      readValueRange(header, *params);
    }
    if (tiledLevels) {
      EXRTiledInputFile tiled(fileName, Imf::globalThreadCount());
      const int n = tiled.numLevels();
      if (!params->setLevelCount(n)) return QUtils::makeImageErrorCode(QUtils::ImgNoMemory);
      // The sizes come from OpenEXR, so the file's rounding mode is already in them: width 37 is
      // followed by 18 or 19.
      for (int i = 0; i < n; ++i) {
        MipMapLevel &l = params->getLevel(i);
        l.tilesX = tiled.numXTiles(i);
        l.tilesY = tiled.numYTiles(i);
        l.width = tiled.levelWidth(i);
        l.height = tiled.levelHeight(i);
      }
    }
    return {};
  } catch (const std::exception &e) {
    return openEXRError(kName, e);
  }
}
