// .qllmap fixtures of every version, written field by field from the file layout independently of
// the reader, and the samples the reader must make of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/lightmap.h"

namespace QUtilsTest {

extern const std::uint32_t kQllmapVersions[10];
constexpr std::int64_t kRecordCount = INT64_MIN;

// Every field a file can hold, with values that differ per index and per field.
struct LightRecord {
  float position[3];
  float normal[3];
  float size;
  float colour[3];
  std::int32_t count;
  float auxColour[3];
  std::int32_t auxCount;
  float direction[3];
  std::int32_t groupId;
  float colour2[3];
  float direction2[3];
  std::uint64_t mask;
  std::vector<float> channels;  // channelCount x 3, written when mask is not 0
};
LightRecord lightRecord(int index, int channelCount = 0, std::uint64_t mask = 0);

// One record in the version's layout; ignored bytes hold fill.
std::string qllmapRecord(std::uint32_t version, const LightRecord& r, int channelCount = 0, char fill = '\xab');
// The whole file: version, count (kRecordCount: the number of records), channel count (0xa0000), records, tail.
std::string qllmapFile(std::uint32_t version, const std::vector<LightRecord>& records, int channelCount = 0,
                       const std::string& tail = {}, std::int64_t count = kRecordCount, char fill = '\xab');
// What the reader must make of the record (channelColours left null).
QUtils::LightMapSample qllmapExpected(std::uint32_t version, const LightRecord& r, int channelCount = 0);

// A table block after the records: flag 1, tag, the 80-byte header (bytes 16 to 79 distinct), words.
std::string tableBlock(std::int32_t rows, std::int32_t columns, std::int32_t size, const std::vector<float>& words,
                       std::uint32_t tag = 0x30000);

// Field-by-field equality, the channel array's pointer left out.
bool sameSample(const QUtils::LightMapSample& a, const QUtils::LightMapSample& b);
std::vector<QUtils::LightMapSample> cacheSamples(QUtils::LightMap& map);
// The sample of the cache at that position, or null.
const QUtils::LightMapSample* findAt(QUtils::LightMap& map, const float* position);

}  // namespace QUtilsTest
