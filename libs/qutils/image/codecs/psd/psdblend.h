// Blend modes of PSD layers: each combines a source pixel with the backdrop beneath it
// (un-premultiplied red, green, blue, alpha in 0..1) into a result pixel.
#pragma once

#include <cstdint>

// b: backdrop, s: source, r: result; four floats each.
using PsdBlendFunction = void (*)(const float *b, const float *s, float *r);

// The function of a four-character blend key; unknown keys give normal blending.
PsdBlendFunction psdBlendFunction(const char *key);

// Blends n pixels of a source onto a backdrop, each as the key's function does: the backdrop's
// red, green, blue and alpha bytes (read as v / 255, written back by psdToByte), the source's
// red, green and blue bytes and its alphas in 0..1.
using PsdBlendRun = void (*)(uint8_t *const backdrop[4], const uint8_t *const source[3], const float *sourceAlpha,
                             int64_t n);
PsdBlendRun psdBlendRun(const char *key);

// v / 255 in single precision for each of the 256 byte values.
const float *psdByteUnits();
// A composed value back to a byte: int(255 x v), clamped to 0..255.
inline uint8_t psdToByte(float v) {
  const int i = int(255.0f * v);
  return uint8_t(i < 0 ? 0 : i > 255 ? 255 : i);
}

void rgbToHsl(float r, float g, float b, float *hsl);
void hslToRgb(float h, float s, float l, float *rgb);
// One channel of hslToRgb for the hue h.
float hueToRgb(float p, float q, float h);
