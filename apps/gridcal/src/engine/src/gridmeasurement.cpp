/*
 * Judges how a photographed grid of intersections sits in its image and works out where each
 * intersection would ideally lie. processPoints loads the measured positions into an array indexed
 * by grid coordinates, then derives the mean pitch, on which the later scale and centring figures
 * depend. Four measures are tested in turn, and the first one over its threshold ends the run with
 * an error. If they pass, line fits of the local scale, together with the pitch and the two axis
 * angles, give each point its ideal position.
 */
#include "lensengine/gridmeasurement.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "lensengine/errorthresholds.h"
#include "lensengine/lenserrors.h"
#include "qutils/table.h"

namespace {

using QUtils::DVector2;

const char* const kProcess = "<unnamed>::processPoints";
constexpr double kPi = 3.1415927410125732;  // pi in single precision

double distance(const DVector2& a, const DVector2& b) { return std::hypot(b.x - a.x, b.y - a.y); }

// The measured positions as a (2X + 1) x (2Y + 1) array.
class GridArray {
 public:
  // X and Y must be the largest absolute indices in the table, since at() does no range check. An
  // index pair with no point stays at (0, 0), and a later duplicate overwrites an earlier one.
  GridArray(const GridPointTable& points, int X, int Y)
      : X_(X), Y_(Y), cells_(size_t(2 * X + 1) * size_t(2 * Y + 1), DVector2(0.0, 0.0)) {
    for (int i = 0; i < points.count; ++i) at(points[i].gridX, points[i].gridY) = points[i].measured;
  }
  // Row-major with the indices shifted to start at zero: for X = 2, Y = 1, at(-2, -1) is cell 0
  // and at(0, 0) is cell 5 * 1 + 2 = 7.
  DVector2& at(int gx, int gy) { return cells_[size_t(2 * X_ + 1) * size_t(gy + Y_) + size_t(gx + X_)]; }

 private:
  int X_, Y_;
  std::vector<DVector2> cells_;
};

// The mean of the two middle angles (radians) of the vectors, in degrees.
double medianAngle(std::vector<double>& angles) {
  // Sorts the caller's vector in place. It needs an even count of at least two, which the callers
  // get by skipping index 0 between -X and X.
  QUtils::sortDoubles(angles.data(), int(angles.size()));
  const size_t n = angles.size();
  return (angles[n / 2 - 1] + angles[n / 2]) * 0.5 / kPi * 180.0;
}

QUtils::ErrorChain fail(int code) {
  QUtils::ErrorChain e;
  return makeErrorFromCode(e, kProcess, code);
}

}  // namespace

void fitLine(const double* xs, const double* ys, int n, double& intercept, double& slope) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (int i = 0; i < n; ++i) {
    sx += xs[i];
    sy += ys[i];
    sxx += xs[i] * xs[i];
    sxy += xs[i] * ys[i];
  }
  const double den = n * sxx - sx * sx;
  // The denominator vanishes when the xs are all equal or n is below two; the result is then a
  // flat line through the first y, or zero when there are no samples.
  if (std::fabs(den) < 1e-9) {
    slope = 0.0;
    intercept = n > 0 ? ys[0] : 0.0;
    return;
  }
  intercept = (sxx * sy - sx * sxy) / den;
  slope = (n * sxy - sx * sy) / den;
}

const GridPoint* findGridPoint(const GridPointTable& points, int gx, int gy) {
  for (int i = 0; i < points.count; ++i)
    if (points[i].gridX == gx && points[i].gridY == gy) return &points[i];
  return nullptr;
}

