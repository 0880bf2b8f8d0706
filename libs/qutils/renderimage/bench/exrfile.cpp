// ExrFile kind 0 writing a 3840 x 2160 region of 20 float channels (HALF and FLOAT, ZIPS) against a
// plain Imf::OutputFile loop writing the same channels from flat float buffers with the same
// header; ExrFile::Read of that file into a region-like sink against a plain Imf::InputFile read of
// all channels into flat float buffers through one frame buffer. Both sides use the same OpenEXR
// global thread count (the benchmark argument: 0 or the hardware threads) and a tmpfs file.
// The multi-channel rows write 8 float channels of 4096 x 4096 at a given OpenEXR thread count
// (1 or 4) against OpenEXR's own loop: one Imf::OutputFile, the same channels, compression and
// line order, all rows handed over in one writePixels. OpenEXR does not convert on output, so for
// the HALF row the loop first converts its flat floats to fresh half buffers in tasks of 64 rows
// on OpenEXR's global thread pool.
#include <Imath/half.h>
#include <OpenEXR/IlmThreadPool.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfThreading.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"
#include "renderimage/exr/ExrFile.h"

namespace {

// One image is 8,294,400 pixels, so 20 float channels come to 663,552,000 bytes. That is the byte
// count the 3840 x 2160 rows report per iteration.
constexpr int kWidth = 3840, kHeight = 2160, kChannels = 20;
constexpr size_t kPixels = size_t(kWidth) * kHeight;

// Builds three zones that compress differently: the top left quarter is flat 0.5, the rest is a
// smooth ramp with a small wave shifted by c, and columns right of the middle add noise. Column
// 1920 is still smooth and 1921 is the first noisy one below the flat zone. The caller's seed
// advances only for noisy pixels, so the values depend on the order of the calls and a fill must
// keep its loop order to stay repeatable.
float sample(int c, int x, int y, uint32_t& seed) {
  if (x < kWidth / 4 && y < kHeight / 4) return 0.5f;
  float v = float(x) / kWidth + float(y) / kHeight * 0.3f + 0.05f * std::sin(float(x + c) * 0.01f);
  if (x > kWidth / 2) {
    seed = seed * 1664525u + 1013904223u;
    // The top 12 bits of the seed give 0 to 4095, so the noise added stays below 0.02.
    v += float(seed >> 20) / 4096.0f * 0.02f;
  }
  return v;
}

std::string channelName(int c) { return "channel" + std::to_string(c); }

// The region is built once, on the first call, and lives until the program ends; callers borrow
// the pointer. Benchmarks call this before their timed loop, or the first iteration would pay for
// the fill.
QUtils::QLRegionData* sharedRegion() {
  static std::unique_ptr<QUtils::QLRegionData> region = [] {
    auto r = std::make_unique<QUtils::QLRegionData>();
    QUtils::ImageRect rect;
    rect.set(0, 0, kWidth, kHeight);
    r->setRegion(rect);
    r->setNumChannels(kChannels);
    for (int c = 0; c < kChannels; ++c) r->setChannelInfo(c, 1, 1000, channelName(c).c_str());
    r->allocateBuffers();
    // One seed runs through all channels, so the noise of one channel does not repeat in the next.
    uint32_t seed = 7;
    for (int c = 0; c < kChannels; ++c)
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
          float v = sample(c, x, y, seed);
          std::memcpy(r->channels[c].buffer->element(y * kWidth + x), &v, 4);
        }
    return r;
  }();
  return region.get();
}

// Holds the same values as sharedRegion in one contiguous array per channel, since a plain OpenEXR
// slice needs a fixed stride. Elements are copied one at a time because the region's buffers are
// split into blocks. Region and copy stay in memory together.
const std::vector<std::vector<float>>& sharedFlat() {
  static std::vector<std::vector<float>> flat = [] {
    QUtils::QLRegionData* r = sharedRegion();
    std::vector<std::vector<float>> out(kChannels, std::vector<float>(kPixels));
    for (int c = 0; c < kChannels; ++c)
      for (size_t i = 0; i < kPixels; ++i) std::memcpy(&out[size_t(c)][i], r->channels[c].buffer->element(int(i)), 4);
    return out;
  }();
  return flat;
}

