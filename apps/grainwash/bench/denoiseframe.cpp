// One gwscene frame (1280 x 960, about 1.23 MP, or 2304 x 1728, about 4 MP) through the engine
// with the program's settings: on the CPU at 1, 4 and 8 threads, on OpenCL (the system's runtime,
// PoCL here, which takes its thread count once: QUILON_NUM_THREADS at start, 4 unless given),
// and OpenCV's non-local means on the frame's 8-bit sRGB colour (h 10, 7 x 7 patches, 21 x 21
// window) at the same threads. The engine, as the program, takes its thread count once per
// process: run the CPU cases of N threads with QUILON_NUM_THREADS=N (the others are skipped).
// The CPU engine also takes the 1.23 MP frame with five NaN or infinite colour pixels.
// Flush-to-zero is on, as in the program. QUTILS_TEST_CPU=avx2 (or default) runs the CPU
// engine's vector loop of that processor level; each run's label names it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "app/fpmode.h"
#include "core/tests/clones/cpulevel.h"
#include "denoise/filterrowlanes.h"
#include "denoise/denoiser.h"
#include "ocl/oclbackendimpl.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/processors.h"
#include "qutils/threadmanager.h"
#include "scene.h"

#ifdef QUTILS_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/photo.hpp>
#endif

namespace {

struct Frame {
  std::unique_ptr<QUtils::QLRegionData> noisy;
  std::vector<float> colour;  // the noisy colour, to put back before every run
  int colourChannel = 0;
};

// badPixels: five pixels of the colour NaN or infinite, as renders have them.
Frame& frame(int megapixels, bool badPixels = false) {
  static std::map<int, Frame> frames;
  Frame& f = frames[2 * megapixels + badPixels];
  if (!f.noisy) {
    const int w = megapixels >= 4 ? 2304 : 1280, h = megapixels >= 4 ? 1728 : 960;
    std::unique_ptr<QUtils::QLRegionData> clean;
    gwscene::makeFrame(w, h, 1, 4, 1, false, f.noisy, clean);
    f.colourChannel = f.noisy->findChannel(126);
    f.colour.resize(size_t(w) * size_t(h) * 3);
    for (int k = 0; k < w * h; ++k)
      std::memcpy(&f.colour[size_t(k) * 3], f.noisy->channels[f.colourChannel].buffer->element(k), 12);
    if (badPixels) {
      const float bad[3] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
      for (int i = 0; i < 5; ++i) {
        const int x = w * (2 * i + 1) / 10, y = h * (3 * i + 2) / 17;
        f.colour[(size_t(y) * size_t(w) + size_t(x)) * 3 + size_t(i % 3)] = bad[i % 3];
      }
    }
  }
  return f;
}

// The widest vector loop the CPU engine takes here.
const char* vectorPath() {
  if (laneWidthAvailable(16)) return "avx512";
  if (laneWidthAvailable(8)) return "avx2";
  return "sse";
}

void restore(Frame& f) {
  for (int k = 0; k < f.noisy->width * f.noisy->height; ++k)
    std::memcpy(f.noisy->channels[f.colourChannel].buffer->element(k), &f.colour[size_t(k) * 3], 12);
}

const int openclThreads = [] {
  setenv("QUILON_NUM_THREADS", "4", 0);
  const char* n = std::getenv("QUILON_NUM_THREADS");
  setenv("POCL_MAX_PTHREAD_COUNT", n, 0);
  setenv("POCL_CPU_MAX_CU_COUNT", n, 0);
  return std::atoi(n);
}();

// args: megapixels, threads (OpenCL: openclThreads)
void engine(benchmark::State& state, int openclMode, bool badPixels = false) {
  setFlushDenormalsToZero();
  const int threads = openclMode ? openclThreads : int(state.range(1));
  if (!openclMode && QUtils::getNumProcessors() != threads) {
    state.SkipWithError("the engine runs at QUILON_NUM_THREADS threads: set it to this case's count");
    return;
  }
  Frame& f = frame(int(state.range(0)), badPixels);
  restore(f);
  QUtils::ThreadManager* manager = QUtils::newThreadManager();
  std::unique_ptr<QUtils::Denoiser> denoiser(
      QUtils::createDenoiser(openclMode, "", nullptr, nullptr, openclMode ? openCLBackendFactory() : nullptr));
  if (openclMode && denoiser->getState() != 1) {
    state.SkipWithError("no OpenCL device");
    QUtils::deleteThreadManager(manager);
    return;
  }
  DenoiseParams params;
  params.threadManager = manager;
  params.resultIntoColour = 1;
  if (openclMode) {
    // The first pass builds the kernel for the device: not timed.
    QUtils::ErrorChain e;
    denoiser->denoiseSingle(e, params, f.noisy.get());
    restore(f);
  }
  for (auto _ : state) {
    QUtils::ErrorChain e;
    denoiser->denoiseSingle(e, params, f.noisy.get());
    state.PauseTiming();
    if (denoiser->getState() != 0 && denoiser->getState() != 1) state.SkipWithError("OpenCL fell back to the CPU");
    restore(f);
    state.ResumeTiming();
  }
  state.counters["threads"] = threads;
  state.counters["MP/s"] = benchmark::Counter(double(f.noisy->width) * f.noisy->height * 1e-6 * double(state.iterations()),
                                              benchmark::Counter::kIsRate);
  if (!openclMode) state.SetLabel(vectorPath());
  QUtils::deleteThreadManager(manager);
}

void EngineCpu(benchmark::State& state) { engine(state, 0); }
void EngineCpuBadPixels(benchmark::State& state) { engine(state, 0, true); }
void EngineOpenCL(benchmark::State& state) { engine(state, 1); }

#ifdef QUTILS_HAVE_OPENCV
uint8_t srgb8(float v) {
  v = std::min(1.0f, std::max(0.0f, v));
  const float s = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
  return uint8_t(std::floor(s * 255.0f + 0.5f));
}

void OpenCVNlMeans(benchmark::State& state) {
  const int threads = int(state.range(1));
  Frame& f = frame(int(state.range(0)));
  const int w = f.noisy->width, h = f.noisy->height;
  cv::Mat bgr(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float* c = &f.colour[(size_t(y) * size_t(w) + size_t(x)) * 3];
      bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(srgb8(c[2]), srgb8(c[1]), srgb8(c[0]));
    }
  cv::setNumThreads(threads);
  cv::Mat out;
  for (auto _ : state) {
    cv::fastNlMeansDenoisingColored(bgr, out, 10, 10, 7, 21);
    benchmark::DoNotOptimize(out.data);
  }
  state.counters["threads"] = threads;
  state.counters["MP/s"] =
      benchmark::Counter(double(w) * h * 1e-6 * double(state.iterations()), benchmark::Counter::kIsRate);
}
#endif

// The 1 MP frame at 1, 4 and 8 threads, the 4 MP one at 4 and 8.
void framesAndThreads(benchmark::internal::Benchmark* b) {
  b->Args({1, 1})->Args({1, 4})->Args({1, 8})->Args({4, 4})->Args({4, 8});
}

}  // namespace

BENCHMARK(EngineCpu)
    ->Apply(framesAndThreads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(EngineCpuBadPixels)->Args({1, 4})->Args({1, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EngineOpenCL)->Args({1, 0})->Args({4, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef QUTILS_HAVE_OPENCV
BENCHMARK(OpenCVNlMeans)
    ->Apply(framesAndThreads)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif
