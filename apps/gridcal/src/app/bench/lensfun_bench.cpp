// Importing one lens of 20 distortion calibrations (8 "ptlens", 6 "poly3", 6 "poly5", terms of the
// size real lens databases hold): parsing the file and converting every calibration, on one thread.
// Listing the lenses of a database of 100 000 lenses (17 MB), as the importer lists them, and of
// 80 000 "lens" elements of one name, each at a crop factor of its own.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "app/lensfun/lensfunimport.h"

namespace {

constexpr int kCalibrations = 20;

// The database file, written once and removed at exit.
struct BenchDatabase {
  std::string path;
  BenchDatabase();
  ~BenchDatabase() { std::filesystem::remove(path); }
};

BenchDatabase::BenchDatabase() {
  path = std::filesystem::temp_directory_path() / ("lensfun_bench_" + std::to_string(getpid()) + ".xml");
  std::string xml = "<lensdatabase version=\"1\">\n<lens><maker>Bench</maker><model>Zoom</model>"
                    "<mount>Generic</mount><cropfactor>1.5</cropfactor><calibration>\n";
  for (int i = 0; i < kCalibrations; ++i) {
    const double t = (i % 5 - 2) / 2.0;  // -1 .. 1
    char line[200];
    if (i < 8)
      std::snprintf(line, sizeof line, "<distortion model=\"ptlens\" focal=\"%d\" a=\"%g\" b=\"%g\" c=\"%g\"/>\n",
                    10 + i, 0.01 * t, -0.03 + 0.02 * t, 0.02 - 0.01 * t);
    else if (i < 14)
      std::snprintf(line, sizeof line, "<distortion model=\"poly3\" focal=\"%d\" k1=\"%g\"/>\n", 10 + i, -0.02 * t);
    else
      std::snprintf(line, sizeof line, "<distortion model=\"poly5\" focal=\"%d\" k1=\"%g\" k2=\"%g\"/>\n", 10 + i,
                    -0.03 * t, 0.005 * t);
    xml += line;
  }
  xml += "</calibration></lens>\n</lensdatabase>\n";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(xml.data(), 1, xml.size(), f);
  std::fclose(f);
}

const std::string& databasePath() {
  static const BenchDatabase db;
  return db.path;
}

void BM_ImportLensOf20Calibrations(benchmark::State& state) {
  const std::string& path = databasePath();
  for (auto _ : state) {
    LensfunDatabase db;
    db.load(path.c_str());
    DistortionProfile profile;
    db.import("Bench - Zoom", profile);
    if (profile.count != kCalibrations) state.SkipWithError("the lens was not imported");
    benchmark::DoNotOptimize(profile.data);
  }
}

// A database of many lenses of 50 makers, one calibration each; written once, removed at exit.
struct ManyLenses {
  std::string path;
  static constexpr int kLenses = 100000;
  ManyLenses() {
    path = std::filesystem::temp_directory_path() / ("lensfun_bench_many_" + std::to_string(getpid()) + ".xml");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fputs("<lensdatabase version=\"1\">\n", f);
    for (int i = 0; i < kLenses; ++i)
      std::fprintf(f,
                   "<lens><maker>M%d</maker><model>L %d</model><cropfactor>1.5</cropfactor><calibration>"
                   "<distortion model=\"poly5\" focal=\"18\" k1=\"-0.01\" k2=\"0.002\"/></calibration></lens>\n",
                   i % 50, i);
    std::fputs("</lensdatabase>\n", f);
    std::fclose(f);
  }
  ~ManyLenses() { std::filesystem::remove(path); }
};

void BM_List100000Lenses(benchmark::State& state) {
  static const ManyLenses many;
  for (auto _ : state) {
    LensfunDatabase db;
    db.load(many.path.c_str());
    if (db.lenses.count != ManyLenses::kLenses) state.SkipWithError("the lenses were not listed");
    benchmark::DoNotOptimize(db.lenses.data);
  }
}

// One name at 80 000 crop factors, one calibration each; written once, removed at exit.
struct OneNameManyCrops {
  std::string path;
  static constexpr int kElements = 80000;
  OneNameManyCrops() {
    path = std::filesystem::temp_directory_path() / ("lensfun_bench_crops_" + std::to_string(getpid()) + ".xml");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fputs("<lensdatabase version=\"1\">\n", f);
    for (int i = 0; i < kElements; ++i)
      std::fprintf(f,
                   "<lens><maker>M</maker><model>Zoom</model><cropfactor>%.6f</cropfactor><calibration>"
                   "<distortion model=\"poly5\" focal=\"18\" k1=\"-0.01\" k2=\"0.002\"/></calibration></lens>\n",
                   1.0 + i * 1e-5);
    std::fputs("</lensdatabase>\n", f);
    std::fclose(f);
  }
  ~OneNameManyCrops() { std::filesystem::remove(path); }
};

void BM_List80000CropsOfOneName(benchmark::State& state) {
  static const OneNameManyCrops crops;
  for (auto _ : state) {
    LensfunDatabase db;
    db.load(crops.path.c_str());
    if (db.lenses.count != OneNameManyCrops::kElements) state.SkipWithError("the sensors were not listed");
    benchmark::DoNotOptimize(db.lenses.data);
  }
}

}  // namespace

BENCHMARK(BM_ImportLensOf20Calibrations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List100000Lenses)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_List80000CropsOfOneName)->Unit(benchmark::kMillisecond)->Iterations(3);
