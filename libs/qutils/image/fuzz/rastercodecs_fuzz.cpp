// Feeds bytes to the Targa, BMP, SGI and PIC readers through a temporary file: the first byte
// picks the reader, the rest is the file. Headers of any size reach the decoders, as the sink
// stores nothing. Any result code is fine; crashes, out-of-range pixels, images without pixels
// and leaks are not.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cappedimage.h"
#include "fuzzfiles.h"
#include "qutils/image/bmp.h"
#include "qutils/image/pic.h"
#include "qutils/image/sgi.h"
#include "qutils/image/tga.h"

namespace {

// Sizes the BMP array reader is given a caller's array for.
constexpr int64_t kMaxFuzzPixels = 1 << 22;

// A load that succeeds describes at least one channel.
void checkRecord(const QUtils::ErrorChain& result, const IMGINFO& info) {
  if (!result.isError() && info.channels <= 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::string name = Fuzz::scratchName("raster_fuzz");
  if (!Fuzz::writeScratch(name, data + 1, size - 1)) return 0;
  Fuzz::CheckingSink sink;
  IMGINFO info{};
  switch (data[0] % 4) {
    case 0:
      checkRecord(LoadTGAFile(name.c_str(), &sink, &info), info);
      LoadTGAHeader(name.c_str(), &info);
      break;
    case 1: {
      LoadBMPFile(name.c_str(), &sink, &info);
      LoadBMPHeader(name.c_str(), &info);
      IMGINFO ex{};
      if (LoadBMPFile(name.c_str(), nullptr, &ex).getErrorCode() != 1 && ex.width > 0 && ex.height > 0 &&
          int64_t(ex.width) * ex.height <= kMaxFuzzPixels) {
        std::vector<uint32_t> pixels(size_t(ex.width) * size_t(ex.height));
        LoadBMPFileEx(name.c_str(), pixels.data(), &ex);
      }
      break;
    }
    case 2:
      checkRecord(LoadSGIFile(name.c_str(), &sink, &info), info);
      LoadSGIHeader(name.c_str(), &info);
      break;
    default:
      checkRecord(LoadPICFile(name.c_str(), &sink, &info), info);
      LoadPICHeader(name.c_str(), &info);
      break;
  }
  std::remove(name.c_str());
  return 0;
}
