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

// A database of `count` "lens" elements, each with one calibration, whose name and crop factor
// `lens` writes for element i; written once, removed at exit.
struct ManyElements {
  std::string path;
  int count;
  ManyElements(const char* tag, int n, void (*lens)(FILE*, int)) : count(n) {
    path = std::filesystem::temp_directory_path() / ("lensfun_bench_" + std::string(tag) + "_" +
                                                     std::to_string(getpid()) + ".xml");
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fputs("<lensdatabase version=\"1\">\n", f);
    for (int i = 0; i < count; ++i) {
      std::fputs("<lens>", f);
      lens(f, i);
      std::fputs("<calibration><distortion model=\"poly5\" focal=\"18\" k1=\"-0.01\" k2=\"0.002\"/></calibration>"
                 "</lens>\n",
                 f);
    }
    std::fputs("</lensdatabase>\n", f);
    std::fclose(f);
  }
  ~ManyElements() { std::filesystem::remove(path); }
};

void listAll(benchmark::State& state, const ManyElements& file) {
  for (auto _ : state) {
    LensfunDatabase db;
    db.load(file.path.c_str());
    if (db.lenses.count != file.count) state.SkipWithError("the lenses were not listed");
    benchmark::DoNotOptimize(db.lenses.data);
  }
}

// 100 000 lenses of 50 makers.
void BM_List100000Lenses(benchmark::State& state) {
  static const ManyElements many("many", 100000, [](FILE* f, int i) {
    std::fprintf(f, "<maker>M%d</maker><model>L %d</model><cropfactor>1.5</cropfactor>", i % 50, i);
  });
  listAll(state, many);
}

// One name at 80 000 crop factors.
void BM_List80000CropsOfOneName(benchmark::State& state) {
  static const ManyElements crops("crops", 80000, [](FILE* f, int i) {
    std::fprintf(f, "<maker>M</maker><model>Zoom</model><cropfactor>%.6f</cropfactor>", 1.0 + i * 1e-5);
  });
  listAll(state, crops);
}

}  // namespace

BENCHMARK(BM_ImportLensOf20Calibrations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_List100000Lenses)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_List80000CropsOfOneName)->Unit(benchmark::kMillisecond)->Iterations(3);
