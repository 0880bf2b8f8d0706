/*
 * Checks the irradiance interpolation routines against values worked out by hand, by an Eigen
 * least-squares solve, or by recombining the library's own weight and colour functions. Tests fill
 * a Candidates set with samples, call at() to turn it into a query around a lookup point, and pass
 * that query with an InterpolationInput to a routine. The input starts from defaultInput(), so a
 * test changes just the normals, thresholds or time settings it is about. The last test feeds
 * extreme values through the routines and asks mainly that each one returns.
 */
#include "store/irradinterp.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "store/pointgeom.h"

namespace {

using QUtils::InterpolationInput;
using QUtils::IrradianceQuery;
using QUtils::IrradSample;
using QUtils::KDCandidate;

const float kUp[3] = {0.0f, 0.0f, 1.0f};
const float kSide[3] = {1.0f, 0.0f, 0.0f};

// Builds a sample from all-zero bytes, so gradients, time and flags are 0 unless a test sets them.
// The normal is stored both raw and packed. color2 holds the channels in reverse order, so a
// mix-up of the two results shows up whenever red and blue differ.
IrradSample makeSample(float x, float y, float z, const float rgb[3], const float* normal = kUp) {
  IrradSample s;
  std::memset(&s, 0, sizeof s);
  s.position[0] = x;
  s.position[1] = y;
  s.position[2] = z;
  std::copy(normal, normal + 3, s.normal);
  s.packedNormal = QUtils::packDirection(normal[0], normal[1], normal[2]);
  s.setViewDir(0.0f, 0.0f, 1.0f);
  s.radiusSq = 1.0f;
  s.color = QUtils::encodeColor(rgb[0], rgb[1], rgb[2]);
  s.color2 = QUtils::encodeColor(rgb[2], rgb[1], rgb[0]);
  return s;
}

// Candidates around a lookup point, nearest first as the lookup hands them over.
struct Candidates {
  // Owns the samples. cands holds raw pointers into this vector, so at() must run again after an
  // add(), which may move the storage.
  std::vector<IrradSample> samples;
  std::vector<KDCandidate> cands;
  IrradianceQuery query{};

  // The returned reference is for setting gradients or time on the spot; the next add() may
  // invalidate it.
  IrradSample& add(float x, float y, float z, const float rgb[3], const float* normal = kUp) {
    samples.push_back(makeSample(x, y, z, rgb, normal));
    return samples.back();
  }
  // Rebuilds the candidate list from the samples as they are now, with squared distances to the
  // given point, and resets the query normal to kUp. A test that needs another normal has to set
  // it afterwards. Passing sort = false keeps the order of the add() calls.
  IrradianceQuery& at(float x, float y, float z, float radiusSq, bool sort = true) {
    query.position[0] = x;
    query.position[1] = y;
    query.position[2] = z;
    std::copy(kUp, kUp + 3, query.normal);
    query.radiusSq = radiusSq;
    cands.clear();
    for (IrradSample& s : samples) {
      const float d[3] = {s.position[0] - x, s.position[1] - y, s.position[2] - z};
      cands.push_back({&s, d[0] * d[0] + d[1] * d[1] + d[2] * d[2]});
    }
    // A stable sort keeps samples at equal distance in the order they were added, which makes the
    // nearest one predictable on a tie.
    if (sort)
      std::stable_sort(cands.begin(), cands.end(), [](const KDCandidate& a, const KDCandidate& b) {
        return a.distSq < b.distSq;
      });
    query.candidates = cands.data();
    query.count = static_cast<int>(cands.size());
    query.k = query.count;
    return query;
  }
};

// Value initialisation leaves the view cosine, time and time dependence at 0, which switches those
// weight factors off, and leaves secondResult null. A normalBase of 0.5 means the geometry factor
// is raised to 1 / 0.5 = 2.
InterpolationInput defaultInput() {
  InterpolationInput in{};
  in.viewDir = kUp;
  in.frameNormal = kUp;
  in.lookupNormal = kUp;
  in.secondNormal = kUp;
  in.normalBase = 0.5f;
  return in;
}

// Gives the stored colour with no gradient correction, which is what the uncorrected fallbacks are
// compared with.
void decoded(const IrradSample& s, bool second, float rgb[3]) { QUtils::decodeColor(second ? s.color2 : s.color, rgb); }

void expectColor(const float got[3], const float want[3], float tol, const std::string& what) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], tol) << what << " channel " << k;
}

// The index follows the query's candidate order, which can differ from the order of the add()
// calls.
const IrradSample& sampleOf(const IrradianceQuery& q, int i) {
  return *static_cast<const IrradSample*>(q.candidates[i].sample);
}

// Routines 0, 1, 3 and 2 through one entry, by interpolationType.
void runRoutine(int routine, IrradianceQuery& q, const InterpolationInput& in, float rgb[3]) {
  switch (routine) {
    case 0: QUtils::interpolateWeightedAverage(q, in, rgb); break;
    case 1: QUtils::interpolatePlane(q, in, false, rgb); break;
    case 2: QUtils::interpolateTriangle(q, in, rgb); break;
    // Routine 3 is the plane fit with Voronoi cell areas multiplied into the weights.
    default: QUtils::interpolatePlane(q, in, true, rgb); break;
  }
}

// The expected values follow r = sqrt(d2 / rho): 1 - 2r^2 up to r = 0.5 and 2(1 - r)^2 beyond. For
// d2 = 0.18 and rho = 2, r is 0.3 and the result 0.82; for d2 = 1.28, r is 0.8 and the result
// 0.08. Both branches meet at 0.5, a negative d2 gives 1, and d2 at or past rho gives 0.
TEST(SampleWeight, DistanceKernel) {
  struct Case {
    float d2, rho, want;
  } cases[] = {
      {0.0f, 2.0f, 1.0f},    {0.5f, 2.0f, 0.5f},  // x = 0.25 from the upper branch
      {0.4999999f, 2.0f, 0.5f},                   // and from the lower one
      {2.0f, 2.0f, 0.0f},    {5.0f, 2.0f, 0.0f},  {-1.0f, 2.0f, 1.0f},
      {0.18f, 2.0f, 0.82f},  {1.28f, 2.0f, 2.0f * 0.2f * 0.2f},
  };
  for (const Case& c : cases) EXPECT_NEAR(QUtils::distanceKernel(c.d2, c.rho), c.want, 1e-6f) << c.d2;
}

