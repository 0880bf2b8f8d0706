// OpenEXR loading and saving through the library against plain OpenEXR RGBA loops on the
// same 4096 x 2048 half RGBA pixels, ZIP and PIZ, at OpenEXR thread counts 0 and 4.
#include <OpenEXR/ImfArray.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfThreading.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "qutils/image/exrload.h"
#include "qutils/image/exrsave.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/writersettings.h"

namespace {

const int WIDTH = 4096;
const int HEIGHT = 2048;

// The name is fixed, so each run writes over the file left by the previous one.
std::string scratch(const std::string &name) {
  return (std::filesystem::temp_directory_path() / ("qutils_exr_bench_" + name)).string();
}

Imf::Compression compressionOf(int index) { return index == 0 ? Imf::ZIP_COMPRESSION : Imf::PIZ_COMPRESSION; }

// Smooth gradients with some noise, so that the compressors have realistic work.
const Imf::Array2D<Imf::Rgba> &sourcePixels() {
  // Array2D takes rows first and keeps them in one block, so &p[0][0] with an x stride of 1 and a
  // y stride of WIDTH describes the whole image to OpenEXR.
  static Imf::Array2D<Imf::Rgba> p(HEIGHT, WIDTH);
  static bool made = false;
  if (!made) {
    made = true;
    // A fixed seed gives the same pixels on every run, so compressed sizes and timings stay
    // comparable.
    unsigned seed = 12345;
    for (int y = 0; y < HEIGHT; ++y) {
      for (int x = 0; x < WIDTH; ++x) {
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 23 give 0 to 255, so the noise lies between 0 and about 0.125 and red can go
        // slightly above 1.
        const float noise = static_cast<float>((seed >> 16) & 0xFF) / 2048.0f;
        p[y][x] = Imf::Rgba(std::sin(x * 0.003f) * 0.5f + 0.5f + noise, static_cast<float>(y) / HEIGHT,
                            static_cast<float>(x ^ y) / 8192.0f, 1.0f);
      }
    }
  }
  return p;
}

FPImage &sourceImage() {
  // Built once from the half pixels, which widen to float without loss, so both save benchmarks
  // start from the same values.
  static FPImage image = [] {
    FPImage img;
    img.resize(WIDTH, HEIGHT);
    const Imf::Array2D<Imf::Rgba> &p = sourcePixels();
    for (int y = 0; y < HEIGHT; ++y) {
      for (int x = 0; x < WIDTH; ++x) img.setPixel(x, y, p[y][x].r, p[y][x].g, p[y][x].b, p[y][x].a);
    }
    return img;
  }();
  return image;
}

// The index must be 0 or 1. An empty path means that the file is not written yet; the first caller
// writes it before its timed loop and later callers share it.
const std::string &sourceFile(int compression) {
  static std::string paths[2];
  std::string &path = paths[compression];
  if (path.empty()) {
    path = scratch(compression == 0 ? "zip.exr" : "piz.exr");
    Imf::RgbaOutputFile out(path.c_str(), Imf::Header(WIDTH, HEIGHT, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y,
                                                      compressionOf(compression)),
                            Imf::WRITE_RGBA);
    // Strides count pixels, not bytes. The file is completed when out is destroyed at the end of
    // this block, before the path is returned to a reader.
    out.setFrameBuffer(&sourcePixels()[0][0], 1, WIDTH);
    out.writePixels(HEIGHT);
  }
  return path;
}

// File objects take their default thread count from this global when constructed, so it is set
// before the timed files are opened. It outlives the benchmark, hence the return to 0 at the end
// of each one.
void setThreads(benchmark::State &state) { Imf::setGlobalThreadCount(static_cast<int>(state.range(1))); }

void BM_LoadEXRFile(benchmark::State &state) {
  const std::string &path = sourceFile(static_cast<int>(state.range(0)));
  setThreads(state);
  FPImage image;
  LoadEXRFile(path.c_str(), &image, nullptr);  // both sides read into memory that is already mapped
  for (auto _ : state) {
    QUtils::ErrorChain e = LoadEXRFile(path.c_str(), &image, nullptr);
    if (e.isError()) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(image.getPixel(1, 1));
  }
  Imf::setGlobalThreadCount(0);
}

void BM_PlainRgbaInputFile(benchmark::State &state) {
  const std::string &path = sourceFile(static_cast<int>(state.range(0)));
  setThreads(state);
  Imf::Array2D<Imf::Rgba> pixels(HEIGHT, WIDTH);
  // Touches every page before timing, as the untimed first load does in BM_LoadEXRFile.
  std::memset(static_cast<void *>(&pixels[0][0]), 0, sizeof(Imf::Rgba) * WIDTH * HEIGHT);
  for (auto _ : state) {
    // Opened inside the loop because LoadEXRFile also starts from a path each time.
    Imf::RgbaInputFile in(path.c_str());
    in.setFrameBuffer(&pixels[0][0], 1, WIDTH);
    // Both scan line bounds are inclusive: 0 to 2047.
    in.readPixels(0, HEIGHT - 1);
    benchmark::DoNotOptimize(&pixels[1][1]);
  }
  Imf::setGlobalThreadCount(0);
}

void BM_SaveEXRFile_pb(benchmark::State &state) {
  FPImage &image = sourceImage();
  const std::string path = scratch("save_pb.exr");
  QUtils::ImageWriterSettings::setExrBitsPerChannel(16);
  // The setting has its own numbering, not that of Imf::Compression, where ZIP is 3 and PIZ is 4.
  QUtils::ImageWriterSettings::setExrCompression(state.range(0) == 0 ? 4 : 5);
  setThreads(state);
  for (auto _ : state) {
    QUtils::ErrorChain e = SaveEXRFile_pb(path.c_str(), &image, 0, 1, 0, 1.0f);
    if (e.isError()) state.SkipWithError("save failed");
  }
  Imf::setGlobalThreadCount(0);
  // The settings are static, so they would otherwise carry over into later saves in this process.
  QUtils::ImageWriterSettings::reset();
  std::remove(path.c_str());
}

void BM_PlainRgbaOutputFile(benchmark::State &state) {
  const Imf::Array2D<Imf::Rgba> &pixels = sourcePixels();
  const std::string path = scratch("save_plain.exr");
  setThreads(state);
  for (auto _ : state) {
    Imf::RgbaOutputFile out(path.c_str(), Imf::Header(WIDTH, HEIGHT, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y,
                                                      compressionOf(static_cast<int>(state.range(0)))),
                            Imf::WRITE_RGBA);
    out.setFrameBuffer(&pixels[0][0], 1, WIDTH);
    // out is destroyed at the end of each pass, so finishing and closing the file is part of the
    // measured time.
    out.writePixels(HEIGHT);
  }
  Imf::setGlobalThreadCount(0);
  std::remove(path.c_str());
}

// range(0): 0 ZIP, 1 PIZ; range(1): OpenEXR's global thread count.
void arguments(benchmark::internal::Benchmark *b) {
  // Wall time is reported because work done on OpenEXR's pool threads would not show in the CPU
  // time of the calling thread. The names follow the order of the values passed to Args.
  b->ArgNames({"piz", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
  for (int compression : {0, 1}) {
    for (int threads : {0, 4}) b->Args({compression, threads});
  }
}

BENCHMARK(BM_LoadEXRFile)->Apply(arguments);
BENCHMARK(BM_PlainRgbaInputFile)->Apply(arguments);
BENCHMARK(BM_SaveEXRFile_pb)->Apply(arguments);
BENCHMARK(BM_PlainRgbaOutputFile)->Apply(arguments);

}  // namespace
