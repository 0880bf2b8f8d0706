// Radiance header and pixels read from memory into a small float image.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qutils/bufstream.h"
#include "qutils/image/rgbe.h"
#include "cappedimage.h"

using Fuzz::CappedImage;

// Copies the input into writable memory and reads header, then pixels, from one stream; the header
// comes first because it supplies the size the image is allocated with. A nonzero header result or
// refused allocation ends the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  PBufStream stream;
  stream.setBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  int width = 0, height = 0;
  RGBEHeaderInfo info;
  if (readRGBEHeader(&stream, width, height, &info) != 0) return 0;
  CappedImage image;
  image.setSize(width, height);
  if (!image.allocate()) return 0;
  readRGBEImage(&stream, &image, width, height);
  return 0;
}