// Varies one factor of sampleWeight at a time while the others stay at 1, so each expected value
// is the kernel k times a single known term.
TEST(SampleWeight, ViewTimeAndGeometryFactors) {
  const float grey[3] = {0.5f, 0.5f, 0.5f};
  const float pos[3] = {0.0f, 0.0f, 0.0f};
  IrradSample s = makeSample(0.5f, 0.0f, 0.0f, grey);
  s.setViewDir(0.6f, 0.0f, 0.8f);
  float dir[3];
  // The direction is read back from the sample, so the expected power uses what the sample really
  // holds rather than the 0.8 passed in.
  s.viewDir(dir);
  const float p = dir[2];
  const float k = QUtils::distanceKernel(0.25f, 1.0f);
  // The sample lies 0.5 along x from the lookup, so d2 is 0.25, k is 0.5, and the offset is at
  // right angles to kUp. That keeps the offset terms of the geometry factor at 1.
  auto weight = [&](float viewCos, float time, float td, const float* ref, float base) {
    return QUtils::sampleWeight(s, 0.25f, 1.0f, pos, kUp, viewCos, ref, base, time, td);
  };
  EXPECT_FLOAT_EQ(weight(0.0f, 0.0f, 0.0f, kUp, 0.5f), k);
  // View cosine 0.5: exponent 1 / 0.25 - 1 = 3.
  EXPECT_NEAR(weight(0.5f, 0.0f, 0.0f, kUp, 0.5f), k * p * p * p, 1e-6f);
  // A view direction at right angles: off at 0, zero otherwise.
  s.setViewDir(1.0f, 0.0f, 0.0f);
  EXPECT_FLOAT_EQ(weight(0.0f, 0.0f, 0.0f, kUp, 0.5f), k);
  EXPECT_NEAR(weight(0.5f, 0.0f, 0.0f, kUp, 0.5f), 0.0f, 1e-6f);
  s.setViewDir(0.0f, 0.0f, 1.0f);

  s.time = 3.0f;
  EXPECT_FLOAT_EQ(weight(0.0f, 0.0f, 0.0f, kUp, 0.5f), k);  // timeDependence 0: off
  // The time factor is a power of 1 / (1 + gap). A gap of 1 with dependence 1 halves the weight,
  // and the equal times in the next check leave it whole.
  EXPECT_FLOAT_EQ(weight(0.0f, 2.0f, 1.0f, kUp, 0.5f), 0.5f * k);
  EXPECT_FLOAT_EQ(weight(0.0f, 3.0f, 0.5f, kUp, 0.5f), k);
  EXPECT_NEAR(weight(0.0f, 1.0f, 0.5f, kUp, 0.5f), k / 81.0f, 1e-7f);  // 3^-4

  // Geometry: (s . M)^(1/e) for d at right angles to both normals.
  s.time = 0.0f;
  // The tilt turns about the x axis, so the offset along x stays at right angles to this normal
  // too and only the dot product of the two normals changes.
  const float tilt[3] = {0.0f, std::sin(1.0f), std::cos(1.0f)};
  float sn[3];
  QUtils::unpackDirection(s.packedNormal, sn);
  const float dotTilt = sn[0] * tilt[0] + sn[1] * tilt[1] + sn[2] * tilt[2];
  // The exponent is 1 / base: with a dot product near cos(1) = 0.54, base 0.5 gives about 0.29,
  // base 0.25 about 0.085 and base 1 leaves 0.54, each then times k.
  for (float base : {0.5f, 0.25f, 1.0f}) EXPECT_NEAR(weight(0.0f, 0.0f, 0.0f, tilt, base), k * std::pow(dotTilt, 1.0f / base), 1e-5f) << base;
  // A reference normal facing away gives 0.
  const float down[3] = {0.0f, 0.0f, -1.0f};
  EXPECT_EQ(weight(0.0f, 0.0f, 0.0f, down, 0.5f), 0.0f);
  // Along the sample's normal the offset makes h = 0.
  IrradSample above = makeSample(0.0f, 0.0f, 0.5f, grey);
  EXPECT_EQ(QUtils::sampleWeight(above, 0.25f, 1.0f, pos, kUp, 0.0f, kUp, 0.5f, 0.0f, 0.0f), 0.0f);
}

TEST(RotationalGradient, HandComputedSample) {
  const float rgb[3] = {0.5f, 0.25f, 0.75f};
  IrradSample s = makeSample(0, 0, 0, rgb);
  // s = (0, 0, 1), N = (1, 0, 0): t = s x N = (0, 1, 0).
  s.gradient[0] = QUtils::encodeColor(0.0f, 0.5f, 0.0f);
  s.gradient[1] = QUtils::encodeColor(0.25f, 0.0f, 0.0f);
  s.gradient[2] = QUtils::encodeColor(0.0f, -0.25f, 0.125f);
  s.gradient2[0] = QUtils::encodeColor(0.0f, 1.0f, 0.0f);
  const float n[3] = {1.0f, 0.0f, 0.0f};
  float c[3];
  QUtils::correctedColor(s, n, false, c);
  const float want[3] = {1.0f, 0.25f, 0.5f};
  expectColor(c, want, 1e-6f, "color");
  QUtils::correctedColor(s, n, true, c);
  const float want2[3] = {1.75f, 0.25f, 0.5f};  // color2 is (0.75, 0.25, 0.5)
  expectColor(c, want2, 1e-6f, "color2");
  QUtils::correctedColor(s, kUp, false, c);  // t = 0
  expectColor(c, rgb, 1e-6f, "own normal");
}

