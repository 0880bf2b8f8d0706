/*
 * Turns samples of the PSD colour modes into RGB bytes and converts single colours between sRGB,
 * XYZ, Lab, Luv and LCh. psdConverterForMode picks a converter by mode number, and the shared
 * signature lets a caller run it without knowing the mode. The float conversions form chains
 * through XYZ: Lab to sRGB one way, and sRGB to LCh and back through Luv.
 */
#include "image/codecs/psd/psdcolor.h"

#include <cmath>

namespace {

// Does not clamp, so callers must pass 0..1: a value of 1.1 would become 280 and wrap to 24.
uint8_t toByte(float v) { return uint8_t(int(255.0f * v)); }

float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// Undoes the cube root of the Lab definition, with its straight segment near black. For L = 0, t
// is 16 / 116 = 0.137931 and the result is 0.
float labF(float t) {
  float t3 = t * t * t;
  return t3 > 0.008856f ? t3 : (t - 0.137931f) / 7.787f;
}

// Negative values, which out-of-gamut colours produce, take the linear branch and so never reach
// pow.
float compand(float v) { return v > 0.0031308f ? 1.055f * std::pow(v, 0.416667f) - 0.055f : 12.92f * v; }

float linearise(float v) { return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f); }

}  // namespace

void psdGreyToRgb(const uint8_t *s, const uint8_t *, uint8_t *rgb) { rgb[0] = rgb[1] = rgb[2] = s[0]; }

void psdIndexedToRgb(const uint8_t *s, const uint8_t *palette, uint8_t *rgb) {
  if (!palette) {
    psdGreyToRgb(s, palette, rgb);
    return;
  }
  // The palette is planar: 256 reds, then 256 greens, then 256 blues. Index 5 reads bytes 5, 261
  // and 517.
  rgb[0] = palette[s[0]];
  rgb[1] = palette[256 + s[0]];
  rgb[2] = palette[512 + s[0]];
}

void psdRgbToRgb(const uint8_t *s, const uint8_t *, uint8_t *rgb) {
  rgb[0] = s[0];
  rgb[1] = s[1];
  rgb[2] = s[2];
}

void psdCmykToRgb(const uint8_t *s, const uint8_t *, uint8_t *rgb) {
  float k = s[3] / 255.0f;
  for (int i = 0; i < 3; i++) {
    float c = s[i] / 255.0f;
    // The expression equals c * k, so samples count as inverted ink: 255 in all four channels
    // gives white, and k = 0 gives black.
    rgb[i] = toByte(clamp01(k - (1.0f - c) * k));
  }
}

void psdDuotoneToRgb(const uint8_t *s, const uint8_t *palette, uint8_t *rgb) {
  if (palette)
    psdIndexedToRgb(s, palette, rgb);
  else
    psdGreyToRgb(s, palette, rgb);
}

void psdLabToRgb(const uint8_t *s, const uint8_t *, uint8_t *rgb) {
  float out[3];
  // Lightness is scaled from 0..255 to 0..100, and the other two are stored with an offset of 128,
  // so byte 128 is neutral. labToSrgb clamps its output, as toByte needs.
  labToSrgb(s[0] * 100.0f / 255.0f, float(s[1]) - 128.0f, float(s[2]) - 128.0f, out);
  for (int i = 0; i < 3; i++) rgb[i] = toByte(out[i]);
}

void psdInvertRgb(const uint8_t *s, const uint8_t *, uint8_t *rgb) {
  for (int i = 0; i < 3; i++) rgb[i] = uint8_t(255 - s[i]);
}

PsdColorConverter psdConverterForMode(int mode) {
  switch (mode) {
    case 1: return psdGreyToRgb;
    case 2: return psdIndexedToRgb;
    case 3: return psdRgbToRgb;
    case 4: return psdCmykToRgb;
    case 8: return psdDuotoneToRgb;
    case 9: return psdLabToRgb;
    default: return nullptr;
  }
}

// Modes 0 and 7 have a count here although psdConverterForMode returns null for them, so a
// non-zero count does not mean the mode can be converted.
int psdColorChannelsForMode(int mode) {
  switch (mode) {
    case 0: case 1: case 2: case 8: return 1;
    case 3: case 9: return 3;
    case 4: case 7: return 4;
    default: return 0;
  }
}

