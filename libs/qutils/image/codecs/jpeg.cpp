// JPEG codec on libjpeg (interface 62). Library errors return to a recovery point through the
// error manager; the functions that set one keep only plain values in their frames.
#include "qutils/image/jpeg.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

#include "image/codecs/codecio.h"
#include "image/codecs/codecsupport.h"
#include "image/codecs/jpegscan.h"
#include "image/codecs/rowsink.h"
#include "qutils/image/imageopen.h"
#include "qutils/image/pixelrowreader.h"
#include "qutils/image/writersettings.h"
#include "qutils/imagestatus.h"

using QUtils::ErrorChain;

namespace {

struct RecoveringErrorManager {
  jpeg_error_mgr manager;
  std::jmp_buf recovery;
  void (*libraryEmit)(j_common_ptr, int) = nullptr;
  bool damaged = false;              // the library warned of damaged data
  char damageText[JMSG_LENGTH_MAX];  // the library's text for the first such warning
  char errorText[JMSG_LENGTH_MAX] = "";  // the library's text for the error that ended the work
  // The input, to look at the bytes the library skips before a marker.
  FILE* file = nullptr;
  const unsigned char* data = nullptr;
};

// Keeps the library's message, then returns to the recovery point. Nothing is printed: the
// message becomes the text of the result.
[[noreturn]] void recoverFromError(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<RecoveringErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->errorText);
  std::longjmp(errors->recovery, 1);
}

// Memory source: the whole block is the input buffer; running out of it is an error.
void initMemorySource(j_decompress_ptr) {}

boolean fillMemorySource(j_decompress_ptr cinfo) {
  ERREXIT(cinfo, JERR_INPUT_EMPTY);
  return FALSE;
}

void skipMemorySource(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  if (size_t(count) > src->bytes_in_buffer) ERREXIT(cinfo, JERR_INPUT_EMPTY);
  src->next_input_byte += count;
  src->bytes_in_buffer -= size_t(count);
}

void termMemorySource(j_decompress_ptr) {}

// True when the count bytes the library skipped before the marker it just found are padding.
// They end where the source stands: in the memory block, or in the file before what the
// library's file source holds.
bool skippedBytesArePadding(j_decompress_ptr cinfo, const RecoveringErrorManager& errors) {
  const long count = cinfo->err->msg_parm.i[0];
  if (count <= 0) return false;
  const jpeg_source_mgr* src = cinfo->src;
  if (errors.data) {
    const size_t before = size_t(src->next_input_byte - errors.data);
    return size_t(count) <= before &&
           QUtils::codec::JPEGBytesArePadding(src->next_input_byte - count, size_t(count));
  }
  if (!errors.file) return false;
  return QUtils::codecio::bytesBeforeArePadding(errors.file, int64_t(src->bytes_in_buffer), int64_t(count));
}

// The library reports damaged data (data that end early, corrupt entropy-coded data, bytes out of
// place) only as warnings and goes on with grey or made-up rows; the reader notes the first
// warning that concerns the pixels. Warnings about header fields the library corrects, and
// padding before a marker, are let through. Nothing is printed.
void noteWarning(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  ++cinfo->err->num_warnings;
  auto* errors = reinterpret_cast<RecoveringErrorManager*>(cinfo->err);
  if (errors->damaged) return;
  using QUtils::codec::JPEGWarningKind;
  switch (QUtils::codec::classifyJPEGWarning(cinfo->err->msg_code)) {
    case JPEGWarningKind::kHarmless:
      return;
    case JPEGWarningKind::kSkippedBytes:
      if (!cinfo->is_decompressor ||
          skippedBytesArePadding(reinterpret_cast<j_decompress_ptr>(cinfo), *errors))
        return;
      break;
    case JPEGWarningKind::kDamage:
      break;
  }
  errors->damaged = true;
  (*cinfo->err->format_message)(cinfo, errors->damageText);
}