// Covers the ways out of the normal weighting: all weights zero, normal-free mode, and no
// candidates.
TEST(WeightedAverage, FallbacksAndNormalFreeWeights) {
  const float a[3] = {0.5f, 0.25f, 0.75f}, b[3] = {0.25f, 0.5f, 0.125f};
  InterpolationInput in = defaultInput();
  float second[3], rgb[3];
  in.secondResult = second;
  // With sample normals along z and this frame normal, t is (0, 1, 0). The gradients set below
  // would therefore add 1 to red if a path that should skip the correction applied it.
  in.frameNormal = kSide;

  Candidates set;
  set.add(1.2f, 0, 0, a).gradient[0] = QUtils::encodeColor(0, 1, 0);
  set.add(1.5f, 0, 0, b);
  // Everything outside the radius: the nearest, uncorrected.
  QUtils::interpolateWeightedAverage(set.at(0, 0, 0, 1.0f), in, rgb);
  expectColor(rgb, a, 0.0f, "nearest");
  float want2[3];
  decoded(set.samples[0], true, want2);
  expectColor(second, want2, 0.0f, "nearest color2");

  // Normal-free: weights 1 - d2/R on the decoded colours.
  in.normalFree = true;
  Candidates near;
  near.add(0.5f, 0, 0, a).gradient[0] = QUtils::encodeColor(0, 1, 0);
  // At squared distance 0.5 the linear weight is 1 - 0.5 = 0.5, while the usual kernel would give
  // about 0.17, so the two weightings cannot be confused.
  near.add(0, std::sqrt(0.5f), 0, b);
  QUtils::interpolateWeightedAverage(near.at(0, 0, 0, 1.0f), in, rgb);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(rgb[k], (0.75f * a[k] + 0.5f * b[k]) / 1.25f, 1e-6f);

  Candidates none;
  // The 7 is a marker: it shows that an empty query writes black to both results instead of
  // leaving them alone.
  rgb[0] = second[0] = 7.0f;
  QUtils::interpolateWeightedAverage(none.at(0, 0, 0, 1.0f), in, rgb);
  EXPECT_EQ(rgb[0], 0.0f);
  EXPECT_EQ(second[0], 0.0f);
}

// Both samples are 0.3 from the lookup, so their kernel values cancel and only the normals decide.
// Against kUp, a weighs 1 and b about cos(0.8)^4 = 0.24. Correcting b towards kUp instead of the
// frame normal would add about 0.36 to its red, so swapped normals would show in the colours as
// well.
TEST(WeightedAverage, UsesSecondNormalForWeightsAndFrameNormalForColours) {
  const float a[3] = {0.5f, 0.5f, 0.5f}, b[3] = {0.25f, 0.25f, 0.25f};
  const float tilt[3] = {0.0f, std::sin(0.8f), std::cos(0.8f)};
  Candidates set;
  set.add(0.3f, 0, 0, a);
  set.add(-0.3f, 0, 0, b, tilt).gradient[0] = QUtils::encodeColor(0.5f, 0, 0);
  InterpolationInput in = defaultInput();
  in.frameNormal = tilt;  // would weigh the other way round
  in.normalBase = 0.25f;
  float rgb[3];
  QUtils::interpolateWeightedAverage(set.at(0, 0, 0, 1.0f), in, rgb);
  float sb[3], cb[3];
  QUtils::unpackDirection(set.samples[1].packedNormal, sb);
  // The power is 1 / normalBase = 4.
  const float wb = std::pow(sb[2], 4.0f);
  QUtils::correctedColor(set.samples[1], tilt, false, cb);
  EXPECT_NEAR(rgb[0], (a[0] + wb * cb[0]) / (1.0f + wb), 1e-5f);
  EXPECT_NEAR(rgb[1], (a[1] + wb * cb[1]) / (1.0f + wb), 1e-5f);
}

// With fewer than three candidates, or all of them on a line, no plane is determined. The plain
// fit then returns the weighted mean of the corrected colours, and the Voronoi variant returns the
// nearest decoded colour.
TEST(PlaneFit, FewCandidatesAndCollinearSets) {
  const float a[3] = {0.5f, 0.25f, 0.75f}, b[3] = {0.25f, 0.5f, 0.125f}, c[3] = {0.75f, 0.5f, 0.25f};
  struct Case {
    std::string name;
    bool voronoi;
    int n;  // candidates on the x axis
    // True expects the weighted mean of corrected colours, false the first candidate's stored
    // colour.
    bool mean;
  } cases[] = {
      {"plane two", false, 2, true},
      {"plane three collinear", false, 3, true},
      {"voronoi two", true, 2, false},  // cells of area 0: the first, uncorrected
      {"voronoi three collinear", true, 3, false},
  };
  const float* colors[] = {a, b, c};
  for (const Case& cs : cases) {
    Candidates set;
    // Towards kSide this gradient adds 0.5 to blue, which separates corrected results from
    // uncorrected ones.
    for (int i = 0; i < cs.n; ++i) set.add(0.2f * (i + 1), 0, 0, colors[i]).gradient[2] = QUtils::encodeColor(0, 0.5f, 0);
    IrradianceQuery& q = set.at(0, 0, 0, 1.0f);
    InterpolationInput in = defaultInput();
    in.frameNormal = kSide;
    float second[3] = {7, 7, 7}, rgb[3];
    in.secondResult = second;
    QUtils::interpolatePlane(q, in, cs.voronoi, rgb);
    float want[3] = {0, 0, 0};
    if (cs.mean) {
      double total = 0;
      for (int i = 0; i < cs.n; ++i) {
        const IrradSample& s = sampleOf(q, i);
        // The literal arguments repeat what defaultInput() sets, so this is the weight the routine
        // itself should use.
        const float w = QUtils::sampleWeight(s, q.candidates[i].distSq, 1.0f, q.position, kUp, 0, kUp, 0.5f, 0, 0);
        float col[3];
        QUtils::correctedColor(s, in.frameNormal, false, col);
        for (int k = 0; k < 3; ++k) want[k] += w * col[k];
        total += w;
      }
      for (float& v : want) v = static_cast<float>(v / total);
    } else {
      decoded(sampleOf(q, 0), false, want);
    }
    expectColor(rgb, want, 1e-5f, cs.name);
  }

  // One candidate: its colour; the second result is left alone.
  Candidates one;
  one.add(0.1f, 0, 0, a);
  for (bool voronoi : {false, true}) {
    // No colour here comes near 7, so finding it afterwards proves the second result was not
    // written.
    float second[3] = {7, 7, 7}, rgb[3];
    InterpolationInput in = defaultInput();
    in.secondResult = second;
    QUtils::interpolatePlane(one.at(0, 0, 0, 1.0f), in, voronoi, rgb);
    expectColor(rgb, a, 0.0f, "one");
    EXPECT_EQ(second[0], 7.0f);
  }
}

