// Importing one lens of 20 distortion calibrations (8 "ptlens", 6 "poly3", 6 "poly5", terms of the
// size real lens databases hold): parsing the file and converting every calibration, on one thread.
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

}  // namespace

BENCHMARK(BM_ImportLensOf20Calibrations)->Unit(benchmark::kMillisecond);