// The factors of X and Z are the D65 white point: L = 100 with a = b = 0 gives exactly that white,
// with Y = 1.
void labToXyz(float L, float a, float b, float *xyz) {
  float fy = (L + 16.0f) / 116.0f;
  float fx = a / 500.0f + fy;
  float fz = fy - b / 200.0f;
  xyz[0] = 0.95047f * labF(fx);
  xyz[1] = labF(fy);
  xyz[2] = 1.08883f * labF(fz);
}

void xyzToSrgb(const float *xyz, float *rgb) {
  float X = xyz[0], Y = xyz[1], Z = xyz[2];
  float r = 3.24079f * X - 1.53715f * Y - 0.498535f * Z;
  float g = -0.969256f * X + 1.875992f * Y + 0.041556f * Z;
  float b = 0.055648f * X - 0.204043f * Y + 1.057311f * Z;
  rgb[0] = clamp01(compand(r));
  rgb[1] = clamp01(compand(g));
  rgb[2] = clamp01(compand(b));
}

void labToSrgb(float L, float a, float b, float *rgb) {
  float xyz[3];
  labToXyz(L, a, b, xyz);
  xyzToSrgb(xyz, rgb);
}

void srgbToXyz(const float *rgb, float *xyz) {
  float r = linearise(rgb[0]), g = linearise(rgb[1]), b = linearise(rgb[2]);
  xyz[0] = 0.4124f * r + 0.357534f * g + 0.180399f * b;
  xyz[1] = 0.212644f * r + 0.715136f * g + 0.072157f * b;
  xyz[2] = 0.019331f * r + 0.119191f * g + 0.950226f * b;
}

void xyzToLuv(const float *xyz, float *luv) {
  float X = xyz[0], Y = xyz[1], Z = xyz[2];
  float L = Y > 0.008856f ? 116.0f * std::pow(Y, 0.33333f) - 16.0f : 903.3f * Y;
  float d = X + 15.0f * Y + 3.0f * Z;
  luv[0] = L;
  // The constants subtracted here and below are the chromaticity of the white point, so neutral
  // colours get u and v near 0.
  luv[1] = 13.0f * L * (4.0f * X / d - 0.19783981f);
  luv[2] = 13.0f * L * (9.0f * Y / d - 0.46833628f);
}

void luvToXyz(const float *luv, float *xyz) {
  float L = luv[0], u = luv[1], v = luv[2];
  // The limit is 903.3 * 0.008856, the same switch point as in xyzToLuv seen from the L side. L =
  // 50 gives (66 / 116) cubed, about 0.184.
  float Y = L > 7.999625f ? std::pow((L + 16.0f) / 116.0f, 3.0f) : L / 903.3f;
  float a = (52.0f * L / (u + 13.0f * L * 0.19783981f) - 1.0f) * 0.333333f;
  float X = (Y * (39.0f * L / (v + 13.0f * L * 0.46833628f) - 5.0f) + 5.0f * Y) / (a + 0.333333f);
  xyz[0] = X;
  xyz[1] = Y;
  xyz[2] = a * X - 5.0f * Y;
}

void luvToLch(const float *luv, float *lch) {
  // atan2 gives -180..180 degrees; the loops bring the hue into 0 up to but not including 360, so
  // -90 becomes 270.
  float h = std::atan2(luv[2], luv[1]) * 57.295826f;
  while (h <= 0.0f) h += 360.0f;
  while (h >= 360.0f) h -= 360.0f;
  lch[0] = luv[0];
  lch[1] = std::sqrt(luv[1] * luv[1] + luv[2] * luv[2]);
  lch[2] = h;
}

void lchToLuv(const float *lch, float *luv) {
  float h = lch[2] * 3.14159f / 180.0f;
  luv[0] = lch[0];
  luv[1] = lch[1] * std::cos(h);
  luv[2] = lch[1] * std::sin(h);
}

void lchToSrgb(const float *lch, float *rgb) {
  float luv[3], xyz[3];
  lchToLuv(lch, luv);
  luvToXyz(luv, xyz);
  xyzToSrgb(xyz, rgb);
}

void srgbToLch(const float *rgb, float *lch) {
  float xyz[3], luv[3];
  srgbToXyz(rgb, xyz);
  xyzToLuv(xyz, luv);
  luvToLch(luv, lch);
}
