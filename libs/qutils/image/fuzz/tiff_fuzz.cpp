// Feeds bytes, written as a temporary .tif, to the TIFF header reader and loader. Any result code
// is fine; crashes, leaks and hangs are not, nor a verdict other than libtiff's own strict read
// of the pixels: every strip or tile where the loader decodes the samples itself, else the RGBA
// read (which reads what the loader's RGBA path reads, not the samples neither shows). A load
// that succeeds where it reports damage, or a read error where it reads the whole image without
// a report about the pixels, is a finding.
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

uint16_t compressionOf(const std::string& name) {
  uint16_t compression = 0;
  if (TIFF* tif = TIFFOpen(name.c_str(), "r")) {
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    TIFFClose(tif);
  }
  return compression;
}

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
    const int code = LoadTIFFile(name.c_str(), &image, &info).getErrorCode(0);
    // A read error where libtiff's strict read of the whole image reports nothing about the
    // pixels: the loader refused what it would have read.
    // JBIG data whose own image size passes their strip are refused before libjbig allocates
    // that size (libtiff would keep the strip's part of it): not read again.
    if (code == 0 || (code == 2 && compressionOf(name) != COMPRESSION_JBIG)) {
      strictread::TiffStrictRead how;
      how.keep = false;
      how.asTheLoader = true;
      // Within the budget: a refused image larger than a loaded one can be is left unread.
      how.maxRasterPixels = Fuzz::budgetMode() ? uint64_t(1) << 21 : uint64_t(kMaxFuzzPixels);
      how.prepare = [](TIFF* tif) {
        uint16_t compression = 0;
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
        if (compression == COMPRESSION_SGILOG || compression == COMPRESSION_SGILOG24)
          TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
      };
      const strictread::TiffVerdict verdict = strictread::readTiffStrictly(name, how);
      if (code == 0 && verdict.damaged) __builtin_trap();
      if (code == 2 && !verdict.damaged && verdict.complete) __builtin_trap();
    }
  }
  std::remove(name.c_str());
  return 0;
}
