// Fuzzes the OpenEXR loaders with arbitrary file contents: header, pixels into a sink that
// grants every size it is asked for and into a bounded float image, level 0 of tiled files, and
// packed 8-bit pixels. Any result code is fine; a crash, hang or leak is not; a file whose
// bytes cannot feed the image it claims must be refused before the pixels are asked for.
// OpenEXR allocates what a header claims before it reads it (an attribute of 2 GB, a
// line-offset table for a data window of 2^31 rows); the loaders then fail cleanly, but
// under the sanitizers such inputs take many seconds, so image sizes are capped through
// OpenEXR's own limit and inputs whose first attribute sizes exceed the input are skipped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfTileDescription.h>

#include "cappedimage.h"
#include "fuzzfiles.h"
#include "qutils/image/exrload.h"

namespace {

const int64_t MAX_PIXELS = 1 << 18;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const bool limited = [] {
    Imf::Header::setMaxImageSize(4096, 4096);
    Imf::Header::setMaxTileSize(1024, 1024);
    return true;
  }();
  (void)limited;
  if (!Fuzz::exrAttributeSizesFit(data, size)) return 0;
  static const std::string path = Fuzz::scratchName("exr_load_fuzz", ".exr");
  if (!Fuzz::writeScratch(path, data, size)) return 0;

  IMGINFO info;
  const bool headerOk = !LoadEXRHeader(path.c_str(), &info).isError();
  Fuzz::CheckingSink sink;
  LoadEXRFile(path.c_str(), &sink, nullptr);
  Fuzz::BoundedFloat<(1 << 20)> floats;
  LoadEXRFile(path.c_str(), &floats, nullptr);
  Fuzz::CheckingSink level;
  LoadEXRLevel(path.c_str(), &level, nullptr, 0);
  if (headerOk && info.width > 0 && info.height > 0 &&
      static_cast<int64_t>(info.width) * info.height <= MAX_PIXELS) {
    std::vector<uint32_t> words(static_cast<size_t>(info.width) * info.height);
    LoadEXRFileEx(path.c_str(), words.data(), nullptr);
  }
  return 0;
}
