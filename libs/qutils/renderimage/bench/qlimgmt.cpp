// Threaded .qlimg writing and reading of a 3840 x 2160 region of 20 float channels: RIFileMT at
// 1, 2, 4 ... N threads against RIFile and against plain zlib (compress2 / uncompress of the same
// channel buffers on 1 and N std::threads, which shows what the machine itself scales to), all on
// tmpfs.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "benchregion.h"
#include "renderimage/RIFileMT.h"

namespace {

// Writers and readers share this path. Every writer stores the same region, so a reader can use
// the file whichever of them wrote it last.
const char* kPath = "/dev/shm/qutils_qlimgmt_bench.qlimg";
const char* kPeerPath = "/dev/shm/qutils_qlimgmt_bench.raw";

// hardware_concurrency may return 0; at least 1 keeps the peers from starting no thread at all.
int hardwareThreads() { return std::max(1, int(std::thread::hardware_concurrency())); }

// Gives 0 when the file cannot be opened.
int64_t fileSize(const char* path) {
  int64_t size = 0;
  if (std::FILE* f = std::fopen(path, "rb")) {
    std::fseek(f, 0, SEEK_END);
    size = std::ftell(f);
    std::fclose(f);
  }
  return size;
}

// Throughput counts uncompressed channel bytes; the size only feeds the counter in millions of
// bytes.
void report(benchmark::State& state, int64_t size) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChannelBytes) * kChannels);
  state.counters["file_MB"] = double(size) / 1e6;
}

// Joins a channel's blocks into one array for zlib. Pixels are contiguous only within a block, so
// each memcpy stops at a block end: done stays a multiple of pixelsPerBlock until the last,
// shorter piece. With 65,536 pixels per block, 8,294,400 pixels would take 126 full copies and one
// of 36,864.
std::vector<unsigned char> channelCopy(int c) {
  const QUtils::ChunkedBuffer* b = sharedRegion()->channels[c].buffer;
  std::vector<unsigned char> raw(kChannelBytes);
  for (size_t done = 0; done < size_t(kWidth) * kHeight;) {
    size_t n = std::min<size_t>(size_t(kWidth) * kHeight - done, size_t(b->pixelsPerBlock));
    std::memcpy(raw.data() + done * 4, b->element(int(done)), n * 4);
    done += n;
  }
  return raw;
}

// Writes one complete file and stops at the first step that fails. Pass threaded only with an
// object that really is an RIFileMT, because the cast below is not checked.
bool writeFile(RIFile& file, bool threaded) {
  QUtils::QLRegionData* region = sharedRegion();
  // The resolution record sizes the reading side's region, so that reading copies every channel.
  if (file.Create(kPath, nullptr).isError() || file.WriteHeader(0).isError() ||
      file.WTResolution(kWidth, kHeight, 1.0f).isError() || file.WTChannelInfo(region).isError())
    return false;
  QUtils::ErrorChain e = threaded ? static_cast<RIFileMT&>(file).WTRegionMT(region, -1, 0, 0)
                                  : file.WTRegion(region, -1, 0, 0);
  return !e.isError() && !file.Close().isError();
}

void writeRIFile(benchmark::State& state) {
  for (auto _ : state) {
    RIFile file;
    if (!writeFile(file, false)) state.SkipWithError("write failed");
  }
  report(state, fileSize(kPath));
}

// One object serves all iterations, so building it is not timed, unlike the RIFile made per file
// in writeRIFile.
void writeMT(benchmark::State& state) {
  RIFileMT file(nullptr, int(state.range(0)));
  for (auto _ : state)
    if (!writeFile(file, true)) state.SkipWithError("write failed");
  report(state, fileSize(kPath));
}

// Threads draw channel numbers from a shared counter, compress outside the lock and hold it only
// for the file write. Channels therefore land in the file in the order they finish, which is fine
// as nothing reads it back.
void writeZlibPeer(benchmark::State& state) {
  std::vector<std::vector<unsigned char>> raw;
  for (int c = 0; c < kChannels; ++c) raw.push_back(channelCopy(c));
  const int threads = int(state.range(0));
  int64_t size = 0;
  for (auto _ : state) {
    std::FILE* f = std::fopen(kPeerPath, "wb");
    std::mutex lock;
    std::atomic<int> next{0};
    // Reset per iteration so that the size describes one file, not the sum of all.
    size = 0;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        std::vector<unsigned char> packed(compressBound(uLong(kChannelBytes)));
        // Each thread stops when it draws a number of 20 or more, so the counter ends above the
        // channel count.
        for (int c; (c = next++) < kChannels;) {
          // compress2 takes the capacity in len and returns the packed size there, so it is set
          // again for every channel. Level -1 is zlib's default.
          uLongf len = uLongf(packed.size());
          compress2(packed.data(), &len, raw[size_t(c)].data(), uLong(kChannelBytes), -1);
          std::lock_guard<std::mutex> hold(lock);
          std::fwrite(packed.data(), 1, len, f);
          size += int64_t(len);
        }
      });
    // All threads must be done before the file they write to is closed.
    for (auto& t : pool) t.join();
    std::fclose(f);
  }
  std::remove(kPeerPath);
  report(state, size);
}

