// OpenEXR loaders: header, scan-line pixels in strips, packed 8-bit pixels, tiled levels.
#include "qutils/image/exrload.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfThreading.h>
#include <Imath/half.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "image/codecs/rowsink.h"
#include "qutils/image/exrfilepool.h"
#include "qutils/image/exrfiles.h"
#include "qutils/image/exrsave.h"
#include "qutils/image/exrthreadpool.h"
#include "qutils/image/pixellimit.h"
#include "qutils/imagestatus.h"

namespace {

// Strips stay far below the 200 MiB that bounds the working buffer: a buffer that the heap
// reuses and the caches hold is read several times faster than one fresh from the system.
const uint64_t DEFAULT_STRIP_BUDGET = 8u << 20;
std::atomic<uint64_t> stripBudget{DEFAULT_STRIP_BUDGET};

// The channels a file is read from; names are those found in the file ("" when absent).
struct ChannelChoice {
  bool hasRGB = false, hasY = false, hasAlpha = false;
  int rgbCount = 0;
  Imf::PixelType rgbType = Imf::HALF, yType = Imf::HALF;
  std::string red, green, blue, alpha, grey;
  std::string lastName;  // the last colour or Y channel met, as the header reader hands it out
  bool half = true;
  int channels = 3;
};

// The one-letter channel name `letter` (upper case) in either case.
bool isLetter(const char *name, char letter) {
  return name[0] != 0 && name[1] == 0 && (name[0] == letter || name[0] == letter + ('a' - 'A'));
}

// Keeps the first name that matches without regard to case, unless the exact upper-case
// name comes later.
void matchName(std::string &slot, const char *name, const char *exact) {
  if (slot.empty() || std::strcmp(name, exact) == 0) slot = name;
}

ChannelChoice chooseChannels(const Imf::Header &header) {
  ChannelChoice c;
  const Imf::ChannelList &list = header.channels();
  for (Imf::ChannelList::ConstIterator it = list.begin(); it != list.end(); ++it) {
    const char *name = it.name();
    const Imf::PixelType type = it.channel().type;
    if (isLetter(name, 'R') || isLetter(name, 'G') || isLetter(name, 'B')) {
      c.rgbCount += 1;
      c.hasRGB = true;
      c.rgbType = type;
      c.lastName = name;
      if (isLetter(name, 'R')) matchName(c.red, name, "R");
      if (isLetter(name, 'G')) matchName(c.green, name, "G");
      if (isLetter(name, 'B')) matchName(c.blue, name, "B");
    } else if (isLetter(name, 'A')) {
      c.hasAlpha = true;
      matchName(c.alpha, name, "A");
    } else if (isLetter(name, 'Y')) {
      c.hasY = true;
      c.yType = type;
      c.lastName = name;
      matchName(c.grey, name, "Y");
    }
  }
  if (c.rgbCount == 1 && !c.hasY) {
    c.hasRGB = false;
    c.yType = c.rgbType;
    c.hasY = true;
    c.grey = !c.red.empty() ? c.red : !c.green.empty() ? c.green : c.blue;
  }
  if (c.hasRGB) c.hasY = false;
  c.half = (c.hasY ? c.yType : c.rgbType) == Imf::HALF;
  c.channels = (c.hasY ? 1 : 3) + (c.hasAlpha ? 1 : 0);
  return c;
}

void describe(const Imf::Header &header, const ChannelChoice &c, IMGINFO &info) {
  const Imath::Box2i &data = header.dataWindow();
  const Imath::Box2i &display = header.displayWindow();
  info.width = data.max.x - data.min.x + 1;
  info.height = data.max.y - data.min.y + 1;
  info.channels = c.channels;
  info.bits = (c.half ? 16 : 32) * c.channels;
  info.dataX = data.min.x;
  info.dataY = data.min.y;
  info.dataWidth = info.width;
  info.dataHeight = info.height;
  info.displayX = display.min.x;
  info.displayY = display.min.y;
  info.displayWidth = display.max.x - display.min.x + 1;
  info.displayHeight = display.max.y - display.min.y + 1;
}

// Address of pixel (x0, y0) of an image whose pixel (0, 0) is at `origin`, without
// pointer arithmetic outside the array (OpenEXR addresses the frame buffer from there).
char *shiftedBase(void *origin, int64_t x0, int64_t y0, uint64_t xStride, uint64_t yStride) {
  const uint64_t offset = static_cast<uint64_t>(y0) * yStride + static_cast<uint64_t>(x0) * xStride;
  return reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(origin) - static_cast<uintptr_t>(offset));
}

