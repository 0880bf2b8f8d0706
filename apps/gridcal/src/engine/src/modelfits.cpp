#include "lensengine/modelfits.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "lensengine/edge.h"
#include "lensengine/lenserrors.h"

using QUtils::DVector2;
using QUtils::MeasuredCameraDistortion;

double FitGenerator::draw() {
  const uint64_t t = state * 0x5DEECE66Dull + 11u;
  const double d = static_cast<double>(static_cast<int64_t>(t) >> 16);
  const double s = std::sin(d);
  uint64_t bits;
  std::memcpy(&bits, &s, sizeof bits);
  state = (t + (bits >> 32)) & ((uint64_t(1) << 48) - 1);
  return static_cast<float>(static_cast<double>(state >> 18) * (1.0 / 1073741824.0));
}

namespace {

constexpr int kParams = 6, kVertices = 7;
// The search's fixed first part; a simplex that has converged by then keeps its result.
constexpr int kFirstIterations = 440;
// Converged: no parameter spreads over more than kParamSpread across the vertices (in normalised
// units: 1e-8 of the half diagonal, under 1e-4 px on a 24 MP photo) and the errors spread by no
// more than kErrorSpread of the best one or the search's error floor.
constexpr double kParamSpread = 1e-8, kErrorSpread = 1e-9;
// Collapsed: the vertices no longer span the drawn parameters (a pivot of a Gram-Schmidt of their
// edges below this share of the first); the simplex over a photo's grid points stays above 1e-6.
constexpr double kCollapsed = 1e-10;
// No photo's fit comes near these; they bound a search that cannot settle, on data that leave
// parameters free.
constexpr int kIterationCap = 20000, kRestartCap = 10;

struct Vertex {
  double p[kParams];
  double error;
};

DistortionParams toParams(const double* p) {
  DistortionParams out;
  out.k0 = p[0];
  out.k1 = p[1];
  out.k2 = p[2];
  out.squeeze = p[3];
  out.lambda_x = p[4];
  out.lambda_y = p[5];
  return out;
}

void fromParams(const DistortionParams& in, double* p) {
  p[0] = in.k0;
  p[1] = in.k1;
  p[2] = in.k2;
  p[3] = in.squeeze;
  p[4] = in.lambda_x;
  p[5] = in.lambda_y;
}

// The drawn parameters, in order.
struct Drawn {
  int index[kParams];
  int count = 0;
};

Drawn drawnParams(const SimplexScatter& scatter) {
  Drawn d;
  for (int k = 0; k < kParams; ++k)
    if (scatter.halfWidth[k] >= 0) d.index[d.count++] = k;
  return d;
}

// No parameter spreads over more than kParamSpread across the vertices.
bool paramsSettled(const Vertex* simplex) {
  for (int k = 0; k < kParams; ++k) {
    double low = simplex[0].p[k], high = low;
    for (int i = 1; i < kVertices; ++i) {
      low = std::min(low, simplex[i].p[k]);
      high = std::max(high, simplex[i].p[k]);
    }
    if (!(high - low <= kParamSpread)) return false;
  }
  return true;
}

// What a better error must gain on `error` to count.
double noticeable(double error, double errorFloor) { return kErrorSpread * std::fabs(error) + errorFloor; }

// The errors of the sorted simplex spread by no more than noticeable(best). An error that is not
// a number spreads by nothing that more steps could lessen.
bool errorsSettled(const Vertex* simplex, double errorFloor) {
  const double best = simplex[0].error, worst = simplex[kVertices - 1].error;
  return !(worst - best > noticeable(best, errorFloor));
}

// The edges from vertex 0 in the drawn parameters, by Gram-Schmidt with the longest remaining edge
// first: true when a pivot falls below kCollapsed of the first.
bool collapsed(const Vertex* simplex, const Drawn& drawn) {
  double edge[kVertices - 1][kParams];
  bool used[kVertices - 1] = {};
  for (int i = 1; i < kVertices; ++i)
    for (int j = 0; j < drawn.count; ++j) edge[i - 1][j] = simplex[i].p[drawn.index[j]] - simplex[0].p[drawn.index[j]];
  auto squaredLength = [&](const double* e) {
    double s = 0.0;
    for (int j = 0; j < drawn.count; ++j) s += e[j] * e[j];
    return s;
  };
  double first = 0.0;
  for (int r = 0; r < drawn.count; ++r) {
    int pivot = 0;
    double longest = -1.0;
    for (int i = 0; i < kVertices - 1; ++i) {
      const double length = used[i] ? -1.0 : squaredLength(edge[i]);
      if (length > longest) {
        longest = length;
        pivot = i;
      }
    }
    if (r == 0) first = longest;
    if (!(longest > kCollapsed * kCollapsed * first)) return true;
    used[pivot] = true;
    for (int i = 0; i < kVertices - 1; ++i) {
      if (used[i]) continue;
      double dot = 0.0;
      for (int j = 0; j < drawn.count; ++j) dot += edge[i][j] * edge[pivot][j];
      const double f = dot / longest;
      for (int j = 0; j < drawn.count; ++j) edge[i][j] -= f * edge[pivot][j];
    }
  }
  return false;
}

// A new simplex around the best vertex (vertex 0 of the sorted simplex): a step along each drawn
// parameter, then the opposite steps and half steps while vertices remain; the other parameters
// keep the best vertex's values. A step is the simplex's extent in that parameter, and at least a
// thousandth of the draw's half-width.
template <class Evaluate>
void restartAroundBest(Vertex* simplex, const Drawn& drawn, const SimplexScatter& scatter, Evaluate evaluate) {
  double step[kParams] = {};
  for (int j = 0; j < drawn.count; ++j) {
    const int k = drawn.index[j];
    double extent = 0.0;
    for (int i = 1; i < kVertices; ++i) extent = std::max(extent, std::fabs(simplex[i].p[k] - simplex[0].p[k]));
    const double least = 1e-3 * scatter.halfWidth[k];
    step[k] = extent > least && std::isfinite(extent) ? extent : least;
  }
  const double factors[] = {1.0, -1.0, 0.5, -0.5, 0.25, -0.25};
  for (int i = 1; i < kVertices; ++i) {
    const int k = drawn.index[(i - 1) % drawn.count];
    simplex[i] = simplex[0];
    simplex[i].p[k] += factors[(i - 1) / drawn.count] * step[k];
    evaluate(simplex[i]);
  }
}

// k0 1 +- 0.5, k1 0 +- 0.5, k2 0 +- 0.2, squeeze 1 +- 0.1, lambdas 0 +- 0.2.
SimplexScatter gridScatter(bool fixK0, bool radialOnly) {
  SimplexScatter s = {{1.0, 0.0, 0.0, 1.0, 0.0, 0.0}, {0.5, 0.5, 0.2, 0.1, 0.2, 0.2}};
  if (fixK0) s.halfWidth[0] = -1;
  if (radialOnly) s.halfWidth[3] = s.halfWidth[4] = s.halfWidth[5] = -1;
  return s;
}

}  // namespace

