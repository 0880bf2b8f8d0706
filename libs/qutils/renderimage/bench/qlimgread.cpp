// Threaded .qlimg reading at 8 threads against its peer: plain zlib inflate of the file's own
// channel payloads, held in memory, on 8 std::threads, each into a buffer it keeps. The reader
// runs with a callback that takes the pixels as they come (the peer's work plus the file's) and
// with one that copies them into a fresh region per read, as the denoiser does. The file is the
// 20-channel region of benchregion.h, on tmpfs.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "benchregion.h"
#include "renderimage/RIFileMT.h"

namespace {

const char* kPath = "/dev/shm/qutils_qlimgread_bench.qlimg";
constexpr int kThreads = 8;

int64_t fileSize(const char* path) {
  int64_t size = 0;
  if (std::FILE* f = std::fopen(path, "rb")) {
    std::fseek(f, 0, SEEK_END);
    size = std::ftell(f);
    std::fclose(f);
  }
  return size;
}

bool makeFile() {
  static const bool made = [] {
    QUtils::QLRegionData* region = sharedRegion();
    RIFile file;
    return !file.Create(kPath, nullptr).isError() && !file.WriteHeader(0).isError() &&
           !file.WTResolution(kWidth, kHeight, 1.0f).isError() && !file.WTChannelInfo(region).isError() &&
           !file.WTRegion(region, -1, 0, 0).isError() && !file.Close().isError();
  }();
  return made;
}

// The file's channel payloads and the inflated size of each.
struct Payload {
  std::vector<unsigned char> bytes;
  size_t inflated = 0;
};

std::vector<Payload> filePayloads() {
  std::vector<Payload> out;
  std::FILE* f = std::fopen(kPath, "rb");
  if (!f) return out;
  RITagHeader tag;
  if (std::fseek(f, 32, SEEK_SET) == 0)
    while (std::fread(&tag, sizeof(tag), 1, f) == 1 && tag.size >= 40) {
      const long payload = long(tag.size) - 40;
      if (RIFile::isChannelData(tag.id)) {
        Payload p;
        p.bytes.resize(size_t(payload));
        p.inflated = size_t(tag.p[3]) * tag.p[4] * size_t(RIFile::channelPixelSize(tag.id));
        if (payload > 0 && std::fread(p.bytes.data(), size_t(payload), 1, f) != 1) break;
        out.push_back(std::move(p));
      } else if (std::fseek(f, payload, SEEK_CUR) != 0) {
        break;
      }
    }
  std::fclose(f);
  return out;
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChannelBytes) * kChannels);
  state.counters["file_MB"] = double(fileSize(kPath)) / 1e6;
}

// Takes the pixels where the reader hands them over.
struct Sink : RIFileCallback {
  std::atomic<int64_t> pixels{0};
  int setImageSize(int, int, float) override { return 1; }
  int setChannelCount(int) override { return 1; }
  int addChannel(int, int, int, const char*) override { return 1; }
  int writePixels(QUtils::ChunkedBuffer* b, int n, int, int, int, int, int, int, int) override {
    benchmark::DoNotOptimize(b->element(0));
    pixels += n;
    return 1;
  }
};

// A region of the file's channels, each channel under its own lock, its buffer made by the
// channel's first writePixels on the worker.
struct IntoRegion : RIFileCallback {
  QUtils::QLRegionData region;
  std::mutex locks[64];
  int setImageSize(int w, int h, float) override {
    QUtils::ImageRect rect;
    rect.set(0, 0, w, h);
    region.setRegion(rect);
    return 1;
  }
  int setChannelCount(int n) override {
    region.setNumChannels(n);
    return n <= 64;
  }
  int addChannel(int index, int type, int id, const char* name) override {
    region.setChannelInfo(index, type, id, name);
    return 1;
  }
  int writePixels(QUtils::ChunkedBuffer* b, int, int index, int x0, int y0, int w, int h, int, int) override {
    std::lock_guard<std::mutex> hold(locks[index & 63]);
    region.writeChannelPixels(b, region.channels[index].type, index, x0, y0, w, h);
    return 1;
  }
};

template <class Callback>
void readMT(benchmark::State& state) {
  if (!makeFile()) {
    state.SkipWithError("could not write the file");
    return;
  }
  RIFileMT file(nullptr, int(state.range(0)));
  for (auto _ : state) {
    Callback into;
    if (file.Open(kPath, nullptr).isError() || file.Read(into) != 0) state.SkipWithError("read failed");
    file.Close();
  }
  report(state);
}

void inflatePeer(benchmark::State& state) {
  if (!makeFile()) {
    state.SkipWithError("could not write the file");
    return;
  }
  const std::vector<Payload> payloads = filePayloads();
  if (payloads.size() != size_t(kChannels)) {
    state.SkipWithError("unexpected channel records");
    return;
  }
  const int threads = int(state.range(0));
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        std::vector<unsigned char> out;
        for (size_t c; (c = next++) < payloads.size();) {
          const Payload& p = payloads[c];
          if (out.size() < p.inflated) out.resize(p.inflated);
          uLongf length = uLongf(p.inflated);
          if (uncompress(out.data(), &length, p.bytes.data(), uLong(p.bytes.size())) != Z_OK || length != p.inflated)
            failed = true;
          benchmark::DoNotOptimize(out.data());
        }
      });
    for (auto& t : pool) t.join();
  }
  if (failed) state.SkipWithError("inflate failed");
  report(state);
}

BENCHMARK_TEMPLATE(readMT, Sink)->Arg(kThreads)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK_TEMPLATE(readMT, IntoRegion)->Arg(kThreads)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(inflatePeer)->Arg(kThreads)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

}  // namespace