QUtils::ErrorChain openEXRError(const char *function, const std::exception &e) {
  const char *text = e.what();
  return QUtils::makeImageError(function, QUtils::ImgReadError, "OpenEXR error: %s", text ? text : "NULL");
}

QUtils::ErrorChain unknownError(const char *function) {
  return QUtils::makeImageError(function, QUtils::ImgReadError, "OpenEXR error: %s", "unknown exception");
}

unsigned toByte(float v) {
  const float scaled = v * 256.0f;
  if (!(scaled > 0.0f)) return 0;  // also NaN
  if (scaled >= 255.0f) return 255;
  return static_cast<unsigned>(std::floor(scaled));
}

// Pixel count that fits the address space for elements of `size` bytes, or 0.
uint64_t holdablePixels(int64_t width, int64_t height, uint64_t size) {
  if (width <= 0 || height <= 0) return 0;
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (pixels / static_cast<uint64_t>(height) != static_cast<uint64_t>(width)) return 0;
  if (pixels > static_cast<uint64_t>(PTRDIFF_MAX) / size) return 0;
  return pixels;
}

// Slices of the chosen channels at `base`: grey value and alpha at offsets 0 and 4 of a grey
// pixel, or R, G, B, A at 0, 4, 8, 12; `alphaOffset` moves the alpha of grey pixels.
void insertSlices(Imf::FrameBuffer &fb, const ChannelChoice &c, char *base, uint64_t xStride, uint64_t yStride,
                  bool grey, uint64_t alphaOffset) {
  if (grey) {
    fb.insert(c.grey, Imf::Slice(Imf::FLOAT, base, xStride, yStride, 1, 1, 0.0));
    fb.insert(c.alpha.empty() ? "A" : c.alpha, Imf::Slice(Imf::FLOAT, base + alphaOffset, xStride, yStride, 1, 1, 1.0));
  } else {
    fb.insert(c.red.empty() ? "R" : c.red, Imf::Slice(Imf::FLOAT, base, xStride, yStride, 1, 1, 0.0));
    fb.insert(c.green.empty() ? "G" : c.green, Imf::Slice(Imf::FLOAT, base + 4, xStride, yStride, 1, 1, 0.0));
    fb.insert(c.blue.empty() ? "B" : c.blue, Imf::Slice(Imf::FLOAT, base + 8, xStride, yStride, 1, 1, 0.0));
    fb.insert(c.alpha.empty() ? "A" : c.alpha, Imf::Slice(Imf::FLOAT, base + 12, xStride, yStride, 1, 1, 1.0));
  }
}

// True when every colour and alpha channel read is a half channel (a missing one is filled).
bool allHalf(const Imf::Header &header, const ChannelChoice &c) {
  for (const std::string *name : {&c.red, &c.green, &c.blue, &c.alpha}) {
    if (name->empty()) continue;
    const Imf::Channel *channel = header.channels().findChannel(*name);
    if (!channel || channel->type != Imf::HALF) return false;
  }
  return true;
}

// Widens count pixels of four halves at `halves` to four floats each at `out`, with Imath's
// values (NaN payloads kept). `halves` may lie in the back half of `out`'s block: a group of
// halves is loaded before any float over it is stored.
void widenHalves(const uint16_t *halves, float *out, uint64_t count) {
  uint64_t i = 0;
#ifdef __SSE2__
  const __m128i zero = _mm_setzero_si128();
  const __m128i signMask = _mm_set1_epi32(0x8000), magnitudeMask = _mm_set1_epi32(0x7fff);
  const __m128i exponentMask = _mm_set1_epi32(0x7c00), rebias = _mm_set1_epi32(0x38000000);
  const __m128 subnormalScale = _mm_set1_ps(1.0f / 16777216.0f);
  auto widen = [&](__m128i h) {
    const __m128i sign = _mm_slli_epi32(_mm_and_si128(h, signMask), 16);
    const __m128i magnitude = _mm_and_si128(h, magnitudeMask);
    const __m128i exponent = _mm_and_si128(h, exponentMask);
    // Normal values, infinities and NaNs by moving the bits; infinities and NaNs get the
    // largest exponent.
    __m128i bits = _mm_add_epi32(_mm_slli_epi32(magnitude, 13), rebias);
    bits = _mm_add_epi32(bits, _mm_and_si128(_mm_cmpeq_epi32(exponent, exponentMask), rebias));
    // Zeros and subnormals are m * 2^-24, exactly.
    const __m128i small = _mm_cmpeq_epi32(exponent, zero);
    const __m128i scaled = _mm_castps_si128(_mm_mul_ps(_mm_cvtepi32_ps(magnitude), subnormalScale));
    bits = _mm_or_si128(_mm_and_si128(small, scaled), _mm_andnot_si128(small, bits));
    return _mm_castsi128_ps(_mm_or_si128(bits, sign));
  };
  for (; i + 2 <= count; i += 2) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(halves + 4 * i));
    const __m128 first = widen(_mm_unpacklo_epi16(v, zero)), second = widen(_mm_unpackhi_epi16(v, zero));
    _mm_storeu_ps(out + 4 * i, first);
    _mm_storeu_ps(out + 4 * i + 4, second);
  }
