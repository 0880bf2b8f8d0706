// The irradiance map object: construction, set-up, clearing, enumeration, insertion and texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "qlmapfixtures.h"
#include "core/tests/support/scratchfolder.h"
#include "store/defirradiancemap.h"

using namespace QUtils;
using QUtilsTest::MapPtr;

namespace {

// Compares raw bytes, so floats must match bit for bit (0.0f and -0.0f differ) and any padding
// counts too.
bool sameParams(const IrradianceMapParams& a, const IrradianceMapParams& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

IrradSample sampleAt(float x, float y, float z) {
  IrradSample s{};
  s.position[0] = x;
  s.position[1] = y;
  s.position[2] = z;
  s.normal[2] = 1.0f;
  s.radiusSq = 1.0f;
  return s;
}

// The cast is unchecked: it relies on makeMap building a DefIrradianceMap, and opens the tree to
// the tests.
DefIrradianceMap& def(IrradianceMap& m) { return static_cast<DefIrradianceMap&>(m); }

// Counts calls and returns 0 on call number stopAt. The count is already 1 at the first
// comparison, so the default of -1 never matches and the enumeration runs to its end.
struct Counting : EnumIrradianceSamplesCallback {
  int calls = 0;
  int stopAt = -1;
  int enumSample(IrradSample*) override { return ++calls == stopAt ? 0 : 1; }
};

}  // namespace

TEST(IrradianceMap, MapsSitOnCacheLinesAndNullIsIgnored) {
  for (int i = 0; i < 4; ++i) {
    MapPtr m = QUtilsTest::makeMap();
    ASSERT_TRUE(m);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(m.get()) % 128, 0u);
    EXPECT_EQ(m->getFileVersion(), 0);
    EXPECT_EQ(m->enumSamples(0, nullptr), 0);
  }
  // A stack object gets its 128-byte alignment from the type alone, without help from the
  // allocation in makeMap.
  DefIrradianceMap onStack;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&onStack) % 128, 0u);
  deleteIrradianceMap(nullptr);
}

TEST(IrradianceMap, InitStoresTheWorkingFormAndSetParamsTheBlockAsGiven) {
  MapPtr m = QUtilsTest::makeMap();
  IrradianceMapParams p = QUtilsTest::distinctParams();
  m->setParams(p);
  EXPECT_TRUE(sameParams(*m->getHeader(), p));

  m->init(0, p, 1);
  IrradianceMapParams working = p;
  // init stores the block after applyWorkingForm, while setParams above keeps it byte for byte.
  // The colorThreshold check below makes sure the two forms really differ for these parameters, or
  // the comparison would prove nothing.
  working.applyWorkingForm();
  EXPECT_TRUE(sameParams(*m->getHeader(), working));
  EXPECT_NE(m->getHeader()->colorThreshold, p.colorThreshold);
  EXPECT_EQ(def(*m).tree.lockFlag, 0);

  // The first argument decides the locking: 0 leaves the tree without a lock, 1 turns it on with
  // two slots, one for each of the thread indexes 0 and 1.
  m->init(1, p, 1);
  EXPECT_EQ(def(*m).tree.lockFlag, 1);
  EXPECT_EQ(def(*m).tree.lock.slotCount, 2);
}

// The last argument of init decides whether the samples go: 0 keeps all three, 1 drops them.
// Either way the file version stays, whereas clear() resets it to 0 and leaves both parameter
// blocks untouched.
TEST(IrradianceMap, ClearAndInitKeepWhatTheyShould) {
  QUtilsTest::ScratchFolder dir;
  const std::string name = dir / "a.qlmap";
  QUtilsTest::ScratchFolder::writeFile(name, QUtilsTest::qlmapFile(0xd0000, QUtilsTest::fixtureRecords(3)));
  MapPtr m = QUtilsTest::makeMap();
  ASSERT_EQ(m->loadFromFile(name.c_str(), 0, 0.0f), 0);
  IrradianceMapParams p = QUtilsTest::distinctParams();
  m->init(0, p, 0);
  EXPECT_EQ(m->enumSamples(0, nullptr), 3);

  m->init(0, p, 1);
  EXPECT_EQ(m->enumSamples(0, nullptr), 0);
  EXPECT_EQ(m->getFileVersion(), 0xd0000);

  ASSERT_EQ(m->loadFromFile(name.c_str(), 0, 0.0f), 0);
  const IrradianceMapParams header = *m->getHeader(), file = *m->getParams();
  m->clear();
  EXPECT_EQ(m->enumSamples(0, nullptr), 0);
  EXPECT_EQ(m->getFileVersion(), 0);
  EXPECT_TRUE(sameParams(*m->getHeader(), header));
  EXPECT_TRUE(sameParams(*m->getParams(), file));
}

