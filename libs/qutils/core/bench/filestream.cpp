// Sequential read of a 256 MiB file through PFileStream + a 65,536-byte
// PBufferedStream against fread with a buffer of the same size. The file lives
// on tmpfs when there is one, so the CPU overhead is what shows.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "qutils/bufferedstream.h"
#include "qutils/filestream.h"

namespace fs = std::filesystem;

namespace {

// Measures sequential read throughput over one large file through two buffered readers. The file
// is created on first use, and both benchmarks then read it to its end in pieces whose size is the
// benchmark argument. Opening, buffer setup, reading and closing all sit inside the timed loop, so
// each iteration starts with a fresh stream object. Only the output vectors and the fread buffer
// are reused between iterations.
constexpr int64_t kBytes = 256ll << 20;
constexpr int kBuffer = 65536;

const std::string& benchFile() {
  static const std::string path = [] {
    fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string p = (dir / "qutils_filestream_bench.bin").string();
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::vector<char> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31);
    // 256 writes of the same 1 MiB chunk make up the 256 MiB.
    for (int64_t at = 0; at < kBytes; at += static_cast<int64_t>(chunk.size())) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
    std::atexit([] { fs::remove(fs::path(path)); });
    return p;
  }();
  return path;
}

void BM_BufferedStreamRead(benchmark::State& state) {
  const int piece = static_cast<int>(state.range(0));
  const std::string& path = benchFile();
  std::vector<char> out(static_cast<size_t>(piece));
  for (auto _ : state) {
    PFileStream file;
    file.openFile(path.c_str(), 0x80000000u, 1, 0 | 4);
    // The stream is built per iteration on top of the open file, so nothing buffered in an earlier
    // pass can serve this one.
    PBufferedStream in(0, &file, kBuffer);
    int64_t total = 0;
    // The read loop ends on a nonzero result or on a read that delivers no bytes.
    int n = 0;
    while (in.read(out.data(), piece, n) == 0 && n > 0) total += n;
    benchmark::DoNotOptimize(total);
    file.close();
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_FreadRead(benchmark::State& state) {
  const size_t piece = static_cast<size_t>(state.range(0));
  const std::string& path = benchFile();
  std::vector<char> out(piece);
  std::vector<char> buffer(kBuffer);
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    // setvbuf has to come after fopen and before the first read. The buffer is declared outside
    // the loop because it must outlive the FILE that uses it.
    std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
    int64_t total = 0;
    size_t n;
    while ((n = std::fread(out.data(), 1, piece, f)) > 0) total += static_cast<int64_t>(n);
    benchmark::DoNotOptimize(total);
    std::fclose(f);
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

}  // namespace

BENCHMARK(BM_BufferedStreamRead)->Arg(16)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreadRead)->Arg(16)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);
