/*
 * Computes the colour and alpha of one pixel laid over another for a set of four-character blend
 * keys, singly or over runs of bytes. A key is looked up in kBlendTable, whose row pairs a pixel
 * function with the same function wrapped in blendRun. The pixel functions differ in how they mix
 * colours but share resultAlpha and normaliser: colours come in un-premultiplied, are weighted by
 * alpha, and are divided by the result alpha at the end. The HSL conversions serve the modes that
 * trade hue, saturation or lightness between the two pixels.
 */
#include "image/codecs/psd/psdblend.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

namespace {

// A zero y gives 0 instead of a division by zero, even for x = 1, where mixColourBurn gives 1. For
// example burn(0.8, 0.5) is 1 - 0.2 / 0.5 = 0.6.
float burn(float x, float y) { return y == 0.0f ? 0.0f : std::max(0.0f, 1.0f - (1.0f - x) / y); }

float dodge(float x, float y) {
  // Tested before y, so black stays black even at y = 1, where the division would be 0 / 0.
  if (x == 0.0f) return 0.0f;
  if (y == 1.0f) return 1.0f;
  return std::min(1.0f, x / (1.0f - y));
}

float luminance(const float *p) { return 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2]; }

float resultAlpha(const float *b, const float *s) { return b[3] + s[3] - b[3] * s[3]; }

// Two fully transparent pixels have a result alpha of 0; the factor 0 then makes the colour 0
// instead of dividing by zero.
float normaliser(const float *b, const float *s, float alpha) {
  return b[3] == 0.0f && s[3] == 0.0f ? 0.0f : 1.0f / alpha;
}

// Separable compositing with the per-channel mix B(Cb, Cs).
template <float (*Mix)(float, float)>
void separable(const float *b, const float *s, float *r) {
  const float ab = b[3], as = s[3];
  const float alpha = resultAlpha(b, s), k = normaliser(b, s, alpha);
  for (int i = 0; i < 3; i++) {
    const float cb = b[i], cs = s[i], mix = Mix(cb, cs);
    // Multiplied out, this is (1 - as) * ab * cb + (1 - ab) * as * cs + as * ab * mix, so the mix
    // counts where both pixels cover. Two opaque pixels give mix itself; a transparent backdrop
    // gives cs.
    r[i] = ((cb - (cs + cb - mix) * as) * ab + as * cs) * k;
  }
  r[3] = alpha;
}

// Separable compositing where one side's colour is taken whole.
void wholeColour(const float *b, const float *s, float *r, bool takeBackdrop) {
  const float ab = b[3], as = s[3];
  const float alpha = resultAlpha(b, s), k = normaliser(b, s, alpha);
  for (int i = 0; i < 3; i++) {
    const float cb = b[i], cs = s[i], mix = takeBackdrop ? cb : cs;
    r[i] = ((cb - (cs + cb - mix) * as) * ab + as * cs) * k;
  }
  r[3] = alpha;
}

float mixNormal(float, float cs) { return cs; }
float mixDarken(float cb, float cs) { return std::min(cb, cs); }
float mixMultiply(float cb, float cs) { return cb * cs; }
float mixColourBurn(float cb, float cs) {
  if (cs != 0.0f) return std::max(0.0f, 1.0f - (1.0f - cb) / cs);
  return cb == 1.0f ? 1.0f : 0.0f;
}
float mixLinearBurn(float cb, float cs) { return std::max(0.0f, cb + cs - 1.0f); }
float mixLighten(float cb, float cs) { return std::max(cb, cs); }
float mixScreen(float cb, float cs) { return cb + cs - cb * cs; }
float mixColourDodge(float cb, float cs) { return dodge(cb, cs); }
float mixLinearDodge(float cb, float cs) { return std::min(1.0f, cb + cs); }
// Equals mixHardLight with the arguments swapped: here the backdrop picks the branch.
float mixOverlay(float cb, float cs) {
  return cb < 0.5f ? 2.0f * cb * cs : 1.0f - 2.0f * (1.0f - cb) * (1.0f - cs);
}
// Both branches give cb at cs = 0.5, so the curve has no jump there.
float mixSoftLight(float cb, float cs) {
  if (cs < 0.5f) return cb * (2.0f * cs + (1.0f - 2.0f * cs) * cb);
  return std::sqrt(cb) * (2.0f * cs - 1.0f) + 2.0f * cb * (1.0f - cs);
}
float mixHardLight(float cb, float cs) {
  return cs < 0.5f ? 2.0f * cs * cb : 1.0f - 2.0f * (1.0f - cs) * (1.0f - cb);
}
// Each half of the source range is stretched to 0..1: cs = 0.25 burns with 0.5, cs = 0.75 dodges
// with 0.5.
float mixVividLight(float cb, float cs) {
  return cs < 0.5f ? burn(cb, 2.0f * cs) : dodge(cb, 2.0f * (cs - 0.5f));
}
float mixLinearLight(float cb, float cs) {
  return cs < 0.5f ? std::max(0.0f, cb - 1.0f + 2.0f * cs) : std::min(1.0f, cb + 2.0f * (cs - 0.5f));
}
float mixPinLight(float cb, float cs) {
  return cs < 0.5f ? std::min(cb, 2.0f * cs) : std::max(cb, 2.0f * (cs - 0.5f));
}
// The backdrop picks the branch here, not the source as in mixVividLight, so the second argument
// can leave 0..1. For cb = 0.4 and cs = 0.9, burn(0.4, 1.8) is about 0.67, which becomes 1.
float mixHardMix(float cb, float cs) {
  float v = cb < 0.5f ? burn(cb, 2.0f * cs) : dodge(cb, 2.0f * (cs - 0.5f));
  return v >= 0.5f ? 1.0f : 0.0f;
}
float mixDifference(float cb, float cs) { return std::fabs(cb - cs); }
float mixExclusion(float cb, float cs) { return std::max(0.0f, cb + cs - 2.0f * cb * cs); }

