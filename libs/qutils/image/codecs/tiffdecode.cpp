/*
 * Turns rows of TIFF samples into RGBA floats and reads the tags that decide how, or whether, that
 * can be done. A TIFFSampleDecoder is set up by init, which must return 0 before decodeRow is
 * called; a palette's table must stay alive as long as the decoder uses it. decodeRow branches on
 * the photometric: palette rows look up colours, contiguous 8-bit RGB takes a fast path, and the
 * rest is pulled out one sample at a time into every fourth float, after which the remaining
 * channels are filled in. The free functions work on libtiff's current directory and keep no
 * decoder state.
 */
#include "image/codecs/tiffdecode.h"

#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "image/codecs/codecio.h"

namespace QUtils::codec {

namespace {

// Where the values of one sample lie in a row.
struct SampleRun {
  const uint8_t* data;
  size_t bytes;
  size_t firstBit;
  // Must not be zero, as availableCount divides by it; init refuses layouts with less than one
  // sample or one bit.
  size_t strideBits;
};

// Pixels whose sample lies wholly inside the run's bytes.
int availableCount(const SampleRun& run, int bits, int count) {
  size_t totalBits = run.bytes * 8;
  // Without this test the unsigned subtraction below would wrap and report a huge count for a run
  // too short for one sample.
  if (totalBits < run.firstBit + size_t(bits)) return 0;
  // Samples of a cut pixel are judged separately: 10 bytes of 8-bit RGB hold (80 - 0 - 8) / 24 + 1
  // = 4 reds but (80 - 16 - 8) / 24 + 1 = 3 blues.
  size_t n = (totalBits - run.firstBit - size_t(bits)) / run.strideBits + 1;
  return n < size_t(count) ? int(n) : count;
}

// A sample of bits bits at a bit position: whole bytes as little-endian values (libtiff hands
// them over in the machine's order), other sizes most significant bit first.
inline uint64_t readRaw(const uint8_t* data, size_t bit, int bits) {
  // There is no bounds check here, so callers limit the position with availableCount first.
  if ((bits & 7) == 0 && (bit & 7) == 0) {
    const uint8_t* p = data + bit / 8;
    uint64_t v = 0;
    // Starting from the last byte leaves it highest: the bytes 34 12 (hex) give 0x1234.
    for (int i = bits / 8 - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
  }
  uint64_t v = 0;
  // A 4-bit sample at bit 4 of the byte 0xA7 reads 0, 1, 1, 1 and gives 7.
  for (int i = 0; i < bits; ++i, ++bit) v = v << 1 | ((data[bit >> 3] >> (7 - (bit & 7))) & 1u);
  return v;
}

// Moves the exponent from bias 15 to bias 127 and widens the fraction from 10 to 23 bits, which
// loses nothing. 1.0 is 0x3C00: its exponent 15 becomes 127 and the result 0x3F800000.
float halfToFloat(uint16_t h) {
  uint32_t sign = uint32_t(h & 0x8000u) << 16;
  uint32_t exponent = (h >> 10) & 0x1Fu;
  uint32_t mantissa = h & 0x3FFu;
  uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise.
      int e = -1;
      // Shifts until the leading one reaches bit 10, where the mask below drops it because a
      // normal float implies it. The smallest value, 0x0001, takes ten shifts, so e ends at 9 and
      // the exponent is 127 - 15 - 9 = 103, which is 2^-24.
      do {
        ++e;
        mantissa <<= 1;
      } while ((mantissa & 0x400u) == 0);
      bits = sign | uint32_t(127 - 15 - e) << 23 | (mantissa & 0x3FFu) << 13;
    }
  } else if (exponent == 31) {
    // Keeping the fraction bits keeps infinity (zero fraction) apart from NaN (any other
    // fraction).
    bits = sign | 0x7F800000u | mantissa << 13;
  } else {
    bits = sign | (exponent + 127 - 15) << 23 | mantissa << 13;
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// v / 255 for every byte value.
struct ByteScale {
  float value[256];
  ByteScale() {
    for (int i = 0; i < 256; ++i) value[i] = float(i) / 255.0f;
  }
};
// Filled during static initialisation, so other files' static initialisers must not decode rows:
// the order between files is not fixed. Afterwards it is only read, and threads can share it
// without a lock.
const ByteScale kByteScale;

template <class Convert>
void convertRun(const SampleRun& run, int bits, int count, float* out, Convert convert) {
  // Writes one channel and leaves the three floats between its values alone, so a row can be built
  // up by several calls. Pixels past the data get convert(0), the same result as a stored zero.
  int n = availableCount(run, bits, count);
  size_t bit = run.firstBit;
  for (int i = 0; i < n; ++i, bit += run.strideBits) out[4 * i] = convert(readRaw(run.data, bit, bits));
  for (int i = n; i < count; ++i) out[4 * i] = convert(0);
}

}  // namespace

// Looks at the file's tags, whereas TIFFSampleDecoder::init looks at the layout to be decoded, and
// neither check replaces the other. For log data this one accepts integer sample formats, but init
// takes them only as float, so the caller's Layout has to describe float samples.
bool TIFFTakesNativeDecoding(int samples, int bits, int sampleFormat, bool hasPhotometric, int photometric, int planar,
                             int compression) {
  if (samples != 1 && samples != 3 && samples != 4) return false;
  if (!hasPhotometric) return false;
  switch (photometric) {
    case kTIFFMinIsWhite:
    case kTIFFMinIsBlack:
    case kTIFFRGB:
    case kTIFFPalette:
    case kTIFFLogL:
    case kTIFFLogLuv:
      break;
    default:
      return false;
  }
  if (planar == PLANARCONFIG_SEPARATE && photometric != kTIFFRGB && samples != 1) return false;
  switch (sampleFormat) {
    case SAMPLEFORMAT_UINT:
    case SAMPLEFORMAT_INT:
      if (bits < 1 || bits > 64) return false;
      break;
    case SAMPLEFORMAT_IEEEFP:
      if (bits != 16 && bits != 32 && bits != 64) return false;
      break;
    default:
      return false;
  }
  if ((photometric == kTIFFLogL || photometric == kTIFFLogLuv) && compression != COMPRESSION_SGILOG &&
      compression != COMPRESSION_SGILOG24)
    return false;
  return photometric != kTIFFPalette || bits <= 16;
}

int TIFFSampleDecoder::init(const Layout& layout, const TIFFColorTable* table) {
  // Stored before the checks, so after a return of 5 the decoder holds the refused layout and must
  // not be used to decode.
  layout_ = layout;
  table_ = table;
  int b = layout.bitsPerSample;
  if (layout.samples < 1 || b < 1) return 5;
  switch (layout.sampleFormat) {
    case 1:
    case 2:
      if (b > 64) return 5;
      break;
    case 3:
      if (b != 16 && b != 32 && b != 64) return 5;
      break;
    default:
      return 5;
  }
  switch (layout.photometric) {
    case kTIFFMinIsWhite:
    case kTIFFMinIsBlack:
    case kTIFFRGB:
      return 0;
    case kTIFFPalette:
      return table && layout.sampleFormat != 3 && b <= 16 ? 0 : 5;
    case kTIFFLogL:
    case kTIFFLogLuv:
      return layout.sampleFormat == 3 ? 0 : 5;
    default:
      return 5;
  }
}

uint64_t TIFFSampleDecoder::rowBytes(uint64_t count) const {
  uint64_t perPixel = uint64_t(layout_.bitsPerSample) * (layout_.separate ? 1 : uint64_t(layout_.samples));
  // Rounds each row up to whole bytes: 10 pixels of contiguous 1-bit RGB are 30 bits, so 4 bytes,
  // while one separate plane of them is 10 bits, so 2 bytes.
  return (count * perPixel + 7) / 8;
}

void TIFFSampleDecoder::extract(int sample, const uint8_t* const* planes, const size_t* bytes, int count,
                                float* out) const {
  const int b = layout_.bitsPerSample;
  SampleRun run;
  // For the blue of 16-bit RGB, separate planes start at bit 0 of planes[2] with a stride of 16
  // bits; contiguous data start at bit 32 of planes[0] with a stride of 48.
  if (layout_.separate) {
    run = {planes[sample], bytes[sample], 0, size_t(b)};
  } else {
    run = {planes[0], bytes[0], size_t(sample) * size_t(b), size_t(layout_.samples) * size_t(b)};
  }
  if (layout_.sampleFormat == 3) {
    if (b == 16) {
      convertRun(run, b, count, out, [](uint64_t v) { return halfToFloat(uint16_t(v)); });
    } else if (b == 32) {
      int n = availableCount(run, b, count);
      const uint8_t* p = run.data + run.firstBit / 8;
      size_t stride = run.strideBits / 8;
      // Copied as bytes because p need not be aligned for a float. Values outside 0 to 1 pass
      // through unchanged.
      for (int i = 0; i < n; ++i, p += stride) std::memcpy(out + 4 * i, p, sizeof(float));
      for (int i = n; i < count; ++i) out[4 * i] = 0.0f;
    } else {
      convertRun(run, b, count, out, [](uint64_t v) {
        double d;
        std::memcpy(&d, &v, sizeof d);
        return float(d);
      });
    }
    return;
  }
  if (layout_.sampleFormat == 2) {
    const uint64_t signBit = uint64_t(1) << (b - 1);
    // 64 bits need their own case, since negating int64_t(signBit) would overflow there.
    const int64_t lowest = b == 64 ? INT64_MIN : -int64_t(signBit);
    const double scale = b == 1 ? 1.0 : double(signBit - 1);
    convertRun(run, b, count, out, [=](uint64_t v) {
      int64_t s;
      if (b < 64 && (v & signBit))
        s = int64_t(v | ~((signBit << 1) - 1));
      else
        s = int64_t(v);
      // The lowest value lies one step further from zero than the highest, so it is raised by one:
      // 8-bit 0x80 is -128, becomes -127 and gives -127 / 127 = -1 rather than about -1.008.
      if (s == lowest) ++s;
      return float(double(s) / scale);
    });
    return;
  }
  // Unsigned integers.
  if (b == 8) {
    int n = availableCount(run, b, count);
    const uint8_t* p = run.data + run.firstBit / 8;
    size_t stride = run.strideBits / 8;
    for (int i = 0; i < n; ++i, p += stride) out[4 * i] = kByteScale.value[*p];
    for (int i = n; i < count; ++i) out[4 * i] = 0.0f;
  } else if (b == 16 && run.firstBit % 8 == 0) {
    int n = availableCount(run, b, count);
    const uint8_t* p = run.data + run.firstBit / 8;
    size_t stride = run.strideBits / 8;
    for (int i = 0; i < n; ++i, p += stride) out[4 * i] = float(unsigned(p[0]) | unsigned(p[1]) << 8) / 65535.0f;
    for (int i = n; i < count; ++i) out[4 * i] = 0.0f;
  } else if (b <= 24) {
    // A float holds whole numbers exactly up to 2^24, so up to this size neither the sample nor
    // the maximum is rounded before the division. Wider samples go through double.
    const float maximum = float((uint32_t(1) << b) - 1);
    convertRun(run, b, count, out, [=](uint64_t v) { return float(v) / maximum; });
  } else {
    // Shifting a 64-bit one by 64 is undefined, hence the written-out maximum for that size.
    const double maximum = b == 64 ? 18446744073709551615.0 : double((uint64_t(1) << b) - 1);
    convertRun(run, b, count, out, [=](uint64_t v) { return float(double(v) / maximum); });
  }
}

void TIFFSampleDecoder::extractIndices(const uint8_t* const* planes, const size_t* bytes, int count,
                                       float* out) const {
  const int b = layout_.bitsPerSample;
  SampleRun run = {planes[0], bytes[0], 0, size_t(layout_.separate ? 1 : layout_.samples) * size_t(b)};
  int n = availableCount(run, b, count);
  const TIFFColorEntry* entries = table_->data;
  const uint64_t last = uint64_t(table_->count > 0 ? table_->count - 1 : 0);
  size_t bit = 0;
  for (int i = 0; i < count; ++i, bit += run.strideBits, out += 4) {
    // Pixels past the data take index 0 and so show the table's first colour, not necessarily
    // black.
    uint64_t index = i < n ? readRaw(run.data, bit, b) : 0;
    // Keeps the lookup inside a table with fewer entries than the sample size can address.
    if (index > last) index = last;
    if (table_->count > 0) {
      out[0] = entries[index].red;
      out[1] = entries[index].green;
      out[2] = entries[index].blue;
    } else {
      out[0] = out[1] = out[2] = 0.0f;
    }
    out[3] = 1.0f;
  }
}

void TIFFSampleDecoder::decodeRGB8(const uint8_t* p, size_t bytes, int count, float* out) const {
  const int samples = layout_.samples;
  const bool alpha = samples >= 4;
  size_t whole = bytes / size_t(samples);
  int n = whole < size_t(count) ? int(whole) : count;
  const float* scale = kByteScale.value;
  int i = 0;
#ifdef __SSE2__
  // Four pixels at a time, with the same quotients as the table's (a division is exact in every
  // lane). A group reads 16 bytes, so it needs that many left.
  if (samples == 3 || samples == 4) {
    const __m128i zero = _mm_setzero_si128();
    const __m128 divisor = _mm_set1_ps(255.0f);
    const __m128 one = _mm_set1_ps(1.0f);
    auto scaled = [&](__m128i words) { return _mm_div_ps(_mm_cvtepi32_ps(words), divisor); };
    // With three samples a group uses 12 bytes but loads 16. In a row of 8 pixels (24 bytes) the
    // first group runs here, and the second, with 12 bytes left, falls to the scalar loop.
    for (; i + 4 <= n && bytes - size_t(i) * size_t(samples) >= 16; i += 4, p += 4 * samples, out += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
      __m128 a = scaled(_mm_unpacklo_epi16(lo, zero)), b = scaled(_mm_unpackhi_epi16(lo, zero));
      __m128 c = scaled(_mm_unpacklo_epi16(hi, zero));
      if (samples == 4) {
        // With four samples each register already holds one whole RGBA pixel, so no rearranging is
        // needed.
        _mm_storeu_ps(out, a);
        _mm_storeu_ps(out + 4, b);
        _mm_storeu_ps(out + 8, c);
        _mm_storeu_ps(out + 12, scaled(_mm_unpackhi_epi16(hi, zero)));
        continue;
      }
      // a = R0 G0 B0 R1, b = G1 B1 R2 G2, c = B2 R3 G3 B3.
      const __m128 colour = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
      const __m128 alphaOne = _mm_andnot_ps(colour, one);
      __m128 p0 = _mm_or_ps(_mm_and_ps(a, colour), alphaOne);
      // The inner shuffles give R1 R1 G1 G1 and B1 B1 1 1; taking lanes 0 and 2 of both yields R1
      // G1 B1 1.
      __m128 p1 = _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 3, 3)), _mm_shuffle_ps(b, one, _MM_SHUFFLE(0, 0, 1, 1)),
                                 _MM_SHUFFLE(2, 0, 2, 0));
      __m128 p2 = _mm_or_ps(_mm_and_ps(_mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 0, 3, 2)), colour), alphaOne);
      // Lanes 1 and 2 of c are R3 and G3; the inner shuffle, B3 B3 1 1, supplies the blue and the
      // alpha.
      __m128 p3 = _mm_shuffle_ps(c, _mm_shuffle_ps(c, one, _MM_SHUFFLE(0, 0, 3, 3)), _MM_SHUFFLE(2, 0, 2, 1));
      _mm_storeu_ps(out, p0);
      _mm_storeu_ps(out + 4, p1);
      _mm_storeu_ps(out + 8, p2);
      _mm_storeu_ps(out + 12, p3);
    }
  }
