// The region as one flat byte buffer and back; a rebuilt region gets the producer's name
// drawn into its label channel.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "qutils/chunkedbuffer.h"
#include "qutils/debugprint.h"
#include "qutils/framebuffer/labelplacement.h"
#include "qutils/framebuffer/labeltext.h"
#include "qutils/framebuffer/regiondata.h"

namespace QUtils {

namespace {

constexpr std::uint32_t kHeaderWord = 0x0F000002;
constexpr int kNameBytes = 32;
// 4 bytes of header word, 32 of name, 16 of rectangle and 4 of channel count.
constexpr int kHeaderBytes = 56;
constexpr int kLabelId = 134;

// Writes the lowest byte first whatever the byte order of the machine, which is how getWord reads
// it.
void putWord(unsigned char* at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) at[k] = static_cast<unsigned char>(v >> (8 * k));
}

std::uint32_t getWord(const unsigned char* at) {
  return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
         static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

int getInt(const unsigned char* at) { return static_cast<int>(getWord(at)); }

// The label background: a hue from a hash of the name at saturation 0.18.
void labelBackground(const char* name, float rgb[3]) {
  std::uint32_t h = 1910570007u, v = 0;
  for (const char* c = name; *c; ++c) {
    v = (v << 8) | static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*c)));
    h = (h ^ ((v << 3) | (v >> 7))) * (v + 594595580u) + 2002845727u;
  }
  const std::uint32_t k = h & 0xFFFFu;
  // k runs from 0 to 65535 and becomes an angle below 360 degrees, then a sixth of the circle. k =
  // 32768 gives 180 degrees, so i = 3, f = 0 and the colour is (0, 0.18, 0.18).
  const float hue = static_cast<float>(k) * 0.0054931640625f / 60.0f;
  const int i = static_cast<int>(hue);
  const float f = hue - static_cast<float>(i);
  const float s = 0.18f, p = (1.0f - f) * s, q = f * s;
  const float table[6][3] = {{s, q, 0}, {p, s, 0}, {0, s, q}, {0, p, s}, {q, 0, s}, {s, 0, p}};
  const float* c = table[i >= 1 && i <= 5 ? i : 0];
  rgb[0] = c[0], rgb[1] = c[1], rgb[2] = c[2];
}

}  // namespace

std::int64_t QLRegionData::flatBufferSize() const {
  std::int64_t bytesPerPixel = 0;
  for (int i = 0; i < channels.count; ++i) bytesPerPixel += bytesPerChannelType(channels[i].type);
  // 4 bytes per channel hold its type word, and 60 is the 56 header bytes plus 4 spare. Channels
  // of types 1 and 2 over 100 pixels need 16 * 100 + 8 + 60 = 1668 bytes. A channel without a
  // buffer is counted by its type as well.
  return bytesPerPixel * rectangleArea() + 4 * static_cast<std::int64_t>(channels.count) + 60;
}

// With a null buffer the answer is the size to provide; otherwise it is 1 once the buffer is
// filled. 0 means failure in both uses, including a size that does not fit an int.
int QLRegionData::getBuffer(void* buffer, int size) {
  const std::int64_t required = flatBufferSize();
  if (required > INT_MAX) return 0;
  if (!buffer) return static_cast<int>(required);
  if (size < required) {
    debugPrintf("[QLRegionData::getBuffer] buffer not large enough\n");
    return 0;
  }
  auto* out = static_cast<unsigned char*>(buffer);
  putWord(out, kHeaderWord);
  std::memset(out + 4, 0, kNameBytes);
  // At most 31 bytes are copied, so the cleared field always ends in a zero.
  std::memcpy(out + 4, hostName, strnlen(hostName, kNameBytes - 1));
  putWord(out + 36, static_cast<std::uint32_t>(x0));
  putWord(out + 40, static_cast<std::uint32_t>(y0));
  putWord(out + 44, static_cast<std::uint32_t>(x1));
  putWord(out + 48, static_cast<std::uint32_t>(y1));
  putWord(out + 52, static_cast<std::uint32_t>(channels.count));
  unsigned char* at = out + kHeaderBytes;
  const std::int64_t pixels = rectangleArea();
  for (int i = 0; i < channels.count; ++i) {
    const ChannelRecord& r = channels[i];
    putWord(at, static_cast<std::uint32_t>(r.type));
    at += 4;
    // Such a channel contributes its type word alone, and setBuffer likewise expects no pixels
    // where its own channel has no buffer.
    if (!r.buffer) continue;
    const std::size_t bpp = static_cast<std::size_t>(r.buffer->bytesPerPixel);
    const std::size_t sectionBytes = static_cast<std::size_t>(pixels) * bpp;
    // Pixels the blocks do not hold are written as zeros, so that the section keeps its size.
    std::size_t written = 0;
    for (int b = 0; b < r.buffer->blocks.count && written < sectionBytes; ++b) {
      // The last block can hold more pixels than the rectangle needs, so its copy is cut to what
      // is left of the section.
      const std::size_t n = std::min(sectionBytes - written, static_cast<std::size_t>(r.buffer->pixelsPerBlock) * bpp);
      std::memcpy(at + written, r.buffer->blocks[b], n);
      written += n;
    }
    std::memset(at + written, 0, sectionBytes - written);
    at += sectionBytes;
  }
  return 1;
}

// Every refusal down to the size test leaves the region untouched. After that the rectangle has
// changed, and a mismatch only ends the copying, with earlier channels already filled.
void QLRegionData::setBuffer(const void* buffer, int size) {
  if (!buffer || size < kHeaderBytes) return;
  const auto* in = static_cast<const unsigned char*>(buffer);
  if (getWord(in) != kHeaderWord) return;
  char name[kNameBytes] = {};
  std::memcpy(name, in + 4, kNameBytes - 1);
  const int bx0 = getInt(in + 36), by0 = getInt(in + 40), bx1 = getInt(in + 44), by1 = getInt(in + 48);
  const int announced = getInt(in + 52);
  // The differences are taken in 64 bits because two extreme int corners would overflow. Each side
  // is limited before the product is formed, so w * h cannot overflow either.
  const std::int64_t w = static_cast<std::int64_t>(bx1) - bx0, h = static_cast<std::int64_t>(by1) - by0;
  if (w < 0 || h < 0 || w > INT_MAX || h > INT_MAX || w * h > INT_MAX) return;
  const std::int64_t pixels = w * h;
  const int n = std::max(0, std::min(channels.count, announced));
  // What every channel that can hold pixels needs, refused before anything is sized: a buffer
  // announcing fewer channels must not size the whole table for a rectangle it does not carry.
  std::int64_t bytesPerPixel = 0;
  for (int i = 0; i < channels.count; ++i) {
    const ChannelRecord& r = channels[i];
    const bool buffered = (r.flags & ChannelFlags::ForeignBuffer) ? r.buffer != nullptr
                                                                  : !(r.flags & ChannelFlags::NoBuffer);
    if (buffered) bytesPerPixel += bytesPerChannelType(r.type);
  }
  if (pixels * bytesPerPixel > size - kHeaderBytes) return;

  ImageRect rect;
  rect.set(bx0, by0, bx1, by1);
  setRegion(rect);
  allocateBuffers();

  int label = -1;
  std::int64_t at = kHeaderBytes;
  for (int i = 0; i < n; ++i) {
    if (at + 4 > size) break;
    const int type = getInt(in + at);
    at += 4;
    ChannelRecord& r = channels[i];
    if (r.id == kLabelId) label = i;
    // With a different type the length of the section is unknown, and so is the place of the next
    // one, hence the end of the loop. The label index is noted before this test, so the label is
    // drawn even then.
    if (type != r.type) break;
    if (!r.buffer) continue;
    const std::int64_t bytes = pixels * r.buffer->bytesPerPixel;
    if (at + bytes > size) break;
    if (pixels > 0) r.buffer->copyFromMemory(in + at, 0, static_cast<int>(pixels));
    at += bytes;
  }
  // Drawn last, so that the label replaces pixels just copied into that channel.
  if (label >= 0) drawLabel(label, name, static_cast<int>(w), static_cast<int>(h));
}

void QLRegionData::drawLabel(int index, const char* name, int w, int h) {
  ChannelRecord& r = channels[index];
  // Each pixel is written as three floats, so both the type and the buffer must have 12 bytes per
  // pixel.
  if (!r.buffer || bytesPerChannelType(r.type) != 12 || r.buffer->bytesPerPixel != 12) return;
  if (static_cast<std::int64_t>(w) * h > r.buffer->blockPixelCapacity) return;
  int mode = 1;
  int maxWidth = 0xFFFFFF;
  if (r.handler) {
    if (PluginInterface* iface = r.handler->getInterface(LabelPlacementInterface::ID)) {
      if (auto* placement = dynamic_cast<LabelPlacementInterface*>(iface)) mode = placement->getLabelMode();
      // Leaves 2 columns free on either side.
      if (mode == 3) maxWidth = w - 4;
    }
  }
  int textW = 0, textH = 0;
  unsigned char* text = renderLabelText(name, &textW, &textH, maxWidth);
  float background[3];
  labelBackground(name, background);
  for (int y = 0; y < h; ++y) {
    const int ty = y - 2;
    for (int x = 0; x < w; ++x) {
      // Mode 1 sets the text to the right with one empty column behind it: for w = 100 and textW =
      // 40, x = 59 gives column 0 and x = 98 the last column, 39. Other modes start the text at x
      // = 2.
      const int tx = mode == 1 ? x + (textW - w) + 1 : x - 2;
      float a = 0.0f;
      if (text && tx >= 0 && tx < textW && ty >= 0 && ty < textH)
        a = static_cast<float>(static_cast<signed char>(text[static_cast<std::size_t>(ty) * textW + tx]));
      // t is 1 - a, so a = 0 shows the plain background and a = 1 gives white. Without a rendered
      // text a stays 0 and only the background is drawn.
      const float t = 1.0f - (a + a + a) * 0.33333334f;
      const float pixel[3] = {background[0] * t + a, background[1] * t + a, background[2] * t + a};
      std::memcpy(r.buffer->element(x + y * w), pixel, sizeof pixel);
    }
  }
  // The rendered text belongs to this method; deleting a null pointer does nothing.
  delete[] text;
}

}  // namespace QUtils
