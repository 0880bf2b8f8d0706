// Any bytes handed to setBuffer with their true size: no read outside them, and the region
// they leave behind writes a flat buffer of exactly the size it asks for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qutils/framebuffer/regiondata.h"

namespace {

struct Table {
  int count;
  int types[4];
  int ids[4];
  int flags[4];
};

constexpr Table kTables[] = {
    {2, {2, 1}, {126, 1}, {0, 0x2}},
    {3, {2, 4, 2}, {126, 7, 134}, {0, 0, 0}},
    {4, {2, 3, 5, 6}, {126, 8, 9, 10}, {0, 0, 0, 0}},
    {2, {1, 1}, {134, 11}, {0, 0}},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 24)) return 0;
  const Table& t = kTables[data[0] % (sizeof kTables / sizeof kTables[0])];
  QUtils::QLRegionData region;
  region.setNumChannels(t.count);
  for (int i = 0; i < t.count; ++i) {
    region.setChannelInfo(i, t.types[i], t.ids[i], "c");
    region.channels[i].flags = t.flags[i];
  }
  // exact copy, so that any read past the end is seen
  std::vector<uint8_t> input(data + 1, data + size);
  region.setBuffer(input.empty() ? nullptr : input.data(), static_cast<int>(input.size()));
  const int need = region.getBuffer(nullptr, 0);
  if (need <= 0) return 0;
  std::vector<uint8_t> out(static_cast<size_t>(need));
  if (region.getBuffer(out.data(), need) != 1) std::abort();
  return 0;
}
