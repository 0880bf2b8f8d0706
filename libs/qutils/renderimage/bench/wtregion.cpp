// Writing a 3840 x 2160 region of 20 float channels of render-like data with RIFile::WTRegion
// against a plain loop of zlib compress2 over the same channel bytes and one file write each,
// both into the same tmpfs file.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"
#include "benchregion.h"
#include "renderimage/RIFile.h"

namespace {

// Speed is based on the uncompressed channel bytes, so it does not depend on how well the data
// packs.
void report(benchmark::State& state, int64_t fileSize) {
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChannelBytes) * kChannels);
  state.counters["file_MB"] = double(fileSize) / 1e6;
}

// Times object creation, header, region and close for each file. No resolution or channel list is
// written here, so the file is header plus region.
void rifileWTRegion(benchmark::State& state) {
  QUtils::QLRegionData* region = sharedRegion();
  const std::string path = "/dev/shm/qutils_wtregion_bench.qlimg";
  int64_t size = 0;
  for (auto _ : state) {
    RIFile file;
    if (file.Create(path.c_str(), nullptr).isError() || file.WriteHeader(0).isError() ||
        file.WTRegion(region, -1, 0, 0).isError()) {
      state.SkipWithError("write failed");
      break;
    }
    file.Close();
  }
  // The size is taken once from the last file written, outside the timing, and must be read before
  // the file is removed.
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::fseek(f, 0, SEEK_END);
    size = std::ftell(f);
    std::fclose(f);
  }
  std::remove(path.c_str());
  report(state, size);
}

void plainCompressLoop(benchmark::State& state) {
  QUtils::QLRegionData* region = sharedRegion();
  const std::string path = "/dev/shm/qutils_wtregion_bench.raw";
  // Both buffers are made once and reused for every channel; packed has zlib's worst-case size, so
  // compress2 cannot run out of room.
  std::vector<unsigned char> raw(kChannelBytes), packed(compressBound(uLong(kChannelBytes)));
  int64_t size = 0;
  for (auto _ : state) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    size = 0;
    for (int c = 0; c < kChannels; ++c) {
      const QUtils::ChunkedBuffer* b = region->channels[c].buffer;
      // The copy out of the blocks is timed on purpose of a fair match: zlib needs contiguous
      // input, and each step ends at a block end or at the last pixel.
      for (size_t done = 0; done < size_t(kWidth) * kHeight;) {
        size_t n = std::min<size_t>(size_t(kWidth) * kHeight - done, size_t(b->pixelsPerBlock));
        std::memcpy(raw.data() + done * 4, b->element(int(done)), n * 4);
        done += n;
      }
      // Holds the capacity before the call and the packed length after it, so it is set anew for
      // each channel.
      uLongf len = uLongf(packed.size());
      compress2(packed.data(), &len, raw.data(), uLong(raw.size()), -1);
      std::fwrite(packed.data(), 1, len, f);
      size += int64_t(len);
    }
    std::fclose(f);
  }
  std::remove(path.c_str());
  report(state, size);
}

BENCHMARK(rifileWTRegion)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(plainCompressLoop)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

