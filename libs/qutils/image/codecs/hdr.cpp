/*
 * Loads Radiance HDR files into an ImgBuffer and saves rows of float RGB in that format. The load
 * functions share loadHDR, which reads the header, checks the size and the remaining data,
 * allocates the target and then decodes the pixels. The savers give saveRows a callback that
 * supplies one row at a time, from a packed array or a pixel buffer. Rows go to a temporary file,
 * which replaces the named one after everything was written and closed without error.
 */
#include "qutils/image/hdr.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

#include "image/codecs/codecsupport.h"
#include "qutils/bufferedstream.h"
#include "qutils/filestream.h"
#include "qutils/image/imageopen.h"
#include "qutils/image/rgbe.h"
#include "qutils/imagestatus.h"
#include "qutils/refbuffer.h"

using QUtils::ErrorChain;
using QUtils::makeImageErrorCode;

namespace {

constexpr int kStreamBuffer = 0x10000;
constexpr uint32_t kReadAccess = 0x80000000u;
constexpr uint32_t kShareRead = 1;
constexpr uint32_t kOpenExisting = 0;
constexpr uint32_t kCreateAnew = 0;
constexpr int kRGBFloatFormat = 203;

ErrorChain openFailure(const char* functionName, int code) {
  // MakeOpenFileError takes no code, so the cause is handed over in errno, set right before the
  // call.
  errno = code;
  return MakeOpenFileError(functionName);
}

constexpr const char* kCutPixels = "Radiance pixel data cut short or invalid";

// Reads the header; a null target stops there.
ErrorChain loadHDR(const char* functionName, const char* name, ImgBuffer* target, IMGINFO* info) {
  PFileStream file;
  int opened = file.openFile(name, kReadAccess, kShareRead, kOpenExisting);
  if (opened != 0) return openFailure(functionName, opened);
  // Declared after file, and so destroyed before it, because it works on that stream.
  PBufferedStream input(0, &file, kStreamBuffer);
  int width = 0, height = 0;
  RGBEHeaderInfo header;
  if (readRGBEHeader(&input, width, height, &header) != 0)
    return QUtils::makeImageError(functionName, target ? 3 : 2, "%s", "Invalid or cut Radiance header");
  // Filled before the pixel checks, so the dimensions are known even if the pixels then fail. The
  // values describe four 32-bit floats per pixel, not the packed form in the file.
  if (info) {
    info->width = width;
    info->height = height;
    info->bits = 32;
    info->channels = 4;
    info->bytesPerPixel = 16;
  }
  if (!target) return ErrorChain();
  if (int size = QUtils::codec::checkImageSize(width, height); size != 0) return makeImageErrorCode(size);
  // Pixel data far too short for the frame end as the decoder would, before the image is
  // allocated: a run-length row takes its 4-byte start and two bytes per run of at most 127
  // samples of each of the 4 components, a flat row 4 bytes a pixel.
  const int64_t flatRow = 4 * int64_t(width), runRow = 4 + 8 * ((int64_t(width) + 126) / 127);
  const int64_t leastBytes = int64_t(height) * std::min(flatRow, runRow);
  const int64_t size = input.getSize(), at = input.tell();
  const uint64_t left = uint64_t(std::max<int64_t>(size - at, 0));
  // A negative size or position means it is unknown, and the check is skipped.
  if (size >= 0 && at >= 0 && QUtils::codec::hopelesslyShort(int64_t(width) * height, left, uint64_t(leastBytes)))
    return QUtils::makeImageError(functionName, 2, "%s", kCutPixels);
  ErrorChain refused = QUtils::allocateImageTarget(functionName, target, width, height);
  if (refused.isError()) return refused;
  if (readRGBEImage(&input, target, width, height) != 0) return QUtils::makeImageError(functionName, 2, "%s", kCutPixels);
  return ErrorChain();
}

// The header every saver writes: program type RGBE, gamma 1, exposure 1.
int writeHeader(PStream* output, int width, int height) {
  RGBEHeaderInfo header{RGBE_VALID_PROGRAMTYPE | RGBE_VALID_GAMMA | RGBE_VALID_EXPOSURE, "RGBE", 1.0f, 1.0f};
  return writeRGBEHeader(output, width, height, &header);
}

// Writes the rows that row(y, buffer) supplies beside the target, then puts the file in place;
// code 7 when any of it did not reach the file, or the code row gave.
template <typename Row>
ErrorChain saveRows(const char* functionName, const char* name, int width, int height, Row row) {
  QUtils::FileReplacement saved;
  if (int failure = BeginImageSave(saved, name)) return openFailure(functionName, failure);
  PFileStream file;
  int created = file.create(saved.tempPath(), kCreateAnew);
  if (created != 0) return openFailure(functionName, created);
  PBufferedStream output(1, &file, kStreamBuffer);
  ErrorChain result;
  if (writeHeader(&output, width, height) != 0) {
    result = makeImageErrorCode(7);
  } else {
    // Stops at the first row that cannot be supplied or written.
    for (int y = 0; y < height && !result.isError(); ++y) {
      const float* pixels = nullptr;
      result = row(y, pixels);
      if (!result.isError() && writeRGBEPixels(&output, pixels, width) != 0) result = makeImageErrorCode(7);
    }
  }
  // Closing comes before the replacement because the last rows may still sit in the buffer; a
  // failed close counts as a failed write.
  bool closed = output.close() == 0;  // closes the file stream too
  // finishSave stands first in the condition so that it runs after failures too, told not to keep
  // the file. Code 7 is set only if no earlier error would be lost.
  if (!QUtils::codec::finishSave(saved, closed && !result.isError()) && !result.isError())
    result = makeImageErrorCode(7);
  return result;
}

}  // namespace