// Past the first iterations, a simplex that has shrunk to a point, or has collapsed before its
// errors settled, starts again around its best vertex: a simplex can shrink onto a point that is
// no minimum. The search has converged when a shrunk simplex's last new start gained nothing
// noticeable (or it draws no parameter to start again with); a collapsed one whose last start
// gained nothing cannot leave its best vertex.
SimplexOutcome simplexSearch(MeasuredCameraDistortion& model, const SimplexScatter& scatter, double errorFloor,
                             const std::function<double(const DistortionParams&)>& errorOf) {
  auto evaluate = [&](Vertex& v) { v.error = errorOf(toParams(v.p)); };
  Vertex simplex[kVertices];
  fromParams(model.params, simplex[0].p);
  evaluate(simplex[0]);
  model.traceFit("error at default params: %.10lf\n", simplex[0].error);
  FitGenerator generator;
  for (int i = 1; i < kVertices; ++i) {
    for (int k = 0; k < kParams; ++k) {
      const double drawn = generator.around(scatter.centre[k], scatter.halfWidth[k] < 0 ? 0.0 : scatter.halfWidth[k]);
      simplex[i].p[k] = scatter.halfWidth[k] < 0 ? scatter.centre[k] : drawn;
    }
    evaluate(simplex[i]);
  }
  const Drawn drawn = drawnParams(scatter);

  auto sort = [&] {
    for (int i = 0; i < kVertices - 1; ++i) {
      int best = i;
      for (int j = i + 1; j < kVertices; ++j)
        if (simplex[j].error < simplex[best].error) best = j;
      if (best != i) {
        const Vertex swap = simplex[i];
        simplex[i] = simplex[best];
        simplex[best] = swap;
      }
    }
  };
  Vertex centroid{};
  bool converged = false;
  double restartedFrom = 0.0;  // the best error at the last new start
  int iteration = 0, restarts = 0;
  for (;; ++iteration) {
    sort();
    if (iteration >= kFirstIterations) {
      const bool settled = errorsSettled(simplex, errorFloor);
      const bool shrunk = settled && paramsSettled(simplex);
      const bool gained = restarts == 0 || simplex[0].error < restartedFrom - noticeable(restartedFrom, errorFloor);
      if (shrunk && (iteration == kFirstIterations || !gained || drawn.count == 0)) {
        converged = true;
        break;
      }
      if (iteration >= kIterationCap) break;
      if (shrunk || (!settled && collapsed(simplex, drawn))) {
        if (!gained || restarts == kRestartCap) {
          converged = shrunk;
          break;
        }
        restartedFrom = simplex[0].error;
        restartAroundBest(simplex, drawn, scatter, evaluate);
        ++restarts;
        sort();
      }
    }
    for (int k = 0; k < kParams; ++k) {
      double sum = 0.0;
      for (int i = 0; i < kVertices - 1; ++i) sum += simplex[i].p[k];
      centroid.p[k] = sum * (1.0 / 6.0);
    }
    const double e0 = simplex[0].error, e5 = simplex[5].error, e6 = simplex[6].error;
    Vertex& worst = simplex[6];
    Vertex reflected;
    for (int k = 0; k < kParams; ++k) reflected.p[k] = centroid.p[k] + (centroid.p[k] - worst.p[k]);
    evaluate(reflected);
    const double er = reflected.error;
    bool shrink = false;
    if (e0 <= er && er < e5) {
      worst = reflected;
    } else if (er < e0) {
      Vertex expanded;
      for (int k = 0; k < kParams; ++k) expanded.p[k] = centroid.p[k] + 2.0 * (centroid.p[k] - worst.p[k]);
      evaluate(expanded);
      worst = expanded.error < er ? expanded : reflected;
    } else if (er >= e5) {
      Vertex contracted;
      for (int k = 0; k < kParams; ++k) contracted.p[k] = worst.p[k] + 0.5 * (centroid.p[k] - worst.p[k]);
      evaluate(contracted);
      if (contracted.error < e6)
        worst = contracted;
      else
        shrink = true;
    } else {
      shrink = true;  // the reflected error is not a number
    }
    if (shrink) {
      for (int i = 1; i < kVertices; ++i) {
        for (int k = 0; k < kParams; ++k) simplex[i].p[k] = simplex[0].p[k] + 0.5 * (simplex[i].p[k] - simplex[0].p[k]);
        evaluate(simplex[i]);
      }
    }
  }

  DistortionParams result = toParams(centroid.p);
  double error = errorOf(result);
  const bool bestIsBetter = simplex[0].error < error || (std::isnan(error) && !std::isnan(simplex[0].error));
  if (iteration > kFirstIterations && bestIsBetter) {
    result = toParams(simplex[0].p);
    error = errorOf(result);
  }
  model.traceFit("landed on (%8.5lf, %8.5lf, %8.5lf, %8.5lf, %8.5lf, %8.5lf), error = %.10lf\n", result.k0, result.k1,
                 result.k2, result.squeeze, result.lambda_x, result.lambda_y, error);
  model.params = result;
  return SimplexOutcome{error, iteration, restarts, converged};
}

