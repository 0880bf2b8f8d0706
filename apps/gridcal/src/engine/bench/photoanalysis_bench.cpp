// The photo analysis of a 6000 x 4000 chart photo by stage (flattening, thresholds, binarisation,
// each detection attempt, refinement of the intersections, measurement, normalisation, fit), an Otsu-fallback photo and a hard
// photo (dark, noisy, no grid: the bud search's worst case); the whole analysis of a 6000 x 4000
// photo through a mustache lens, and its fit alone. Peers on one thread: OpenCV's Otsu and binary
// thresholds, and its resize of the 20 x 20 gain grid plus multiply for the flattening.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lensengine/distortionmodel.h"
#include "lensengine/griddetection.h"
#include "lensengine/gridmeasurement.h"
#include "lensengine/gridrefinement.h"
#include "lensengine/photoanalysis.h"
#include "qutils/image/imginfo.h"
#include "qutils/image/png.h"

#ifdef QUTILS_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

// A 36 x 24-cell chart, pitch 130, lines 6, bud of half a cell, on a lighting gradient; with
// `noise`, each pixel moved by up to +-noise. Thick lines (16 px) for the fallback photo.
Gray8bit* makeChart(int lineWidth, int noise) {
  // The fixed seed below gives the same photo in each run. The chart reaches 18 cells to either
  // side and 12 up and down, so 37 lines cross 25 in 925 points; with half 3 it covers 4687 x 3127
  // pixels, well inside the photo.
  auto* image = new Gray8bit;
  image->setSize(kWidth, kHeight);
  image->allocate();
  const int cx = kWidth / 2, cy = kHeight / 2, pitch = 130, half = lineWidth / 2;
  std::mt19937 random(3);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const int u = x - cx, v = y - cy;
      // A C++ remainder takes the sign of u, so a pitch is added and the remainder taken again: -1
      // gives 129, not -1. A line can then be tested at both ends of its cell.
      const int du = ((u % pitch) + pitch) % pitch, dv = ((v % pitch) + pitch) % pitch;
      const bool insideU = std::abs(u) <= 18 * pitch + half, insideV = std::abs(v) <= 12 * pitch + half;
      bool ink = (std::abs(u) < pitch / 4 && std::abs(v) < pitch / 4);
      // With half 3, du from 0 to 3 and from 127 to 129 is ink, 7 pixels across a line.
      ink |= insideV && insideU && (du <= half || du >= pitch - half || dv <= half || dv >= pitch - half);
      // Paper falls from 210 at the left edge to 151 at the right. Noise of 40 then spreads paper
      // over 111 to 250 and ink over 0 to 80.
      int level = ink ? 40 : 210 - 60 * x / kWidth;
      if (noise) level += int(random() % (2 * noise + 1)) - noise;
      image->data[size_t(y) * kWidth + x] = uint8_t(std::clamp(level, 0, 255));
    }
  return image;
}

Gray8bit* makeDarkNoise() {
  auto* image = new Gray8bit;
  image->setSize(kWidth, kHeight);
  image->allocate();
  std::mt19937 random(9);
  for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) image->data[i] = uint8_t(10 + random() % 40);
  return image;
}

const Gray8bit& chart() {
  static Gray8bit* image = makeChart(6, 0);
  return *image;
}
const Gray8bit& fallbackChart() {
  static Gray8bit* image = makeChart(16, 40);
  return *image;
}
const Gray8bit& darkNoise() {
  static Gray8bit* image = makeDarkNoise();
  return *image;
}

// Copies the pixels only; the target must already have the source's size.
void copyInto(Gray8bit& to, const Gray8bit& from) {
  std::memcpy(to.data, from.data, size_t(from.width) * size_t(from.height));
}

const Gray8bit& photoByName(int which) { return which == 0 ? chart() : which == 1 ? fallbackChart() : darkNoise(); }

void BM_Flatten(benchmark::State& state) {
  const Gray8bit& photo = photoByName(int(state.range(0)));
  Gray8bit work(photo);
  for (auto _ : state) {
    // Flattening works in place, so the photo is put back before each run with the clock stopped;
    // otherwise later runs would flatten an image that is already flat.
    state.PauseTiming();
    copyInto(work, photo);
    state.ResumeTiming();
    work.flattenIllumination();
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Flatten)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_Thresholds(benchmark::State& state) {
  Gray8bit work(chart());
  work.flattenIllumination();
  for (auto _ : state) {
    benchmark::DoNotOptimize(work.percentileLevel(0.1f));
    benchmark::DoNotOptimize(work.otsuThreshold());
  }
}
BENCHMARK(BM_Thresholds)->Unit(benchmark::kMillisecond);

void BM_Binarize(benchmark::State& state) {
  Gray8bit flat(chart());
  flat.flattenIllumination();
  Gray8bit work(flat);
  // Taken before the loop, so the search for the threshold is not part of the time.
  const int t = flat.otsuThreshold();
  for (auto _ : state) {
    state.PauseTiming();
    copyInto(work, flat);
    state.ResumeTiming();
    work.binarize(t);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Binarize)->Unit(benchmark::kMillisecond);

// range(0): photo; range(1): 0 the 10 % threshold, 1 Otsu's.
void BM_Detect(benchmark::State& state) {
  Gray8bit work(photoByName(int(state.range(0))));
  work.flattenIllumination();
  // The threshold is an argument, so it is found on the flattened grey levels before binarize
  // changes them.
  work.binarize(state.range(1) == 0 ? work.percentileLevel(0.1f) : work.otsuThreshold());
  GridPointTable points;
  for (auto _ : state) {
    // A failed attempt is still timed: its error code goes into a counter instead of ending the
    // benchmark. The counters show the last run.
    QUtils::ErrorChain e = detectFeatures(work, points);
    state.counters["code"] = e.getErrorCode();
  }
  state.counters["points"] = points.count;
}
BENCHMARK(BM_Detect)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})->Args({2, 0})->Args({2, 1})
    ->Unit(benchmark::kMillisecond);

void BM_BudSearchHard(benchmark::State& state) {
  Gray8bit work(darkNoise());
  work.flattenIllumination();
  work.binarize(work.otsuThreshold());
  int x = 0, y = 0;
  for (auto _ : state) benchmark::DoNotOptimize(findCentralBud(work, 52, x, y));
}
BENCHMARK(BM_BudSearchHard)->Unit(benchmark::kMillisecond);

struct Detected {
  Gray8bit image;
  Gray8bit flat;            // the flattened photo
  GridPointTable points;    // as detected
  GridPointTable measured;  // with the ideal points
  // The order matters. The image takes the flattened pixels and then becomes black and white, with
  // its threshold read before that. The points are copied to measured ahead of processPoints, so
  // they stay as detected while the copy receives the result. BM_Refine and BM_Measure start from
  // the first table, BM_Normalise and BM_Fit from the second.
  Detected() : image(chart()), flat(chart()) {
    flat.flattenIllumination();
    copyInto(image, flat);
    image.binarize(image.percentileLevel(0.1f));
    detectFeatures(image, points);
    measured = points;
    float m[4];
    processPoints(image, m, measured);
  }
};
const Detected& detected() {
  static Detected* d = new Detected;
  return *d;
}

// The refinement of the detected intersections alone (925 of them).
void BM_Refine(benchmark::State& state) {
  const Detected& d = detected();
  GridPointTable points;
  for (auto _ : state) {
    state.PauseTiming();
    // Refinement changes the table in place, so each run starts from the detected points again. It
    // works on the flattened greys, not on the binarised image.
    points = d.points;
    state.ResumeTiming();
    refineGridPoints(d.flat, points);
    benchmark::ClobberMemory();
  }
  state.counters["points"] = points.count;
}
BENCHMARK(BM_Refine)->Unit(benchmark::kMillisecond);

