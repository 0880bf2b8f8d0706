/*
 * Decodes DDS images into an ImgBuffer as float colours and reports their header fields. Both load
 * functions go through loadDDS and readDDS to readDDSFile, which parses the 128-byte header,
 * chooses a decoder, checks the size against limits and remaining data, and then decodes from a
 * DDSReadBuffer. The decoders supply a lambda for one block or one pixel; decodeBlocks and
 * decodeRows allocate the target, run the loops and stop at the first failed read. Reader statuses
 * travel back unchanged until loadDDS turns them into an ErrorChain. The stream must stand at the
 * start of the header, because the pixel data are read from wherever the header read ends.
 */
#include "qutils/image/dds.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "image/codecs/codecio.h"
#include "image/codecs/codecsupport.h"
#include "qutils/image/ddsreadbuffer.h"
#include "qutils/image/imageopen.h"
#include "qutils/imagestatus.h"
#include "qutils/interfaces/imgbuffer.h"

namespace {

// Puts the first character in the lowest byte, so the result equals le32 of the same four bytes in
// a file: "DDS " gives 0x20534444. The array of five is four characters and the terminating zero,
// which makes a literal of another length fail to compile.
constexpr uint32_t fourCC(const char (&text)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
         static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

constexpr uint32_t kMagic = fourCC("DDS ");
constexpr int kHeaderBytes = 128;

// Built byte by byte, so neither the host's byte order nor the alignment of p matters. The casts
// come before the shifts because a byte promoted to int could overflow when shifted by 24.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct Colour {
  float r = 0, g = 0, b = 0, a = 1;
};

// The fields are masked but not shifted down; each factor is the reciprocal of its mask (1/63488,
// 1/2016, 1/31), so a full field gives about 1. 0xF800 is pure red.
Colour colour565(uint16_t c) {
  Colour out;
  out.r = static_cast<float>(c & 0xF800) * 1.5751008e-5f;
  out.g = static_cast<float>(c & 0x07E0) * 0.0004960318f;
  out.b = static_cast<float>(c & 0x001F) * 0.032258064f;
  return out;
}

// Palette of a colour block; fourColours forces the interpolated four-entry form.
void colourPalette(const uint8_t* block, bool fourColours, Colour (&palette)[4]) {
  uint16_t c0 = le16(block);
  uint16_t c1 = le16(block + 2);
  palette[0] = colour565(c0);
  palette[1] = colour565(c1);
  const Colour& p0 = palette[0];
  const Colour& p1 = palette[1];
  // The raw 16-bit values are compared, not the colours. Equal endpoints take the other branch,
  // where entry 3 is transparent black; only DXT1 can get there, since the other formats force
  // four colours.
  if (fourColours || c0 > c1) {
    const float third = 0.33333334f;
    // Entry 2 lies a third of the way from p0 to p1 and entry 3 two thirds: reds of 1 and 0 give
    // 2/3 and 1/3.
    palette[2] = {(2.0f * p0.r + p1.r) * third, (2.0f * p0.g + p1.g) * third, (2.0f * p0.b + p1.b) * third, 1.0f};
    palette[3] = {(p0.r + 2.0f * p1.r) * third, (p0.g + 2.0f * p1.g) * third, (p0.b + 2.0f * p1.b) * third, 1.0f};
  } else {
    palette[2] = {(p0.r + p1.r) * 0.5f, (p0.g + p1.g) * 0.5f, (p0.b + p1.b) * 0.5f, 1.0f};
    palette[3] = {0.0f, 0.0f, 0.0f, 0.0f};
  }
}

bool prepare(ImgBuffer* target, int width, int height) {
  target->setSize(width, height);
  return target->allocate();
}

// Runs over the 4 x 4 blocks, rows of blocks from the top; decode(block, pixels)
// fills sixteen colours row by row, and those inside the image are set.
template <int BlockBytes, typename Decode>
int decodeBlocks(ImgBuffer* target, int width, int height, DDSReadBuffer& input, Decode decode) {
  if (!prepare(target, width, height)) return DDS_NO_MEMORY;
  // Partial blocks count as whole ones: a width of 5 gives 2 blocks. The sum is made in 64 bits
  // because adding 3 to a width near the int limit would overflow.
  int64_t blocksX = (static_cast<int64_t>(width) + 3) / 4;
  int64_t blocksY = (static_cast<int64_t>(height) + 3) / 4;
  if (blocksX == 0) return DDS_OK;
  uint8_t block[BlockBytes];
  // Reused for every block, so decode has to set all sixteen entries or colours of the previous
  // block would show through.
  Colour pixels[16];
  for (int64_t by = 0; by < blocksY; ++by) {
    for (int64_t bx = 0; bx < blocksX; ++bx) {
      int result = input.read(block, BlockBytes);
      // Blocks decoded before the failure stay in the target.
      if (result != 0) return result;
      decode(block, pixels);
      for (int i = 0; i < 16; ++i) {
        // The low two bits of i are the column and the next two the row, so i = 6 is column 2 of
        // row 1.
        int64_t x = bx * 4 + (i & 3);
        int64_t y = by * 4 + (i >> 2);
        // Edge blocks are stored in full, so their outside pixels are read and dropped here. In an
        // image 5 wide the second block supplies just column 4.
        if (x >= width || y >= height) continue;
        const Colour& c = pixels[i];
        target->setPixelFloat(static_cast<int>(x), static_cast<int>(y), c.r, c.g, c.b, c.a);
      }
    }
  }
  return DDS_OK;
}

// Runs over the pixels row by row; decode(bytes) gives the colour of one pixel.
template <typename Decode>
int decodeRows(ImgBuffer* target, int width, int height, DDSReadBuffer& input, int pixelBytes, Decode decode) {
  if (!prepare(target, width, height)) return DDS_NO_MEMORY;
  if (width == 0) return DDS_OK;
  // Sixteen bytes hold the largest pixel, four 32-bit floats; pixelBytes must not exceed that.
  uint8_t bytes[16];
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int result = input.read(bytes, static_cast<size_t>(pixelBytes));
      if (result != 0) return result;
      Colour c = decode(bytes);
      target->setPixelFloat(x, y, c.r, c.g, c.b, c.a);
    }
  }
  return DDS_OK;
}