#endif
  for (; i < n; ++i, p += samples, out += 4) {
    out[0] = scale[p[0]];
    out[1] = scale[p[1]];
    out[2] = scale[p[2]];
    out[3] = alpha ? scale[p[3]] : 1.0f;
  }
  // A pixel cut by the end of the data keeps the samples it has.
  for (int i = n; i < count; ++i, out += 4) {
    // Ten bytes of RGBA hold two whole pixels with 2 bytes left, so the third pixel keeps red and
    // green and gets blue 0 and alpha 0. Later pixels have nothing left and do not touch p.
    size_t left = i == n ? bytes - size_t(n) * size_t(samples) : 0;
    for (int k = 0; k < 3; ++k) out[k] = size_t(k) < left ? scale[p[k]] : 0.0f;
    out[3] = alpha ? (left > 3 ? scale[p[3]] : 0.0f) : 1.0f;
  }
}

void TIFFSampleDecoder::decodeRow(const uint8_t* const* planes, const size_t* bytes, int count, float* out) const {
  switch (layout_.photometric) {
    case kTIFFPalette:
      extractIndices(planes, bytes, count, out);
      return;
    case kTIFFRGB: {
      if (layout_.sampleFormat == 1 && layout_.bitsPerSample == 8 && !layout_.separate && layout_.samples >= 3) {
        decodeRGB8(planes[0], bytes[0], count, out);
        return;
      }
      // With one or two samples the first stands for all three colours.
      int colours = layout_.samples >= 3 ? 3 : 1;
      for (int k = 0; k < colours; ++k) extract(k, planes, bytes, count, out + k);
      if (colours == 1)
        for (int i = 0; i < count; ++i) out[4 * i + 1] = out[4 * i + 2] = out[4 * i];
      if (layout_.samples >= 4)
        extract(3, planes, bytes, count, out + 3);
      else
        for (int i = 0; i < count; ++i) out[4 * i + 3] = 1.0f;
      return;
    }
    case kTIFFLogL:
    case kTIFFLogLuv: {
      if (layout_.photometric == kTIFFLogLuv && layout_.samples >= 3) {
        for (int k = 0; k < 3; ++k) extract(k, planes, bytes, count, out + k);
      } else {
        extract(0, planes, bytes, count, out);
        for (int i = 0; i < count; ++i) out[4 * i + 1] = out[4 * i + 2] = out[4 * i];
      }
      for (int i = 0; i < count; ++i) {
        float* p = out + 4 * i;
        // Copied out first, because the three results each need all the inputs and overwrite them.
        // The weights of each row sum to about 1, so the equal triple made from a single luminance
        // sample stays practically grey.
        float x = p[0], y = p[1], z = p[2];
        p[0] = 2.5656195f * x - 1.1669891f * y - 0.39851087f * z;
        p[1] = -1.0220947f * x + 1.9782606f * y + 0.04382098f * z;
        p[2] = 0.07469799f * x - 0.2518506f * y + 1.1767995f * z;
        p[3] = 1.0f;
      }
      return;
    }
    default: {
      // Grey: the first sample of each pixel; further samples are stepped over.
      extract(0, planes, bytes, count, out);
      bool inverted = layout_.photometric == kTIFFMinIsWhite;
      for (int i = 0; i < count; ++i) {
        float* p = out + 4 * i;
        // Samples past the data were already read as 0, so in an inverted row they come out as 1,
        // white.
        float v = inverted ? 1.0f - p[0] : p[0];
        p[0] = p[1] = p[2] = v;
        p[3] = 1.0f;
      }
      return;
    }
  }
}