// Reads into a region of the file's channels, each channel under its own lock. As in the
// denoiser's callback, a channel's buffer is made by its first writePixels, on the worker.
struct IntoRegion : RIFileCallback {
  QUtils::QLRegionData region;
  // Within 64 channels each index has its own lock, so different channels are copied in parallel.
  std::mutex locks[64];
  int setImageSize(int w, int h, float) override {
    QUtils::ImageRect rect;
    rect.set(0, 0, w, h);
    region.setRegion(rect);
    return 1;
  }
  int setChannelCount(int n) override {
    region.setNumChannels(n);
    // More than 64 channels are answered with 0, since two indexes would then share a lock.
    return n <= 64;
  }
  int addChannel(int index, int type, int id, const char* name) override {
    region.setChannelInfo(index, type, id, name);
    return 1;
  }
  int writePixels(QUtils::ChunkedBuffer* b, int, int index, int x0, int y0, int w, int h, int, int) override {
    // Held over the whole copy, because the first write to a channel also makes its buffer.
    std::lock_guard<std::mutex> hold(locks[index & 63]);
    region.writeChannelPixels(b, region.channels[index].type, index, x0, y0, w, h);
    return 1;
  }
};

// The static runs the write once per process. Its result is dropped here; if no file was made, the
// readers report it when Open fails.
void ensureFile() {
  static bool made = [] {
    RIFile file;
    return writeFile(file, false);
  }();
  (void)made;
}

void readRIFile(benchmark::State& state) {
  ensureFile();
  for (auto _ : state) {
    RIFile file;
    // A new region per iteration, so making and freeing its channel buffers is part of the timing.
    IntoRegion into;
    if (file.Open(kPath, nullptr).isError() || file.Read(into) != 0) state.SkipWithError("read failed");
    file.Close();
  }
  report(state, fileSize(kPath));
}

void readMT(benchmark::State& state) {
  ensureFile();
  RIFileMT file(nullptr, int(state.range(0)));
  for (auto _ : state) {
    IntoRegion into;
    if (file.Open(kPath, nullptr).isError() || file.Read(into) != 0) state.SkipWithError("read failed");
    file.Close();
  }
  report(state, fileSize(kPath));
}

// Packs the channels before timing starts; the loop only inflates, from memory to memory. Each
// thread reuses one output buffer.
void readZlibPeer(benchmark::State& state) {
  std::vector<std::vector<unsigned char>> packed;
  int64_t size = 0;
  for (int c = 0; c < kChannels; ++c) {
    std::vector<unsigned char> raw = channelCopy(c), z(compressBound(uLong(kChannelBytes)));
    uLongf len = uLongf(z.size());
    compress2(z.data(), &len, raw.data(), uLong(raw.size()), -1);
    // Cuts the worst-case buffer down to the bytes zlib really produced, as uncompress is given
    // the vector's size.
    z.resize(len);
    size += int64_t(len);
    packed.push_back(std::move(z));
  }
  const int threads = int(state.range(0));
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        std::vector<unsigned char> out(kChannelBytes);
        for (int c; (c = next++) < kChannels;) {
          // In and out value again: capacity before the call, inflated size after it.
          uLongf len = uLongf(out.size());
          uncompress(out.data(), &len, packed[size_t(c)].data(), uLong(packed[size_t(c)].size()));
          benchmark::DoNotOptimize(out.data());
        }
      });
    for (auto& t : pool) t.join();
  }
  report(state, size);
}

// Doubles up to the hardware count and then adds the count itself: 12 threads give 1, 2, 4, 8, 12.
// The strict comparison keeps a power of two from being listed twice, so 8 gives 1, 2, 4, 8.
void threadCounts(benchmark::internal::Benchmark* b) {
  const int n = hardwareThreads();
  for (int t = 1; t < n; t *= 2) b->Arg(t);
  b->Arg(n);
}

// One iteration per repetition and three repetitions, so each row writes or reads the file three
// times.
BENCHMARK(writeRIFile)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(writeMT)->Apply(threadCounts)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(writeZlibPeer)->Arg(1)->Arg(hardwareThreads())->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(readRIFile)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(readMT)->Apply(threadCounts)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(readZlibPeer)->Arg(1)->Arg(hardwareThreads())->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

}  // namespace
