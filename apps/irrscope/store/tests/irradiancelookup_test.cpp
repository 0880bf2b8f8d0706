/*
 * Runs irradiance lookups on small hand-built maps and checks the returned colour, whether a
 * record was added and which reason it carries. A typical test fills a map, builds its tree,
 * adjusts header fields and then runs a Lookup, whose fourth argument selects pass 2 (final) or
 * pass 3 (calculation). Header fields steer the choice between interpolating and inserting, so a
 * test sets those that could trigger a competing reason as well as the one it is about. The tree's
 * count shows whether an insertion happened, and samplesOf gives access to the stored records. The
 * last tests feed damaged counts, NaN and infinity through the same path.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "lookupfixtures.h"
#include "store/irradinterp.h"

namespace {

using namespace lookupfix;
using QUtils::InsertSampleCallback;
using QUtils::IrradianceQuery;
using QUtils::KDCandidate;

// Writes a fixed colour into whatever record it is given.
class PaintSampler final : public QUtils::IrradianceSampler {
 public:
  void sample(float result[3], QUtils::QuilonContext&, QUtils::IrradianceMap*, IrradSample& r) override {
    r.color = QUtils::encodeColor(0.25f, 0.5f, 0.75f);
    r.color2 = QUtils::encodeColor(0.125f, 0.125f, 0.125f);
    // The 9.0 differs from the colours put in the record, so a test can tell that the lookup
    // decodes the record and does not pass result on.
    result[0] = result[1] = result[2] = 9.0f;
    ++calls;
  }
  // Ignores its argument and returns the radius set by the test; SearchModesEachFindTheSample
  // relies on this for mode 4.
  float searchRadius(float) override { return radius; }
  int calls = 0;
  float radius = 0.0f;
};

TEST(IrradianceLookup, BypassReturnsSamplerColourAndLeavesMap) {
  auto map = newMap();
  addAll(*map, {sampleAt(0, 0, 0)});
  for (int pass : {2, 3}) {
    Lookup l(0, 0, 0, pass);
    // With these flags both passes call the sampler once and return the record's two colours,
    // without adding the record to the map.
    l.ctx.flags = 0x801;
    PaintSampler sampler;
    float c[3], second[3];
    l.run(*map, c, &sampler, 0.0f, second);
    EXPECT_EQ(sampler.calls, 1);
    EXPECT_FLOAT_EQ(c[2], 0.75f);
    EXPECT_FLOAT_EQ(second[0], 0.125f);
    EXPECT_EQ(map->tree.count(), 1);
  }
}

TEST(IrradianceLookup, CalculationPassOnEmptyMapInserts) {
  auto map = newMap();
  IrradSample source = sampleAt(1, 2, 3, 0.75f);
  // Bits in the upper half of flags let the byte comparison below show that the lookup does not
  // overwrite them.
  source.flags = 0x1234u << 16;
  InsertSampleCallback cb(&source);
  Lookup l(0, 0, 0, 3);
  float c[3];
  l.run(*map, c, &cb);
  EXPECT_EQ(cb.used, 1);
  EXPECT_FLOAT_EQ(c[0], 0.75f);
  auto all = samplesOf(*map);
  ASSERT_EQ(all.size(), 1u);
  // The whole record must survive, including position (1, 2, 3), although the lookup itself is at
  // the origin.
  EXPECT_EQ(std::memcmp(&all[0], &source, sizeof source), 0);

  // The lookup's own record: reason 2, the level, the pixel size in packedDir.
  auto other = newMap();
  Lookup m(0, 0, 0, 3, 0.5f);
  m.ctx.level = 7;
  QUtils::NullIrradianceSampler null;
  m.run(*other, c, &null);
  all = samplesOf(*other);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(reasonOf(all[0]), 2);
  EXPECT_EQ(all[0].level(), 7);
  float pixel;
  // packedDir holds the bits of a float here, so they are copied out rather than converted as a
  // number.
  std::memcpy(&pixel, &all[0].packedDir, sizeof pixel);
  EXPECT_FLOAT_EQ(pixel, 0.5f);
}

TEST(IrradianceLookup, NearestCloserThanLimitNeverInserts) {
  auto map = newMap();
  map->header.insertMode = 2;  // reason 1 at level 0
  addAll(*map, {sampleAt(0, 0, 0)});
  for (float d : {0.0f, 5e-5f, 2e-4f}) {
    Lookup l(d, 0, 0, 3);
    QUtils::NullIrradianceSampler null;
    float c[3];
    const int before = map->tree.count();
    l.run(*map, c, &null);
    // The limit applies to the squared distance: 5e-5 squared is 2.5e-9, below 1e-8, so nothing is
    // added, while 2e-4 squared is 4e-8 and adds one record.
    EXPECT_EQ(map->tree.count() - before, d * d >= 1e-8f ? 1 : 0) << d;
  }
}

TEST(IrradianceLookup, NoInsertFalloffAndDebugColours) {
  struct Case {
    float distance;  // in pixel sizes
    int debug;
    float factor;
  };
  // Without debug colours the factor falls from 1 at the sample to 0.5 at three pixels and stays
  // there. The 0.875 at 1.5 pixels fits 1 - 0.5 * (1.5 / 3)^2; a straight line would give 0.75.
  // Debug modes 1 and 2 leave the colour unscaled.
  const Case cases[] = {{0.0f, 0, 1.0f}, {1.5f, 0, 0.875f}, {3.0f, 0, 0.5f}, {5.0f, 0, 0.5f},
                        {3.0f, 1, 1.0f}, {3.0f, 2, 1.0f}};
  for (const Case& k : cases) {
    auto map = newMap();
    map->header.debugColorMode = k.debug;
    addAll(*map, {sampleAt(0, 0, 0, 0.5f)});
    Lookup l(k.distance * 0.1f, 0, 0, 3, 0.1f);
    // Keeps pass 3 from adding a record, which is why run can be given a null sampler below.
    l.ctx.noInsert = 1;
    float c[3], second[3];
    l.run(*map, c, nullptr, 0.0f, second);
    EXPECT_NEAR(c[0], 0.5f * k.factor, 1e-6f) << k.distance << " " << k.debug;
    // The second colour is the same in all cases, so the falloff touches the first colour only.
    EXPECT_FLOAT_EQ(second[0], 0.25f);
    EXPECT_EQ(map->tree.count(), 1);
  }
  // Inserting with debug colour 1.
  auto map = newMap();
  map->header.debugColorMode = 1;
  Lookup l(0, 0, 0, 3);
  float c[3];
  l.run(*map, c);
  // Debug colour 1 replaces the returned colour with a fixed one, yet the record is still
  // inserted.
  EXPECT_EQ(c[0], 0.0f);
  EXPECT_EQ(c[1], 1e6f);
  EXPECT_EQ(map->tree.count(), 1);
}

TEST(IrradianceLookup, HalfOfCalcPassCountDecidesReasonTwo) {
  for (int neighbours : {7, 8}) {
    auto map = newMap();
    // Half of 15 is 7.5, so seven neighbours are too few and cause an insertion, while eight are
    // enough.
    map->header.calcPassInterpSamples = 15;
    // The points sit on a circle of radius 0.01 around the lookup, a hundredth of its pixel size.
    for (int i = 0; i < neighbours; ++i) map->tree.appendSample(0, sampleAt(0.01f * std::cos(i), 0.01f * std::sin(i), 0));
    map->build(0);
    Lookup l(0, 0, 0, 3, 1.0f);
    float c[3];
    l.run(*map, c);
    // Eight close neighbours leave the spacing test, which keeps no reason this close.
    EXPECT_EQ(map->tree.count() - neighbours, neighbours == 7 ? 1 : 0);
    if (neighbours == 7) EXPECT_EQ(reasonOf(samplesOf(*map).back()), 2);
  }
}

TEST(IrradianceLookup, SpacingReasonsAndGuards) {
  // Reason 3: enough neighbours, all farther than the largest spacing.
  auto far = newMap();
  // The samples run from x = 10 to 11.9, so even the nearest is 10 away from a lookup with pixel
  // size 0.01. Twenty of them are enough to keep reason 2 out.
  for (int i = 0; i < 20; ++i) far->tree.appendSample(0, sampleAt(10.0f + 0.1f * i, 0, 0, 0.5f));
  far->build(0);
  far->header.distanceThreshold = 0.0f;
  far->header.colorThreshold = 1.0f;  // no gradient spacing
  Lookup l(0, 0, 0, 3, 0.01f);
  float c[3];
  l.run(*far, c);
  ASSERT_EQ(far->tree.count(), 21);
  EXPECT_EQ(reasonOf(samplesOf(*far).back()), 3);

  // Reason 4: a steep colour change makes the gradient spacing the limit.
  auto steep = newMap();
  // The colour is 10 + 100 * x, so it runs from about 5 to about 15 across a circle only 0.1 wide.
  for (int i = 0; i < 20; ++i)
    steep->tree.appendSample(0, sampleAt(std::cos(i) * 0.05f, std::sin(i) * 0.05f, 0, 10.0f + 100.0f * std::cos(i) * 0.05f));
  steep->build(0);
  steep->header.distanceThreshold = 0.0f;
  // Puts reason 3 out of reach: the lookup at (0.2, 0.2) is less than 0.34 from every sample, far
  // below this spacing.
  steep->header.maxSpacing = 1e6f;
  Lookup g(0.2f, 0.2f, 0, 3, 1e-3f);
  g.run(*steep, c);
  ASSERT_EQ(steep->tree.count(), 21);
  EXPECT_EQ(reasonOf(samplesOf(*steep).back()), 4);

  // Reason 5: the density test.
  auto dense = newMap();
  // A grid of five by four points, 0.3 apart, with x from 1 to 2.2. One shared colour leaves no
  // gradient for reason 4.
  for (int i = 0; i < 20; ++i) dense->tree.appendSample(0, sampleAt(1.0f + 0.3f * (i % 5), 0.3f * (i / 5), 0, 0.5f));
  dense->build(0);
  dense->header.maxSpacing = 1e6f;
  dense->header.colorThreshold = 1.0f;
  dense->header.distanceThreshold = 0.9f;
  // Done after build, straight in the stored blocks, so that the value the lookup sees is this
  // one. A neighbourDist of 0.01 is tiny next to the distance of 1 or more from the lookup.
  for (auto* b = dense->tree.samples.firstBlock; b; b = b->next)
    for (int i = 0; i < b->used; ++i) b->elements[i].neighbourDist = 0.01f;
  Lookup d(0, 0, 0, 3, 0.01f);
  d.run(*dense, c);
  ASSERT_EQ(dense->tree.count(), 21);
  EXPECT_EQ(reasonOf(samplesOf(*dense).back()), 5);

  // Reason 1 and option60.
  auto one = newMap();
  one->header.insertMode = 2;
  addAll(*one, {sampleAt(0.5f, 0, 0)});
  // One neighbour now exceeds half the wanted count, so reason 2 does not get in ahead of reason
  // 1.
  one->header.calcPassInterpSamples = 1;
  Lookup r(0, 0, 0, 3, 100.0f);
  r.run(*one, c);
  ASSERT_EQ(one->tree.count(), 2);
  EXPECT_EQ(reasonOf(samplesOf(*one).back()), 1);
  // The same lookup, run again, must now return black and leave the two records as they are.
  one->header.option60 = 1;
  r.run(*one, c);
  EXPECT_EQ(c[0], 0.0f);
  EXPECT_EQ(one->tree.count(), 2);
}

TEST(IrradianceLookup, BehindTestOnlyInCalculationPass) {
  auto map = newMap();
  IrradSample s = sampleAt(0, 0, -1.0f, 0.5f);  // below the lookup, facing away
  s.normal[0] = 0.6f;
  s.normal[2] = 0.8f;
  addAll(*map, {s});
  float c[3];
  Lookup fin(0.5f, 0, 0, 2);
  fin.run(*map, c);
  EXPECT_GT(c[0], 0.0f);
  Lookup calc(0.5f, 0, 0, 3);
  // No fresh record can supply a colour, so black means that the only sample was rejected as
  // behind. Pass 2 above did use it from the same point.
  calc.ctx.noInsert = 1;
  calc.run(*map, c);
  EXPECT_EQ(c[0], 0.0f);
}

TEST(IrradianceLookup, FinalPassRoutines) {
  auto map = newMap();
  addAll(*map, {sampleAt(0.1f, 0, 0, 0.5f)});
  float c[3];
  Lookup one(0, 0, 0, 2);
  one.run(*map, c);
  float expected[3];
  IrradSample only = samplesOf(*map)[0];
  QUtils::correctedColor(only, one.ctx.normal, false, expected);
  // A lone candidate returns its corrected colour, with negative values raised to 0.
  EXPECT_FLOAT_EQ(c[0], std::max(expected[0], 0.0f));

  // Several candidates: the routine of interpolationType, on the same candidates.
  std::vector<IrradSample> pts;
  // Ten points on a growing spiral, with radius 0.05 to 0.14 and steps of 0.7 radians.
  for (int i = 0; i < 10; ++i) {
    const float r = 0.05f + 0.01f * i;  // not on one circle
    pts.push_back(sampleAt(r * std::cos(i * 0.7f), r * std::sin(i * 0.7f), 0, 0.2f + 0.05f * i));
  }
  auto many = newMap();
  for (auto& p : pts) many->tree.appendSample(0, p);
  many->build(0);
  auto stored = samplesOf(*many);
  // Types 1 and 3 share the plane routine, with its flag set for 3. Type 2 uses the triangle
  // routine, and both 0 and 9 end in the weighted average.
  for (int type : {0, 1, 2, 3, 9}) {
    many->header.interpolationType = type;
    Lookup l(0.01f, 0.02f, 0, 2);
    l.run(*many, c);
    std::vector<KDCandidate> cand;
    float largest = 0;
    // Rebuilds the candidate list by brute force from the first block, so that block has to hold
    // all ten samples. With more points, follow next as the density test above does.
    for (int i = 0; i < many->tree.samples.firstBlock->used; ++i) {
      IrradSample* s = &many->tree.samples.firstBlock->elements[i];
      const float dx = s->position[0] - 0.01f, dy = s->position[1] - 0.02f;
      cand.push_back({s, dx * dx + dy * dy});
      largest = std::max(largest, dx * dx + dy * dy);
    }
    std::sort(cand.begin(), cand.end(), [](auto& a, auto& b) { return a.distSq < b.distSq; });
    IrradianceQuery q{};
    q.position[0] = 0.01f;
    q.position[1] = 0.02f;
    q.normal[2] = 1.0f;
    // Twenty exceeds the ten stored samples, so all of them are candidates and radiusSq is the
    // largest squared distance.
    q.k = 20;
    q.metricFactor = 1.0f;
    q.radiusSq = largest;
    q.candidates = cand.data();
    q.count = static_cast<int>(cand.size());
    QUtils::InterpolationInput in{l.ctx.viewDir, l.ctx.normal, l.ctx.geomNormal, l.ctx.origNormal, false, nullptr,
                                  1.0f - many->header.normalThreshold, 0.0f, 0.0f, many->header.timeDependence, false};
    float want[3];
    if (type == 1 || type == 3)
      QUtils::interpolatePlane(q, in, type == 3, want);
    else if (type == 2) {
      // The triangle routine takes the threshold itself, where the others take 1 minus it. The
      // change does not leak into the next type, because in is built anew on each turn.
      in.normalBase = many->header.normalThreshold;
      QUtils::interpolateTriangle(q, in, want);
    } else
      QUtils::interpolateWeightedAverage(q, in, want);
    EXPECT_NEAR(c[0], want[0], 1e-4f) << type << " " << c[0] << " " << want[0];
  }

  // insertMode 1 inserts in the final pass; nearestSampleMode takes the nearest within 2 px.
  many->header.insertMode = 1;
  // Half of 100 is 50, more than the ten samples present, so the lookup at (5, 5) has a reason to
  // insert.
  many->header.calcPassInterpSamples = 100;  // reason 2
  Lookup ins(5, 5, 0, 2);
  ins.run(*many, c);
  EXPECT_EQ(many->tree.count(), 11);
  // Insertion goes off again before the nearest-sample checks, so a lookup that finds nothing
  // returns black instead of adding a record.
  many->header.insertMode = 0;
  many->header.nearestSampleMode = 1;
  Lookup near(0.06f, 0.0f, 0, 2, 0.01f);  // stored[0] is 0.01 away, within 2 px
  near.run(*many, c);
  float n0[3];
  QUtils::correctedColor(stored[0], near.ctx.normal, false, n0);
  EXPECT_FLOAT_EQ(c[0], n0[0]);
  // Two pixels are 0.02 here, while the nearest sample is more than 0.5 away.
  Lookup none(0.5f, 0.5f, 0, 2, 0.01f);
  none.run(*many, c);
  EXPECT_EQ(c[0], 0.0f);
}

TEST(IrradianceLookup, RenderIdOfLookup) {
  struct Case {
    int renderIds, shadeId, normalFree, expected;
  };
  // Mode 0 ignores shadeId and gives 0, or -1 for a normal-free record. Mode 1 gives shadeId + 1,
  // so 5 becomes 6 and INT_MAX wraps to INT_MIN. Mode 2 gives shadeId itself, except that a
  // normal-free record with id 0 gets -1.
  const Case cases[] = {{0, 0, 0, 0}, {0, 5, 0, 0}, {0, 0, 1, -1}, {0, 5, 1, -1}, {1, 0, 0, 1}, {1, 5, 0, 6},
                        {1, 0, 1, 1}, {1, 5, 1, 6}, {2, 0, 0, 0}, {2, 5, 0, 5}, {2, 0, 1, -1}, {2, 5, 1, 5},
                        {1, INT_MAX, 0, INT_MIN}};
  for (const Case& k : cases) {
    auto map = newMap();
    map->header.renderIds = k.renderIds;
    QUtils::InsertShadeData shade(k.shadeId);
    Lookup l(0, 0, 0, 3);
    // The slot is a void pointer, so the address must first be converted to the base type under
    // which it is read back; the derived address could differ.
    l.ctx.hitRecord[3] = static_cast<QUtils::QuilonShadeData*>(&shade);
    if (k.normalFree) l.ctx.hitKind = 2;
    float c[3];
    l.run(*map, c);
    auto all = samplesOf(*map);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].renderId, k.expected) << k.renderIds << " " << k.shadeId << " " << k.normalFree;
    EXPECT_EQ(all[0].isNormalFree(), k.normalFree);
  }
}

TEST(IrradianceLookup, SearchModesEachFindTheSample) {
  for (int mode : {0, 1, 2, 3, 4, 7}) {
    auto map = newMap();
    map->header.searchMode = mode;
    IrradSample a = sampleAt(0.1f, 0, 0, 0.5f), b = sampleAt(0.2f, 0, 0, 0.5f);
    // Each sample's own radius of 1 covers the lookup, which is 0.1 and 0.2 away, for searches
    // that go by sample radius.
    a.radiusSq = b.radiusSq = 1.0f;
    map->tree.appendSample(0, a);
    map->tree.appendSample(0, b);
    map->tree.rebuildTree(0, mode == 2 || mode == 7 ? 1 : 2, 0);
    PaintSampler sampler;
    Lookup l(0, 0, 0, 2);
    float c[3];
    l.run(*map, c, &sampler);
    // Mode 4 takes its radius from the sampler: at 0 it finds nothing and returns black, and at 1
    // the same lookup finds the samples.
    if (mode == 4)
      EXPECT_EQ(c[0], 0.0f);  // radius 0
    else
      EXPECT_GT(c[0], 0.0f) << mode;
    if (mode == 4) {
      sampler.radius = 1.0f;
      l.run(*map, c, &sampler);
      EXPECT_GT(c[0], 0.0f);
    }
  }
}

TEST(IrradianceLookup, PixelSize) {
  const float z[3] = {0, 0, 0};
  const float a[3] = {0.3f, 0.4f, 0}, b[3] = {-0.4f, 0.3f, 0};
  const float longer[3] = {0, 0, 2.0f};
  // Two perpendicular vectors of length 0.5 give 0.5.
  EXPECT_FLOAT_EQ(QUtils::lookupPixelSize(a, b), 0.5f);
  EXPECT_EQ(QUtils::lookupPixelSize(z, z), 0.0f);
  // Unequal perpendicular lengths: the rotation by acos(2b / sqrt(D)) / 2 mixes them at 45 degrees.
  EXPECT_FLOAT_EQ(QUtils::lookupPixelSize(a, longer), std::sqrt((0.25f + 4.0f) / 2.0f));
  // Swapping the arguments must not matter: both orders give sqrt(2.125), about 1.458.
  EXPECT_FLOAT_EQ(QUtils::lookupPixelSize(longer, a), std::sqrt((0.25f + 4.0f) / 2.0f));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float n[3] = {nan, 0, 0};
  // A NaN input has to come out as NaN rather than as a plausible size.
  EXPECT_TRUE(std::isnan(QUtils::lookupPixelSize(n, a)));
}

TEST(IrradianceLookup, InsertionLowersNeighbourDist) {
  auto map = newMap();
  map->header.insertMode = 2;
  // Half of 2 is 1, so the two neighbours suffice and the insertion comes from insertMode 2.
  map->header.calcPassInterpSamples = 2;
  IrradSample a = sampleAt(1, 0, 0), b = sampleAt(0, 2, 0);
  a.neighbourDist = 10.0f;
  b.neighbourDist = 0.5f;
  addAll(*map, {a, b});
  Lookup l(0, 0, 0, 3, 1e-3f);
  float c[3];
  l.run(*map, c);
  // The new record takes the smallest sum of distance and neighbour's value. That result is then
  // offered back to the neighbours, which accept it plus the distance only when it lowers their
  // own.
  auto all = samplesOf(*map);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_FLOAT_EQ(all[2].neighbourDist, 2.5f);  // min(1 + 10, 2 + 0.5)
  EXPECT_FLOAT_EQ(all[0].neighbourDist, 3.5f);  // 1 + 2.5 < 10
  EXPECT_FLOAT_EQ(all[1].neighbourDist, 0.5f);  // 2 + 2.5 is not smaller
}

TEST(IrradianceLookup, InterpolateAtIsAFinalPassLookup) {
  auto map = newMap();
  for (int i = 0; i < 12; ++i) map->tree.appendSample(0, sampleAt(0.1f * std::cos(i), 0.1f * std::sin(i), 0, 0.1f * i));
  map->build(0);
  const float p[3] = {0.02f, 0.01f, 0}, n[3] = {0, 0, 1}, v[3] = {0, 0, -1};
  float a[3], b[3];
  // Must equal, bit for bit, a pass 2 lookup with zero pixel size, level 1000000 and v as both ray
  // and view direction. The lines below set up that lookup by hand.
  map->interpolateAt(a, 0, p, n, v, 0.0f);
  Lookup l(p[0], p[1], p[2], 2, 0.0f);
  l.ctx.hitDifferentials[0] = l.ctx.hitDifferentials[4] = 0.0f;
  l.ctx.level = 1000000;
  for (int i = 0; i < 3; ++i) l.ctx.viewDir[i] = l.ctx.rayDir[i] = v[i];
  l.run(*map, b);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a[i], b[i]);
  // Guards against the comparison passing merely because both results are black.
  EXPECT_GT(a[0], 0.0f);
  EXPECT_EQ(map->tree.count(), 12);
}

// Counts from a damaged header: every lookup and build ends and stays inside its arrays.
TEST(IrradianceLookup, BadCountsAndValues) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Zero, negative and huge counts are run against a map of only 40 samples.
  for (int k : {0, -1, 1000000000, INT_MIN}) {
    for (int mode : {0, 1, 2, 3, 4, 99}) {
      auto map = newMap();
      map->header.interpSamples = map->header.calcPassInterpSamples = k;
      map->header.searchMode = mode;
      map->header.interpolationType = 77;
      map->header.debugColorMode = -3;
      for (int i = 0; i < 40; ++i) {
        IrradSample s = sampleAt(0.01f * i, 0.02f * (i % 5), 0, 0.5f);
        // Indices divisible by 7, including 0, get NaN; 11, 22 and 33 get infinity; the others get
        // 0.01.
        s.radiusSq = (i % 7 == 0) ? nan : (i % 11 == 0 ? inf : 0.01f);
        if (i == 13) s.position[1] = nan;
        map->tree.appendSample(0, s);
      }
      map->build(0x7fff);
      float c[3];
      for (int pass : {2, 3}) {
        // Pass 3 also gets a NaN pixel size. The colours are not checked, as the point is that the
        // calls return.
        Lookup l(0.05f, 0.01f, 0, pass, pass == 3 ? nan : 0.01f);
        l.run(*map, c);
      }
      const float p[3] = {inf, nan, 0}, n[3] = {nan, 0, 1};
      map->interpolateAt(c, 0, p, n, n, 0.5f);
    }
  }
  QUtils::IrradianceMapParams p;
  QUtils::initIrradianceMapParams(p);
  // Equal extreme rates in both directions must still give finite spacings.
  for (int rate : {-40, 40}) {
    p.minRate = p.maxRate = rate;
    p.deriveSpacing();
    EXPECT_TRUE(std::isfinite(p.maxSpacing) && std::isfinite(p.minSpacing));
  }
}

}  // namespace
