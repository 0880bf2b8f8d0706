// The outside libraries' own strict verdict on a file, for the tests and fuzz targets that hold
// the loaders to it: libtiff reading every strip or tile (or its RGBA reader) with stop on error,
// every error and every warning it reports counted (but the warnings the loaders let through);
// libjpeg decoding every scan line, its warnings counted. Header-only: the fuzz targets link the
// library alone.
#pragma once

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

// After <cstdio> and <cstddef>: libjpeg's header needs FILE and size_t.
#include <jpeglib.h>
#include <tiffio.h>

#include "image/codecs/jpegscan.h"
#include "image/codecs/tiffdecode.h"
#include "qutils/image/tiffopen.h"

namespace strictread {

struct TiffVerdict {
  bool opened = false;
  bool damaged = false;              // a read failed, or a report arrived
  std::vector<std::string> reports;  // the first 64 errors and warnings ("module: text"), harmless ones too
  std::vector<uint8_t> decoded;      // the bytes of every strip or tile in turn (strile reads)
  std::vector<uint32_t> raster;      // TIFFReadRGBAImage's raster (RGBA read)
  bool decoding = false;             // the directory is read: reports concern strips and tiles
  bool jpegStriles = false;          // libjpeg's warnings judged on each strile's datastream
  bool complete = false;             // the whole image was read (not left unread for its size)
  uint16_t compression = 0;
  int64_t strile = -1;               // the strip or tile being read, -1 for the RGBA reader
  std::vector<int64_t> jpegWarned;   // striles of libjpeg's warnings (-1: the RGBA reader's)
};

// Whether libjpeg's strict read (readJpegStrictly) of a JPEG strip or tile of the current
// directory, its JPEGTables in front, finds damage: of those libjpeg warned of through libtiff
// (libtiff decodes only a strile's rows, and hears its first warning; libjpeg warns of the
// rest), all of them for a warning of the RGBA reader.
inline bool jpegStrilesDamaged(TIFF* tif, const std::vector<int64_t>& warned);

namespace detail {

inline int tiffReport(TIFF* tif, void* user, const char* module, const char* format, va_list arguments, bool error) {
  auto* verdict = static_cast<TiffVerdict*>(user);
  if (verdict->damaged && verdict->reports.size() >= 64) return 1;
  char text[512];
  std::vsnprintf(text, sizeof text, format ? format : "", arguments);
  // A decoder may report every row of a large image: the first reports are enough to show.
  if (verdict->reports.size() < 64) verdict->reports.push_back(std::string(module ? module : "") + ": " + text);
  // libtiff's JPEG codec passes on only the first warning of a datastream.
  if (!error && verdict->jpegStriles && module && std::string(module) == "JPEGLib") {
    if (verdict->jpegWarned.empty() || verdict->jpegWarned.back() != verdict->strile)
      verdict->jpegWarned.push_back(verdict->strile);
    return 1;
  }
  if (!TIFFReportIsHarmless(tif, module, text, error, !verdict->decoding)) verdict->damaged = true;
  return 1;
}
inline int tiffError(TIFF* tif, void* user, const char* module, const char* format, va_list arguments) {
  return tiffReport(tif, user, module, format, arguments, true);
}
inline int tiffWarning(TIFF* tif, void* user, const char* module, const char* format, va_list arguments) {
  return tiffReport(tif, user, module, format, arguments, false);
}

}  // namespace detail

struct TiffStrictRead {
  // TIFFReadRGBAImage of the whole image; else every strip or tile of every plane with
  // TIFFReadEncodedStrip or TIFFReadEncodedTile. Reading stops at the first failure.
  bool rgba = false;
  bool asTheLoader = false;                    // the RGBA read where the TIFF loader reads through it
  bool keep = true;                            // keep what was decoded
  uint64_t maxRasterPixels = uint64_t(1) << 24;  // a larger RGBA image, or strip or tile of more
                                                 // than 4 bytes a pixel as much, is left unread
  std::function<void(TIFF*)> prepare;          // what the read needs set once the file is open
};

namespace detail {

inline TIFF* openReporting(const std::string& path, TiffVerdict& verdict) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, tiffError, &verdict);
  TIFFOpenOptionsSetWarningHandlerExtR(options, tiffWarning, &verdict);
  TIFF* tif = OpenTIFFForReading(path.c_str(), "r", options);
  TIFFOpenOptionsFree(options);
  verdict.opened = tif != nullptr;
  verdict.decoding = true;
  if (!tif) {
    verdict.damaged = true;
    return tif;
  }
  uint16_t compression = 0, samples = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  verdict.compression = compression;
  verdict.jpegStriles = compression == COMPRESSION_JPEG && (samples == 1 || samples == 3 || samples == 4);
  return tif;
}

}  // namespace detail