// BENCH_DIR replaces the default directory; the slash is added here, so the variable needs none at
// its end.
std::string benchPath(const char* name) {
  const char* base = std::getenv("BENCH_DIR");
  return std::string(base ? base : "/dev/shm") + "/" + name;
}

// Argument 0 gives OpenEXR no worker threads, so the work runs on the calling thread.
// hardware_concurrency may itself return 0 where the count is unknown, and then both arguments
// measure the same thing.
int threadsOf(const benchmark::State& state) {
  return state.range(0) ? int(std::thread::hardware_concurrency()) : 0;
}

// Throughput counts uncompressed float bytes, for HALF rows too, so that half and float rows can
// be compared.
void report(benchmark::State& state, size_t bytesPerIteration) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytesPerIteration));
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, hence the division by 1024. It is the high-water mark of the
  // whole process and never falls, so a row also shows the peak of the rows run before it; run one
  // row alone to compare memory.
  state.counters["peakMiB"] = double(usage.ru_maxrss) / 1024.0;
}

// Writes the shared region as one complete file in the order header, resolution, channel list,
// pixels, close. The flags go straight to WriteHeader; the rows named half pass 16 and those named
// float pass 17.
void writeExrFile(const std::string& path, int flags) {
  ExrFile file(0);
  file.Create(path.c_str(), nullptr);
  file.WriteHeader(flags);
  file.WTResolution(kWidth, kHeight, 1.0f);
  file.WTChannelInfo(sharedRegion());
  file.WTRegion(sharedRegion(), -1, 0, 0);
  file.Close();
}

void BM_ExrFileWrite(benchmark::State& state, int flags) {
  // Called only for its side effect: the region is filled here, outside the timed loop.
  sharedRegion();
  Imf::setGlobalThreadCount(threadsOf(state));
  const std::string path = benchPath("exrfile_bench_write.exr");
  for (auto _ : state) writeExrFile(path, flags);
  report(state, kPixels * kChannels * 4);
  std::remove(path.c_str());
}

// Header, half buffers and output file are made anew in each iteration, so their cost is timed, as
// it is for the ExrFile object made per file on the other side.
void BM_PlainOutputFile(benchmark::State& state, Imf::PixelType type) {
  const auto& flat = sharedFlat();
  Imf::setGlobalThreadCount(threadsOf(state));
  const std::string path = benchPath("exrfile_bench_plain.exr");
  for (auto _ : state) {
    Imf::Header header(Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(kWidth - 1, kHeight - 1)),
                       Imath::Box2i(Imath::V2i(0, 0), Imath::V2i(kWidth - 1, kHeight - 1)), 1.0f, Imath::V2f(0, 0),
                       1.0f, Imf::INCREASING_Y, Imf::ZIPS_COMPRESSION);
    for (int c = 0; c < kChannels; ++c) header.channels().insert(channelName(c), Imf::Channel(type));
    // Half channels need half buffers: the plain writer converts a band at a time like ExrFile.
    const int band = 0x2000000 / (kWidth * 12);
    // For FLOAT the outer vector has no elements, and the slices below point straight into the
    // flat buffers.
    std::vector<std::vector<Imath::half>> halves(type == Imf::HALF ? kChannels : 0,
                                                 std::vector<Imath::half>(size_t(band) * kWidth));
    // The file is finished by the destructor at the end of the iteration, so that work is timed as
    // well.
    Imf::OutputFile out(path.c_str(), header, Imf::globalThreadCount());
    for (int y = 0; y < kHeight; y += band) {
      const int n = std::min(band, kHeight - y);
      Imf::FrameBuffer frame;
      for (int c = 0; c < kChannels; ++c) {
        if (type == Imf::HALF) {
          const float* src = flat[size_t(c)].data() + size_t(y) * kWidth;
          for (size_t i = 0; i < size_t(n) * kWidth; ++i) halves[size_t(c)][i] = Imath::half(src[i]);
          // OpenEXR finds a pixel at base + y * yStride + x * xStride with y counted from the top
          // of the image. The band buffer starts at row y, so the base is moved back by y rows:
          // for the second band 728 * 7680 = 5,591,040 bytes. Without this the slice would point
          // past the band.
          char* base = reinterpret_cast<char*>(halves[size_t(c)].data()) - size_t(y) * kWidth * 2;
          frame.insert(channelName(c), Imf::Slice(Imf::HALF, base, 2, size_t(kWidth) * 2));
        } else {
          // This buffer holds the whole image, so its base needs no shift.
          frame.insert(channelName(c), Imf::Slice(Imf::FLOAT, (char*)flat[size_t(c)].data(), 4, size_t(kWidth) * 4));
        }
      }
      // Set again for each band, because the half slices carry a new base each time. writePixels
      // then continues with the next n rows after those already written.
      out.setFrameBuffer(frame);
      out.writePixels(n);
    }
  }
  report(state, kPixels * kChannels * 4);
  std::remove(path.c_str());
}

