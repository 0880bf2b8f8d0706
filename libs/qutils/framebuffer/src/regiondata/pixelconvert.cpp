/*
 * Converts a run of channel pixels into a caller's image format, with optional alpha and a choice
 * of red or blue first. convertRun is the entry: where SSE2 is available and the caller allows it,
 * common 8-bit cases are done four pixels at a time, and convertScalar finishes whatever is left.
 * Both paths use the same clamping, scaling and order of additions, so the place where one hands
 * over to the other does not show. Source and alpha start at the run itself, while the output is
 * addressed from the start of the image.
 */
#include "qutils/framebuffer/pixelconvert.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace QUtils::pixelconvert {

namespace {

constexpr float kThird = 0.33333334f;

// floor(clamp(v, 0, 1) x 256) limited to 255; not-a-number gives 0.
inline std::uint8_t quantise8(float v) {
  // The test is negated because a not-a-number fails every comparison and would pass a plain v <=
  // 0.
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  const int q = static_cast<int>(v * 256.0f);
  return static_cast<std::uint8_t>(q > 255 ? 255 : q);
}

// The same rule as quantise8 with 65536 steps: 0.5 gives 32768, and 1 or more gives 65535.
inline std::uint16_t quantise16(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 65535;
  const int q = static_cast<int>(v * 65536.0f);
  return static_cast<std::uint16_t>(q > 65535 ? 65535 : q);
}

// Bits 0, 3, 6 ... 21 (from offset) of n, the lowest becoming the highest of the byte.
inline float idComponent(std::uint32_t n, int offset) {
  unsigned c = 0;
  // Offsets 0, 1 and 2 deal the low 24 bits out to red, green and blue in turn, and reversing them
  // sets neighbouring ids far apart. n = 1 gives red 128 / 256 = 0.5, n = 2 the same in green and
  // n = 8 red 0.25.
  for (int k = 0; k < 8; ++k) c |= ((n >> (offset + 3 * k)) & 1u) << (7 - k);
  return 0.00390625f * static_cast<float>(c);
}

struct Pixel {
  float rgb[3];
  float grey;
};

// colourThird: the third component of a display 2D vector (0 for 8- and 16-bit formats).
inline Pixel readPixel(SourceKind kind, const unsigned char* source, int i, float colourThird) {
  Pixel p{};
  // Values are copied out with memcpy, so the source needs no alignment. Display kinds map -1..1
  // to 0..1, and grey is the mean of the mapped components: the vector (0, 0, 1) becomes (0.5,
  // 0.5, 1) with grey 2 / 3.
  switch (kind) {
    case SourceKind::Float: {
      float v;
      std::memcpy(&v, source + 4 * static_cast<std::size_t>(i), 4);
      p = {{v, v, v}, v};
      break;
    }
    case SourceKind::Color:
    case SourceKind::RawVector: {
      float c[3];
      std::memcpy(c, source + 12 * static_cast<std::size_t>(i), 12);
      p = {{c[0], c[1], c[2]}, (c[0] + c[1] + c[2]) * kThird};
      break;
    }
    case SourceKind::DisplayVector: {
      float c[3];
      std::memcpy(c, source + 12 * static_cast<std::size_t>(i), 12);
      p = {{c[0] * 0.5f + 0.5f, c[1] * 0.5f + 0.5f, c[2] * 0.5f + 0.5f},
           ((c[0] + c[1] + c[2]) * 0.5f + 1.5f) * kThird};
      break;
    }
    case SourceKind::RawVector2: {
      float c[2];
      std::memcpy(c, source + 8 * static_cast<std::size_t>(i), 8);
      p = {{c[0], c[1], 0.0f}, (c[0] + c[1]) * 0.5f};
      break;
    }
    case SourceKind::DisplayVector2: {
      float c[2];
      std::memcpy(c, source + 8 * static_cast<std::size_t>(i), 8);
      // Grey is the mean of the two real components alone, without colourThird: (1, 0) maps to 1
      // and 0.5, which gives 0.75.
      p = {{c[0] * 0.5f + 0.5f, c[1] * 0.5f + 0.5f, colourThird}, (c[0] + c[1]) * 0.25f + 0.5f};
      break;
    }
    case SourceKind::Int: {
      std::uint32_t n;
      std::memcpy(&n, source + 4 * static_cast<std::size_t>(i), 4);
      // Grey stays 0 here because convertScalar writes the integer itself for the grey formats.
      p = {{idComponent(n, 0), idComponent(n, 1), idComponent(n, 2)}, 0.0f};
      break;
    }
  }
  return p;
}

// Alpha has three floats per pixel, reduced to their mean: (0.2, 0.4, 0.6) gives 0.4.
inline float alphaAt(const float* alpha, int i) {
  const float* a = alpha + 3 * static_cast<std::size_t>(i);
  return (a[0] + a[1] + a[2]) * kThird;
}

// The index counts elements of T, not bytes, and memcpy allows an output that is not aligned for
// T.
template <class T>
inline void put(unsigned char* out, std::size_t index, T value) {
  std::memcpy(out + index * sizeof(T), &value, sizeof(T));
}

// Handles every supported pair of source and format one pixel at a time. src and alpha are read
// from index 0, while the output starts at pixel first. An unknown format, or Gray32 for a source
// that is not Int, returns with nothing written.
void convertScalar(SourceKind kind, const unsigned char* src, const float* alpha, unsigned char* out, int format,
                   int first, int count, bool bgr) {
  const bool isInt = kind == SourceKind::Int;
  const bool floatFormat = format == static_cast<int>(PixelFormat::RGBFloat) ||
                           format == static_cast<int>(PixelFormat::RGBAFloat) ||
                           format == static_cast<int>(PixelFormat::GrayFloat);
  // 0.5 is what a zero component becomes under the display mapping; only DisplayVector2 uses it.
  const float third = floatFormat ? 0.5f : 0.0f;
  const int r = bgr ? 2 : 0, b = bgr ? 0 : 2;
  for (int i = 0; i < count; ++i) {
    const std::size_t o = static_cast<std::size_t>(first) + i;
    std::uint32_t n = 0;
    if (isInt) std::memcpy(&n, src + 4 * static_cast<std::size_t>(i), 4);
    switch (static_cast<PixelFormat>(format)) {
      case PixelFormat::Gray8:
        // Integers keep their low byte instead of being scaled: 300 is written as 44.
        out[o] = isInt ? static_cast<std::uint8_t>(n) : quantise8(readPixel(kind, src, i, third).grey);
        break;
      case PixelFormat::Gray16:
        put<std::uint16_t>(out, o,
                           isInt ? static_cast<std::uint16_t>(n) : quantise16(readPixel(kind, src, i, third).grey));
        break;
      case PixelFormat::Gray32:
        if (!isInt) return;
        put<std::uint32_t>(out, o, n);
        break;
      case PixelFormat::GrayFloat:
        // The bits are read as a signed number, so an id of -1 arrives as -1.0.
        put<float>(out, o, isInt ? static_cast<float>(static_cast<std::int32_t>(n)) : readPixel(kind, src, i, third).grey);
        break;
      case PixelFormat::RGB8:
      case PixelFormat::RGBA8: {
        const Pixel p = readPixel(kind, src, i, third);
        const bool withAlpha = format == static_cast<int>(PixelFormat::RGBA8);
        unsigned char* q = out + o * (withAlpha ? 4 : 3);
        q[r] = quantise8(p.rgb[0]);
        q[1] = quantise8(p.rgb[1]);
        q[b] = quantise8(p.rgb[2]);
        // Without alpha data the pixel is fully opaque, as in the other formats with alpha.
        if (withAlpha) q[3] = alpha ? quantise8(alphaAt(alpha, i)) : 255;
        break;
      }
      case PixelFormat::RGB16:
      case PixelFormat::RGBA16: {
        const Pixel p = readPixel(kind, src, i, third);
        const bool withAlpha = format == static_cast<int>(PixelFormat::RGBA16);
        const std::size_t base = o * (withAlpha ? 4 : 3);
        put<std::uint16_t>(out, base + r, quantise16(p.rgb[0]));
        put<std::uint16_t>(out, base + 1, quantise16(p.rgb[1]));
        put<std::uint16_t>(out, base + b, quantise16(p.rgb[2]));
        if (withAlpha) put<std::uint16_t>(out, base + 3, alpha ? quantise16(alphaAt(alpha, i)) : 65535);
        break;
      }
      case PixelFormat::RGBFloat:
      case PixelFormat::RGBAFloat: {
        const Pixel p = readPixel(kind, src, i, third);
        const bool withAlpha = format == static_cast<int>(PixelFormat::RGBAFloat);
        const std::size_t base = o * (withAlpha ? 4 : 3);
        // Float formats are written red first regardless of bgr, and without any clamping.
        put<float>(out, base, p.rgb[0]);
        put<float>(out, base + 1, p.rgb[1]);
        put<float>(out, base + 2, p.rgb[2]);
        if (withAlpha) put<float>(out, base + 3, alpha ? alphaAt(alpha, i) : 1.0f);
        break;
      }
      default:
        return;
    }
  }
}

#if defined(__SSE2__)
// Four floats to four integers floor(clamp(v, 0, 1) x scale) limited to limit. max_ps answers
// its second operand for a not-a-number, so NaN becomes 0 like in quantise8.
inline __m128i quantise4(__m128 v, __m128 scale, __m128i limit) {
  v = _mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(1.0f));
  // Truncation equals floor here because v is no longer negative. An input of 1 gives 256, which
  // the limit brings down to 255.
  __m128i q = _mm_cvttps_epi32(_mm_mul_ps(v, scale));
  // min for 32-bit integers from a compare (SSE2 has no pminsd)
  const __m128i above = _mm_cmpgt_epi32(q, limit);
  // above is all ones in each lane that exceeds the limit, so the masks take the limit there and q
  // elsewhere.
  return _mm_or_si128(_mm_andnot_si128(above, q), _mm_and_si128(above, limit));
}

