// The plain reads and writes that the cache file benchmarks compare against.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace FilePeers {

constexpr size_t kPiece = 1 << 20;

// Reads the file in 1 MiB pieces into one reused buffer; the bytes read.
inline size_t freadPieces(const std::string& name) {
  std::vector<char> buffer(kPiece);
  FILE* f = std::fopen(name.c_str(), "rb");
  size_t total = 0, got;
  while ((got = std::fread(buffer.data(), 1, kPiece, f)) > 0) total += got;
  std::fclose(f);
  return total;
}

// Reads the file in 1 MiB pieces and copies them into blocks of blockBytes from take.
template <class Take>
void freadIntoBlocks(const std::string& name, size_t blockBytes, Take take) {
  std::vector<char> buffer(kPiece);
  char* block = nullptr;
  size_t used = blockBytes, got;
  FILE* f = std::fopen(name.c_str(), "rb");
  while ((got = std::fread(buffer.data(), 1, kPiece, f)) > 0)
    for (size_t at = 0; at < got;) {
      if (used == blockBytes) {
        block = take();
        used = 0;
      }
      const size_t n = std::min(got - at, blockBytes - used);
      std::memcpy(block + used, buffer.data() + at, n);
      used += n;
      at += n;
    }
  std::fclose(f);
}

// Blocks from new: what a reader pays when malloc hands out memory.
inline void freadIntoFreshBlocks(const std::string& name, size_t blockBytes) {
  std::vector<std::unique_ptr<char[]>> blocks;
  freadIntoBlocks(name, blockBytes, [&] { return blocks.emplace_back(new char[blockBytes]).get(); });
}

// Blocks of pages fresh from the system (malloc may hand a previous run's pages back warm).
inline void freadIntoFreshPages(const std::string& name, size_t blockBytes) {
  std::vector<char*> blocks;
  freadIntoBlocks(name, blockBytes, [&] {
    void* p = mmap(nullptr, blockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    return blocks.emplace_back(static_cast<char*>(p));
  });
  for (char* b : blocks) munmap(b, blockBytes);
}

inline std::vector<char> fileBytes(const std::string& name) {
  std::vector<char> bytes(std::filesystem::file_size(name));
  FILE* in = std::fopen(name.c_str(), "rb");
  const size_t got = std::fread(bytes.data(), 1, bytes.size(), in);
  std::fclose(in);
  if (got != bytes.size()) std::abort();
  return bytes;
}

// fwrite in 1 MiB pieces, then a sync, as the savers sync.
inline void rawWrite(const std::vector<char>& bytes, const std::string& out) {
  FILE* f = std::fopen(out.c_str(), "wb");
  for (size_t at = 0; at < bytes.size(); at += kPiece) std::fwrite(bytes.data() + at, 1, std::min(kPiece, bytes.size() - at), f);
  std::fflush(f);
  fsync(fileno(f));
  std::fclose(f);
}

}  // namespace FilePeers

// The peers of a benchmark file: source() names the file, blockBytes is the store's block size,
// rawOut() names the raw write's output.
#define FILE_PEER_BENCHMARKS(source, blockBytes, rawOut)                                           \
  /* The file read in 1 MiB pieces into one reused buffer. */                                      \
  void BM_FreadPieces(benchmark::State& state) {                                                   \
    for (auto _ : state) benchmark::DoNotOptimize(FilePeers::freadPieces(source()));               \
  }                                                                                                \
  BENCHMARK(BM_FreadPieces)->Unit(benchmark::kMillisecond);                                        \
  /* The same reads copied into fresh blocks of the store's block size. */                         \
  void BM_FreadIntoFreshBlocks(benchmark::State& state) {                                          \
    for (auto _ : state) FilePeers::freadIntoFreshBlocks(source(), blockBytes);                    \
  }                                                                                                \
  BENCHMARK(BM_FreadIntoFreshBlocks)->Unit(benchmark::kMillisecond);                               \
  /* The same copies into pages fresh from the system: the first touch a load pays. */             \
  void BM_FreadIntoFreshPages(benchmark::State& state) {                                           \
    for (auto _ : state) FilePeers::freadIntoFreshPages(source(), blockBytes);                     \
  }                                                                                                \
  BENCHMARK(BM_FreadIntoFreshPages)->Unit(benchmark::kMillisecond);                                \
  /* The same bytes written in 1 MiB pieces and synced, as the savers sync. */                     \
  void BM_RawWrite(benchmark::State& state) {                                                      \
    const std::vector<char> bytes = FilePeers::fileBytes(source());                                \
    const std::string out = rawOut();                                                              \
    for (auto _ : state) FilePeers::rawWrite(bytes, out);                                          \
    std::remove(out.c_str());                                                                      \
  }                                                                                                \
  BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond)
