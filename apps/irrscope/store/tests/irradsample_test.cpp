/*
 * Checks the compact encodings used by an irradiance sample and the parameter block of the
 * irradiance map. Colours and directions are tested twice, first with fixed codes at the edges of
 * their ranges and then with seeded random values sent through encode and decode. The remaining
 * tests cover which sample fields clearShading() resets, how the flag word is split, and how
 * spacings follow from the rates.
 */
#include "store/irradsample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

using QUtils::ColorCode;
using QUtils::DirectionCode;

TEST(IrradSampleColor, KnownCodes) {
  struct Case {
    float r, g, b;
    // A channel decodes to mantissa x 2^(exponent - 135), with one exponent for all three: 1.0 is
    // 64 x 2^-6, so the exponent is 129, and 0.5 and 0.25 get mantissas 32 and 16. Exponent 0
    // stands for black, which is also what very small colours become.
    int m0, m1, m2, e;
  } cases[] = {
      {1.0f, 0.5f, 0.25f, 64, 32, 16, 129},
      {-1.0f, 0.0f, 0.0f, -64, 0, 0, 129},
      {9e-33f, -5e-33f, 0.0f, 0, 0, 0, 0},
      {-9e-33f, 0.0f, 1e-40f, 0, 0, 0, 0},
      // A NaN component gets mantissa 0, the others code as usual.
      {1.0f, std::numeric_limits<float>::quiet_NaN(), 0.5f, 64, 0, 32, 129},
      // An infinite magnitude codes as black.
      {std::numeric_limits<float>::infinity(), 1.0f, 0.0f, 0, 0, 0, 0},
      {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(),
       std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ColorCode code = QUtils::encodeColor(c.r, c.g, c.b);
    EXPECT_EQ(code.mantissa[0], c.m0) << c.r << " " << c.g << " " << c.b;
    EXPECT_EQ(code.mantissa[1], c.m1) << c.r << " " << c.g << " " << c.b;
    EXPECT_EQ(code.mantissa[2], c.m2) << c.r << " " << c.g << " " << c.b;
    EXPECT_EQ(code.exponent, c.e) << c.r << " " << c.g << " " << c.b;
  }
  float rgb[3];
  QUtils::decodeColor(QUtils::encodeColor(1.0f, 0.5f, 0.25f), rgb);
  EXPECT_EQ(rgb[0], 1.0f);
  EXPECT_EQ(rgb[1], 0.5f);
  EXPECT_EQ(rgb[2], 0.25f);
  QUtils::decodeColor(ColorCode{{0, 0, 0}, 0}, rgb);
  EXPECT_EQ(rgb[0], 0.0f);
}

TEST(IrradSampleColor, RandomColoursDecodeWithinOneMantissaStep) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> mag(-30.0f, 30.0f);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int i = 0; i < 20000; ++i) {
    // Brightness spans 2^-30 to 2^30, so many different exponents are exercised.
    float scale = std::exp2(mag(rng));
    float c[3] = {unit(rng) * scale, unit(rng) * scale, unit(rng) * scale};
    ColorCode code = QUtils::encodeColor(c[0], c[1], c[2]);
    float back[3];
    QUtils::decodeColor(code, back);
    // The value of one mantissa unit under this colour's exponent, and so the largest error
    // allowed in any channel.
    double step = std::ldexp(1.0, code.exponent - 135);
    float largest = std::max(std::fabs(c[0]), std::max(std::fabs(c[1]), std::fabs(c[2])));
    int top = std::max(std::abs(code.mantissa[0]), std::max(std::abs(code.mantissa[1]), std::abs(code.mantissa[2])));
    // The exponent must be chosen so that the largest mantissa uses the full range from 64 to 127;
    // a smaller one would waste precision.
    ASSERT_GE(top, 64) << largest;
    ASSERT_LE(top, 127) << largest;
    for (int k = 0; k < 3; ++k) {
      ASSERT_LE(std::fabs(back[k] - c[k]), step) << i << " " << c[k];
      // A channel may round to zero but must never change sign.
      ASSERT_TRUE(back[k] == 0.0f || (back[k] > 0) == (c[k] > 0)) << c[k];
    }
  }
}