// Each measure is stored before its test, so after a failure the caller can read the offending
// value, but later measures and the ideal positions are not written.
QUtils::ErrorChain processPoints(const Gray8bit& image, float measurements[4], GridPointTable& points) {
  const ErrorThresholds et = errorThresholds();
  int X = 0, Y = 0;
  for (int i = 0; i < points.count; ++i) {
    X = std::max(X, std::abs(points[i].gridX));
    Y = std::max(Y, std::abs(points[i].gridY));
  }
  // The measures need the nine central points and at least one pitch each way.
  if (X < 1 || Y < 1) {
    QUtils::ErrorChain e;
    return makeErrorFromCode(e, kProcess, LENS_UNDETECTED_INTERSECTIONS, 9, points.count);
  }
  GridArray grid(points, X, Y);

  double sum = 0.0;
  int summed = 0;
  // Each cell adds the two edges that start at its lowest corner, so X = Y = 1 averages 8 lengths.
  for (int gy = -Y; gy < Y; ++gy)
    for (int gx = -X; gx < X; ++gx) {
      sum += distance(grid.at(gx, gy), grid.at(gx + 1, gy)) + distance(grid.at(gx, gy), grid.at(gx, gy + 1));
      summed += 2;
    }
  const double a = sum / summed;

  const DVector2 imageCentre((image.width - 1) * 0.5, (image.height - 1) * 0.5);
  // In percent of the pitch: 5 pixels off with a pitch of 50 gives 10.
  measurements[MEASURE_INTER_CENTRAL] = float(distance(imageCentre, grid.at(0, 0)) / a * 100.0);
  if (measurements[MEASURE_INTER_CENTRAL] > et.maxInterCentralDist) return fail(LENS_GRID_OFF_CENTER);

  const double ab = distance(grid.at(-X, Y), grid.at(X, Y)), cd = distance(grid.at(X, -Y), grid.at(-X, -Y));
  const double bc = distance(grid.at(X, Y), grid.at(X, -Y)), ad = distance(grid.at(-X, Y), grid.at(-X, -Y));
  const double r1 = std::max(ab, cd) / std::min(ab, cd) - 1.0;
  const double r2 = std::max(bc, ad) / std::min(bc, ad) - 1.0;
  // The worse mismatch of opposite outer sides, in percent: 210 against 200 gives 5.
  const float u = float(std::max(r1, r2) * 100.0);
  measurements[MEASURE_PERSPECTIVE] = u;
  if (double(u) > et.maxPerspDiff) {
    QUtils::ErrorChain e;
    return makeErrorFromCode(e, kProcess, r1 >= r2 ? LENS_VERTICAL_PERSPECTIVE : LENS_HORIZONTAL_PERSPECTIVE,
                             std::floor(10.0 * u) / 10.0, et.maxPerspDiff);
  }

  std::vector<double> angles;
  const DVector2 origin = grid.at(0, 0);
  for (int gx = -X; gx <= X; ++gx) {
    if (gx == 0) continue;
    const DVector2 p = grid.at(gx, 0);
    // Vectors from the negative side are reversed so that both halves point the same way;
    // otherwise their angles would differ by about 180 degrees and the median would mean nothing.
    const DVector2 v = gx > 0 ? DVector2(p.x - origin.x, p.y - origin.y) : DVector2(origin.x - p.x, origin.y - p.y);
    angles.push_back(std::atan2(v.y, v.x));
  }
  const double rotation = medianAngle(angles);
  measurements[MEASURE_ROTATION] = float(std::fabs(rotation));
  if (measurements[MEASURE_ROTATION] > et.maxImageRotationAngle) return fail(LENS_GRID_ROTATED);

  angles.clear();
  for (int gy = -Y; gy <= Y; ++gy) {
    if (gy == 0) continue;
    const DVector2 p = grid.at(0, gy);
    const DVector2 v = gy > 0 ? DVector2(p.x - origin.x, p.y - origin.y) : DVector2(origin.x - p.x, origin.y - p.y);
    angles.push_back(std::atan2(v.y, v.x));
  }
  const double vertical = medianAngle(angles);
  // Rotation 1 and vertical 91.5 degrees give a deviation of 0.5.
  measurements[MEASURE_AXIS_DEVIATION] = float(std::fabs(rotation + 90.0 - vertical));
  if (measurements[MEASURE_AXIS_DEVIATION] > et.maxAxial90AngleDev) return fail(LENS_GRID_NOT_SQUARE);

  // Linear change of scale down the rows and across the columns.
  double intercept, sy, sx;
  std::vector<double> index, scale;
  const int hx = std::max(1, X / 2), hy = std::max(1, Y / 2);
  for (int gy = -Y; gy <= Y; ++gy) {
    index.push_back(gy);
    // 1.0 means the row has the mean pitch; with hx = 2 and a = 50, a length of 204 gives 1.02.
    scale.push_back(distance(grid.at(-hx, gy), grid.at(hx, gy)) / (2.0 * hx * a));
  }
  fitLine(index.data(), scale.data(), int(index.size()), intercept, sy);
  index.clear();
  scale.clear();
  for (int gx = -X; gx <= X; ++gx) {
    index.push_back(gx);
    scale.push_back(distance(grid.at(gx, -hy), grid.at(gx, hy)) / (2.0 * hy * a));
  }
  fitLine(index.data(), scale.data(), int(index.size()), intercept, sx);

  DVector2 c0(0.0, 0.0);
  for (int gy = -1; gy <= 1; ++gy)
    for (int gx = -1; gx <= 1; ++gx) {
      c0.x += grid.at(gx, gy).x;
      c0.y += grid.at(gx, gy).y;
    }
  c0 = DVector2(c0.x / 9.0, c0.y / 9.0);

  const double rho = rotation / 180.0 * kPi, eps = vertical / 180.0 * kPi;
  const DVector2 ex(a * std::cos(rho), a * std::sin(rho)), ey(a * std::cos(eps), a * std::sin(eps));
  for (int i = 0; i < points.count; ++i) {
    GridPoint& p = points[i];
    // With sy = 0.01 and sx = 0, a point at gridY = 2 gets 1.02 and lands 2.04 pitches from the
    // centre. The fitted intercepts are not used.
    const double m = p.gridY * sy + 1.0 + p.gridX * sx;
    p.ideal = DVector2(c0.x + p.gridX * m * ex.x + p.gridY * m * ey.x, c0.y + p.gridX * m * ex.y + p.gridY * m * ey.y);
  }
  return QUtils::ErrorChain();
}