// 16,777,216 pixels per channel, or 536,870,912 bytes for the 8 float channels.
constexpr int kMultiSide = 4096, kMultiChannels = 8;
constexpr size_t kMultiPixels = size_t(kMultiSide) * kMultiSide;

// Like sharedRegion, built once on first use and kept to the end, with its own size and seed.
QUtils::QLRegionData* multiRegion() {
  static std::unique_ptr<QUtils::QLRegionData> region = [] {
    auto r = std::make_unique<QUtils::QLRegionData>();
    QUtils::ImageRect rect;
    rect.set(0, 0, kMultiSide, kMultiSide);
    r->setRegion(rect);
    r->setNumChannels(kMultiChannels);
    for (int c = 0; c < kMultiChannels; ++c) r->setChannelInfo(c, 1, 1000, channelName(c).c_str());
    r->allocateBuffers();
    uint32_t seed = 11;
    for (int c = 0; c < kMultiChannels; ++c)
      for (int y = 0; y < kMultiSide; ++y)
        for (int x = 0; x < kMultiSide; ++x) {
          // Coordinates are scaled back to 3840 x 2160 so that the flat, smooth and noisy zones
          // keep their share of the image: column 1023 maps to 959, still flat, and 1024 maps to
          // 960. Some neighbours share a coordinate (columns 0 and 1 both map to 0), but in the
          // noisy half they still differ because the seed moves on.
          float v = sample(c, x * kWidth / kMultiSide, y * kHeight / kMultiSide, seed);
          std::memcpy(r->channels[c].buffer->element(y * kMultiSide + x), &v, 4);
        }
    return r;
  }();
  return region.get();
}

// The contiguous copy of multiRegion, for the OpenEXR side.
const std::vector<std::vector<float>>& multiFlat() {
  static std::vector<std::vector<float>> flat = [] {
    QUtils::QLRegionData* r = multiRegion();
    std::vector<std::vector<float>> out(kMultiChannels, std::vector<float>(kMultiPixels));
    for (int c = 0; c < kMultiChannels; ++c)
      for (size_t i = 0; i < kMultiPixels; ++i) std::memcpy(&out[size_t(c)][i], r->channels[c].buffer->element(int(i)), 4);
    return out;
  }();
  return flat;
}

void BM_MultiChannelExrFile(benchmark::State& state, int flags) {
  QUtils::QLRegionData* region = multiRegion();
  // Here the argument is the thread count itself, not the 0 or 1 switch that threadsOf reads.
  Imf::setGlobalThreadCount(int(state.range(0)));
  const std::string path = benchPath("exrfile_bench_multi.exr");
  for (auto _ : state) {
    ExrFile file(0);
    file.Create(path.c_str(), nullptr);
    file.WriteHeader(flags);
    file.WTResolution(kMultiSide, kMultiSide, 1.0f);
    file.WTChannelInfo(region);
    // Close is checked too, since an error may only show when the file is finished. The loop must
    // be left after SkipWithError, which does not end it by itself.
    if (file.WTRegion(region, -1, 0, 0).isError() || file.Close().isError()) {
      state.SkipWithError("write failed");
      break;
    }
  }
  report(state, kMultiPixels * kMultiChannels * 4);
  std::remove(path.c_str());
}

