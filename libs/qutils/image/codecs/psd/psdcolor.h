// Colour-mode converters of the PSD reader (one sample per colour channel in,
// one 8-bit red, green, blue triple out) and the colour-space conversions they use.
// Float values are single precision in 0..1; stores back to bytes truncate.
#pragma once

#include <cstdint>

// samples: the current sample of each colour channel of the mode; palette: 768 bytes or null.
using PsdColorConverter = void (*)(const uint8_t *samples, const uint8_t *palette, uint8_t *rgb);

void psdGreyToRgb(const uint8_t *samples, const uint8_t *palette, uint8_t *rgb);
void psdIndexedToRgb(const uint8_t *samples, const uint8_t *palette, uint8_t *rgb);
void psdRgbToRgb(const uint8_t *samples, const uint8_t *palette, uint8_t *rgb);
void psdCmykToRgb(const uint8_t *samples, const uint8_t *palette, uint8_t *rgb);
void psdDuotoneToRgb(const uint8_t *samples, const uint8_t *palette, uint8_t *rgb);
void psdLabToRgb(const uint8_t *samples, const uint8_t *palette, uint8_t *rgb);
void psdInvertRgb(const uint8_t *samples, const uint8_t *palette, uint8_t *rgb);

// The converter of a colour mode, or null (Bitmap, Multichannel and unknown modes).
PsdColorConverter psdConverterForMode(int colorMode);
// How many leading merged channels carry colour in a mode.
int psdColorChannelsForMode(int colorMode);

void labToSrgb(float L, float a, float b, float *rgb);
void labToXyz(float L, float a, float b, float *xyz);
void xyzToSrgb(const float *xyz, float *rgb);
void srgbToXyz(const float *rgb, float *xyz);
void xyzToLuv(const float *xyz, float *luv);
void luvToXyz(const float *luv, float *xyz);
void luvToLch(const float *luv, float *lch);
void lchToLuv(const float *lch, float *luv);
void lchToSrgb(const float *lch, float *rgb);
void srgbToLch(const float *rgb, float *lch);
