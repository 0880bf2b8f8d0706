// ctest-labels: lensengine
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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

// Six free parameters do not settle fully in 440 iterations: compare the mappings.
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

}  // namespace