// Candidates in the unit disk with colours from a plane (plus time) and some noise.
Candidates planeSet(std::mt19937& rng, int n, float noise, bool withTime, bool gradients) {
  // All random numbers come from the caller's generator, so a set depends on the seed and on every
  // draw made before it. Changing the number of draws changes all later trials.
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  Candidates set;
  const float c0[3] = {0.5f, 0.4f, 0.6f}, ax[3] = {0.1f, -0.05f, 0.08f}, by[3] = {-0.07f, 0.1f, 0.02f},
              et[3] = {0.1f, 0.15f, -0.1f};
  // Points outside the unit disk are thrown away and drawn again, so the loop runs until n have
  // been accepted.
  while (static_cast<int>(set.samples.size()) < n) {
    const float x = u(rng), y = u(rng);
    if (x * x + y * y > 1.0f) continue;
    const float t = withTime ? u(rng) : 0.0f;
    float rgb[3];
    // The noise moves each channel independently by at most the noise argument in either
    // direction.
    for (int k = 0; k < 3; ++k) rgb[k] = c0[k] + ax[k] * x + by[k] * y + et[k] * t + noise * u(rng);
    IrradSample& s = set.add(x, y, 0, rgb);
    s.time = t;
    if (gradients)
      for (int k = 0; k < 3; ++k) s.gradient[k] = QUtils::encodeColor(0.2f * u(rng), 0.2f * u(rng), 0.2f * u(rng));
  }
  return set;
}

// Weighted least squares over (x, y, 1[, t]) by Eigen; returns the constant term per channel.
Eigen::Vector3d eigenConstant(const IrradianceQuery& q, const std::vector<double>& w, bool withTime, float lookupTime) {
  const int cols = withTime ? 4 : 3;
  Eigen::MatrixXd A(q.count, cols);
  Eigen::MatrixXd C(q.count, 3);
  for (int i = 0; i < q.count; ++i) {
    const IrradSample& s = sampleOf(q, i);
    // Scaling a row and its right-hand side by sqrt(w) makes an ordinary least-squares solve
    // minimise the w-weighted squared error.
    const double sw = std::sqrt(w[static_cast<std::size_t>(i)]);
    // Positions, and time when used, are taken relative to the lookup, so the constant term is the
    // fitted colour at the lookup itself.
    A(i, 0) = sw * (s.position[0] - q.position[0]);
    A(i, 1) = sw * (s.position[1] - q.position[1]);
    A(i, 2) = sw;
    if (withTime) A(i, 3) = sw * (s.time - lookupTime);
    float col[3];
    // The colours are decoded without correction, so this reference only fits samples whose
    // gradients are zero or have no effect.
    QUtils::decodeColor(s.color, col);
    for (int k = 0; k < 3; ++k) C(i, k) = sw * col[k];
  }
  const Eigen::MatrixXd beta = A.colPivHouseholderQr().solve(C);
  // beta has a row per unknown and a column per channel; row 2 belongs to the column of ones.
  return beta.row(2).transpose();
}

// Rebuilds the weights of the plane fit from the public helpers, so that the Eigen reference
// differs from the routine only in how the system is solved.
std::vector<double> routineWeights(const IrradianceQuery& q, const InterpolationInput& in, bool voronoi) {
  std::vector<double> w;
  std::vector<QUtils::PlanePoint> pts;
  for (int i = 0; i < q.count; ++i) {
    const IrradSample& s = sampleOf(q, i);
    w.push_back(QUtils::sampleWeight(s, q.candidates[i].distSq, q.radiusSq, q.position, in.viewDir, in.viewCos,
                                     in.secondNormal, in.normalBase, in.time, in.timeDependence));
    // Dropping z is a valid projection only because these queries have their tangent plane along x
    // and y.
    pts.push_back({s.position[0] - q.position[0], s.position[1] - q.position[1], 0.0f});
  }
  if (voronoi) {
    // Every point may lie on the hull, so there has to be room for all of them.
    std::vector<int> hull(pts.size());
    int h = 0;
    // The hull must be built first, since the cell areas are computed from it.
    QUtils::convexHullSplit(pts.data(), q.count, hull.data(), h);
    for (int i = 0; i < q.count; ++i) {
      int flag;
      w[static_cast<std::size_t>(i)] *= QUtils::voronoiCellArea(i, pts.data(), q.count, hull.data(), h, flag);
    }
  }
  return w;
}

