// The outside libraries' own strict verdict on a file, for the tests and fuzz targets that hold
// the loaders to it: libtiff reading every strip or tile (or its RGBA reader) with stop on error,
// every error and every warning it reports counted (but the warnings the loaders let through);
// libjpeg decoding every scan line, its warnings about the pixels counted (skipped bytes unless
// they are padding); libpng reading every row of the chunks the pixels come from, with a CRC
// error in any of them fatal. Header-only: the fuzz targets link the
// library alone.
#pragma once

#include <algorithm>
#include <csetjmp>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// After <cstdio> and <cstddef>: libjpeg's header needs FILE and size_t.
#include <jpeglib.h>
#include <png.h>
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
    // Reading the level's directory is directory reading, as for the first.
    verdict.decoding = false;
    if (!TIFFSetDirectory(tif, tdir_t(directory))) verdict.damaged = true;
    verdict.decoding = true;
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
  bool damaged = false;  // an error, or a warning about the pixels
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
  // The whole input, and the file it is read from (null for memory), to find skipped bytes.
  const uint8_t* input = nullptr;
  size_t inputSize = 0;
  FILE* file = nullptr;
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

// Bytes skipped before a marker end where the source stands: its offset in the input is what the
// source has taken from the input less what it still holds.
inline bool jpegSkippedPadding(j_common_ptr cinfo, const JpegErrors& errors) {
  const jpeg_source_mgr* src = reinterpret_cast<j_decompress_ptr>(cinfo)->src;
  const long count = cinfo->err->msg_parm.i[0];
  const int64_t end = errors.file ? int64_t(std::ftell(errors.file)) - int64_t(src->bytes_in_buffer)
                                  : int64_t(src->next_input_byte - errors.input);
  if (!errors.input || count <= 0 || end < count || end > int64_t(errors.inputSize)) return false;
  return QUtils::codec::JPEGBytesArePadding(errors.input + (end - count), size_t(count));
}

