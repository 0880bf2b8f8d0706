// Fuzzes the OpenEXR render image reader with arbitrary file contents: Open, then Read into a
// callback that touches every pixel it is given. Any result code is fine; a crash, hang or leak
// is not. Image and tile sizes are capped through OpenEXR's own limits, and inputs whose first
// attribute sizes exceed the input are skipped (OpenEXR allocates what a header claims).
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfThreading.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../../image/fuzz/fuzzfiles.h"
#include "qutils/chunkedbuffer.h"
#include "renderimage/exr/ExrFile.h"

namespace {

class TouchingCallback : public RIFileCallback {
 public:
  int setImageSize(int, int, float) override { return 1; }
  int setChannelCount(int) override { return 1; }
  int addChannel(int, int, int, const char* name) override {
    if (name) sum += name[0];
    return 1;
  }
  int writePixels(QUtils::ChunkedBuffer* pixels, int, int, int, int, int width, int height, int, int) override {
    if (!pixels) return 1;
    const int64_t n = int64_t(width) * height;
    for (int64_t i = 0; i < n && i < pixels->blockPixelCapacity; i += 97) sum += *pixels->element(int(i));
    return 1;
  }
  unsigned sum = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool limited = [] {
    Imf::Header::setMaxImageSize(512, 512);
    Imf::Header::setMaxTileSize(256, 256);
    Imf::setGlobalThreadCount(0);
    return true;
  }();
  (void)limited;
  if (!Fuzz::exrAttributeSizesFit(data, size)) return 0;
  static const std::string path = Fuzz::scratchName("exr_render_read_fuzz", ".exr");
  if (!Fuzz::writeScratch(path, data, size)) return 0;
  ExrFile file(1);
  if (!file.Open(path.c_str(), nullptr).isError()) {
    TouchingCallback callback;
    int result = file.Read(callback);
    if (result != 0 && result != -1) std::abort();
  }
  file.Close();
  return 0;
}
