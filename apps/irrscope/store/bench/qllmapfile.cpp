// Loading and saving a 10^6-sample 0xa0000 light cache (3 channels, half the samples masked)
// against plain reads and writes of its bytes.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qutils/filestream.h"
#include "store/lightmap.h"

namespace {

constexpr int kSamples = 1000000;
constexpr size_t kPiece = 1 << 20;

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

// The same reads copied into fresh blocks of the cache's block size: what first touching the
// memory of a loaded cache costs, whoever reads it.
void BM_FreadIntoFreshBlocks(benchmark::State& state) {
  const std::string& name = sourceFile();
  std::vector<char> buffer(kPiece);
  const size_t blockBytes = 20000 * sizeof(QUtils::LightMapSample);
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

// The same copies into blocks of pages fresh from the system (malloc may hand the previous
// iteration's pages back warm): the first-touch cost that a load of a cache pays.
void BM_FreadIntoFreshPages(benchmark::State& state) {
  const std::string& name = sourceFile();
  std::vector<char> buffer(kPiece);
  const size_t blockBytes = 20000 * sizeof(QUtils::LightMapSample);
  for (auto _ : state) {
    std::vector<char*> blocks;
    size_t used = blockBytes, got;
    FILE* f = std::fopen(name.c_str(), "rb");
    while ((got = std::fread(buffer.data(), 1, kPiece, f)) > 0)
      for (size_t at = 0; at < got;) {
        if (used == blockBytes) {
          void* p = mmap(nullptr, blockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          if (p == MAP_FAILED) std::abort();
          blocks.push_back(static_cast<char*>(p));
          used = 0;
        }
        const size_t n = std::min(got - at, blockBytes - used);
        std::memcpy(blocks.back() + used, buffer.data() + at, n);
        used += n;
        at += n;
      }
    std::fclose(f);
    benchmark::DoNotOptimize(blocks.data());
    for (char* b : blocks) munmap(b, blockBytes);
  }
}
BENCHMARK(BM_FreadIntoFreshPages)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
  auto map = std::make_unique<QUtils::LightMap>();
  map->load(sourceFile().c_str());
  const std::string out = scratch("save");
  for (auto _ : state)
    if (map->save(out.c_str(), nullptr) != 0) state.SkipWithError("save failed");
  std::remove(out.c_str());
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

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
