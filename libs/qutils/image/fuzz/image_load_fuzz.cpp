// Feeds bytes to the loaders by file name (named .png, .jpg or without a known extension, by the
// first byte) and to the memory-block loaders. Any result code is fine; crashes and leaks are not,
// nor a JPEG or PNG load that disagrees with the library's strict read of the same bytes from the
// same kind of source: a load that succeeds where the strict read reports damage to the pixels,
// or a refusal (other than for memory or an unsupported layout) where it decodes them without
// one.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cappedimage.h"
#include "fuzzfiles.h"
#include "qutils/image/gray8bit.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/jpeg.h"
#include "qutils/image/loaders.h"
#include "qutils/image/png.h"
#include "image/tests/strictreads.h"

namespace {

// Outside budget mode, keeps decoding of tiny inputs that claim huge images out of the run: such
// sizes are refused by the sink instead of being decoded.
constexpr int64_t kMaxFuzzPixels = 1 << 22;

class BoundedGrey : public Gray8bit {
 public:
  bool allocate() override {
    if (!Fuzz::budgetMode() && int64_t(width) * height > kMaxFuzzPixels) return false;
    return Gray8bit::allocate();
  }
};

using BoundedFloat = Fuzz::BoundedFloat<kMaxFuzzPixels>;

// Progressive JPEGs keep whole-image coefficient buffers inside the library; skip claimed sizes
// beyond the bound before any decoder runs.
bool claimsHugeImage(const uint8_t* data, size_t size) {
  IMGINFO info{};
  if (LoadJPGArrayHeader(data, size, &info).getErrorCode(0) == 0)
    return int64_t(info.width) * info.height > kMaxFuzzPixels;
  if (size >= 24 && data[0] == 0x89 && data[1] == 'P') {
    uint32_t w = uint32_t(data[16]) << 24 | uint32_t(data[17]) << 16 | uint32_t(data[18]) << 8 | data[19];
    uint32_t h = uint32_t(data[20]) << 24 | uint32_t(data[21]) << 16 | uint32_t(data[22]) << 8 | data[23];
    return uint64_t(w) * h > uint64_t(kMaxFuzzPixels);
  }
  return false;
}

// The strict reads decode images of at most this many pixels.
constexpr uint64_t kStrictPixels = uint64_t(1) << 21;

// Codes that say nothing of the data: memory (the pixel limit, the sink), an unsupported layout
// and the library's set-up.
bool refusedForAnotherReason(int code) { return code == 4 || code == 5 || code == 6; }

void checkJpeg(const QUtils::ErrorChain& result, const strictread::JpegVerdict& strict) {
  const int code = result.getErrorCode(0);
  if (code == 0 && strict.damaged) __builtin_trap();
  const bool decoded = !strict.samples.empty() && (strict.components == 1 || strict.components == 3 ||
                                                    strict.components == 4);
  if (code != 0 && !refusedForAnotherReason(code) && !strict.damaged && decoded) __builtin_trap();
}

void checkPng(const QUtils::ErrorChain& result, const strictread::PngVerdict& strict) {
  const int code = result.getErrorCode(0);
  if (code == 0 && strict.damaged) __builtin_trap();
  if (code != 0 && !refusedForAnotherReason(code) && !strict.damaged && !strict.rows.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || (!Fuzz::budgetMode() && claimsHugeImage(data + 1, size - 1))) return 0;
  static const char* const suffixes[] = {".png", ".jpg", ".bin"};
  static const std::string base = Fuzz::scratchName("image_fuzz");
  std::string name = base + suffixes[data[0] % 3];
  if (Fuzz::writeScratch(name, data + 1, size - 1)) {
    BoundedGrey grey;
    IMGINFO info{};
    LoadImageFileSimple(name.c_str(), &grey, &info);
    LoadImageHeader(name.c_str(), &info);
    BoundedFloat image;
    if (data[0] % 3 == 1)
      checkJpeg(LoadJPGFile(name.c_str(), &image, &info), strictread::readJpegFileStrictly(name, kStrictPixels));
    std::remove(name.c_str());
  }
  BoundedFloat image;
  IMGINFO info{};
  checkPng(LoadPNGArray(data + 1, size - 1, &image, &info), strictread::readPngStrictly(data + 1, size - 1, kStrictPixels));
  LoadPNGArrayHeader(data + 1, size - 1, &info);
  checkJpeg(LoadJPGArray(data + 1, size - 1, &image, &info), strictread::readJpegStrictly(data + 1, size - 1, kStrictPixels));
  return 0;
}
