// Tiles of mip-mapped TIFF textures: native decoding of the tile's samples where the layout
// allows it, libtiff's RGBA interface otherwise.
#include "qutils/image/tiftileloader.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "image/tiles/tiffiledata.h"
#include "image/tiles/tilelimits.h"
#include "qutils/image/imageopen.h"
#include "qutils/image/tiffopen.h"
#include "qutils/imagestatus.h"

using QUtils::ErrorChain;

namespace {

ErrorChain code(int c) { return QUtils::makeImageErrorCode(c); }

// A read error with what libtiff reported.
ErrorChain damage(const TIFFReadReport &report) {
  return QUtils::makeImageError("TIFTileLoaderParams::loadTile", QUtils::ImgReadError, "%s", report.text);
}

// Clears the in-use mark when a request ends.
struct InUse {
  explicit InUse(int32_t &flag) : flag(flag) { flag = 1; }
  ~InUse() { flag = 0; }
  int32_t &flag;
};

// Hands decoded pixels to the sink at their level positions for the file's orientation
// (5 to 8 mirror as 1 to 4 do); positions outside the level are dropped.
class TilePlacer {
public:
  TilePlacer(ImgBuffer *sink, int levelWidth, int levelHeight, int orientation)
      : sink_(sink), width_(levelWidth), height_(levelHeight) {
    flipX_ = orientation == 2 || orientation == 3 || orientation == 6 || orientation == 7;
    flipY_ = orientation == 3 || orientation == 4 || orientation == 7 || orientation == 8;
  }

  void put(int x, int y, const float *p) const {
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    sink_->setPixelFloat(flipX_ ? width_ - 1 - x : x, flipY_ ? height_ - 1 - y : y, p[0], p[1], p[2], p[3]);
  }

private:
  ImgBuffer *sink_;
  int width_, height_;
  bool flipX_ = false, flipY_ = false;
};

ErrorChain readRGBATile(TIFFileData &s, TIFF *tif, int x0, int y0, int tw, int th, const MipMapLevel &level,
                        ImgBuffer *sink) {
  const int read = TIFFReadRGBATileExt(tif, uint32_t(x0), uint32_t(y0), s.rgbaTile.get(), 1);
  if (s.report.damaged) return damage(s.report);
  if (!read) return code(QUtils::ImgReadError);
  const float scale = 1.0f / 256.0f;
  // The raster's first row is the tile's bottom row.
  for (int k = 0; k < th; ++k) {
    const int y = y0 + th - 1 - k;
    if (y >= level.height) continue;
    const uint32_t *row = s.rgbaTile.get() + size_t(k) * size_t(tw);
    for (int c = 0; c < tw && x0 + c < level.width; ++c) {
      const uint32_t w = row[c];
      sink->setPixelFloat(x0 + c, y, float(TIFFGetR(w)) * scale, float(TIFFGetG(w)) * scale,
                          float(TIFFGetB(w)) * scale, float(TIFFGetA(w)) * scale);
    }
  }
  return {};
}

ErrorChain readDirectTile(TIFFileData &s, TIFF *tif, const MipMapTileLoaderParams &p, int x0, int y0, int tw,
                          int th, bool partial, const MipMapLevel &level, ImgBuffer *sink) {
  if (partial && (x0 != 0 || y0 != 0)) return code(QUtils::ImgFormatError);
  if (s.channelCount <= 0 || p.bits % s.channelCount != 0) return code(QUtils::ImgFormatError);
  const int planes = s.decoder.planes();
  if (planes > int(s.channelTiles.size())) return code(QUtils::ImgInternalError);
  const uint64_t fullRow = s.decoder.rowBytes(uint64_t(p.tileWidth));
  const uint64_t ownRow = s.decoder.rowBytes(uint64_t(tw));
  const uint64_t capacity = uint64_t(s.tileSize);
  // The tile laid out at the full tile width must fit the buffer of each plane.
  if (fullRow == 0 || fullRow * uint64_t(th) > capacity) return code(QUtils::ImgFormatError);

  // A partial tile comes as rows of its own width.
  const uint64_t stride = partial ? ownRow : fullRow;
  size_t got[4] = {};
  for (int k = 0; k < planes; ++k) {
    const uint32_t tile = TIFFComputeTile(tif, uint32_t(x0), uint32_t(y0), 0, uint16_t(k));
    const tmsize_t n = TIFFReadEncodedTile(tif, tile, s.channelTiles[size_t(k)], tmsize_t(capacity));
    if (s.report.damaged) return damage(s.report);
    if (n < 0) return code(QUtils::ImgReadError);
    got[k] = size_t(n);
  }

  TilePlacer placer(sink, level.width, level.height, s.orientation);
  const uint8_t *rowStart[4];
  size_t rowLeft[4];
  const int rows = std::min(th, level.height - y0);
  const int columns = std::min(partial ? tw : p.tileWidth, level.width - x0);
  for (int r = 0; r < rows; ++r) {
    const uint64_t offset = uint64_t(r) * stride;
    for (int k = 0; k < planes; ++k) {
      rowStart[k] = s.channelTiles[size_t(k)] + std::min<uint64_t>(offset, capacity);
      rowLeft[k] = offset < got[k] ? got[k] - size_t(offset) : 0;
    }
    s.decoder.decodeRow(rowStart, rowLeft, columns, s.tileRow.get());
    for (int c = 0; c < columns; ++c) placer.put(x0 + c, y0 + r, s.tileRow.get() + 4 * size_t(c));
  }
  return {};
}

}  // namespace

