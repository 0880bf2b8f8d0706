// Loader speed against the libraries' own decode loops on the same files: a 24-megapixel JPEG
// into the grey and float images, a 12-megapixel 8-bit RGB PNG into the colour image. The float
// peers convert every sample as the loader does, into float RGBA memory that is kept (like a
// reused image) or taken fresh with one malloc per load (like a new image). Allocating a float
// image is timed against one malloc of the same bytes, both touched once.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qutils/image/color8bit.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/gray8bit.h"
#include "qutils/image/jpeg.h"
#include "qutils/image/png.h"

namespace {

std::vector<uint8_t> patternRow(int width, int y) {
  std::vector<uint8_t> row(size_t(width) * 3);
  uint32_t seed = uint32_t(y) * 2654435761u;
  for (int x = 0; x < width; ++x) {
    seed = seed * 1664525u + 1013904223u;
    row[size_t(x) * 3] = uint8_t(x / 24 + (seed >> 28));
    row[size_t(x) * 3 + 1] = uint8_t(y / 16 + (seed >> 29));
    row[size_t(x) * 3 + 2] = uint8_t((x + y) / 32);
  }
  return row;
}

std::string scratch(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

const std::string& jpegFile() {
  static const std::string path = [] {
    std::string p = scratch("qutils_bench_24mp.jpg");
    const int w = 6000, h = 4000;
    FILE* f = std::fopen(p.c_str(), "wb");
    jpeg_compress_struct c{};
    jpeg_error_mgr e;
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    for (int y = 0; y < h; ++y) {
      std::vector<uint8_t> row = patternRow(w, y);
      JSAMPROW rows[1] = {row.data()};
      jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
    return p;
  }();
  return path;
}

const std::string& pngFile() {
  static const std::string path = [] {
    std::string p = scratch("qutils_bench_12mp.png");
    const int w = 4000, h = 3000;
    FILE* f = std::fopen(p.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < h; ++y) png_write_row(png, patternRow(w, y).data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return p;
  }();
  return path;
}

// One plain libjpeg decode of the file, from the header to the last scan line; onRow(d, row)
// sees each decoded row.
template <class OnRow>
void plainJpegDecode(const std::string& path, OnRow onRow) {
  FILE* f = std::fopen(path.c_str(), "rb");
  jpeg_decompress_struct d{};
  jpeg_error_mgr e;
  d.err = jpeg_std_error(&e);
  jpeg_create_decompress(&d);
  jpeg_stdio_src(&d, f);
  jpeg_read_header(&d, TRUE);
  jpeg_start_decompress(&d);
  std::vector<uint8_t> row(size_t(d.output_width) * d.output_components);
  JSAMPROW rows[1] = {row.data()};
  while (d.output_scanline < d.output_height) {
    jpeg_read_scanlines(&d, rows, 1);
    onRow(d, row.data());
  }
  benchmark::DoNotOptimize(row.data());
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  std::fclose(f);
}

void referenceJpegDecode(benchmark::State& state) {
  const std::string& path = jpegFile();
  for (auto _ : state) plainJpegDecode(path, [](const jpeg_decompress_struct&, const uint8_t*) {});
}

// Plain libjpeg loop with the float conversion of the loader, into RGBA floats.
template <bool fresh>
void referenceJpegToFloat(benchmark::State& state) {
  const std::string& path = jpegFile();
  const size_t width = 6000, bytes = width * 4000 * 4 * sizeof(float);
  // The kept buffer is written once before timing, as the kept image of the loader is.
  float* kept = fresh ? nullptr : static_cast<float*>(std::malloc(bytes));
  if (kept) std::memset(kept, 1, bytes);  // not 0: malloc and a zero fill may become calloc
  for (auto _ : state) {
    float* pixels = fresh ? static_cast<float*>(std::malloc(bytes)) : kept;
    plainJpegDecode(path, [pixels, width](const jpeg_decompress_struct& d, const uint8_t* s) {
      float* out = pixels + size_t(d.output_scanline - 1) * width * 4;
      for (size_t x = 0; x < width; ++x, s += 3, out += 4) {
        out[0] = float(s[0]) * (1.0f / 255.0f);
        out[1] = float(s[1]) * (1.0f / 255.0f);
        out[2] = float(s[2]) * (1.0f / 255.0f);
        out[3] = 1.0f;
      }
    });
    benchmark::DoNotOptimize(pixels);
    if (fresh) std::free(pixels);
  }
  std::free(kept);
}

constexpr int kAllocWidth = 6000, kAllocHeight = 4000;

// Writes one float per 4 KiB page, so that every page is faulted in once.
void touchPages(float* p, size_t floats) {
  for (size_t i = 0; i < floats; i += 1024) p[i] = 0.0f;
  benchmark::ClobberMemory();
}

void allocateFPImage(benchmark::State& state) {
  for (auto _ : state) {
    FPImage image;
    image.setSize(kAllocWidth, kAllocHeight);
    if (!image.allocate()) state.SkipWithError("allocation failed");
    for (int y = 0; y < kAllocHeight; ++y) touchPages(const_cast<float*>(image.getPixel(0, y)), size_t(kAllocWidth) * 4);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(kAllocWidth) * kAllocHeight * 16);
}

void referenceMalloc(benchmark::State& state) {
  const size_t floats = size_t(kAllocWidth) * kAllocHeight * 4;
  for (auto _ : state) {
    float* p = static_cast<float*>(std::malloc(floats * sizeof(float)));
    if (!p) state.SkipWithError("allocation failed");
    touchPages(p, floats);
    std::free(p);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(floats) * 4);
}

// fresh: a new image per load, so every load also faults in its pixel memory; else one image
// loaded again and again, as a batch does.
template <typename Image, bool fresh>
void loadJpeg(benchmark::State& state) {
  const std::string& path = jpegFile();
  Image kept;
  if (!fresh) LoadJPGFile(path.c_str(), &kept, nullptr);
  for (auto _ : state) {
    Image local;
    Image& image = fresh ? local : kept;
    if (LoadJPGFile(path.c_str(), &image, nullptr).getErrorCode(0) != 0) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(&image);
  }
}

void referencePngDecode(benchmark::State& state) {
  const std::string& path = pngFile();
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_read_info(png, info);
    std::vector<uint8_t> row(png_get_rowbytes(png, info));
    for (png_uint_32 y = 0; y < png_get_image_height(png, info); ++y) png_read_row(png, row.data(), nullptr);
    benchmark::DoNotOptimize(row.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
  }
}

template <bool fresh>
void loadPng(benchmark::State& state) {
  const std::string& path = pngFile();
  Color8Bit kept;
  if (!fresh) LoadPNGFile(path.c_str(), &kept, nullptr);
  for (auto _ : state) {
    Color8Bit local;
    Color8Bit& image = fresh ? local : kept;
    if (LoadPNGFile(path.c_str(), &image, nullptr).getErrorCode(0) != 0) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(&image);
  }
}

}  // namespace

BENCHMARK(referenceMalloc)->Name("Allocate24MP/malloc")->Unit(benchmark::kMillisecond);
BENCHMARK(allocateFPImage)->Name("Allocate24MP/FPImage")->Unit(benchmark::kMillisecond);
BENCHMARK(referenceJpegDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(referenceJpegToFloat<false>)->Name("referenceJpegToFloat")->Unit(benchmark::kMillisecond);
BENCHMARK(referenceJpegToFloat<true>)->Name("referenceJpegToFloat/fresh")->Unit(benchmark::kMillisecond);
BENCHMARK(loadJpeg<Gray8bit, false>)->Name("LoadJPGFile/Gray8bit")->Unit(benchmark::kMillisecond);
BENCHMARK(loadJpeg<FPImage, false>)->Name("LoadJPGFile/FPImage")->Unit(benchmark::kMillisecond);
BENCHMARK(loadJpeg<Gray8bit, true>)->Name("LoadJPGFile/Gray8bit/fresh")->Unit(benchmark::kMillisecond);
BENCHMARK(loadJpeg<FPImage, true>)->Name("LoadJPGFile/FPImage/fresh")->Unit(benchmark::kMillisecond);
BENCHMARK(referencePngDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(loadPng<false>)->Name("LoadPNGFile/Color8Bit")->Unit(benchmark::kMillisecond);
BENCHMARK(loadPng<true>)->Name("LoadPNGFile/Color8Bit/fresh")->Unit(benchmark::kMillisecond);