void BM_Measure(benchmark::State& state) {
  const Detected& d = detected();
  GridPointTable points(d.points);
  float m[4];
  for (auto _ : state) benchmark::DoNotOptimize(processPoints(d.image, m, points).isError());
}
BENCHMARK(BM_Measure)->Unit(benchmark::kMicrosecond);

void BM_Normalise(benchmark::State& state) {
  GridPointTable work;
  for (auto _ : state) {
    // Normalising changes the table itself, so each run needs a new copy; here the copy is part of
    // the measured time.
    work = detected().measured;
    normalizeGridPoints(work, kWidth, kHeight);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Normalise)->Unit(benchmark::kMicrosecond);

void BM_Fit(benchmark::State& state) {
  GridPointTable points(detected().measured);
  normalizeGridPoints(points, kWidth, kHeight);
  for (auto _ : state) {
    // A new model for each run starts the fit from the default parameters, not from the last
    // result.
    QUtils::MeasuredCameraDistortion model;
    QUtils::ErrorChain e;
    fitDistortionModel(model, e, points, false);
    benchmark::DoNotOptimize(model.params);
  }
}
BENCHMARK(BM_Fit)->Unit(benchmark::kMillisecond);

// The chart of makeChart (lines 6, no lighting gradient) through a mustache lens, k1 0.1 and
// k2 -0.07: each pixel the mean of 2 x 2 samples at their corrected positions. Written once as a
// PNG, removed at exit.
struct MustachePhoto {
  std::string path;
  GridPointTable points;  // normalised, as the analysis fits them
  MustachePhoto();
  ~MustachePhoto() { std::filesystem::remove(path); }
};

MustachePhoto::MustachePhoto() {
  // The process number in the name keeps two benchmarks running at the same time from sharing a
  // file.
  path = std::filesystem::temp_directory_path() / ("photoanalysis_bench_" + std::to_string(getpid()) + ".png");
  QUtils::MeasuredCameraDistortion lens;
  lens.setImageSize(kWidth, kHeight);
  lens.params.k1 = 0.1;
  lens.params.k2 = -0.07;
  const double pitch = 130, half = 3;
  // Finds the corrected position of a photo point and looks it up on the straight chart, so the
  // lines come out bent in the photo.
  auto ink = [&](double x, double y) {
    const QUtils::DVector2 c = lens.photoToCorrected(QUtils::DVector2(x, y));
    const double u = c.x - kWidth / 2, v = c.y - kHeight / 2;
    if (std::fabs(u) < pitch / 4 && std::fabs(v) < pitch / 4) return true;
    if (std::fabs(u) > 18 * pitch + half || std::fabs(v) > 12 * pitch + half) return false;
    // The distance to the nearest line: for u = 200 that line is at 2 * 130 = 260, so du is 60.
    const double du = std::fabs(u - pitch * std::round(u / pitch)), dv = std::fabs(v - pitch * std::round(v / pitch));
    return du <= half || dv <= half;
  };
  std::vector<uint32_t> pixels(size_t(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      int level = 0;
      for (double sy : {-0.25, 0.25})
        for (double sx : {-0.25, 0.25}) level += ink(x + sx, y + sy) ? 40 : 210;
      // Four samples of 40 or 210 give soft edges: one of ink and three of paper make 670 / 4 =
      // 167. The multiplication repeats the grey in the three colour bytes below an opaque alpha.
      pixels[size_t(y) * kWidth + x] = 0xFF000000u | uint32_t(level / 4) * 0x010101u;
    }
  IMGINFO info{};
  info.width = kWidth;
  info.height = kHeight;
  info.bits = 32;
  info.channels = 4;
  SavePNGFile(path.c_str(), &info, pixels.data());

  struct Keep : ShowImageInterface {
    GridPointTable* points;
    // A record may come without a table, and a later table replaces an earlier one. The table
    // itself is copied, so nothing depends on the record once show has returned.
    void show(ShowImageRecord record) override {
      if (record.points) *points = *record.points;
    }
  } keep;
  keep.points = &points;
  CalibrationEntry entry;
  std::snprintf(entry.photoFile, sizeof entry.photoFile, "%s", path.c_str());
  float m[4];
  analyzePhoto(entry, m, &keep);
  normalizeGridPoints(points, kWidth, kHeight);
}

const MustachePhoto& mustachePhoto() {
  // Held as a static object and not behind a pointer as in detected(), so that its destructor runs
  // at exit and removes the PNG.
  static const MustachePhoto photo;
  return photo;
}

void BM_AnalyzeMustache(benchmark::State& state) {
  // Fetched before the loop, so making the photo is not timed. The entry is given only the path,
  // so reading the PNG belongs to the measured analysis.
  const MustachePhoto& photo = mustachePhoto();
  CalibrationEntry entry;
  std::snprintf(entry.photoFile, sizeof entry.photoFile, "%s", photo.path.c_str());
  for (auto _ : state) {
    float m[4];
    if (analyzePhoto(entry, m, nullptr).isError()) state.SkipWithError("the photo was not analysed");
  }
  state.counters["k1"] = entry.params.k1;
  state.counters["squeeze"] = entry.params.squeeze;
}
BENCHMARK(BM_AnalyzeMustache)->Unit(benchmark::kMillisecond);

void BM_FitMustache(benchmark::State& state) {
  const GridPointTable& points = mustachePhoto().points;
  QUtils::MeasuredCameraDistortion model;
  for (auto _ : state) {
    // Without this reset a fit would start from the previous run's answer, and the runs would not
    // measure the same work.
    model.params = DistortionParams();
    QUtils::ErrorChain e;
    fitDistortionModel(model, e, points, false);
    benchmark::DoNotOptimize(model.params);
  }
  state.counters["points"] = points.count;
  state.counters["k1"] = model.params.k1;
  state.counters["squeeze"] = model.params.squeeze;
}
BENCHMARK(BM_FitMustache)->Unit(benchmark::kMillisecond);

#ifdef QUTILS_HAVE_OPENCV
// The clone owns its pixels; without it flatChartMat would return a Mat that points into its local
// image, gone by then.
cv::Mat asMat(const Gray8bit& image) {
  return cv::Mat(image.height, image.width, CV_8UC1, image.data).clone();
}

// The flattened chart, with OpenCV on one thread.
cv::Mat flatChartMat() {
  cv::setNumThreads(1);
  Gray8bit flat(chart());
  flat.flattenIllumination();
  return asMat(flat);
}

void BM_OpenCVOtsu(benchmark::State& state) {
  const cv::Mat src = flatChartMat();
  cv::Mat dst;
  // With THRESH_OTSU the given 0 is ignored and the threshold found is returned. The call
  // binarises as well, so its time covers both the search and the writing of the output.
  for (auto _ : state) benchmark::DoNotOptimize(cv::threshold(src, dst, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU));
}
BENCHMARK(BM_OpenCVOtsu)->Unit(benchmark::kMillisecond);

void BM_OpenCVBinary(benchmark::State& state) {
  const cv::Mat src = flatChartMat();
  cv::Mat dst;
  for (auto _ : state) {
    cv::threshold(src, dst, 128, 255, cv::THRESH_BINARY);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OpenCVBinary)->Unit(benchmark::kMillisecond);

void BM_OpenCVFlatten(benchmark::State& state) {
  cv::setNumThreads(1);
  const cv::Mat src = asMat(photoByName(int(state.range(0))));
  cv::Mat gains(20, 20, CV_32FC1), full, srcFloat, product;
  // The gains are made up, rising row by row from 1.0 to 1.399, so the loop times spreading them
  // over the photo and multiplying, not finding them.
  for (int i = 0; i < 400; ++i) gains.at<float>(i / 20, i % 20) = 1.0f + 0.001f * i;
  for (auto _ : state) {
    cv::resize(gains, full, src.size(), 0, 0, cv::INTER_LINEAR);
    cv::multiply(src, full, product, 1.0, CV_8UC1);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_OpenCVFlatten)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
