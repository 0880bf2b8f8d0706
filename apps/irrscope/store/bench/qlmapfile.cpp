// Loading and saving a 10^6-sample 0xd0000 map file against plain reads and writes of its bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <filesystem>
#include <string>
#include <vector>

#include "store/irradiancemap.h"

namespace {

constexpr int kSamples = 1000000;
constexpr size_t kPiece = 1 << 20;

std::string scratch(const char* tag) {
  return (std::filesystem::temp_directory_path() / ("irrstore_bench_" + std::string(tag) + "_" +
                                                     std::to_string(getpid()) + ".qlmap"))
      .string();
}

// The file, made once and removed at exit.
const std::string& sourceFile() {
  static const std::string name = [] {
    std::string n = scratch("src");
    QUtils::IrradianceMap* map = QUtils::newIrradianceMap();
    for (int i = 0; i < kSamples; ++i) {
      QUtils::IrradSample s{};
      s.position[0] = float(i % 1000);
      s.position[1] = float(i / 1000);
      s.normal[2] = 1.0f;
      s.radiusSq = 1.0f + float(i % 7);
      s.color = QUtils::encodeColor(0.5f, float(i % 13) * 0.1f, 0.25f);
      s.flags = unsigned(i % 4096);
      s.neighbourDist = 1e18f;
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
  QUtils::IrradianceMap* map = QUtils::newIrradianceMap();
  for (auto _ : state) {
    if (map->loadFromFile(name.c_str(), 0, 0.0f) != 0) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(map);
  }
  QUtils::deleteIrradianceMap(map);
}
BENCHMARK(BM_LoadFromFile)->Unit(benchmark::kMillisecond);

// The peer: the same file read in 1 MiB pieces into one reused buffer.
void BM_FreadPieces(benchmark::State& state) {
  const std::string& name = sourceFile();
  std::vector<char> buffer(kPiece);
  for (auto _ : state) {
    FILE* f = std::fopen(name.c_str(), "rb");
    size_t total = 0, got;
    while ((got = std::fread(buffer.data(), 1, kPiece, f)) > 0) total += got;
    std::fclose(f);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_FreadPieces)->Unit(benchmark::kMillisecond);

// The same reads copied into fresh blocks of the map's block size: what first touching the
// memory that holds a loaded map costs, whoever reads it.
void BM_FreadIntoFreshBlocks(benchmark::State& state) {
  const std::string& name = sourceFile();
  std::vector<char> buffer(kPiece);
  const size_t blockBytes = 20000 * sizeof(QUtils::IrradSample);
  for (auto _ : state) {
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t used = blockBytes, got;
    FILE* f = std::fopen(name.c_str(), "rb");
    while ((got = std::fread(buffer.data(), 1, kPiece, f)) > 0)
      for (size_t at = 0; at < got;) {
        if (used == blockBytes) {
          blocks.emplace_back(new char[blockBytes]);
          used = 0;
        }
        const size_t n = std::min(got - at, blockBytes - used);
        std::memcpy(blocks.back().get() + used, buffer.data() + at, n);
        used += n;
        at += n;
      }
    std::fclose(f);
    benchmark::DoNotOptimize(blocks.data());
  }
}
BENCHMARK(BM_FreadIntoFreshBlocks)->Unit(benchmark::kMillisecond);

void BM_SaveToFile(benchmark::State& state) {
  QUtils::IrradianceMap* map = QUtils::newIrradianceMap();
  map->loadFromFile(sourceFile().c_str(), 0, 0.0f);
  const std::string out = scratch("save");
  for (auto _ : state)
    if (map->saveToFile(out.c_str(), nullptr) != 0) state.SkipWithError("save failed");
  std::remove(out.c_str());
  QUtils::deleteIrradianceMap(map);
}
BENCHMARK(BM_SaveToFile)->Unit(benchmark::kMillisecond);

// The peer: the same bytes written with fwrite in 1 MiB pieces and synced, as the save syncs.
void BM_RawWrite(benchmark::State& state) {
  std::vector<char> bytes(std::filesystem::file_size(sourceFile()));
  FILE* in = std::fopen(sourceFile().c_str(), "rb");
  if (std::fread(bytes.data(), 1, bytes.size(), in) != bytes.size()) state.SkipWithError("read failed");
  std::fclose(in);
  const std::string out = scratch("raw");
  for (auto _ : state) {
    FILE* f = std::fopen(out.c_str(), "wb");
    for (size_t at = 0; at < bytes.size(); at += kPiece) std::fwrite(bytes.data() + at, 1, std::min(kPiece, bytes.size() - at), f);
    std::fflush(f);
    fsync(fileno(f));
    std::fclose(f);
  }
  std::remove(out.c_str());
}
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond);

}  // namespace
