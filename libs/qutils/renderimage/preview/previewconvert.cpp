/*
 * Turns channel pixels into three-byte preview pixels, scales 32-bit bitmaps, and builds a preview
 * bitmap from the records of an open render image file. The channel converter works out a Geometry
 * that maps target pixels back to source pixels, then reads them through a bounds-checked Source.
 * Colour with correctors goes to a row job that can be split over threads; the rest is converted
 * pixel by pixel in the calling thread. The file preview unpacks one record at a time and hands it
 * to the same converter as a tile of the canvas, so records gather in one shared target.
 */
#include "renderimage/preview/previewconvert.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "qutils/chunkedbuffer.h"
#include "qutils/interfaces/progress.h"
#include "qutils/processors.h"
#include "renderimage/RIFile.h"

using QUtils::ChunkedBuffer;

namespace {

struct RGB {
  float r = 0, g = 0, b = 0;
};

// Smallest pixel size in bytes that the converter may read for a type. The caller rejects buffers
// with smaller pixels, which is what keeps the fixed-size copies in Source inside a pixel.
int pixelBytesOf(int type) {
  switch (type) {
    case 1:
    case 4: return 4;
    case 2:
    case 5: return 12;
    case 6: return 16;
    default: return 0;
  }
}

// Scales by 256 rather than 255, so 0.5 gives 128 and 1.0 gives 256, which the minimum brings back
// to 255.
unsigned char clampedByte(float v) {
  if (!(v > 0.0f)) return 0;  // also NaN
  if (v > 1.0f) v = 1.0f;
  return (unsigned char)std::min(int(v * 256.0f), 255);
}

// Wraps instead of clamping: 1.25 gives 320 and so 64, and -0.25 gives -64 and so 192. The
// remainder is taken in double because converting an out-of-range float straight to int is
// undefined.
unsigned char plainByte(float v) {
  double f = std::floor(double(v) * 256.0);
  if (!std::isfinite(f)) return 0;
  double m = std::fmod(f, 256.0);
  if (m < 0) m += 256.0;
  return (unsigned char)int(m);
}

// The test for negatives comes first, so a colour with one component below 0 and another above 1
// gives 0, not 255.
unsigned char markerByte(const RGB& c) {
  if (std::min({c.r, c.g, c.b}) < 0.0f) return 0;
  if (std::max({c.r, c.g, c.b}) >= 1.0f) return 255;
  return 127;
}

// Clamped, marker or plain bytes of a colour, each ANDed with the mask byte.
void colourBytes(const RGB& c, int flags, const unsigned char mask[3], unsigned char* out) {
  // Clamping wins when both the clamp and the marker flag are set.
  if (flags & kPreviewClamp) {
    out[0] = clampedByte(c.r), out[1] = clampedByte(c.g), out[2] = clampedByte(c.b);
  } else if (flags & kPreviewMarker) {
    out[0] = out[1] = out[2] = markerByte(c);
  } else {
    out[0] = plainByte(c.r), out[1] = plainByte(c.g), out[2] = plainByte(c.b);
  }
  for (int i = 0; i < 3; ++i) out[i] &= mask[i];
}

// The marker flag has no effect on grey; without the clamp flag the value wraps.
unsigned char greyByte(float v, int flags) { return (flags & kPreviewClamp) ? clampedByte(v) : plainByte(v); }

// Bits 0, 3, 6 ... of the value (from `first`) as a byte, the first bit the highest.
unsigned char dealtByte(uint32_t v, int first) {
  unsigned b = 0;
  // With first at most 2 the highest bit read is 2 + 3 * 7 = 23, so the top byte of the value
  // plays no part. The value 1 dealt from bit 0 sets 0x80, which the scaling below turns into 127.
  for (int k = 0; k < 8; ++k)
    if (v & (1u << (first + 3 * k))) b |= 0x80u >> k;
  return (unsigned char)(b * 255 / 256);
}

// A truncated source coordinate, or -1 outside 0 .. size - 1.
int sourceCoord(double v, int size) {
  // The range is checked before the cast, since casting NaN or a huge double to int is undefined.
  // Values between -1 and 0 pass and truncate to 0.
  if (!(v > -1.0) || v >= double(size)) return -1;
  return int(v);
}

// Maps a target pixel to a source pixel as position * scale + offset, truncated; with scale 2 and
// offset 5, target column 3 reads column 11. The target rectangle x0..x1, y0..y1 includes both
// ends, and its defaults describe an empty one.
struct Geometry {
  int rasterWidth = 0, rasterHeight = 0;
  double scaleX = 1, scaleY = 1, offsetX = 0, offsetY = 0;
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
  int sx(int tx) const { return sourceCoord(tx * scaleX + offsetX, rasterWidth); }
  int sy(int ty) const { return sourceCoord(ty * scaleY + offsetY, rasterHeight); }
};

// Row-by-row view of a buffer it does not own. Construction accepts a null buffer, but reading
// through one does not work, so callers check secondSource before using it.
class Source {
 public:
  Source(const ChunkedBuffer* b, int w, int h) : buffer(b), width(w), height(h) {}
  const unsigned char* at(int x, int y) const {
    int64_t i = int64_t(y) * width + x;
    // The buffer may hold fewer pixels than width * height, so the index is checked as well as the
    // coordinates.
    if (x < 0 || y < 0 || x >= width || y >= height || i >= buffer->pixelCount) return nullptr;
    return buffer->element(int(i));
  }
  // The first `count` floats of a pixel (0 outside).
  bool floats(int x, int y, float* out, int count) const {
    const unsigned char* p = at(x, y);
    // Leaves out untouched on failure. Callers rely on this: they preset zeros for colour, or 1.0
    // for alpha, and keep those values when the pixel is missing.
    if (!p) return false;
    std::memcpy(out, p, sizeof(float) * size_t(count));
    return true;
  }
  // Point sample or, with the box filter, the mean of a window clamped to the raster.
  bool fetch(int x, int y, float* out, int count, int boxW, int boxH) const {
    if (boxW <= 1 && boxH <= 1) return floats(x, y, out, count);
    // Room for four components, so count must not exceed 4.
    float sum[4] = {}, v[4];
    int n = 0;
    for (int j = y; j < std::min(y + boxH, height); ++j)
      for (int i = x; i < std::min(x + boxW, width); ++i)
        if (floats(i, j, v, count)) {
          for (int k = 0; k < count; ++k) sum[k] += v[k];
          ++n;
        }
    if (n == 0) return false;
    // Divides by the samples really found, so a window cut off at the right or bottom edge is not
    // darkened: a 3 x 3 window on the last column averages at most 3 pixels.
    for (int k = 0; k < count; ++k) out[k] = sum[k] / float(n);
    return true;
  }
  const ChunkedBuffer* buffer;
  int width, height;
};

}  // namespace