int GetTIFFColorTable(TIFF* file, int photometric, int bitsPerSample, int channels, TIFFColorTable& table) {
  (void)channels;
  switch (photometric) {
    case kTIFFMinIsWhite:
    case kTIFFMinIsBlack:
    case kTIFFRGB:
    case kTIFFLogL:
    case kTIFFLogLuv:
      return 2;
    case kTIFFPalette:
      break;
    default:
      return 0;
  }
  if (!file || bitsPerSample < 1 || bitsPerSample > 16) return 0;
  static std::mutex colourMapLock;
  // One lock serves all files and is held until the values are copied, since the three pointers
  // refer to arrays that libtiff owns.
  std::lock_guard<std::mutex> guard(colourMapLock);
  uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (!TIFFGetField(file, TIFFTAG_COLORMAP, &red, &green, &blue) || !red || !green || !blue) return 0;
  // libtiff's arrays hold 2^BitsPerSample values each, so bitsPerSample must be the directory's
  // own: 8 bits give 256 entries.
  int entries = 1 << bitsPerSample;
  table.reserve(entries, true);
  for (int i = 0; i < entries; ++i)
    table[i] = {float(red[i]) / 65535.0f, float(green[i]) / 65535.0f, float(blue[i]) / 65535.0f};
  return 1;
}

