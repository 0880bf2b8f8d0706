// A 24 MP photo's distortion map written by generateDistortionMap (load, map pass, naming, EXR
// write) against the distorter's map pass and the library's EXR save of the same float image,
// and against the same three steps (load, map pass, save) called one after the other. Each
// reports its compute and write parts apart (ms per run): the generation's compute part (photo
// load and map pass) ends at the distorter's last progress report. The load is also timed alone.
// Every benchmark warms up first: a process's first touch of a few hundred MB of new memory costs
// far more than later ones on a virtual machine, and would fall on whichever ran first.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/batch/batchsettings.h"
#include "app/batch/distortionmap.h"
#include "app/batch/outputnaming.h"
#include "qutils/errorchain.h"
#include "qutils/fileops.h"
#include "qutils/image/defaultimagewriter.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/writerinterfaces.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000;
constexpr double kWarmUp = 1.0;  // seconds
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

DistortionProfile lens() {
  DistortionProfile profile;
  profile.setCount(1);
  profile[0] = CalibrationEntry();
  profile[0].params.k1 = -0.05;
  profile[0].flags = CalibrationEntry::FLAG_ANALYSED;
  return profile;
}

// A folder holding the photo (uncompressed BMP, cheap to load), removed at exit.
struct Fixture {
  std::string folder, photo;
  FPImage image;
  Fixture() {
    char pattern[] = "/tmp/mapbenchXXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (!made) std::abort();
    folder = made;
    photo = folder + "/photo.bmp";
    if (!image.resize(kWidth, kHeight)) std::abort();
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        image.setPixel(x, y, float(x) / kWidth, float(y) / kHeight, float((x ^ y) & 255) / 255.0f, 1.0f);
    QUtils::ImageWriterInterface* writer = NewImageWriter();
    if (!writer || writer->write(photo.c_str(), -1, &image, QUtils::IMAGE_WRITE_NO_ALPHA_CHANNELS, 0).isError())
      std::abort();
    DeleteImageWriter(writer);
  }
  ~Fixture() {
    std::remove(photo.c_str());
    ::rmdir((folder + "/Processed").c_str());
    ::rmdir(folder.c_str());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Notes when the distorter last reported and when the generation reached its clean-up.
class TimedProgress : public MapProgress {
 public:
  explicit TimedProgress(Clock::time_point* lastReport, Clock::time_point* cleanUp)
      : lastReport(lastReport), cleanUp(cleanUp) {}
  void progress(float) override { *lastReport = Clock::now(); }
  void setProgress(float, const char*) override { *cleanUp = Clock::now(); }

 private:
  Clock::time_point* lastReport;
  Clock::time_point* cleanUp;
};

void BM_GenerateDistortionMap(benchmark::State& state) {
  Fixture& f = fixture();
  const DistortionProfile profile = lens();
  double compute = 0, write = 0;
  for (auto _ : state) {
    Clock::time_point lastReport{}, cleanUp{};
    const MapProgressFactory factory = [&](const char*, const char*, int) {
      return std::make_unique<TimedProgress>(&lastReport, &cleanUp);
    };
    std::string name;
    const Clock::time_point start = Clock::now();
    const QUtils::ErrorChain error =
        generateDistortionMap(f.photo, profile, factory,
                              [](const std::string& dir) { return QUtils::isDirectory(dir.c_str()) || ::mkdir(dir.c_str(), 0755) == 0; }, &name);
    if (error.isError()) {
      state.SkipWithError(QUtils::errorToString(error).ptr());
      break;
    }
    compute += msSince(start, lastReport);
    write += msSince(lastReport, cleanUp);
    state.PauseTiming();
    std::remove(name.c_str());
    state.ResumeTiming();
  }
  state.counters["compute_ms"] = benchmark::Counter(compute, benchmark::Counter::kAvgIterations);
  state.counters["write_ms"] = benchmark::Counter(write, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GenerateDistortionMap)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(kWarmUp);

// The map pass and the EXR save of the photo; with withLoad the photo is first loaded from its
// file, as the generation does.
void mapPassAndSave(benchmark::State& state, bool withLoad) {
  Fixture& f = fixture();
  BatchSettings settings;
  settings.setForDistortionMap();
  DistortSettings distort(lens(), settings.direction, 1, 0.0f, nullptr);
  distort.distortionMap = settings.distortionMapOnly;
  distort.mapScale = settings.mapScale;
  const std::string name = f.folder + "/peer.exr";
  double compute = 0, write = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    QUtils::ErrorChain error;
    std::unique_ptr<FPImage> photo;
    if (withLoad) photo = loadPhotoFile(f.photo, error);
    FPImage map;
    if (!error.isError()) error = distortImage(withLoad ? *photo : f.image, distort, map);
    photo.reset();
    const Clock::time_point mapped = Clock::now();
    QUtils::ImageWriterInterface* writer = nullptr;
    configureImageWriter(writer, settings);
    if (!error.isError() && writer) error = ImageWriterWrapper::saveImage(writer, name.c_str(), "exr", &map);
    releaseImageWriter(writer);
    if (error.isError() && error.getErrorCode(0) != 0) {
      state.SkipWithError(QUtils::errorToString(error).ptr());
      break;
    }
    compute += msSince(start, mapped);
    write += msSince(mapped, Clock::now());
    state.PauseTiming();
    std::remove(name.c_str());
    state.ResumeTiming();
  }
  state.counters["compute_ms"] = benchmark::Counter(compute, benchmark::Counter::kAvgIterations);
  state.counters["write_ms"] = benchmark::Counter(write, benchmark::Counter::kAvgIterations);
}

void BM_MapPassAndExrSave(benchmark::State& state) { mapPassAndSave(state, false); }
BENCHMARK(BM_MapPassAndExrSave)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(kWarmUp);

void BM_LoadMapPassAndExrSave(benchmark::State& state) { mapPassAndSave(state, true); }
BENCHMARK(BM_LoadMapPassAndExrSave)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(kWarmUp);

// The photo load the generation does first (not part of the peer).
void BM_LoadPhoto(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    QUtils::ErrorChain error;
    std::unique_ptr<FPImage> photo = loadPhotoFile(f.photo, error);
    if (!photo) {
      state.SkipWithError(QUtils::errorToString(error).ptr());
      break;
    }
    benchmark::DoNotOptimize(photo.get());
  }
}
BENCHMARK(BM_LoadPhoto)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(kWarmUp);

}  // namespace
