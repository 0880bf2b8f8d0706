// Fits of the distortion model: a deterministic downhill simplex over grid points or traced
// edges (fixed generator seed, 440 iterations, then on until converged), and a gradient-descent
// fitter over grid points.
#pragma once

#include <cstdint>
#include <functional>

#include "lensengine/distortionmodel.h"
#include "qutils/dvector2.h"
#include "qutils/errorchain.h"
#include "qutils/refbuffer.h"
#include "qutils/table.h"

// One grid intersection, in normalised coordinates.
struct GridPoint {
  int32_t gridX, gridY;  // (0, 0) is the grid's central point
  QUtils::DVector2 measured;
  QUtils::DVector2 ideal;
};

using GridPointTable = QUtils::Table<GridPoint>;
using EdgePoints = QUtils::Table<QUtils::DVector2>;
using EdgeList = QUtils::RefBuffer<EdgePoints>;

namespace QUtils {

class ErrorAccumulationFunction {
 public:
  virtual ~ErrorAccumulationFunction() = default;
  virtual void reset() = 0;
  virtual void add(const DVector2& expected, const DVector2& got) = 0;
  virtual double total() = 0;
};

class EAFSumSquaredDistances final : public ErrorAccumulationFunction {
 public:
  double sum = 0.0;

  void reset() override { sum = 0.0; }
  void add(const DVector2& expected, const DVector2& got) override {
    sum += (expected.x - got.x) * (expected.x - got.x) + (expected.y - got.y) * (expected.y - got.y);
  }
  double total() override { return sum; }
};

}  // namespace QUtils

// The start generator of the simplex fits: a 48-bit state advanced through the sine.
class FitGenerator {
 public:
  static constexpr uint64_t kSeed = 0xCBA8B5D0EFBull;
  uint64_t state = kSeed;

  // Advances the state; returns u in [0, 1), rounded to single precision.
  double draw();
  // centre + halfWidth ((u - 1) + u).
  double around(double centre, double halfWidth) { const double u = draw(); return centre + halfWidth * ((u - 1.0) + u); }
};

// The downhill simplex of the fits. Vertex 0 is the model's params; vertices 1 to 6 draw each
// parameter around its centre (a half-width below 0 fixes it there), in DistortionParams order.
struct SimplexScatter {
  double centre[6];
  double halfWidth[6];
};

// Errors that spread by no more than this, at the least, have settled: the rounding of data that
// the model fits exactly (a distance of 1e-10 in normalised units), squared or not.
constexpr double kSquaredErrorFloor = 1e-20, kDistanceErrorFloor = 1e-10;

struct SimplexOutcome {
  double error;  // of the result
  int iterations;
  int restarts;  // new starts around the best vertex
  bool converged;
};

// 440 iterations, then on until the simplex has converged: its parameters spread by no more than
// 1e-8 and its errors by no more than 1e-9 of the best (or errorFloor), and a new start around its
// best vertex gained nothing; a simplex that has shrunk so by its 440th iteration stops there. A
// simplex that collapses before its errors settle starts again too. At most 10 new starts and
// 20 000 iterations. Leaves the result in the model's params: the last iteration's centroid, or,
// past the 440th iteration, the best vertex where that is better. Deterministic.
SimplexOutcome simplexSearch(QUtils::MeasuredCameraDistortion& model, const SimplexScatter& scatter, double errorFloor,
                             const std::function<double(const DistortionParams&)>& errorOf);

// Sum of squared distances between the ideal points and the measured points mapped with the
// candidate, skipping the outermost grid lines while the model's skipOuterGridLines is set.
// Leaves the candidate in the model's params.
double gridPointsError(QUtils::MeasuredCameraDistortion& model, const GridPointTable& points,
                       const DistortionParams& candidate);
// Sum of the edges' residuals after mapping their points with the candidate. Leaves the
// candidate in the model's params.
double edgeStraightnessError(QUtils::MeasuredCameraDistortion& model, const EdgeList& edges,
                             const DistortionParams& candidate);

// All six parameters, or k0, k1, k2 only with radialOnly. Sets the model's grid bounds first.
// Always success.
void fitDistortionModel(QUtils::MeasuredCameraDistortion& model, QUtils::ErrorChain& result,
                        const GridPointTable& points, bool radialOnly);
// k1 and k2 only. Code 29 (start parameters kept) when the final error is not finite.
void fitEdgeModel(QUtils::MeasuredCameraDistortion& model, QUtils::ErrorChain& result, const EdgeList& edges);
// Over points read from a measured-distortion file; uses the model's grid bounds as they are.
void fitMeasuredDistortion(QUtils::MeasuredCameraDistortion& model, const GridPointTable& points, bool fixK0,
                           bool radialOnly);
// Two gradient-descent passes over the grid points, from the model's parameters and from a fixed
// start; the second pass's result is left in the model.
void fitDistortionModelGradient(QUtils::MeasuredCameraDistortion& model, const GridPointTable& points);
