/*
 * Copies channel pixels out of block storage into one contiguous staging buffer and describes that
 * buffer to OpenEXR. A writer copies first, averages alpha where needed, then asks for the
 * component names and inserts one slice per name. No state is kept between calls, so the names
 * match the file's header only if the same severalZ is passed both times. The slices hold
 * addresses, so the staged bytes must live until OpenEXR has used the frame buffer.
 */
#include "exrpixels.h"

#include <cstdint>
#include <cstring>

#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/channelrecord.h"

namespace ExrPixels {

bool copyElements(const QUtils::ChunkedBuffer& buffer, long long first, int n, unsigned char* out) {
  if (n <= 0) return true;
  if (first < 0 || buffer.pixelsPerBlock <= 0 || first + n > buffer.blockPixelCapacity) return false;
  const size_t bpp = size_t(buffer.bytesPerPixel);
  while (n > 0) {
    // With 1000 pixels per block, first 2500 and n 800 copy 500 elements from block 2 at offset
    // 500, then 300 from the start of block 3.
    long long block = first / buffer.pixelsPerBlock;
    int offset = int(first % buffer.pixelsPerBlock);
    int run = buffer.pixelsPerBlock - offset;
    if (run > n) run = n;
    // Earlier runs are already in out when a missing block ends the copy.
    if (block >= buffer.blocks.count || !buffer.blocks[int(block)]) return false;
    std::memcpy(out, buffer.blocks[int(block)] + size_t(offset) * bpp, size_t(run) * bpp);
    out += size_t(run) * bpp;
    first += run;
    n -= run;
  }
  return true;
}

int componentNames(int type, int id, int severalZ, const char* name, QUtils::CharString out[4]) {
  using QUtils::ChannelType;
  const char* base = name ? name : "";
  auto suffixed = [&](const char* suffixes, int count) {
    for (int k = 0; k < count; ++k) {
      QUtils::CharString s(base);
      if (*base) s.append(".");
      s.append(&suffixes[k], 1);
      out[k] = s;
    }
    return count;
  };
  switch (ChannelType(type)) {
    case ChannelType::Float:
      // With several depth channels each keeps its own name, as they cannot share "Z".
      out[0] = id == 117 && !severalZ ? "Z" : base;
      return 1;
    case ChannelType::Int:
      out[0] = base;
      return 1;
    case ChannelType::Color:
      if (id == 125) {
        out[0] = "A";
        return 1;
      }
      if (id == 126) {
        out[0] = "R", out[1] = "G", out[2] = "B";
        return 3;
      }
      return suffixed("RGB", 3);
    case ChannelType::Float2:
      return suffixed("XY", 2);
    case ChannelType::Vector:
      return suffixed("XYZ", 3);
    case ChannelType::Float4:
      return suffixed("RGBA", 4);
    default:
      return 0;
  }
}

void averageAlpha(unsigned char* pixels, size_t n) {
  // The step stays 12 bytes and the other two floats are left as they were, so the channel's pixel
  // stride still applies.
  for (size_t i = 0; i < n; ++i, pixels += 12) {
    float c[3];
    std::memcpy(c, pixels, 12);
    float mean = (c[0] + c[1] + c[2]) * 0.33333334f;
    std::memcpy(pixels, &mean, 4);
  }
}

void insertSlices(Imf::FrameBuffer& frame, const QUtils::CharString names[4], int count, Imf::PixelType type,
                  unsigned char* buffer, int bytesPerPixel, size_t yStride, int x, int y) {
  // The base is where pixel (0, 0) would be; computed as an address so that no pointer leaves
  // the buffer before OpenEXR adds the coordinates back.
  intptr_t origin = intptr_t(buffer) - intptr_t(x) * bytesPerPixel - intptr_t(y) * intptr_t(yStride);
  for (int k = 0; k < count; ++k)
    frame.insert(names[k].ptr(), Imf::Slice(type, reinterpret_cast<char*>(origin + 4 * k), size_t(bytesPerPixel),
                                            yStride, 1, 1, 0.0));
}

}  // namespace ExrPixels
