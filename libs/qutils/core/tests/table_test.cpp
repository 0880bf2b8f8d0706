/*
 * Checks how Table grows, copies, swaps and frees its elements, and compares the int and double
 * sorts with std::sort. reserve(n, exact) sets the count as well as the capacity, so the tests
 * append by reserving count + 1 and writing the last slot. The reference count of a CharString
 * shows whether class elements take and release their share of the text. The sort tests draw on
 * one generator of seeded inputs, so a failure repeats with the same data.
 */
#include "qutils/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "qutils/charstring.h"
#include "qutils/dvector2.h"

using namespace QUtils;

TEST(Table, GrowthRule) {
  struct Step {
    int n;
    bool exact;
  };
  struct Case {
    const char* name;
    int step;
    std::vector<Step> steps;
    int capacity;
    int count;
  };
  // With a positive step the new capacity is (n / step + 1) * step: 101 gives 200, but 200 gives
  // 300. Without one, an empty table takes n itself and a filled one doubles until n fits, 5 to 10
  // to 20 for 11. The capacity stays put while n is within it.
  const Case cases[] = {
      {"first append", 100, {{1, false}}, 100, 1},
      {"101st append", 100, {{100, false}, {101, false}}, 200, 101},
      {"multiple of the step gets one more step", 100, {{1, false}, {200, false}}, 300, 200},
      {"exact on empty", 100, {{7, true}}, 7, 7},
      {"exact then append", 100, {{7, true}, {8, false}}, 100, 8},
      {"within capacity", 100, {{50, false}, {3, false}, {99, false}}, 100, 99},
      {"no step, empty", 0, {{3, false}}, 3, 3},
      {"no step doubles", 0, {{5, true}, {11, false}}, 20, 11},
      {"no step, negative step", -4, {{5, true}, {6, false}}, 10, 6},
      {"exact beats the step", 32, {{33, true}}, 33, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Table<int, 100> t(c.step);
    for (const Step& s : c.steps) t.reserve(s.n, s.exact);
    EXPECT_EQ(t.capacity, c.capacity);
    EXPECT_EQ(t.count, c.count);
    EXPECT_EQ(t.step, c.step);
  }
  Table<int, 64> defaulted;
  EXPECT_EQ(defaulted.step, 64);
  defaulted.setCount(1);
  EXPECT_EQ(defaulted.capacity, 64);
}

TEST(Table, PlainElementsSurviveGrowthAndCountChanges) {
  Table<DVector2, 100> t;
  for (int i = 0; i < 250; i++) {
    t.reserve(t.count + 1, false);
    t[t.count - 1] = DVector2(i, -i);
  }
  EXPECT_EQ(t.capacity, 300);
  t.reserve(10, false);  // lowering frees nothing
  EXPECT_EQ(t.capacity, 300);
  // Raising the count again brings back the elements beyond 10, so lowering it must leave their
  // values in place.
  t.reserve(250, false);
  for (int i = 0; i < 250; i++) ASSERT_EQ(t[i], DVector2(i, -i)) << i;
}

TEST(Table, ClassElementsAreConstructedAssignedAndDestroyed) {
  CharString shared("shared text");
  {
    Table<CharString, 2> t;
    t.reserve(2, false);
    // (2 / 2 + 1) * 2 gives 4, which leaves two slots beyond the count.
    EXPECT_EQ(t.capacity, 4);
    for (int i = 0; i < t.capacity; i++) EXPECT_EQ(t.data[i].ptr(), nullptr);  // spare slots too
    t[0] = shared;
    t[1] = CharString("one");
    EXPECT_EQ(shared.refCount(), 2);
    t.reserve(9, false);  // grows: elements are carried over
    EXPECT_EQ(t.capacity, 10);
    EXPECT_STREQ(t[0].ptr(), "shared text");
    EXPECT_STREQ(t[1].ptr(), "one");
    // Still 2, because growth must not leave a reference behind in the old array.
    EXPECT_EQ(shared.refCount(), 2);
    EXPECT_EQ(t[5].ptr(), nullptr);

    Table<CharString, 2> copy;
    copy = t;
    EXPECT_EQ(copy.count, 9);
    EXPECT_EQ(shared.refCount(), 3);
    Table<CharString, 2> constructed(copy);
    EXPECT_EQ(shared.refCount(), 4);
    // The alias turns the next line into a self-assignment, which must not release the elements it
    // is about to copy.
    Table<CharString, 2>& alias = constructed;
    constructed = alias;
    EXPECT_EQ(constructed.count, 9);
    EXPECT_STREQ(constructed[1].ptr(), "one");

    copy.freeMem();
    EXPECT_EQ(shared.refCount(), 3);
    EXPECT_EQ(copy.count, 0);
    EXPECT_EQ(copy.capacity, 0);
    EXPECT_EQ(copy.data, nullptr);
    EXPECT_EQ(copy.step, 2);
  }
  // All three tables are gone, so only the local string still holds the text.
  EXPECT_EQ(shared.refCount(), 1);
}

TEST(Table, SwapAndAssignment) {
  Table<int, 100> a(10), b(3);
  a.reserve(4, false);
  for (int i = 0; i < 4; i++) a[i] = i * 10;
  b.reserve(1, true);
  b[0] = 99;
  int* aData = a.data;
  a.swap(b);
  EXPECT_EQ(a.count, 1);
  EXPECT_EQ(a.step, 3);
  EXPECT_EQ(a.capacity, 1);
  EXPECT_EQ(a[0], 99);
  EXPECT_EQ(b.data, aData);
  EXPECT_EQ(b.step, 10);
  EXPECT_EQ(b.capacity, 10);

  a = b;  // a keeps its own step and grows by it
  EXPECT_EQ(a.count, 4);
  // (4 / 3 + 1) * 3 gives 6; the capacity of b, 10, is not taken over.
  EXPECT_EQ(a.capacity, 6);
  EXPECT_EQ(a.step, 3);
  EXPECT_NE(a.data, b.data);
  EXPECT_EQ(a[3], 30);

  Table<int, 100> empty;
  a = empty;
  EXPECT_EQ(a.count, 0);
}

namespace {

std::vector<std::vector<double>> sortInputs(int n) {
  std::mt19937 rng(12345u + static_cast<unsigned>(n));
  std::uniform_real_distribution<double> dist(-1000.0, 1000.0);
  std::uniform_int_distribution<int> few(0, 3);
  std::vector<double> random(n), sorted, reversed, equal(n, 4.5), fewValues(n), organ(n);
  for (auto& v : random) v = dist(rng);
  for (auto& v : fewValues) v = few(rng);
  // Rises to the middle and falls again: n = 10 gives 0 1 2 3 4 5 4 3 2 1.
  for (int i = 0; i < n; i++) organ[i] = std::min(i, n - i);
  sorted = random;
  std::sort(sorted.begin(), sorted.end());
  reversed.assign(sorted.rbegin(), sorted.rend());
  // The place in this list is the kind number in a failure message, and the range test takes entry
  // 0 for its random values.
  return {random, sorted, reversed, equal, fewValues, organ};
}

}  // namespace

TEST(TableSorts, MatchStdSort) {
  for (int n : {0, 1, 2, 3, 9, 10, 11, 12, 31, 100, 1001, 20000}) {
    int kind = 0;
    for (std::vector<double> input : sortInputs(n)) {
      SCOPED_TRACE(testing::Message() << "n " << n << " kind " << kind++);
      std::vector<double> expected = input;
      std::sort(expected.begin(), expected.end());

      std::vector<double> d = input;
      sortDoubles(d.data(), n);
      ASSERT_EQ(d, expected);

      // Converting to int cuts off the fraction, so the large inputs hold many equal values.
      std::vector<int> ints(input.begin(), input.end()), expectedInts(ints);
      std::sort(expectedInts.begin(), expectedInts.end());
      sortInts(ints.data(), n);
      ASSERT_EQ(ints, expectedInts);
    }
  }
}

TEST(TableSorts, RangeSortLeavesTheRestAlone) {
  for (int n : {5, 11, 15, 200}) {
    std::vector<double> v = sortInputs(n + 6)[0];
    std::vector<double> expected = v;
    std::sort(expected.begin() + 3, expected.begin() + 3 + n);
    // Both bounds are inclusive: n elements from index 3 on are sorted, with three left alone on
    // either side.
    sortDoublesRange(v.data(), 3, 3 + n - 1);
    EXPECT_EQ(v, expected) << n;
  }
  std::vector<double> one{3, 2, 1};
  sortDoublesRange(one.data(), 1, 1);
  // A last index below the first counts as an empty range.
  sortDoublesRange(one.data(), 2, 0);
  EXPECT_EQ(one, (std::vector<double>{3, 2, 1}));
}