// Compares the fitted colour with an independent solver over four combinations: the trial number's
// remainder by 4 selects plain, Voronoi, plain with time, and Voronoi with time. Set sizes run
// from 8 to 20.
TEST(PlaneFit, ConstantTermMatchesWeightedLeastSquares) {
  std::mt19937 rng(21);
  int compared = 0;
  for (int trial = 0; trial < 40; ++trial) {
    const bool voronoi = trial % 2 == 1;
    const bool withTime = trial % 4 >= 2;
    SCOPED_TRACE("trial " + std::to_string(trial));
    Candidates set = planeSet(rng, 8 + trial % 13, 0.01f, withTime, false);
    // The lookup sits off the origin so that leaving out the subtraction of its position would
    // show. The squared radius of 1.6 reaches the whole unit disk, at most about 1.15 away, so no
    // candidate loses its weight to distance.
    IrradianceQuery& q = set.at(0.05f, -0.05f, 0, 1.6f);
    InterpolationInput in = defaultInput();
    in.timeDependence = withTime ? 0.8f : 0.0f;
    float rgb[3];
    QUtils::interpolatePlane(q, in, voronoi, rgb);
    const Eigen::Vector3d want = eigenConstant(q, routineWeights(q, in, voronoi), withTime, 0.0f);
    float lo[3] = {1e18f, 1e18f, 1e18f}, hi[3] = {0, 0, 0};
    for (int i = 0; i < q.count; ++i) {
      float col[3];
      decoded(sampleOf(q, i), false, col);
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], col[k]);
        hi[k] = std::max(hi[k], col[k]);
      }
    }
    for (int k = 0; k < 3; ++k) {
      // The routine limits its result to the range of the colours and Eigen does not, so channels
      // where the reference leaves that range cannot be compared.
      if (want[k] < lo[k] || want[k] > hi[k]) continue;  // the fit would be clamped
      EXPECT_NEAR(rgb[k], want[k], 1e-4 * std::fabs(want[k])) << "channel " << k;
      ++compared;
    }
    if (withTime) {
      // The time axis matters here: the fit without it lands elsewhere.
      const Eigen::Vector3d flat = eigenConstant(q, routineWeights(q, in, voronoi), false, 0.0f);
      EXPECT_GT((flat - want).cwiseAbs().maxCoeff(), 2e-4);
    }
  }
  // Guards against the skip above emptying the test: of 40 x 3 = 120 channels, more than half must
  // really have been compared.
  EXPECT_GT(compared, 60);
}

// Whatever the plane says at the lookup, the result must lie between the smallest and largest
// corrected candidate colours and must not be negative.
TEST(PlaneFit, StaysInsideTheCorrectedColourRange) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 60; ++trial) {
    const bool voronoi = trial % 2 == 1;
    SCOPED_TRACE("trial " + std::to_string(trial));
    // Large noise and few candidates push the plane outside the colours.
    Candidates set = planeSet(rng, 3 + trial % 6, 0.4f, trial % 3 == 0, true);
    IrradianceQuery& q = set.at(0.7f, 0.6f, 0, 2.0f);
    InterpolationInput in = defaultInput();
    // A frame normal tilted away from the samples' normals makes the random gradients matter, so
    // the limits have to come from corrected colours.
    const float frame[3] = {0.0f, 0.6f, 0.8f};
    in.frameNormal = frame;
    in.timeDependence = trial % 3 == 0 ? 1.0f : 0.0f;
    float second[3], rgb[3];
    in.secondResult = second;
    QUtils::interpolatePlane(q, in, voronoi, rgb);
    // The first index separates the two results: 0 for color, 1 for color2.
    float lo[2][3] = {{1e18f, 1e18f, 1e18f}, {1e18f, 1e18f, 1e18f}}, hi[2][3] = {};
    for (int i = 0; i < q.count; ++i)
      for (int c = 0; c < 2; ++c) {
        float col[3];
        QUtils::correctedColor(sampleOf(q, i), frame, c == 1, col);
        for (int k = 0; k < 3; ++k) {
          lo[c][k] = std::min(lo[c][k], col[k]);
          hi[c][k] = std::max(hi[c][k], col[k]);
        }
      }
    float first[3];
    decoded(sampleOf(q, 0), false, first);
    // This fallback returns the stored colour, which need not lie in the corrected range, so the
    // limits do not apply to it.
    if (std::equal(rgb, rgb + 3, first)) continue;  // the fallback below 1e-6
    for (int k = 0; k < 3; ++k) {
      // Gradients can push corrected colours below zero, so both limits are raised to 0 before
      // comparing.
      EXPECT_GE(rgb[k], std::max(lo[0][k], 0.0f) - 1e-6f);
      EXPECT_LE(rgb[k], std::max(hi[0][k], 0.0f) + 1e-6f);
      EXPECT_GE(second[k], 0.0f);
      EXPECT_LE(second[k], std::max(hi[1][k], 0.0f) + 1e-6f);
    }
  }
}

// Adding 5 to the diagonal keeps it between 3 and 7 while the other entries stay within 2 of zero,
// which keeps the determinants well away from cancelling out.
TEST(PlaneFit, Determinants) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (int trial = 0; trial < 50; ++trial) {
    float m[4][4];
    Eigen::Matrix4d e;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) e(i, j) = m[i][j] = u(rng) + (i == j ? 5.0f : 0.0f);  // well conditioned
    const double want = e.determinant();
    EXPECT_NEAR(QUtils::leibnizDeterminant4(m), want, 1e-6 * std::fabs(want)) << trial;
    double m3[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m3[i][j] = m[i][j];
    const double want3 = e.topLeftCorner<3, 3>().determinant();
    // The 3 x 3 routine works on double entries, hence a far tighter tolerance than for the float
    // 4 x 4 matrix.
    EXPECT_NEAR(QUtils::cofactorDeterminant3(m3), want3, 1e-12 * (1 + std::fabs(want3))) << trial;
  }
}