namespace {

// The Photometric value stored in the current directory (read through libtiff's own file
// access), or -1 when it cannot be read.
int storedPhotometric(TIFF* file) {
  thandle_t handle = TIFFClientdata(file);
  TIFFReadWriteProc read = TIFFGetReadProc(file);
  TIFFSeekProc seek = TIFFGetSeekProc(file);
  if (!read || !seek) return -1;
  const bool big = TIFFIsBigTIFF(file) != 0, bigEndian = TIFFIsBigEndian(file) != 0;
  // These bytes come straight from the file, without libtiff's swapping, so the file's byte order
  // is applied here.
  auto u16 = [bigEndian](const uint8_t* p) { return bigEndian ? codecio::getBE16(p) : codecio::getLE16(p); };
  auto u32 = [bigEndian](const uint8_t* p) { return bigEndian ? codecio::getBE32(p) : codecio::getLE32(p); };
  const toff_t position = seek(handle, 0, SEEK_CUR);
  int found = -1;
  uint8_t bytes[20];
  // Classic TIFF: a 2-byte entry count, 12-byte entries; BigTIFF: 8 and 20 bytes.
  const int countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, valueAt = big ? 12 : 8;
  if (seek(handle, TIFFCurrentDirOffset(file), SEEK_SET) != toff_t(-1) &&
      read(handle, bytes, countBytes) == countBytes) {
    const uint64_t entries = !big ? u16(bytes)
                             : bigEndian ? uint64_t(u32(bytes)) << 32 | u32(bytes + 4)
                                         : u32(bytes) | uint64_t(u32(bytes + 4)) << 32;
    // The cap stops a damaged entry count from driving the loop on; a 16-bit tag has no more than
    // 0x10000 distinct values.
    for (uint64_t i = 0; i < entries && i < 0x10000; ++i) {
      if (read(handle, bytes, entryBytes) != entryBytes) break;
      if (u16(bytes) != TIFFTAG_PHOTOMETRIC) continue;
      const unsigned type = u16(bytes + 2);
      // A short sits at the front of the value field in either byte order, so it is read at the
      // same offset as a long.
      if (type == TIFF_SHORT) found = int(u16(bytes + valueAt));
      if (type == TIFF_LONG) found = int(u32(bytes + valueAt) & 0xFFFF);
      break;
    }
  }
  // libtiff shares this file position, so it is put back whether or not the tag was found.
  seek(handle, position, SEEK_SET);
  return found;
}

}  // namespace

