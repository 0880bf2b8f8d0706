/*
 * Builds the bytes of .qlmap files and, from the same records, the samples that a read of them has
 * to give. fixtureRecord derives the values from an index, qlmapRecord lays them out for a
 * version, and qlmapFile puts the leading words and the header in front. qlmapExpected starts from
 * the same coded form and then replaces what the older versions do not supply. mapSamples and
 * sameBytes fetch the map's samples and compare them bit by bit. The codes on both sides come from
 * encodeColor and packDirection, so a change in those does not show up here.
 */
#include "qlmapfixtures.h"

#include <cstring>

#include "fixturebytes.h"

namespace QUtilsTest {

using QUtils::ColorCode;
using QUtils::IrradSample;

// The upper 16 bits choose the record layout, so a value between two entries, such as 0xb8000, is
// written like the entry below it.
const std::uint32_t kQlmapVersions[13] = {0x10000, 0x20000, 0x30000, 0x40000, 0x50000, 0x60000, 0x70000,
                                          0x80000, 0x90000, 0xa0000, 0xb0000, 0xc0000, 0xd0000};

// Index 2, for example, gives position (20.5, 21.5, 22.5), radiusSq 2.75, flags 0x1007, renderId
// 42 and time 3.25. Steps of 10 along each axis keep the positions of different records apart.
FixtureRecord fixtureRecord(int i) {
  const float f = static_cast<float>(i);
  FixtureRecord r{};
  for (int a = 0; a < 3; ++a) {
    r.position[a] = 10.0f * f + static_cast<float>(a) + 0.5f;
    r.color[a] = 0.25f * static_cast<float>(a + 1) + 0.125f * f;
    r.color2[a] = 2.0f + 0.5f * static_cast<float>(a) + f;
    for (int c = 0; c < 3; ++c) {
      r.gradient[c][a] = 0.0625f * static_cast<float>(3 * c + a + 1) + 0.01f * f;
      r.gradient2[c][a] = -0.03125f * static_cast<float>(3 * c + a + 1) - 0.02f * f;
    }
  }
  // Unit vectors that change with the index.
  const float s = 0.6f, t = 0.8f;
  // 0.36 + 0.64 is 1, so the vectors have unit length. They repeat every three records.
  const float normals[3][3] = {{0, s, t}, {t, 0, s}, {s, t, 0}};
  std::memcpy(r.normal, normals[i % 3], sizeof r.normal);
  const float dirs[3][3] = {{t, s, 0}, {0, t, -s}, {-s, 0, t}};
  std::memcpy(r.dir, dirs[i % 3], sizeof r.dir);
  r.radiusSq = 0.75f + f;
  r.flags = 0x1005u + static_cast<std::uint32_t>(i);
  r.neighbourDist = 3.5f + f;
  r.renderId = 40 + i;
  r.time = 1.25f + f;
  // Deliberately not the code of r.normal, so a stored code that was copied can be told from one
  // computed from the normal.
  r.storedNormal = {static_cast<std::uint16_t>(7 + i), 9};
  return r;
}

std::vector<FixtureRecord> fixtureRecords(int count) {
  std::vector<FixtureRecord> all;
  for (int i = 0; i < count; ++i) all.push_back(fixtureRecord(i));
  return all;
}

// Literal sizes, not measured from qlmapRecord, so the two can be checked against each other. For
// major 5: 28 bytes of position, normal and radius, 40 of colours and direction with filler, 36 of
// gradients, 8 at the end, together 112.
int qlmapRecordSize(std::uint32_t version) {
  switch (version >> 16) {
    case 1: return 56;
    case 2: return 92;
    case 3: return 96;
    case 4: return 100;
    case 5: return 112;
    case 6:
    case 7: return 148;
    case 8: return 76;
    case 9: return 80;
    default: return 84;
  }
}

namespace {

ColorCode code(const float* v) { return QUtils::encodeColor(v[0], v[1], v[2]); }

// The record in the 84-byte layout, as the newest versions store it.
IrradSample coded(const FixtureRecord& r) {
  // The members set below add up to the full 84 bytes, so no unset byte gets into a file or a
  // comparison.
  IrradSample s;
  std::memcpy(s.position, r.position, sizeof s.position);
  std::memcpy(s.normal, r.normal, sizeof s.normal);
  s.radiusSq = r.radiusSq;
  s.color = code(r.color);
  s.color2 = code(r.color2);
  s.packedNormal = r.storedNormal;
  s.packedDir = QUtils::packDirection(r.dir[0], r.dir[1], r.dir[2]);
  s.renderId = r.renderId;
  for (int c = 0; c < 3; ++c) {
    s.gradient[c] = code(r.gradient[c]);
    s.gradient2[c] = code(r.gradient2[c]);
  }
  s.flags = r.flags;
  s.neighbourDist = r.neighbourDist;
  s.time = r.time;
  return s;
}

}  // namespace

std::string qlmapRecord(std::uint32_t version, const FixtureRecord& r) {
  ByteWriter w;
  const unsigned major = version >> 16;
  // From major 10 on the file holds the sample as it lies in memory.
  if (major >= 10) {
    w.put(coded(r));
    return w.bytes;
  }
  w.floats(r.position, 3).floats(r.normal, 3).f32(r.radiusSq);
  // Each of the majors 1 to 4 adds to the one before: 56 bytes, then 92 with gradients, 96 with
  // flags and 100 with the last filler.
  if (major <= 4) {
    w.floats(r.color, 3).floats(r.dir, 3).filler(4);
    if (major >= 2)
      for (auto& g : r.gradient) w.floats(g, 3);
    if (major >= 3) w.u32(r.flags);
    if (major == 4) w.filler(4);
  } else if (major <= 7) {
    w.floats(r.color, 3).floats(r.color2, 3).floats(r.dir, 3).filler(4);
    for (auto& g : r.gradient) w.floats(g, 3);
    if (major == 5) {
      // Major 5 has no second gradients, and filler stands where majors 6 and 7 keep the neighbour
      // distance.
      w.u32(r.flags).filler(4);
    } else {
      for (auto& g : r.gradient2) w.floats(g, 3);
      w.u32(r.flags).f32(r.neighbourDist);
    }
  } else {
    const IrradSample s = coded(r);
    // Majors 8 and 9 store codes of 4 bytes in place of three floats, which brings the record down
    // from 148 to 76 bytes.
    w.put(s.color).put(s.color2).put(s.packedDir).filler(4);
    for (auto& g : s.gradient) w.put(g);
    for (auto& g : s.gradient2) w.put(g);
    w.u32(r.flags).f32(r.neighbourDist);
    if (major == 9) w.filler(4);
  }
  return w.bytes;
}

IrradSample qlmapExpected(std::uint32_t version, const FixtureRecord& r, float timeOffset) {
  IrradSample s = coded(r);
  const unsigned major = version >> 16;
  if (major >= 11) {
    s.time += timeOffset;
    return s;
  }
  // Up to major 10 the normal's code is computed from the normal. A 0xa0000 record does contain a
  // code, a render id and a time, but the reader must not take them over.
  s.packedNormal = QUtils::packDirection(r.normal[0], r.normal[1], r.normal[2]);
  s.renderId = 0;
  s.time = 0.0f;
  // A very large distance takes the place of one that the file does not hold.
  if (major <= 5) s.neighbourDist = 1e18f;
  if (major <= 5) std::memset(s.gradient2, 0, sizeof s.gradient2);
  if (major <= 4) s.color2 = {};
  if (major <= 2) s.flags = 0;
  if (major == 1) std::memset(s.gradient, 0, sizeof s.gradient);
  return s;
}

// Does not call deriveSpacing, so a caller that compares spacings has to do that after its own
// changes.
QUtils::IrradianceMapParams distinctParams() {
  QUtils::IrradianceMapParams p;
  QUtils::initIrradianceMapParams(p);
  p.colorThreshold = 0.31f;
  p.normalThreshold = 0.27f;
  p.distanceThreshold = 0.43f;
  p.timeDependence = 0.0f;
  p.nearestSampleMode = 1;
  p.interpSamples = 33;
  p.calcPassInterpSamples = 17;
  p.option28 = 5;
  p.option32 = 6;
  p.searchMode = 1;
  p.interpolationType = 2;
  p.option44 = 7;
  p.option48 = 8;
  p.minRate = -2;
  p.maxRate = 1;
  p.option60 = 9;
  p.debugColorMode = 2;
  p.renderIds = 1;
  p.animationBlending = 1;
  p.exposure[0] = 1.5f;
  p.exposure[1] = 2.5f;
  p.exposure[2] = 3.5f;
  p.cameraFlags = 1;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) p.cameraMatrix[i][j] = static_cast<float>(3 * i + j) + 0.5f;
  p.cameraPosition[0] = 11.25;
  p.cameraPosition[1] = -12.5;
  p.cameraPosition[2] = 13.75;
  p.cameraFov = 45.0f;
  p.cameraTarget = 6.5f;
  return p;
}

