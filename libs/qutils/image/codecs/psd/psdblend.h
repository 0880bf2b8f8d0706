// Blend modes of PSD layers: each combines a source pixel with the backdrop beneath it
// (un-premultiplied red, green, blue, alpha in 0..1) into a result pixel.
#pragma once

// b: backdrop, s: source, r: result; four floats each.
using PsdBlendFunction = void (*)(const float *b, const float *s, float *r);

// The function of a four-character blend key; unknown keys give normal blending.
PsdBlendFunction psdBlendFunction(const char *key);

void rgbToHsl(float r, float g, float b, float *hsl);
void hslToRgb(float h, float s, float l, float *rgb);
// One channel of hslToRgb for the hue h.
float hueToRgb(float p, float q, float h);