bool TIFFPaletteLostColorMap(TIFF* file) {
  uint16_t photometric = 0;
  if (!file || (TIFFGetField(file, TIFFTAG_PHOTOMETRIC, &photometric) && photometric == PHOTOMETRIC_PALETTE))
    return false;
  // Reached only when libtiff does not report a palette, so a stored palette value here means the
  // two disagree.
  return storedPhotometric(file) == PHOTOMETRIC_PALETTE;
}

bool TIFFJBIGSizeFits(TIFF* file, uint32_t strile, uint64_t decodedBytes) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(file, TIFFTAG_COMPRESSION, &compression);
  if (compression != COMPRESSION_JBIG) return true;
  // The header: DL, D, P (planes), a reserved byte, then XD and YD, big-endian.
  uint8_t header[12];
  const tmsize_t got = TIFFIsTiled(file) ? TIFFReadRawTile(file, strile, header, sizeof header)
                                         : TIFFReadRawStrip(file, strile, header, sizeof header);
  // A failed read returns -1 and also ends here, leaving the error to the actual decoding.
  if (got < tmsize_t(sizeof header)) return true;
  // libtiff hands JBIG data of the default fill order to libjbig with their bits reversed.
  uint16_t fillOrder = FILLORDER_MSB2LSB;
  TIFFGetFieldDefaulted(file, TIFFTAG_FILLORDER, &fillOrder);
  if (fillOrder == FILLORDER_MSB2LSB) TIFFReverseBits(header, sizeof header);
  // Rows are padded to whole bytes: 1728 by 2200 pixels need 216 * 2200 = 475200 bytes per plane.
  // The product stays below 2^61, so it cannot overflow.
  const uint64_t planeBytes = (uint64_t(codecio::getBE32(header + 4)) + 7) / 8 * codecio::getBE32(header + 8);
  // One plane is compared first, so the plane count multiplies only a size already known to be
  // within decodedBytes.
  return planeBytes <= decodedBytes && (header[2] == 0 || planeBytes * header[2] <= decodedBytes);
}

