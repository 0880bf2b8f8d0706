// "denoiseRegion" over one default strip of a 1080p frame (1920 x 36 inner pixels with the
// 12-pixel border of radius 10; one frame, every guide): on the OpenCL runtime, on the host
// kernels, and the CPU filter's rows for the same pixels. Threads: N = QUILON_NUM_THREADS
// (default 3), which also sets POCL_MAX_PTHREAD_COUNT unless that is given.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "kernelrun_support.h"
#include "ocl/ocldenoiseimpl.h"
#include "ocl/openclbinding.h"
#include "qutils/threadmanager.h"

namespace {

constexpr int kWidth = 1920, kBorder = 12, kInner = 36, kHeight = kInner + 2 * kBorder;

const int threadCount = [] {
  setenv("QUILON_NUM_THREADS", "3", 0);
  setenv("POCL_MAX_PTHREAD_COUNT", std::getenv("QUILON_NUM_THREADS"), 0);
  return std::atoi(std::getenv("QUILON_NUM_THREADS"));
}();

kerneltest::PassInputs &strip() {
  static kerneltest::PassInputs in = [] {
    kerneltest::PassInputs made(kWidth, kHeight);
    made.addScene(1, 42);
    made.params.radius = 10.0f;
    made.remap = 1;
    made.params.subRegion = 1;
    made.params.x0 = 0, made.params.width = kWidth;
    made.params.y0 = kBorder, made.params.height = kInner;
    return made;
  }();
  return in;
}

std::vector<RegionRect> region() {
  RegionRect r;
  r.outerWidth = kWidth, r.outerHeight = kHeight;
  r.innerX1 = kWidth, r.innerY0 = kBorder, r.innerY1 = kBorder + kInner;
  return {r};
}

QUtils::ThreadManager *manager() {
  static QUtils::ThreadManager *made = QUtils::newThreadManager();
  return made;
}

void cpuFilterRows(benchmark::State &state) {
  for (auto _ : state) benchmark::DoNotOptimize(kerneltest::runFilter(strip(), 0.0f, threadCount));
  state.counters["threads"] = threadCount;
}

void hostKernel(benchmark::State &state) {
  OCLDevice device;
  device.emulationMode = -1;
  device.createContext(nullptr, 0.45f, nullptr);
  for (auto _ : state) {
    kerneltest::KernelRun run;
    benchmark::DoNotOptimize(kerneltest::runRegions(device, manager(), strip(), region(), run));
  }
  state.counters["threads"] = threadCount;
}

void runtimeKernel(benchmark::State &state) {
  static OCLDenoiseImpl impl;
  static const bool ready = loadOpenCLLibrary() == 0 && openCLDenoiserEntryPointsBound() &&
                            !impl.init(1, QUtils::CharString(), 0.45f, nullptr).isError() && impl.deviceCount > 0;
  if (!ready) {
    state.SkipWithError("no OpenCL device");
    return;
  }
  // The program's first launch compiles the kernel for the work-group size: not timed.
  static const bool warm = [] {
    kerneltest::KernelRun run;
    kerneltest::runRegions(impl.devices[0], manager(), strip(), region(), run);
    return true;
  }();
  benchmark::DoNotOptimize(warm);
  for (auto _ : state) {
    kerneltest::KernelRun run;
    benchmark::DoNotOptimize(kerneltest::runRegions(impl.devices[0], manager(), strip(), region(), run));
  }
  state.counters["threads"] = threadCount;
}

} // namespace

BENCHMARK(cpuFilterRows)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(hostKernel)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(runtimeKernel)->Unit(benchmark::kMillisecond)->Iterations(1);
