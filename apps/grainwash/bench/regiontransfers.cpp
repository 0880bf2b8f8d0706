// One default strip of a 1080p frame with radius 10 (outer 1920 x 60 pixels): uploadRegion plus
// readRegion on the emulated device and, when a runtime is there, on an OpenCL device, against
// memcpy of the same bytes between two flat buffers.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "denoise/denoiseimage.h"
#include "ocl/ocldenoiseimpl.h"
#include "ocl/openclbinding.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

RegionRect defaultStrip() {
  // The second strip of 36 rows with a border of 12.
  RegionRect r;
  r.innerX0 = 0, r.innerX1 = kWidth, r.innerY0 = 36, r.innerY1 = 72;
  r.outerX = 0, r.outerY = 24, r.outerWidth = kWidth, r.outerHeight = 60;
  return r;
}

void fill(DenoiseImage &image) {
  for (int y = 0; y < kHeight; y++) {
    float *row = image.rowPtr(y);
    for (int x = 0; x < kWidth * 3; x++) row[x] = float((x * 7 + y * 13) % 1000) * 0.001f;
  }
}

void transfer(benchmark::State &state, OCLDevice &device) {
  DenoiseImage image;
  image.allocate(kWidth, kHeight, 2);
  fill(image);
  const RegionRect r = defaultStrip();
  for (auto _ : state) {
    BufferRecord *up = device.uploadRegion(r, &image);
    BufferRecord *down = device.readRegion(r, &image);
    if (!up || !down) {
      state.SkipWithError("transfer failed");
      break;
    }
    benchmark::DoNotOptimize(image.rowPtr(40));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * r.outerWidth * r.outerHeight * 12);
  device.releaseCacheBuffers();
}

void EmulatedUploadAndRead(benchmark::State &state) {
  OCLDevice device;
  device.emulationMode = 1;
  device.createContext(nullptr, 0.45f, nullptr);
  transfer(state, device);
}
BENCHMARK(EmulatedUploadAndRead)->Unit(benchmark::kMicrosecond);

void OpenCLUploadAndRead(benchmark::State &state) {
  if (loadOpenCLLibrary() != 0 || !openCLDenoiserEntryPointsBound()) {
    state.SkipWithError("no OpenCL runtime");
    return;
  }
  OCLDenoiseImpl impl;
  if (impl.init(1, QUtils::CharString(), 0.45f, nullptr).isError()) {
    state.SkipWithError("OpenCL set-up failed");
    return;
  }
  transfer(state, impl.devices[0]);
}
BENCHMARK(OpenCLUploadAndRead)->Unit(benchmark::kMicrosecond);

void MemcpyPeer(benchmark::State &state) {
  const size_t bytes = size_t(kWidth) * 60 * 12;
  std::vector<char> a(bytes, 1), b(bytes, 2);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    std::memcpy(a.data(), b.data(), bytes);
    benchmark::DoNotOptimize(a.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * int64_t(bytes));
}
BENCHMARK(MemcpyPeer)->Unit(benchmark::kMicrosecond);

} // namespace
