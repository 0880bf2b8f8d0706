// DDS files read from a memory C stream into a small float image.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "qutils/image/dds.h"
#include "cappedimage.h"

using Fuzz::CappedImage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
  if (!file) return 0;
  CappedImage image;
  IMGINFO info{};
  readDDS(file, &image, &info);
  std::fclose(file);
  return 0;
}
