/*
 * Builds .qllmap bytes by hand, along with the samples a reader should get from them, as a
 * yardstick separate from the reader and writer under test. A record of recognisable values is
 * laid out for a version, placed after a file header and, where wanted, followed by a table block;
 * the same record also yields the expected sample. Layout and expectation must therefore change
 * together. The other helpers search or copy the cache's sample blocks, since a load may reorder
 * them.
 */
#include "qllmapfixtures.h"

#include <cstring>

#include "fixturebytes.h"

using QUtils::LightMapSample;

namespace QUtilsTest {

// The newest version must stay last: a test takes the first nine as the older ones.
const std::uint32_t kQllmapVersions[10] = {0x10000, 0x20000, 0x30000, 0x40000, 0x50000,
                                           0x60000, 0x70000, 0x80000, 0x90000, 0xa0000};

// Floats climb by one from 100 * index + 2, so a swapped or shifted field shows up: record 1 has
// position 102, 103, 104 and size 108. Channels are filled even when the mask is 0.
LightRecord lightRecord(int index, int channelCount, std::uint64_t mask) {
  LightRecord r{};
  float v = 1.0f + 100.0f * float(index);
  auto next = [&v] { return v += 1.0f; };
  for (float& f : r.position) f = next();
  for (float& f : r.normal) f = next();
  r.size = next();
  for (float& f : r.colour) f = next();
  r.count = 1000 + index;
  for (float& f : r.auxColour) f = next();
  r.auxCount = 2000 + index;
  for (float& f : r.direction) f = next();
  r.groupId = 3000 + index;
  for (float& f : r.colour2) f = next();
  for (float& f : r.direction2) f = next();
  r.mask = mask;
  for (int i = 0; i < 3 * channelCount; ++i) r.channels.push_back(next());
  return r;
}

std::string qllmapRecord(std::uint32_t version, const LightRecord& r, int channelCount, char fill) {
  ByteWriter w;
  w.floats(r.position, 3).floats(r.normal, 3);
  const int major = int(version >> 16);
  if (major == 10) {
    w.f32(r.size).floats(r.colour, 3).i32(r.count).floats(r.direction, 3).i32(r.groupId);
    w.floats(r.colour2, 3).floats(r.direction2, 3).put(r.mask);
    // A nonzero mask needs 3 * channelCount floats in the record; a zero or negative count writes
    // none.
    if (r.mask != 0 && channelCount > 0) w.floats(r.channels.data(), 3 * channelCount);
    return w.bytes;
  }
  if (major >= 5 && major <= 7) {
    w.filler(32, fill).floats(r.colour, 3).i32(r.count).floats(r.auxColour, 3).i32(r.auxCount);
    w.floats(r.direction, 3).filler(12, fill).i32(r.groupId).filler(4, fill);
    return w.bytes;
  }
  // Unknown versions land here too, so a test can put a plausible record behind a bad version
  // word.
  w.filler(4, fill).floats(r.colour, 3).i32(r.count);
  if (major == 2) w.filler(16, fill);
  if (major >= 3) w.floats(r.auxColour, 3).i32(r.auxCount).floats(r.direction, 3);
  if (major == 4) w.filler(8, fill);
  if (major >= 8) w.i32(r.groupId).floats(r.colour2, 3).floats(r.direction2, 3);
  return w.bytes;
}

std::string qllmapFile(std::uint32_t version, const std::vector<LightRecord>& records, int channelCount,
                       const std::string& tail, std::int64_t count, char fill) {
  ByteWriter w;
  w.u32(version).i32(std::int32_t(count == kRecordCount ? std::int64_t(records.size()) : count));
  if (version == 0xa0000) w.i32(channelCount);
  for (const LightRecord& r : records) w.raw(qllmapRecord(version, r, channelCount, fill));
  return w.raw(tail).bytes;
}

LightMapSample qllmapExpected(std::uint32_t version, const LightRecord& r, int channelCount) {
  LightMapSample s;
  std::memset(&s, 0, sizeof s);
  const int major = int(version >> 16);
  std::memcpy(s.position, r.position, 12);
  std::memcpy(s.normal, r.normal, 12);
  // Layouts before 0xa0000 carry no size, and 1e18 is what the reader is expected to fill in.
  s.size = major == 10 ? r.size : 1e18f;
  std::memcpy(s.colour, r.colour, 12);
  s.count = r.count;
  const bool aux = major >= 3 && major <= 9;
  // Versions 1, 2 and 10 store no aux values, so the main colour and count are expected there.
  std::memcpy(s.auxColour, aux ? r.auxColour : r.colour, 12);
  s.auxCount = aux ? r.auxCount : r.count;
  std::memcpy(s.direction, major >= 3 ? r.direction : r.normal, 12);
  s.groupId = major >= 5 ? r.groupId : 0;
  if (major >= 8) {
    std::memcpy(s.colour2, r.colour2, 12);
    std::memcpy(s.direction2, r.direction2, 12);
  }
  if (major == 10 && channelCount > 0) s.channelMask = r.mask;
  return s;
}

// Dimensions and words are not checked against each other, which lets a test promise more than the
// block holds.
std::string tableBlock(std::int32_t rows, std::int32_t columns, std::int32_t size, const std::vector<float>& words,
                       std::uint32_t tag) {
  ByteWriter w;
  w.u32(1).u32(tag).i32(rows).i32(columns).i32(size).i32(0x10);
  for (int i = 16; i < 80; ++i) w.put(static_cast<unsigned char>(i * 3));
  w.floats(words.data(), int(words.size()));
  return w.bytes;
}

// Compares floats by their bytes, so 0 and -0 differ. Colours are left out; callers compare them
// through channelColours.
bool sameSample(const LightMapSample& a, const LightMapSample& b) {
  auto same = [](const void* x, const void* y, std::size_t n) { return std::memcmp(x, y, n) == 0; };
  return same(a.position, b.position, 12) && same(a.normal, b.normal, 12) && same(&a.size, &b.size, 4) &&
         same(a.colour, b.colour, 12) && a.count == b.count && same(a.auxColour, b.auxColour, 12) &&
         a.auxCount == b.auxCount && same(a.direction, b.direction, 12) && a.groupId == b.groupId &&
         same(a.colour2, b.colour2, 12) && same(a.direction2, b.direction2, 12) && a.channelMask == b.channelMask &&
         a.spare1 == b.spare1 && a.spare2 == b.spare2;
}

std::vector<LightMapSample> cacheSamples(QUtils::LightMap& map) {
  std::vector<LightMapSample> out;
  for (auto* b = map.tree.samples.firstBlock; b; b = b->next)
    for (int i = 0; i < b->used; ++i) out.push_back(b->elements[i]);
  return out;
}

// Returns the first match in storage order as a pointer into the map itself, or null.
const LightMapSample* findAt(QUtils::LightMap& map, const float* position) {
  for (auto* b = map.tree.samples.firstBlock; b; b = b->next)
    for (int i = 0; i < b->used; ++i)
      if (std::memcmp(b->elements[i].position, position, 12) == 0) return &b->elements[i];
  return nullptr;
}

}  // namespace QUtilsTest
