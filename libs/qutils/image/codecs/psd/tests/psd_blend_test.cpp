// PSD blend modes: the formula of each row of the blend table and the HSL conversions.
#include <gtest/gtest.h>

#include "image/codecs/psd/psdblend.h"

namespace {

// One row of the table: b is the backdrop, s the source and r the expected result, each as red,
// green, blue, alpha from 0 to 1.
struct Case {
  const char *key;
  float b[4], s[4], r[4];
};

TEST(PsdBlend, ModesTable) {
  // The second row mixes by source alpha 0.5: 0.2 x 0.5 + 1.0 x 0.5 = 0.6, and the opaque backdrop
  // stays at alpha 1. "lbrn" adds and subtracts 1, so 0.7 + 0.5 gives 0.2 and 0.2 + 0.5 is held at
  // 0. "pLit" doubles the source: 0.1 keeps the smaller of 0.5 and 0.2, while 0.9 keeps the larger
  // of 0.5 and 2 x 0.9 - 1 = 0.8. "lum " gives red the lightness 0.25, hence 0.5, 0, 0.
  const Case cases[] = {
      {"norm", {0.2f, 0.3f, 0.4f, 0.0f}, {0.6f, 0.7f, 0.8f, 0.5f}, {0.6f, 0.7f, 0.8f, 0.5f}},
      {"norm", {0.2f, 0.4f, 0.6f, 1.0f}, {1.0f, 0.0f, 0.5f, 0.5f}, {0.6f, 0.2f, 0.55f, 1.0f}},
      {"mul ", {0.5f, 0.5f, 0.5f, 1.0f}, {1.0f, 0.5f, 0.25f, 1.0f}, {0.5f, 0.25f, 0.125f, 1.0f}},
      {"scrn", {0.5f, 0.5f, 0.5f, 1.0f}, {0.5f, 0.5f, 0.5f, 1.0f}, {0.75f, 0.75f, 0.75f, 1.0f}},
      {"idiv", {1.0f, 0.9f, 0.5f, 1.0f}, {0.0f, 0.0f, 0.5f, 1.0f}, {1.0f, 0.0f, 0.0f, 1.0f}},
      {"dark", {0.2f, 0.8f, 0.5f, 1.0f}, {0.6f, 0.1f, 0.5f, 1.0f}, {0.2f, 0.1f, 0.5f, 1.0f}},
      {"lite", {0.2f, 0.8f, 0.5f, 1.0f}, {0.6f, 0.1f, 0.5f, 1.0f}, {0.6f, 0.8f, 0.5f, 1.0f}},
      {"lbrn", {0.7f, 0.2f, 1.0f, 1.0f}, {0.5f, 0.5f, 0.25f, 1.0f}, {0.2f, 0.0f, 0.25f, 1.0f}},
      {"lddg", {0.7f, 0.2f, 0.0f, 1.0f}, {0.5f, 0.5f, 0.25f, 1.0f}, {1.0f, 0.7f, 0.25f, 1.0f}},
      {"div ", {0.0f, 0.25f, 0.5f, 1.0f}, {0.5f, 1.0f, 0.5f, 1.0f}, {0.0f, 1.0f, 1.0f, 1.0f}},
      {"over", {0.25f, 0.75f, 0.5f, 1.0f}, {0.5f, 0.5f, 0.0f, 1.0f}, {0.25f, 0.75f, 0.0f, 1.0f}},
      {"hLit", {0.5f, 0.5f, 0.5f, 1.0f}, {0.25f, 0.75f, 1.0f, 1.0f}, {0.25f, 0.75f, 1.0f, 1.0f}},
      {"sLit", {0.25f, 0.25f, 1.0f, 1.0f}, {0.5f, 0.0f, 0.25f, 1.0f}, {0.25f, 0.0625f, 1.0f, 1.0f}},
      {"vLit", {0.5f, 0.5f, 0.0f, 1.0f}, {0.25f, 0.75f, 0.75f, 1.0f}, {0.0f, 1.0f, 0.0f, 1.0f}},
      {"lLit", {0.5f, 0.5f, 0.2f, 1.0f}, {0.25f, 0.75f, 0.0f, 1.0f}, {0.0f, 1.0f, 0.0f, 1.0f}},
      {"pLit", {0.5f, 0.5f, 0.9f, 1.0f}, {0.1f, 0.9f, 0.6f, 1.0f}, {0.2f, 0.8f, 0.9f, 1.0f}},
      // Hard mix picks burn or dodge by the backdrop.
      {"hMix", {0.4f, 0.6f, 0.9f, 1.0f}, {0.8f, 0.3f, 0.2f, 1.0f}, {1.0f, 0.0f, 1.0f, 1.0f}},
      {"diff", {0.2f, 0.9f, 0.5f, 1.0f}, {0.7f, 0.1f, 0.5f, 1.0f}, {0.5f, 0.8f, 0.0f, 1.0f}},
      {"smud", {0.5f, 1.0f, 0.0f, 1.0f}, {0.5f, 1.0f, 0.25f, 1.0f}, {0.5f, 0.0f, 0.25f, 1.0f}},
      {"mul ", {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}},
      {"hue ", {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}},
      // Keys the table lacks compose as normal.
      {"fsub", {0.2f, 0.4f, 0.6f, 1.0f}, {1.0f, 0.0f, 0.5f, 0.5f}, {0.6f, 0.2f, 0.55f, 1.0f}},
      {"fdiv", {0.2f, 0.4f, 0.6f, 1.0f}, {1.0f, 0.0f, 0.5f, 0.5f}, {0.6f, 0.2f, 0.55f, 1.0f}},
      // Equal luminance: darker colour takes the source, lighter colour the source too.
      {"dkCl", {0.5f, 0.5f, 0.5f, 1.0f}, {0.5f, 0.5f, 0.5f, 1.0f}, {0.5f, 0.5f, 0.5f, 1.0f}},
      {"dkCl", {0.1f, 0.1f, 0.1f, 1.0f}, {0.9f, 0.2f, 0.3f, 1.0f}, {0.1f, 0.1f, 0.1f, 1.0f}},
      {"lgCl", {0.1f, 0.1f, 0.1f, 1.0f}, {0.9f, 0.2f, 0.3f, 1.0f}, {0.9f, 0.2f, 0.3f, 1.0f}},
      // Hue of red onto grey: the backdrop has no saturation.
      {"hue ", {0.5f, 0.5f, 0.5f, 1.0f}, {1.0f, 0.0f, 0.0f, 1.0f}, {0.5f, 0.5f, 0.5f, 1.0f}},
      {"colr", {0.5f, 0.5f, 0.5f, 1.0f}, {1.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.0f, 1.0f}},
      {"lum ", {1.0f, 0.0f, 0.0f, 1.0f}, {0.25f, 0.25f, 0.25f, 1.0f}, {0.5f, 0.0f, 0.0f, 1.0f}},
      {"sat ", {0.75f, 0.25f, 0.25f, 1.0f}, {0.5f, 0.5f, 0.5f, 1.0f}, {0.5f, 0.5f, 0.5f, 1.0f}},
      // Non-separable modes over transparency take the backdrop's lightness: dark.
      {"hue ", {0.0f, 0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f, 1.0f}},
  };
  for (const auto &c : cases) {
    float r[4];
    // Looking the function up by key also covers the fallback for keys outside the table. The key
    // and channel in the message identify the failing row, and the tolerance absorbs float
    // rounding.
    psdBlendFunction(c.key)(c.b, c.s, r);
    for (int i = 0; i < 4; i++) EXPECT_NEAR(r[i], c.r[i], 1e-4f) << c.key << " channel " << i;
  }
}

TEST(PsdBlend, HslRoundTrip) {
  // The samples differ in which channel is largest, and the last is a grey, which has no
  // saturation, so its hue must not matter on the way back.
  const float colours[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.2f, 0.6f, 0.4f}, {0.9f, 0.8f, 0.1f}, {0.3f, 0.3f, 0.3f}};
  for (const auto &c : colours) {
    float hsl[3], rgb[3];
    rgbToHsl(c[0], c[1], c[2], hsl);
    // Hue is a fraction of the circle, not degrees.
    EXPECT_GE(hsl[0], 0.0f);
    EXPECT_LE(hsl[0], 1.0f);
    hslToRgb(hsl[0], hsl[1], hsl[2], rgb);
    for (int i = 0; i < 3; i++) EXPECT_NEAR(rgb[i], c[i], 1e-4f);
  }
  // A hue of 0.3 lies between 1/6 and 1/2, where the curve is flat and returns its second
  // argument.
  EXPECT_FLOAT_EQ(hueToRgb(0.2f, 0.8f, 0.3f), 0.8f);
}

}  // namespace
