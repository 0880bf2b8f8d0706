// PNG codec on libpng. Every function that sets a recovery point keeps only plain values in its
// frame; what must be freed after a library error lives in a job record owned by the caller.
#include "qutils/image/png.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/codecs/codecio.h"
#include "image/codecs/codecsupport.h"
#include "image/codecs/rowsink.h"
#include "qutils/image/imageopen.h"
#include "qutils/image/pixelrowreader.h"
#include "qutils/image/writersettings.h"
#include "qutils/imagestatus.h"
#include "qutils/bufstream.h"

using QUtils::ErrorChain;

namespace QUtils {

// libpng read callback over a byte stream; a failed or short read raises a libpng error.
void pngReadFromStream(png_structp png, png_bytep destination, size_t count);

void pngReadFromStream(png_structp png, png_bytep destination, size_t count) {
  auto* stream = static_cast<PStream*>(png_get_io_ptr(png));
  if (!stream) return;
  int got = 0;
  if (count > size_t(INT32_MAX) || stream->read(destination, int(count), got) != 0 || size_t(got) != count)
    png_error(png, "Read Error");
}

}  // namespace QUtils

namespace {

constexpr size_t kSignatureBytes = 8;

struct PngReadJob {
  bool headerOnly = false;
  ImgBuffer* target = nullptr;
  IMGINFO* info = nullptr;
  unsigned char* rows = nullptr;  // one row, or the whole image when interlaced
  const char* function = nullptr;
  ErrorChain refusal;  // the pixel limit's, when it refused the image
  FILE* file = nullptr;
  PStream* stream = nullptr;
  png_infop pngInfo = nullptr;
  bool rowsRead = false;    // the image is read; what follows it feeds no pixel
  bool damaged = false;     // a chunk the pixels use was damaged
  char reason[256] = "";    // libpng's text, or the reader's own, for a refusal
};

void keepReason(PngReadJob& job, const char* text) {
  std::snprintf(job.reason, sizeof job.reason, "%s", text ? text : "");
}

// libpng's errors end the read at its recovery point; nothing is printed.
[[noreturn]] void recordError(png_structp png, png_const_charp message) {
  keepReason(*static_cast<PngReadJob*>(png_get_error_ptr(png)), message);
  png_longjmp(png, 1);
}

// A chunk whose bytes fail their CRC is dropped with a warning. The image loader cannot do
// without a transparency chunk it would apply (not one after the image data, nor one after a
// first); every other warning concerns what the loader does not use and is dropped unseen.
void recordWarning(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngReadJob*>(png_get_error_ptr(png));
  constexpr png_uint_32 kTransparency = 0x74524E53;  // tRNS
  if (job->headerOnly || job->rowsRead || png_get_io_chunk_type(png) != kTransparency ||
      (png_get_io_state(png) & PNG_IO_MASK_LOC) != PNG_IO_CHUNK_CRC || png_get_valid(png, job->pngInfo, PNG_INFO_tRNS))
    return;
  if (png_get_color_type(png, job->pngInfo) & PNG_COLOR_MASK_ALPHA) return;
  job->damaged = true;
  keepReason(*job, message);
  png_longjmp(png, 1);
}

// The most bytes one byte of zlib data can inflate to, and a margin for the stream's own bytes.
constexpr uint64_t kInflateBound = 1032;
constexpr uint64_t kInflateMargin = 64 * 1024;

// Bytes of input left after the header; -1 when unknown.
int64_t remainingInput(const PngReadJob& job) {
  if (job.file) return QUtils::codecio::remainingBytes(job.file);
  if (!job.stream) return -1;
  const int64_t size = job.stream->getSize(), at = job.stream->tell();
  return size < 0 || at < 0 ? -1 : (size > at ? size - at : 0);
}

int channelsOfColourType(int colourType) {
  switch (colourType) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 0;
  }
}

// The header as the loaders report it.
void describe(IMGINFO* info, png_uint_32 width, png_uint_32 height, int depth, int channels) {
  info->width = int32_t(width);
  info->height = int32_t(height);
  info->bits = depth * channels;
  info->channels = channels;
  info->bytesPerPixel = depth * channels / 8;
}

inline float sample16(const unsigned char* p) { return float((p[0] << 8) | p[1]) / 65535.0f; }

