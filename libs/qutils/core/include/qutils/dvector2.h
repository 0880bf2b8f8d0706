// A point or vector of two doubles.
#pragma once

#include <cmath>

namespace QUtils {

struct DVector2 {
  double x, y;

  // A plain `DVector2 v;` leaves x and y indeterminate, while `DVector2 v{}` zeroes both.
  DVector2() = default;
  constexpr DVector2(double x, double y) : x(x), y(y) {}

  double lengthSqr() const { return x * x + y * y; }
  double length() const { return std::sqrt(x * x + y * y); }

  // Exact, without tolerance: -0.0 equals 0.0, and a NaN component makes a vector unequal to
  // itself.
  friend bool operator==(const DVector2& a, const DVector2& b) { return a.x == b.x && a.y == b.y; }
  friend bool operator!=(const DVector2& a, const DVector2& b) { return !(a == b); }
};

}  // namespace QUtils
