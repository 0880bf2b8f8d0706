// Loading and saving a 10^6-sample 0xa0000 light cache (3 channels, half the samples masked)
// against plain reads and writes of its bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qutils/filestream.h"
#include "filepeers.h"
#include "lightcachescene.h"
#include "store/lightmap.h"

namespace {

constexpr int kSamples = 1000000;

std::string scratch(const char* tag) {
  return (std::filesystem::temp_directory_path() / ("irrstore_bench_" + std::string(tag) + "_" +
                                                     std::to_string(getpid()) + ".qllmap"))
      .string();
}

// The file, made once and removed at exit.
const std::string& sourceFile() {
  static const std::string name = [] {
    std::string n = scratch("src");
    QUtils::LightMap map;
    map.channelCount = 3;
    for (int i = 0; i < kSamples; ++i) {
      QUtils::LightMapSample s{};
      s.position[0] = float(i % 1000);
      s.position[1] = float(i / 1000);
      s.position[2] = float(i % 7);
      s.normal[2] = 1.0f;
      s.size = 1.0f;
      s.colour[0] = float(i % 13) * 0.1f;
      s.count = i;
      s.direction[2] = 1.0f;
      if (i % 2) {
        s.channelMask = 5;
        s.channelColours = map.newChannelArray(0);
        for (int c = 0; c < 9; ++c) s.channelColours[c] = float(c);
      }
      map.addSample(0, s);
    }
    if (map.save(n.c_str(), nullptr) != 0) std::abort();
    std::atexit([] { std::remove(sourceFile().c_str()); });
    return n;
  }();
  return name;
}

// Reading, rebuilding the tree and reordering.
void BM_Load(benchmark::State& state) {
  const std::string& name = sourceFile();
  auto map = std::make_unique<QUtils::LightMap>();
  for (auto _ : state)
    if (map->load(name.c_str()) != 0) state.SkipWithError("load failed");
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(4);

// The rebuild and reordering alone, on a loaded cache.
void BM_RebuildTree(benchmark::State& state) {
  auto map = std::make_unique<QUtils::LightMap>();
  map->load(sourceFile().c_str());
  for (auto _ : state) map->rebuildTree(0, 0, 1);
}
BENCHMARK(BM_RebuildTree)->Unit(benchmark::kMillisecond)->Iterations(4);

// The reader straight on the file stream, without a buffer.
void BM_LoadUnbuffered(benchmark::State& state) {
  const std::string& name = sourceFile();
  auto map = std::make_unique<QUtils::LightMap>();
  for (auto _ : state) {
    PFileStream file;
    if (file.openFile(name.c_str(), 0x80000000u, 1, 0) != 0 || map->readFile(file) != 0)
      state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_LoadUnbuffered)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Save(benchmark::State& state) {
  auto map = std::make_unique<QUtils::LightMap>();
  map->load(sourceFile().c_str());
  const std::string out = scratch("save");
  for (auto _ : state)
    if (map->save(out.c_str(), nullptr) != 0) state.SkipWithError("save failed");
  std::remove(out.c_str());
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

// A 4 * 10^6-sample cache of a scene, without channel colours.
constexpr int kSceneSamples = 4000000;

const std::string& sceneFile() {
  static const std::string name = [] {
    std::string n = scratch("scene");
    auto map = std::make_unique<QUtils::LightMap>();
    irrbench::fillScene(*map, kSceneSamples);
    if (map->save(n.c_str(), nullptr) != 0) std::abort();
    std::atexit([] { std::remove(sceneFile().c_str()); });
    return n;
  }();
  return name;
}

// The whole load of the scene: reading, the tree and the reordering.
void BM_LoadScene(benchmark::State& state) {
  const std::string& name = sceneFile();
  auto map = std::make_unique<QUtils::LightMap>();
  for (auto _ : state)
    if (map->load(name.c_str()) != 0) state.SkipWithError("load failed");
}
BENCHMARK(BM_LoadScene)->Unit(benchmark::kMillisecond)->Iterations(3);

// The tree and the reordering of the loaded scene alone.
void BM_RebuildScene(benchmark::State& state) {
  auto map = std::make_unique<QUtils::LightMap>();
  if (map->load(sceneFile().c_str()) != 0) std::abort();
  for (auto _ : state) map->rebuildTree(0, 0, 1);
}
BENCHMARK(BM_RebuildScene)->Unit(benchmark::kMillisecond)->Iterations(3);

// The peer of the scene's load: its bytes copied into pages fresh from the system, in blocks of
// the store's block size.
void BM_LoadScenePeer(benchmark::State& state) {
  const std::string& name = sceneFile();
  for (auto _ : state) FilePeers::freadIntoFreshPages(name, 20000 * sizeof(QUtils::LightMapSample));
}
BENCHMARK(BM_LoadScenePeer)->Unit(benchmark::kMillisecond)->Iterations(3);

FILE_PEER_BENCHMARKS(sourceFile, 20000 * sizeof(QUtils::LightMapSample), [] { return scratch("raw"); });

}  // namespace
