// The irradiance sample record (the same 84 bytes in memory and in the newest map files), its
// compact colour and direction codes, and the parameter block that travels with every map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace QUtils {

// Three signed 8-bit mantissas and an exponent byte E: component = mantissa x 2^(E - 135).
struct ColorCode {
  std::int8_t mantissa[3];
  std::uint8_t exponent;
};

// A unit vector as two words: z, then the azimuth atan2(y, x).
struct DirectionCode {
  std::uint16_t z;
  std::uint16_t azimuth;
};

// Shared-exponent code of three floats; black when the largest magnitude is below 1e-32 or
// infinite; a NaN component gets mantissa 0.
ColorCode encodeColor(float r, float g, float b);
void decodeColor(ColorCode code, float rgb[3]);

// A NaN component packs to word 0.
DirectionCode packDirection(float x, float y, float z);
void unpackDirection(DirectionCode code, float xyz[3]);

struct IrradSample {
  float position[3];
  float normal[3];
  float radiusSq;
  ColorCode color;
  ColorCode color2;
  DirectionCode packedNormal;
  DirectionCode packedDir;  // or, for samples without view dependence, a float
  std::int32_t renderId;
  ColorCode gradient[3];   // per colour channel, x/y/z in the mantissas
  ColorCode gradient2[3];
  std::uint32_t flags;     // bits 0-11 level, bit 12 normal-free, bits 13-15 creation reason
  float neighbourDist;
  float time;

  // Resets what a computation fills; position, normal, radiusSq, color2 and both packed
  // directions stay.
  void clearShading();
  int level() const { return static_cast<int>(flags & 0xfffu); }
  int isNormalFree() const { return static_cast<int>((flags >> 12) & 1u); }
  void setNormalFree(int on) {
    if (on)
      flags |= 1u << 12;
    else
      flags &= ~(1u << 12);
  }
  void viewDir(float xyz[3]) const { unpackDirection(packedDir, xyz); }
  void setViewDir(float x, float y, float z) { packedDir = packDirection(x, y, z); }
};

static_assert(std::is_standard_layout_v<IrradSample> && std::is_trivially_copyable_v<IrradSample>);
static_assert(sizeof(IrradSample) == 84, "the sample is the 84-byte file record");
static_assert(offsetof(IrradSample, position) == 0);
static_assert(offsetof(IrradSample, normal) == 12);
static_assert(offsetof(IrradSample, radiusSq) == 24);
static_assert(offsetof(IrradSample, color) == 28);
static_assert(offsetof(IrradSample, color2) == 32);
static_assert(offsetof(IrradSample, packedNormal) == 36);
static_assert(offsetof(IrradSample, packedDir) == 40);
static_assert(offsetof(IrradSample, renderId) == 44);
static_assert(offsetof(IrradSample, gradient) == 48);
static_assert(offsetof(IrradSample, gradient2) == 60);
static_assert(offsetof(IrradSample, flags) == 72);
static_assert(offsetof(IrradSample, neighbourDist) == 76);
static_assert(offsetof(IrradSample, time) == 80);

// A map's parameter block. The stored fields, in this order, make the file header; maxSpacing,
// minSpacing and insertMode live in memory only.
struct IrradianceMapParams {
  float colorThreshold;
  float normalThreshold;
  float distanceThreshold;
  float timeDependence;
  std::int32_t nearestSampleMode;
  std::int32_t interpSamples;
  std::int32_t calcPassInterpSamples;
  std::int32_t option28;
  std::int32_t option32;
  std::int32_t searchMode;
  std::int32_t interpolationType;
  std::int32_t option44;
  std::int32_t option48;
  std::int32_t minRate;
  std::int32_t maxRate;
  std::int32_t option60;
  std::int32_t debugColorMode;
  float maxSpacing;  // 2^-minRate
  float minSpacing;  // 2^-maxRate
  std::int32_t renderIds;
  std::int32_t animationBlending;
  std::int32_t insertMode;
  float exposure[3];
  std::int32_t cameraFlags;
  float cameraMatrix[3][3];
  double cameraPosition[3];
  float cameraFov;
  float cameraTarget;

  // maxSpacing from minRate and minSpacing from maxRate; finite and positive for any rate.
  void deriveSpacing();
  // The thresholds as the lookups use them, and both spacings derived.
  void applyWorkingForm();
};

// The defaults in every field but maxSpacing and minSpacing, which stay as they are.
void initIrradianceMapParams(IrradianceMapParams& params);

}  // namespace QUtils
