// Loading and saving a 10^6-sample 0xd0000 map file against plain reads and writes of its bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "filepeers.h"
#include "store/irradiancemap.h"

namespace {

constexpr int kSamples = 1000000;

// The process id in the name keeps two runs at the same time from overwriting each other's files;
// the tag separates the files within one run.
std::string scratch(const char* tag) {
  return (std::filesystem::temp_directory_path() / ("irrstore_bench_" + std::string(tag) + "_" +
                                                     std::to_string(getpid()) + ".qlmap"))
      .string();
}

// The file, made once and removed at exit.
const std::string& sourceFile() {
  // The initialiser runs on the first call only, so a benchmark that calls this before its timing
  // loop keeps the file's making out of the measurement.
  static const std::string name = [] {
    std::string n = scratch("src");
    QUtils::IrradianceMap* map = QUtils::newIrradianceMap();
    for (int i = 0; i < kSamples; ++i) {
      QUtils::IrradSample s{};
      // The samples lie on a 1000 by 1000 grid with z left at 0, so no two share a position: i =
      // 123456 gives (456, 123, 0).
      s.position[0] = float(i % 1000);
      s.position[1] = float(i / 1000);
      s.normal[2] = 1.0f;
      s.radiusSq = 1.0f + float(i % 7);
      s.color = QUtils::encodeColor(0.5f, float(i % 13) * 0.1f, 0.25f);
      s.flags = unsigned(i % 4096);
      s.neighbourDist = 1e18f;
      // The 0 is addToTree: the samples are stored without going into the tree.
      map->insertSample(s, 0);
    }
    if (map->saveToFile(n.c_str(), nullptr) != 0) std::abort();
    QUtils::deleteIrradianceMap(map);
    std::atexit([] { std::remove(sourceFile().c_str()); });
    return n;
  }();
  return name;
}

void BM_LoadFromFile(benchmark::State& state) {
  const std::string& name = sourceFile();
  // One map serves all iterations, so from the second on each load meets a map that was already
  // loaded into.
  QUtils::IrradianceMap* map = QUtils::newIrradianceMap();
  for (auto _ : state) {
    if (map->loadFromFile(name.c_str(), 0, 0.0f) != 0) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(map);
  }
  QUtils::deleteIrradianceMap(map);
}
BENCHMARK(BM_LoadFromFile)->Unit(benchmark::kMillisecond);

void BM_SaveToFile(benchmark::State& state) {
  QUtils::IrradianceMap* map = QUtils::newIrradianceMap();
  map->loadFromFile(sourceFile().c_str(), 0, 0.0f);
  const std::string out = scratch("save");
  // Each iteration writes to the same name, so one remove after the loop is enough.
  for (auto _ : state)
    if (map->saveToFile(out.c_str(), nullptr) != 0) state.SkipWithError("save failed");
  std::remove(out.c_str());
  QUtils::deleteIrradianceMap(map);
}
BENCHMARK(BM_SaveToFile)->Unit(benchmark::kMillisecond);

FILE_PEER_BENCHMARKS(sourceFile, 20000 * sizeof(QUtils::IrradSample), [] { return scratch("raw"); });

}  // namespace