// Recomputes the result corner by corner. Each weight is the distance kernel times the barycentric
// weight times a geometry factor that uses the frame normal, not the second normal.
TEST(Triangle, WeightsTheLocatedCornersWithTheFrameNormal) {
  const float a[3] = {0.5f, 0.25f, 0.75f}, b[3] = {0.25f, 0.5f, 0.125f}, c[3] = {0.75f, 0.5f, 0.25f};
  const float tilt[3] = {0.0f, std::sin(0.3f), std::cos(0.3f)};
  Candidates set;
  set.add(0.3f, 0.0f, 0, a);
  set.add(-0.2f, 0.25f, 0, b, tilt);
  set.add(-0.2f, -0.3f, 0, c);
  // This one lies outside the triangle around the lookup and, at squared distance 1.62, outside
  // the radius as well.
  set.add(0.9f, 0.9f, 0, c);
  IrradianceQuery& q = set.at(0, 0, 0, 1.0f);
  InterpolationInput in = defaultInput();
  in.frameNormal = tilt;
  in.secondNormal = nullptr;  // not read by this routine
  in.normalBase = 0.4f;       // normalThreshold itself
  float second[3] = {7, 7, 7}, rgb[3];
  in.secondResult = second;
  int corners[3];
  float bary[3] = {0, 0, 0};
  // The corners are positions in the candidate list. The loop below uses them after the routine
  // has run, and the routine can drop candidates, so the samples here must all face the lookup
  // normal closely enough to be kept.
  QUtils::locateInTangentPlane(q, kUp, corners, bary);
  QUtils::interpolateTriangle(q, in, rgb);
  double sum[3] = {0, 0, 0}, total = 0;
  for (int j = 0; j < 3; ++j) {
    ASSERT_GE(corners[j], 0);
    const IrradSample& s = sampleOf(q, corners[j]);
    float n[3], col[3];
    QUtils::unpackDirection(s.packedNormal, n);
    const float* d = s.position;  // the lookup is at the origin
    const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    // The term is 1 when the offset lies in the sample's tangent plane and falls to 0 when it runs
    // along the normal; g does the same for the frame normal.
    const float h = 1 - std::fabs(d[0] * n[0] + d[1] * n[1] + d[2] * n[2]) / len;
    const float g = 1 - std::fabs(d[0] * tilt[0] + d[1] * tilt[1] + d[2] * tilt[2]) / len;
    // The exponent is 1 / normalBase = 2.5.
    const float geo = std::pow(h * g * (n[0] * tilt[0] + n[1] * tilt[1] + n[2] * tilt[2]), 1.0f / 0.4f);
    const double w = QUtils::distanceKernel(q.candidates[corners[j]].distSq, 1.0f) * bary[j] * geo;
    QUtils::correctedColor(s, tilt, false, col);
    for (int k = 0; k < 3; ++k) sum[k] += w * col[k];
    total += w;
  }
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(rgb[k], sum[k] / total, 1e-5) << k;
  const float black[3] = {0, 0, 0};
  // Unlike the other routines with a usable set, this one fills the second result with black,
  // replacing the 7s.
  expectColor(second, black, 0.0f, "second result");
}

// Candidates whose normals point away from the lookup normal are removed from the query itself,
// and the nearest remaining one serves when all weights are zero.
TEST(Triangle, NormalFilterAndNearestFallback) {
  const float a[3] = {0.5f, 0.25f, 0.75f}, b[3] = {0.25f, 0.5f, 0.125f};
  const float away[3] = {1.0f, 0.0f, 0.0f};
  Candidates set;
  set.add(1.5f, 0, 0, a);        // kept
  set.add(0.1f, 0, 0, a, away);  // dropped
  set.add(0, 1.5f, 0, b);        // kept, ties with the first
  set.add(0.2f, 0, 0, b, away);  // dropped
  // Unsorted on purpose: kept and dropped candidates alternate, so the filter has to close the
  // gaps while keeping the order.
  IrradianceQuery& q = set.at(0, 0, 0, 1.0f, false);
  set.samples[2].gradient[1] = QUtils::encodeColor(0, 0, 0.5f);
  InterpolationInput in = defaultInput();
  in.normalBase = 0.5f;
  in.normalFree = true;  // the last fallback is corrected all the same
  const float frame[3] = {0.0f, 0.6f, 0.8f};
  in.frameNormal = frame;
  float rgb[3];
  // Every kept candidate lies outside the radius: zero weights, so the nearest (the earlier on the tie).
  set.samples[0].position[0] = 0.0f;
  // Moves the first sample from (1.5, 0) to (0, -1.5). Its squared distance stays 2.25, so the
  // stored distSq remains right, and since candidates point at the samples no new at() is needed.
  set.samples[0].position[1] = -1.5f;
  QUtils::interpolateTriangle(q, in, rgb);
  // An assertion that stops the test, because the next lines read the first two candidates.
  ASSERT_EQ(q.count, 2);
  EXPECT_EQ(q.candidates[0].sample, &set.samples[0]);
  EXPECT_EQ(q.candidates[1].sample, &set.samples[2]);
  float want[3];
  QUtils::correctedColor(set.samples[0], frame, false, want);
  expectColor(rgb, want, 0.0f, "nearest");

  // Nothing left: black.
  Candidates facing;
  facing.add(0.1f, 0, 0, a, away);
  QUtils::interpolateTriangle(facing.at(0, 0, 0, 1.0f), in, rgb);
  // at() hands out a reference to this query, so the count shortened by the routine is visible
  // here.
  EXPECT_EQ(facing.query.count, 0);
  const float black[3] = {0, 0, 0};
  expectColor(rgb, black, 0.0f, "empty");
}

TEST(GradientEstimate, DegenerateCases) {
  const float a[3] = {0.5f, 0.25f, 0.75f}, b[3] = {0.25f, 0.5f, 0.125f};
  InterpolationInput in = defaultInput();
  in.secondNormal = nullptr;
  float mean = 7.0f;
  Candidates two;
  two.add(0.1f, 0, 0, a);
  two.add(0, 0.1f, 0, b);
  // Two points cannot give a slope in two directions: the result is 0 and the mean is left as it
  // was.
  EXPECT_EQ(QUtils::estimateGradient(two.at(0, 0, 0, 1.0f), in, nullptr, mean), 0.0f);
  EXPECT_EQ(mean, 7.0f);

  Candidates same;
  same.add(0.3f, 0, 0, a);
  same.add(0, 0.2f, 0, a);
  same.add(-0.2f, -0.3f, 0, a);
  EXPECT_NEAR(QUtils::estimateGradient(same.at(0, 0, 0, 1.0f), in, nullptr, mean), 0.0f, 1e-6f);
  EXPECT_NEAR(mean, (a[0] + a[1] + a[2]) / 3.0f, 1e-6f);

  Candidates line;
  for (int i = 1; i <= 4; ++i) line.add(0.1f * i, 0, 0, i % 2 ? a : b);
  // Points on one line leave the slope across it undetermined. That is reported as 1e18 with a
  // mean of 0, unlike the plain 0 for too few candidates.
  EXPECT_EQ(QUtils::estimateGradient(line.at(0, 0, 0, 1.0f), in, nullptr, mean), 1e18f);
  EXPECT_EQ(mean, 0.0f);
}