std::string qlmapHeader(const QUtils::IrradianceMapParams& p, std::uint32_t size) {
  ByteWriter w;
  w.f32(p.colorThreshold).f32(p.normalThreshold).f32(p.distanceThreshold).f32(p.timeDependence);
  w.i32(p.nearestSampleMode).i32(p.interpSamples).i32(p.calcPassInterpSamples).i32(p.option28);
  w.i32(p.option32).i32(p.searchMode).i32(p.interpolationType).i32(p.option44).i32(p.option48);
  w.i32(p.minRate).i32(p.maxRate).i32(p.option60).i32(p.debugColorMode).i32(p.renderIds);
  w.i32(p.animationBlending).floats(p.exposure, 3).i32(p.cameraFlags).floats(&p.cameraMatrix[0][0], 9);
  w.f64(p.cameraPosition[0]).f64(p.cameraPosition[1]).f64(p.cameraPosition[2]);
  w.f32(p.cameraFov).f32(p.cameraTarget);
  // A short size may cut a field in two: 78 keeps 19 whole fields and 2 bytes of the next. A size
  // of 200 gets 40 filler bytes after the 160.
  if (size <= w.size()) return w.bytes.substr(0, size);
  w.filler(size - w.size(), '\xcd');
  return w.bytes;
}