constexpr int kDamaged = 100;  // decode's result after a warning of damaged data
constexpr int kBadProgression = 101;  // a progressive file whose first scan is not a first DC scan

// The fewest bits the entropy-coded data of the first scan can take: each 8 x 8 block of each of
// its components needs a DC code and an end-of-block code (two bits at least) in a Huffman-coded
// sequential scan, and a DC code (one bit) in the first DC scan of a progressive file. Blocks are
// counted without the padding of interleaved scans. 0 where no bound is known (arithmetic coding;
// a progressive file that starts otherwise is refused before).
uint64_t minimumScanBits(const jpeg_decompress_struct* cinfo) {
  if (cinfo->arith_code) return 0;
  uint64_t bitsPerBlock = 2;
  if (cinfo->progressive_mode) {
    if (cinfo->Ss != 0 || cinfo->Ah != 0) return 0;
    bitsPerBlock = 1;
  }
  int maxH = 1, maxV = 1;
  for (int i = 0; i < cinfo->num_components; ++i) {
    maxH = std::max(maxH, cinfo->comp_info[i].h_samp_factor);
    maxV = std::max(maxV, cinfo->comp_info[i].v_samp_factor);
  }
  auto blocksAlong = [](uint64_t side, int factor, int maxFactor) {
    const uint64_t samples = (side * uint64_t(factor) + uint64_t(maxFactor) - 1) / uint64_t(maxFactor);
    return (samples + 7) / 8;
  };
  uint64_t blocks = 0;
  for (int i = 0; i < cinfo->comps_in_scan; ++i) {
    const jpeg_component_info* c = cinfo->cur_comp_info[i];
    if (!c || c->h_samp_factor < 1 || c->v_samp_factor < 1) return 0;
    blocks += blocksAlong(cinfo->image_width, c->h_samp_factor, maxH) *
              blocksAlong(cinfo->image_height, c->v_samp_factor, maxV);
  }
  return blocks * bitsPerBlock;
}

bool startsBadly(const jpeg_decompress_struct* cinfo) {
  return cinfo->progressive_mode && (cinfo->Ss != 0 || cinfo->Ah != 0);
}

void pointMemorySource(j_decompress_ptr cinfo, const unsigned char* data, size_t size) {
  if (!cinfo->src) {
    cinfo->src = static_cast<jpeg_source_mgr*>(
        (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(jpeg_source_mgr)));
    cinfo->src->init_source = initMemorySource;
    cinfo->src->fill_input_buffer = fillMemorySource;
    cinfo->src->skip_input_data = skipMemorySource;
    cinfo->src->resync_to_restart = jpeg_resync_to_restart;
    cinfo->src->term_source = termMemorySource;
  }
  cinfo->src->next_input_byte = data;
  cinfo->src->bytes_in_buffer = size;
}

// Bytes of input after the first scan's header: the rest of the memory block, or what the source
// holds plus the rest of the file; -1 when a file cannot tell its size.
int64_t remainingInput(const jpeg_decompress_struct* cinfo, FILE* file) {
  const int64_t held = int64_t(cinfo->src->bytes_in_buffer);
  if (!file) return held;
  const int64_t rest = QUtils::codecio::remainingBytes(file);
  return rest < 0 ? -1 : held + rest;
}

struct JpegReadJob {
  const char* function = nullptr;
  FILE* file = nullptr;
  const unsigned char* data = nullptr;
  size_t size = 0;
  bool headerOnly = false;
  ImgBuffer* target = nullptr;
  IMGINFO* info = nullptr;
  int components = 0;  // output components, once decompression started
  ErrorChain refusal;  // the pixel limit's, when it refused the image
};

