// Incremental merges of caches whose render ids or groups make a careless search walk the whole
// tree, as the console runs them (both files loaded, the target's tree built, the merge; no save):
// the files are those qlcachetool writes with the same layout, size and seeds (target seed 1,
// source seed 2). The last argument 1 follows the paths to an id's samples, 0 keeps to the
// nodes' id summaries as the walks did before them. Run with QUILON_NUM_THREADS=1.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "caches.h"
#include "store/defirradiancemap.h"
#include "store/lightmap.h"
#include "viewer/lightmerge.h"
#include "viewer/viewerstate.h"

namespace {

// Files made once per layout, size and seed, removed at exit.
const std::string& cacheFile(bool map, const char* layout, int samples, int seed) {
  static std::map<std::string, std::string> made;
  static const bool cleaned = [] {
    std::atexit([] {
      for (auto& [tag, name] : made) std::remove(name.c_str());
    });
    return true;
  }();
  (void)cleaned;
  const std::string tag = std::string(map ? "map_" : "light_") + layout + "_" + std::to_string(samples) + "_" +
                          std::to_string(seed);
  auto at = made.find(tag);
  if (at != made.end()) return at->second;
  std::string name = tag + "_" + std::to_string(getpid()) + (map ? ".qlmap" : ".qllmap");
  for (char& c : name)
    if (c == ':') c = '-';
  name = (std::filesystem::temp_directory_path() / ("irrviewer_bench_" + name)).string();
  CacheRequest request;
  request.samples = samples;
  request.seed = static_cast<std::uint64_t>(seed);
  std::string error;
  if (!parseIdLayout(layout, request.ids) ||
      (map ? writeMapFile(name.c_str(), request, error) : writeLightCacheFile(name.c_str(), request, error)) != 0) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), error.c_str());
    std::abort();
  }
  return made[tag] = name;
}

const char* const kMapLayouts[] = {"random", "permutation", "mixed:64"};

// Maps: layout 0 random unique ids in [1, 2^31), 1 one id a sample (the source's a permutation of
// the target's), 2 64 mixed ids; all with renderIds 2.
void BM_MapIncremental(benchmark::State& state) {
  const char* layout = kMapLayouts[state.range(0)];
  const int n = static_cast<int>(state.range(1));
  const std::string& targetFile = cacheFile(true, layout, n, 1);
  const std::string& sourceFile = cacheFile(true, layout, n, 2);
  int merged = 0;
  for (auto _ : state) {
    QUtils::DefIrradianceMap target, source;
    target.tree.idPaths = state.range(2) != 0;
    if (target.loadFromFile(targetFile.c_str(), 0, 0.0f) != 0 || source.loadFromFile(sourceFile.c_str(), 0, 0.0f) != 0)
      state.SkipWithError("load failed");
    target.setParams(*target.getParams());
    source.setParams(*source.getParams());
    target.build(0);
    target.addSamples(&source, nullptr, 1);
    merged = target.tree.count();
  }
  state.counters["samples"] = merged;
}

// Light caches: the source's groups and the target's.
struct LightLayout {
  const char* source;
  const char* target;
};
const LightLayout kLightLayouts[] = {
    {"only:7", "corner:7:20:64"},      // all of group 7 into 64 groups, 20 of group 7 in a corner
    {"mixed:64", "mixed:64"},          // random groups
    {"permutation", "permutation"},    // one group a sample, the source's a permutation of the target's
    {"only:7", "corner:7:20:1024"},    // as the first, among 1024 groups
};

void BM_LightIncremental(benchmark::State& state) {
  const LightLayout& layout = kLightLayouts[state.range(0)];
  const int n = static_cast<int>(state.range(1));
  const std::string& targetFile = cacheFile(false, layout.target, n, 1);
  const std::string& sourceFile = cacheFile(false, layout.source, n, 2);
  int merged = 0;
  for (auto _ : state) {
    auto* target = new QUtils::LightMap;
    auto* source = new QUtils::LightMap;
    target->tree.idPaths = state.range(2) != 0;
    if (target->load(targetFile.c_str()) != 0 || source->load(sourceFile.c_str()) != 0)
      state.SkipWithError("load failed");
    viewerState.lightCache = target;
    mergeLightMaps(source, 1);
    merged = target->tree.count();
    QUtils::deleteLightMap(viewerState.lightCache);
    viewerState.lightCache = nullptr;
  }
  state.counters["samples"] = merged;
}

double smallest(const std::vector<double>& v) {
  double m = v.empty() ? 0.0 : v[0];
  for (double x : v) m = std::min(m, x);
  return m;
}

}  // namespace

// Arguments: layout, samples in each file, paths.
BENCHMARK(BM_MapIncremental)
    ->ArgsProduct({{0}, {10000, 20000}, {0, 1}})
    ->Args({0, 200000, 1})
    ->ArgsProduct({{1}, {10000, 40000}, {0, 1}})
    ->Args({1, 200000, 1})
    ->ArgsProduct({{2}, {40000, 200000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", smallest);
BENCHMARK(BM_LightIncremental)
    ->ArgsProduct({{0}, {20000, 80000}, {0, 1}})
    ->Args({0, 200000, 1})
    ->ArgsProduct({{1}, {80000, 200000}, {0, 1}})
    ->ArgsProduct({{2}, {50000}, {0, 1}})
    ->Args({2, 200000, 1})
    ->ArgsProduct({{3}, {80000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ComputeStatistics("min", smallest);