#endif
  for (; i < count; ++i) {
    uint16_t h[4];
    std::memcpy(h, halves + 4 * i, sizeof h);
    for (int k = 0; k < 4; ++k) {
      half value;
      value.setBits(h[k]);
      out[4 * i + k] = static_cast<float>(value);
    }
  }
}

// Rows per readPixels call for pixels of `pixelSize` bytes.
int stripRowsFor(int width, int height, uint64_t pixelSize) {
  uint64_t strip = stripBudget.load(std::memory_order_relaxed) / (static_cast<uint64_t>(width) * pixelSize);
  if (strip == 0) strip = 1;
  if (strip > static_cast<uint64_t>(height)) strip = static_cast<uint64_t>(height);
  return static_cast<int>(strip);
}

template <class Pixel>
QUtils::ErrorChain readStrips(EXRInputFile &file, ImgBuffer *target, const ChannelChoice &c, int width, int height,
                              int minX, int minY, bool grey, bool halfConvertible) {
  const uint64_t pixelSize = sizeof(Pixel);
  // The library's float image is read in place, in one call: its rows follow each other as RGBA
  // floats, so no strip buffer is needed, and OpenEXR's threads see every line block at once.
  QUtils::codec::RowSink sink(target);
  float *pixels = sink.floatRow(0);
  if (pixels && !grey && halfConvertible) {
    // Without threads, halves are read in one packed RGBA block, which OpenEXR fills without a
    // per-sample conversion, into the back half of the image; they are then widened to floats
    // from the front, each group before its floats are stored over it. Strips of whole chunks
    // are read and widened in turn, so that a read that fails has converted only what it decoded.
    const uint64_t count = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    uint16_t *halves = reinterpret_cast<uint16_t *>(pixels + 2 * count);
    const uint64_t xStride = 4 * sizeof(uint16_t);
    const uint64_t yStride = static_cast<uint64_t>(width) * xStride;
    char *base = shiftedBase(halves, minX, minY, xStride, yStride);
    Imf::FrameBuffer fb;
    fb.insert(c.red.empty() ? "R" : c.red, Imf::Slice(Imf::HALF, base, xStride, yStride, 1, 1, 0.0));
    fb.insert(c.green.empty() ? "G" : c.green, Imf::Slice(Imf::HALF, base + 2, xStride, yStride, 1, 1, 0.0));
    fb.insert(c.blue.empty() ? "B" : c.blue, Imf::Slice(Imf::HALF, base + 4, xStride, yStride, 1, 1, 0.0));
    fb.insert(c.alpha.empty() ? "A" : c.alpha, Imf::Slice(Imf::HALF, base + 6, xStride, yStride, 1, 1, 1.0));
    file.setFrameBuffer(fb);
    const int chunkRows = file.header().hasTileDescription() ? static_cast<int>(file.header().tileDescription().ySize)
                                                             : EXRLinesPerChunk(file.header().compression());
    int stripRows = stripRowsFor(width, height, xStride);
    if (chunkRows > 0) stripRows = stripRows < chunkRows ? chunkRows : stripRows - stripRows % chunkRows;
    for (int r = 0; r < height; r += stripRows) {
      const int rows = height - r < stripRows ? height - r : stripRows;
      file.readPixels(minY + r, minY + r + rows - 1);
      const uint64_t first = static_cast<uint64_t>(r) * static_cast<uint64_t>(width);
      widenHalves(halves + 4 * first, pixels + 4 * first, static_cast<uint64_t>(rows) * static_cast<uint64_t>(width));
    }
    return {};
  }
  if (pixels) {
    const uint64_t xStride = 4 * sizeof(float);
    const uint64_t yStride = static_cast<uint64_t>(width) * xStride;
    Imf::FrameBuffer fb;
    insertSlices(fb, c, shiftedBase(pixels, minX, minY, xStride, yStride), xStride, yStride, grey, 12);
    file.setFrameBuffer(fb);
    file.readPixels(minY, minY + height - 1);
    if (grey) {
      float *p = pixels;
      for (uint64_t i = 0, n = static_cast<uint64_t>(height) * width; i < n; ++i, p += 4) p[1] = p[2] = p[0];
    }
    return {};
  }

  const int stripRows = stripRowsFor(width, height, pixelSize);
  const uint64_t tablePixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(stripRows);
  if (tablePixels > 0x7fffffff) return QUtils::makeImageErrorCode(QUtils::ImgNoMemory);

  QUtils::Table<Pixel, 100> table;
  try {
    table.reserve(static_cast<int>(tablePixels), true);
  } catch (const std::bad_alloc &) {
    return QUtils::makeImageErrorCode(QUtils::ImgNoMemory);
  }

  const uint64_t xStride = pixelSize;
  const uint64_t yStride = static_cast<uint64_t>(width) * pixelSize;
  for (int r = 0; r < height; r += stripRows) {
    const int first = minY + r;
    const int rows = height - r < stripRows ? height - r : stripRows;
    const int last = first + rows - 1;
    Imf::FrameBuffer fb;
    insertSlices(fb, c, shiftedBase(table.data, minX, first, xStride, yStride), xStride, yStride, grey, 4);
    file.setFrameBuffer(fb);
    file.readPixels(first, last);
    const Pixel *p = table.data;
    for (int k = 0; k < rows; ++k) {
      for (int x = 0; x < width; ++x, ++p) {
        if constexpr (sizeof(Pixel) == sizeof(EXRGreyPixel)) {
          target->setPixelFloat(x, r + k, p->value, p->value, p->value, p->alpha);
        } else {
          target->setPixelFloat(x, r + k, p->r, p->g, p->b, p->a);
        }
      }
    }
  }
  return {};
}

}  // namespace