// Converts one run of floats to halves. The pool deletes the task after execute, so it is made
// with new and never freed by the caller. It owns neither array; both must outlive the task group.
// Tasks get separate runs, so no lock is needed.
class HalfRowsTask : public IlmThread::Task {
 public:
  HalfRowsTask(IlmThread::TaskGroup* group, const float* from, Imath::half* to, size_t n)
      : Task(group), from(from), to(to), n(n) {}
  void execute() override {
    for (size_t i = 0; i < n; ++i) to[i] = Imath::half(from[i]);
  }

 private:
  const float* from;
  Imath::half* to;
  size_t n;
};

void BM_MultiChannelOpenEXR(benchmark::State& state, Imf::PixelType type) {
  const auto& flat = multiFlat();
  Imf::setGlobalThreadCount(int(state.range(0)));
  const std::string path = benchPath("exrfile_bench_multi_peer.exr");
  for (auto _ : state) {
    // Declared outside the block of the task group so that the buffers outlive both the conversion
    // and the write.
    std::vector<std::unique_ptr<Imath::half[]>> halves;
    if (type == Imf::HALF) {
      // The group's destructor waits for its tasks, so at the closing brace of this if block every
      // half is converted. Moving the group to the outer scope would let writePixels read
      // unfinished rows.
      IlmThread::TaskGroup group;
      // 4096 / 64 gives 64 tasks per channel, 512 in all. The side must stay a multiple of this
      // number, as each task converts a full 64 rows and a shorter last one would run past the
      // buffer.
      constexpr size_t rows = 64;
      for (int c = 0; c < kMultiChannels; ++c) {
        // Growing the outer vector moves only the pointers, not the arrays, so tasks already
        // queued for earlier channels keep valid addresses.
        halves.emplace_back(new Imath::half[kMultiPixels]);
        for (size_t y = 0; y < size_t(kMultiSide); y += rows)
          IlmThread::ThreadPool::addGlobalTask(new HalfRowsTask(&group, flat[size_t(c)].data() + y * kMultiSide,
                                                                halves.back().get() + y * kMultiSide,
                                                                rows * kMultiSide));
      }
    }
    const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(kMultiSide - 1, kMultiSide - 1));
    Imf::Header header(window, window, 1.0f, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y, Imf::ZIPS_COMPRESSION);
    for (int c = 0; c < kMultiChannels; ++c) header.channels().insert(channelName(c), Imf::Channel(type));
    Imf::OutputFile out(path.c_str(), header, Imf::globalThreadCount());
    Imf::FrameBuffer frame;
    for (int c = 0; c < kMultiChannels; ++c) {
      if (type == Imf::HALF)
        frame.insert(channelName(c), Imf::Slice(Imf::HALF, (char*)halves[size_t(c)].get(), 2, size_t(kMultiSide) * 2));
      else
        frame.insert(channelName(c), Imf::Slice(Imf::FLOAT, (char*)flat[size_t(c)].data(), 4, size_t(kMultiSide) * 4));
    }
    out.setFrameBuffer(frame);
    // All rows go in one call and the window starts at 0, so the bases need no shift and OpenEXR
    // can spread the whole image over its threads.
    out.writePixels(kMultiSide);
  }
  report(state, kMultiPixels * kMultiChannels * 4);
  std::remove(path.c_str());
}

// Accepts everything and copies nothing, so that the read rows measure ExrFile and not the
// receiver.
class NullSink : public RIFileCallback {
 public:
  int setImageSize(int, int, float) override { return 1; }
  int setChannelCount(int) override { return 1; }
  int addChannel(int, int, int, const char*) override { return 1; }
  int writePixels(QUtils::ChunkedBuffer* pixels, int, int, int, int, int, int, int, int) override {
    // Touching the first element keeps the compiler from treating the pixels as unused.
    benchmark::DoNotOptimize(pixels->element(0));
    return 1;
  }
};

