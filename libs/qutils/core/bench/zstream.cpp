// ZStream writes and reads of 64 MiB against zlib's compress2 / uncompress at the
// same level, on render-like floats (smooth gradient plus noise), zeros and random bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "qutils/zcodec.h"

namespace {

// Times compression and decompression of one 64 MiB block through a codec stream or with zlib's
// one-shot calls. The arguments choose the kind of data, the level and the piece size, where a
// piece size of 0 selects the one-shot calls. Inputs and their compressed forms are built on
// demand and cached for later runs, and the decompression benchmark gives both readers the same
// compressed bytes. Throughput counts uncompressed bytes in both directions.
constexpr size_t kBytes = 64u << 20;
enum Kind { kRender = 0, kZeros = 1, kRandom = 2 };
// Indexed by Kind, so the two lists must keep the same order.
const char* const kKindNames[] = {"render", "zeros", "random"};

const std::vector<uint8_t>& input(int kind) {
  // Map nodes do not move, so returned references stay valid as other kinds are added.
  static std::map<int, std::vector<uint8_t>> cache;
  auto it = cache.find(kind);
  if (it != cache.end()) return it->second;
  // The vector starts zeroed, which is already the finished data for kZeros.
  std::vector<uint8_t> v(kBytes);
  std::mt19937 rng(42);
  if (kind == kRender) {
    std::normal_distribution<float> noise(0.0f, 0.01f);
    const size_t width = 1920;
    auto* f = reinterpret_cast<float*>(v.data());
    for (size_t i = 0; i < kBytes / 4; ++i) {
      // Four floats form a pixel: i = 7684 gives px = 1921, so x = 1 and y = 1. The fourth float
      // of each pixel is a constant 1.0 without noise.
      size_t px = i / 4, x = px % width, y = px / width;
      float value = 0.25f + 0.5f * static_cast<float>(x) / width + 0.1f * static_cast<float>(y % 1080) / 1080;
      f[i] = (i % 4 == 3) ? 1.0f : value + noise(rng);
    }
  } else if (kind == kRandom) {
    for (auto& b : v) b = static_cast<uint8_t>(rng());
  }
  return cache.emplace(kind, std::move(v)).first->second;
}

const std::vector<uint8_t>& compressed(int kind, int level) {
  static std::map<std::pair<int, int>, std::vector<uint8_t>> cache;
  auto key = std::make_pair(kind, level);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  const std::vector<uint8_t>& in = input(kind);
  // compressBound gives the worst-case size, so compress2 has room even for random bytes.
  std::vector<uint8_t> out(compressBound(kBytes));
  // On entry len is the capacity and on return the bytes written, hence the resize afterwards.
  uLongf len = static_cast<uLongf>(out.size());
  compress2(out.data(), &len, in.data(), kBytes, level);
  out.resize(len);
  return cache.emplace(key, std::move(out)).first->second;
}

void label(benchmark::State& state, int kind, int level, int piece) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
  state.SetLabel(std::string(kKindNames[kind]) + " level " + std::to_string(level) +
                 (piece ? " pieces " + std::to_string(piece) : ""));
}

// Args: kind, level, piece size (0 for the zlib peer).
void BM_Compress(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0)), level = static_cast<int>(state.range(1));
  int piece = static_cast<int>(state.range(2));
  const std::vector<uint8_t>& in = input(kind);
  std::vector<uint8_t> out(compressBound(kBytes));
  QUtils::ZCodec* codec = QUtils::ZCodec::create(nullptr);
  codec->setLevel(static_cast<unsigned>(level));
  for (auto _ : state) {
    if (piece == 0) {
      // Reset in each iteration because the previous call replaced the capacity with the
      // compressed size.
      uLongf len = static_cast<uLongf>(out.size());
      compress2(out.data(), &len, in.data(), kBytes, level);
      benchmark::DoNotOptimize(len);
    } else {
      ZStream* z = codec->getZStream();
      z->open();
      int n = 0;
      // Both piece sizes divide 64 MiB exactly, into 64 or 65,536 calls, so the last write does
      // not pass the end of the input.
      for (size_t at = 0; at < kBytes; at += static_cast<size_t>(piece)) z->write(in.data() + at, piece, n);
      z->close();
      benchmark::DoNotOptimize(codec->getMemoryStream()->getSize());
    }
  }
  QUtils::ZCodec::destroy(codec);
  label(state, kind, level, piece);
}

void BM_Decompress(benchmark::State& state) {
  int kind = static_cast<int>(state.range(0)), level = static_cast<int>(state.range(1));
  int piece = static_cast<int>(state.range(2));
  const std::vector<uint8_t>& z = compressed(kind, level);
  std::vector<uint8_t> out(kBytes);
  QUtils::ZCodec* codec = QUtils::ZCodec::create(nullptr);
  int64_t moved = 0;
  // The compressed data goes into the codec's memory stream before timing starts, in steps of 1
  // MiB with a shorter last one where needed.
  if (piece) {
    MemoryStream* raw = codec->getMemoryStream();
    int n = 0;
    for (size_t at = 0; at < z.size(); at += 1u << 20) {
      raw->write(z.data() + at, static_cast<int>(std::min<size_t>(1u << 20, z.size() - at)), n);
    }
  }
  for (auto _ : state) {
    if (piece == 0) {
      uLongf len = static_cast<uLongf>(out.size());
      uncompress(out.data(), &len, z.data(), static_cast<uLong>(z.size()));
      benchmark::DoNotOptimize(len);
    } else {
      ZStream* zs = codec->getZStream();
      zs->open();
      int n = 0;
      for (size_t at = 0; at < kBytes; at += static_cast<size_t>(piece)) zs->read(out.data() + at, piece, n);
      benchmark::DoNotOptimize(out.data());
    }
  }
  (void)moved;
  QUtils::ZCodec::destroy(codec);
  label(state, kind, level, piece);
}

void args(benchmark::internal::Benchmark* b) {
  for (int kind : {kRender, kZeros, kRandom})
    for (int level : {-1, 1})
      for (int piece : {0, 1 << 20, 1 << 10}) b->Args({kind, level, piece});
  // Three kinds, two levels and three piece sizes make 18 runs per benchmark, each fixed at three
  // iterations. Level -1 is zlib's default.
  b->Unit(benchmark::kMillisecond)->Iterations(3);
}

}  // namespace

BENCHMARK(BM_Compress)->Apply(args);
BENCHMARK(BM_Decompress)->Apply(args);
