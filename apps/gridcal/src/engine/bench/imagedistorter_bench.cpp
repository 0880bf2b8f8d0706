// The distorter's passes on a 6000 x 4000 float RGBA image (24 Mpx) against OpenCV's cv::remap of
// the same pixels with maps of the engine's own positions, filled beforehand; one thread on both
// sides, each writing into an output made beforehand. Before any timing the outputs are compared, and a mismatch stops the program.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lensengine/imagedistorter.h"
#include "qutils/image/fpimage.h"

#ifdef QUTILS_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

DistortionProfile benchProfile() {
  DistortionProfile profile;
  profile.setCount(1);
  profile[0].params.k1 = -0.08;
  profile[0].params.k2 = 0.02;
  profile[0].flags = CalibrationEntry::FLAG_ANALYSED;
  return profile;
}

// Built on the first call and kept until the program ends, so the passes share one input. The
// waves are slow: neighbouring pixels differ by at most about 0.4 * 0.004 = 0.0016, which keeps
// the bilinear tolerance in reference() small.
const FPImage& source() {
  static FPImage* image = [] {
    FPImage* s = new FPImage;
    if (!s->resize(kWidth, kHeight)) {
      std::fprintf(stderr, "imagedistorter_bench: no memory for the source\n");
      std::exit(1);
    }
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        s->setPixel(x, y, 0.5f + 0.4f * std::sin(x * 0.003f), 0.5f + 0.4f * std::cos(y * 0.004f),
                    0.5f + 0.3f * std::sin((x + 2 * y) * 0.002f), 1.0f);
    return s;
  }();
  return *image;
}

DistortSettings settingsFor(int direction, int resampling, int slow = 0, int map = 0) {
  DistortSettings s(benchProfile(), direction, resampling, 0.0f, nullptr);
  s.slowAlgorithm = slow;
  s.distortionMap = map;
  return s;
}

void setPixelCounter(benchmark::State& state) {
  // Each iteration handles 24 megapixels, and kIsRate divides the sum by the measured time: 10
  // iterations in 2 s show as 120.
  state.counters["Mpx/s"] =
      benchmark::Counter(double(state.iterations()) * kWidth * kHeight / 1e6, benchmark::Counter::kIsRate);
}

void runPass(benchmark::State& state, int direction, int resampling, int slow, int map) {
  const DistortSettings settings = settingsFor(direction, resampling, slow, map);
  // The output is made and touched once, outside the timing: runs keep a destination of the size.
  FPImage out;
  out.resize(kWidth, kHeight);
  // Writing all 384,000,000 bytes makes the system map the pages now rather than during the first
  // timed pass.
  std::memset(const_cast<float*>(out.getPixel(0, 0)), 1, std::size_t(kWidth) * kHeight * 4 * sizeof(float));
  for (auto _ : state) {
    QUtils::ErrorChain e = distortImage(source(), settings, out);
    if (e.isError()) {
      state.SkipWithError("distortImage failed");
      return;
    }
    benchmark::DoNotOptimize(out.getPixel(0, 0));
  }
  setPixelCounter(state);
}

#ifdef QUTILS_HAVE_OPENCV

struct Reference {
  cv::Mat mapX, mapY;
};

// Wraps the image's own pixels without copying, so the image must outlive the Mat, and its rows
// must follow one another without padding because no row step is given. The const_cast is there
// since cv::Mat takes a plain pointer; the callers here only read through it.
cv::Mat asMat(const FPImage& image, int h, int w) {
  return cv::Mat(h, w, CV_32FC4, const_cast<float*>(image.getPixel(0, 0)));
}

// The largest difference between neighbouring source pixels, over every channel.
float largestStep(const FPImage& s) {
  float step = 0.0f;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      for (int c = 0; c < 4; ++c) {
        if (x + 1 < kWidth) step = std::fmax(step, std::fabs(s.getPixel(x + 1, y)[c] - s.getPixel(x, y)[c]));
        if (y + 1 < kHeight) step = std::fmax(step, std::fabs(s.getPixel(x, y + 1)[c] - s.getPixel(x, y)[c]));
      }
  return step;
}

[[noreturn]] void checkFailed(const char* what, int x, int y, float a, float b) {
  std::fprintf(stderr, "imagedistorter_bench: %s differ at (%d, %d): engine %.9g, cv::remap %.9g\n", what, x, y,
               double(a), double(b));
  std::exit(1);
}

