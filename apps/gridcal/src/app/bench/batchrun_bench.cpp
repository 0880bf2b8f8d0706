// The batch correction of one photo (JPEG in, same format out; and 1.5 Mpx to PNG) against what a
// user would script with OpenCV: cv::imread, cv::remap with maps of the engine's own positions
// made beforehand (fixed-point, as cv::convertMaps gives them) and cv::imwrite with the same
// JPEG quality, or the same PNG settings. The thread count is the batch's thread setting and
// OpenCV's cv::setNumThreads. The batch's PNG settings: its compression level (9 by default),
// libpng's own filter choice (adaptive over all five filters per row) and libpng's own zlib
// strategy (Z_FILTERED); cv::imwrite leaves the filters to libpng once it is given a level, and
// takes the strategy it is given. The PNG save is also timed alone, against cv::imwrite with
// those settings, with the level only (zlib's default strategy) and with OpenCV's own defaults
// (level 1, run-length strategy, Sub filter).
// Every benchmark warms up first: a process's first touch of a few hundred MB of new memory costs
// far more than later ones on a virtual machine, and would fall on whichever ran first.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/batch/batchrun.h"
#include "app/batch/batchsettings.h"
#include "app/batch/outputnaming.h"
#include "lensengine/distortionmodel.h"
#include "lensengine/imagedistorter.h"
#include "qutils/image/defaultimagewriter.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/writerinterfaces.h"

#ifdef QUTILS_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

constexpr double kWarmUp = 1.0;  // seconds

DistortionProfile lens() {
  DistortionProfile profile;
  profile.setCount(1);
  profile[0] = CalibrationEntry();
  profile[0].params.k1 = -0.08;
  profile[0].focalLength = 24.0f;
  profile[0].flags = CalibrationEntry::FLAG_ANALYSED;
  return profile;
}

// A photo-like picture: smooth colour ramps with fine noise, so the codecs have real work.
void paint(FPImage& image, int width, int height) {
  if (!image.resize(width, height)) std::abort();
  std::uint32_t state = 12345;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      const float noise = float(state >> 24) / 255.0f * 0.08f;
      image.setPixel(x, y, 0.45f + 0.35f * std::sin(x * 0.0021f) + noise, 0.5f + 0.3f * std::cos(y * 0.0017f) + noise,
                     0.4f + 0.25f * std::sin((x + y) * 0.0013f) + noise, 1.0f);
    }
}

