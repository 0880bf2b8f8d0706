// DirectDraw Surface reader: the top-level image of the DXT1 to DXT5 block
// formats, of masked 8- to 32-bit RGB, luminance and alpha layouts, and of
// 16-bit, half-float and float RGBA, delivered through ImgBuffer::setPixelFloat.
// Results: 0 success, 1 the stream reported a read error, 2 wrong header or the
// file ended early, 3 layout not supported, 4 no stream or no memory.
#pragma once

#include <cstdint>
#include <cstdio>

#include "qutils/errorchain.h"
#include "qutils/image/imginfo.h"

class ImgBuffer;
class DDSReadBuffer;

enum {
  DDS_OK = 0,
  DDS_READ_ERROR = 1,
  DDS_BAD_FILE = 2,
  DDS_NOT_SUPPORTED = 3,
  DDS_NO_MEMORY = 4,
};

// Pixel-format flags.
enum : uint32_t {
  DDPF_ALPHAPIXELS = 0x1,
  DDPF_ALPHA = 0x2,
  DDPF_FOURCC = 0x4,
  DDPF_RGB = 0x40,
  DDPF_LUMINANCE = 0x20000,
};

struct DDSPixelFormat {
  uint32_t flags = 0;
  uint32_t fourCC = 0;
  uint32_t bitCount = 0;
  uint32_t redMask = 0, greenMask = 0, blueMask = 0, alphaMask = 0;
};

// What the reader takes from the file's 128-byte header.
struct DDSHeader {
  int width = 0;
  int height = 0;
  DDSPixelFormat format;
  int channels = 0;  // 1 to 4, from the pixel-format flags
};

// Checks and unpacks the first 128 bytes of a file: 0, or 2 for a wrong magic,
// header size, pixel-format size, or a side above 2^31 - 1.
int parseDDSHeader(const uint8_t bytes[128], DDSHeader& header);

// Reads the header (into header when given) and, with a target, the pixels.
int readDDSFile(FILE* stream, ImgBuffer* target, DDSHeader* header);

// readDDSFile with the header record: width, height, bits per pixel, the channel
// count of the pixel-format flags and bits / channels. Target and info may be null.
int readDDS(FILE* stream, ImgBuffer* target, IMGINFO* info);

// The files by name; reader statuses become image codes 0, 2, 3, 5, and 6 for the others.
QUtils::ErrorChain LoadDDSFile(const char* name, ImgBuffer* target, IMGINFO* info);
QUtils::ErrorChain LoadDDSHeader(const char* name, IMGINFO* info);

// The decoders size and allocate the target, then set its pixels row by row from the top.
int decodeDXT1(ImgBuffer* target, int width, int height, DDSReadBuffer& input);
// mode: 1 DXT2, 3 DXT3, 5 DXT4, 7 DXT5 (value 2 straight alpha, 4 interpolated alpha).
int decodeDXT2345(ImgBuffer* target, int width, int height, DDSReadBuffer& input, int mode);
int decodeUShortRGBA(ImgBuffer* target, int width, int height, DDSReadBuffer& input);
int decodeHalfRGBA(ImgBuffer* target, int width, int height, DDSReadBuffer& input);
int decodeFloatRGBA(ImgBuffer* target, int width, int height, DDSReadBuffer& input);
int decodeMaskedPixels(ImgBuffer* target, int width, int height, DDSReadBuffer& input, int bytesPerPixel,
                       const DDSPixelFormat& format);