double gridPointsError(MeasuredCameraDistortion& model, const GridPointTable& points, const DistortionParams& candidate) {
  model.params = candidate;
  QUtils::EAFSumSquaredDistances accumulator;
  accumulator.sum = 0.0;
  const bool skip = model.skipOuterGridLines;
  for (int i = 0; i < points.count; ++i) {
    const GridPoint& g = points[i];
    if (skip && (g.gridX == model.minGridX || g.gridX == model.maxGridX || g.gridY == model.minGridY ||
                 g.gridY == model.maxGridY))
      continue;
    accumulator.add(g.ideal, MeasuredCameraDistortion::mapNormalized(g.measured, candidate));
  }
  return accumulator.total();
}

double edgeStraightnessError(MeasuredCameraDistortion& model, const EdgeList& edges, const DistortionParams& candidate) {
  model.params = candidate;
  model.traceFit("%s\n", "-------------------------------------------------------------------------------------------------");
  double total = 0.0;
  for (int i = 0; i < edges.count; ++i) {
    Edge edge;
    const EdgePoints& points = edges.data[i];
    for (int k = 0; k < points.count; ++k) edge.addPoint(MeasuredCameraDistortion::mapNormalized(points[k], candidate), false);
    edge.fit(true);
    total += edge.residual;
  }
  return total;
}