// Narrows 32 to 16 to 8 bits and returns the first pixel in the lowest byte. The first step
// saturates at 32767, so it suits the 8-bit range but not 16-bit results.
inline std::uint32_t pack4(__m128i q) {
  const __m128i w = _mm_packs_epi32(q, q);
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(w, w)));
}

// Float source to Gray8, four pixels at a time; answers the pixels done.
int floatToGray8(const float* src, unsigned char* out, int count) {
  const __m128 scale = _mm_set1_ps(256.0f);
  const __m128i limit = _mm_set1_epi32(255);
  int i = 0;
  // Only whole groups of four are done: a count of 10 returns 8 and leaves 2 to convertScalar.
  for (; i + 4 <= count; i += 4) {
    const std::uint32_t v = pack4(quantise4(_mm_loadu_ps(src + i), scale, limit));
    std::memcpy(out + i, &v, 4);
  }
  return i;
}

// Colour source to RGB8 or RGBA8, four pixels at a time; answers the pixels done.
int colorToRGB8(const float* src, const float* alpha, unsigned char* out, int count, bool withAlpha, bool bgr) {
  const __m128 scale = _mm_set1_ps(256.0f);
  const __m128i limit = _mm_set1_epi32(255);
  const __m128 third = _mm_set1_ps(kThird);
  const int step = withAlpha ? 4 : 3;
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    // 12 floats r g b r g b ... as three vectors, quantised as they stand.
    const float* s = src + 3 * static_cast<std::size_t>(i);
    // Only the first 12 bytes are filled, three for each of the four pixels.
    alignas(16) std::uint8_t c[16];
    const std::uint32_t q0 = pack4(quantise4(_mm_loadu_ps(s), scale, limit));
    const std::uint32_t q1 = pack4(quantise4(_mm_loadu_ps(s + 4), scale, limit));
    const std::uint32_t q2 = pack4(quantise4(_mm_loadu_ps(s + 8), scale, limit));
    std::memcpy(c, &q0, 4);
    std::memcpy(c + 4, &q1, 4);
    std::memcpy(c + 8, &q2, 4);
    std::uint8_t a[4] = {255, 255, 255, 255};
    if (withAlpha && alpha) {
      const float* al = alpha + 3 * static_cast<std::size_t>(i);
      // sums per pixel in the order a0 + a1 + a2, as the per-pixel rule adds them
      alignas(16) float a0[4], a1[4], a2[4];
      // Regroups the alpha triples of four pixels by component, so that one vector addition serves
      // all four.
      for (int k = 0; k < 4; ++k) {
        a0[k] = al[3 * k];
        a1[k] = al[3 * k + 1];
        a2[k] = al[3 * k + 2];
      }
      const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_load_ps(a0), _mm_load_ps(a1)), _mm_load_ps(a2));
      const std::uint32_t qa = pack4(quantise4(_mm_mul_ps(sum, third), scale, limit));
      std::memcpy(a, &qa, 4);
    }
    unsigned char* o = out + static_cast<std::size_t>(i) * step;
    for (int k = 0; k < 4; ++k) {
      // Red and blue change places only when writing; the quantised bytes in c stay in source
      // order.
      o[k * step + (bgr ? 2 : 0)] = c[3 * k];
      o[k * step + 1] = c[3 * k + 1];
      o[k * step + (bgr ? 0 : 2)] = c[3 * k + 2];
      if (withAlpha) o[k * step + 3] = a[k];
    }
  }
  return i;
}
#endif

}  // namespace

