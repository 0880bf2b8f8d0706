/*
 * Packs colours and directions into compact integer codes and back, and prepares the parameters of
 * an irradiance map. The three colour channels share one exponent over signed mantissas, and a
 * direction becomes two 16-bit words, so a round trip loses some precision. Parameters start from
 * raw defaults; applyWorkingForm then converts the thresholds in place and derives the spacings
 * from the rates.
 */
#include "store/irradsample.h"

#include <algorithm>
#include <cmath>

namespace QUtils {

namespace {

constexpr float kPi = 3.1415927f;

// Truncates toward zero into a signed byte; NaN becomes 0.
std::int8_t mantissaOf(float v) {
  if (!(v == v)) return 0;
  float t = std::trunc(v);
  t = std::clamp(t, -127.0f, 127.0f);
  return static_cast<std::int8_t>(static_cast<int>(t));
}

// floor(clamp(v, 0, 1) x 65535); NaN becomes 0.
std::uint16_t wordOf(float v) {
  if (!(v == v)) return 0;
  v = std::clamp(v, 0.0f, 1.0f);
  return static_cast<std::uint16_t>(std::floor(v * 65535.0f));
}

float magnitude(float v) { return v == v ? std::fabs(v) : 0.0f; }

}  // namespace

ColorCode encodeColor(float r, float g, float b) {
  ColorCode code{{0, 0, 0}, 0};
  float d = std::max(magnitude(r), std::max(magnitude(g), magnitude(b)));
  if (static_cast<double>(d) < 1e-32 || std::isinf(d)) return code;
  int e = 0;
  // frexp gives d = f * 2^e with f in [0.5, 1), so h equals 128 / 2^e and the largest mantissa
  // lands in 64..127. For (1, 0.5, -0.25): e = 1, h = 64, mantissas 64, 32, -16 and exponent 129.
  float f = std::frexp(d, &e);
  float h = f * 128.0f / d;
  code.mantissa[0] = mantissaOf(r * h);
  code.mantissa[1] = mantissaOf(g * h);
  code.mantissa[2] = mantissaOf(b * h);
  code.exponent = static_cast<std::uint8_t>((e + 128) & 0xff);
  return code;
}

void decodeColor(ColorCode code, float rgb[3]) {
  // 135 is the exponent bias 128 plus 7 for the mantissa scale of 128: exponent 129 gives 2^-6, so
  // mantissa 64 decodes to 1.
  double s = std::ldexp(1.0, static_cast<int>(code.exponent) - 135);
  for (int i = 0; i < 3; ++i) rgb[i] = static_cast<float>(code.mantissa[i] * s);
}

// Expects a unit vector: its length is not stored, and unpackDirection rebuilds x and y from z and
// the angle alone.
DirectionCode packDirection(float x, float y, float z) {
  DirectionCode code;
  code.z = wordOf(z * 0.5f + 0.5f);
  code.azimuth = (x == x && y == y) ? wordOf(std::atan2(y, x) * 0.5f / kPi + 0.5f) : 0;
  return code;
}

void unpackDirection(DirectionCode code, float xyz[3]) {
  float z = (code.z / 65535.0f - 0.5f) * 2.0f;
  float phi = (code.azimuth / 65535.0f - 0.5f) * 2.0f * kPi;
  // z lies within [-1, 1] for every code, so the root never gets a negative argument.
  float s = std::sqrt(1.0f - z * z);
  xyz[0] = std::cos(phi) * s;
  xyz[1] = std::sin(phi) * s;
  xyz[2] = z;
}

void IrradSample::clearShading() {
  color = ColorCode{{0, 0, 0}, 0};
  for (int i = 0; i < 3; ++i) gradient[i] = gradient2[i] = ColorCode{{0, 0, 0}, 0};
  flags = 0;
  renderId = 0;
  time = 0.0f;
  neighbourDist = 1e18f;
}

void IrradianceMapParams::deriveSpacing() {
  // 2^-rate; the clamp keeps every rate a file may carry finite and positive.
  maxSpacing = std::ldexp(1.0f, -std::clamp(minRate, -126, 126));
  // The rates swap ends: minRate -3 gives maxSpacing 8, and maxRate 0 gives minSpacing 1.
  minSpacing = std::ldexp(1.0f, -std::clamp(maxRate, -126, 126));
}

// Call once on raw parameters: it overwrites its own inputs, so a second call would transform the
// thresholds again. The colour threshold ends up raised to the power 3.4.
void IrradianceMapParams::applyWorkingForm() {
  float c = std::pow(colorThreshold, 1.7f);
  colorThreshold = c * c;
  normalThreshold = 1.0f - normalThreshold;
  distanceThreshold = std::pow(distanceThreshold, 0.09f);
  deriveSpacing();
}

void initIrradianceMapParams(IrradianceMapParams& p) {
  p.colorThreshold = 0.16f;
  p.normalThreshold = 0.5f;
  p.distanceThreshold = 0.1f;
  p.timeDependence = 0.8f;
  p.nearestSampleMode = 0;
  p.interpSamples = 20;
  p.calcPassInterpSamples = 15;
  p.option28 = 1;
  p.option32 = 0;
  p.searchMode = 3;
  p.interpolationType = 1;
  p.option44 = 0;
  p.option48 = 1;
  p.minRate = -3;
  p.maxRate = 0;
  p.option60 = 0;
  p.debugColorMode = 0;
  p.renderIds = 0;
  p.animationBlending = 0;
  p.insertMode = 0;
  for (float& v : p.exposure) v = 1.0f;
  p.cameraFlags = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) p.cameraMatrix[i][j] = i == j ? 1.0f : 0.0f;
  for (double& v : p.cameraPosition) v = 0.0;
  p.cameraFov = 0.0f;
  p.cameraTarget = 0.0f;
}

}  // namespace QUtils