TIFTileLoaderParams::TIFTileLoaderParams(void *owner, const char *name)
    : MipMapTileLoaderParams(name), state(new TIFFileData(owner)) {}

TIFTileLoaderParams::~TIFTileLoaderParams() { releaseState(); }

void TIFTileLoaderParams::releaseState() {
  delete state;
  state = nullptr;
}

ErrorChain TIFTileLoaderParams::loadTile(int tileX, int tileY, int level, ImgBuffer *sink) {
  if (!state) return code(QUtils::ImgInternalError);
  TIFFileData &s = *state;
  QUtils::CriticalSectionLock guard(&s.lock);
  if (!isTileInTable(tileX, tileY, level)) return code(QUtils::ImgReadError);
  // A tile of the described size must be holdable before anything is opened or allocated.
  if (!QUtils::tiles::tileBufferBytes(tileWidth, tileHeight, 4)) return code(QUtils::ImgNoMemory);
  if (!s.opened) {
    (void)s.init(*this);
    s.opened = 1;
    s.directory = s.report;  // what libtiff reported while opening the file on its first directory
  }
  if (!s.file.file) return code(s.initCode == QUtils::ImgNoMemory ? QUtils::ImgNoMemory : QUtils::ImgReadError);
  TIFF *tif = s.file.file;
  InUse inUse(s.inUse);

  if (level != s.currentDirectory) {
    s.report.clear();
    const int selected = TIFFSetDirectory(tif, tdir_t(level));
    s.directory = s.report;
    if (!selected) {
      s.currentDirectory = -1;
      return code(QUtils::ImgReadError);
    }
    // The buffers and the decoding were chosen for the first directory: a level laid out
    // otherwise would be decoded as if it were not.
    uint16_t samples = 1, bits = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG, photometric = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &format);
    if (format == SAMPLEFORMAT_VOID) format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    if (samples != s.samplesPerPixel || bits != s.bitsPerSample || format != s.sampleFormat ||
        planar != s.planarConfig || photometric != s.photometric) {
      s.currentDirectory = -1;
      return code(QUtils::ImgFormatError);
    }
    s.currentDirectory = level;
    if (s.direct && (s.photometric == PHOTOMETRIC_LOGL || s.photometric == PHOTOMETRIC_LOGLUV) &&
        !TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT)) {
      return code(QUtils::ImgReadError);
    }
  }
  // The directory's own tile size decides what libtiff writes; it must be the recorded one
  // and no larger than the buffers.
  const TIFFileData::TileSize size = s.levelTileSize(level, *this);
  uint32_t dirWidth = 0, dirHeight = 0;
  if (!TIFFGetField(tif, TIFFTAG_TILEWIDTH, &dirWidth) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &dirHeight) ||
      int64_t(dirWidth) != size.width || int64_t(dirHeight) != size.height || size.width <= 0 ||
      size.height <= 0 || size.width > tileWidth || size.height > tileHeight) {
    return code(QUtils::ImgFormatError);
  }
  const int tw = size.width, th = size.height;
  const bool partial = tw < tileWidth || th < tileHeight;
  const int64_t x0 = int64_t(tileX) * tileWidth;
  const int64_t y0 = int64_t(tileY) * tileHeight;
  if (x0 > INT32_MAX || y0 > INT32_MAX) return code(QUtils::ImgReadError);
  const MipMapLevel &l = getLevel(level);
  // What libtiff reported on the level's directory holds for each of its tiles.
  if (s.directory.damaged) return damage(s.directory);
  // libtiff's codecs report damage and go on with what they could decode: a tile is placed only
  // when nothing was reported while it was read.
  s.report.clear();
  if (s.compression == COMPRESSION_JBIG &&
      !QUtils::codec::TIFFJBIGSizeFits(tif, TIFFComputeTile(tif, uint32_t(x0), uint32_t(y0), 0, 0),
                                       uint64_t(TIFFTileSize64(tif))))
    return code(QUtils::ImgReadError);
  if (!s.direct) return readRGBATile(s, tif, int(x0), int(y0), tw, th, l, sink);
  return readDirectTile(s, tif, *this, int(x0), int(y0), tw, th, partial, l, sink);
}
