// DDS files read from a memory C stream; headers of any size reach the decoders, as the sink
// stores nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "qutils/image/dds.h"
#include "cappedimage.h"


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
  if (!file) return 0;
  Fuzz::CheckingSink image;
  IMGINFO info{};
  readDDS(file, &image, &info);
  std::fclose(file);
  return 0;
}