void deliverRow(ImgBuffer* target, QUtils::codec::RowSink& sink, int y, const unsigned char* p, png_uint_32 width,
                int channels, bool wide) {
  int x = 0, w = int(width);
  if (wide) {
    for (; x < w; ++x, p += 2 * channels) {
      switch (channels) {
        case 1: { float v = sample16(p); target->setPixelFloat(x, y, v, v, v, 1.0f); break; }
        case 2: { float v = sample16(p); target->setPixelFloat(x, y, v, v, v, sample16(p + 2)); break; }
        case 3: target->setPixelFloat(x, y, sample16(p), sample16(p + 2), sample16(p + 4), 1.0f); break;
        default: target->setPixelFloat(x, y, sample16(p), sample16(p + 2), sample16(p + 4), sample16(p + 6)); break;
      }
    }
    return;
  }
  switch (channels) {
    case 1:
      sink.putGrey(y, p, w);
      break;
    case 2:
      for (; x < w; ++x, p += 2) target->setPixelRGB(x, y, (uint32_t(p[1]) << 24) | (uint32_t(p[0]) * 0x010101u));
      break;
    case 3:
      sink.putRGB(y, p, w);
      break;
    default:
      for (; x < w; ++x, p += 4)
        target->setPixelRGB(x, y, (uint32_t(p[3]) << 24) | (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]);
      break;
  }
}

// Reads from after the signature; 0 or a status code.
int readAfterSignature(png_structp png, png_infop info, PngReadJob& job) {
  if (setjmp(png_jmpbuf(png))) return job.damaged ? 2 : 3;
  png_set_sig_bytes(png, int(kSignatureBytes));
  // Side data is never inflated or kept: every chunk but the header, palette, transparency, image
  // data and end (text, profiles, Exif, unknown chunks) is skipped, its CRC still checked.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_read_info(png, info);
  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  if (job.headerOnly) {
    int channels = channelsOfColourType(png_get_color_type(png, info));
    if (!channels) {
      std::snprintf(job.reason, sizeof job.reason, "PNG colour type %d is not supported", png_get_color_type(png, info));
      return 5;
    }
    describe(job.info, width, height, png_get_bit_depth(png, info), channels);
    return 0;
  }
  const uint64_t fileBits = uint64_t(png_get_bit_depth(png, info)) * png_get_channels(png, info);
  png_set_packing(png);
  png_set_expand(png);
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  int channels = channelsOfColourType(png_get_color_type(png, info));
  int depth = png_get_bit_depth(png, info);
  if (!channels || int(png_get_channels(png, info)) != channels) {
    std::snprintf(job.reason, sizeof job.reason, "PNG colour type %d is not supported", png_get_color_type(png, info));
    return 5;
  }
  if (int sizeCode = QUtils::codec::checkImageSize(width, height)) return sizeCode;
  // Image data far too short for the frame end as they would in the decoder, before the image is
  // allocated: every row holds its pixels' bits.
  const uint64_t rawBytes = uint64_t(height) * ((uint64_t(width) * fileBits + 7) / 8);
  const int64_t left = remainingInput(job);
  const uint64_t inflated = uint64_t(left) * kInflateBound + kInflateMargin;
  if (left >= 0 && QUtils::codec::hopelesslyShort(int64_t(width) * height, inflated, rawBytes)) {
    keepReason(job, "Not enough image data");  // libpng's text when the data run out
    return 3;
  }
  ImgBuffer* target = job.target;
  if (int code = QUtils::codec::allocateTarget(job.function, target, int(width), int(height), job.refusal)) return code;
  QUtils::codec::RowSink sink(target);
  size_t rowBytes = png_get_rowbytes(png, info);
  size_t rowCount = passes > 1 ? size_t(height) : 1;
  job.rows = static_cast<unsigned char*>(std::malloc(rowBytes * rowCount));
  if (!job.rows) return 4;
  if (passes > 1) {
    // Interlaced rows are complete only after the last pass: read the whole image first.
    for (int pass = 0; pass < passes; ++pass)
      for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, job.rows + rowBytes * y, nullptr);
    for (png_uint_32 y = 0; y < height; ++y)
      deliverRow(target, sink, int(y), job.rows + rowBytes * y, width, channels, depth == 16);
  } else {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(png, job.rows, nullptr);
      deliverRow(target, sink, int(y), job.rows, width, channels, depth == 16);
    }
  }
  job.rowsRead = true;
  png_read_end(png, nullptr);
  if (job.info) describe(job.info, width, height, depth, channels);
  return 0;
}