// Two JPEG photos (24 Mpx and 1.5 Mpx) written by the library's own writer, and an output
// folder; all removed at exit.
struct Fixture {
  std::string folder, out, big, small;
  Fixture() {
    char pattern[] = "/tmp/batchbenchXXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) std::abort();
    folder = made;
    out = folder + "/out";
    if (::mkdir(out.c_str(), 0755) != 0) std::abort();
    big = folder + "/photo24.jpg";
    small = folder + "/photo1_5.jpg";
    write(big, 6000, 4000);
    write(small, 1500, 1000);
  }
  ~Fixture() {
    std::remove(big.c_str());
    std::remove(small.c_str());
    ::rmdir(out.c_str());
    ::rmdir(folder.c_str());
  }
  static void write(const std::string& path, int width, int height) {
    FPImage image;
    paint(image, width, height);
    QUtils::ImageWriterInterface* writer = NewImageWriter();
    if (!writer) std::abort();
    if (auto* jpeg = static_cast<QUtils::JpegSettingsInterface*>(
            writer->getPlugin()->getInterface(QUtils::JpegSettingsInterface::ID)))
      jpeg->setQuality(90);
    if (writer->write(path.c_str(), -1, &image, QUtils::IMAGE_WRITE_NO_ALPHA_CHANNELS, 0).isError()) std::abort();
    DeleteImageWriter(writer);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// CPU seconds of the whole process (every thread) so far.
double processCpuSeconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; };
  return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// Reports the process's CPU seconds per iteration (all threads; the clean-up between iterations
// included) beside the wall time, for a machine with other work on it.
struct CpuCounter {
  benchmark::State& state;
  double start = processCpuSeconds();
  explicit CpuCounter(benchmark::State& state) : state(state) {}
  ~CpuCounter() {
    state.counters["cpu_s"] = benchmark::Counter(processCpuSeconds() - start, benchmark::Counter::kAvgIterations);
  }
};

// The written results go, outside the timing.
void clearOutput(const Fixture& f) {
  for (const char* name : {"photo24_UnDistorted.jpg", "photo1_5_UnDistorted.jpg", "photo1_5_UnDistorted.png",
                           "photo24_UnDistorted.png", "peer.jpg", "peer.png", "save.png"})
    std::remove((f.out + "/" + name).c_str());
}

// format: "same" or an extension the writer knows.
void runBatch(benchmark::State& state, const std::string& photo, const char* format) {
  Fixture& f = fixture();
  const OutputFormatTables formats = buildOutputFormatTables();
  const DistortionProfile profile = lens();
  CpuCounter cpu(state);
  for (auto _ : state) {
    BatchSettings settings;
    settings.numThreads = int(state.range(0));
    settings.outputDir = f.out;
    settings.outputFormat = 0;
    for (std::size_t k = 0; k < formats.writable.size(); ++k)
      for (const std::string& ext : formats.writable[k].extensions)
        if (ext == format) settings.outputFormat = int(k) + 1;
    std::string error;
    std::unique_ptr<BatchRun> run = prepareBatchRun({photo}, settings, profile, {}, MissingExifChoice(), false, {},
                                                    formats, error);
    if (!run) {
      state.SkipWithError(error.c_str());
      break;
    }
    run->run();
    if (!run->errorRows().empty()) {
      state.SkipWithError(run->errorRows().front().text.c_str());
      break;
    }
    state.PauseTiming();
    clearOutput(f);
    state.ResumeTiming();
  }
}

void BM_BatchJpeg24Mpx(benchmark::State& state) { runBatch(state, fixture().big, "same"); }
BENCHMARK(BM_BatchJpeg24Mpx)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(kWarmUp);

void BM_BatchPng1_5Mpx(benchmark::State& state) { runBatch(state, fixture().small, "png"); }
BENCHMARK(BM_BatchPng1_5Mpx)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(kWarmUp);

// The batch writer's PNG save of a corrected 1.5 Mpx photo, 8 bits, the batch's default level.
void BM_SavePng1_5Mpx(benchmark::State& state) {
  Fixture& f = fixture();
  FPImage image;
  paint(image, 1500, 1000);
  BatchSettings settings;
  QUtils::ImageWriterInterface* writer = nullptr;
  configureImageWriter(writer, settings);
  const std::string name = f.out + "/save.png";
  for (auto _ : state) {
    QUtils::ErrorChain e = ImageWriterWrapper::saveImage(writer, name.c_str(), "png", &image);
    if (e.isError() && e.getErrorCode(0) != 0) {
      state.SkipWithError("save failed");
      break;
    }
    state.PauseTiming();
    std::remove(name.c_str());
    state.ResumeTiming();
  }
  state.counters["level"] = settings.pngCompression;
  releaseImageWriter(writer);
}
BENCHMARK(BM_SavePng1_5Mpx)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(kWarmUp);

#ifdef QUTILS_HAVE_OPENCV

// The maps of the correction (output pixel to photo position), as the batch's model gives them.
struct Maps {
  cv::Mat fixed, fraction;
};

const Maps& mapsFor(int width, int height) {
  static std::vector<std::unique_ptr<Maps>> made;
  static std::vector<std::pair<int, int>> sizes;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    if (sizes[i] == std::make_pair(width, height)) return *made[i];
  QUtils::MeasuredCameraDistortion model;
  model.setProfile(lens());
  model.setFocalLength(0.0f);
  model.setImageSize(width, height);
  cv::Mat mapX(height, width, CV_32FC1), mapY(height, width, CV_32FC1);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const QUtils::DVector2 p = model.correctedToPhoto(QUtils::DVector2(x, y));
      mapX.at<float>(y, x) = float(p.x);
      mapY.at<float>(y, x) = float(p.y);
    }
  auto maps = std::make_unique<Maps>();
  cv::convertMaps(mapX, mapY, maps->fixed, maps->fraction, CV_16SC2);
  made.push_back(std::move(maps));
  sizes.emplace_back(width, height);
  return *made.back();
}

