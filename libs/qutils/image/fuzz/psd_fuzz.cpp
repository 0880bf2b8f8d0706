// Feeds bytes to the PSD loader as a .psd file: the header reader, then the loader with
// selectors picked by the first byte (none, the merged image with an alpha channel, a group,
// a single layer). Any result code is fine; crashes, hangs and leaks are not.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cappedimage.h"
#include "fuzzfiles.h"
#include "qutils/image/psd.h"

namespace {

// Outside budget mode, documents claiming more pixels or sample bytes than this are skipped:
// decoding them from a tiny input only spends the run's time and memory on zero rows.
constexpr int64_t kMaxFuzzPixels = 1 << 22;
constexpr uint64_t kMaxFuzzBytes = 1 << 26;

// In budget mode it takes the memory of a packed image of the size asked for.
class DiscardingBuffer : public ImgBuffer {
 public:
  void setSize(int w, int h) override { pixels = int64_t(w) * h; }
  bool allocate() override {
    if (!Fuzz::budgetMode()) return pixels <= kMaxFuzzPixels;
    held.assign(size_t(pixels), 0u);
    return true;
  }
  void release() override {}
  void setPixelRGB(int, int, unsigned) override {}
  void setPixelFloat(int, int, float, float, float, float) override {}

 private:
  int64_t pixels = 0;
  std::vector<uint32_t> held;
};

bool claimsHugeDocument(const uint8_t* data, size_t size) {
  if (size < 26) return false;
  auto be32 = [&](size_t o) {
    return uint32_t(data[o]) << 24 | uint32_t(data[o + 1]) << 16 | uint32_t(data[o + 2]) << 8 | data[o + 3];
  };
  const uint64_t pixels = uint64_t(be32(14)) * be32(18);
  const uint64_t channels = uint64_t(data[12]) << 8 | data[13], depth = uint64_t(data[22]) << 8 | data[23];
  return pixels > uint64_t(kMaxFuzzPixels) || pixels * channels * (depth / 8 + 1) > kMaxFuzzBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || (!Fuzz::budgetMode() && claimsHugeDocument(data + 1, size - 1))) return 0;
  static const std::string name = Fuzz::scratchName("psd_fuzz", ".psd");
  if (!Fuzz::writeScratch(name, data + 1, size - 1)) return 0;
  static const char* const selectors[][2] = {
      {nullptr, nullptr}, {"Composite", "A"}, {"G", "A"}, {"G", "Default"}, {"L", "QuilonSingleLayer"}};
  const auto& s = selectors[data[0] % 5];
  IMGINFO info{};
  LoadPSDHeader(name.c_str(), &info);
  DiscardingBuffer target;
  LoadPSDFile(name.c_str(), s[0], s[1], &target, &info);
  std::remove(name.c_str());
  return 0;
}