// 0, a status code, or kDamaged: the rows read before the warning are set.
int decode(jpeg_decompress_struct* cinfo, JpegReadJob& job) {
  auto* errors = reinterpret_cast<RecoveringErrorManager*>(cinfo->err);
  if (setjmp(errors->recovery)) return 3;
  errors->file = job.file;
  errors->data = job.data;
  if (job.file)
    jpeg_stdio_src(cinfo, job.file);
  else
    pointMemorySource(cinfo, job.data, job.size);
  jpeg_read_header(cinfo, TRUE);
  if (job.headerOnly) {
    job.info->width = int32_t(cinfo->image_width);
    job.info->height = int32_t(cinfo->image_height);
    job.info->bits = 128;
    job.info->channels = 4;
    job.info->bytesPerPixel = 16;
    return 0;
  }
  if (int sizeCode = QUtils::codec::checkImageSize(cinfo->image_width, cinfo->image_height)) return sizeCode;
  // Data too short for the frame would only give grey rows, after the image (and for a
  // progressive file the library's coefficients) took all the memory the frame asks for. The
  // answer is the one a source gives when its data runs out.
  const int64_t left = remainingInput(cinfo, job.file);
  if (left >= 0 && uint64_t(left) * 8 < minimumScanBits(cinfo)) {
    if (!job.file) {
      errors->manager.msg_code = JERR_INPUT_EMPTY;
      (*errors->manager.format_message)(reinterpret_cast<j_common_ptr>(cinfo), errors->errorText);
      return 3;
    }
    errors->manager.msg_code = JWRN_JPEG_EOF;
    (*errors->manager.format_message)(reinterpret_cast<j_common_ptr>(cinfo), errors->damageText);
    return kDamaged;
  }
  // A progressive image starts with the DC scan; the library would otherwise read every scan
  // into its coefficients first and only warn.
  if (startsBadly(cinfo)) return kBadProgression;
  // Before the library's whole-image buffers of a multi-scan file are made.
  job.refusal = QUtils::checkImagePixels(job.function, cinfo->image_width, cinfo->image_height);
  if (job.refusal.isError()) return 4;
  jpeg_start_decompress(cinfo);
  if (errors->damaged) return kDamaged;  // the headers, and a multi-scan file, are read here
  int n = cinfo->output_components;
  job.components = n;
  if (n != 1 && n != 3 && n != 4) {
    std::snprintf(errors->errorText, sizeof errors->errorText, "Unsupported number of JPEG components: %d", n);
    return 3;
  }
  JSAMPARRAY row = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                               cinfo->output_width * JDIMENSION(n), 1);
  ImgBuffer* target = job.target;
  int width = int(cinfo->output_width);
  if (int code = QUtils::codec::allocateTarget(job.function, target, width, int(cinfo->output_height), job.refusal))
    return code;
  QUtils::codec::RowSink sink(target);
  while (cinfo->output_scanline < cinfo->output_height) {
    jpeg_read_scanlines(cinfo, row, 1);
    if (errors->damaged) return kDamaged;
    int y = int(cinfo->output_scanline) - 1;
    if (n == 1)
      sink.putGrey(y, row[0], width);
    else if (n == 3)
      sink.putRGB(y, row[0], width);
    else
      sink.putCMYK(y, row[0], width);
  }
  jpeg_finish_decompress(cinfo);  // reads on to the end-of-image marker
  return errors->damaged ? kDamaged : 0;
}

ErrorChain runDecode(JpegReadJob& job) {
  jpeg_decompress_struct cinfo{};
  RecoveringErrorManager errors;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = recoverFromError;
  errors.libraryEmit = errors.manager.emit_message;
  errors.manager.emit_message = noteWarning;
  jpeg_create_decompress(&cinfo);
  int code = decode(&cinfo, job);
  jpeg_destroy_decompress(&cinfo);
  if (job.info && !job.headerOnly && job.components > 0) {
    int n = job.components;
    job.info->width = int32_t(cinfo.image_width);
    job.info->height = int32_t(cinfo.image_height);
    job.info->bits = 8 * n;
    job.info->channels = n;
    job.info->bytesPerPixel = 4 * n;
  }
  if (code == kDamaged) return QUtils::makeImageError(job.function, 2, "%s", errors.damageText);
  if (code == 3 && errors.errorText[0]) return QUtils::makeImageError(job.function, 3, "%s", errors.errorText);
  if (code == kBadProgression)
    return QUtils::makeImageError(job.function, 3, "%s", QUtils::codec::kJPEGBadProgressionText);
  return QUtils::codec::loadResult(code, job.refusal);
}