// The maps (distort direction positions), and the check that both sides give the same image.
const Reference& reference() {
  // Runs once, on the first call. A mismatch ends the program before anything is returned, so a
  // caller that gets the maps also knows that the check passed and that OpenCV is down to one
  // thread.
  static Reference* ref = [] {
    cv::setNumThreads(1);
    Reference* r = new Reference;
    QUtils::MeasuredCameraDistortion model;
    // The model takes the same profile as settingsFor, because its positions must be those of the
    // direction 0 pass compared below.
    model.setProfile(benchProfile());
    model.setFocalLength(0.0f);
    model.setImageSize(kWidth, kHeight);
    r->mapX.create(kHeight, kWidth, CV_32FC1);
    r->mapY.create(kHeight, kWidth, CV_32FC1);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        // Each output pixel asks where in the source it comes from, which is what cv::remap
        // expects of its maps. The cast to float rounds: beyond x = 4096 floats are about 0.0005
        // apart.
        const QUtils::DVector2 p = model.photoToCorrected(QUtils::DVector2(x, y));
        r->mapX.at<float>(y, x) = float(p.x);
        r->mapY.at<float>(y, x) = float(p.y);
      }

    const cv::Mat src = asMat(source(), kHeight, kWidth);
    // cv::remap puts bilinear positions on a grid of 1/32 pixel, so they are off by up to 1/64 in
    // x and in y; together that moves a value by at most about 1/32 of the largest step. With a
    // step of 0.0016 the tolerance is about 0.00006.
    const float tolerance = largestStep(source()) / 32.0f + 1e-5f;
    for (int resampling : {0, 1}) {
      FPImage engine;
      if (distortImage(source(), settingsFor(0, resampling), engine).isError()) {
        std::fprintf(stderr, "imagedistorter_bench: distortImage failed\n");
        std::exit(1);
      }
      cv::Mat peer;
      cv::remap(src, peer, r->mapX, r->mapY, resampling ? cv::INTER_LINEAR : cv::INTER_NEAREST,
                cv::BORDER_CONSTANT, cv::Scalar::all(0));
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          const float* a = engine.getPixel(x, y);
          const cv::Vec4f& b = peer.at<cv::Vec4f>(y, x);
          if (resampling == 0) {
            // OpenCV rounds float positions with its own tie rule.
            const float px = r->mapX.at<float>(y, x), py = r->mapY.at<float>(y, x);
            // A position whose fraction lies within 0.001 of one half may go to either neighbour:
            // 10.4995 is skipped, 10.498 is compared.
            const bool tie = std::fabs(px - std::floor(px) - 0.5f) < 1e-3f || std::fabs(py - std::floor(py) - 0.5f) < 1e-3f;
            for (int c = 0; c < 4; ++c)
              if (!tie && a[c] != b[c]) checkFailed("nearest pixels", x, y, a[c], b[c]);
          } else {
            for (int c = 0; c < 4; ++c)
              if (std::fabs(a[c] - b[c]) > tolerance) checkFailed("bilinear pixels", x, y, a[c], b[c]);
          }
        }
    }
    return r;
  }();
  return *ref;
}

void BM_Remap(benchmark::State& state, int interpolation) {
  const Reference& r = reference();
  const cv::Mat src = asMat(source(), kHeight, kWidth);
  cv::Mat out;
  // The output is made once, outside the timing.
  cv::remap(src, out, r.mapX, r.mapY, interpolation, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  for (auto _ : state) {
    // The output already has the right size and type, so OpenCV reuses its memory instead of
    // allocating.
    cv::remap(src, out, r.mapX, r.mapY, interpolation, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    benchmark::DoNotOptimize(out.data);
  }
  setPixelCounter(state);
}

BENCHMARK_CAPTURE(BM_Remap, Nearest, cv::INTER_NEAREST)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Remap, Bilinear, cv::INTER_LINEAR)->Unit(benchmark::kMillisecond);

#endif

void BM_DistortNearest(benchmark::State& state) {
#ifdef QUTILS_HAVE_OPENCV
  // Once BM_Remap has run, this returns at once; it matters when a filter selects this benchmark
  // without that one.
  reference();  // the outputs are checked before any pass is timed
#endif
  runPass(state, 0, 0, 0, 0);
}
// The numbers after the state are direction, resampling, slow and map. Direction 0 distorts and 1
// corrects; the last two switch on slowAlgorithm and distortionMap in the settings.
void BM_DistortBilinear(benchmark::State& state) { runPass(state, 0, 1, 0, 0); }
void BM_CorrectNearestFast(benchmark::State& state) { runPass(state, 1, 0, 0, 0); }
void BM_CorrectBilinearFast(benchmark::State& state) { runPass(state, 1, 1, 0, 0); }
void BM_CorrectNearestGeneric(benchmark::State& state) { runPass(state, 1, 0, 1, 0); }
void BM_CorrectBilinearGeneric(benchmark::State& state) { runPass(state, 1, 1, 1, 0); }
void BM_AreaDistort(benchmark::State& state) { runPass(state, 0, 2, 0, 0); }
void BM_DistortionMap(benchmark::State& state) { runPass(state, 1, 1, 0, 1); }

BENCHMARK(BM_DistortNearest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistortBilinear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorrectNearestFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorrectBilinearFast)->Unit(benchmark::kMillisecond);
// Fixed at one iteration, so the library does not repeat the pass to fill its minimum time, and
// the figure is a single measurement.
BENCHMARK(BM_CorrectNearestGeneric)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CorrectBilinearGeneric)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AreaDistort)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DistortionMap)->Unit(benchmark::kMillisecond);

}  // namespace
