// Editing a region's pixels in place: merging another region, filling spans and rectangles of
// three-float channels and marking rectangles of the colour channel.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/coveragesource.h"
#include "qutils/framebuffer/regiondata.h"

namespace QUtils {

namespace {

constexpr int kAlphaId = 125;
constexpr int kColorId = 126;
constexpr float kMinCoverage = 1e-6f;

// The pixel's address, or null outside the blocks.
unsigned char* pixelAt(const ChunkedBuffer& buffer, std::int64_t index) {
  if (index < 0 || index >= buffer.blockPixelCapacity) return nullptr;
  return buffer.element(static_cast<int>(index));
}

// Checks the real pixel size as well as the type, because load3 and store3 move 12 bytes without
// looking.
bool threeFloats(const ChannelRecord& r) {
  return (r.type == static_cast<int>(ChannelType::Color) || r.type == static_cast<int>(ChannelType::Vector)) &&
         r.buffer && r.buffer->bytesPerPixel == 12;
}

void load3(float v[3], const unsigned char* p) { std::memcpy(v, p, 12); }
void store3(unsigned char* p, const float v[3]) { std::memcpy(p, v, 12); }

}  // namespace

// Merges the overlap of both rectangles. Without a coverage source, pixels are copied outright.
// Mode 1 copies where the coverage exceeds kMinCoverage, and mode 2 goes by the source's alpha,
// compositing the colour and alpha channels and copying the rest. With any other mode nothing is
// merged.
void QLRegionData::mergeRegion(QLRegionData* source) {
  if (!source || source == this) return;
  const int ix0 = std::max(x0, source->x0), ix1 = std::min(x1, source->x1);
  const int iy0 = std::max(y0, source->y0), iy1 = std::min(y1, source->y1);
  if (ix0 >= ix1 || iy0 >= iy1) return;
  const int alphaIndex = source->findChannel(kAlphaId);
  const ChunkedBuffer* alpha = alphaIndex >= 0 ? source->channels[alphaIndex].buffer : nullptr;
  if (alpha && alpha->bytesPerPixel != 12) alpha = nullptr;
  // The cast is unchecked, so the source's coverage pointer must be null or refer to a
  // CoverageSource.
  auto* coverage = static_cast<CoverageSource*>(source->coverage);

  // Turns shared image coordinates into an index in the source: with its corner at 10, 0 and a
  // width of 50, the point 12, 1 becomes 2 + 50 = 52.
  auto sourceIndex = [&](int x, int y) {
    return static_cast<std::int64_t>(x - source->x0) + static_cast<std::int64_t>(y - source->y0) * source->width;
  };
  auto destIndex = [&](int x, int y) {
    return static_cast<std::int64_t>(x - x0) + static_cast<std::int64_t>(y - y0) * width;
  };

  // Channels are paired by position and not by id, so both regions need the same channel order.
  // Extra channels on either side are left alone.
  for (int i = std::min(channels.count, source->channels.count) - 1; i >= 0; --i) {
    ChannelRecord& to = channels[i];
    const ChannelRecord& from = source->channels[i];
    if (!to.buffer || !from.buffer || bytesPerChannelType(to.type) != bytesPerChannelType(from.type) ||
        to.buffer->bytesPerPixel != from.buffer->bytesPerPixel)
      continue;
    const std::size_t bpp = static_cast<std::size_t>(to.buffer->bytesPerPixel);
    const int mode = coverage ? coverage->mergeMode() : 0;
    if (coverage && mode != 1 && mode != 2) continue;
    if (mode == 2 && !alpha) continue;
    for (int y = iy0; y < iy1; ++y) {
      for (int x = ix0; x < ix1; ++x) {
        const unsigned char* s = pixelAt(*from.buffer, sourceIndex(x, y));
        unsigned char* d = pixelAt(*to.buffer, destIndex(x, y));
        if (!s || !d) continue;
        // Written as a negated comparison so that a NaN coverage also skips the pixel.
        if (mode == 1 && !(coverage->coverageAt(x, y) > kMinCoverage)) continue;
        if (mode == 2) {
          const unsigned char* ap = pixelAt(*alpha, sourceIndex(x, y));
          if (!ap) continue;
          float a[3];
          load3(a, ap);
          if (!((a[0] + a[1] + a[2]) * 0.33333334f > kMinCoverage)) continue;
          if ((to.id == kAlphaId || to.id == kColorId) && bpp == 12) {
            float dv[3], sv[3];
            load3(dv, d);
            load3(sv, s);
            for (int k = 0; k < 3; ++k)
              dv[k] = (to.id == kAlphaId ? a[k] : sv[k]) + std::max(0.0f, 1.0f - a[k]) * dv[k];
            store3(d, dv);
            continue;
          }
        }
        std::memcpy(d, s, bpp);
      }
    }
  }
}

void QLRegionData::fillRowSpan(int fx0, int y, int fx1, const float value[3], int index) {
  fillSpan(index, fx0, fx1, y, y, value);
}

void QLRegionData::fillColumnSpan(int x, int fy0, int fy1, const float value[3], int index) {
  fillSpan(index, x, x, fy0, fy1, value);
}

// Both ends are inclusive and count from the region's corner. Columns and rows are clamped and not
// rejected: in a region 100 wide, a span from 120 to 130 becomes 99 to 99 and fills the last
// column. An end below its start after clamping fills nothing.
void QLRegionData::fillSpan(int index, int fx0, int fx1, int fy0, int fy1, const float value[3]) {
  if (index < 0 || index >= channels.count || width <= 0 || height <= 0) return;
  const ChannelRecord& r = channels[index];
  if (!threeFloats(r)) return;
  fx0 = std::clamp(fx0, 0, width - 1);
  fx1 = std::clamp(fx1, 0, width - 1);
  fy0 = std::clamp(fy0, 0, height - 1);
  fy1 = std::clamp(fy1, 0, height - 1);
  for (int y = fy0; y <= fy1; ++y)
    for (int x = fx0; x <= fx1; ++x)
      if (unsigned char* p = pixelAt(*r.buffer, x + static_cast<std::int64_t>(y) * width)) store3(p, value);
}

// The end coordinates are exclusive and the rectangle is clipped, unlike the clamped, inclusive
// spans of fillSpan. Channel B is filled just when channel A is a usable three-float channel.
void QLRegionData::fillRect2(int fx0, int fy0, int fx1, int fy1, const float valueA[3], const float valueB[3],
                             int channelA, int channelB) {
  const int cx0 = std::max(0, fx0), cy0 = std::max(0, fy0);
  const int cx1 = std::min(width, fx1), cy1 = std::min(height, fy1);
  auto fill = [&](int index, const float value[3]) {
    if (index < 0 || index >= channels.count || !threeFloats(channels[index])) return false;
    const ChunkedBuffer& b = *channels[index].buffer;
    for (int y = cy0; y < cy1; ++y)
      for (int x = cx1 - 1; x >= cx0; --x)
        if (unsigned char* p = pixelAt(b, x + static_cast<std::int64_t>(y) * width)) store3(p, value);
    return true;
  };
  if (fill(channelA, valueA)) fill(channelB, valueB);
}

void QLRegionData::markRect(int mx0, int my0, int mx1, int my1, int mode) {
  if (mode == 0) return;
  const int cx0 = std::max(0, mx0), cy0 = std::max(0, my0);
  const int cx1 = std::min(width, mx1), cy1 = std::min(height, my1);
  if (cx0 >= cx1 || cy0 >= cy1) return;
  const int c = findChannel(kColorId);
  // The colour channel must exist with a buffer even for mode 5, which goes on to reset the other
  // channels as well.
  if (c < 0 || !channels[c].buffer || mode < 1 || mode > 5) return;
  if (mode == 5) {
    for (int i = 0; i < channels.count; ++i) {
      const ChannelRecord& r = channels[i];
      if (!r.buffer) continue;
      for (int y = cy0; y < cy1; ++y)
        for (int x = cx0; x < cx1; ++x) {
          unsigned char* p = pixelAt(*r.buffer, x + static_cast<std::int64_t>(y) * width);
          if (!p) continue;
          // The handler supplies the initial value, as in clearPixels; without one the pixel
          // becomes zero bytes.
          if (r.handler)
            r.handler->initPixels(p, 1);
          else
            std::memset(p, 0, static_cast<std::size_t>(r.buffer->bytesPerPixel));
        }
    }
    return;
  }
  const ChunkedBuffer& b = *channels[c].buffer;
  // Modes 1 to 4 read and write three floats; mode 5 has returned by now because it copes with any
  // pixel size.
  if (b.bytesPerPixel != 12) return;
  for (int y = cy0; y < cy1; ++y)
    for (int x = cx0; x < cx1; ++x) {
      unsigned char* p = pixelAt(b, x + static_cast<std::int64_t>(y) * width);
      if (!p) continue;
      float v[3];
      load3(v, p);
      switch (mode) {
        case 1:
          // Blackens pixels whose x + y is even, giving a checkerboard. The continue belongs to
          // the pixel loop, so the others skip the store.
          if ((x + y) % 2 != 0) continue;
          v[0] = v[1] = v[2] = 0.0f;
          break;
        case 2:
          if (y % 2 != 0) continue;
          v[0] = v[1] = v[2] = 0.0f;
          break;
        case 3:
          v[0] *= 0.5f, v[1] *= 0.5f, v[2] *= 0.5f;
          break;
        default:
          // Halves the first two components and moves the third halfway to 1, so 0.4 becomes 1 -
          // 0.6 * 0.5 = 0.7.
          v[0] *= 0.5f, v[1] *= 0.5f, v[2] = 1.0f - (1.0f - v[2]) * 0.5f;
          break;
      }
      store3(p, v);
    }
}

// Maps the colour relative to scale and multiplies the scale back in: colour 0.4 with scale 0.8 is
// mapped as 0.5, and a mapped 0.6 comes out as 0.48. Components whose scale is near zero are
// neither divided nor multiplied. The scale is read again after out is written, so the two must
// not overlap.
float* applyNormalisedMapping(float out[3], const float colour[3], const float scale[3], ShadingContext* mapper,
                              double d, void* extra) {
  float v[3];
  for (int k = 0; k < 3; ++k) v[k] = std::fabs(scale[k]) > 1e-6f ? colour[k] / scale[k] : colour[k];
  mapper->mapColor(out, v, d, extra, 0);
  for (int k = 0; k < 3; ++k)
    if (std::fabs(scale[k]) > 1e-6f) out[k] *= scale[k];
  return out;
}

}  // namespace QUtils