// Writes the input file once, on first use, and leaves it in place for the later read rows. It
// also sets the global thread count to the hardware threads, so a benchmark must call it before
// setting its own count.
const std::string& sharedFile() {
  static std::string path = [] {
    std::string p = benchPath("exrfile_bench_read.exr");
    Imf::setGlobalThreadCount(int(std::thread::hardware_concurrency()));
    writeExrFile(p, 16);
    return p;
  }();
  return path;
}

// One full open, read and close. The object can be used again afterwards, which the kept rows rely
// on.
void readOnce(ExrFile& file, const std::string& path) {
  file.Open(path.c_str(), nullptr);
  NullSink sink;
  file.Read(sink);
  file.Close();
}

// With kept, one file object reads every time and keeps its group buffers, as the plain reader
// keeps its flat buffers (and both fill them once before timing); fresh makes an object per file.
void BM_ExrFileRead(benchmark::State& state, bool fresh) {
  const std::string& path = sharedFile();
  Imf::setGlobalThreadCount(threadsOf(state));
  ExrFile kept(1);
  // Matters for the kept rows only; with fresh this object never opens a file.
  kept.setKeepReadBuffers(true);
  if (!fresh) readOnce(kept, path);
  for (auto _ : state) {
    if (fresh) {
      ExrFile file(1);
      readOnce(file, path);
    } else {
      readOnce(kept, path);
    }
  }
  report(state, kPixels * kChannels * 4);
}

// With fresh, the flat buffers are made for each file, as a reader that hands out new buffers must:
// that shows what fresh memory alone costs on the machine.
void BM_PlainInputFile(benchmark::State& state, bool fresh) {
  const std::string& path = sharedFile();
  Imf::setGlobalThreadCount(threadsOf(state));
  // The pointers start out null. Kept rows fill them once below, fresh rows replace them in each
  // iteration without clearing, so the first touch of the new memory falls into the timed read.
  std::vector<std::unique_ptr<float[]>> flat(kChannels);
  // Kept buffers are written once before timing.
  if (!fresh)
    for (auto& f : flat) f.reset(new float[kPixels]());
  for (auto _ : state) {
    if (fresh)
      for (auto& f : flat) f.reset(new float[kPixels]);
    // The pool size set above follows the benchmark argument; this count does not.
    Imf::InputFile in(path.c_str(), int(std::thread::hardware_concurrency()));
    // FLOAT slices are asked for whatever type the file stores, and OpenEXR converts while
    // reading.
    Imf::FrameBuffer frame;
    for (int c = 0; c < kChannels; ++c)
      frame.insert(channelName(c), Imf::Slice(Imf::FLOAT, (char*)flat[size_t(c)].get(), 4, size_t(kWidth) * 4));
    in.setFrameBuffer(frame);
    // Both row numbers are inclusive, hence kHeight - 1.
    in.readPixels(0, kHeight - 1);
    benchmark::DoNotOptimize(flat[0][0]);
  }
  report(state, kPixels * kChannels * 4);
}

// Wall time is used throughout because the CPU time of the main thread leaves out the work of the
// pool. Each ExrFile row is followed by its plain peer with the same arguments.
BENCHMARK_CAPTURE(BM_ExrFileWrite, half, 16)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainOutputFile, half, Imf::HALF)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ExrFileWrite, float, 17)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainOutputFile, float, Imf::FLOAT)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// These arguments are real thread counts, 1 and 4.
BENCHMARK_CAPTURE(BM_MultiChannelExrFile, half, 16)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_MultiChannelOpenEXR, half, Imf::HALF)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_MultiChannelExrFile, float, 17)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_MultiChannelOpenEXR, float, Imf::FLOAT)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ExrFileRead, kept, false)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ExrFileRead, fresh, true)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainInputFile, kept, false)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PlainInputFile, fresh, true)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