// One comparison decides for the whole pixel, so channels of the two colours are not combined as
// mixDarken does. Equal luminance takes the source, here and in lighterColour.
void darkerColour(const float *b, const float *s, float *r) { wholeColour(b, s, r, luminance(s) > luminance(b)); }
void lighterColour(const float *b, const float *s, float *r) { wholeColour(b, s, r, luminance(b) > luminance(s)); }

enum class Take { Hue, Saturation, Colour, Luminosity };

template <Take take>
void nonSeparable(const float *b, const float *s, float *r) {
  float hb[3], hs[3], mixed[3];
  rgbToHsl(b[0], b[1], b[2], hb);
  rgbToHsl(s[0], s[1], s[2], hs);
  switch (take) {
    case Take::Hue: mixed[0] = hs[0], mixed[1] = hb[1], mixed[2] = hb[2]; break;
    case Take::Saturation: mixed[0] = hb[0], mixed[1] = hs[1], mixed[2] = hb[2]; break;
    case Take::Colour: mixed[0] = hs[0], mixed[1] = hs[1], mixed[2] = hb[2]; break;
    case Take::Luminosity: mixed[0] = hb[0], mixed[1] = hb[1], mixed[2] = hs[2]; break;
  }
  float R[3];
  hslToRgb(mixed[0], mixed[1], mixed[2], R);
  const float ab = b[3], as = s[3];
  const float alpha = resultAlpha(b, s), k = normaliser(b, s, alpha);
  // Unlike in separable, the mixed colour carries the full source alpha, so over a transparent
  // backdrop the result is R rather than the source colour.
  for (int i = 0; i < 3; i++) r[i] = ((b[i] - as * b[i]) * ab + as * R[i]) * k;
  r[3] = alpha;
}

// The blend of every pixel of a run, with the function inlined.
template <PsdBlendFunction blend>
void blendRun(uint8_t *const backdrop[4], const uint8_t *const source[3], const float *sourceAlpha, int64_t n) {
  const float *unit = psdByteUnits();
  uint8_t *b0 = backdrop[0], *b1 = backdrop[1], *b2 = backdrop[2], *b3 = backdrop[3];
  const uint8_t *s0 = source[0], *s1 = source[1], *s2 = source[2];
  for (int64_t i = 0; i < n; i++) {
    // The whole pixel is copied to floats first, because the results are written over the same
    // backdrop bytes.
    const float b[4] = {unit[b0[i]], unit[b1[i]], unit[b2[i]], unit[b3[i]]};
    const float s[4] = {unit[s0[i]], unit[s1[i]], unit[s2[i]], sourceAlpha[i]};
    float r[4];
    blend(b, s, r);
    b0[i] = psdToByte(r[0]);
    b1[i] = psdToByte(r[1]);
    b2[i] = psdToByte(r[2]);
    b3[i] = psdToByte(r[3]);
  }
}

struct BlendRow {
  // Four characters and the terminating zero of the literal; lookups compare the four, so trailing
  // spaces count.
  char key[5];
  PsdBlendFunction function;
  PsdBlendRun run;
};

