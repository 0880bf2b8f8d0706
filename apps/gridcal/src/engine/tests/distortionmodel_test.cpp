// ctest-labels: lensengine
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "enginetestsupport.h"
#include "lensengine/distortionmodel.h"

#ifdef QUTILS_HAVE_OPENCV
#include <opencv2/calib3d.hpp>
#endif

using QUtils::DVector2;
using QUtils::MeasuredCameraDistortion;
using enginetest::makeParams;

namespace {

// Compares raw bytes, so 0.0 and -0.0 count as different while NaNs with the same bits count as
// equal.
void expectSameParams(const DistortionParams& a, const DistortionParams& b) {
  EXPECT_EQ(0, std::memcmp(&a, &b, sizeof a));
}

// Points spread over the model's frame (twice its centre), corners included.
std::vector<DVector2> framePoints(const MeasuredCameraDistortion& model) {
  std::vector<DVector2> points;
  // Nine columns by seven rows: i / 4 and j / 3 both run from 0 to 2 times the centre, and i = 4,
  // j = 3 is the centre itself.
  for (int j = 0; j <= 6; ++j)
    for (int i = 0; i <= 8; ++i) points.emplace_back(model.center.x * i / 4.0, model.center.y * j / 3.0);
  // One more point off the regular grid and off both axes through the centre, which makes 64 in
  // all.
  points.emplace_back(model.center.x * 0.617, model.center.y * 0.658);
  return points;
}

// Moderate distortions: the range in which the inverse exists over the whole frame.
std::vector<DistortionParams> moderateParams() {
  std::vector<DistortionParams> list;
  // 5 * 3 * 3 * 2 = 90 sets. The two lambdas have opposite signs, so swapping them would change
  // the mapping, and k0 stays within 0.3 % of 1.
  for (double k1 : {-0.15, -0.05, 0.0, 0.1, 0.15})
    for (double k2 : {-0.03, 0.0, 0.03})
      for (double squeeze : {0.9, 1.0, 1.1})
        for (double l : {-0.2, 0.2}) list.push_back(makeParams(1.0 + 0.02 * k1, k1, k2, squeeze, l, -l));
  return list;
}

TEST(DistortionModel, MapsEverythingToOriginBeforeImageSize) {
  MeasuredCameraDistortion model;
  // Parameters other than the defaults, so the zero results below come from the unset image size
  // alone.
  model.setParams(makeParams(1.1, 0.1, 0.02, 0.95, 0.1, -0.1));
  for (DVector2 p : {DVector2(0, 0), DVector2(123.5, -7), DVector2(4000, 3000)}) {
    EXPECT_EQ(model.photoToCorrected(p), DVector2(0, 0));
    EXPECT_EQ(model.correctedToPhoto(p), DVector2(0, 0));
  }
}

TEST(DistortionModel, ImageSizeSetsCentreAndRadius) {
  MeasuredCameraDistortion model;
  model.setImageSize(4000, 3000);
  // Half of each side is 2000 and 1500, and the radius is the half diagonal: sqrt(2000^2 + 1500^2)
  // = 2500.
  EXPECT_EQ(model.center, DVector2(2000, 1500));
  EXPECT_EQ(model.radius, 2500.0f);
  EXPECT_EQ(model.invRadius, 0.0004f);
  model.setImageSize(3, 5);  // odd sides put the centre on a pixel border
  EXPECT_EQ(model.center, DVector2(1.5, 2.5));
  // The comparison is exact, so the root must be taken in double and rounded to float once.
  EXPECT_EQ(model.radius, static_cast<float>(std::sqrt(1.5 * 1.5 + 2.5 * 2.5)));
  // The inverse comes from the radius already rounded to float, not from the double root.
  EXPECT_EQ(model.invRadius, 1.0f / model.radius);
}

// A 4:3 frame with R = 2048, whose radius and inverse multiply to exactly 1, so that the float
// rounding of 1/R does not scale the results (the mappings' own accuracy is what is measured).
MeasuredCameraDistortion exactScaleModel() {
  MeasuredCameraDistortion model;
  // 0.8^2 + 0.6^2 = 1, so the half diagonal is exactly R. The fields are set directly because the
  // sides would be 3276.8 by 2457.6, which are not whole pixels.
  model.center = DVector2(0.8 * 2048, 0.6 * 2048);
  model.radius = 2048.0f;
  model.invRadius = 1.0f / 2048.0f;
  return model;
}

TEST(DistortionModel, DefaultParametersAreIdentity) {
  MeasuredCameraDistortion model;
  model.setImageSize(4000, 3000);
  // invRadius is 1/2500 only to single precision: about 2e-8 of the distance from the centre.
  for (DVector2 p : framePoints(model)) {
    DVector2 c = model.photoToCorrected(p), q = model.correctedToPhoto(p);
    // A corner lies 2500 pixels from the centre, where an error of 2e-8 comes to about 5e-5
    // pixels, half of this tolerance.
    EXPECT_NEAR(c.x, p.x, 1e-4);
    EXPECT_NEAR(c.y, p.y, 1e-4);
    EXPECT_NEAR(q.x, p.x, 1e-4);
    EXPECT_NEAR(q.y, p.y, 1e-4);
  }
  // With a scale that multiplies back to exactly 1 the same points must agree 100000 times more
  // closely, so the slack above covers only the rounding of 1/R.
  model = exactScaleModel();
  for (DVector2 p : framePoints(model)) {
    DVector2 c = model.photoToCorrected(p);
    EXPECT_NEAR(c.x, p.x, 1e-9);
    EXPECT_NEAR(c.y, p.y, 1e-9);
    DVector2 q = model.correctedToPhoto(p);
    EXPECT_NEAR(q.x, p.x, 1e-9);
    EXPECT_NEAR(q.y, p.y, 1e-9);
  }
}

TEST(DistortionModel, InverseUndoesForwardForModerateDistortion) {
  MeasuredCameraDistortion model = exactScaleModel();
  // Errors are measured in units of the radius: 1e-9 here is about 2e-6 pixels at R = 2048.
  const double inv = model.invRadius;
  for (const DistortionParams& params : moderateParams()) {
    model.setParams(params);
    for (DVector2 p : framePoints(model)) {
      // The forward mapping runs first, so each point given to the inverse is known to have a
      // source inside the frame.
      DVector2 back = model.correctedToPhoto(model.photoToCorrected(p));
      ASSERT_NEAR((back.x - p.x) * inv, 0.0, 1e-9) << params.k1 << " " << params.k2 << " " << params.squeeze;
      ASSERT_NEAR((back.y - p.y) * inv, 0.0, 1e-9) << params.k1 << " " << params.k2 << " " << params.squeeze;
    }
  }
}

TEST(DistortionModel, SeparateParameterSetAndNormalisedForm) {
  MeasuredCameraDistortion model;
  model.setImageSize(4000, 3000);
  const DistortionParams other = makeParams(0.98, 0.12, -0.02, 1.05, 0.1, -0.1);
  const DVector2 p(3100.25, 400.5);
  // The parameter set is passed in while the model keeps its defaults. A second model that owns
  // the same set must give exactly equal results both ways.
  const DVector2 viaOther = model.photoToCorrected(p, other);
  MeasuredCameraDistortion copy;
  copy.setImageSize(4000, 3000);
  copy.setParams(other);
  EXPECT_EQ(viaOther, copy.photoToCorrected(p));
  EXPECT_EQ(model.correctedToPhoto(viaOther, other), copy.correctedToPhoto(viaOther));
  // mapNormalized is the forward formula without centre and radius.
  const double inv = model.invRadius, r = model.radius;
  // Exact equality needs the model's own order of work: subtract the centre, multiply by the float
  // inverse widened to double, map, then scale by the radius and add the centre.
  DVector2 m = MeasuredCameraDistortion::mapNormalized(DVector2((p.x - 2000) * inv, (p.y - 1500) * inv), other);
  EXPECT_EQ(DVector2(2000 + r * m.x, 1500 + r * m.y), viaOther);
  // Hand-worked: u = 0.5, v = 0 with k1 = 0.2 gives 0.5 * (1 + 0.2 * 0.25).
  DVector2 h = MeasuredCameraDistortion::mapNormalized(DVector2(0.5, 0.0), makeParams(1, 0.2, 0, 1, 0, 0));
  // 0.2 * 0.25 = 0.05, so the factor is 1.05 and the result 0.525.
  EXPECT_DOUBLE_EQ(h.x, 0.525);
  EXPECT_EQ(h.y, 0.0);
  // The lambdas weight v, squeeze only the distortion part of y.
  DVector2 s = MeasuredCameraDistortion::mapNormalized(DVector2(0.0, 0.5), makeParams(2, 0.2, 0, 0.5, 0, 1));
  // lambda_y = 1 doubles the weight of v * v, giving 0.2 * 2 * 0.25 = 0.1. Squeeze halves that to
  // 0.05, k0 = 2 is added unsqueezed, and 0.5 * 2.05 = 1.025.
  EXPECT_DOUBLE_EQ(s.y, 0.5 * (2 + 0.5 * (0.2 * 2 * 0.25)));
}

TEST(DistortionModel, ZeroScaleInverseStaysAtCentre) {
  MeasuredCameraDistortion model;
  model.setImageSize(640, 480);
  // With k0 = 0 the derivatives at the starting point u = v = 0 are all zero. The floor on the
  // determinant prevents 0 / 0, and each Newton step is then zero, so the solution never leaves
  // the centre.
  model.setParams(makeParams(0, 0.1, 0.01, 1, 0, 0));
  for (DVector2 p : {DVector2(0, 0), DVector2(100, 50), DVector2(639, 479)})
    EXPECT_EQ(model.correctedToPhoto(p), DVector2(320, 240));
}

// The row form gives the one-point values to the bit, for row lengths around its block size,
// in place, and for parameters that drive the steps to the floor or to NaN.
TEST(DistortionModel, RowInverseMatchesOnePointInverse) {
  const DistortionParams sets[] = {makeParams(1, -0.08, 0.02, 1, 0, 0), makeParams(1.1, -0.2, 0.1, 0.97, -0.05, 0.04),
                                   makeParams(0, 0, 0, 1, 0, 0), makeParams(1, NAN, 0, 1, 0, 0),
                                   makeParams(1, 1e30, -1e30, 1, 0, 0)};
  for (const DistortionParams& p : sets) {
    MeasuredCameraDistortion model;
    model.setImageSize(640, 480);
    model.params = p;
    // 1 and 7 stop short of eight points, 8 fills them exactly, and 9 and 17 leave a single point
    // over.
    for (int n : {1, 7, 8, 9, 17}) {
      std::vector<double> px(n), py(n);
      // px is both input and output of the call. At n = 17 the positions run from -3.5 to 656.5,
      // past both sides of the 640-pixel frame.
      for (int i = 0; i < n; ++i) px[i] = -3.5 + 41.25 * i;
      model.correctedToPhoto(-2.0 + n, px.data(), n, px.data(), py.data());
      for (int i = 0; i < n; ++i) {
        // The input position is computed afresh because the row call has overwritten px.
        const DVector2 q = model.correctedToPhoto(DVector2(-3.5 + 41.25 * i, -2.0 + n));
        // Bytes are compared because a NaN result would never compare equal to itself.
        EXPECT_EQ(0, std::memcmp(&q.x, &px[i], sizeof q.x)) << "k1 " << p.k1 << " n " << n << " i " << i;
        EXPECT_EQ(0, std::memcmp(&q.y, &py[i], sizeof q.y)) << "k1 " << p.k1 << " n " << n << " i " << i;
      }
    }
  }
}

// The inverse stops once its steps repeat; it must still give the bits of all 16 steps, for
// points that settle, that end in a two-step cycle, and that never settle.
// Points mirrored about the centre column are solved once as a pair, and with them the row
// mirrored about the centre: every point must still get its own bits, for even and odd widths,
// lone points among pairs, the centre itself, lists that are not ascending, and parameters that
// end in NaN or huge values.
TEST(DistortionModel, RowInverseOfMirroredPointsMatchesOnePointInverse) {
  const DistortionParams sets[] = {makeParams(1, -0.08, 0.02, 1, 0, 0), makeParams(1.1, -0.2, 0.1, 0.97, -0.05, 0.04),
                                   makeParams(0.5, -0.6, 0.2, 1.5, 0.3, -0.2), makeParams(1, 1e12, 0, 1, 0, 0),
                                   makeParams(1, NAN, 0, 1, 0, 0), makeParams(1, 1e30, -1e30, 1, 0, 0),
                                   makeParams(0, 0, 0, 1, 0, 0)};
  // At 640 the centre column is 320, a listed point that is its own mirror. At 641 the centre is
  // 320.5, so 320 and 321 mirror each other and no whole x lies on it.
  for (int width : {640, 641}) {
    std::vector<std::vector<double>> lists(3);
    // Runs equally far past both edges, so every x has its mirror width - x in the list.
    for (int x = -5; x <= width + 5; ++x) lists[0].push_back(x);
    // The step is 1 at -700, 2 at -699 and 4 from -697 onwards. The list also reaches further
    // right of the centre than left, so its last points have no partner.
    for (int x = -700; x <= width + 900; x += 1 + (x & 3)) lists[1].push_back(x);  // pairs and lone points
    lists[2] = lists[0];
    // Exchanges x = -2 and x = 35, which breaks the order but keeps the same set of points.
    std::swap(lists[2][3], lists[2][40]);  // not ascending
    for (const DistortionParams& p : sets) {
      MeasuredCameraDistortion model;
      model.setImageSize(width, 480);
      model.params = p;
      for (const std::vector<double>& xs : lists) {
        // 240 is the centre row and mirrors onto itself; -3 and 600.5 lie outside the frame.
        for (double y : {-3.0, 17.0, 240.0, 600.5}) {
          // px starts as a copy of xs because the first call below works in place. The second call
          // writes to separate arrays and also asks for the mirrored row.
          std::vector<double> px = xs, py(xs.size()), qx(xs.size()), qy(xs.size()), mx(xs.size()), my(xs.size());
          model.correctedToPhoto(y, px.data(), static_cast<int>(px.size()), px.data(), py.data());
          model.correctedToPhoto(y, xs.data(), static_cast<int>(xs.size()), qx.data(), qy.data(), mx.data(), my.data());
          // Mismatches are counted so that a broken row reports one line instead of hundreds.
          int mismatches = 0;
          auto same = [](const DVector2& want, double x, double y) {
            return std::memcmp(&want.x, &x, sizeof x) == 0 && std::memcmp(&want.y, &y, sizeof y) == 0;
          };
          for (std::size_t i = 0; i < xs.size(); ++i) {
            const DVector2 q = model.correctedToPhoto(DVector2(xs[i], y));
            // mx and my hold the same x values solved for row 480 - y, so y = 17 is checked
            // against row 463.
            const DVector2 mirror = model.correctedToPhoto(DVector2(xs[i], 480.0 - y));
            mismatches += !same(q, px[i], py[i]) + !same(q, qx[i], qy[i]) + !same(mirror, mx[i], my[i]);
          }
          EXPECT_EQ(0, mismatches) << "width " << width << " k1 " << p.k1 << " y " << y << " points " << xs.size();
        }
      }
    }
  }
}

TEST(DistortionModel, InverseGivesTheBitsOfSixteenSteps) {
  // Reference inverse: Newton's method from u = v = 0 with no early exit. The first step lands on
  // a / k0, b / k0; with k0 = 0.5 and a = 0.4 that is u = 0.8.
  auto sixteenSteps = [](const DistortionParams& p, double a, double b) {
    const double lx = 1.0 + p.lambda_x, ly = 1.0 + p.lambda_y;
    double u = 0.0, v = 0.0;
    for (int step = 0; step < 16; ++step) {
      // Results are compared bit for bit, so the grouping of these products matters: an
      // algebraically equal rewrite can round differently and fail the test.
      const double uu = u * u, vv = v * v, w = uu + vv;
      const double f = p.k0 + p.k1 * (uu + lx * vv) + p.k2 * (w * w);
      // The four partial derivatives of X = u * f and Y = v * g. Only the distortion part of g
      // carries squeeze, so k0 enters dYdv without it.
      const double dXdu = f + (2.0 * p.k1 + 4.0 * p.k2 * w) * uu;
      const double dXdv = (4.0 * p.k2 * w + 2.0 * p.k1 * lx) * u * v;
      const double g = p.k0 + p.squeeze * (p.k1 * (uu + ly * vv) + p.k2 * (w * w));
      const double dYdu = p.squeeze * (2.0 * p.k1 + 4.0 * p.k2 * w) * u * v;
      const double dYdv = g + p.squeeze * (4.0 * p.k2 * w + 2.0 * p.k1 * ly) * vv;
      const double rx = u * f - a, ry = v * g - b;
      double d = dXdu * dYdv - dXdv * dYdu;
      // A determinant near zero of either sign becomes +1e-12. A NaN fails the comparison and
      // passes through unchanged.
      d = std::fabs(d) < 1e-12 ? 1e-12 : d;
      // Solves the two-by-two system by Cramer's rule; both updates use residuals and derivatives
      // from the old u and v.
      const double nu = u - (dYdv * rx - dXdv * ry) / d;
      v = v - (dXdu * ry - dYdu * rx) / d;
      u = nu;
    }
    return DVector2(u, v);
  };
  const DistortionParams sets[] = {makeParams(1, -0.08, 0.02, 1, 0, 0), makeParams(0.5, -0.6, 0.2, 1.5, 0.3, -0.2),
                                   makeParams(1, 0.45, 0.3, 1, 0, 0), makeParams(1, -0.9, 0, 1, 0, 0),
                                   makeParams(1, 1e12, 0, 1, 0, 0), makeParams(1, NAN, 0, 1, 0, 0)};
  for (const DistortionParams& p : sets) {
    MeasuredCameraDistortion model;
    model.setImageSize(640, 480);
    model.params = p;
    const double inv = model.invRadius, r = model.radius;
    std::vector<double> xs, px, py;
    // 97 columns, and 71 rows below, reach far beyond the 640 by 480 frame, where the steps are
    // less likely to settle. 37.5 is exact in binary, so the positions gather no rounding error.
    for (double x = -1500; x <= 2100; x += 37.5) xs.push_back(x);
    px.resize(xs.size());
    py.resize(xs.size());
    int mismatches = 0;
    for (double y = -1200; y <= 1700; y += 41.0) {
      model.correctedToPhoto(y, xs.data(), static_cast<int>(xs.size()), px.data(), py.data());
      for (std::size_t i = 0; i < xs.size(); ++i) {
        const DVector2 m = sixteenSteps(p, (xs[i] - model.center.x) * inv, (y - model.center.y) * inv);
        const DVector2 want(model.center.x + r * m.x, model.center.y + r * m.y);
        const DVector2 one = model.correctedToPhoto(DVector2(xs[i], y));
        // The row form and the one-point form are each held to the reference, so they cannot both
        // drift in the same way unnoticed.
        for (const double got : {px[i], one.x})
          mismatches += std::memcmp(&got, &want.x, sizeof got) != 0;
        for (const double got : {py[i], one.y})
          mismatches += std::memcmp(&got, &want.y, sizeof got) != 0;
      }
    }
    EXPECT_EQ(0, mismatches) << "k0 " << p.k0 << " k1 " << p.k1;
  }
}

TEST(DistortionModel, SetParamIgnoresIndicesOutsideTheSix) {
  MeasuredCameraDistortion model;
  // Six different values, so an index that wrote to the wrong field would show; the order is k0,
  // k1, k2, squeeze, lambda_x, lambda_y.
  for (int i = 0; i < 6; ++i) model.setParam(i, 10.0 + i);
  expectSameParams(model.params, makeParams(10, 11, 12, 13, 14, 15));
  const DistortionParams before = model.params;
  // -1 and 6 are the nearest indices on either side of the valid range 0 to 5.
  model.setParam(-1, 99.0);
  model.setParam(6, 99.0);
  expectSameParams(model.params, before);
  CalibrationEntry entry;
  model.getParams(entry);
  expectSameParams(entry.params, before);
}

CalibrationEntry entryAt(float focal, bool analysed, double k1) {
  CalibrationEntry e;
  e.focalLength = focal;
  e.flags = analysed ? CalibrationEntry::FLAG_ANALYSED : 0;
  e.params = makeParams(1.0 + k1, k1, -k1 / 4, 1.0 - k1 / 10, k1 / 2, -k1 / 2);
  return e;
}

// Each parameter lo (1 - t) + hi t, with t and 1 - t in single precision.
DistortionParams blended(const CalibrationEntry& lo, const CalibrationEntry& hi, float focal) {
  // The two focal lengths must differ, or this divides by zero. For 35 between 24 and 70, t = 11 /
  // 46, about 0.239, and k1 values of 0.1 and -0.2 blend to about 0.028.
  const float t = (focal - lo.focalLength) / (hi.focalLength - lo.focalLength);
  const double wa = 1.0f - t, wb = t;
  const DistortionParams& a = lo.params;
  const DistortionParams& b = hi.params;
  return makeParams(a.k0 * wa + b.k0 * wb, a.k1 * wa + b.k1 * wb, a.k2 * wa + b.k2 * wb, a.squeeze * wa + b.squeeze * wb,
                    a.lambda_x * wa + b.lambda_x * wb, a.lambda_y * wa + b.lambda_y * wb);
}

TEST(DistortionModel, FocalLengthPicksOrBlendsProfileEntries) {
  // No entry below produces this set, so finding it afterwards means that setFocalLength left the
  // parameters alone.
  const DistortionParams start = makeParams(0.5, 0.5, 0.5, 0.5, 0.5, 0.5);
  const CalibrationEntry e24 = entryAt(24, true, 0.1), e70 = entryAt(70, true, -0.2);
  ASSERT_EQ((35.0f - 24.0f) / (70.0f - 24.0f), 11.0f / 46.0f);
  struct Case {
    const char* what;
    std::vector<CalibrationEntry> entries;
    float focal;
    DistortionParams expected;
  };
  const CalibrationEntry raw35 = entryAt(35, false, 0.3), near30 = entryAt(30, true, 0.05),
                         near40 = entryAt(40, true, 0.07), other30 = entryAt(30, true, 0.09);
  // An entry at the exact focal length wins even when not analysed. Otherwise the nearest analysed
  // entries on each side are blended, and with entries on one side only the nearest is taken
  // whole. With two at the same distance the first one stays.
  const Case cases[] = {
      {"blend", {e24, e70}, 35, blended(e24, e70, 35)},
      {"exact analysed", {e24, e70}, 24, e24.params},
      {"above all", {e24, e70}, 100, e70.params},
      {"below all", {e24, e70}, 10, e24.params},
      {"exact unanalysed wins", {e24, raw35, e70}, 35, raw35.params},
      {"unanalysed ignored for blend", {e24, raw35, e70}, 36, blended(e24, e70, 36)},
      {"nothing analysed", {entryAt(24, false, 0.1), entryAt(70, false, 0.2)}, 35, start},
      {"empty profile", {}, 35, start},
      {"equal neighbours keep the earlier", {near30, other30}, 31, near30.params},
      {"closer neighbours replace", {e24, near30, near40, e70}, 35, blended(near30, near40, 35)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MeasuredCameraDistortion model;
    DistortionProfile profile;
    // Entries go in as listed, and the case with two entries at 30 depends on that order.
    for (const CalibrationEntry& e : c.entries) enginetest::append(profile, e);
    model.setProfile(profile);
    model.setParams(start);
    model.setFocalLength(c.focal);
    expectSameParams(model.params, c.expected);
  }
}

TEST(DistortionModel, ProfileReaderOverloadFillsProfileOnly) {
  enginetest::TempDir dir;
  const std::string path = dir.file("lens.qllens");
  // Only some of the keys are given; the checks below look at k1 and the focal length that the
  // file does set.
  enginetest::writeText(path,
                        "version 0.2\n# Calibration photo #0 begin\ncalibrationPhotoFile=a.jpg\nfocalLength=35.000\n"
                        "k0=1.0100000\nk1=0.1000000\nflags=1\n# Calibration photo #0 end\n");
  MeasuredCameraDistortion model;
  const DistortionParams start = makeParams(0.5, 0.4, 0.3, 0.2, 0.1, 0.0);
  model.setParams(start);
  QUtils::ErrorChain e = QUtils::loadDistortionProfile(model, path.c_str());
  ASSERT_FALSE(e.isError()) << enginetest::message(e);
  ASSERT_EQ(model.profile.count, 1);
  EXPECT_EQ(model.profile[0].params.k1, 0.1);
  EXPECT_EQ(model.profile[0].focalLength, 35.0f);
  // Loading fills the profile but must not apply it: the model keeps its own parameters until they
  // are set separately.
  expectSameParams(model.params, start);
  // A failed load reports code 101 and also drops the entry read before, so no stale profile
  // remains.
  e = QUtils::loadDistortionProfile(model, dir.file("missing.qllens").c_str());
  EXPECT_EQ(e.getErrorCode(0), 101);
  EXPECT_EQ(model.profile.count, 0);
  expectSameParams(model.params, start);
}

#ifdef QUTILS_HAVE_OPENCV
// With squeeze 1 and no lambdas the model is OpenCV's radial model with K's focal k0 R and the
// coefficients k1/k0, k2/k0.
TEST(DistortionModel, MatchesOpenCvRadialModel) {
  MeasuredCameraDistortion model = exactScaleModel();
  const double r = model.radius, inv = model.invRadius;
  for (double k1 : {-0.15, -0.05, 0.08, 0.15}) {
    for (double k2 : {-0.03, 0.0, 0.03}) {
      // k0 differs from 1 so that the division by k0 in the coefficients is really tested: k1 =
      // 0.15 gives k0 = 1.015 and k1 / k0 of about 0.148.
      const double k0 = 1.0 + 0.1 * k1;
      model.setParams(makeParams(k0, k1, k2, 1, 0, 0));
      cv::Mat k = (cv::Mat_<double>(3, 3) << k0 * r, 0, model.center.x, 0, k0 * r, model.center.y, 0, 0, 1);
      // OpenCV orders these as k1, k2, p1, p2, k3, so the tangential terms and the sixth-power
      // term are zero.
      cv::Mat dist = (cv::Mat_<double>(1, 5) << k1 / k0, k2 / k0, 0, 0, 0);
      std::vector<cv::Point3d> object;
      std::vector<cv::Point2d> photo;
      for (DVector2 p : framePoints(model)) {
        // Depth 1 with zero rotation and translation makes the perspective division leave the
        // normalised u and v unchanged.
        object.emplace_back((p.x - model.center.x) * inv, (p.y - model.center.y) * inv, 1.0);
        photo.emplace_back(p.x, p.y);
      }
      std::vector<cv::Point2d> projected;
      cv::projectPoints(object, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), k, dist, projected);
      std::vector<cv::Point2d> corrected;
      for (size_t i = 0; i < photo.size(); ++i) {
        DVector2 c = model.photoToCorrected(DVector2(photo[i].x, photo[i].y));
        // The forward results become the input of both inverses, so the two are compared on the
        // same points.
        corrected.emplace_back(c.x, c.y);
        ASSERT_NEAR(c.x, projected[i].x, 1e-9);
        ASSERT_NEAR(c.y, projected[i].y, 1e-9);
      }
      // The inverse against OpenCV's iterative undistortion, expressed in pixels with focal R.
      cv::Mat newK = (cv::Mat_<double>(3, 3) << r, 0, model.center.x, 0, r, model.center.y, 0, 0, 1);
      std::vector<cv::Point2d> undistorted;
      // COUNT alone fixes the work at 200 iterations, with no early stop on a small change.
      cv::undistortPoints(corrected, undistorted, k, dist, cv::noArray(), newK,
                          cv::TermCriteria(cv::TermCriteria::COUNT, 200, 0));
      for (size_t i = 0; i < corrected.size(); ++i) {
        DVector2 q = model.correctedToPhoto(DVector2(corrected[i].x, corrected[i].y));
        // The tolerance is 1e-6 pixels, looser than the 1e-9 of the forward check, because the
        // reference is itself an iterative approximation.
        ASSERT_NEAR(q.x, undistorted[i].x, 1e-6) << k1 << " " << k2;
        ASSERT_NEAR(q.y, undistorted[i].y, 1e-6) << k1 << " " << k2;
      }
    }
  }
}
#endif

}  // namespace
