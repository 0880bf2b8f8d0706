// Feeds bytes as a binarised image to the grid detection and, when it succeeds, the refinement
// of its intersections (on the same image as the grey one) and the grid measurement. Byte 0 and 1: width - 1 and height - 1 (at most 256 x 256); then one bit per
// pixel, row by row (1 = line, 0 = paper), paper where the bytes run out.
#include <cstdint>
#include <cstring>

#include "lensengine/griddetection.h"
#include "lensengine/gridmeasurement.h"
#include "lensengine/gridrefinement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int width = data[0] + 1, height = data[1] + 1;
  Gray8bit image;
  image.setSize(width, height);
  if (!image.allocate()) return 0;
  const size_t pixels = size_t(width) * size_t(height);
  for (size_t i = 0; i < pixels; ++i) {
    const size_t byte = 2 + i / 8;
    image.data[i] = byte < size && (data[byte] >> (i % 8)) & 1 ? 0 : 255;
  }
  GridPointTable points;
  if (!detectFeatures(image, points).isError()) {
    refineGridPoints(image, points);
    float measurements[4] = {-1, -1, -1, -1};
    processPoints(image, measurements, points);
  }
  for (size_t i = 0; i < pixels; ++i)
    if (image.data[i] != 0 && image.data[i] != 255) __builtin_trap();  // the detection leaves the image binary
  return 0;
}