// Naming the function once fills both pointers, which keeps the single-pixel and run versions of a
// row in step.
#define QUTILS_PSD_BLEND(key, ...) {key, __VA_ARGS__, blendRun<__VA_ARGS__>}
// The first row is also the fallback of blendRow, so normal blending must stay there. The size is
// fixed: removing a row without lowering it would leave a zeroed row with null functions.
const BlendRow kBlendTable[24] = {
    QUTILS_PSD_BLEND("norm", separable<mixNormal>),      QUTILS_PSD_BLEND("dark", separable<mixDarken>),
    QUTILS_PSD_BLEND("mul ", separable<mixMultiply>),    QUTILS_PSD_BLEND("idiv", separable<mixColourBurn>),
    QUTILS_PSD_BLEND("lbrn", separable<mixLinearBurn>),  QUTILS_PSD_BLEND("dkCl", darkerColour),
    QUTILS_PSD_BLEND("lite", separable<mixLighten>),     QUTILS_PSD_BLEND("scrn", separable<mixScreen>),
    QUTILS_PSD_BLEND("div ", separable<mixColourDodge>), QUTILS_PSD_BLEND("lddg", separable<mixLinearDodge>),
    QUTILS_PSD_BLEND("lgCl", lighterColour),             QUTILS_PSD_BLEND("over", separable<mixOverlay>),
    QUTILS_PSD_BLEND("sLit", separable<mixSoftLight>),   QUTILS_PSD_BLEND("hLit", separable<mixHardLight>),
    QUTILS_PSD_BLEND("vLit", separable<mixVividLight>),  QUTILS_PSD_BLEND("lLit", separable<mixLinearLight>),
    QUTILS_PSD_BLEND("pLit", separable<mixPinLight>),    QUTILS_PSD_BLEND("hMix", separable<mixHardMix>),
    QUTILS_PSD_BLEND("diff", separable<mixDifference>),  QUTILS_PSD_BLEND("smud", separable<mixExclusion>),
    QUTILS_PSD_BLEND("hue ", nonSeparable<Take::Hue>),   QUTILS_PSD_BLEND("sat ", nonSeparable<Take::Saturation>),
    QUTILS_PSD_BLEND("colr", nonSeparable<Take::Colour>), QUTILS_PSD_BLEND("lum ", nonSeparable<Take::Luminosity>),
};
#undef QUTILS_PSD_BLEND

// The key needs four readable bytes but no terminator.
const BlendRow &blendRow(const char *key) {
  for (const auto &row : kBlendTable)
    if (memcmp(row.key, key, 4) == 0) return row;
  return kBlendTable[0];
}

}  // namespace

const float *psdByteUnits() {
  static const std::array<float, 256> units = [] {
    std::array<float, 256> u{};
    for (int v = 0; v < 256; v++) u[size_t(v)] = float(v) / 255.0f;
    return u;
  }();
  return units.data();
}

PsdBlendFunction psdBlendFunction(const char *key) { return blendRow(key).function; }

PsdBlendRun psdBlendRun(const char *key) { return blendRow(key).run; }

void rgbToHsl(float r, float g, float b, float *hsl) {
  const float mx = std::max(r, std::max(g, b)), mn = std::min(r, std::min(g, b));
  const float l = (mx + mn) / 2.0f;
  float h = 0.0f, s = 0.0f;
  // Greys skip this block and keep hue and saturation 0, which also avoids dividing by d = 0.
  if (mx != mn) {
    const float d = mx - mn;
    s = l < 0.5f ? d / (mx + mn) : d / (2.0f - mx - mn);
    const float dR = ((mx - r) / 6.0f + d / 2.0f) / d;
    const float dG = ((mx - g) / 6.0f + d / 2.0f) / d;
    const float dB = ((mx - b) / 6.0f + d / 2.0f) / d;
    if (r == mx)
      h = dB - dG;
    else if (g == mx)
      h = 0.3333333f + dR - dB;
    else
      h = 0.666666f - dR + dG;
    // Hue is a fraction of a full turn and wraps. Magenta (1, 0, 1) gives dB - dG = 0.5 - 0.667 =
    // -0.167, stored as 0.833.
    if (h < 0.0f) h += 1.0f;
    if (h > 1.0f) h -= 1.0f;
  }
  hsl[0] = h;
  hsl[1] = s;
  hsl[2] = l;
}

// Traces one channel round the hue circle: up from p to q in the first sixth, q until one half,
// down to p at two thirds, then p. One wrap is enough for the third of a turn that hslToRgb adds
// or subtracts.
float hueToRgb(float p, float q, float h) {
  if (h < 0.0f) h += 1.0f;
  if (h > 1.0f) h -= 1.0f;
  if (h < 0.166667f) return p + (q - p) * 6.0f * h;
  if (h < 0.5f) return q;
  if (h < 0.666666f) return p + (q - p) * (0.666666f - h) * 6.0f;
  return p;
}

void hslToRgb(float h, float s, float l, float *rgb) {
  if (s == 0.0f) {
    rgb[0] = rgb[1] = rgb[2] = l;
    return;
  }
  // q is the highest channel and p the lowest, with l midway: l = 0.25 and s = 0.5 give q = 0.375
  // and p = 0.125.
  const float q = l < 0.5f ? l * (1.0f + s) : l + s - s * l;
  const float p = 2.0f * l - q;
  rgb[0] = hueToRgb(p, q, h + 0.333333f);
  rgb[1] = hueToRgb(p, q, h);
  rgb[2] = hueToRgb(p, q, h - 0.333333f);
}