TEST(IrradianceMap, EnumSamples) {
  MapPtr m = QUtilsTest::makeMap();
  Counting none;
  EXPECT_EQ(m->enumSamples(0, &none), 0);
  for (int i = 0; i < 3; ++i) {
    IrradSample s = sampleAt(float(i), 0, 0);
    m->insertSample(s, 0);
  }
  // Without a callback the result is simply the count less the start, not clamped: 3 - 5 = -2.
  EXPECT_EQ(m->enumSamples(5, nullptr), -2);
  EXPECT_EQ(m->enumSamples(1, nullptr), 2);

  struct {
    int start, stopAt, result, calls;
  } cases[] = {
      {0, -1, 3, 3},  // all of them
      {1, -1, 2, 2},  // from the second on
      {3, -1, 0, 0},  // start at the count: no call
      {-1, -1, 0, 0}, // a negative start: no call
      {0, 1, 1, 1},   // stopping at once counts the stopping call
      {0, 2, 2, 2},
  };
  for (const auto& c : cases) {
    Counting cb;
    cb.stopAt = c.stopAt;
    EXPECT_EQ(m->enumSamples(c.start, &cb), c.result) << c.start << " " << c.stopAt;
    EXPECT_EQ(cb.calls, c.calls) << c.start << " " << c.stopAt;
  }

  // Enumeration crosses storage blocks in order, from any start.
  for (int i = 3; i < 20005; ++i) {
    // The x position equals the insertion index, so the order check below can tell from a sample
    // alone where it belongs.
    IrradSample s = sampleAt(float(i), 0, 0);
    m->insertSample(s, 0);
  }
  struct Order : EnumIrradianceSamplesCallback {
    // Has no initial value; it must be set to the start index before the enumeration.
    float next;
    bool ok = true;
    int enumSample(IrradSample* s) override {
      ok = ok && s->position[0] == next;
      next += 1.0f;
      return 1;
    }
  } order;
  order.next = 19998.0f;
  // 20005 samples are stored, so starting at 19998 leaves 7.
  EXPECT_EQ(m->enumSamples(19998, &order), 7);
  EXPECT_TRUE(order.ok);
}

// The threshold starts at 500 and doubles on the first insertion, then each time the count passes
// it: 1000 after sample 1, 2000 after 1001, 4000 after 2001 and 8000 after 4001.
TEST(IrradianceMap, InsertingIntoTheTreeRebuildsAtDoublingCounts) {
  MapPtr m = QUtilsTest::makeMap();
  auto& tree = def(*m).tree;
  int expectedThreshold = 500;
  for (int n = 1; n <= 4001; ++n) {
    IrradSample s = sampleAt(float(n % 37), float(n % 91), float(n));
    m->insertSample(s, 1);
    if (n == 1 || n == 1001 || n == 2001 || n == 4001) expectedThreshold *= 2;
    ASSERT_EQ(tree.rebuildThreshold, expectedThreshold) << n;
  }
  EXPECT_EQ(m->enumSamples(0, nullptr), 4001);
  ASSERT_NE(tree.root, nullptr);

  MapPtr plain = QUtilsTest::makeMap();
  IrradSample s = sampleAt(1, 2, 3);
  // With 0 as second argument the sample is only stored; no tree is built, yet enumeration finds
  // it.
  plain->insertSample(s, 0);
  EXPECT_EQ(def(*plain).tree.root, nullptr);
  EXPECT_EQ(plain->enumSamples(0, nullptr), 1);
}

TEST(IrradianceMap, ErrorTexts) {
  MapPtr m = QUtilsTest::makeMap();
  const char* texts[] = {"No error",        "Empty file name", "Error opening file",
                         "File format error", "File read error", "File write error"};
  // Codes run downwards from 0, so the negated code indexes the table; the two checks after it
  // step just outside either end.
  for (int code = 0; code >= -5; --code) EXPECT_STREQ(m->getErrorString(code), texts[-code]);
  EXPECT_STREQ(m->getErrorString(-6), "Unknown error");
  EXPECT_STREQ(m->getErrorString(1), "Unknown error");
}
