// Feeds bytes, written as a temporary .tif, to the TIFF header reader and loader. Any result code
// is fine; crashes, leaks and hangs are not, nor a load that succeeds where libtiff's own strict
// read reports damage: every strip or tile where the loader decodes the samples itself, else the
// RGBA read (which reads what the loader's RGBA path reads, not the samples neither shows).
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
#include "image/tests/strictreads.h"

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
    if (LoadTIFFile(name.c_str(), &image, &info).getErrorCode(0) == 0) {
      strictread::TiffStrictRead how;
      how.keep = false;
      how.asTheLoader = true;
      how.prepare = [](TIFF* tif) {
        uint16_t compression = 0;
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
        if (compression == COMPRESSION_SGILOG || compression == COMPRESSION_SGILOG24)
          TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
      };
      if (strictread::readTiffStrictly(name, how).damaged) __builtin_trap();
    }
  }
  std::remove(name.c_str());
  return 0;
}