TEST(GradientEstimate, KnownSlopeWithAndWithoutMapping) {
  // 0.5 + x/8 + y/16 on a 3 x 3 grid: every colour is exact in the colour code.
  Candidates grid;
  for (int x = -1; x <= 1; ++x)
    for (int y = -1; y <= 1; ++y) {
      const float v = 0.5f + 0.125f * x + 0.0625f * y;
      const float rgb[3] = {v, v, v};
      grid.add(0.5f * x, 0.5f * y, 0, rgb);
    }
  // The farthest grid point is at squared distance 0.5, so all nine lie well inside the radius.
  IrradianceQuery& q = grid.at(0, 0, 0, 4.0f);
  InterpolationInput in = defaultInput();
  in.secondNormal = nullptr;
  // The grid step is 0.5, so a change of 0.125 per step in x is 0.25 per unit, and 0.0625 in y is
  // 0.125; together that is about 0.28.
  const float slope = std::sqrt(0.25f * 0.25f + 0.125f * 0.125f);  // per unit of distance
  float mean = 0;
  EXPECT_NEAR(QUtils::estimateGradient(q, in, nullptr, mean), slope, 1e-5f);
  EXPECT_NEAR(mean, 0.5f, 1e-6f);
  const float mult[3] = {2.0f, 1.0f, -0.5f};
  const QUtils::GradientColorMapping mapping(mult, nullptr);
  // Slopes add up by magnitude, (2 + 1 + 0.5) / 3, so a negative multiplier still raises the
  // estimate. The mean below keeps the sign, (2 + 1 - 0.5) / 3.
  EXPECT_NEAR(QUtils::estimateGradient(q, in, &mapping, mean), slope * 3.5f / 3.0f, 1e-5f);
  EXPECT_NEAR(mean, 0.5f * 2.5f / 3.0f, 1e-6f);

  const float c[3] = {1.0f, 2.0f, 3.0f};
  float out[3];
  mapping.map(c, out);
  EXPECT_EQ(out[0], 2.0f);
  EXPECT_EQ(out[2], -1.5f);
  // The mapping is linear, so its derivative is the multiplier itself and does not depend on the
  // colour.
  mapping.derivative(c, out);
  EXPECT_EQ(out[1], 1.0f);
  EXPECT_EQ(out[2], -0.5f);
}

TEST(SpareParts, QuadraticFitRowOperationVectorsAndGrey) {
  float m[6][7] = {};
  const float sum = QUtils::accumulateQuadraticFit(m, 2.0f, 3.0f, 0.5f, 0.25f, 1.0f);
  EXPECT_EQ(sum, 1.25f);
  // The basis is x^2, y^2, xy, x, y, 1 at x = 2 and y = 3. Column 6 of the matrix is the
  // right-hand side for the value 0.5, and the returned sum is the old one plus the weight, 1 +
  // 0.25.
  const float basis[6] = {4, 9, 6, 2, 3, 1};
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 6; ++j) EXPECT_EQ(m[i][j], 0.25f * basis[i] * basis[j]);
    EXPECT_EQ(m[i][6], 0.25f * basis[i] * 0.5f);
  }
  // Row 0 is 4 times row 5, since their basis values are 4 and 1, so adding -2 times row 0 leaves
  // row 5 multiplied by 1 - 8.
  QUtils::addScaledRow(m, 5, 0, -2.0f);
  for (int j = 0; j < 7; ++j) EXPECT_EQ(m[5][j], 0.25f * (j < 6 ? basis[j] : 0.5f) * (1.0f - 8.0f));

  const double x[3] = {1, 0, 0}, y[3] = {0, 1, 0}, v[3] = {1, 2, 3};
  double z[3];
  QUtils::cross3(x, y, z);
  EXPECT_EQ(z[2], 1.0);
  QUtils::cross3(v, v, z);
  EXPECT_EQ(QUtils::dot3(z, z), 0.0);
  EXPECT_EQ(QUtils::dot3(v, v), 14.0);

  struct Grey {
    float a, b, want;
  } greys[] = {{1, 2, 0.5f}, {3, 2, 1}, {-1, 2, 0}};
  // The grey level is a / b limited to the range from 0 to 1.
  for (const Grey& g : greys) {
    float rgb[3];
    QUtils::greyColor(g.a, g.b, rgb);
    EXPECT_EQ(rgb[0], g.want);
    EXPECT_EQ(rgb[2], g.want);
  }
}