void SetEXRStripBudget(uint64_t bytes) {
  stripBudget.store(bytes ? bytes : DEFAULT_STRIP_BUDGET, std::memory_order_relaxed);
}

void ReadEXRHeaderInfo(const Imf::Header &header, IMGINFO *info, QUtils::CharString *channelName) {
  const ChannelChoice c = chooseChannels(header);
  if (!info) return;
  describe(header, c, *info);
  if (channelName && c.hasY) *channelName = c.grey.c_str();
}

QUtils::ErrorChain ReadEXRPixels(EXRInputFile &file, ImgBuffer *target, IMGINFO *info) {
  const Imf::Header &header = file.header();
  const ChannelChoice c = chooseChannels(header);
  IMGINFO local;
  std::memset(&local, 0, sizeof local);
  describe(header, c, local);
  if (info) *info = local;

  const int width = local.width;
  const int height = local.height;
  const bool grey = c.channels < 3;
  if (!holdablePixels(width, height, grey ? sizeof(EXRGreyPixel) : sizeof(EXRColorPixel))) {
    return QUtils::makeImageErrorCode(QUtils::ImgNoMemory);
  }
  file.checkChunkTable(header);
  QUtils::ErrorChain sized = QUtils::allocateImageTarget("LoadEXRFile", target, width, height);
  if (sized.isError()) return sized;

  const Imath::Box2i &data = header.dataWindow();
  if (grey) return readStrips<EXRGreyPixel>(file, target, c, width, height, data.min.x, data.min.y, true, false);
  const bool halfConvertible = Imf::globalThreadCount() == 0 && allHalf(header, c);
  return readStrips<EXRColorPixel>(file, target, c, width, height, data.min.x, data.min.y, false, halfConvertible);
}

QUtils::ErrorChain LoadEXRHeader(const char *fileName, IMGINFO *info) {
  if (info) std::memset(info, 0, sizeof *info);
  try {
    EnsureEXRThreadPool();
    EXRInputFile file(fileName, Imf::globalThreadCount());
    ReadEXRHeaderInfo(file.header(), info, nullptr);
    return {};
  } catch (const std::exception &e) {
    return openEXRError("LoadEXRHeader", e);
  } catch (...) {
    return unknownError("LoadEXRHeader");
  }
}

QUtils::ErrorChain LoadEXRFile(const char *fileName, ImgBuffer *target, IMGINFO *info) {
  try {
    EnsureEXRThreadPool();
    EXRInputFile file(fileName, Imf::globalThreadCount());
    return ReadEXRPixels(file, target, info);
  } catch (const std::exception &e) {
    return openEXRError("LoadEXRFile", e);
  } catch (...) {
    return unknownError("LoadEXRFile");
  }
}