ErrorChain LoadHDRHeader(const char* name, IMGINFO* info) { return loadHDR("LoadHDRHeader", name, nullptr, info); }

ErrorChain LoadHDRFile(const char* name, ImgBuffer* target, IMGINFO* info) {
  if (!target) return makeImageErrorCode(6);
  return loadHDR("LoadHDRFile", name, target, info);
}

ErrorChain SaveHDRFile(const char* name, const IMGINFO* info, const float* pixels) {
  if (!info || !pixels || info->width <= 0 || info->height <= 0) return makeImageErrorCode(6);
  const int width = info->width;
  return saveRows("SaveHDRFile", name, width, info->height, [&](int y, const float*& row) {
    // Points into the caller's packed array of three floats per pixel. The offset is computed in
    // 64 bits, as a large image exceeds the int range.
    row = pixels + static_cast<int64_t>(y) * width * 3;
    return ErrorChain();
  });
}

ErrorChain SaveHDRFile_pb(const char* name, QUtils::PixelBufferInterface* source, int colourChannel, int,
                          int) {
  if (!source) return makeImageErrorCode(6);
  const int width = source->getWidth();
  const int height = source->getHeight();
  if (width <= 0 || height <= 0) return makeImageErrorCode(6);
  // A row takes 12 bytes per pixel, and its byte count is passed as an int below.
  if (width > INT_MAX / 12) return makeImageErrorCode(4);
  QUtils::RefBuffer<float> buffer;
  try {
    buffer.allocate(width * 3);
  } catch (const std::bad_alloc&) {
    return makeImageErrorCode(4);
  }
  ErrorChain result = saveRows("SaveHDRFile_pb", name, width, height, [&](int y, const float*& row) {
    QUtils::ImageRect rect;
    rect.set(0, y, width, y + 1);
    // Fetches a single row; a result of 0 is a failure and ends the save with code 7.
    if (source->getChannelPixels(colourChannel, -1, rect, kRGBFloatFormat, width * 12, buffer.data, 0, 0,
                                 nullptr) == 0) {
      return makeImageErrorCode(7);
    }
    // The same buffer serves every row, which works because saveRows writes each row before asking
    // for the next.
    row = buffer.data;
    return ErrorChain();
  });
  buffer.release();
  return result;
}