// withAlpha: the photo gets an opaque alpha channel before the remap, as the batch's PNG has one.
void runPeer(benchmark::State& state, const std::string& photo, int width, int height, const char* name,
             const std::vector<int>& params, bool withAlpha) {
  Fixture& f = fixture();
  const Maps& maps = mapsFor(width, height);
  cv::setNumThreads(int(state.range(0)));
  const std::string out = f.out + "/" + name;
  CpuCounter cpu(state);
  for (auto _ : state) {
    cv::Mat in = cv::imread(photo, cv::IMREAD_COLOR);
    if (withAlpha) cv::cvtColor(in, in, cv::COLOR_BGR2BGRA);
    cv::Mat corrected;
    cv::remap(in, corrected, maps.fixed, maps.fraction, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    if (!cv::imwrite(out, corrected, params)) {
      state.SkipWithError("cv::imwrite failed");
      break;
    }
    state.PauseTiming();
    clearOutput(f);
    state.ResumeTiming();
  }
}

void BM_OpenCvJpeg24Mpx(benchmark::State& state) {
  runPeer(state, fixture().big, 6000, 4000, "peer.jpg", {cv::IMWRITE_JPEG_QUALITY, BatchSettings().jpegQuality},
          false);
}
BENCHMARK(BM_OpenCvJpeg24Mpx)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(kWarmUp);

void BM_OpenCvPng1_5Mpx(benchmark::State& state) {
  runPeer(state, fixture().small, 1500, 1000, "peer.png",
          {cv::IMWRITE_PNG_COMPRESSION, BatchSettings().pngCompression, cv::IMWRITE_PNG_STRATEGY,
           cv::IMWRITE_PNG_STRATEGY_FILTERED},
          true);
}
BENCHMARK(BM_OpenCvPng1_5Mpx)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(kWarmUp);

std::string fileBytes(const std::string& path) {
  std::string bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char block[65536];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, file)) > 0;) bytes.append(block, n);
    std::fclose(file);
  }
  return bytes;
}

// Whether cv::imwrite with these parameters writes the batch writer's file of the image.
bool sameAsBatchSave(const Fixture& f, FPImage& image, const std::string& peerName, const std::vector<int>& params) {
  cv::Mat pixels(image.getHeight(), image.getWidth(), CV_8UC4);
  QUtils::ImageRect all;
  all.set(0, 0, image.getWidth(), image.getHeight());
  if (!image.getChannelPixels(0, 1, all, 300, int(pixels.total() * 4), pixels.data, 1, 0, nullptr)) return false;
  BatchSettings settings;
  QUtils::ImageWriterInterface* writer = nullptr;
  configureImageWriter(writer, settings);
  const std::string ours = f.out + "/save.png";
  const bool saved = writer && !ImageWriterWrapper::saveImage(writer, ours.c_str(), "png", &image).isError();
  releaseImageWriter(writer);
  const bool same = saved && cv::imwrite(peerName, pixels, params) && fileBytes(ours) == fileBytes(peerName);
  std::remove(ours.c_str());
  std::remove(peerName.c_str());
  return same;
}

// cv::imwrite of the same 8-bit pixels the batch saves (RGBA); range 0: the batch's settings, 1: its
// level with zlib's default strategy, 2: OpenCV's defaults.
void BM_OpenCvSavePng1_5Mpx(benchmark::State& state) {
  Fixture& f = fixture();
  FPImage image;
  paint(image, 1500, 1000);
  cv::Mat pixels(1000, 1500, CV_8UC4);
  for (int y = 0; y < 1000; ++y)
    for (int x = 0; x < 1500; ++x) {
      const float* p = image.getPixel(x, y);
      for (int c = 0; c < 4; ++c) {
        const float v = std::fmin(std::fmax(p[c == 3 ? 3 : 2 - c], 0.0f), 1.0f);
        pixels.at<cv::Vec4b>(y, x)[c] = std::uint8_t(int(v * 255.0f));
      }
    }
  std::vector<int> params;
  if (state.range(0) < 2) params = {cv::IMWRITE_PNG_COMPRESSION, BatchSettings().pngCompression};
  if (state.range(0) == 0) params.insert(params.end(), {cv::IMWRITE_PNG_STRATEGY, cv::IMWRITE_PNG_STRATEGY_FILTERED});
  const std::string name = f.out + "/peer.png";
  for (auto _ : state) {
    if (!cv::imwrite(name, pixels, params)) {
      state.SkipWithError("cv::imwrite failed");
      break;
    }
    state.PauseTiming();
    std::remove(name.c_str());
    state.ResumeTiming();
  }
  // 1 when the file is the batch writer's to the byte.
  state.counters["same_bytes"] = sameAsBatchSave(f, image, name, params);
}
BENCHMARK(BM_OpenCvSavePng1_5Mpx)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(kWarmUp);

#endif

}  // namespace