ErrorChain loadFile(const char* function, const char* name, JpegReadJob& job) {
  job.function = function;
  job.file = OpenImageFileRetrying(name, "rb");
  if (!job.file) return MakeOpenFileError(function);
  ErrorChain result = runDecode(job);
  std::fclose(job.file);
  return result;
}

ErrorChain loadArray(const char* function, const void* data, size_t size, JpegReadJob& job) {
  if (!data || size == 0) return QUtils::makeImageError(function, 4, "Can't read NULL JPEG data");
  job.function = function;
  job.data = static_cast<const unsigned char*>(data);
  job.size = size;
  return runDecode(job);
}

struct JpegWriteJob {
  int width = 0;
  int height = 0;
  int quality = 85;
  const uint32_t* pixels = nullptr;          // packed source
  QUtils::PixelRowReader* reader = nullptr;  // pixel-buffer source
  unsigned char* fetched = nullptr;          // B, G, R row from the reader
  unsigned char* row = nullptr;              // R, G, B row for the library
};

struct WriteErrorManager {
  RecoveringErrorManager base;
  int code;
  int writeError = 0;  // errno of the write the library found failed
};

[[noreturn]] void recoverFromWriteError(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<WriteErrorManager*>(cinfo->err);
  errors->code = cinfo->err->msg_code == JERR_FILE_WRITE ? 7 : 6;
  if (errors->code == 7) errors->writeError = errno;
  (*cinfo->err->format_message)(cinfo, errors->base.errorText);
  std::longjmp(errors->base.recovery, 1);
}

bool fillRow(JpegWriteJob& job, int y) {
  size_t w = size_t(job.width);
  if (job.pixels) {
    const uint32_t* p = job.pixels + size_t(y) * w;
    for (size_t x = 0; x < w; ++x) {
      job.row[3 * x] = uint8_t(p[x] >> 16);
      job.row[3 * x + 1] = uint8_t(p[x] >> 8);
      job.row[3 * x + 2] = uint8_t(p[x]);
    }
    return true;
  }
  if (!job.reader->fetchRow(y, 200, job.fetched, 1)) return false;
  for (size_t x = 0; x < w; ++x) {
    job.row[3 * x] = job.fetched[3 * x + 2];
    job.row[3 * x + 1] = job.fetched[3 * x + 1];
    job.row[3 * x + 2] = job.fetched[3 * x];
  }
  return true;
}

// 0 or a status code: 7 for a failed row fetch or write, 6 for other library errors.
int encode(jpeg_compress_struct* cinfo, WriteErrorManager* errors, FILE* file, JpegWriteJob& job) {
  if (setjmp(errors->base.recovery)) return errors->code;
  jpeg_create_compress(cinfo);
  jpeg_stdio_dest(cinfo, file);
  cinfo->image_width = JDIMENSION(job.width);
  cinfo->image_height = JDIMENSION(job.height);
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, job.quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  for (int y = 0; y < job.height; ++y) {
    if (!fillRow(job, y)) return 7;
    JSAMPROW rows[1] = {job.row};
    jpeg_write_scanlines(cinfo, rows, 1);
  }
  jpeg_finish_compress(cinfo);
  return 0;
}