QUtils::ErrorChain LoadEXRFileEx(const char *fileName, uint32_t *pixels, IMGINFO *info) {
  if (info) std::memset(info, 0, sizeof *info);
  try {
    EnsureEXRThreadPool();
    EXRRgbaInputFile file(fileName, Imf::globalThreadCount());
    IMGINFO local;
    std::memset(&local, 0, sizeof local);
    ReadEXRHeaderInfo(file.header(), &local, nullptr);
    if (info) *info = local;

    const int width = local.width;
    const int height = local.height;
    const uint64_t count = holdablePixels(width, height, sizeof(Imf::Rgba));
    if (!count) return QUtils::makeImageErrorCode(QUtils::ImgNoMemory);
    file.checkChunkTable(file.header());
    QUtils::ErrorChain allowed = QUtils::checkImagePixels("LoadEXRFileEx", width, height);
    if (allowed.isError()) return allowed;
    Imf::Array2D<Imf::Rgba> rgba;
    try {
      rgba.resizeErase(height, width);
    } catch (const std::bad_alloc &) {
      return QUtils::makeImageErrorCode(QUtils::ImgNoMemory);
    }
    const Imath::Box2i &data = file.dataWindow();
    Imf::Rgba *origin = &rgba[0][0];
    file.setFrameBuffer(reinterpret_cast<Imf::Rgba *>(shiftedBase(origin, data.min.x, data.min.y, sizeof(Imf::Rgba),
                                                                  sizeof(Imf::Rgba) * static_cast<uint64_t>(width))),
                        1, static_cast<size_t>(width));
    file.readPixels(data.min.y, data.min.y + height - 1);

    const Imf::Rgba *p = origin;
    for (uint64_t i = 0; i < count; ++i, ++p) {
      pixels[i] = toByte(p->a) << 24 | toByte(p->r) << 16 | toByte(p->g) << 8 | toByte(p->b);
    }
    return {};
  } catch (const std::exception &e) {
    return openEXRError("LoadEXRFile", e);
  } catch (...) {
    return unknownError("LoadEXRFile");
  }
}

void ReadEXRLevelPixels(const char *fileName, int level, Imf::Array2D<Imf::Rgba> &pixels, int &width, int &height) {
  EXRTiledRgbaInputFile file(fileName, Imf::globalThreadCount());
  width = file.levelWidth(level);
  height = file.levelHeight(level);
  if (!holdablePixels(width, height, sizeof(Imf::Rgba))) throw std::bad_alloc();
  file.checkPixelBytes(file.header(), width, height);
  pixels.resizeErase(height, width);
  const Imath::Box2i window = file.dataWindowForLevel(level);
  Imf::Rgba *origin = &pixels[0][0];
  file.setFrameBuffer(reinterpret_cast<Imf::Rgba *>(shiftedBase(origin, window.min.x, window.min.y,
                                                                sizeof(Imf::Rgba),
                                                                sizeof(Imf::Rgba) * static_cast<uint64_t>(width))),
                      1, static_cast<size_t>(width));
  file.readTiles(0, file.numXTiles(level) - 1, 0, file.numYTiles(level) - 1, level);
}

QUtils::ErrorChain LoadEXRLevel(const char *fileName, ImgBuffer *target, IMGINFO *info, int level) {
  try {
    EnsureEXRThreadPool();
    Imf::Array2D<Imf::Rgba> pixels;
    int width = 0, height = 0;
    {
      EXRTiledRgbaInputFile file(fileName, Imf::globalThreadCount());
      QUtils::ErrorChain allowed = QUtils::checkImagePixels("LoadEXRLevel", file.levelWidth(level), file.levelHeight(level));
      if (allowed.isError()) return allowed;
    }
    try {
      ReadEXRLevelPixels(fileName, level, pixels, width, height);
    } catch (const std::bad_alloc &) {
      return QUtils::makeImageErrorCode(QUtils::ImgNoMemory);
    }
    if (info) {
      std::memset(info, 0, sizeof *info);
      info->width = width;
      info->height = height;
      info->bits = 32;
      info->channels = 4;
    }
    target->setSize(width, height);
    if (!target->allocate()) return QUtils::makeImageErrorCode(QUtils::ImgNoMemory);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const Imf::Rgba &p = pixels[y][x];
        target->setPixelFloat(x, y, p.r, p.g, p.b, p.a);
      }
    }
    return {};
  } catch (const std::exception &e) {
    return openEXRError("LoadEXRLevel", e);
  } catch (...) {
    return unknownError("LoadEXRLevel");
  }
}