TEST(IrradSampleDirection, KnownCodes) {
  struct Case {
    float x, y, z;
    // u codes z from -1 to 1 and v the azimuth from -pi to pi, each over 0 to 65535. The middle,
    // 32767.5, is cut to 32767.
    int u, v;
  } cases[] = {
      {0, 0, 1, 65535, 32767},
      {0, 0, -1, 0, 32767},
      {-1, 0, 0, 32767, 65535},           // azimuth pi
      {-1, -0.0f, 0, 32767, 0},           // azimuth -pi
      {std::nanf(""), 0, 1, 65535, 0},    // a NaN component packs to word 0
      {0, 0, std::nanf(""), 0, 32767},
  };
  for (const Case& c : cases) {
    DirectionCode code = QUtils::packDirection(c.x, c.y, c.z);
    EXPECT_EQ(code.z, c.u) << c.x << " " << c.y << " " << c.z;
    EXPECT_EQ(code.azimuth, c.v) << c.x << " " << c.y << " " << c.z;
  }
  float v[3];
  for (float z : {1.0f, -1.0f}) {
    // At the poles the azimuth has no meaning, and x and y must come back as exact zeros.
    QUtils::unpackDirection(QUtils::packDirection(0, 0, z), v);
    EXPECT_EQ(v[0], 0.0f);
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_EQ(v[2], z);
  }
  float a[3], b[3];
  // The two ends of the azimuth range are the same direction, close to -x.
  QUtils::unpackDirection(DirectionCode{32767, 65535}, a);
  QUtils::unpackDirection(DirectionCode{32767, 0}, b);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], 1e-6f);
  EXPECT_NEAR(a[0], -1.0f, 1e-4f);
}

TEST(IrradSampleDirection, RoundTripIsUnitAndClose) {
  std::mt19937 rng(3);
  // Normally distributed components, once scaled to unit length, spread evenly over the sphere.
  std::normal_distribution<float> n(0.0f, 1.0f);
  for (int i = 0; i < 5000; ++i) {
    float d[3] = {n(rng), n(rng), n(rng)};
    float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (float& c : d) c /= len;
    float back[3];
    QUtils::unpackDirection(QUtils::packDirection(d[0], d[1], d[2]), back);
    float blen = std::sqrt(back[0] * back[0] + back[1] * back[1] + back[2] * back[2]);
    ASSERT_NEAR(blen, 1.0f, 1e-5f);
    float dot = d[0] * back[0] + d[1] * back[1] + d[2] * back[2];
    // A dot product of 0.999 allows an angle of about 2.6 degrees.
    ASSERT_GT(dot, 0.999f) << i;
  }
}

TEST(IrradSample, FlagsAndClearShading) {
  QUtils::IrradSample s;
  // Fills every byte with a nonzero pattern, so fields that were cleared can be told from fields
  // that were kept.
  std::memset(&s, 0x5a, sizeof s);
  QUtils::IrradSample before = s;
  s.clearShading();
  EXPECT_EQ(std::memcmp(&s.color2, &before.color2, sizeof s.color2), 0);
  // The 28 bytes are seven floats, which relies on these three fields lying next to each other.
  EXPECT_EQ(std::memcmp(&s.position, &before.position, 28), 0);  // position, normal, radiusSq
  EXPECT_EQ(std::memcmp(&s.packedNormal, &before.packedNormal, 8), 0);
  EXPECT_EQ(s.color.exponent, 0);
  EXPECT_EQ(s.gradient[2].mantissa[1], 0);
  EXPECT_EQ(s.gradient2[0].exponent, 0);
  EXPECT_EQ(s.flags, 0u);
  EXPECT_EQ(s.renderId, 0);
  EXPECT_EQ(s.time, 0.0f);
  // The distance is reset to a huge value rather than 0, unlike the fields above.
  EXPECT_EQ(s.neighbourDist, 1e18f);

  // The low bits 0x123 are the level and 0x1000 marks normal-free. The bits above it must not leak
  // into either and must survive the setter.
  s.flags = 0xe123;
  EXPECT_EQ(s.level(), 0x123);
  EXPECT_EQ(s.isNormalFree(), 0);
  // Any nonzero argument sets the single bit, which then reads back as 1.
  s.setNormalFree(5);
  EXPECT_EQ(s.flags, 0xf123u);
  EXPECT_EQ(s.isNormalFree(), 1);
  s.setNormalFree(0);
  EXPECT_EQ(s.flags, 0xe123u);

  s.setViewDir(0, 0, -1);
  float v[3];
  s.viewDir(v);
  EXPECT_EQ(v[2], -1.0f);
}