std::string qlmapFile(std::uint32_t version, const std::vector<FixtureRecord>& records, std::uint32_t headerSize,
                      std::int64_t count) {
  ByteWriter w;
  // A negative count means the true number of records; another value is written as given, so a
  // file can claim more records than it has.
  w.u32(version).u32(count < 0 ? static_cast<std::uint32_t>(records.size()) : static_cast<std::uint32_t>(count));
  // Older versions have no header, and headerSize is ignored for them.
  if (version >= 0xb0000) w.u32(headerSize).raw(qlmapHeader(distinctParams(), headerSize));
  for (const auto& r : records) w.raw(qlmapRecord(version, r));
  return w.bytes;
}

namespace {
struct Collect : QUtils::EnumIrradianceSamplesCallback {
  std::vector<IrradSample>* out;
  int enumSample(IrradSample* s) override {
    out->push_back(*s);
    // Nonzero asks for the next sample.
    return 1;
  }
};
}  // namespace

std::vector<IrradSample> mapSamples(QUtils::IrradianceMap& map) {
  std::vector<IrradSample> all;
  Collect c;
  c.out = &all;
  map.enumSamples(0, &c);
  return all;
}

// Stricter than comparing floats: 0.0 and -0.0 differ here, while a NaN equals its own copy.
bool sameBytes(const IrradSample& a, const IrradSample& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace QUtilsTest
