// TIFF loading speed against libtiff's own strip loop on the same files: a 24-megapixel 8-bit RGB
// strip TIFF, uncompressed and LZW, into the float image. The "ToFloat" peers also convert every
// sample to float RGBA, into memory that is kept (like a reused image) or taken fresh with one
// malloc per load (like a new image).
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qutils/image/fpimage.h"
#include "qutils/image/tiff.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000, kRowsPerStrip = 16;

std::string benchFile(int compression) {
  std::string path = (std::filesystem::temp_directory_path() /
                      (compression == COMPRESSION_LZW ? "qutils_bench_24mp_lzw.tif" : "qutils_bench_24mp.tif"))
                         .string();
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kRowsPerStrip);
  std::vector<uint8_t> row(size_t(kWidth) * 3);
  for (int y = 0; y < kHeight; ++y) {
    uint32_t seed = uint32_t(y) * 2654435761u;
    for (int x = 0; x < kWidth; ++x) {
      seed = seed * 1664525u + 1013904223u;
      row[size_t(x) * 3] = uint8_t(x / 24 + (seed >> 28));
      row[size_t(x) * 3 + 1] = uint8_t(y / 16 + (seed >> 29));
      row[size_t(x) * 3 + 2] = uint8_t((x + y) / 32);
    }
    TIFFWriteScanline(tif, row.data(), uint32_t(y), 0);
  }
  TIFFClose(tif);
  return path;
}

const std::string& plainFile() {
  static const std::string path = benchFile(COMPRESSION_NONE);
  return path;
}

const std::string& lzwFile() {
  static const std::string path = benchFile(COMPRESSION_LZW);
  return path;
}

void referenceStrips(benchmark::State& state, const std::string& path) {
  TIFFSetErrorHandler(nullptr);
  for (auto _ : state) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    std::vector<uint8_t> strip(size_t(TIFFStripSize(tif)));
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s)
      TIFFReadEncodedStrip(tif, s, strip.data(), tmsize_t(strip.size()));
    benchmark::DoNotOptimize(strip.data());
    TIFFClose(tif);
  }
}

template <bool fresh>
void referenceStripsToFloat(benchmark::State& state, const std::string& path) {
  TIFFSetErrorHandler(nullptr);
  // The kept buffer is written once before timing, as the kept image of the loader is.
  const size_t keptBytes = size_t(kWidth) * kHeight * 4 * sizeof(float);
  float* kept = fresh ? nullptr : static_cast<float*>(std::malloc(keptBytes));
  if (kept) std::memset(kept, 1, keptBytes);  // not 0: malloc and a zero fill may become calloc
  for (auto _ : state) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    std::vector<uint8_t> strip(size_t(TIFFStripSize(tif)));
    const size_t pixels = size_t(kWidth) * kHeight;
    float* out = fresh ? static_cast<float*>(std::malloc(pixels * 4 * sizeof(float))) : kept;
    float* p = out;
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s) {
      tmsize_t got = TIFFReadEncodedStrip(tif, s, strip.data(), tmsize_t(strip.size()));
      const uint8_t* in = strip.data();
      for (tmsize_t i = 0; i + 3 <= got; i += 3, p += 4) {
        p[0] = float(in[i]) * (1.0f / 255.0f);
        p[1] = float(in[i + 1]) * (1.0f / 255.0f);
        p[2] = float(in[i + 2]) * (1.0f / 255.0f);
        p[3] = 1.0f;
      }
    }
    benchmark::DoNotOptimize(out);
    TIFFClose(tif);
    if (fresh) std::free(out);
  }
  std::free(kept);
}

// fresh: a new image per load, so every load also faults in its pixel memory; else one image
// loaded again and again, as a batch does.
template <bool fresh>
void loadTiff(benchmark::State& state, const std::string& path) {
  FPImage kept;
  if (!fresh) LoadTIFFile(path.c_str(), &kept, nullptr);
  for (auto _ : state) {
    FPImage local;
    FPImage& image = fresh ? local : kept;
    if (LoadTIFFile(path.c_str(), &image, nullptr).getErrorCode(0) != 0) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(&image);
  }
}

void BM_ReferenceStrips(benchmark::State& state) { referenceStrips(state, plainFile()); }
void BM_ReferenceStripsToFloat(benchmark::State& state) { referenceStripsToFloat<false>(state, plainFile()); }
void BM_ReferenceStripsToFloatFresh(benchmark::State& state) { referenceStripsToFloat<true>(state, plainFile()); }
void BM_LoadTIFFile_FPImage(benchmark::State& state) { loadTiff<false>(state, plainFile()); }
void BM_LoadTIFFile_FPImageFresh(benchmark::State& state) { loadTiff<true>(state, plainFile()); }
void BM_ReferenceStripsLZW(benchmark::State& state) { referenceStrips(state, lzwFile()); }
void BM_LoadTIFFile_FPImageLZW(benchmark::State& state) { loadTiff<false>(state, lzwFile()); }
void BM_LoadTIFFile_FPImageFreshLZW(benchmark::State& state) { loadTiff<true>(state, lzwFile()); }

}  // namespace

BENCHMARK(BM_ReferenceStrips)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceStripsToFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceStripsToFloatFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTIFFile_FPImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTIFFile_FPImageFresh)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceStripsLZW)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTIFFile_FPImageLZW)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTIFFile_FPImageFreshLZW)->Unit(benchmark::kMillisecond);