// Creates the read structures over a file or a stream and runs the job; 0 or a status code.
int runRead(FILE* file, PStream* stream, PngReadJob& job) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, recordError, recordWarning);
  if (!png) {
    keepReason(job, "Can't create the PNG read structure");
    return 6;
  }
  png_infop info = png_create_info_struct(png);
  png_infop endInfo = info ? png_create_info_struct(png) : nullptr;
  if (!endInfo) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    keepReason(job, "Can't create the PNG info structures");
    return 6;
  }
  job.pngInfo = info;
  job.file = file;
  job.stream = stream;
  if (file)
    png_init_io(png, file);
  else
    png_set_read_fn(png, stream, QUtils::pngReadFromStream);
  int code = readAfterSignature(png, info, job);
  png_destroy_read_struct(&png, &info, &endInfo);
  std::free(job.rows);
  job.rows = nullptr;
  return code;
}

// libpng's text for data without the signature.
constexpr const char* kNotPNG = "Not a PNG file";

// A read's status with its cause: the pixel limit's refusal, libpng's text or the reader's own.
ErrorChain readResult(int code, const PngReadJob& job) {
  if (code == 0 || (code == 4 && job.refusal.isError())) return QUtils::codec::loadResult(code, job.refusal);
  if (job.reason[0]) return QUtils::makeImageError(job.function, code, "%s", job.reason);
  return QUtils::makeImageErrorCode(code);
}

ErrorChain loadFile(const char* function, const char* name, PngReadJob& job) {
  FILE* file = OpenImageFileRetrying(name, "rb");
  if (!file) return MakeOpenFileError(function);
  unsigned char signature[kSignatureBytes];
  int code = 3;
  job.function = function;
  if (std::fread(signature, 1, kSignatureBytes, file) == kSignatureBytes &&
      png_sig_cmp(signature, 0, kSignatureBytes) == 0)
    code = runRead(file, nullptr, job);
  else
    keepReason(job, kNotPNG);
  std::fclose(file);
  return readResult(code, job);
}

ErrorChain loadArray(const char* function, const void* data, size_t size, PngReadJob& job) {
  if (!data || size == 0) return QUtils::makeImageError(function, 4, "Can't read NULL PNG data");
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (size < kSignatureBytes || png_sig_cmp(const_cast<unsigned char*>(bytes), 0, kSignatureBytes) != 0)
    return QUtils::makeImageError(function, 3, "%s", kNotPNG);
  PBufStream stream;
  stream.setBuffer(const_cast<unsigned char*>(bytes) + kSignatureBytes, int64_t(size - kSignatureBytes));
  job.function = function;
  return readResult(runRead(nullptr, &stream, job), job);
}

struct PngWriteJob {
  FILE* file = nullptr;
  int writeError = 0;  // errno of the first failed write
  // Packed source
  const IMGINFO* info = nullptr;
  const uint32_t* pixels = nullptr;
  // Pixel-buffer source
  QUtils::PixelRowReader* reader = nullptr;
  bool withAlpha = false;
  int depth = 8;
  unsigned char* row = nullptr;
  char reason[256] = "";  // libpng's text for the error that ended the write
};

[[noreturn]] void recordWriteError(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngWriteJob*>(png_get_error_ptr(png));
  std::snprintf(job->reason, sizeof job->reason, "%s", message ? message : "");
  png_longjmp(png, 1);
}

void ignoreWriteWarning(png_structp, png_const_charp) {}

void swapSampleBytes(unsigned char* p, size_t bytes) {
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    unsigned char t = p[i];
    p[i] = p[i + 1];
    p[i + 1] = t;
  }
}

// libpng's output to the C stream, keeping the system error of a failed write.
void writeToFile(png_structp png, png_bytep data, size_t count) {
  auto* job = static_cast<PngWriteJob*>(png_get_io_ptr(png));
  if (std::fwrite(data, 1, count, job->file) != count) {
    if (job->writeError == 0) job->writeError = errno ? errno : EIO;
    png_error(png, "Write Error");
  }
}

void flushFile(png_structp png) { std::fflush(static_cast<PngWriteJob*>(png_get_io_ptr(png))->file); }

