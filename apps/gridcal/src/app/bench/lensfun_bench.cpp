// Importing a lens of 30 "ptlens" calibrations (parse, 30 x 1000 samples solved, 30 fits) against
// the 30 fits alone on ready sample tables.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/lensfun/crtrand.h"
#include "app/lensfun/lensfunimport.h"
#include "lensengine/distortionmodel.h"
#include "lensengine/modelfits.h"

namespace {

constexpr int kCalibrations = 30;

float term(int i, float scale) { return scale * float((i % 7) - 3) / 3.0f; }

// The database file, written once and removed at exit.
struct BenchDatabase {
  std::string path;
  BenchDatabase();
  ~BenchDatabase() { std::filesystem::remove(path); }
};

BenchDatabase::BenchDatabase() {
  path = [] {
    std::string p = (std::filesystem::temp_directory_path() / ("lensfun_bench_" + std::to_string(getpid()) + ".xml"));
    std::string xml = "<lensdatabase>\n<lens><maker>Bench</maker><model>Zoom</model><calibration>\n";
    for (int i = 0; i < kCalibrations; ++i) {
      char line[160];
      std::snprintf(line, sizeof line, "<distortion model=\"ptlens\" focal=\"%d\" a=\"%g\" b=\"%g\" c=\"%g\"/>\n",
                    10 + i, double(term(i, 0.01f)), double(term(i + 2, 0.03f)), double(term(i + 4, 0.02f)));
      xml += line;
    }
    xml += "</calibration></lens>\n</lensdatabase>\n";
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(xml.data(), 1, xml.size(), f);
    std::fclose(f);
    return p;
  }();
}

const std::string& databasePath() {
  static const BenchDatabase db;
  return db.path;
}

void BM_ImportPtlensLens(benchmark::State& state) {
  const std::string& path = databasePath();
  for (auto _ : state) {
    LensfunDatabase db;
    db.load(path.c_str());
    DistortionProfile profile;
    crtSeed(1);
    db.import("Bench - Zoom", profile);
    benchmark::DoNotOptimize(profile.data);
  }
}

void BM_FitsOnReadySamples(benchmark::State& state) {
  std::vector<GridPointTable> tables(kCalibrations);
  crtSeed(1);
  for (int i = 0; i < kCalibrations; ++i) {
    const float a = term(i, 0.01f), b = term(i + 2, 0.03f), c = term(i + 4, 0.02f);
    for (int k = 0; k < 1000; ++k) {
      const double x = crtRand() / 32767.0, y = crtRand() / 32767.0;
      QUtils::DVector2 corrected;
      if (!LensfunDatabase::solveRadius(a, b, c, 1.0f - a - b - c, {x, y}, corrected)) continue;
      tables[i].setCount(tables[i].count + 1);
      tables[i][tables[i].count - 1] = GridPoint{0, 0, {x, y}, corrected};
    }
  }
  for (auto _ : state) {
    for (const GridPointTable& points : tables) {
      QUtils::MeasuredCameraDistortion model;
      model.skipOuterGridLines = false;
      QUtils::ErrorChain chain;
      fitDistortionModel(model, chain, points, true);
      benchmark::DoNotOptimize(model.params);
    }
  }
}

}  // namespace

BENCHMARK(BM_ImportPtlensLens)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitsOnReadySamples)->Unit(benchmark::kMillisecond);
