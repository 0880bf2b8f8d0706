// ctest-labels: lensengine
// ctest-timeout: 900
// test-optimize: 1
// End-to-end accuracy: a 3000 x 2000 photo of a 36 x 24-cell chart rendered through a known
// model in the engine's own direction; the fitted mapping must match it at every inner
// intersection up to a similarity. Clean photos, then vignetted, noisy, blurred JPEG ones, and a
// 6000 x 4000 photo of a mustache lens whose chart fills the frame; and a chart photo made by the
// image distorter, fitted, corrected and analysed again.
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
                        int width, int height) {
  const double cx = (width - 1) * 0.5, cy = (height - 1) * 0.5, s = 1.0 / std::hypot(cx, cy);
  std::vector<DVector2> fitted, expected;
  for (int j = chart.minJ + 1; j < chart.maxJ; ++j)
    for (int i = chart.minI + 1; i < chart.maxI; ++i) {
      const DVector2 corrected(truth.center.x + chart.pitch * i, truth.center.y + chart.pitch * j);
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
};

class PhotoAccuracy : public testing::TestWithParam<AccuracyCase> {
 protected:
  enginetest::TempDir dir;
};

TEST_P(PhotoAccuracy, FittedMappingMatchesTheRenderingModel) {
  const AccuracyCase k = GetParam();
  const int width = k.width, height = k.height;
  const double scale = width / 3000.0;
  QUtils::MeasuredCameraDistortion truth;
  truth.setImageSize(width, height);
  truth.params.k1 = k.k1;
  truth.params.k2 = k.k2;
  const DVector2 centre = truth.center;

  Chart chart;
  chart.pitch = k.pitch;
  chart.lineWidth = 4.0 * scale;
  chart.minI = -kColumns / 2;
  chart.maxI = kColumns / 2;
  chart.minJ = -kRows / 2;
  chart.maxJ = kRows / 2;
  chart.supersample = width > 3000 ? 2 : 4;
  chart.toChart = [&](double x, double y) {
    const DVector2 c = truth.photoToCorrected(DVector2(x, y));
    return DVector2(c.x - centre.x, c.y - centre.y);
  };
  Gray8bit photo;
  enginetest::renderChart(chart, width, height, photo);

  std::string path = dir.file("chart.png");
  if (k.degraded) {
    // Vignetting down to 0.5 in the corners and Gaussian noise of 3 levels, then ImageMagick
    // blurs by 1 px and writes a JPEG of quality 90.
    std::mt19937 random(5);
    std::normal_distribution<double> noise(0.0, 3.0);
    const double corner = std::hypot(width / 2.0, height / 2.0);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const double r = std::hypot(x - width / 2.0, y - height / 2.0) / corner;
        const double v = enginetest::pixelAt(photo, x, y) * (1.0 - 0.5 * r * r) + noise(random);
        enginetest::pixelAt(photo, x, y) = uint8_t(std::clamp(std::lround(v), 0L, 255L));
      }
    ASSERT_FALSE(enginetest::saveGrayPng(path, photo).isError());
    const std::string jpeg = dir.file("chart.jpg");
    ASSERT_EQ(std::system(("convert '" + path + "' -blur 0x1 -quality 90 '" + jpeg + "'").c_str()), 0);
    path = jpeg;
  } else {
    ASSERT_FALSE(enginetest::saveGrayPng(path, photo).isError());
  }

  CalibrationEntry entry;
  int points = -1;
  QUtils::ErrorChain e = analyzeFile(path, entry, points);
  ASSERT_FALSE(e.isError()) << enginetest::message(e);
  EXPECT_EQ(points, (kColumns + 1) * (kRows + 1));

  const Accuracy a = fittedAccuracy(truth, entry.params, chart, width, height);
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