inline TiffVerdict readTiffStrictly(const std::string& path, const TiffStrictRead& how = {}) {
  TiffVerdict verdict;
  TIFF* tif = detail::openReporting(path, verdict);
  if (!tif) return verdict;
  if (how.prepare) how.prepare(tif);
  bool rgba = how.rgba;
  QUtils::codec::TIFFHeaderTags header;
  if (how.asTheLoader && QUtils::codec::readTIFFHeaderTags(tif, header)) {
    uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
    const bool hasPhotometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    rgba = !QUtils::codec::TIFFTakesNativeDecoding(header.samples, header.bitsPerSample, header.sampleFormat,
                                                   hasPhotometric, photometric, planar, compression);
  }
  // TIFFReadRGBAImage with stop on error, in its steps: a layout the RGBA interface does not take
  // (refused by TIFFRGBAImageOK or TIFFRGBAImageBegin) is no damage of the data.
  uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  const bool fits = uint64_t(width) * height <= how.maxRasterPixels;
  char refusal[1024] = "";
  TIFFRGBAImage reader;
  const bool taken = rgba && fits && TIFFRGBAImageOK(tif, refusal) && TIFFRGBAImageBegin(&reader, tif, 1, refusal);
  if (how.rgba && fits && !taken) verdict.damaged = true;
  if (taken) {
    verdict.raster.assign(size_t(width) * height, 0);
    reader.req_orientation = ORIENTATION_BOTLEFT;
    if (!TIFFRGBAImageGet(&reader, verdict.raster.data(), width, height)) verdict.damaged = true;
    verdict.complete = true;
    TIFFRGBAImageEnd(&reader);
    if (!how.keep) verdict.raster.clear();
  } else if (!rgba) {
    const bool tiled = TIFFIsTiled(tif) != 0;
    const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    const tmsize_t size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
    const bool held = uint64_t(size) <= how.maxRasterPixels * 4;
    std::vector<uint8_t> buffer(size > 0 && held ? size_t(size) : 0);
    for (uint32_t i = 0; i < count && !verdict.damaged && size > 0 && held; ++i) {
      verdict.strile = i;
      const tmsize_t got = tiled ? TIFFReadEncodedTile(tif, i, buffer.data(), size)
                                 : TIFFReadEncodedStrip(tif, i, buffer.data(), size);
      if (got < 0) {
        verdict.damaged = true;
        break;
      }
      if (how.keep) verdict.decoded.insert(verdict.decoded.end(), buffer.begin(), buffer.begin() + got);
    }
    if (size <= 0) verdict.damaged = true;
    verdict.complete = held;
  }
  if (!verdict.damaged && !verdict.jpegWarned.empty() && jpegStrilesDamaged(tif, verdict.jpegWarned))
    verdict.damaged = true;
  TIFFClose(tif);
  return verdict;
}

inline TiffVerdict readTiffStrictly(const std::string& path, bool rgba) {
  TiffStrictRead how;
  how.rgba = rgba;
  return readTiffStrictly(path, how);
}

// One tile of directory `directory` at (x, y): the tile of every plane, or its RGBA tile with
// stop on error. What libtiff reported while opening the file counts for the first directory.
inline TiffVerdict readTiffTileStrictly(const std::string& path, int directory, uint32_t x, uint32_t y, bool rgba,
                                        const std::function<void(TIFF*)>& prepare = nullptr) {
  TiffVerdict verdict;
  TIFF* tif = detail::openReporting(path, verdict);
  if (!tif) return verdict;
  // The tile loader judges libjpeg's warnings as libtiff passes them on.
  verdict.jpegStriles = false;
  if (directory != 0) {
    verdict.damaged = false;
    verdict.reports.clear();
    if (!TIFFSetDirectory(tif, tdir_t(directory))) verdict.damaged = true;
  }
  if (!verdict.damaged && prepare) prepare(tif);
  uint32_t width = 0, length = 0;
  TIFFGetField(tif, TIFFTAG_TILEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_TILELENGTH, &length);
  if (!verdict.damaged && rgba) {
    std::vector<uint32_t> raster(size_t(width) * length);
    if (!TIFFReadRGBATileExt(tif, x, y, raster.data(), 1)) verdict.damaged = true;
  } else if (!verdict.damaged) {
    uint16_t samples = 1, planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    const tmsize_t size = TIFFTileSize(tif);
    std::vector<uint8_t> buffer(size > 0 ? size_t(size) : 0);
    const int planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    for (int k = 0; k < planes && !verdict.damaged; ++k)
      if (size <= 0 || TIFFReadEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, uint16_t(k)), buffer.data(), size) < 0)
        verdict.damaged = true;
  }
  TIFFClose(tif);
  return verdict;
}

struct JpegVerdict {
  bool damaged = false;  // an error, or a warning other than the harmless ones
  std::string first;     // the text of the first error or counted warning
  int warnings = 0;      // every warning the library gave
  int width = 0, height = 0, components = 0;
  std::vector<uint8_t> samples;  // width x height x components
};

namespace detail {

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf recovery;
  JpegVerdict* verdict;
  char first[JMSG_LENGTH_MAX];
};

inline void jpegNote(j_common_ptr cinfo, const char* text) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  if (!errors->verdict->damaged) std::snprintf(errors->first, sizeof errors->first, "%s", text);
  errors->verdict->damaged = true;
}

