/*
 * Checks that DVector2 compares both components by value, so 0.0 equals -0.0, and computes its
 * length.
 */
#include "qutils/dvector2.h"

#include <gtest/gtest.h>

using namespace QUtils;

TEST(DVector2, ComparisonAndLength) {
  struct Case {
    DVector2 a, b;
    bool equal;
  };
  const Case cases[] = {
      {{1, 2}, {1, 2}, true}, {{1, 2}, {2, 1}, false}, {{1, 2}, {1, 3}, false}, {{0.0, 0}, {-0.0, 0}, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
  // 9 + 16 = 25, whose root 5 is exact in a double, so plain equality is enough.
  DVector2 v(3, -4);
  EXPECT_EQ(v.lengthSqr(), 25.0);
  EXPECT_EQ(v.length(), 5.0);
  EXPECT_EQ(DVector2(0, 0).length(), 0.0);
}