// Converts count pixels and writes them from pixel first of the buffer on. vectorPath merely
// permits the fast path: a pair it does not cover leaves done at 0, and the whole run goes through
// convertScalar.
void convertRun(SourceKind kind, const void* source, const float* alpha, void* buffer, int format, int first,
                int count, bool blueFirst, bool vectorPath) {
  const auto* src = static_cast<const unsigned char*>(source);
  auto* out = static_cast<unsigned char*>(buffer);
  int done = 0;
#if defined(__SSE2__)
  if (vectorPath) {
    const auto* f = static_cast<const float*>(source);
    if (kind == SourceKind::Float && format == static_cast<int>(PixelFormat::Gray8)) {
      done = floatToGray8(f, out + first, count);
    } else if ((kind == SourceKind::Color || kind == SourceKind::RawVector) &&
               (format == static_cast<int>(PixelFormat::RGB8) || format == static_cast<int>(PixelFormat::RGBA8))) {
      const bool withAlpha = format == static_cast<int>(PixelFormat::RGBA8);
      done = colorToRGB8(f, alpha, out + static_cast<std::size_t>(first) * (withAlpha ? 4 : 3), count, withAlpha,
                         blueFirst);
    }
  }
#else
  (void)vectorPath;
#endif
  if (done < count) {
    const int bpp = kind == SourceKind::Float || kind == SourceKind::Int ? 4
                    : kind == SourceKind::RawVector2 || kind == SourceKind::DisplayVector2 ? 8
                                                                                            : 12;
    // Source, alpha and output must all move on by the pixels already done. For 10 Color pixels
    // with 8 done, that is 96 source bytes, 24 alpha floats and output pixel first + 8, with 2
    // left to convert.
    convertScalar(kind, src + static_cast<std::size_t>(done) * bpp, alpha ? alpha + 3 * static_cast<std::size_t>(done) : nullptr,
                  out, format, first + done, count - done, blueFirst);
  }
}

}  // namespace QUtils::pixelconvert