inline void jpegEmit(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  ++errors->verdict->warnings;
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  using QUtils::codec::JPEGWarningKind;
  const JPEGWarningKind kind = QUtils::codec::classifyJPEGWarning(cinfo->err->msg_code);
  if (kind == JPEGWarningKind::kDamage || (kind == JPEGWarningKind::kSkippedBytes && !jpegSkippedPadding(cinfo, *errors)))
    jpegNote(cinfo, text);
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
// with other buffers, and so may warn otherwise); input holds the bytes of either. Images of more
// than maxPixels pixels are left undecoded (and count as undamaged).
inline JpegVerdict readJpegStrictly(FILE* file, const uint8_t* input, size_t size, uint64_t maxPixels) {
  JpegVerdict verdict;
  jpeg_decompress_struct cinfo{};
  detail::JpegErrors errors{};
  errors.verdict = &verdict;
  errors.input = input;
  errors.inputSize = size;
  errors.file = file;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = detail::jpegExit;
  errors.manager.emit_message = detail::jpegEmit;
  jpeg_create_decompress(&cinfo);
  if (file || size > 0)
    detail::jpegDecode(&cinfo, &errors, file, input, size, maxPixels);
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
  JpegVerdict verdict;
  if (!file) {
    verdict.damaged = true;
    return verdict;
  }
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  std::rewind(file);
  verdict = readJpegStrictly(file, bytes.data(), bytes.size(), maxPixels);
  std::fclose(file);
  return verdict;
}

struct PngVerdict {
  bool damaged = false;  // libpng stopped with an error
  std::string error;     // its text
  int width = 0, height = 0;
  size_t rowBytes = 0;
  std::vector<uint8_t> rows;  // after packing and expansion
};

namespace detail {

inline uint32_t pngBE32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The chunks the pixels come from, every byte as it was: the critical chunks, and the first
// transparency chunk before the image data of an image without an alpha channel (and, as
// libpng refuses them, chunks before the header and chunks whose type is no name). The bytes
// from a chunk that runs past the end on are kept as they are.
inline std::vector<uint8_t> pixelChunks(const uint8_t* data, size_t size) {
  if (size < 8) return std::vector<uint8_t>(data, data + size);
  std::vector<uint8_t> out(data, data + 8);
  size_t at = 8;
  int colourType = -1;
  bool seenImage = false, seenTransparency = false;
  while (at + 12 <= size) {
    const uint64_t length = pngBE32(data + at);
    if (length > size - at - 12) break;
    const uint8_t* type = data + at + 4;
    const size_t whole = size_t(length) + 12;
    bool named = true;  // libpng refuses a chunk whose type is not four letters
    for (int i = 0; i < 4; ++i) named &= (type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z');
    bool keep = !named || (type[0] & 0x20) == 0 || colourType < 0;  // critical, or before the header
    if (std::memcmp(type, "IHDR", 4) == 0 && length >= 10 && colourType < 0) colourType = data[at + 8 + 9];
    if (std::memcmp(type, "IDAT", 4) == 0) seenImage = true;
    if (std::memcmp(type, "tRNS", 4) == 0) {
      keep = !seenImage && !seenTransparency && (colourType == 0 || colourType == 2 || colourType == 3);
      seenTransparency = true;
    }
    if (keep) out.insert(out.end(), data + at, data + at + whole);
    at += whole;
  }
  out.insert(out.end(), data + at, data + size);
  return out;
}

struct PngSource {
  const std::vector<uint8_t>* bytes;
  size_t at;
};

inline void pngRead(png_structp png, png_bytep destination, size_t count) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (count > source->bytes->size() - source->at) png_error(png, "Read Error");
  std::memcpy(destination, source->bytes->data() + source->at, count);
  source->at += count;
}

[[noreturn]] inline void pngError(png_structp png, png_const_charp message) {
  auto* verdict = static_cast<PngVerdict*>(png_get_error_ptr(png));
  verdict->damaged = true;
  verdict->error = message ? message : "";
  png_longjmp(png, 1);
}

inline void pngWarning(png_structp, png_const_charp) {}

inline void pngDecode(png_structp png, png_infop info, PngVerdict* verdict, uint64_t maxPixels) {
  if (setjmp(png_jmpbuf(png))) return;
  png_read_info(png, info);
  if (uint64_t(png_get_image_width(png, info)) * png_get_image_height(png, info) > maxPixels) return;
  png_set_packing(png);
  png_set_expand(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  verdict->width = int(png_get_image_width(png, info));
  verdict->height = int(png_get_image_height(png, info));
  verdict->rowBytes = png_get_rowbytes(png, info);
  verdict->rows.assign(verdict->rowBytes * size_t(verdict->height), 0);
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < verdict->height; ++y) png_read_row(png, verdict->rows.data() + verdict->rowBytes * size_t(y), nullptr);
  png_read_end(png, nullptr);
}

}  // namespace detail

// The bytes of a PNG file, signature included. Images of more than maxPixels pixels are left
// undecoded (and count as undamaged).
inline PngVerdict readPngStrictly(const uint8_t* data, size_t size, uint64_t maxPixels = uint64_t(1) << 24) {
  PngVerdict verdict;
  const std::vector<uint8_t> kept = detail::pixelChunks(data, size);
  if (kept.size() < 8 || png_sig_cmp(kept.data(), 0, 8) != 0) {
    verdict.damaged = true;
    verdict.error = "Not a PNG file";
    return verdict;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &verdict, detail::pngError, detail::pngWarning);
  png_infop info = png_create_info_struct(png);
  png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
  detail::PngSource source{&kept, 8};
  png_set_read_fn(png, &source, detail::pngRead);
  png_set_sig_bytes(png, 8);
  detail::pngDecode(png, info, &verdict, maxPixels);
  png_destroy_read_struct(&png, &info, nullptr);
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