[[noreturn]] inline void jpegExit(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  jpegNote(cinfo, text);
  std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->recovery, 1);
}

inline void jpegEmit(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  ++errors->verdict->warnings;
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  if (!QUtils::codec::JPEGWarningIsHarmless(text)) jpegNote(cinfo, text);
}

// Plain values only in this frame: the library may jump back into it.
inline void jpegDecode(jpeg_decompress_struct* cinfo, JpegErrors* errors, FILE* file, const uint8_t* data,
                       size_t size, uint64_t maxPixels) {
  if (setjmp(errors->recovery)) return;
  if (file)
    jpeg_stdio_src(cinfo, file);
  else
    jpeg_mem_src(cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(cinfo, TRUE);
  if (uint64_t(cinfo->image_width) * cinfo->image_height > maxPixels) return;
  jpeg_start_decompress(cinfo);
  JpegVerdict& v = *errors->verdict;
  v.width = int(cinfo->output_width);
  v.height = int(cinfo->output_height);
  v.components = cinfo->output_components;
  v.samples.resize(size_t(v.width) * size_t(v.height) * size_t(v.components));
  while (cinfo->output_scanline < cinfo->output_height) {
    JSAMPROW row = v.samples.data() + size_t(cinfo->output_scanline) * size_t(v.width) * size_t(v.components);
    jpeg_read_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_decompress(cinfo);
}

}  // namespace detail

// From a file or from memory (the library's own sources: its entropy decoder takes other paths
// with other buffers, and so may warn otherwise). Images of more than maxPixels pixels are left
// undecoded (and count as undamaged).
inline JpegVerdict readJpegStrictly(FILE* file, const uint8_t* data, size_t size, uint64_t maxPixels) {
  JpegVerdict verdict;
  jpeg_decompress_struct cinfo{};
  detail::JpegErrors errors{};
  errors.verdict = &verdict;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = detail::jpegExit;
  errors.manager.emit_message = detail::jpegEmit;
  jpeg_create_decompress(&cinfo);
  if (file || size > 0)
    detail::jpegDecode(&cinfo, &errors, file, data, size, maxPixels);
  else
    verdict.damaged = true;
  jpeg_destroy_decompress(&cinfo);
  verdict.first = errors.first;
  return verdict;
}

inline JpegVerdict readJpegStrictly(const uint8_t* data, size_t size, uint64_t maxPixels = uint64_t(1) << 24) {
  return readJpegStrictly(nullptr, data, size, maxPixels);
}

inline JpegVerdict readJpegFileStrictly(const std::string& path, uint64_t maxPixels = uint64_t(1) << 24) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    JpegVerdict verdict;
    verdict.damaged = true;
    return verdict;
  }
  JpegVerdict verdict = readJpegStrictly(file, nullptr, 0, maxPixels);
  std::fclose(file);
  return verdict;
}

inline bool jpegStrilesDamaged(TIFF* tif, const std::vector<int64_t>& warned) {
  const bool all = std::find(warned.begin(), warned.end(), -1) != warned.end();
  const bool tiled = TIFFIsTiled(tif) != 0;
  const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  uint32_t tablesSize = 0;
  void* tables = nullptr;
  std::vector<uint8_t> front;
  if (TIFFGetField(tif, TIFFTAG_JPEGTABLES, &tablesSize, &tables) && tables && tablesSize >= 4) {
    const auto* t = static_cast<const uint8_t*>(tables);
    if (t[0] == 0xFF && t[1] == 0xD8 && t[tablesSize - 2] == 0xFF && t[tablesSize - 1] == 0xD9)
      front.assign(t, t + tablesSize - 2);
  }
  TIFFSizeProc sizeOf = TIFFGetSizeProc(tif);
  const uint64_t fileSize = uint64_t(sizeOf(TIFFClientdata(tif)));
  for (uint32_t i = 0; i < count; ++i) {
    if (!all && std::find(warned.begin(), warned.end(), int64_t(i)) == warned.end()) continue;
    const uint64_t offset = TIFFGetStrileOffset(tif, i);
    const uint64_t held = offset >= fileSize ? 0 : std::min<uint64_t>(TIFFGetStrileByteCount(tif, i), fileSize - offset);
    if (held < 2) continue;
    std::vector<uint8_t> raw(static_cast<size_t>(held));
    const tmsize_t got = tiled ? TIFFReadRawTile(tif, i, raw.data(), tmsize_t(held))
                               : TIFFReadRawStrip(tif, i, raw.data(), tmsize_t(held));
    if (got < 2) continue;
    raw.resize(size_t(got));
    std::vector<uint8_t> stream;
    if (!front.empty() && raw[0] == 0xFF && raw[1] == 0xD8) {
      stream = front;
      stream.insert(stream.end(), raw.begin() + 2, raw.end());
    } else {
      stream = raw;
    }
    if (readJpegStrictly(stream.data(), stream.size()).damaged) return true;
  }
  return false;
}

}  // namespace strictread
