// The manual analysis' gradient preparation of a 1600 x 1200 photo (grey copy, two Sobel passes,
// magnitude, the two smoothing passes) against OpenCV doing the same with cv::Sobel, cv::magnitude
// and cv::sepFilter2D, both at the process's thread count (QUILON_NUM_THREADS; OpenCV is given
// the same count); the cost of the thread manager made for each job; and one edge-selector
// stroke (two mark rebuilds, two local thresholds, the trace). Loading is not measured.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#ifdef QUTILS_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include "app/manual/edgetools.h"
#include "app/manual/gradient.h"
#include "qutils/parallelfor.h"
#include "qutils/processors.h"
#include "qutils/threadmanager.h"

namespace {

constexpr int kW = 1600, kH = 1200;

// A photo with a few straight and slanted edges over some texture.
void makePhoto(Color8Bit& photo) {
  photo.setSize(kW, kH);
  photo.allocate();
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      int v = ((x * 7 + y * 13) % 23) + 100;
      if (y > 600) v -= 60;
      if (x > 3 * y / 2 + 100) v += 80;
      photo.setPixelRGB(x, y, unsigned(v) * 0x010101u);
    }
}

void BM_GradientPreparation(benchmark::State& state) {
  Color8Bit photo, gradient;
  makePhoto(photo);
  auto kernel = makeSmoothingKernel();
  for (auto _ : state) {
    prepareGradient(photo, gradient, kernel.get());
    benchmark::DoNotOptimize(gradient.data);
  }
  state.counters["threads"] = QUtils::getNumProcessors();
}
BENCHMARK(BM_GradientPreparation)->Unit(benchmark::kMillisecond);

#ifdef QUTILS_HAVE_OPENCV
void BM_GradientPreparationOpenCV(benchmark::State& state) {
  cv::setNumThreads(QUtils::getNumProcessors());
  Color8Bit photo;
  makePhoto(photo);
  cv::Mat rgb(kH, kW, CV_8UC3, photo.data);
  auto kernel = makeSmoothingKernel();
  cv::Mat taps(1, 5, CV_32F, kernel.get());
  cv::Mat grey, gx, gy, mag, smooth;
  for (auto _ : state) {
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    cv::Sobel(grey, gx, CV_32F, 1, 0, 3);
    cv::Sobel(grey, gy, CV_32F, 0, 1, 3);
    cv::magnitude(gx, gy, mag);
    cv::sepFilter2D(mag, smooth, CV_32F, taps, taps);
    benchmark::DoNotOptimize(smooth.data);
  }
  state.counters["threads"] = cv::getNumThreads();
}
BENCHMARK(BM_GradientPreparationOpenCV)->Unit(benchmark::kMillisecond);
#endif

class EmptyJob final : public QUtils::MultiThreadedFor {
 public:
  int processIndex(int, std::atomic<int>*, int, int) override { return 0; }
};

void BM_ThreadManagerPerJob(benchmark::State& state) {
  for (auto _ : state) {
    QUtils::ThreadManager* manager = QUtils::newThreadManager();
    EmptyJob job;
    job.run(manager, 1, 0, nullptr, 0);
    QUtils::deleteThreadManager(manager);
  }
}
BENCHMARK(BM_ThreadManagerPerJob)->Unit(benchmark::kMillisecond);

void BM_SelectorStroke(benchmark::State& state) {
  Color8Bit photo, gradient;
  photo.setSize(kW, kH);
  photo.allocate();
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) photo.setPixelRGB(x, y, y >= 600 ? 0x202020 : 0xE0E0E0);
  auto kernel = makeSmoothingKernel();
  prepareGradient(photo, gradient, kernel.get());
  ManualPanelModel model{ManualAnalysisRecord()};
  model.setImages(&photo, &gradient);
  model.fitInto(kW, kH);
  for (auto _ : state) {
    SelectorStroke stroke;
    stroke.press(model, {700, 600});
    stroke.release(model, {800, 600});
    state.PauseTiming();
    model.record.lines.setCount(0);
    model.history.setCount(0);
    model.historySize = model.historyPosition = 0;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SelectorStroke)->Unit(benchmark::kMillisecond);

}  // namespace
