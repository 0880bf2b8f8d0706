// Description of a tiled, mip-mapped TIFF texture for the tile loader: one directory per
// level, marked by the texture-format tag.
#include <tiffio.h>

#include <algorithm>
#include <cstdint>

#include "image/codecs/tiffdecode.h"
#include "image/tiles/tiffiledata.h"
#include "qutils/image/imageopen.h"
#include "qutils/image/tiffopen.h"
#include "qutils/image/tiftileloader.h"
#include "qutils/imagestatus.h"

namespace {

constexpr ttag_t kTextureFormatTag = 33302;

using Header = QUtils::codec::TIFFHeaderTags;

// Whether the current directory carries the texture-format tag with a value.
bool hasTextureFormat(TIFF *tif) {
  // TIFFGetField takes its arguments by the field's declaration: no count, a 32-bit count for
  // TIFF_VARIABLE2, or a 16-bit one otherwise. Passing the wrong kind would make libtiff write
  // through a mismatched pointer, so the declaration is looked up first. A value whose first byte
  // is zero counts as absent.
  const TIFFField *field = TIFFFindField(tif, kTextureFormatTag, TIFF_ANY);
  if (!field) return false;
  void *data = nullptr;
  if (!TIFFFieldPassCount(field)) {
    return TIFFGetField(tif, kTextureFormatTag, &data) && data && *static_cast<const char *>(data) != 0;
  }
  if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
    uint32_t count = 0;
    return TIFFGetField(tif, kTextureFormatTag, &count, &data) && data && count > 0 &&
           *static_cast<const char *>(data) != 0;
  }
  uint16_t count = 0;
  return TIFFGetField(tif, kTextureFormatTag, &count, &data) && data && count > 0 &&
         *static_cast<const char *>(data) != 0;
}

// The sum is made in 64 bits so that it cannot wrap. For 1000 and 256 it is 1255 / 256 = 4 tiles.
// b must not be zero.
int ceilDiv(uint32_t a, uint32_t b) { return int((uint64_t(a) + b - 1) / b); }

// Reads the level table; false when a level breaks the level rules.
bool readLevels(TIFF *tif, const Header &h, int n, MipMapTileLoaderParams &params,
                std::vector<TIFFileData::TileSize> &tiles) {
  if (!params.setLevelCount(n)) return false;
  const uint32_t tw0 = uint32_t(params.tileWidth), th0 = uint32_t(params.tileHeight);
  // Level 0 comes from values read before the directory scan, which has left libtiff on some later
  // directory.
  params.getLevel(0) = {ceilDiv(h.width, tw0), ceilDiv(h.height, th0), int32_t(h.width), int32_t(h.height)};
  tiles.push_back({params.tileWidth, params.tileHeight});
  // Both tests are needed: two 12-bit samples fill 24 bits, yet each sample ends inside a byte.
  const bool wholeBytes = (h.bitsPerSample * h.samples) % 8 == 0 && h.bitsPerSample % 8 == 0;
  for (int i = 1; i < n; ++i) {
    if (!TIFFSetDirectory(tif, tdir_t(i))) return false;
    uint32_t width = 0, height = 0, tw = 0, th = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) ||
        !TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(tif, TIFFTAG_TILELENGTH, &th)) {
      return false;
    }
    if (width == 0 || height == 0 || tw == 0 || th == 0 || width > uint32_t(INT32_MAX) ||
        height > uint32_t(INT32_MAX)) {
      return false;
    }
    // The tile buffers are sized for the first level's tile, so a larger one would not fit.
    if (tw > tw0 || th > th0) return false;
    MipMapLevel &l = params.getLevel(i);
    l = {ceilDiv(width, tw), ceilDiv(height, th), int32_t(width), int32_t(height)};
    // loadTile places tiles in steps of the first level's tile size, so a smaller tile is accepted
    // only where it is the sole one. With a base of 256, a 64x64 level in one 64x64 tile passes; a
    // 128x128 level in four such tiles is refused, as its second tile would land at x = 256.
    if ((tw < tw0 || th < th0) && !(l.tilesX == 1 && l.tilesY == 1 && wholeBytes)) return false;
    tiles.push_back({int32_t(tw), int32_t(th)});
  }
  return true;
}

}  // namespace

QUtils::ErrorChain LoadTIFHeaderEx(const char *fileName, MipMapTileLoaderParams *params) {
  static const char *const kName = "LoadTIFHeaderEx";
  InitTIFFHandlers();
  TIFFFileRecord file(OpenTIFFFileRetrying(fileName, "r"));
  if (!file.file) return MakeOpenFileError(kName);
  TIFF *tif = file.file;
  Header h;
  if (!QUtils::codec::readTIFFHeaderTags(tif, h)) return QUtils::makeImageErrorCode(QUtils::ImgFormatError);

  QUtils::codec::fillTIFFImageInfo(h, *params);
  params->dataX = params->dataY = params->displayX = params->displayY = 0;
  params->dataWidth = params->displayWidth = params->width;
  params->dataHeight = params->displayHeight = params->height;

  // Reset before the early returns below, which report success for an ordinary image: it then has
  // no levels, and TIFFileData::init refuses it as not mip-mapped.
  params->mipMapped = 0;
  params->setLevelCount(0);
  auto *loader = dynamic_cast<TIFTileLoaderParams *>(params);
  if (loader && loader->state) loader->state->levelTiles.clear();

  uint32_t tw = 0, th = 0;
  const bool hasWidth = TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tw) != 0;
  const bool hasHeight = TIFFGetField(tif, TIFFTAG_TILELENGTH, &th) != 0;
  if (hasWidth) params->tileWidth = int32_t(std::min<uint32_t>(tw, INT32_MAX));
  if (hasHeight) params->tileHeight = int32_t(std::min<uint32_t>(th, INT32_MAX));
  const bool tiled = hasWidth && hasHeight && TIFFIsTiled(tif) && tw > 0 && th > 0 && tw <= uint32_t(INT32_MAX) &&
                     th <= uint32_t(INT32_MAX);
  // The tag is looked for in the first directory, so this has to come before the scan moves on.
  if (!tiled || !hasTextureFormat(tif)) return {};

  int n = 1;
  // Halves the larger side until it reaches 0 or a directory is missing. A 1024x512 image gives s
  // = 512 down to 1, ten steps, so at most 11 levels; directories after that are ignored.
  for (uint32_t s = std::max(h.width, h.height) / 2; s > 0 && TIFFSetDirectory(tif, tdir_t(n)); s /= 2) ++n;
  if (n < 2) return {};
  std::vector<TIFFileData::TileSize> tiles;
  if (!readLevels(tif, h, n, *params, tiles)) {
    params->setLevelCount(0);
    return QUtils::makeImageErrorCode(QUtils::ImgFormatError);
  }
  params->mipMapped = 1;
  // Stored only now, so a refused file leaves no tile sizes behind.
  if (loader && loader->state) loader->state->levelTiles = std::move(tiles);
  return {};
}