// Converts one channel into target and returns 0 when done or when there is nothing to draw, -1
// for arguments it cannot use. With place 0 the source is a whole raster and x, y, w, h is the
// window of it stretched over the full target. Otherwise the source is a w x h tile lying at x, y
// on a sourceWidth x sourceHeight canvas, and only the target pixels under that tile are written.
int convertChannelForPreview(int place, int, int type, int channelId, const ChunkedBuffer* source,
                             const ChunkedBuffer* secondSource, int sourceWidth, int sourceHeight, int x, int y,
                             int w, int h, unsigned char* target, int targetWidth, int targetHeight,
                             const unsigned char maskIn[3], int flags, PixelCorrector** corrections,
                             int correctionCount, int correctionValue, QUtils::ThreadManager* manager) {
  if (!source || type > 6) return -1;
  if (type <= 0) return 0;
  if (type == 3) return -1;
  if (!target || targetWidth <= 0 || targetHeight <= 0 || w <= 0 || h <= 0) return -1;
  if (source->bytesPerPixel < pixelBytesOf(type)) return -1;
  // A second source too small for three floats counts as absent, so the pixels are treated as
  // having no separate alpha.
  if (secondSource && secondSource->bytesPerPixel < 12) secondSource = nullptr;
  const unsigned char white[3] = {255, 255, 255};
  const unsigned char* mask = maskIn ? maskIn : white;
  // These two channel ids replace the caller's flags entirely, which also turns off the marker,
  // grey, box filter and stereo modes.
  if (channelId == 2 || channelId == 125) {
    flags = kPreviewClamp;
    correctionCount = 0;
  }
  if (!corrections) correctionCount = 0;

  Geometry g;
  if (place == 0) {
    if (sourceWidth <= 0 || sourceHeight <= 0) return -1;
    g.rasterWidth = sourceWidth, g.rasterHeight = sourceHeight;
    // A window 800 wide on a target 200 wide gives scale 4, so target column 10 reads column x +
    // 40.
    g.scaleX = w == targetWidth ? 1.0 : double(w) / targetWidth;
    g.scaleY = h == targetHeight ? 1.0 : double(h) / targetHeight;
    g.offsetX = x, g.offsetY = y;
    g.x0 = 0, g.y0 = 0, g.x1 = targetWidth - 1, g.y1 = targetHeight - 1;
  } else {
    if (sourceWidth <= 0 || sourceHeight <= 0) return -1;
    g.scaleX = double(sourceWidth) / targetWidth;
    g.scaleY = double(sourceHeight) / targetHeight;
    // Products are formed in 64 bits so large canvases do not overflow. On a canvas 100 wide with
    // a target 50 wide, a tile at 20 that is 30 wide covers target columns 10 to 24.
    int64_t x0 = int64_t(x) * targetWidth / sourceWidth, x1 = (int64_t(x) + w) * targetWidth / sourceWidth - 1;
    int64_t y0 = int64_t(y) * targetHeight / sourceHeight, y1 = (int64_t(y) + h) * targetHeight / sourceHeight - 1;
    x0 = std::max<int64_t>(x0, 0), y0 = std::max<int64_t>(y0, 0);
    x1 = std::min<int64_t>(x1, targetWidth - 1), y1 = std::min<int64_t>(y1, targetHeight - 1);
    // A tile smaller than one target pixel can cover none; that is success with the target left as
    // it was.
    if (x0 > x1 || y0 > y1) return 0;
    g.x0 = int(x0), g.y0 = int(y0), g.x1 = int(x1), g.y1 = int(y1);
    // The scale yields canvas positions, and the offset makes them relative to the tile: in the
    // example above target column 10 gives 10 * 2 - 20 = 0.
    g.offsetX = -double(x), g.offsetY = -double(y);
    g.rasterWidth = w, g.rasterHeight = h;
  }
  Source src(source, g.rasterWidth, g.rasterHeight);
  Source second(secondSource, g.rasterWidth, g.rasterHeight);
  const bool box = (flags & kPreviewBoxFilter) && (g.scaleX > 1.0 || g.scaleY > 1.0);
  // Rounded up so the window spans the whole step: scale 2.5 averages 3 columns, while an axis
  // that is enlarged keeps a window of 1.
  const int boxW = int(std::ceil(g.scaleX)), boxH = int(std::ceil(g.scaleY));
  const int view = (flags >> kPreviewStereoShift) & 3;
  // For the stereo views the raster holds two pictures side by side, the second starting at this
  // column.
  const int half = g.rasterWidth / 2;

  // Grey output stays out of the job even with correctors; the loop further down applies them one
  // pixel at a time.
  if ((type == 2 || type == 6) && !(flags & kPreviewGrey) && correctionCount > 0) {
    MTCreateCCPreview job;
    job.type = type, job.source = source, job.secondSource = secondSource;
    job.rasterWidth = g.rasterWidth, job.rasterHeight = g.rasterHeight;
    job.target = target, job.targetWidth = targetWidth;
    std::memcpy(job.mask, mask, 3);
    job.flags = flags, job.corrections = corrections, job.correctionCount = correctionCount;
    job.correctionValue = correctionValue;
    job.scaleX = g.scaleX, job.scaleY = g.scaleY, job.offsetX = g.offsetX, job.offsetY = g.offsetY;
    job.rectX0 = g.x0, job.rectY0 = g.y0, job.rectX1 = g.x1, job.rectY1 = g.y1;
    job.parts = std::max(QUtils::getNumProcessors(), 1);
    // Rounded down, with the last part taking what remains. For rows 0 to 100 and 8 parts this is
    // 12: parts 0 to 6 cover rows 0 to 83 and part 7 covers 84 to 100. With too few rows it is 0,
    // the earlier parts are empty and the last does everything.
    job.rowsPerPart = (g.y1 - g.y0) / job.parts;
    int a = std::clamp(g.sx(g.x0), 0, g.rasterWidth - 1), b = std::clamp(g.sx(g.x1), 0, g.rasterWidth - 1);
    int64_t span = int64_t(std::abs(b - a)) + 1;
    // Threads are used only if a part has at least 2 rows and 4096 source pixels; a span of 700
    // columns therefore needs 6 rows per part.
    const bool threaded = manager && job.rowsPerPart >= 2 && span * job.rowsPerPart >= 4096;
    // Correctors are told to begin before any run is corrected and to end after the parts, and
    // they learn here whether runs may come from several threads.
    for (int i = 0; i < correctionCount; ++i)
      if (corrections[i]) corrections[i]->beginCorrection(correctionValue, threaded ? 1 : 0);
    if (threaded) {
      job.run(manager, job.parts, 0, nullptr, 0);
    } else {
      std::atomic<int> abort{0};
      // Without threads the same parts run in order here, with an abort flag that stays 0.
      for (int p = 0; p < job.parts; ++p) job.processIndex(p, &abort, 0, 1);
    }
    for (int i = 0; i < correctionCount; ++i)
      if (corrections[i]) corrections[i]->endCorrection(correctionValue);
    return 0;
  }

  for (int ty = g.y0; ty <= g.y1; ++ty) {
    const int sy = g.sy(ty);
    unsigned char* row = target + (int64_t(ty) * targetWidth) * 3;
    for (int tx = g.x0; tx <= g.x1; ++tx) {
      unsigned char* out = row + int64_t(tx) * 3;
      const int sx = g.sx(tx);
      // Black is written first, so target pixels whose sample falls outside the source end up
      // black rather than keeping old content.
      out[0] = out[1] = out[2] = 0;
      if (sx < 0 || sy < 0) continue;
      // The last column and row of the rectangle are point sampled even with the box filter on.
      const bool boxHere = box && tx != g.x1 && ty != g.y1;
      const int bw = boxHere ? boxW : 1, bh = boxHere ? boxH : 1;
      float v[4] = {};
      switch (type) {
        case 1:
          if (src.fetch(sx, sy, v, 1, bw, bh)) out[0] = out[1] = out[2] = greyByte(v[0], flags);
          break;
        // Integer values are never averaged, since a mean would produce a value no source pixel
        // has. The bits are dealt in turn to red, green and blue, so neighbouring values get
        // clearly different colours.
        case 4: {
          const unsigned char* p = src.at(sx, sy);
          if (!p) break;
          uint32_t value;
          std::memcpy(&value, p, 4);
          out[0] = dealtByte(value, 0), out[1] = dealtByte(value, 1), out[2] = dealtByte(value, 2);
          break;
        }
        // Moves the range -1..1 to 0..1 before conversion, so a component of 0 becomes 0.5 and
        // byte 128.
        case 5:
          if (src.fetch(sx, sy, v, 3, bw, bh))
            colourBytes({v[0] * 0.5f + 0.5f, v[1] * 0.5f + 0.5f, v[2] * 0.5f + 0.5f}, flags, mask, out);
          break;
        default:  // 2 and 6
          if (flags & kPreviewGrey) {
            if (!src.fetch(sx, sy, v, type == 6 ? 4 : 3, bw, bh)) break;
            float colour[3] = {v[0], v[1], v[2]};
            // Alpha stays 1 when there is no second source or it has no pixel here.
            float alpha[3] = {1.0f, 1.0f, 1.0f};
            if (type == 6) {
              alpha[0] = alpha[1] = alpha[2] = v[3];
            } else if (secondSource) {
              second.fetch(sx, sy, alpha, 3, bw, bh);
            }
            // Correctors see the colour after the box filter, as a run of one pixel.
            for (int i = 0; i < correctionCount; ++i)
              if (corrections[i]) corrections[i]->correctRun(colour, alpha, 1, sx, sy, correctionValue);
            float grey = 0.0f;
            if (mask[0] == 255 && mask[1] == 255 && mask[2] == 255) {
              grey = (colour[0] + colour[1] + colour[2]) * 0.33333334f;
            } else {
              // Averages only the components whose mask byte is exactly 255: a mask of 255, 0, 255
              // gives (red + blue) / 2, and a mask with none gives 0.
              int n = 0;
              for (int k = 0; k < 3; ++k)
                if (mask[k] == 255) grey += colour[k], ++n;
              grey = n ? grey / float(n) : 0.0f;
            }
            out[0] = out[1] = out[2] = greyByte(grey, flags);
            break;
          }
          // Colour is point sampled here; the box filter applies to grey output only.
          if (view == 0) {
            if (src.floats(sx, sy, v, 3)) colourBytes({v[0], v[1], v[2]}, flags, mask, out);
            break;
          }
          // Stereo shows the left half's columns and takes the partner from the right half: in a
          // raster 800 wide, column 100 pairs with 500, and columns from 400 on stay black.
          if (sx >= half) break;
          float l[3], r[3];
          if (!src.floats(sx, sy, l, 3) || !src.floats(sx + half, sy, r, 3)) break;
          RGB c;
          // View 1 takes red from the left picture and the rest from the right, view 2 takes green
          // from the left, and view 3 alternates whole columns, even ones from the left.
          if (view == 1) c = {l[0], r[1], r[2]};
          else if (view == 2) c = {r[0], l[1], r[2]};
          else c = (sx % 2 == 0) ? RGB{l[0], l[1], l[2]} : RGB{r[0], r[1], r[2]};
          colourBytes(c, flags, mask, out);
          break;
      }
    }
  }
  return 0;
}