TEST(SpareParts, ProjectionSphereAndHullArea) {
  const float c[3] = {0.5f, 0.5f, 0.5f};
  Candidates set;
  set.add(0.2f, 0.1f, 0, c);
  set.add(-0.1f, 0.2f, 0, c);
  set.add(-0.1f, -0.2f, 0, c);
  IrradianceQuery& q = set.at(0, 0, 0, 4.0f);
  int corners[3];
  float w[3] = {0, 0, 0};
  const float r = QUtils::locateInTangentPlane(q, kUp, corners, w);
  double x = 0, y = 0;
  for (int j = 0; j < 3; ++j) {
    ASSERT_GE(corners[j], 0);
    // Barycentric weights must reproduce the lookup from its corners, which here is the origin.
    x += w[j] * sampleOf(q, corners[j]).position[0];
    y += w[j] * sampleOf(q, corners[j]).position[1];
  }
  EXPECT_NEAR(x, 0.0, 1e-6);
  EXPECT_NEAR(y, 0.0, 1e-6);
  // Located in units of the query radius (2): the circle through the three points, scaled back.
  QUtils::PlanePoint centre;
  const float unit = QUtils::triangleCircle({0.1f, 0.05f, 0}, {-0.05f, 0.1f, 0}, {-0.05f, -0.1f, 0}, centre);
  // Lengths were divided by 2, so a squared radius scales back by 2 x 2 = 4.
  EXPECT_NEAR(r, unit * 4.0f, 1e-6f);

  float ctr[3];
  Candidates none;
  EXPECT_EQ(QUtils::candidateBoundingSphere(none.at(0, 0, 0, 1), ctr), 0.0f);
  EXPECT_EQ(ctr[0], 0.0f);
  Candidates ball;
  ball.add(1, 2, 3, c);
  // The sphere grows candidate by candidate, so sorting is turned off to keep the order known.
  // at() is called again after each add() to refresh the pointers.
  EXPECT_EQ(QUtils::candidateBoundingSphere(ball.at(0, 0, 0, 1, false), ctr), 0.0f);
  EXPECT_EQ(ctr[2], 3.0f);
  ball.add(1, 2, 1, c);
  ball.add(1.5f, 2, 2, c);  // inside: no change
  EXPECT_FLOAT_EQ(QUtils::candidateBoundingSphere(ball.at(0, 0, 0, 1, false), ctr), 1.0f);
  EXPECT_FLOAT_EQ(ctr[2], 2.0f);
  ball.add(1, 2, 7, c);  // far: the pair (1, 2, 1) - (1, 2, 7) becomes the diameter
  // The span from z = 1 to z = 7 gives radius 3 and centre z = 4.
  EXPECT_FLOAT_EQ(QUtils::candidateBoundingSphere(ball.at(0, 0, 0, 1, false), ctr), 3.0f);
  EXPECT_FLOAT_EQ(ctr[2], 4.0f);

  // A unit square lifted off a tilted tangent plane by offsets along the normal.
  const float n[3] = {0.0f, 0.6f, 0.8f}, u[3] = {1, 0, 0}, v[3] = {0, 0.8f, -0.6f};
  Candidates square;
  const float corner[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  for (int i = 0; i < 5; ++i) {
    // The fifth point lies inside the square and must not change the hull. The lifts run from -0.5
    // to 0.7 along the normal, and the projection has to remove them.
    const float a = i < 4 ? corner[i][0] : 0.5f, b = i < 4 ? corner[i][1] : 0.4f, lift = 0.3f * i - 0.5f;
    square.add(a * u[0] + b * v[0] + lift * n[0], a * u[1] + b * v[1] + lift * n[1], a * u[2] + b * v[2] + lift * n[2], c);
  }
  IrradianceQuery& sq = square.at(0.2f, 0.1f, 0.3f, 1.0f);
  // Has to follow at(), which sets the normal to kUp.
  std::copy(n, n + 3, sq.normal);
  EXPECT_NEAR(std::fabs(QUtils::projectedHullArea(sq)), 1.0, 1e-5);
}

// Extreme sizes, radii, thresholds and values go through all routines. Most cases only have to
// return with a result written.
TEST(BadInput, EveryRoutineEnds) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    int count;
    float radiusSq, normalThreshold, viewCos, timeDependence;
    bool nanPosition, hugeColours, atQuery;
  } cases[] = {
      {"4096 candidates", 4096, 1.0f, 0.5f, 0.3f, 0.8f, false, false, false},
      {"zero radius", 20, 0.0f, 0.5f, 0.0f, 0.0f, false, false, false},
      {"nan positions", 20, 1.0f, 0.5f, 0.0f, 0.8f, true, false, false},
      {"huge colours", 20, 1.0f, 0.5f, 0.0f, 0.8f, false, true, false},
      {"normalThreshold 0", 20, 1.0f, 0.0f, 0.0f, 0.0f, false, false, false},
      {"normalThreshold 1", 20, 1.0f, 1.0f, 0.0f, 0.0f, false, false, false},
      {"view cosine 1", 20, 1.0f, 0.5f, 1.0f, 0.0f, false, false, false},
      {"timeDependence 1e-20", 20, 1.0f, 0.5f, 0.0f, 1e-20f, false, false, false},
      {"all at the query point", 70, 1.0f, 0.5f, 0.0f, 0.0f, false, false, true},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    Candidates set;
    const float grey[3] = {0.5f, 0.25f, 0.75f};
    for (int i = 0; i < cs.count; ++i) {
      IrradSample& s = set.add(cs.atQuery ? 0.0f : 0.6f * u(rng), cs.atQuery ? 0.0f : 0.6f * u(rng), 0, grey);
      // Every third sample gets a NaN, alternately in x and in y.
      if (cs.nanPosition && i % 3 == 0) s.position[i % 2] = nan;
      if (cs.hugeColours) {
        s.color = {{127, -127, 127}, 255};
        for (auto& g : s.gradient) g = {{127, 127, -127}, 255};
      }
      s.time = u(rng);
    }
    // Number 4 stands for the gradient estimate, which runRoutine() does not handle.
    for (int routine = 0; routine <= 4; ++routine) {
      // Built afresh for each routine, because routine 2 may have shortened the candidate list.
      IrradianceQuery& q = set.at(0, 0, 0, cs.radiusSq);
      InterpolationInput in = defaultInput();
      const float frame[3] = {0.0f, 0.6f, 0.8f};
      in.frameNormal = frame;
      in.viewCos = cs.viewCos;
      in.timeDependence = cs.timeDependence;
      // Routine 2 takes the threshold itself and the others one minus it. Between them, the cases
      // with thresholds 0 and 1 therefore give every routine a base of 0, where the exponent 1 /
      // base has no finite value.
      in.normalBase = routine == 2 ? cs.normalThreshold : 1.0f - cs.normalThreshold;
      float second[3], rgb[3] = {7, 7, 7};
      in.secondResult = second;
      if (routine == 4) {
        float mean = 0;
        QUtils::estimateGradient(q, in, nullptr, mean);
        continue;
      }
      runRoutine(routine, q, in, rgb);
      // Shows only that red was written; a NaN passes too, since it compares unequal to 7.
      EXPECT_NE(rgb[0], 7.0f) << "routine " << routine;
      // All samples share one place, one colour and zero gradients, so any weighting, and any
      // fallback, has to return that same colour.
      if (cs.atQuery) {
        float want[3];
        QUtils::correctedColor(set.samples[0], frame, false, want);
        expectColor(rgb, want, 1e-6f, "routine " + std::to_string(routine));
      }
    }
  }
}

}  // namespace