TEST(IrradianceMapParams, DefaultsSpacingAndWorkingForm) {
  QUtils::IrradianceMapParams p;
  std::memset(&p, 0, sizeof p);
  // Marker values: the defaults must leave both spacings alone, since deriveSpacing() computes
  // them.
  p.maxSpacing = 123.0f;
  p.minSpacing = 456.0f;
  QUtils::initIrradianceMapParams(p);
  EXPECT_EQ(p.maxSpacing, 123.0f);
  EXPECT_EQ(p.minSpacing, 456.0f);
  EXPECT_EQ(p.colorThreshold, 0.16f);
  EXPECT_EQ(p.normalThreshold, 0.5f);
  EXPECT_EQ(p.distanceThreshold, 0.1f);
  EXPECT_EQ(p.timeDependence, 0.8f);
  EXPECT_EQ(p.interpSamples, 20);
  EXPECT_EQ(p.calcPassInterpSamples, 15);
  EXPECT_EQ(p.option28, 1);
  EXPECT_EQ(p.searchMode, 3);
  EXPECT_EQ(p.interpolationType, 1);
  EXPECT_EQ(p.option48, 1);
  EXPECT_EQ(p.minRate, -3);
  EXPECT_EQ(p.maxRate, 0);
  EXPECT_EQ(p.exposure[1], 1.0f);
  EXPECT_EQ(p.cameraMatrix[1][1], 1.0f);
  EXPECT_EQ(p.cameraMatrix[0][1], 0.0f);

  // A spacing is 2 to the power of minus the rate, so minRate -3 gives a maxSpacing of 8 and
  // maxRate 0 a minSpacing of 1.
  p.deriveSpacing();
  EXPECT_EQ(p.maxSpacing, 8.0f);
  EXPECT_EQ(p.minSpacing, 1.0f);

  // Rates far out of range stop at 2^-126 and 2^126, which keeps the spacing finite and above
  // zero.
  struct Case {
    int rate;
    float spacing;
  } rates[] = {{-3, 8.0f}, {0, 1.0f}, {2, 0.25f}, {-30, 1073741824.0f}, {30, std::ldexp(1.0f, -30)},
               {-31, 2147483648.0f}, {40, std::ldexp(1.0f, -40)}, {-40, std::ldexp(1.0f, 40)},
               {200, std::ldexp(1.0f, -126)}, {-200, std::ldexp(1.0f, 126)}};
  for (const Case& c : rates) {
    // Setting both rates alike checks both spacings with one expected value.
    p.minRate = c.rate;
    p.maxRate = c.rate;
    p.deriveSpacing();
    EXPECT_EQ(p.maxSpacing, c.spacing) << c.rate;
    EXPECT_EQ(p.minSpacing, c.spacing) << c.rate;
    EXPECT_TRUE(std::isfinite(p.maxSpacing) && p.maxSpacing > 0) << c.rate;
  }

  // The loop left both rates at -200, so the defaults are restored first. They do not touch the
  // spacings, so the 8 and 1 expected below must come from applyWorkingForm().
  QUtils::initIrradianceMapParams(p);
  p.applyWorkingForm();
  EXPECT_NEAR(p.colorThreshold, 0.001968f, 1e-6f);
  EXPECT_EQ(p.normalThreshold, 0.5f);
  EXPECT_NEAR(p.distanceThreshold, 0.8128f, 1e-4f);
  EXPECT_EQ(p.maxSpacing, 8.0f);
  EXPECT_EQ(p.minSpacing, 1.0f);
}

}  // namespace
