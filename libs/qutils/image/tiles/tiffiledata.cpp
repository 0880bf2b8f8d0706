// Opening a TIFF texture for tile requests and choosing how its tiles are decoded.
#include "image/tiles/tiffiledata.h"

#include <tiffio.h>

#include <new>

#include "image/tiles/tilelimits.h"
#include "qutils/image/imageopen.h"
#include "qutils/imagestatus.h"

using QUtils::codec::TIFFSampleDecoder;

// LoadTIFHeaderEx stores levelTiles only after all levels have passed its checks, so the table is
// either empty or complete, and the fallback covers the empty case and levels out of range.
TIFFileData::TileSize TIFFileData::levelTileSize(int level, const MipMapTileLoaderParams &loader) const {
  if (level >= 0 && size_t(level) < levelTiles.size()) return levelTiles[size_t(level)];
  return {loader.tileWidth, loader.tileHeight};
}

QUtils::ErrorChain TIFFileData::init(const MipMapTileLoaderParams &loader) {
  static const char *const kName = "TIFFileData::init";
  currentTile = -1;
  // Each exit passes through here, so that initCode and the closed file agree. loadTile discards
  // the returned chain and answers from these two alone.
  auto finish = [this](QUtils::ErrorChain error) {
    initCode = error.getErrorCode();
    if (error.isError()) file.close();
    return error;
  };
  if (!loader.mipMapped) return finish(QUtils::makeImageErrorCode(QUtils::ImgNotSupported));
  DisableTIFFHandlers();
  // The report is attached at opening, so that messages about the first directory are caught too;
  // loadTile copies them into directory after init.
  file = TIFFFileRecord(OpenTIFFFileRetrying(loader.fileName, "r", nullptr, &report));
  if (!file.file) return finish(MakeImageOpenError(kName));
  TIFF *tif = file.file;
  currentDirectory = int32_t(TIFFCurrentDirectory(tif));

  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
  uint16_t format = SAMPLEFORMAT_UINT;
  TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &format);
  // loadTile folds VOID into UINT in the same way before it compares a later directory with
  // sampleFormat; the two must change together.
  if (format == SAMPLEFORMAT_VOID) format = SAMPLEFORMAT_UINT;
  sampleFormat = format;
  orientation = ORIENTATION_TOPLEFT;
  TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation);
  compression = COMPRESSION_NONE;
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
  planarConfig = PLANARCONFIG_CONTIG;
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planarConfig);
  photometric = 0;
  const bool hasPhotometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 0;
  channelCount = loader.channels;
  // loader.bits covers all channels of a pixel: 48 bits in 3 channels give 16 each. The test
  // avoids a division by zero.
  int bits = channelCount > 0 ? loader.bits / channelCount : 0;

  direct = QUtils::codec::TIFFTakesNativeDecoding(channelCount, bits, sampleFormat, hasPhotometric, photometric,
                                                  planarConfig, compression);
  if (direct) {
    int format32 = sampleFormat;
    if (photometric == PHOTOMETRIC_LOGL || photometric == PHOTOMETRIC_LOGLUV) {
      // libtiff then delivers 32-bit float samples (Y, or X Y Z).
      if (!TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT)) {
        return finish(QUtils::makeImageErrorCode(QUtils::ImgReadError));
      }
      // Choosing the float format changes what libtiff returns for these two tags, so they are
      // read again for the decoder. The members keep the values read earlier, which loadTile
      // compares with later directories.
      uint16_t logBits = 32, logFormat = SAMPLEFORMAT_IEEEFP;
      TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &logBits);
      TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &logFormat);
      bits = logBits;
      format32 = logFormat;
    }
    // 0 is a failure and 1 means that the table is to be used; with another value the decoder gets
    // no table.
    const int choice = QUtils::codec::GetTIFFColorTable(tif, photometric, bits, channelCount, colorTable);
    if (choice == 0) return finish(QUtils::makeImageErrorCode(QUtils::ImgReadError));
    mapped = choice == 1;
    TIFFSampleDecoder::Layout layout;
    layout.photometric = photometric;
    layout.sampleFormat = format32;
    layout.bitsPerSample = bits;
    layout.samples = channelCount;
    layout.separate = planarConfig == PLANARCONFIG_SEPARATE && channelCount > 1;
    if (decoder.init(layout, mapped ? &colorTable : nullptr) != 0) {
      return finish(QUtils::makeImageErrorCode(QUtils::ImgReadError));
    }
    // With contiguous samples one tile holds all channels: 256x256 8-bit RGB gives 196608 bytes.
    // One such buffer is held per channel in either layout, here 589824 bytes in all. A 0 from
    // tileBufferBytes means the size is over the limit.
    const uint64_t oneTile = uint64_t(TIFFTileSize64(tif));
    const uint64_t all = QUtils::tiles::tileBufferBytes(int64_t(oneTile), channelCount, 1);
    const uint64_t rowFloats =
        QUtils::tiles::tileBufferBytes(loader.tileWidth, 1, int64_t(4 * sizeof(float)));
    if (oneTile == 0 || all == 0 || rowFloats == 0) {
      return finish(QUtils::makeImageErrorCode(QUtils::ImgNoMemory));
    }
    tileData.reset(new (std::nothrow) uint8_t[all]);
    tileRow.reset(new (std::nothrow) float[size_t(loader.tileWidth) * 4]);
    if (!tileData || !tileRow) return finish(QUtils::makeImageErrorCode(QUtils::ImgNoMemory));
    tileSize = int64_t(oneTile);
    channelTiles.assign(size_t(channelCount), nullptr);
    for (int k = 0; k < channelCount; ++k) channelTiles[size_t(k)] = tileData.get() + uint64_t(k) * oneTile;
    return finish({});
  }
  // Four bytes a pixel: a 256x256 tile needs 262144 bytes, which is 65536 words. Smaller tiles of
  // later levels fit as well, because loadTile refuses a level whose tile exceeds the loader's.
  const uint64_t raster = QUtils::tiles::tileBufferBytes(loader.tileWidth, loader.tileHeight, 4);
  if (raster == 0) return finish(QUtils::makeImageErrorCode(QUtils::ImgNoMemory));
  rgbaTile.reset(new (std::nothrow) uint32_t[raster / 4]);
  if (!rgbaTile) return finish(QUtils::makeImageErrorCode(QUtils::ImgNoMemory));
  return finish({});
}
