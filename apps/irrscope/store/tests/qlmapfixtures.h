// .qlmap fixtures of every version, written from the file layout tables independently of the
// reader, and the samples the reader must make of them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/irradiancemap.h"
#include "store/irradsample.h"

namespace QUtilsTest {

// The thirteen versions a map file may have.
extern const std::uint32_t kQlmapVersions[13];

// A sample as the oldest versions hold it (float colours and directions), with every field set.
struct FixtureRecord {
  float position[3];
  float normal[3];
  float radiusSq;
  float color[3];
  float color2[3];
  float dir[3];
  float gradient[3][3];
  float gradient2[3][3];
  std::uint32_t flags;
  float neighbourDist;
  std::int32_t renderId;
  float time;
  QUtils::DirectionCode storedNormal;  // what the 84-byte layouts store as packedNormal
};

// Values that differ per index and per field.
FixtureRecord fixtureRecord(int index);
std::vector<FixtureRecord> fixtureRecords(int count);

// The record size of a version: 56 ... 84.
int qlmapRecordSize(std::uint32_t version);
// One record in the version's layout; bytes a reader must ignore are filler.
std::string qlmapRecord(std::uint32_t version, const FixtureRecord& record);
// What loading the record of that version must give (timeOffset only from 0xb0000 on).
QUtils::IrradSample qlmapExpected(std::uint32_t version, const FixtureRecord& record, float timeOffset = 0.0f);

// Every stored header field different from its default.
QUtils::IrradianceMapParams distinctParams();
// The first size bytes of the header of params; beyond 160 bytes filler.
std::string qlmapHeader(const QUtils::IrradianceMapParams& params, std::uint32_t size);

// A whole file. The header (from 0xb0000 on) is distinctParams() cut to headerSize; count -1
// writes the number of records.
std::string qlmapFile(std::uint32_t version, const std::vector<FixtureRecord>& records, std::uint32_t headerSize = 160,
                      std::int64_t count = -1);

struct MapDeleter {
  void operator()(QUtils::IrradianceMap* map) const { QUtils::deleteIrradianceMap(map); }
};
using MapPtr = std::unique_ptr<QUtils::IrradianceMap, MapDeleter>;
inline MapPtr makeMap() { return MapPtr(QUtils::newIrradianceMap()); }

// The map's records in enumeration order.
std::vector<QUtils::IrradSample> mapSamples(QUtils::IrradianceMap& map);
// Byte equality of two records (records are compared as the file holds them).
bool sameBytes(const QUtils::IrradSample& a, const QUtils::IrradSample& b);

}  // namespace QUtilsTest