// Writes the whole file; 0 or a status code (6 for a libpng error).
int writeImage(png_structp png, png_infop info, PngWriteJob& job) {
  if (setjmp(png_jmpbuf(png))) return 6;
  png_set_write_fn(png, &job, writeToFile, flushFile);
  if (job.pixels) {
    png_uint_32 width = png_uint_32(job.info->width), height = png_uint_32(job.info->height);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_bgr(png);
    png_write_info(png, info);
    for (png_uint_32 y = 0; y < height; ++y)
      png_write_row(png, reinterpret_cast<png_const_bytep>(job.pixels + size_t(y) * width));
    png_write_end(png, info);
    return 0;
  }
  png_set_compression_level(png, QUtils::ImageWriterSettings::pngCompressionLevel());
  int width = job.reader->width(), height = job.reader->height();
  int channels = job.withAlpha ? 4 : 3;
  png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), job.depth,
               job.withAlpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_bgr(png);
  png_write_info(png, info);
  size_t rowBytes = size_t(job.depth / 8) * channels * size_t(width);
  job.row = static_cast<unsigned char*>(std::malloc(rowBytes));
  if (!job.row) return 4;
  int format = job.depth == 16 ? (job.withAlpha ? 301 : 201) : (job.withAlpha ? 300 : 200);
  for (int y = 0; y < height; ++y) {
    if (!job.reader->fetchRow(y, format, job.row, 1)) return 7;
    if (job.depth == 16) swapSampleBytes(job.row, rowBytes);  // PNG samples are big-endian
    png_write_row(png, job.row);
  }
  png_write_end(png, info);
  return 0;
}

ErrorChain save(const char* function, const char* name, PngWriteJob& job) {
  QUtils::FileReplacement saved;
  FILE* file = OpenImageSaveStream(saved, name);
  if (!file) return MakeOpenFileError(function);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, recordWriteError, ignoreWriteWarning);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  int code = 6;
  job.file = file;
  if (info) code = writeImage(png, info, job);
  if (code == 6 && (job.writeError || std::ferror(file))) code = 7;  // libpng's own error for a failed write
  if (png) png_destroy_write_struct(&png, info ? &info : nullptr);
  std::free(job.row);
  job.row = nullptr;
  int commitError = 0;
  if (!QUtils::codec::finishSave(saved, code == 0, &commitError) && code == 0) {
    code = 7;
    job.writeError = commitError;
  }
  if (code == 7) return QUtils::codec::writeFailure(function, job.writeError);
  if (code == 6 && job.reason[0]) return QUtils::makeImageError(function, 6, "%s", job.reason);
  return QUtils::makeImageErrorCode(code);
}

}  // namespace

ErrorChain LoadPNGHeader(const char* name, IMGINFO* info) {
  PngReadJob job;
  job.headerOnly = true;
  job.info = info;
  return loadFile("LoadPNGHeader", name, job);
}

ErrorChain LoadPNGArrayHeader(const void* data, size_t size, IMGINFO* info) {
  PngReadJob job;
  job.headerOnly = true;
  job.info = info;
  return loadArray("LoadPNGArrayHeader", data, size, job);
}

ErrorChain LoadPNGFile(const char* name, ImgBuffer* target, IMGINFO* info) {
  PngReadJob job;
  job.target = target;
  job.info = info;
  return loadFile("LoadPNGFile", name, job);
}

ErrorChain LoadPNGArray(const void* data, size_t size, ImgBuffer* target, IMGINFO* info) {
  PngReadJob job;
  job.target = target;
  job.info = info;
  return loadArray("LoadPNGArray", data, size, job);
}

ErrorChain SavePNGFile(const char* name, const IMGINFO* info, const uint32_t* pixels) {
  if (!info || !pixels) return QUtils::makeImageErrorCode(6);
  PngWriteJob job;
  job.info = info;
  job.pixels = pixels;
  return save("SavePNGFile", name, job);
}

ErrorChain SavePNGFile_pb(const char* name, QUtils::PixelBufferInterface* source, int colourChannel,
                          int alphaChannel, int flags) {
  if (!source) return QUtils::makeImageErrorCode(6);
  QUtils::PixelRowReader reader(source, colourChannel, alphaChannel, flags);
  PngWriteJob job;
  job.reader = &reader;
  job.withAlpha = alphaChannel >= 0;
  job.depth = QUtils::ImageWriterSettings::pngBitsPerChannel() == 16 ? 16 : 8;
  return save("SavePNGFile_pb", name, job);
}