int MTCreateCCPreview::processIndex(int index, std::atomic<int>* abort, int, int) {
  const int first = rectY0 + index * rowsPerPart;
  const int last = index == parts - 1 ? rectY1 : rectY0 + (index + 1) * rowsPerPart - 1;
  convertRows(first, last, abort);
  return 0;
}

// Converts target rows first to last, both included. Calls may run side by side: the row buffers
// are local and the parts write separate target rows, while the source and the correctors are
// shared.
void MTCreateCCPreview::convertRows(int first, int last, std::atomic<int>* abort) {
  Geometry g;
  g.rasterWidth = rasterWidth, g.rasterHeight = rasterHeight;
  g.scaleX = scaleX, g.scaleY = scaleY, g.offsetX = offsetX, g.offsetY = offsetY;
  const int view = (flags >> kPreviewStereoShift) & 3;
  const int half = rasterWidth / 2;
  Source src(source, rasterWidth, rasterHeight);
  Source second(secondSource, rasterWidth, rasterHeight);
  // The source columns this row's pixels sample.
  int a = std::clamp(g.sx(rectX0), 0, rasterWidth - 1), b = std::clamp(g.sx(rectX1), 0, rasterWidth - 1);
  if (a > b) std::swap(a, b);
  // Stereo reads the same span again from the right half, so the span must end within the left
  // one. A raster one pixel wide leaves it empty; then nothing is loaded and the rows come out
  // black.
  if (view != 0) b = std::min(b, half - 1);
  const int span = b - a + 1;
  std::vector<float> colour, alpha, right, rightAlpha;
  const bool haveAlpha = type == 6 || secondSource;
  if (span > 0) {
    colour.resize(size_t(span) * 3), right.resize(size_t(span) * 3);
    if (haveAlpha) alpha.resize(size_t(span) * 3), rightAlpha.resize(size_t(span) * 3);
  }
  // Copies the span of source row sy from column x0 (0 outside the raster).
  auto load = [&](int sy, int x0, float* c, float* al) {
    for (int i = 0; i < span; ++i) {
      float v[4] = {};
      src.floats(x0 + i, sy, v, type == 6 ? 4 : 3);
      std::memcpy(c + 3 * i, v, sizeof(float) * 3);
      if (!al) continue;
      if (type == 6) {
        // Correctors take one alpha per colour component, so the single alpha is repeated three
        // times.
        al[3 * i] = al[3 * i + 1] = al[3 * i + 2] = v[3];
      } else {
        float s[3] = {};
        second.floats(x0 + i, sy, s, 3);
        std::memcpy(al + 3 * i, s, sizeof(s));
      }
    }
    // Correctors run in array order over the whole span in place, each seeing the result of the
    // one before. A null alpha tells them there is none.
    for (int k = 0; k < correctionCount; ++k)
      if (corrections[k]) corrections[k]->correctRun(c, al, span, x0, sy, correctionValue);
  };
  int loaded = -1;
  for (int ty = first; ty <= last; ++ty) {
    // After an abort the remaining rows of the target keep their earlier content.
    if (abort && abort->load()) return;
    const int sy = g.sy(ty);
    // When enlarging, several target rows share a source row; at scale 0.25 rows 0 to 3 load and
    // correct row 0 just once.
    if (sy >= 0 && sy != loaded && span > 0) {
      load(sy, a, colour.data(), haveAlpha ? alpha.data() : nullptr);
      if (view != 0) {
        load(sy, a + half, right.data(), haveAlpha ? rightAlpha.data() : nullptr);
        for (int i = 0; i < span; ++i) {
          float* l = &colour[size_t(i) * 3];
          const float* r = &right[size_t(i) * 3];
          if (view == 1) {
            // The left picture's brightness goes into red: 0.8, 0.4, 0.2 gives 0.4 + 0.15 = 0.55.
            // It is computed before the next two lines overwrite the green and blue it needs.
            // Unlike the path without correctors, this blends components instead of picking them.
            float red = 0.5f * l[0] + 0.25f * (l[1] + l[2]);
            l[1] = 0.7f * r[1] + 0.3f * r[0];
            l[2] = 0.7f * r[2] + 0.3f * r[0];
            l[0] = red;
          } else if (view == 2) {
            // Same blend with green carrying the left picture, again computed before its inputs
            // are overwritten.
            float green = 0.5f * l[1] + 0.25f * (l[0] + l[2]);
            l[0] = 0.7f * r[0] + 0.3f * r[1];
            l[2] = 0.7f * r[2] + 0.3f * r[1];
            l[1] = green;
          } else if ((a + i) % 2 != 0) {
            // Parity follows the source column, not the position in the span, so the stripes do
            // not shift with the span's start.
            std::memcpy(l, r, sizeof(float) * 3);
          }
        }
      }
      loaded = sy;
    }
    unsigned char* row = target + int64_t(ty) * targetWidth * 3;
    for (int tx = rectX0; tx <= rectX1; ++tx) {
      unsigned char* out = row + int64_t(tx) * 3;
      out[0] = out[1] = out[2] = 0;
      const int sx = g.sx(tx);
      // Black stays for samples outside the loaded span, and for those inside the raster but past
      // the end of a short buffer, which load filled with zeros.
      if (sx < 0 || sy < 0 || sx < a || sx > b || !src.at(sx, sy)) continue;
      const float* c = &colour[size_t(sx - a) * 3];
      colourBytes({c[0], c[1], c[2]}, flags, mask, out);
    }
  }
}