ErrorChain save(const char* function, const char* name, JpegWriteJob& job) {
  size_t rowBytes = size_t(job.width > 0 ? job.width : 0) * 3;
  job.row = static_cast<unsigned char*>(std::malloc(rowBytes + 1));
  job.fetched = job.reader ? static_cast<unsigned char*>(std::malloc(rowBytes + 1)) : nullptr;
  if (!job.row || (job.reader && !job.fetched)) {
    std::free(job.row);
    std::free(job.fetched);
    return QUtils::makeImageErrorCode(4);
  }
  ErrorChain result;
  QUtils::FileReplacement saved;
  if (FILE* file = OpenImageSaveStream(saved, name)) {
    jpeg_compress_struct cinfo{};
    WriteErrorManager errors;
    errors.code = 6;
    cinfo.err = jpeg_std_error(&errors.base.manager);
    errors.base.manager.error_exit = recoverFromWriteError;
    int code = encode(&cinfo, &errors, file, job);
    jpeg_destroy_compress(&cinfo);
    int commitError = 0;
    if (!QUtils::codec::finishSave(saved, code == 0, &commitError) && code == 0) {
      code = 7;
      errors.writeError = commitError;
    }
    if (code == 7)
      result = QUtils::codec::writeFailure(function, errors.writeError);
    else if (code == 6 && errors.base.errorText[0])
      result = QUtils::makeImageError(function, 6, "%s", errors.base.errorText);
    else
      result = QUtils::makeImageErrorCode(code);
  } else {
    result = MakeOpenFileError(function);
  }
  std::free(job.row);
  std::free(job.fetched);
  return result;
}

struct ScanProbe {
  const uint8_t* tables;
  size_t tablesSize;
  const uint8_t* data;
  size_t held;
  uint64_t total;
};

// Reads the headers up to the first scan.
QUtils::codec::JPEGScanCheck probeScan(jpeg_decompress_struct* cinfo, const ScanProbe& probe) {
  using QUtils::codec::JPEGScanCheck;
  auto* errors = reinterpret_cast<RecoveringErrorManager*>(cinfo->err);
  if (setjmp(errors->recovery)) return JPEGScanCheck::kNoHeader;
  if (probe.tables && probe.tablesSize > 0) {
    pointMemorySource(cinfo, probe.tables, probe.tablesSize);
    jpeg_read_header(cinfo, FALSE);
  }
  pointMemorySource(cinfo, probe.data, probe.held);
  if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return JPEGScanCheck::kNoHeader;
  if (startsBadly(cinfo)) return JPEGScanCheck::kBadProgression;
  const uint64_t used = uint64_t(probe.held - cinfo->src->bytes_in_buffer);
  const uint64_t left = probe.total > used ? probe.total - used : 0;
  if (left * 8 >= minimumScanBits(cinfo)) return JPEGScanCheck::kFits;
  errors->manager.msg_code = JWRN_JPEG_EOF;
  (*errors->manager.format_message)(reinterpret_cast<j_common_ptr>(cinfo), errors->damageText);
  return JPEGScanCheck::kCut;
}

void silentMessage(j_common_ptr) {}

}  // namespace

