// Native TIFF sample decoding: turns rows of grey, RGB, palette and LogL/LogLuv samples (integer
// of any size up to 64 bits, or 16/32/64-bit float), stored contiguously or per sample plane,
// into RGBA floats. Shared by the TIFF loader and the TIFF tile state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qutils/image/imginfo.h"
#include "qutils/table.h"

typedef struct tiff TIFF;

namespace QUtils::codec {

// The header tags of the current directory as the loaders use them.
struct TIFFHeaderTags {
  uint32_t width = 0;
  uint32_t height = 0;
  int bitsPerSample = 1;
  int samples = 1;
  int sampleFormat = 1;  // TIFF value, 4 (void) taken as 1
};

// Reads width, height and the sample tags, absent ones at the TIFF defaults (1 bit, 1 sample,
// unsigned). False when width or height is missing or zero, a size passes 2^31 - 1, or the
// bits per pixel do not fit an int.
bool readTIFFHeaderTags(TIFF *tif, TIFFHeaderTags &header);

// Size, bits, channels, bytes per pixel and sample format (0 unsigned, 1 signed, 2 float).
void fillTIFFImageInfo(const TIFFHeaderTags &header, IMGINFO &info);

struct TIFFColorEntry {
  float red, green, blue;
};
using TIFFColorTable = Table<TIFFColorEntry, 0>;

// TIFF photometric interpretations the decoder takes.
enum : int {
  kTIFFMinIsWhite = 0,
  kTIFFMinIsBlack = 1,
  kTIFFRGB = 2,
  kTIFFPalette = 3,
  kTIFFLogL = 32844,
  kTIFFLogLuv = 32845,
};

// Whether TIFFSampleDecoder takes a layout (else libtiff's RGBA interface decodes it): 1, 3 or 4
// samples; a Photometric tag of grey, RGB, palette (of at most 16 bits: deeper ones have no colour
// table) or LogL/LogLuv (SGILog data only); separate planes for RGB or one sample only; integers
// of 1 to 64 bits or floats of 16, 32 or 64 bits.
bool TIFFTakesNativeDecoding(int samples, int bitsPerSample, int sampleFormat, bool hasPhotometric, int photometric,
                             int planar, int compression);

class TIFFSampleDecoder {
 public:
  struct Layout {
    int photometric = kTIFFMinIsBlack;
    int sampleFormat = 1;  // TIFF SampleFormat: 1 unsigned, 2 signed, 3 float
    int bitsPerSample = 8;
    int samples = 1;
    bool separate = false;  // one plane per sample
  };

  // 0, or 5 when the decoder does not take the layout (float sizes other than 16, 32, 64;
  // integers beyond 64 bits; other photometrics). A palette needs its table (the decoder keeps
  // the pointer).
  int init(const Layout& layout, const TIFFColorTable* table);

  // Bytes of one row of count pixels in one plane (all samples when contiguous).
  uint64_t rowBytes(uint64_t count) const;
  int planes() const { return layout_.separate ? layout_.samples : 1; }

  // Decodes count pixels from the start of a row: planes[k] points into plane k (one plane when
  // contiguous) and holds bytes[k] bytes from there; samples beyond them read as 0. Writes four
  // floats R, G, B, A per pixel.
  void decodeRow(const uint8_t* const* planes, const size_t* bytes, int count, float* out) const;

 private:
  // Writes the values of one sample of every pixel to out[4 * i].
  void extract(int sample, const uint8_t* const* planes, const size_t* bytes, int count, float* out) const;
  void decodeRGB8(const uint8_t* data, size_t bytes, int count, float* out) const;
  void extractIndices(const uint8_t* const* planes, const size_t* bytes, int count, float* out) const;

  Layout layout_;
  const TIFFColorTable* table_ = nullptr;
};

// Fills the conversion table of a photometric interpretation: 0 when none fits (a palette
// without a ColorMap, or deeper than 16 bits), 1 when a mapping table is used (a palette:
// 2^bits entries of ColorMap / 65535), another non-zero value when the samples need no table.
int GetTIFFColorTable(TIFF* file, int photometric, int bitsPerSample, int channels, TIFFColorTable& table);

// True when the current directory's own Photometric tag says palette while libtiff, which drops
// a ColorMap it cannot read, reports the image as grey or RGB.
bool TIFFPaletteLostColorMap(TIFF* file);

// JBIG data begin with an image size of their own, whose planes libjbig allocates before it
// decodes (libtiff compares the result with the strip or tile only afterwards): false when the
// planes of strip or tile strile would pass the decoded bytes it holds. True for other
// compressions and for data too short to tell.
bool TIFFJBIGSizeFits(TIFF* file, uint32_t strile, uint64_t decodedBytes);

}  // namespace QUtils::codec