// Bilinear scaling in 16.16 fixed point. Bytes are mixed independently, so any order of the four
// channels works. Unusable arguments leave the target untouched.
void scaleRGBA32Bilinear(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight, const uint32_t* source,
                         uint32_t* target) {
  if (sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0 || !source || !target) return;
  const int64_t stepY = (int64_t(sourceHeight) << 16) / targetHeight;
  const int64_t stepX = (int64_t(sourceWidth) << 16) / targetWidth;
  // One source row or column alone at the edges, else two with weights 0xFFFF - f and f.
  auto axis = [](int64_t pos, int size, int& i0, int& i1, uint32_t& f) {
    if (pos < 0) {
      i0 = i1 = 0, f = 0;
      return;
    }
    int64_t i = pos >> 16;
    // At or past the last pixel only that pixel is used; otherwise i + 1 would read beyond the row
    // or the bitmap.
    if (i >= size - 1) {
      i0 = i1 = size - 1, f = 0;
      return;
    }
    i0 = int(i), i1 = int(i) + 1, f = uint32_t(pos & 0xFFFF);
  };
  auto mix = [](uint32_t p, uint32_t q, uint32_t f) {
    uint32_t out = 0;
    for (int s = 0; s < 32; s += 8) {
      uint64_t a = (p >> s) & 0xFF, b = (q >> s) & 0xFF;
      // The weights add up to 0xFFFF, so equal bytes stay unchanged and f = 0 returns p exactly.
      out |= uint32_t((a * (0xFFFF - f) + b * f) / 0xFFFF) << s;
    }
    return out;
  };
  // Half a step minus half a pixel lines up pixel centres. Going from 4 rows to 2 the step is 2.0
  // and positions are 0.5 and 2.5, so each target row blends two source rows evenly. Going from 2
  // to 4 the first position is -0.25, which axis turns into row 0 alone.
  int64_t posY = stepY / 2 - 0x8000;
  for (int ty = 0; ty < targetHeight; ++ty, posY += stepY) {
    int y0, y1;
    uint32_t fy;
    axis(posY, sourceHeight, y0, y1, fy);
    const uint32_t* r0 = source + int64_t(y0) * sourceWidth;
    const uint32_t* r1 = source + int64_t(y1) * sourceWidth;
    uint32_t* out = target + int64_t(ty) * targetWidth;
    int64_t posX = stepX / 2 - 0x8000;
    for (int tx = 0; tx < targetWidth; ++tx, posX += stepX) {
      int x0, x1;
      uint32_t fx;
      axis(posX, sourceWidth, x0, x1, fx);
      out[tx] = mix(mix(r0[x0], r0[x1], fx), mix(r1[x0], r1[x1], fx), fy);
    }
  }
}