// Rebuilds the bit pattern: the sign moves from bit 15 to 31, the exponent bias changes from 15 to
// 127, and the mantissa grows from 10 to 23 bits. 0x3C00 has exponent 15, which becomes 127, so
// the result is 1.0.
float halfToFloat(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exponent = (h >> 10) & 0x1F;
  uint32_t mantissa = h & 0x3FF;
  uint32_t bits;
  if (exponent == 0) {
    // Denormal halves, smaller than 2^-14, are flushed to zero; the sign is kept.
    bits = sign;  // zero and denormals
  } else if (exponent == 31) {
    // An exponent of all ones stays all ones: a zero mantissa gives infinity, any other a NaN.
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    // For exponents below 15 the unsigned subtraction wraps, and adding 127 brings it back: 1
    // becomes 113.
    bits = sign | ((exponent - 15 + 127) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(bits);
}

// Component of a masked pixel; a zero mask gives fallback.
float maskedComponent(uint32_t value, uint32_t mask, float fallback) {
  if (mask == 0) return fallback;
  // The masked value is divided by the mask without shifting, as the position cancels out: value
  // 0x8000 under mask 0xFF00 gives 128/255.
  return static_cast<float>(value & mask) * (1.0f / static_cast<float>(mask));
}

}  // namespace

// Leaves header untouched unless every check passes.
int parseDDSHeader(const uint8_t bytes[128], DDSHeader& header) {
  uint32_t headerSize = le32(bytes + 4);
  if (le32(bytes) != kMagic || (headerSize != 124 && headerSize != kMagic) || le32(bytes + 76) != 32) {
    return DDS_BAD_FILE;
  }
  uint32_t height = le32(bytes + 12);
  uint32_t width = le32(bytes + 16);
  // Both sides must be from 1 to the int maximum, so the casts below keep their values.
  if (height == 0 || width == 0 || height > static_cast<uint32_t>(std::numeric_limits<int>::max()) ||
      width > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
    return DDS_BAD_FILE;
  }
  header.width = static_cast<int>(width);
  header.height = static_cast<int>(height);
  DDSPixelFormat& format = header.format;
  format.flags = le32(bytes + 80);
  format.fourCC = le32(bytes + 84);
  format.bitCount = le32(bytes + 88);
  format.redMask = le32(bytes + 92);
  format.greenMask = le32(bytes + 96);
  format.blueMask = le32(bytes + 100);
  format.alphaMask = le32(bytes + 104);
  // RGB with alpha gives 4, luminance with alpha 2, and a format with none of these flags counts
  // as 1. The total could reach 5 when all kinds are flagged, hence the cap; the result from 1 to
  // 4 lets readDDS divide by it.
  int channels = 0;
  if (format.flags & (DDPF_ALPHAPIXELS | DDPF_ALPHA)) channels += 1;
  if (format.flags & DDPF_RGB) channels += 3;
  if (format.flags & DDPF_LUMINANCE) channels += 1;
  header.channels = channels > 4 ? 4 : (channels == 0 ? 1 : channels);
  return DDS_OK;
}

int readDDSFile(FILE* stream, ImgBuffer* target, DDSHeader* headerOut) {
  if (!stream) return DDS_NO_MEMORY;
  uint8_t bytes[kHeaderBytes];
  if (std::fread(bytes, 1, kHeaderBytes, stream) != kHeaderBytes) {
    // A short file without a stream error is a bad file, not a read error.
    return std::ferror(stream) ? DDS_READ_ERROR : DDS_BAD_FILE;
  }
  DDSHeader header;
  int result = parseDDSHeader(bytes, header);
  if (result != DDS_OK) return result;
  // Passed out before the pixel format is judged, so the caller learns the dimensions even when
  // the pixels are refused.
  if (headerOut) *headerOut = header;
  // A header load ends here and therefore accepts formats that a pixel load rejects.
  if (!target) return DDS_OK;

  DDSPixelFormat format = header.format;
  enum class Decoder { DXT1, DXT2345, Masked, UShort, Half, Float } decoder;
  // For DXT2345, bit 1 of mode means straight alpha and bit 2 interpolated alpha: 1 is neither, 3
  // straight, 5 interpolated, 7 both.
  int mode = 0;
  int bytesPerPixel = 0;
  // The DXT codes are matched before the flags are looked at, so they win over any mask flags that
  // are set as well.
  switch (format.fourCC) {
    case fourCC("DXT1"): decoder = Decoder::DXT1; break;
    case fourCC("DXT2"): decoder = Decoder::DXT2345, mode = 1; break;
    case fourCC("DXT3"): decoder = Decoder::DXT2345, mode = 3; break;
    case fourCC("DXT4"): decoder = Decoder::DXT2345, mode = 5; break;
    case fourCC("DXT5"): decoder = Decoder::DXT2345, mode = 7; break;
    default:
      if (format.flags & (DDPF_ALPHAPIXELS | DDPF_ALPHA | DDPF_RGB | DDPF_LUMINANCE)) {
        switch (format.bitCount) {
          case 32: bytesPerPixel = 4; break;
          case 24: bytesPerPixel = 3; break;
          case 16: bytesPerPixel = 2; break;
          case 8: bytesPerPixel = 1; break;
          default: return DDS_NOT_SUPPORTED;
        }
        // Exchanged in the local copy alone; headerOut was filled earlier and keeps the masks as
        // stored.
        if (format.bitCount == 32 && format.alphaMask == 0xC0000000u && format.greenMask == 0x000FFC00u) {
          std::swap(format.redMask, format.blueMask);
        }
        decoder = Decoder::Masked;
      } else if (format.flags & DDPF_FOURCC) {
        switch (format.fourCC) {
          case 36: decoder = Decoder::UShort; break;
          case 113: decoder = Decoder::Half; break;
          case 116: decoder = Decoder::Float; break;
          default: return DDS_NOT_SUPPORTED;
        }
      } else {
        return DDS_NOT_SUPPORTED;
      }
  }

  // More pixels than an image buffer can hold, or than one load may allocate.
  if (static_cast<int64_t>(header.width) * header.height > QUtils::codec::kMaxImagePixels) return DDS_NO_MEMORY;
  // Data far too short for the frame end as a read at the end of the file would, before allocating.
  {
    // Bytes for one frame, with blocks rounded up as in decodeBlocks: a 5 x 5 DXT1 image needs 2 *
    // 2 * 8 = 32.
    const int64_t w = header.width, h = header.height;
    int64_t needed = 0;
    switch (decoder) {
      case Decoder::DXT1: needed = ((w + 3) / 4) * ((h + 3) / 4) * 8; break;
      case Decoder::DXT2345: needed = ((w + 3) / 4) * ((h + 3) / 4) * 16; break;
      case Decoder::Masked: needed = w * h * bytesPerPixel; break;
      case Decoder::UShort:
      case Decoder::Half: needed = w * h * 8; break;
      case Decoder::Float: needed = w * h * 16; break;
    }
    // A negative count means the size is unknown; the check is then skipped and a missing end
    // shows up as a failed read while decoding.
    const int64_t left = QUtils::codecio::remainingBytes(stream);
    if (left >= 0 && QUtils::codec::hopelesslyShort(w * h, uint64_t(left), uint64_t(needed))) return DDS_BAD_FILE;
  }
  // The detailed error is dropped here because this function returns plain statuses; loadDDS
  // repeats the check to recover it.
  if (QUtils::checkImagePixels("LoadDDSFile", header.width, header.height).isError()) return DDS_NO_MEMORY;

  // Reads ahead in large pieces, so from here on the stream's own position says nothing about how
  // much was decoded.
  DDSReadBuffer input(stream);
  if (!input.isValid()) return DDS_NO_MEMORY;
  int w = header.width;
  int h = header.height;
  switch (decoder) {
    case Decoder::DXT1: return decodeDXT1(target, w, h, input);
    case Decoder::DXT2345: return decodeDXT2345(target, w, h, input, mode);
    case Decoder::Masked: return decodeMaskedPixels(target, w, h, input, bytesPerPixel, format);
    case Decoder::UShort: return decodeUShortRGBA(target, w, h, input);
    case Decoder::Half: return decodeHalfRGBA(target, w, h, input);
    case Decoder::Float: return decodeFloatRGBA(target, w, h, input);
  }
  return DDS_NOT_SUPPORTED;
}

int decodeDXT1(ImgBuffer* target, int width, int height, DDSReadBuffer& input) {
  return decodeBlocks<8>(target, width, height, input, [](const uint8_t* block, Colour (&pixels)[16]) {
    Colour palette[4];
    colourPalette(block, false, palette);
    // Two bits per pixel, with pixel 0 in the lowest: indices of 4 give pixel 1 palette entry 1
    // and all others entry 0.
    uint32_t indices = le32(block + 4);
    for (int i = 0; i < 16; ++i) pixels[i] = palette[(indices >> (2 * i)) & 3];
  });
}

int decodeDXT2345(ImgBuffer* target, int width, int height, DDSReadBuffer& input, int mode) {
  const bool straight = (mode & 2) != 0;
  const bool interpolated = (mode & 4) != 0;
  return decodeBlocks<16>(target, width, height, input, [=](const uint8_t* block, Colour (&pixels)[16]) {
    Colour palette[4];
    // The alpha half is bytes 0 to 7, the colour half bytes 8 to 15. Four colours are forced
    // whatever the endpoint order, since transparency comes from the alpha half.
    colourPalette(block + 8, true, palette);
    uint32_t indices = le32(block + 12);
    float alpha[16];
    if (interpolated) {
      float table[8];
      table[0] = block[0] * 0.003921569f;
      table[1] = block[1] * 0.003921569f;
      const float a0 = table[0], a1 = table[1];
      // A larger first endpoint gives six steps in between: for 255 and 0, entry 2 is 6/7.
      // Otherwise, equal endpoints included, there are four steps, and entries 6 and 7 are fixed
      // at 0 and 1.
      if (block[1] < block[0]) {
        for (int k = 1; k <= 6; ++k) {
          table[k + 1] = (static_cast<float>(7 - k) * a0 + static_cast<float>(k) * a1) * 0.14285715f;
        }
      } else {
        for (int k = 1; k <= 4; ++k) {
          table[k + 1] = (static_cast<float>(5 - k) * a0 + static_cast<float>(k) * a1) * 0.2f;
        }
        table[6] = 0.0f;
        table[7] = 1.0f;
      }
      // The 3-bit codes cross byte borders (pixel 2 uses bits 6 to 8), so all 48 bits are gathered
      // before any is taken out.
      uint64_t bits = 0;
      for (int k = 0; k < 6; ++k) bits |= static_cast<uint64_t>(block[2 + k]) << (8 * k);
      for (int i = 0; i < 16; ++i) alpha[i] = table[(bits >> (3 * i)) & 7];
    } else {
      for (int row = 0; row < 4; ++row) {
        // One 16-bit word per row, four bits per pixel with the leftmost lowest; 15 becomes 1.
        uint16_t word = le16(block + 2 * row);
        for (int col = 0; col < 4; ++col) {
          alpha[row * 4 + col] = static_cast<float>((word >> (4 * col)) & 0xF) * 0.06666667f;
        }
      }
    }
    for (int i = 0; i < 16; ++i) {
      Colour c = palette[(indices >> (2 * i)) & 3];
      c.a = alpha[i];
      // Premultiplied colours are divided back to straight ones: 0.25 at alpha 0.5 becomes 0.5.
      // Where alpha is zero the colour stays as stored, which avoids dividing by zero.
      if (!straight && c.a > 1e-6f) {
        c.r /= c.a;
        c.g /= c.a;
        c.b /= c.a;
      }
      pixels[i] = c;
    }
  });
}

int decodeUShortRGBA(ImgBuffer* target, int width, int height, DDSReadBuffer& input) {
  return decodeRows(target, width, height, input, 8, [](const uint8_t* p) {
    // 1/65535, so the full 16-bit range maps to 0 to 1.
    const float scale = 1.5259022e-5f;
    return Colour{le16(p) * scale, le16(p + 2) * scale, le16(p + 4) * scale, le16(p + 6) * scale};
  });
}

int decodeHalfRGBA(ImgBuffer* target, int width, int height, DDSReadBuffer& input) {
  // Values are passed on without clamping, so negative ones and those above 1 survive.
  return decodeRows(target, width, height, input, 8, [](const uint8_t* p) {
    return Colour{halfToFloat(le16(p)), halfToFloat(le16(p + 2)), halfToFloat(le16(p + 4)), halfToFloat(le16(p + 6))};
  });
}

int decodeFloatRGBA(ImgBuffer* target, int width, int height, DDSReadBuffer& input) {
  return decodeRows(target, width, height, input, 16, [](const uint8_t* p) {
    return Colour{std::bit_cast<float>(le32(p)), std::bit_cast<float>(le32(p + 4)), std::bit_cast<float>(le32(p + 8)),
                  std::bit_cast<float>(le32(p + 12))};
  });
}

int decodeMaskedPixels(ImgBuffer* target, int width, int height, DDSReadBuffer& input, int bytesPerPixel,
                       const DDSPixelFormat& format) {
  // The pixel is assembled in 32 bits, so more than four bytes would not fit.
  if (bytesPerPixel < 1 || bytesPerPixel > 4) return DDS_NOT_SUPPORTED;
  const bool colour = (format.flags & (DDPF_RGB | DDPF_LUMINANCE)) != 0;
  const bool luminance = (format.flags & DDPF_LUMINANCE) != 0;
  const bool hasAlpha = (format.flags & (DDPF_ALPHAPIXELS | DDPF_ALPHA)) != 0;
  // Capturing by reference is enough because decodeRows has finished with the lambda when it
  // returns.
  return decodeRows(target, width, height, input, bytesPerPixel, [&](const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 0; i < bytesPerPixel; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
    Colour c{0.0f, 0.0f, 0.0f, 1.0f};
    if (colour) {
      c.r = maskedComponent(v, format.redMask, 0.0f);
      // Luminance uses the red mask for all three colours and takes precedence when the RGB flag
      // is set too. An alpha-only format stays black.
      if (luminance) {
        c.g = c.b = c.r;
      } else {
        c.g = maskedComponent(v, format.greenMask, 0.0f);
        c.b = maskedComponent(v, format.blueMask, 0.0f);
      }
    }
    // With the alpha flag set but a zero mask, the pixel is opaque.
    if (hasAlpha) c.a = maskedComponent(v, format.alphaMask, 1.0f);
    return c;
  });
}

int readDDS(FILE* stream, ImgBuffer* target, IMGINFO* info) {
  DDSHeader header;
  int result = readDDSFile(stream, target, &header);
  // Filled whatever the result, as a valid header may be followed by a failure; the test also
  // keeps the division below from a zero divisor.
  if (info && header.channels > 0) {
    info->width = header.width;
    info->height = header.height;
    info->bits = static_cast<int32_t>(header.format.bitCount);
    info->channels = header.channels;
    info->bytesPerPixel = static_cast<int32_t>(header.format.bitCount / static_cast<uint32_t>(header.channels));
  }
  return result;
}

namespace {

// Reader status to image status: 0 to 0, 1 to 2, 2 to 3, 3 to 5, any other to 6.
int imageStatus(int status) {
  switch (status) {
    case DDS_OK: return 0;
    case DDS_READ_ERROR: return 2;
    case DDS_BAD_FILE: return 3;
    case DDS_NOT_SUPPORTED: return 5;
    default: return 6;
  }
}

// The cause of a failed read, from its status and the file's header read again.
const char* failureCause(FILE* file, int status) {
  switch (status) {
    case DDS_READ_ERROR: return "Error reading the DDS file";
    case DDS_BAD_FILE:
    case DDS_NOT_SUPPORTED: break;
    default: return nullptr;
  }
  uint8_t bytes[kHeaderBytes];
  // The header is read a second time, so the file must still be open; loadDDS closes it after this
  // call.
  std::rewind(file);
  if (std::fread(bytes, 1, kHeaderBytes, file) != kHeaderBytes) return "File ends in the DDS header";
  DDSHeader header;
  if (parseDDSHeader(bytes, header) != DDS_OK) return "Not a DDS file, or its header is invalid";
  // The header has just parsed, so what ran out was the pixel data.
  if (status == DDS_BAD_FILE) return "File ends in the DDS pixel data";
  if (header.format.fourCC == fourCC("DX10")) return "DDS files with a DX10 header are not supported";
  return "DDS pixel format not supported";
}

QUtils::ErrorChain loadDDS(const char* functionName, const char* name, ImgBuffer* target, IMGINFO* info) {
  FILE* file = OpenImageFileRetrying(name, "rb");
  if (!file) return MakeOpenFileError(functionName);
  // Works on a copy so that the dimensions are at hand below even when the caller passes no info;
  // starting from the caller's values keeps them if nothing is filled in.
  IMGINFO local{};
  if (info) local = *info;
  int status = readDDS(file, target, &local);
  const char* cause = status == DDS_OK ? nullptr : failureCause(file, status);
  std::fclose(file);
  if (info) *info = local;
  // Separates an image over the pixel limit, which gets that check's own error, from other memory
  // failures.
  if (status == DDS_NO_MEMORY && target) {
    QUtils::ErrorChain refused = QUtils::checkImagePixels(functionName, local.width, local.height);
    if (refused.isError()) return refused;
  }
  return QUtils::codec::loadResult(functionName, imageStatus(status), cause);
}

}  // namespace

QUtils::ErrorChain LoadDDSFile(const char* name, ImgBuffer* target, IMGINFO* info) {
  // Refused here because loadDDS takes a null target as a request for the header alone.
  if (!target) return QUtils::makeImageErrorCode(6);
  return loadDDS("LoadDDSFile", name, target, info);
}

QUtils::ErrorChain LoadDDSHeader(const char* name, IMGINFO* info) { return loadDDS("LoadDDSHeader", name, nullptr, info); }
