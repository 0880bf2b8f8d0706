// Feeds bytes, written as a temporary .tif, to the TIFF header reader and loader. Any result code
// is fine; crashes, leaks and hangs are not.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "cappedimage.h"
#include "fuzzfiles.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/imageopen.h"
#include "qutils/image/tiff.h"

namespace {

// Outside budget mode, files that claim huge images are not decoded: their sizes are refused by
// the sink.
constexpr int64_t kMaxFuzzPixels = 1 << 22;

using BoundedFloat = Fuzz::BoundedFloat<kMaxFuzzPixels>;

void noWait(unsigned) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QUtils::setImageRetrySleeper(noWait);
  static const std::string name = Fuzz::scratchName("tiff_fuzz", ".tif");
  if (!Fuzz::writeScratch(name, data, size)) return 0;
  IMGINFO info{};
  // The RGBA fallback allocates its raster before asking the sink: skip huge claimed sizes.
  if (LoadTIFHeader(name.c_str(), &info).getErrorCode(0) == 0 &&
      (Fuzz::budgetMode() || int64_t(info.width) * info.height <= kMaxFuzzPixels)) {
    BoundedFloat image;
    LoadTIFFile(name.c_str(), &image, &info);
  }
  std::remove(name.c_str());
  return 0;
}