void fitDistortionModel(MeasuredCameraDistortion& model, QUtils::ErrorChain& result, const GridPointTable& points,
                        bool radialOnly) {
  model.minGridX = model.minGridY = 9999;
  model.maxGridX = model.maxGridY = -9999;
  if (model.skipOuterGridLines) {
    for (int i = 0; i < points.count; ++i) {
      const GridPoint& g = points[i];
      if (g.gridX < model.minGridX) model.minGridX = g.gridX;
      if (g.gridX > model.maxGridX) model.maxGridX = g.gridX;
      if (g.gridY < model.minGridY) model.minGridY = g.gridY;
      if (g.gridY > model.maxGridY) model.maxGridY = g.gridY;
    }
  }
  simplexSearch(model, gridScatter(false, radialOnly), kSquaredErrorFloor,
                [&](const DistortionParams& p) { return gridPointsError(model, points, p); });
  result = QUtils::ErrorChain();
}

void fitMeasuredDistortion(MeasuredCameraDistortion& model, const GridPointTable& points, bool fixK0, bool radialOnly) {
  simplexSearch(model, gridScatter(fixK0, radialOnly), kSquaredErrorFloor,
                [&](const DistortionParams& p) { return gridPointsError(model, points, p); });
}

void fitEdgeModel(MeasuredCameraDistortion& model, QUtils::ErrorChain& result, const EdgeList& edges) {
  const DistortionParams start = model.params;
  const SimplexScatter scatter = {{1.0, 0.0, 0.0, 1.0, 0.0, 0.0}, {-1, 0.5, 0.2, -1, -1, -1}};
  const double error =
      simplexSearch(model, scatter, kDistanceErrorFloor,
                    [&](const DistortionParams& p) { return edgeStraightnessError(model, edges, p); })
          .error;
  if (std::isfinite(error)) {
    result = QUtils::ErrorChain();
  } else {
    model.params = start;
    makeErrorFromCode(result, "fitEdgeModel", LENS_FIT_NOT_FINITE);
  }
}

namespace {

// One descent from `start`: forward-difference gradient, rate 0.001 for 10 steps then 0.003,
// stopping when a step raises the error.
void gradientPass(MeasuredCameraDistortion& model, const GridPointTable& points, const DistortionParams& start) {
  double p[kParams];
  fromParams(start, p);
  double error = gridPointsError(model, points, start);
  model.traceFit("error at default params: %.10lf\n", error);
  model.traceFit("starting from (%9.6lf, %9.6lf, %9.6lf, %9.6lf, %9.6lf, %9.6lf) -> ", p[0], p[1], p[2], p[3], p[4], p[5]);
  for (int step = 0; step < 700; ++step) {
    double gradient[kParams];
    for (int k = 0; k < kParams; ++k) {
      double q[kParams];
      std::memcpy(q, p, sizeof q);
      q[k] += 1e-5;
      gradient[k] = (gridPointsError(model, points, toParams(q)) - error) / 1e-5;
    }
    const double rate = step < 10 ? 0.001 : 0.003;
    double moved[kParams];
    for (int k = 0; k < kParams; ++k) moved[k] = p[k] - rate * gradient[k];
    const double movedError = gridPointsError(model, points, toParams(moved));
    if (movedError > error) break;
    std::memcpy(p, moved, sizeof p);
    error = movedError;
  }
  model.traceFit("landed on (%9.6lf, %9.6lf, %9.6lf, %9.6lf, %9.6lf, %9.6lf), error = %.10lf\n", p[0], p[1], p[2], p[3],
                 p[4], p[5], error);
  model.params = toParams(p);
}

}  // namespace

void fitDistortionModelGradient(MeasuredCameraDistortion& model, const GridPointTable& points) {
  gradientPass(model, points, model.params);
  const double fixedStart[kParams] = {0.96273, 0.054563, -0.017363, 0.999915, 3e-5, -4.4e-5};
  gradientPass(model, points, toParams(fixedStart));
}
