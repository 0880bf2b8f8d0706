// Inputs that make a careless tree slow: light caches whose samples share one position or hold
// one non-finite position, and an incremental add of two maps whose render ids never match.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "lightcachescene.h"
#include "store/defirradiancemap.h"
#include "store/lightmap.h"

namespace {

std::string scratch(const std::string& tag) {
  return (std::filesystem::temp_directory_path() /
          ("irrstore_bench_" + tag + "_" + std::to_string(getpid()) + ".qllmap"))
      .string();
}

// Files made once per kind and size, removed at exit.
std::map<std::string, std::string>& files() {
  static std::map<std::string, std::string> made;
  static const bool cleaned = [] {
    std::atexit([] {
      for (auto& [tag, name] : files()) std::remove(name.c_str());
    });
    return true;
  }();
  (void)cleaned;
  return made;
}

// kind 0: every sample at one position; kind 1: a scene whose middle sample's x is NaN.
const std::string& cacheFile(int kind, int samples) {
  const std::string tag = (kind == 0 ? "coincident" : "nonfinite") + std::to_string(samples);
  auto& made = files();
  auto at = made.find(tag);
  if (at != made.end()) return at->second;
  auto map = std::make_unique<QUtils::LightMap>();
  if (kind == 0) {
    for (int i = 0; i < samples; ++i) {
      QUtils::LightMapSample s{};
      s.position[0] = 1.0f;
      s.position[1] = 2.0f;
      s.position[2] = 3.0f;
      s.normal[2] = s.direction[2] = 1.0f;
      s.size = 1.0f;
      s.count = i;
      map->addSample(0, s);
    }
  } else {
    irrbench::fillScene(*map, samples);
    int i = 0;
    for (auto* b = map->tree.samples.firstBlock; b; b = b->next)
      for (int j = 0; j < b->used; ++j, ++i)
        if (i == samples / 2) b->elements[j].position[0] = std::numeric_limits<float>::quiet_NaN();
  }
  const std::string name = scratch(tag);
  if (map->save(name.c_str(), nullptr) != 0) std::abort();
  return made[tag] = name;
}

// Reading the file, the tree over its samples and the reordering; the load's result as a counter.
void BM_LoadCoincident(benchmark::State& state) {
  const std::string& name = cacheFile(0, static_cast<int>(state.range(0)));
  auto map = std::make_unique<QUtils::LightMap>();
  int result = 0;
  for (auto _ : state) result = map->load(name.c_str());
  state.counters["result"] = result;
}
BENCHMARK(BM_LoadCoincident)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The save of a loaded coincident cache: its records in leaf order.
void BM_SaveCoincident(benchmark::State& state) {
  auto map = std::make_unique<QUtils::LightMap>();
  if (map->load(cacheFile(0, static_cast<int>(state.range(0))).c_str()) != 0) std::abort();
  const std::string out = scratch("coincident_save");
  for (auto _ : state)
    if (map->save(out.c_str(), nullptr) != 0) state.SkipWithError("save failed");
  std::remove(out.c_str());
}
BENCHMARK(BM_SaveCoincident)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LoadNonFinite(benchmark::State& state) {
  const std::string& name = cacheFile(1, static_cast<int>(state.range(0)));
  auto map = std::make_unique<QUtils::LightMap>();
  int result = 0;
  for (auto _ : state) result = map->load(name.c_str());
  state.counters["result"] = result;
}
BENCHMARK(BM_LoadNonFinite)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A map of n samples facing +z on the plane z = 0, all of render id `id`, built for lookups. With
// renderIds 1 a lookup looks for the source sample's id + 1, which no copy carries.
std::unique_ptr<QUtils::DefIrradianceMap> idMap(int n, int id, std::uint64_t seed) {
  auto map = std::make_unique<QUtils::DefIrradianceMap>();
  QUtils::IrradianceMapParams p;
  QUtils::initIrradianceMapParams(p);
  map->init(0, p, 1);
  map->header.searchMode = 0;
  map->header.renderIds = 1;
  irrbench::Numbers rnd(seed);
  const float pixel = 0.01f;
  for (int i = 0; i < n; ++i) {
    QUtils::IrradSample s;
    std::memset(&s, 0, sizeof s);
    s.position[0] = 100.0f * rnd.next();
    s.position[1] = 100.0f * rnd.next();
    s.normal[2] = 1.0f;
    s.packedNormal = QUtils::packDirection(0.0f, 0.0f, 1.0f);
    std::memcpy(&s.packedDir, &pixel, sizeof pixel);
    s.color = QUtils::encodeColor(0.5f, 0.5f, 0.5f);
    s.renderId = id;
    s.neighbourDist = 1e18f;
    map->tree.appendSample(0, s);
  }
  map->build(0);
  return map;
}

// n + n samples over the same plane, the target with render id 1, the source with 5: no lookup
// ever finds a sample of its id.
void BM_IncrementalDisjointIds(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto source = idMap(n, 5, 2);
  for (auto _ : state) {
    state.PauseTiming();
    auto target = idMap(n, 1, 1);
    state.ResumeTiming();
    target->addSamples(source.get(), nullptr, 1);
    state.counters["samples"] = target->tree.count();
  }
}
BENCHMARK(BM_IncrementalDisjointIds)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
