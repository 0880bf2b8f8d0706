// Exact arithmetic on Exif rationals. Products and sums are formed wide and reduced there, so that
// a result whose reduced form fits in 32 bits comes out exact.
#include "lensengine/exifreader.h"

namespace {

using Wide = __int128;

// Euclid's algorithm on magnitudes, so the result is never negative. With one argument zero it is
// the other's magnitude, and 0 only for two zeros.
Wide gcd(Wide a, Wide b) {
  if (a < 0) a = -a;
  if (b < 0) b = -b;
  while (b != 0) {
    Wide t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Signs stay where they were: 6/-4 becomes 3/-2. A zero numerator gives 0/1 for a positive
// denominator, and 0/0 skips the division.
ExifRational reduced(Wide num, Wide den) {
  Wide g = gcd(num, den);
  if (g > 1) {
    num /= g;
    den /= g;
  }
  return ExifRational{int32_t(num), int32_t(den)};
}

// Cross-multiplies in 64 bits, so 1/3 and 2/6 compare equal unreduced. The order holds only for
// denominators of the same sign.
int compare(const ExifRational& a, const ExifRational& b) {
  int64_t left = int64_t(a.num) * b.den;
  int64_t right = int64_t(a.den) * b.num;
  return left < right ? -1 : left > right ? 1 : 0;
}

}  // namespace

void reduce(ExifRational& r) { r = reduced(r.num, r.den); }

ExifRational operator*(const ExifRational& r, int k) { return reduced(int64_t(r.num) * k, r.den); }

ExifRational operator/(const ExifRational& r, int k) { return reduced(r.num, int64_t(r.den) * k); }

ExifRational operator+(const ExifRational& a, const ExifRational& b) {
  // Two products of up to 2^62 can sum to 2^63, one too many for int64_t. 1/6 + 1/3 gives 9/18,
  // reduced to 1/2.
  Wide num = Wide(a.num) * b.den + Wide(b.num) * a.den;
  if (num == 0) return ExifRational{0, 1};
  return reduced(num, int64_t(a.den) * b.den);
}

bool operator==(const ExifRational& a, const ExifRational& b) { return compare(a, b) == 0; }
bool operator!=(const ExifRational& a, const ExifRational& b) { return compare(a, b) != 0; }
bool operator<(const ExifRational& a, const ExifRational& b) { return compare(a, b) < 0; }
bool operator<=(const ExifRational& a, const ExifRational& b) { return compare(a, b) <= 0; }
bool operator>(const ExifRational& a, const ExifRational& b) { return compare(a, b) > 0; }
bool operator>=(const ExifRational& a, const ExifRational& b) { return compare(a, b) >= 0; }

int toInt(const ExifRational& r) {
  if (r.den == 0) return 0;
  // Adding half the denominator rounds non-negative values to nearest, halves up: 7/2 gives (7 +
  // 1) / 2 = 4.
  return int((int64_t(r.num) + r.den / 2) / r.den);
}

float toFloat(const ExifRational& r) { return r.den == 0 ? 0.0f : float(r.num) / float(r.den); }
