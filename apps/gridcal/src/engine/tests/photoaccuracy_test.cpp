// ctest-labels: lensengine
// ctest-timeout: 900
// test-optimize: 1
// End-to-end accuracy: a 3000 x 2000 photo of a 36 x 24-cell chart rendered through a known
// model in the engine's own direction; the fitted mapping must match it at every inner
// intersection up to a similarity. Clean photos, then vignetted, noisy, blurred JPEG ones, and a
// 6000 x 4000 photo of a mustache lens whose chart fills the frame; and a chart photo made by the
// image distorter, fitted, corrected and analysed again. Charts rotated in the frame: the
// intersections handed to the fit against the true ones and against an independent line fit on
// the photo's edge pixels, and the fitted mapping against the model (24 MP: a disabled case to
// run by hand).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "enginetestsupport.h"
#include "lensengine/distortionmodel.h"
#include "lensengine/imagedistorter.h"
#include "lensengine/photoanalysis.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/imginfo.h"
#include "qutils/image/loaders.h"
#include "support/chartrenderer.h"

namespace {

using enginetest::Chart;
using QUtils::DVector2;

constexpr int kColumns = 36, kRows = 24;

struct Accuracy {
  double rms, largest;
};

// Residuals of `from` onto `to` after the least-squares similarity (scale, rotation, offset).
Accuracy afterSimilarity(const std::vector<DVector2>& from, const std::vector<DVector2>& to) {
  const size_t n = from.size();
  DVector2 mf(0, 0), mt(0, 0);
  for (size_t i = 0; i < n; ++i) {
    mf = DVector2(mf.x + from[i].x / n, mf.y + from[i].y / n);
    mt = DVector2(mt.x + to[i].x / n, mt.y + to[i].y / n);
  }
  // z = sum(conj(a) b) / sum(|a|^2) in complex numbers: the scaled rotation.
  double re = 0, im = 0, norm = 0;
  for (size_t i = 0; i < n; ++i) {
    const double ax = from[i].x - mf.x, ay = from[i].y - mf.y, bx = to[i].x - mt.x, by = to[i].y - mt.y;
    re += ax * bx + ay * by;
    im += ax * by - ay * bx;
    norm += ax * ax + ay * ay;
  }
  re /= norm;
  im /= norm;
  Accuracy a{0, 0};
  for (size_t i = 0; i < n; ++i) {
    const double ax = from[i].x - mf.x, ay = from[i].y - mf.y;
    const double d = std::hypot(mt.x + re * ax - im * ay - to[i].x, mt.y + im * ax + re * ay - to[i].y);
    a.rms += d * d;
    a.largest = std::max(a.largest, d);
  }
  a.rms = std::sqrt(a.rms / n);
  return a;
}

// The fitted parameters' mapping, in pixels through the driver's normalisation, at the chart's
// inner intersections as the truth places them in the photo, against the true positions.
Accuracy fittedAccuracy(const QUtils::MeasuredCameraDistortion& truth, const DistortionParams& fit, const Chart& chart,
                        int width, int height, double degrees = 0.0) {
  const double cx = (width - 1) * 0.5, cy = (height - 1) * 0.5, s = 1.0 / std::hypot(cx, cy);
  const double r = degrees / 180.0 * M_PI, cosR = std::cos(r), sinR = std::sin(r);
  std::vector<DVector2> fitted, expected;
  for (int j = chart.minJ + 1; j < chart.maxJ; ++j)
    for (int i = chart.minI + 1; i < chart.maxI; ++i) {
      const double u = chart.pitch * i, v = chart.pitch * j;
      const DVector2 corrected(truth.center.x + u * cosR - v * sinR, truth.center.y + u * sinR + v * cosR);
      const DVector2 p = truth.correctedToPhoto(corrected);
      const DVector2 f = QUtils::MeasuredCameraDistortion::mapNormalized(DVector2((p.x - cx) * s, (p.y - cy) * s), fit);
      fitted.push_back(DVector2(cx + f.x / s, cy + f.y / s));
      expected.push_back(corrected);
    }
  return afterSimilarity(fitted, expected);
}

// Analyses the photo at `path` into `entry`; `points` is the count the show call got.
QUtils::ErrorChain analyzeFile(const std::string& path, CalibrationEntry& entry, int& points) {
  std::snprintf(entry.photoFile, sizeof entry.photoFile, "%s", path.c_str());
  float m[4];
  struct CountingShow : ShowImageInterface {
    int points = -1;
    void show(ShowImageRecord record) override { points = record.points ? record.points->count : -1; }
  } show;
  QUtils::ErrorChain e = analyzePhoto(entry, m, &show);
  points = show.points;
  return e;
}

struct AccuracyCase {
  double k1, k2;
  bool degraded;
  double maxRms, maxLargest;
  int width = 3000, height = 2000;
  double pitch = 65.0;  // of the chart's cells, in corrected pixels
  double degrees = 0.0;  // the chart's rotation in the frame
  int columns = kColumns, rows = kRows;
};

// The chart of a case, rendered through its model: corrected positions rotated by the case's
// angle about the image centre are chart positions.
Chart caseChart(const AccuracyCase& k, const QUtils::MeasuredCameraDistortion& truth) {
  const double scale = k.width / 3000.0, r = k.degrees / 180.0 * M_PI;
  const double cosR = std::cos(r), sinR = std::sin(r);
  Chart chart;
  chart.pitch = k.pitch;
  chart.lineWidth = 4.0 * scale;
  chart.minI = -k.columns / 2;
  chart.maxI = k.columns / 2;
  chart.minJ = -k.rows / 2;
  chart.maxJ = k.rows / 2;
  chart.supersample = k.width > 3000 ? 2 : 4;
  const DVector2 centre = truth.center;
  chart.toChart = [&truth, centre, cosR, sinR](double x, double y) {
    const DVector2 c = truth.photoToCorrected(DVector2(x, y));
    const double u = c.x - centre.x, v = c.y - centre.y;
    return DVector2(u * cosR + v * sinR, -u * sinR + v * cosR);
  };
  return chart;
}

// Where intersection (i, j) of the chart lies in the photo.
DVector2 trueIntersection(const AccuracyCase& k, const QUtils::MeasuredCameraDistortion& truth, int i, int j) {
  const double r = k.degrees / 180.0 * M_PI, u = k.pitch * i, v = k.pitch * j;
  return truth.correctedToPhoto(
      DVector2(truth.center.x + u * std::cos(r) - v * std::sin(r), truth.center.y + u * std::sin(r) + v * std::cos(r)));
}

// Renders the case's photo into `dir` and returns its path. Degraded: vignetting down to 0.5 in
// the corners and Gaussian noise of 3 levels, then ImageMagick blurs by 1 px and writes a JPEG
// of quality 90.
std::string writePhoto(const AccuracyCase& k, const QUtils::MeasuredCameraDistortion& truth,
                       const enginetest::TempDir& dir) {
  const int width = k.width, height = k.height;
  Gray8bit photo;
  enginetest::renderChart(caseChart(k, truth), width, height, photo);
  const std::string path = dir.file("chart.png");
  if (!k.degraded) return enginetest::saveGrayPng(path, photo).isError() ? std::string() : path;
  std::mt19937 random(5);
  std::normal_distribution<double> noise(0.0, 3.0);
  const double corner = std::hypot(width / 2.0, height / 2.0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double r = std::hypot(x - width / 2.0, y - height / 2.0) / corner;
      const double v = enginetest::pixelAt(photo, x, y) * (1.0 - 0.5 * r * r) + noise(random);
      enginetest::pixelAt(photo, x, y) = uint8_t(std::clamp(std::lround(v), 0L, 255L));
    }
  if (enginetest::saveGrayPng(path, photo).isError()) return std::string();
  const std::string jpeg = dir.file("chart.jpg");
  if (std::system(("convert '" + path + "' -blur 0x1 -quality 90 '" + jpeg + "'").c_str()) != 0) return std::string();
  return jpeg;
}

class PhotoAccuracy : public testing::TestWithParam<AccuracyCase> {
 protected:
  enginetest::TempDir dir;
};

TEST_P(PhotoAccuracy, FittedMappingMatchesTheRenderingModel) {
  const AccuracyCase k = GetParam();
  const int width = k.width, height = k.height;
  QUtils::MeasuredCameraDistortion truth;
  truth.setImageSize(width, height);
  truth.params.k1 = k.k1;
  truth.params.k2 = k.k2;
  const std::string path = writePhoto(k, truth, dir);
  ASSERT_FALSE(path.empty());

  CalibrationEntry entry;
  int points = -1;
  QUtils::ErrorChain e = analyzeFile(path, entry, points);
  ASSERT_FALSE(e.isError()) << enginetest::message(e);
  EXPECT_EQ(points, (k.columns + 1) * (k.rows + 1));

  const Accuracy a = fittedAccuracy(truth, entry.params, caseChart(k, truth), width, height, k.degrees);
  EXPECT_LE(a.rms, k.maxRms) << "k1 " << entry.params.k1 << " k2 " << entry.params.k2;
  EXPECT_LE(a.largest, k.maxLargest);
  std::printf("%d x %d, k1 %.3f k2 %.3f degraded %d: rms %.3f px, largest %.3f px (fitted k1 %.4f k2 %.4f squeeze %.4f)\n",
              width, height, k.k1, k.k2, int(k.degraded), a.rms, a.largest, entry.params.k1, entry.params.k2,
              entry.params.squeeze);
}

INSTANTIATE_TEST_SUITE_P(Cases, PhotoAccuracy,
                         testing::Values(AccuracyCase{-0.08, 0.02, false, 0.3, 1.0},
                                         AccuracyCase{0.05, 0.0, false, 0.3, 1.0},
                                         AccuracyCase{-0.08, 0.02, true, 0.5, 1.5},
                                         AccuracyCase{0.05, 0.0, true, 0.5, 1.5},
                                         AccuracyCase{0.1, -0.07, false, 0.06, 0.2, 6000, 4000, 160.0}));

// An independent reading of one line beside an intersection: the weighted principal axis of the
// edge pixels (Sobel magnitude less a noise floor, on the flattened photo) in a band a fifth of a
// cell to either side of the line, between a third and two thirds of a cell along it.
struct PixelLine {
  DVector2 mean, direction;
  bool ok = false;
};

PixelLine edgePixelLine(const Gray8bit& grey, DVector2 p, DVector2 along, double pitch, bool before, bool after) {
  const double length = std::hypot(along.x, along.y);
  const DVector2 d(along.x / length, along.y / length), n(-d.y, d.x);
  const int reach = int(std::ceil(0.7 * pitch));
  double w = 0, wx = 0, wy = 0, wxx = 0, wxy = 0, wyy = 0;
  auto at = [&](int x, int y) { return double(grey.data[size_t(y) * size_t(grey.width) + size_t(x)]); };
  for (int y = int(p.y) - reach; y <= int(p.y) + reach; ++y)
    for (int x = int(p.x) - reach; x <= int(p.x) + reach; ++x) {
      if (x < 1 || y < 1 || x >= grey.width - 1 || y >= grey.height - 1) continue;
      const double a = (x - p.x) * d.x + (y - p.y) * d.y, c = (x - p.x) * n.x + (y - p.y) * n.y;
      if (std::fabs(c) > pitch / 5 || std::fabs(a) < 0.34 * pitch || std::fabs(a) > 0.62 * pitch) continue;
      if ((a < 0 && !before) || (a > 0 && !after)) continue;
      const double gx = at(x + 1, y - 1) + 2 * at(x + 1, y) + at(x + 1, y + 1) - at(x - 1, y - 1) - 2 * at(x - 1, y) -
                        at(x - 1, y + 1);
      const double gy = at(x - 1, y + 1) + 2 * at(x, y + 1) + at(x + 1, y + 1) - at(x - 1, y - 1) - 2 * at(x, y - 1) -
                        at(x + 1, y - 1);
      const double weight = std::max(0.0, std::hypot(gx, gy) - 60.0);
      w += weight;
      wx += weight * x;
      wy += weight * y;
      wxx += weight * x * x;
      wxy += weight * x * y;
      wyy += weight * y * y;
    }
  PixelLine line;
  if (w <= 0) return line;
  line.mean = DVector2(wx / w, wy / w);
  const double cxx = wxx / w - line.mean.x * line.mean.x, cxy = wxy / w - line.mean.x * line.mean.y,
               cyy = wyy / w - line.mean.y * line.mean.y;
  const double angle = 0.5 * std::atan2(2 * cxy, cxx - cyy);
  line.direction = DVector2(std::cos(angle), std::sin(angle));
  line.ok = true;
  return line;
}

// Where the two lines of intersection (gx, gy) cross by the edge-pixel fits; the window follows
// the analysis' points, the estimate only the pixels.
bool edgePixelIntersection(const Gray8bit& grey, const std::vector<DVector2>& grid, int X, int Y, int gx, int gy,
                           DVector2& out) {
  auto pointAt = [&](int i, int j) { return grid[size_t(j + Y) * size_t(2 * X + 1) + size_t(i + X)]; };
  const DVector2 p = pointAt(gx, gy);
  const bool left = gx > -X, right = gx < X, up = gy > -Y, down = gy < Y;
  const DVector2 h0 = left ? pointAt(gx - 1, gy) : p, h1 = right ? pointAt(gx + 1, gy) : p;
  const DVector2 v0 = up ? pointAt(gx, gy - 1) : p, v1 = down ? pointAt(gx, gy + 1) : p;
  const DVector2 h(h1.x - h0.x, h1.y - h0.y), v(v1.x - v0.x, v1.y - v0.y);
  const double hn = int(left) + int(right), vn = int(up) + int(down);
  const PixelLine a = edgePixelLine(grey, p, h, std::hypot(h.x, h.y) / hn, left, right);
  const PixelLine b = edgePixelLine(grey, p, v, std::hypot(v.x, v.y) / vn, up, down);
  if (!a.ok || !b.ok) return false;
  // a.mean + s a.direction = b.mean + t b.direction.
  const double den = a.direction.x * -b.direction.y + b.direction.x * a.direction.y;
  const double rx = b.mean.x - a.mean.x, ry = b.mean.y - a.mean.y;
  const double s = (rx * -b.direction.y + b.direction.x * ry) / den;
  out = DVector2(a.mean.x + s * a.direction.x, a.mean.y + s * a.direction.y);
  return std::isfinite(out.x) && std::isfinite(out.y);
}

struct RotatedCase {
  AccuracyCase photo;
  double maxPointRms;    // the analysis' intersections against the true ones
  double maxAgreement;   // RMS against the edge-pixel fits
};

class RotatedChart : public testing::TestWithParam<RotatedCase> {
 protected:
  enginetest::TempDir dir;
};

// Every intersection handed to the fit lies where the chart's lines cross, by the truth and by an
// independent fit of the photo's edge pixels, and the fitted mapping matches the model.
TEST_P(RotatedChart, IntersectionsAreWhereTheLinesCross) {
  const RotatedCase c = GetParam();
  const AccuracyCase& k = c.photo;
  QUtils::MeasuredCameraDistortion truth;
  truth.setImageSize(k.width, k.height);
  truth.params.k1 = k.k1;
  truth.params.k2 = k.k2;
  const std::string path = writePhoto(k, truth, dir);
  ASSERT_FALSE(path.empty());

  CalibrationEntry entry;
  std::snprintf(entry.photoFile, sizeof entry.photoFile, "%s", path.c_str());
  struct Keep : ShowImageInterface {
    GridPointTable points;
    void show(ShowImageRecord record) override {
      if (record.points) points = *record.points;
    }
  } keep;
  float m[4];
  QUtils::ErrorChain e = analyzePhoto(entry, m, &keep);
  ASSERT_FALSE(e.isError()) << enginetest::message(e);
  const int X = k.columns / 2, Y = k.rows / 2;
  ASSERT_EQ(keep.points.count, (2 * X + 1) * (2 * Y + 1));
  EXPECT_NEAR(m[3], std::fabs(k.degrees), 0.05);

  std::vector<DVector2> grid(size_t(keep.points.count));
  for (int i = 0; i < keep.points.count; ++i) {
    const GridPoint& p = keep.points[i];
    grid[size_t(p.gridY + Y) * size_t(2 * X + 1) + size_t(p.gridX + X)] = p.measured;
  }
  Gray8bit grey;
  IMGINFO info{};
  ASSERT_FALSE(LoadImageFileSimple(path.c_str(), &grey, &info).isError());
  grey.flattenIllumination();

  double offTruth = 0, largest = 0, offPixels = 0, pixelsOffTruth = 0;
  int compared = 0;
  for (int j = -Y; j <= Y; ++j)
    for (int i = -X; i <= X; ++i) {
      const DVector2 found = grid[size_t(j + Y) * size_t(2 * X + 1) + size_t(i + X)];
      const DVector2 t = trueIntersection(k, truth, i, j);
      const double d = std::hypot(found.x - t.x, found.y - t.y);
      offTruth += d * d;
      largest = std::max(largest, d);
      DVector2 independent;
      if (!edgePixelIntersection(grey, grid, X, Y, i, j, independent)) continue;
      ++compared;
      offPixels += std::pow(std::hypot(found.x - independent.x, found.y - independent.y), 2);
      pixelsOffTruth += std::pow(std::hypot(independent.x - t.x, independent.y - t.y), 2);
    }
  const double rms = std::sqrt(offTruth / keep.points.count);
  EXPECT_EQ(compared, keep.points.count);
  const double agreement = std::sqrt(offPixels / std::max(compared, 1));
  EXPECT_LE(rms, c.maxPointRms) << "largest " << largest;
  EXPECT_LE(agreement, c.maxAgreement);

  const Accuracy a = fittedAccuracy(truth, entry.params, caseChart(k, truth), k.width, k.height, k.degrees);
  EXPECT_LE(a.rms, k.maxRms);
  EXPECT_LE(a.largest, k.maxLargest);
  std::printf("%d x %d at %.1f deg, k1 %.3f degraded %d: points %.3f px RMS (largest %.3f), edge-pixel fit %.3f px "
              "from them and %.3f px from the truth; profile %.3f / %.3f px\n",
              k.width, k.height, k.degrees, k.k1, int(k.degraded), rms, largest, agreement,
              std::sqrt(pixelsOffTruth / std::max(compared, 1)), a.rms, a.largest);
}

AccuracyCase rotatedPhoto(int width, int height, double pitch, double degrees, bool degraded, int columns, int rows) {
  AccuracyCase k{0.06, 0.0, degraded, 0.08, 0.25, width, height, pitch, degrees, columns, rows};
  return k;
}

INSTANTIATE_TEST_SUITE_P(Angles, RotatedChart,
                         testing::Values(RotatedCase{rotatedPhoto(1800, 1200, 40.0, 7.0, false, 32, 22), 0.15, 0.3},
                                         RotatedCase{rotatedPhoto(1800, 1200, 40.0, -9.9, true, 30, 20), 0.15, 0.3},
                                         RotatedCase{rotatedPhoto(1800, 1200, 40.0, 3.0, true, 32, 22), 0.15, 0.3},
                                         RotatedCase{rotatedPhoto(3000, 2000, 60.0, 9.0, false, 32, 22), 0.15, 0.3}));

// 24 MP and a 12 MP 16:9 frame: by hand, with --gtest_also_run_disabled_tests.
INSTANTIATE_TEST_SUITE_P(DISABLED_Large, RotatedChart,
                         testing::Values(RotatedCase{rotatedPhoto(6000, 4000, 130.0, 0.0, true, 32, 22), 0.3, 0.3},
                                         RotatedCase{rotatedPhoto(6000, 4000, 130.0, 3.0, true, 32, 22), 0.3, 0.3},
                                         RotatedCase{rotatedPhoto(6000, 4000, 130.0, 5.0, true, 32, 22), 0.3, 0.3},
                                         RotatedCase{rotatedPhoto(6000, 4000, 130.0, 7.0, true, 32, 22), 0.3, 0.3},
                                         RotatedCase{rotatedPhoto(6000, 4000, 130.0, 9.0, true, 32, 22), 0.3, 0.3},
                                         RotatedCase{rotatedPhoto(4000, 2250, 90.0, -4.0, true, 34, 18), 0.3, 0.3}));

// The distorter's own photo of a chart: an undistorted chart distorted through a known profile
// (distort direction, generic bilinear) must fit as closely as a rendered photo, and correcting
// it with the fitted profile (fast bilinear) must leave a photo with next to no distortion.
TEST(DistortedChart, FitsTheProfileAndCorrectsStraight) {
  constexpr int w = 1500, h = 1000;
  enginetest::TempDir dir;
  QUtils::MeasuredCameraDistortion truth;
  truth.setImageSize(w, h);
  truth.params = enginetest::makeParams(1.0, -0.08, 0.02, 1.0, 0.0, 0.0);

  Chart chart;
  chart.minI = -16;
  chart.maxI = 16;
  chart.minJ = -11;
  chart.maxJ = 11;
  chart.supersample = 4;
  chart.origin = truth.center;
  Gray8bit flat;
  enginetest::renderChart(chart, w, h, flat);
  FPImage source;
  ASSERT_TRUE(source.resize(w, h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float v = enginetest::pixelAt(flat, x, y) / 255.0f;
      source.setPixel(x, y, v, v, v, 1.0f);
    }

  // Distorts or corrects `image` through `params` and analyses the grey result.
  auto resampleAndAnalyze = [&](const FPImage& image, const DistortionParams& params, int direction,
                                const std::string& name, FPImage& out, CalibrationEntry& entry) {
    DistortionProfile profile;
    CalibrationEntry e;
    e.params = params;
    e.flags = CalibrationEntry::FLAG_ANALYSED;
    enginetest::append(profile, e);
    QUtils::ErrorChain error = distortImage(image, DistortSettings(profile, direction, 1, 0.0f, nullptr), out);
    ASSERT_FALSE(error.isError()) << enginetest::message(error);
    Gray8bit grey;
    enginetest::fillImage(grey, w, h, 0);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        enginetest::pixelAt(grey, x, y) = uint8_t(std::clamp(std::lround(out.getPixel(x, y)[0] * 255.0f), 0L, 255L));
    const std::string path = dir.file(name);
    ASSERT_FALSE(enginetest::saveGrayPng(path, grey).isError());
    int points = -1;
    error = analyzeFile(path, entry, points);
    ASSERT_FALSE(error.isError()) << name << ": " << enginetest::message(error);
    EXPECT_EQ(points, (chart.maxI - chart.minI + 1) * (chart.maxJ - chart.minJ + 1)) << name;
  };

  FPImage distorted, corrected;
  CalibrationEntry fit, residual;
  resampleAndAnalyze(source, truth.params, 0, "distorted.png", distorted, fit);
  ASSERT_FALSE(HasFatalFailure());
  const Accuracy a = fittedAccuracy(truth, fit.params, chart, w, h);
  EXPECT_LE(a.rms, 0.3);
  EXPECT_LE(a.largest, 1.0);

  resampleAndAnalyze(distorted, fit.params, 1, "corrected.png", corrected, residual);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_LT(std::fabs(residual.params.k1), 0.01);
  EXPECT_LT(std::fabs(residual.params.k2), 0.01);
  std::printf("distorted: rms %.3f px, largest %.3f px (fitted k1 %.4f k2 %.4f); corrected: k1 %.4f k2 %.4f\n",
              a.rms, a.largest, fit.params.k1, fit.params.k2, residual.params.k1, residual.params.k2);
}

}  // namespace
