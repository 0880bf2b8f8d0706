// Radiance RGBE picture codec over byte streams: the text header with its
// resolution line, and scanlines of four-byte pixels (three mantissas sharing
// one exponent), flat or run-length encoded per component. Every failure prints
// one line on standard error and returns -1; the stream stays the caller's.
#pragma once

#include <array>
#include <cstdint>

class PStream;
class ImgBuffer;

enum {
  RGBE_VALID_PROGRAMTYPE = 1,
  RGBE_VALID_GAMMA = 2,
  RGBE_VALID_EXPOSURE = 4,
};

struct RGBEHeaderInfo {
  int32_t valid;         // RGBE_VALID_* bits
  char programType[16];  // text after "#?", at most 15 characters
  float gamma;           // 1.0 when absent
  float exposure;        // 1.0 when absent
};

// Entry e is 2^(e - 136), entry 0 is 0: the factor of a mantissa byte.
extern const std::array<float, 256> rgbeExponentTable;

// Kinds of reportRGBEError.
enum { RGBE_READ_ERROR = 0, RGBE_WRITE_ERROR = 1, RGBE_FORMAT_ERROR = 2, RGBE_MEMORY_ERROR = 3 };

// Prints the failure on standard error: kinds 0 and 1 as perror does with
// "RGBE read error" / "RGBE write error", kind 2 "RGBE bad file format: text",
// any other "RGBE error: text". Returns -1.
int reportRGBEError(int kind, const char* text);

// Formats at most 1023 characters and writes them. The number of characters,
// 0 for an empty text, -1 for a longer text, a formatting failure or a short write.
int streamPrintf(PStream* stream, const char* format, ...)
#if defined(__GNUC__) || defined(__clang__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// Converts one pixel; non-finite and negative components are made representable.
void floatToRGBE(float red, float green, float blue, uint8_t rgbe[4]);
void rgbeToFloat(const uint8_t rgbe[4], float& red, float& green, float& blue);

int writeRGBEHeader(PStream* stream, int width, int height, const RGBEHeaderInfo* info);
// Fills width (pixels per scanline) and height (scanlines); info may be null.
int readRGBEHeader(PStream* stream, int& width, int& height, RGBEHeaderInfo* info);

// count pixels of three floats (R, G, B), flat.
int writeRGBEPixels(PStream* stream, const float* pixels, int64_t count);
// height scanlines of width pixels, run-length encoded where the width allows.
int writeRGBEPixelsRLE(PStream* stream, const float* pixels, int width, int height);

// Reads width x height pixels, encoded or flat, into an allocated image with alpha 1.
int readRGBEImage(PStream* stream, ImgBuffer* image, int width, int height);
// Three floats per pixel, or four (alpha 1) with withAlpha.
int readRGBEPixels(PStream* stream, float* out, int64_t count, int withAlpha);
int readRGBEPixelsRLE(PStream* stream, float* out, int width, int height, int withAlpha);
// Each pixel as the word of its four bytes in file order, R in the lowest byte.
int readRGBEPixelsRaw(PStream* stream, uint32_t* out, int64_t count);
int readRGBEPixelsRawRLE(PStream* stream, uint32_t* out, int width, int height);