namespace QUtils::codec {

const char* const kJPEGBadProgressionText = "Progressive JPEG does not start with its DC scan";

JPEGScanCheck checkJPEGScan(const uint8_t* tables, size_t tablesSize, const uint8_t* data, size_t held,
                            uint64_t total, char* cutText) {
  if (!data || held == 0) return JPEGScanCheck::kNoHeader;
  jpeg_decompress_struct cinfo{};
  RecoveringErrorManager errors;
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = recoverFromError;
  errors.manager.output_message = silentMessage;
  errors.libraryEmit = errors.manager.emit_message;
  errors.damageText[0] = '\0';
  jpeg_create_decompress(&cinfo);
  const JPEGScanCheck result = probeScan(&cinfo, ScanProbe{tables, tablesSize, data, held, total});
  jpeg_destroy_decompress(&cinfo);
  static_assert(kJPEGCutTextBytes == JMSG_LENGTH_MAX);
  if (result == JPEGScanCheck::kCut && cutText) std::memcpy(cutText, errors.damageText, kJPEGCutTextBytes);
  return result;
}

void formatJPEGCutText(char* cutText) {
  jpeg_error_mgr errors;
  jpeg_common_struct common{};
  common.err = jpeg_std_error(&errors);
  errors.msg_code = JWRN_JPEG_EOF;
  (*errors.format_message)(&common, cutText);
}

JPEGWarningKind classifyJPEGWarning(int msgCode) {
  switch (msgCode) {
    // Header fields the library replaces and decodes on: a JFIF version it does not know, an
    // Adobe colour transform it takes for YCbCr, a sequential scan's spectral selection or
    // successive approximation (a sequential scan always holds every coefficient).
    case JWRN_JFIF_MAJOR:
    case JWRN_ADOBE_XFORM:
    case JWRN_NOT_SEQUENTIAL:
      return JPEGWarningKind::kHarmless;
    case JWRN_EXTRANEOUS_DATA:
      return JPEGWarningKind::kSkippedBytes;
    default:
      // Corrupt entropy-coded data, data that end early, markers out of place, an inconsistent
      // progression, and whatever else the library warns of.
      return JPEGWarningKind::kDamage;
  }
}

bool JPEGBytesArePadding(const uint8_t* bytes, size_t count) {
  if (count == 0) return false;
  const uint8_t fill = bytes[0];
  if (fill != 0x00 && fill != 0xFF) return false;
  for (size_t i = 1; i < count; ++i)
    if (bytes[i] != fill) return false;
  return true;
}

bool JPEGWarningIsHarmless(const char* text) {
  // The texts of the harmless kinds: each template up to its first argument.
  static const int kHarmlessCodes[] = {JWRN_JFIF_MAJOR, JWRN_ADOBE_XFORM, JWRN_NOT_SEQUENTIAL};
  jpeg_error_mgr errors;
  jpeg_std_error(&errors);
  for (int messageCode : kHarmlessCodes) {
    const char* format = errors.jpeg_message_table[messageCode];
    const char* argument = std::strchr(format, '%');
    const size_t fixed = argument ? size_t(argument - format) : std::strlen(format);
    if (std::strncmp(text, format, fixed) == 0 && (argument || text[fixed] == '\0')) return true;
  }
  return false;
}

}  // namespace QUtils::codec

ErrorChain LoadJPGHeader(const char* name, IMGINFO* info) {
  JpegReadJob job;
  job.headerOnly = true;
  job.info = info;
  return loadFile("LoadJPGHeader", name, job);
}

ErrorChain LoadJPGArrayHeader(const void* data, size_t size, IMGINFO* info) {
  JpegReadJob job;
  job.headerOnly = true;
  job.info = info;
  return loadArray("LoadJPGArrayHeader", data, size, job);
}

ErrorChain LoadJPGFile(const char* name, ImgBuffer* target, IMGINFO* info) {
  JpegReadJob job;
  job.target = target;
  job.info = info;
  return loadFile("LoadJPGFile", name, job);
}

ErrorChain LoadJPGArray(const void* data, size_t size, ImgBuffer* target, IMGINFO* info) {
  JpegReadJob job;
  job.target = target;
  job.info = info;
  return loadArray("LoadJPGArray", data, size, job);
}

ErrorChain SaveJPGFile(const char* name, const IMGINFO* info, const uint32_t* pixels) {
  if (!info || !pixels) return QUtils::makeImageErrorCode(6);
  JpegWriteJob job;
  job.width = info->width;
  job.height = info->height;
  job.pixels = pixels;
  return save("SaveJPGFile", name, job);
}

ErrorChain SaveJPGFile_pb(const char* name, QUtils::PixelBufferInterface* source, int colourChannel, int,
                          int flags) {
  if (!source) return QUtils::makeImageErrorCode(6);
  QUtils::PixelRowReader reader(source, colourChannel, -1, flags);
  JpegWriteJob job;
  job.width = reader.width();
  job.height = reader.height();
  job.quality = QUtils::ImageWriterSettings::jpegQuality();
  job.reader = &reader;
  return save("SaveJPGFile_pb", name, job);
}