bool readTIFFHeaderTags(TIFF *tif, TIFFHeaderTags &header) {
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) return false;
  if (width == 0 || height == 0 || width > uint32_t(INT32_MAX) || height > uint32_t(INT32_MAX)) return false;
  // TIFFGetField leaves its argument alone when a tag is absent, so these starting values serve as
  // the defaults.
  uint16_t bits = 1, samples = 1, format = SAMPLEFORMAT_UINT;
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &format);
  if (format == SAMPLEFORMAT_VOID) format = SAMPLEFORMAT_UINT;
  if (bits == 0 || samples == 0) return false;
  // Multiplied in 64 bits, since 65535 * 65535 would not fit an int. fillTIFFImageInfo relies on
  // this limit for its int product, and on the size check above for its casts.
  if (uint64_t(bits) * samples > uint64_t(INT32_MAX)) return false;
  header.width = width;
  header.height = height;
  header.bitsPerSample = bits;
  header.samples = samples;
  header.sampleFormat = format;
  return true;
}

void fillTIFFImageInfo(const TIFFHeaderTags &header, IMGINFO &info) {
  info.width = int32_t(header.width);
  info.height = int32_t(header.height);
  info.bits = header.bitsPerSample * header.samples;
  info.channels = header.samples;
  // Rounds down, so a 1-bit image reports 0 bytes per pixel and three 12-bit samples (36 bits)
  // report 4.
  info.bytesPerPixel = info.bits / 8;
  info.sampleFormat = header.sampleFormat == SAMPLEFORMAT_INT ? 1 : header.sampleFormat == SAMPLEFORMAT_IEEEFP ? 2 : 0;
}

}  // namespace QUtils::codec
