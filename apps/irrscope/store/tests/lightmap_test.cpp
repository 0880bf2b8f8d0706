// The light cache store: samples and tree, byte pools, the operations nothing calls, the filters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "fixturebytes.h"
#include "qllmapfixtures.h"

using namespace QUtils;
using namespace QUtilsTest;

namespace {

// Starts from the expected sample for lightRecord(0), so the fields other than position hold the
// fixture's values; tests overwrite just what they examine.
LightMapSample sampleAt(float x, float y, float z) {
  LightMapSample s = qllmapExpected(0xa0000, lightRecord(0));
  s.position[0] = x;
  s.position[1] = y;
  s.position[2] = z;
  return s;
}

// Asks for up to four samples within a squared radius of 1e18, so position hardly limits the
// result and the count shows what the tree can reach. The value-initialised query leaves y and z
// at zero. The candidates array is local, so only the count may leave this function.
int found(LightMap& map, float x) {
  KDCandidate candidates[4];
  IrradianceQuery q{};
  q.position[0] = x;
  q.k = 4;
  q.radiusSq = 1e18f;
  q.candidates = candidates;
  map.tree.findNearest(0, q, nullptr, nullptr);
  return q.count;
}

// A tree is built from two samples upwards. With none or one, rebuildTree leaves root null and a
// search returns zero hits, even though the single sample is in the store.
TEST(LightMap, SmallCachesHaveNoTree) {
  LightMap map;
  map.rebuildTree(0, 0, 1);
  EXPECT_EQ(map.tree.root, nullptr);
  EXPECT_EQ(found(map, 0), 0);
  map.addSample(0, sampleAt(1, 2, 3));
  map.rebuildTree(0, 0, 1);
  EXPECT_EQ(map.tree.root, nullptr);
  EXPECT_EQ(found(map, 1), 0);
  map.addSample(0, sampleAt(4, 5, 6));
  map.rebuildTree(0, 0, 1);
  ASSERT_NE(map.tree.root, nullptr);
  EXPECT_EQ(found(map, 1), 2);

  // clear keeps the blocks, the tables and the channel count; one sample again means no tree.
  map.channelCount = 4;
  LightMapHashTables* tables = map.newHashTables();
  auto* block = map.tree.samples.firstBlock;
  map.clear();
  EXPECT_EQ(map.tree.count(), 0);
  EXPECT_EQ(map.tree.root, nullptr);
  EXPECT_EQ(map.tree.samples.firstBlock, block);
  EXPECT_EQ(map.getHashTables(), tables);
  EXPECT_EQ(map.channelCount, 4);
  map.addSample(0, sampleAt(7, 8, 9));
  EXPECT_EQ(&block->elements[0], &map.tree.samples.firstBlock->elements[0]);
  map.rebuildTree(0, 0, 1);
  EXPECT_EQ(map.tree.root, nullptr);
  EXPECT_EQ(found(map, 7), 0);
}

TEST(LightMap, BytePoolTakesAndReusesBlocks) {
  LightMapBytePool pool;
  unsigned char* a = pool.alloc(100);
  // 100 + 19900 fills the first block of 20000 to its last byte, which shows that an exact fit
  // opens no new block. Each block adds 32 bytes to memory() but nothing to handedOut().
  EXPECT_EQ(pool.alloc(19900), a + 100);
  EXPECT_EQ(pool.memory(), 20000u + 32);
  unsigned char* big = pool.alloc(30000);  // a block of its own size
  pool.alloc(10);                          // a fresh block of 20000
  EXPECT_EQ(pool.memory(), 20000u + 30000 + 20000 + 3 * 32);
  EXPECT_EQ(pool.handedOut(), 100u + 19900 + 30000 + 10);
  const std::size_t held = pool.memory();
  // Reset keeps the blocks and restarts at the first one. After 50 bytes, 19950 are left there,
  // too few for 25000, so the pool moves on to the 30000 block. The next 10 bytes follow at offset
  // 25000: the pool does not go back to the room left in the first block.
  pool.reset();
  EXPECT_EQ(pool.handedOut(), 0u);
  EXPECT_EQ(pool.alloc(50), a);
  EXPECT_EQ(pool.alloc(25000), big);  // beyond the first block's rest: the next block
  EXPECT_EQ(pool.alloc(10), big + 25000);
  EXPECT_EQ(pool.memory(), held);
  pool.freeMem();
  EXPECT_EQ(pool.memory(), 0u);
}

TEST(LightMap, OperationsNothingCalls) {
  LightMap map;
  EXPECT_EQ(map.getHashTables(), nullptr);
  EXPECT_EQ(map.newChannelArray(0), nullptr);  // no channels
  map.channelCount = 2;
  // The argument picks the pool: 0 takes from channelPool, 1 from channelPool2. Two channels at 12
  // bytes each, three floats, make the 24 bytes checked below.
  float* first = map.newChannelArray(0);
  float* second = map.newChannelArray(1);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(map.channelPool.handedOut(), 24u);
  EXPECT_EQ(map.channelPool2.handedOut(), 24u);
  // Emptying one pool leaves the other alone. The next array from channelPool2 starts at the same
  // address again, so pointers handed out before must count as reused.
  map.emptyChannelPool2();
  EXPECT_EQ(map.newChannelArray(1), second);

  LightMapHashTables* t = map.newHashTables();
  // Bits accumulate and are cleared one by one: 0x5 with 0x2 gives 0x7, and clearing 0x4 leaves
  // 0x3.
  t->setFlagBits(0x5);
  t->setFlagBits(0x2);
  t->clearFlagBits(0x4);
  EXPECT_EQ(t->flags(), 0x3);
  EXPECT_EQ(t->rows(), 0);

  for (int i = 0; i < 3; ++i) {
    LightMapSample s = sampleAt(float(i), 0, 0);
    s.channelMask = 1;
    s.channelColours = map.newChannelArray(0);
    map.addSample(0, s);
  }
  // The return value counts the samples that had colours. channelPool held 24 bytes for the first
  // array and 3 * 24 for these samples, 96 in all, and drops to 0, so the samples' pointers must
  // be nulled in the same step.
  EXPECT_EQ(map.dropChannelColours(), 3);
  EXPECT_EQ(map.channelPool.handedOut(), 0u);
  for (const auto& s : cacheSamples(map)) {
    EXPECT_EQ(s.channelMask, 0u);
    EXPECT_EQ(s.channelColours, nullptr);
  }

  // The one-record writer gives what the file reader takes back.
  StringStream out;
  LightMapSample s = qllmapExpected(0xa0000, lightRecord(3, 2, 1), 2);
  s.channelColours = first;
  std::memcpy(first, lightRecord(3, 2, 1).channels.data(), 24);
  ASSERT_EQ(map.writeSample(out, s), 0);
  EXPECT_EQ(out.data, qllmapRecord(0xa0000, lightRecord(3, 2, 1), 2));
  StringStream in(out.data);
  LightMapSample back;
  ASSERT_EQ(map.readSample(in, back), 0);
  EXPECT_TRUE(sameSample(back, s));
  // The colours lie outside the sample behind a pointer, so their bytes are compared separately.
  EXPECT_EQ(std::memcmp(back.channelColours, first, 24), 0);
}

// The filter is given pointers to the reference vectors, so these arrays must outlive it. Its
// steps run in order: group, then direction, then normal.
TEST(LightMap, StoreFilter) {
  const float refPos[3] = {0, 0, 0}, refNormal[3] = {1, 0, 0}, refDir[3] = {1, 0, 0};
  LightMapFilter_store filter;
  filter.position = refPos;
  filter.normal = refNormal;
  filter.direction = refDir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The nearest floats just past each limit show that both limits are inclusive.
  const float below08 = std::nextafter(0.8f, 0.0f);
  const float above001 = std::nextafter(0.01f, 1.0f);
  struct Case {
    int refGroup, group;
    float dirX, normalX;  // the candidate's direction (x, y = 0.6) and normal x; it sits at (1, 0, 0)
    bool accepted;
  } cases[] = {
      {-1, -1, -1.0f, 5.0f, true},     // group -1: nothing else counts
      {-1, 0, 1.0f, 0.0f, false},      // another group
      {3, 4, 1.0f, 0.0f, false},
      {3, 3, 0.8f, 0.0f, true},        // dot exactly 0.8f passes
      {3, 3, below08, 0.0f, false},
      {3, 3, nan, 0.0f, true},         // NaN passes the direction step
      {3, 3, 1.0f, 0.01f, true},       // a * b = 0.01f = 0.01f |d|^2
      {3, 3, 1.0f, above001, false},
      {3, 3, 1.0f, -0.5f, true},       // a * b below 0
  };
  for (const Case& c : cases) {
    filter.groupId = c.refGroup;
    LightMapSample s = sampleAt(1, 0, 0);
    s.groupId = c.group;
    s.direction[0] = c.dirX;
    // With y and z zero, the dot product with refDir is exactly dirX. The offset from the
    // reference is (1, 0, 0), so |d|^2 is 1 and the normal step compares normalX itself with
    // 0.01f.
    s.direction[1] = s.direction[2] = 0.0f;
    s.normal[0] = c.normalX;
    s.normal[1] = s.normal[2] = 0.0f;
    EXPECT_EQ(filter.accept(&s), c.accepted) << c.refGroup << " " << c.group << " " << c.dirX << " " << c.normalX;
  }
}

TEST(LightMap, SampleFilter) {
  // Three floats whose sum is the double 0.01 exactly.
  const float x = 0.01f;
  // y takes up what rounding x to float lost, and z what rounding y lost. The sum then hits the
  // limit exactly, which no single float can do.
  const float y = float(0.01 - double(x));
  const float z = float(0.01 - double(x) - double(y));
  ASSERT_EQ(double(x) + double(y) + double(z), 0.01);
  LightMapSampleFilter filter;
  // With a direction of all ones, the dot product is the plain sum of the normal's components.
  filter.direction[0] = filter.direction[1] = filter.direction[2] = 1.0f;
  auto accepts = [&](float a, float b, float c) {
    LightMapSample s = sampleAt(0, 0, 0);
    s.normal[0] = a;
    s.normal[1] = b;
    s.normal[2] = c;
    return filter.accept(&s);
  };
  EXPECT_TRUE(accepts(x, y, z));
  EXPECT_FALSE(accepts(x, 0, 0));  // the float 0.01 lies below the double
  EXPECT_FALSE(accepts(0.0099f, 0, 0));
  // NaN compares false with the limit, so it is not rejected as being below it.
  EXPECT_TRUE(accepts(std::numeric_limits<float>::quiet_NaN(), 0, 0));
  EXPECT_TRUE(accepts(0.5f, 0, 0));
}

}  // namespace
