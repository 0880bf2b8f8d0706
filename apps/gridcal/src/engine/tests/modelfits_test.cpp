// ctest-labels: lensengine
#include <gtest/gtest.h>

#include <Eigen/Core>
#include <unsupported/Eigen/NonLinearOptimization>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "enginetestsupport.h"
#include "lensengine/lenserrors.h"
#include "lensengine/modelfits.h"

using QUtils::DVector2;
using QUtils::MeasuredCameraDistortion;
using enginetest::append;
using enginetest::makeParams;

namespace {

bool sameBits(const DistortionParams& a, const DistortionParams& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A model whose pixel mappings work in normalised units: centre 0, radius 1.
MeasuredCameraDistortion normalisedModel(const DistortionParams& params) {
  MeasuredCameraDistortion m;
  m.radius = m.invRadius = 1.0f;
  m.params = params;
  return m;
}

// Grid points over -nx..nx x -ny..ny at a spacing of 0.08: the measured position is the photo
// point that `truth` maps onto the ideal one.
GridPointTable gridFrom(const DistortionParams& truth, int nx = 5, int ny = 4) {
  const MeasuredCameraDistortion m = normalisedModel(truth);
  GridPointTable table;
  for (int y = -ny; y <= ny; ++y) {
    for (int x = -nx; x <= nx; ++x) {
      GridPoint g;
      g.gridX = x;
      g.gridY = y;
      g.ideal = DVector2(x * 0.08, y * 0.08);
      g.measured = m.correctedToPhoto(g.ideal);
      append(table, g);
    }
  }
  return table;
}

TEST(ModelFits, GeneratorStartsFromTheFixedState) {
  FitGenerator g;
  const uint64_t states[] = {0x7C51AB653487ull, 0x1A3FA5A67C1Full, 0xDDA5A9C3CA99ull};
  const float values[] = {0.4856212f, 0.1025337f, 0.8658091f};
  for (int i = 0; i < 3; ++i) {
    const double u = g.draw();
    EXPECT_EQ(g.state, states[i]) << i;
    EXPECT_NEAR(u, values[i], 5e-8) << i;
    EXPECT_EQ(u, static_cast<double>(static_cast<float>(u)));
  }
  FitGenerator v;
  EXPECT_NEAR(v.around(1.0, 0.5), 0.9856212, 1e-7);
  EXPECT_NEAR(v.around(0.0, 0.5), -0.3974663, 1e-7);
}

TEST(ModelFits, EmptyDataReturnsTheStartParameters) {
  const DistortionParams start = makeParams(1.02, 0.05, -0.01, 0.99, 0.01, -0.02);
  MeasuredCameraDistortion model;
  model.params = start;
  QUtils::ErrorChain result;
  makeErrorFromCode(result, "x", 1);
  fitDistortionModel(model, result, GridPointTable(), false);
  EXPECT_FALSE(result.isError());
  const double* got = &model.params.k0;
  const double* want = &start.k0;
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(got[k], want[k], 1e-15) << k;

  model.params = start;
  fitEdgeModel(model, result, EdgeList());
  EXPECT_FALSE(result.isError());
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(got[k], want[k], 1e-15) << k;
}

TEST(ModelFits, OuterGridLinesAreSkippedOnlyWhenAsked) {
  const DistortionParams truth = makeParams(1, -0.05, 0.01, 1, 0, 0);
  GridPointTable points = gridFrom(truth);
  // Spoil the outer ring: with it skipped the truth has no error.
  for (int i = 0; i < points.count; ++i)
    if (std::abs(points[i].gridX) == 5 || std::abs(points[i].gridY) == 4) points[i].measured.x += 1.0;
  MeasuredCameraDistortion model;
  QUtils::ErrorChain result;
  fitDistortionModel(model, result, points, true);
  EXPECT_EQ(model.minGridX, -5);
  EXPECT_EQ(model.maxGridX, 5);
  EXPECT_EQ(model.minGridY, -4);
  EXPECT_EQ(model.maxGridY, 4);
  EXPECT_LT(gridPointsError(model, points, truth), 1e-20);
  double inner = 0;
  for (int i = 0; i < points.count; ++i) {
    const GridPoint& g = points[i];
    if (std::abs(g.gridX) < 5 && std::abs(g.gridY) < 4) {
      DVector2 m = MeasuredCameraDistortion::mapNormalized(g.measured, model.params);
      inner += (g.ideal.x - m.x) * (g.ideal.x - m.x) + (g.ideal.y - m.y) * (g.ideal.y - m.y);
    }
  }
  EXPECT_EQ(gridPointsError(model, points, model.params), inner);

  MeasuredCameraDistortion all;
  all.skipOuterGridLines = false;
  fitDistortionModel(all, result, points, true);
  EXPECT_EQ(all.minGridX, 9999);
  EXPECT_EQ(all.minGridY, 9999);
  EXPECT_EQ(all.maxGridX, -9999);
  EXPECT_EQ(all.maxGridY, -9999);
  EXPECT_GT(gridPointsError(all, points, truth), 30 * 1.0);  // 32 spoiled points count
}

TEST(ModelFits, FitsAreBitIdenticalAlsoOnTwoThreads) {
  const GridPointTable points = gridFrom(makeParams(1.01, -0.08, 0.02, 1.02, 0.05, -0.03));
  auto fit = [&](DistortionParams& out) {
    MeasuredCameraDistortion model;
    QUtils::ErrorChain result;
    fitDistortionModel(model, result, points, false);
    out = model.params;
  };
  DistortionParams first, second, a, b;
  fit(first);
  fit(second);
  EXPECT_TRUE(sameBits(first, second));
  std::thread ta([&] { fit(a); }), tb([&] { fit(b); });
  ta.join();
  tb.join();
  EXPECT_TRUE(sameBits(first, a));
  EXPECT_TRUE(sameBits(first, b));
}

TEST(ModelFits, RadialFitRecoversTheParameters) {
  for (double k1 : {-0.15, -0.06, 0.04, 0.15}) {
    for (double k2 : {-0.03, 0.0, 0.03}) {
      const DistortionParams truth = makeParams(1.0 + 0.05 * k1, k1, k2, 1, 0, 0);
      MeasuredCameraDistortion model;
      QUtils::ErrorChain result;
      fitDistortionModel(model, result, gridFrom(truth), true);
      EXPECT_NEAR(model.params.k0, truth.k0, 1e-9) << k1 << " " << k2;
      EXPECT_NEAR(model.params.k1, truth.k1, 1e-9) << k1 << " " << k2;
      EXPECT_NEAR(model.params.k2, truth.k2, 1e-9) << k1 << " " << k2;
      EXPECT_EQ(model.params.squeeze, 1.0);
      EXPECT_EQ(model.params.lambda_x, 0.0);
      EXPECT_EQ(model.params.lambda_y, 0.0);
    }
  }
}

// Six free parameters do not settle in 440 iterations; the search goes on until they have.
TEST(ModelFits, FullFitMatchesTheTrueMapping) {
  for (double k1 : {-0.15, 0.0, 0.15}) {
    for (double k2 : {-0.03, 0.03}) {
      const DistortionParams truth = makeParams(1.0 - 0.05 * k1, k1, k2, 0.97, 0.1, -0.08);
      const GridPointTable points = gridFrom(truth);
      MeasuredCameraDistortion model;
      QUtils::ErrorChain result;
      fitDistortionModel(model, result, points, false);
      double sum = 0;
      int counted = 0;
      for (int i = 0; i < points.count; ++i) {
        const GridPoint& g = points[i];
        if (std::abs(g.gridX) == 5 || std::abs(g.gridY) == 4) continue;
        DVector2 a = MeasuredCameraDistortion::mapNormalized(g.measured, model.params);
        DVector2 b = MeasuredCameraDistortion::mapNormalized(g.measured, truth);
        sum += (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y);
        ++counted;
      }
      EXPECT_LE(std::sqrt(sum / counted), 1e-3) << k1 << " " << k2;
      // Without k1 the lambdas act on nothing.
      const double* got = &model.params.k0;
      const double* want = &truth.k0;
      for (int k = 0; k < (k1 == 0 ? 4 : 6); ++k) EXPECT_NEAR(got[k], want[k], 1e-6) << k1 << " " << k2 << " parameter " << k;
    }
  }
}

// Horizontal and vertical straight lines in corrected space, taken back into the photo.
EdgeList bentEdges(const DistortionParams& truth, bool horizontal, bool vertical) {
  const MeasuredCameraDistortion m = normalisedModel(truth);
  std::vector<std::vector<DVector2>> lines;
  for (double c : {-0.6, -0.3, 0.35, 0.55}) {
    std::vector<DVector2> h, v;
    for (int i = -10; i <= 10; ++i) {
      h.push_back(m.correctedToPhoto(DVector2(i * 0.07, c)));
      v.push_back(m.correctedToPhoto(DVector2(c, i * 0.05)));
    }
    if (horizontal) lines.push_back(h);
    if (vertical) lines.push_back(v);
  }
  EdgeList edges;
  edges.allocate(static_cast<int>(lines.size()));
  for (size_t e = 0; e < lines.size(); ++e) {
    for (DVector2 p : lines[e]) {
      append(edges.data[e], p);
    }
  }
  return edges;
}

TEST(ModelFits, EdgeFitStraightensHorizontalAndVerticalLines) {
  struct Case {
    bool horizontal, vertical;
  } cases[] = {{true, false}, {false, true}, {true, true}};
  for (const Case& c : cases) {
    for (double k1 : {-0.12, 0.1}) {
      const DistortionParams truth = makeParams(1, k1, 0.02, 1, 0, 0);
      EdgeList edges = bentEdges(truth, c.horizontal, c.vertical);
      MeasuredCameraDistortion model;
      QUtils::ErrorChain result;
      const double bent = edgeStraightnessError(model, edges, DistortionParams());
      fitEdgeModel(model, result, edges);
      EXPECT_FALSE(result.isError());
      const DistortionParams fitted = model.params;
      EXPECT_EQ(fitted.k0, 1.0);
      EXPECT_EQ(fitted.squeeze, 1.0);
      EXPECT_EQ(fitted.lambda_x, 0.0);
      EXPECT_EQ(fitted.lambda_y, 0.0);
      EXPECT_NEAR(fitted.k1, k1, 2e-3) << c.horizontal << c.vertical << " " << k1;
      EXPECT_LT(edgeStraightnessError(model, edges, fitted), bent * 0.01);
      edges.release();
    }
  }
}

TEST(ModelFits, EdgeFitWithoutFiniteErrorKeepsTheStart) {
  EdgeList edges;
  edges.allocate(1);
  for (double x : {0.1, 0.2, std::nan("")}) {
    append(edges.data[0], DVector2(x, 0.3));
  }
  const DistortionParams start = makeParams(1, 0.01, 0, 1, 0, 0);
  MeasuredCameraDistortion model;
  model.params = start;
  QUtils::ErrorChain result;
  fitEdgeModel(model, result, edges);
  ASSERT_TRUE(result.isError());
  EXPECT_EQ(result.getErrorCode(0), LENS_FIT_NOT_FINITE);
  char text[256];
  result.getErrorMessages(text, sizeof text);
  EXPECT_NE(std::string(text).find("The fit did not reach a finite error"), std::string::npos) << text;
  EXPECT_NE(std::string(text).find("fitEdgeModel"), std::string::npos) << text;
  EXPECT_TRUE(sameBits(model.params, start));
  edges.release();
}

TEST(ModelFits, TraceOnlyWhenVerbose) {
  const GridPointTable points = gridFrom(makeParams(1, 0.05, 0, 1, 0, 0), 2, 2);
  MeasuredCameraDistortion model;
  QUtils::ErrorChain result;
  testing::internal::CaptureStdout();
  fitDistortionModel(model, result, points, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  model.params = DistortionParams();
  model.setVerbose(true);
  testing::internal::CaptureStdout();
  fitDistortionModel(model, result, points, true);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("error at default params: ", 0), 0u) << out;
  EXPECT_NE(out.find("landed on ("), std::string::npos) << out;
}

TEST(ModelFits, GradientFitterLowersTheError) {
  const GridPointTable points = gridFrom(makeParams(0.97, 0.06, -0.02, 1.0, 0.0, 0.0));
  MeasuredCameraDistortion model;
  const DistortionParams fixedStart = makeParams(0.96273, 0.054563, -0.017363, 0.999915, 3e-5, -4.4e-5);
  const double before = gridPointsError(model, points, fixedStart);
  model.params = DistortionParams();
  fitDistortionModelGradient(model, points);
  const DistortionParams fitted = model.params;
  EXPECT_LE(gridPointsError(model, points, fitted), before);
  MeasuredCameraDistortion again;
  fitDistortionModelGradient(again, points);
  EXPECT_TRUE(sameBits(again.params, fitted));
}

std::vector<uint64_t> bitsOf(const DistortionParams& p) {
  std::vector<uint64_t> bits(6);
  std::memcpy(bits.data(), &p.k0, sizeof(double) * 6);
  return bits;
}

// Fits whose simplex has converged by its 440th iteration keep the result those 440 iterations
// have always given, to the bit.
TEST(ModelFits, FitsConvergedByTheFirstIterationsKeepTheirResults) {
  enum Fitter { kRadial, kEdges, kMeasuredFixedK0 };
  struct Case {
    Fitter fitter;
    DistortionParams truth;
    std::vector<uint64_t> bits;
  };
  const Case cases[] = {
      {kRadial, makeParams(1.0 - 0.05 * 0.15, -0.15, -0.03, 1, 0, 0),
       {0x3fefc28f5c28f5bcull, 0xbfc3333333333013ull, 0xbf9eb851eb859268ull, 0x3ff0000000000000ull, 0, 0}},
      {kRadial, makeParams(1.0 + 0.05 * 0.04, 0.04, 0.03, 1, 0, 0),
       {0x3ff0083126e978d4ull, 0x3fa47ae147ae1869ull, 0x3f9eb851eb84efd1ull, 0x3ff0000000000000ull, 0, 0}},
      {kEdges, makeParams(1, -0.12, 0.02, 1, 0, 0),
       {0x3ff0000000000000ull, 0xbfbeb851eb851f28ull, 0x3f947ae147ae1614ull, 0x3ff0000000000000ull, 0, 0}},
      {kEdges, makeParams(1, 0.1, 0.02, 1, 0, 0),
       {0x3ff0000000000000ull, 0x3fb9999999999881ull, 0x3f947ae147ae19f1ull, 0x3ff0000000000000ull, 0, 0}},
      {kMeasuredFixedK0, makeParams(1.0, 0.05, -0.01, 1, 0, 0),
       {0x3ff0000000000000ull, 0x3fa9999999999999ull, 0xbf847ae147ae1416ull, 0x3ff0000000000000ull, 0, 0}},
  };
  for (const Case& c : cases) {
    MeasuredCameraDistortion model;
    QUtils::ErrorChain result;
    if (c.fitter == kEdges) {
      EdgeList edges = bentEdges(c.truth, true, true);
      fitEdgeModel(model, result, edges);
      edges.release();
    } else if (c.fitter == kRadial) {
      fitDistortionModel(model, result, gridFrom(c.truth), true);
    } else {
      fitMeasuredDistortion(model, gridFrom(c.truth), true, true);
    }
    EXPECT_EQ(bitsOf(model.params), c.bits) << int(c.fitter) << " k1 " << c.truth.k1;
  }
}

// The fit's objective, its residuals for Eigen's Levenberg-Marquardt: ideal less mapped, x and y of
// every point that counts.
struct GridResiduals {
  const GridPointTable* points;
  MeasuredCameraDistortion* model;  // for the grid bounds
  int count;
  int inputs() const { return 6; }
  int values() const { return 2 * count; }
  bool counts(const GridPoint& g) const {
    return !(g.gridX == model->minGridX || g.gridX == model->maxGridX || g.gridY == model->minGridY ||
             g.gridY == model->maxGridY);
  }
  static DistortionParams params(const Eigen::VectorXd& x) { return makeParams(x[0], x[1], x[2], x[3], x[4], x[5]); }
  int operator()(const Eigen::VectorXd& x, Eigen::VectorXd& r) const {
    int j = 0;
    for (int i = 0; i < points->count; ++i) {
      const GridPoint& g = (*points)[i];
      if (!counts(g)) continue;
      const DVector2 m = MeasuredCameraDistortion::mapNormalized(g.measured, params(x));
      r[j++] = g.ideal.x - m.x;
      r[j++] = g.ideal.y - m.y;
    }
    return 0;
  }
  int df(const Eigen::VectorXd& x, Eigen::MatrixXd& jacobian) const {
    const double k1 = x[1], k2 = x[2], squeeze = x[3], lx = x[4], ly = x[5];
    int j = 0;
    for (int i = 0; i < points->count; ++i) {
      const GridPoint& g = (*points)[i];
      if (!counts(g)) continue;
      const double u = g.measured.x, v = g.measured.y, uu = u * u, vv = v * v, w2 = (uu + vv) * (uu + vv);
      const double radialX = (1 + lx) * vv + uu, radialY = uu + (1 + ly) * vv;
      const double dx[6] = {u, u * radialX, u * w2, 0, u * k1 * vv, 0};
      const double dy[6] = {v, v * squeeze * radialY, v * squeeze * w2, v * (k1 * radialY + k2 * w2), 0, v * squeeze * k1 * vv};
      for (int k = 0; k < 6; ++k) {
        jacobian(j, k) = -dx[k];
        jacobian(j + 1, k) = -dy[k];
      }
      j += 2;
    }
    return 0;
  }
};

// The minimum of the grid-point error near `start`, by Levenberg-Marquardt to the last digits.
DistortionParams referenceMinimum(MeasuredCameraDistortion& model, const GridPointTable& points,
                                  const DistortionParams& start) {
  GridResiduals f{&points, &model, 0};
  for (int i = 0; i < points.count; ++i) f.count += f.counts(points[i]);
  Eigen::VectorXd x(6);
  x << start.k0, start.k1, start.k2, start.squeeze, start.lambda_x, start.lambda_y;
  Eigen::LevenbergMarquardt<GridResiduals> lm(f);
  lm.parameters.ftol = lm.parameters.xtol = 1e-15;
  lm.parameters.maxfev = 20000;
  lm.minimize(x);
  return GridResiduals::params(x);
}

// What a detection finds on a photo of a 36 x 24-cell chart that fills the frame through `lens`
// (its distortion centred `offset` pixels from the frame's centre): the intersections inside the
// frame, their positions moved by a Gaussian noise of `sigma` pixels, normalised as the analysis
// does.
GridPointTable detectedChart(const DistortionParams& lens, int width, int height, double sigma, DVector2 offset,
                             uint32_t seed) {
  const double cx = (width - 1) * 0.5, cy = (height - 1) * 0.5, r = std::hypot(cx, cy);
  MeasuredCameraDistortion m = normalisedModel(lens);
  m.center = DVector2(offset.x / r, offset.y / r);
  std::mt19937 random(seed);
  auto gaussian = [&] {
    const double a = (random() + 0.5) / 4294967296.0, b = random() / 4294967296.0;
    return sigma / r * std::sqrt(-2.0 * std::log(a)) * std::cos(2.0 * M_PI * b);
  };
  const double pitch = cx / r / 18.0;
  GridPointTable points;
  for (int j = -12; j <= 12; ++j)
    for (int i = -18; i <= 18; ++i) {
      GridPoint g;
      g.gridX = i;
      g.gridY = j;
      g.ideal = DVector2(i * pitch, j * pitch);
      const DVector2 p = m.correctedToPhoto(g.ideal);
      if (std::fabs(p.x) > cx / r || std::fabs(p.y) > cy / r) continue;
      g.measured = DVector2(p.x + gaussian(), p.y + gaussian());
      append(points, g);
    }
  return points;
}

// Grid points with the noise of a real detection, of mustache, barrel and strong pincushion lenses,
// a squeezed one and a decentred one, on small photos and on 24 MP ones: the fit lands on the
// minimum of its error within 0.01 px, and where the lens has neither squeeze nor lambdas the fit
// finds none beyond what the noise leaves in that minimum.
TEST(ModelFits, FitLandsOnTheMinimumOfItsError) {
  struct Lens {
    const char* name;
    DistortionParams params;
    DVector2 offset;  // pixels on a 6000 px wide frame
  };
  const Lens lenses[] = {
      {"mustache", makeParams(1, 0.1, -0.07, 1, 0, 0), DVector2(0, 0)},
      {"barrel", makeParams(1, 0.08, 0, 1, 0, 0), DVector2(0, 0)},
      {"strong pincushion", makeParams(1, -0.2, 0.04, 1, 0, 0), DVector2(0, 0)},
      {"squeezed", makeParams(1, 0.06, -0.01, 1.02, 0.03, -0.03), DVector2(0, 0)},
      {"decentred", makeParams(1, 0.1, -0.03, 1, 0, 0), DVector2(24, -15)},
  };
  struct Frame {
    int width, height;
    double sigma;
  };
  const Frame frames[] = {{1500, 1000, 0.1}, {6000, 4000, 0.1}, {6000, 4000, 0.3}};
  for (const Frame& frame : frames)
    for (const Lens& lens : lenses) {
      const std::string what = std::string(lens.name) + " at " + std::to_string(frame.width) + " px, noise " +
                               std::to_string(frame.sigma) + " px";
      const double scale = frame.width / 6000.0;
      const GridPointTable points = detectedChart(lens.params, frame.width, frame.height, frame.sigma,
                                                  DVector2(lens.offset.x * scale, lens.offset.y * scale), 7);
      MeasuredCameraDistortion model;
      QUtils::ErrorChain result;
      fitDistortionModel(model, result, points, false);
      const DistortionParams fit = model.params;
      // The reference from the truth and from the fit; the lower one is the minimum.
      DistortionParams minimum = referenceMinimum(model, points, lens.params);
      const DistortionParams polished = referenceMinimum(model, points, fit);
      if (gridPointsError(model, points, polished) < gridPointsError(model, points, minimum)) minimum = polished;
      const double fitError = gridPointsError(model, points, fit), minError = gridPointsError(model, points, minimum);
      EXPECT_LE(fitError, minError * (1 + 1e-6)) << what;

      const double r = std::hypot((frame.width - 1) * 0.5, (frame.height - 1) * 0.5);
      double sum = 0;
      for (int i = 0; i < points.count; ++i) {
        const DVector2 a = MeasuredCameraDistortion::mapNormalized(points[i].measured, fit);
        const DVector2 b = MeasuredCameraDistortion::mapNormalized(points[i].measured, minimum);
        sum += (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y);
      }
      EXPECT_LE(std::sqrt(sum / points.count) * r, 0.01) << what;

      // Squeeze and lambdas: the minimum's, which the noise moves from the truth by little.
      const double* got = &fit.squeeze;
      const double* best = &minimum.squeeze;
      const double* truth = &lens.params.squeeze;
      const double noise = frame.width < 6000 ? 0.01 : 0.003;
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(got[k], best[k], 1e-4) << what << ", parameter " << 3 + k;
        if (lens.offset.x == 0) {
          EXPECT_NEAR(got[k], truth[k], noise) << what << ", parameter " << 3 + k;
        }
      }
    }
}

// The search on objectives of its own: smooth and curved, with kinks (where a simplex can shrink
// onto a point that is no minimum, and a new start around it moves on), not a number everywhere
// or on one side.
TEST(ModelFits, SimplexSearchConvergesWhereItCan) {
  const SimplexScatter all = {{1, 0, 0, 1, 0, 0}, {0.5, 0.5, 0.2, 0.1, 0.2, 0.2}};
  using Objective = double (*)(const DistortionParams&);
  struct Case {
    const char* what;
    Objective error;
    double floor;
    DistortionParams minimum;  // nan: none
    double tolerance;
  };
  const Case cases[] = {
      {"Rosenbrock",
       [](const DistortionParams& q) {
         const double* p = &q.k0;
         double s = 0;
         for (int i = 0; i < 5; ++i) s += 100 * std::pow(p[i + 1] - p[i] * p[i], 2) + std::pow(1 - p[i], 2);
         return s;
       },
       kSquaredErrorFloor, makeParams(1, 1, 1, 1, 1, 1), 1e-6},
      {"sum of distances",
       [](const DistortionParams& q) {
         const double* p = &q.k0;
         double s = 0;
         for (int i = 0; i < 6; ++i) s += std::fabs(p[i] - 0.1 * i) * (i + 1);
         return s;
       },
       kDistanceErrorFloor, makeParams(0, 0.1, 0.2, 0.3, 0.4, 0.5), 1e-6},
      {"not a number", [](const DistortionParams&) { return double(NAN); }, kSquaredErrorFloor,
       makeParams(NAN, 0, 0, 0, 0, 0), 0},
  };
  for (const Case& c : cases) {
    MeasuredCameraDistortion model;
    const SimplexOutcome outcome = simplexSearch(model, all, c.floor, c.error);
    EXPECT_TRUE(outcome.converged) << c.what;
    EXPECT_GE(outcome.iterations, 440) << c.what;
    EXPECT_LT(outcome.iterations, 20000) << c.what;
    if (std::isnan(c.minimum.k0)) {
      // Every step a shrink towards the start: the start, up to the last of its halvings.
      const DistortionParams start;
      EXPECT_EQ(outcome.iterations, 440) << c.what;
      for (int k = 0; k < 6; ++k) EXPECT_NEAR((&model.params.k0)[k], (&start.k0)[k], 1e-100) << c.what;
      continue;
    }
    EXPECT_FALSE(std::isnan(outcome.error)) << c.what;
    EXPECT_EQ(outcome.error, c.error(model.params)) << c.what;
    for (int k = 0; k < 6; ++k) EXPECT_NEAR((&model.params.k0)[k], (&c.minimum.k0)[k], c.tolerance) << c.what << " " << k;
  }
  // Not a number past k1 = 0.1, where the smallest error lies: a result with an error, on the
  // near side.
  MeasuredCameraDistortion walled;
  const SimplexOutcome w = simplexSearch(walled, all, kSquaredErrorFloor, [](const DistortionParams& q) {
    const double* p = &q.k0;
    const double centre[6] = {1, 0.2, 0, 1, 0, 0};
    double s = 0;
    for (int i = 0; i < 6; ++i) s += (p[i] - centre[i]) * (p[i] - centre[i]);
    return q.k1 > 0.1 ? NAN : s;
  });
  EXPECT_LT(w.error, 0.04 + 0.01);
  EXPECT_LE(walled.params.k1, 0.1);
  EXPECT_GT(walled.params.k1, 0.09);
  // A scatter that draws nothing, from a start off its centre: the simplex lies on one line.
  const SimplexScatter none = {{1, 0, 0, 1, 0, 0}, {-1, -1, -1, -1, -1, -1}};
  MeasuredCameraDistortion line;
  line.params = makeParams(1.5, 0.3, 0, 1, 0, 0);
  const SimplexOutcome l = simplexSearch(line, none, kSquaredErrorFloor, cases[0].error);
  EXPECT_TRUE(l.converged);
  EXPECT_EQ(l.restarts, 0);
  EXPECT_LE(l.error, cases[0].error(makeParams(1.5, 0.3, 0, 1, 0, 0)));
  // The kinks take new starts; a second search gives the same bits.
  MeasuredCameraDistortion first, second;
  const SimplexOutcome a = simplexSearch(first, all, kDistanceErrorFloor, cases[1].error);
  const SimplexOutcome b = simplexSearch(second, all, kDistanceErrorFloor, cases[1].error);
  EXPECT_GT(a.restarts, 0);
  EXPECT_EQ(a.iterations, b.iterations);
  EXPECT_TRUE(sameBits(first.params, second.params));
}

// Points on the grid's two axes only: lambda_x acts on none of them and squeeze and lambda_y on
// hardly any, so the search's simplex collapses again and again; it still ends, with an error no
// higher than where its first 440 iterations left it.
TEST(ModelFits, SearchOnDataThatLeaveParametersFreeEnds) {
  GridPointTable cross;
  const GridPointTable all = detectedChart(makeParams(1, 0.1, -0.05, 1, 0, 0), 1500, 1000, 0.3, DVector2(0, 0), 3);
  for (int i = 0; i < all.count; ++i)
    if (all[i].gridX == 0 || all[i].gridY == 0) append(cross, all[i]);
  const SimplexScatter scatter = {{1, 0, 0, 1, 0, 0}, {0.5, 0.5, 0.2, 0.1, 0.2, 0.2}};
  MeasuredCameraDistortion model;
  model.skipOuterGridLines = false;
  auto error = [&](const DistortionParams& p) { return gridPointsError(model, cross, p); };
  const SimplexOutcome outcome = simplexSearch(model, scatter, kSquaredErrorFloor, error);
  EXPECT_LE(outcome.iterations, 20000);
  EXPECT_GT(outcome.restarts, 0);
  EXPECT_EQ(outcome.error, error(model.params));
  EXPECT_LT(outcome.error, 1e-3);
}

}  // namespace