// Draws the records of one channel type into a width x height bitmap. The caller owns the result
// and frees it with delete[]; null means failure. No correctors are passed, so colours are only
// clamped. A file without tag 256 is closed here, while later failures leave it open.
uint32_t* CreateColorCorrectedPreview(RIFile& file, int width, int height, int channelType, CCPreviewInfo* info,
                                      QUtils::ProgressCallback* progress) {
  const int resolution = file.findInfoTag(256, 0);
  if (resolution < 0) {
    file.Close();
    return nullptr;
  }
  const RITagHeader& res = file.getInfoTag(resolution)->header;
  const int canvasW = int(std::min<uint32_t>(res.p[0], INT_MAX)), canvasH = int(std::min<uint32_t>(res.p[1], INT_MAX));
  // Keeps the three-byte buffer's size within int range.
  if (width <= 0 || height <= 0 || int64_t(width) * height > INT_MAX / 3) return nullptr;
  // The trailing parentheses zero the buffer, so areas no record covers come out black.
  std::unique_ptr<unsigned char[]> rgb(new (std::nothrow) unsigned char[size_t(width) * height * 3]());
  if (!rgb) return nullptr;
  const unsigned char white[3] = {255, 255, 255};

  // Channel ids by running index, from the channel list.
  std::vector<int> ids;
  const int list = file.findInfoTag(262, 0);
  if (list >= 0 && file.getInfoTag(list)->header.p[1] == 80) {
    int64_t bytes = file.getInfoTagDataSize(list);
    // Accepts at most 65536 entries of 80 bytes, matching the limit on the running index below.
    if (bytes > 0 && bytes <= 80 * 65536) {
      std::vector<unsigned char> entries(static_cast<size_t>(bytes));
      if (file.readInfoTagData(list, entries.data()) == 0)
        for (int64_t at = 0; at + 80 <= bytes; at += 80) {
          uint32_t words[3];
          std::memcpy(words, entries.data() + at, sizeof(words));
          if (words[0] < 65536) {
            // Indexes may come in any order or with gaps; the gaps hold id 0.
            if (ids.size() <= words[0]) ids.resize(words[0] + 1, 0);
            ids[words[0]] = int(words[2]);
          }
        }
    }
  }

  const int total = file.countInfoTags();
  if (progress) progress->setTotal(total);
  int met = 0;
  std::vector<unsigned char> packed, raw;
  for (int i = 0; i < total; ++i) {
    if (progress) {
      progress->setCurrent(i);
      // Stopping early still returns a bitmap of the records drawn so far.
      if (progress->checkAbort() || progress->getAbort()) break;
    }
    const RITagHeader& tag = file.getInfoTag(i)->header;
    if (!RIFile::isChannelData(tag.id) || int(tag.p[0]) != channelType) continue;
    // Counted before the data is checked, so the reported number includes records skipped below.
    ++met;
    const int pixelSize = RIFile::channelPixelSize(tag.id);
    const int64_t n = RIFile::pixelCount(tag.p[3], tag.p[4]);
    const int64_t bytes = n * pixelSize;
    const int64_t payload = file.getInfoTagDataSize(i);
    if (n <= 0 || n > INT_MAX || payload < 0) continue;
    if (file.channelDataPacked()) {
      // Deflate cannot expand data by much more than 1032 to 1, so a 99-byte payload claiming over
      // 103200 bytes is skipped before memory is set aside for it.
      if (bytes > (payload + 1) * 1032) continue;
      packed.resize(size_t(std::max<int64_t>(payload, 1)));
      raw.resize(size_t(bytes));
      if (file.readInfoTagData(i, packed.data()) != 0) continue;
      uLongf length = uLongf(bytes);
      // The length goes in as the room available and comes back as the bytes written; a stream
      // that ends short is skipped like a damaged one.
      if (uncompress(raw.data(), &length, packed.data(), uLong(payload)) != Z_OK || int64_t(length) != bytes) continue;
    } else {
      if (payload != bytes) continue;
      raw.resize(size_t(bytes));
      if (file.readInfoTagData(i, raw.data()) != 0) continue;
    }
    ChunkedBuffer pixels(pixelSize, 32 * 1024 * 1024);
    if (!pixels.allocate(int(n), pixelSize, 32 * 1024 * 1024, int(tag.p[3]))) continue;
    pixels.copyFromMemory(raw.data(), 0, int(n));
    const int id = tag.p[7] < ids.size() ? ids[tag.p[7]] : 0;
    // Place 1 treats the record as a tile on the canvas. Records are drawn in file order, so later
    // ones cover earlier ones where they overlap, and one the converter rejects leaves the picture
    // unchanged.
    convertChannelForPreview(1, 0, channelType, id, &pixels, nullptr, canvasW, canvasH, int(tag.p[1]),
                             int(tag.p[2]), int(tag.p[3]), int(tag.p[4]), rgb.get(), width, height, white,
                             kPreviewClamp, nullptr, 0, 0, nullptr);
  }
  // Filled in before the bitmap is allocated, so it can be set even when the result is null.
  if (info) {
    info->width = canvasW;
    info->height = canvasH;
    info->records = met;
    info->streamSize = file.getStreamSize();
    const int tile = file.findInfoTag(257, 0);
    info->tileValue = tile >= 0 ? file.getInfoTag(tile)->header.p[3] : 0;
  }
  uint32_t* bitmap = new (std::nothrow) uint32_t[size_t(width) * height];
  if (!bitmap) return nullptr;
  for (int64_t k = 0; k < int64_t(width) * height; ++k) {
    const unsigned char* p = rgb.get() + k * 3;
    // Packs opaque alpha in the top byte, then red, green and blue: 1, 2, 3 becomes 0xFF010203.
    bitmap[k] = 0xFF000000u | (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
  }
  return bitmap;
}
