// Decode speed of the four main loaders on one 4000 x 3000 picture each (8-bit RGB PNG, JPEG
// and uncompressed strip TIFF; half RGB ZIP OpenEXR), into the colour and the float image, each
// beside the plain library loop that decodes the same file into a row or a float frame buffer.
#include <OpenEXR/ImfArray.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfThreading.h>
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "qutils/image/color8bit.h"
#include "qutils/image/exrload.h"
#include "qutils/image/exrthreadpool.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/jpeg.h"
#include "qutils/image/png.h"
#include "qutils/image/tiff.h"

namespace {

constexpr int kWidth = 4000, kHeight = 3000;

// The prefix keeps these files apart from other files in the shared temporary directory.
std::string scratch(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("qutils_decode_bench_") + name)).string();
}

// Gives the same row for the same y, so all four files hold the same picture: smooth gradients
// with a little noise in red and green. No sample wraps in 8 bits; the largest possible are 166 +
// 15 = 181 for red, 187 + 7 = 194 for green and 218 for blue.
std::vector<uint8_t> patternRow(int y) {
  std::vector<uint8_t> row(size_t(kWidth) * 3);
  uint32_t seed = uint32_t(y) * 2654435761u;
  for (int x = 0; x < kWidth; ++x) {
    // Unsigned overflow wraps by definition here. The noise is taken from the top bits, since the
    // low bits of such a generator repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    row[size_t(x) * 3] = uint8_t(x / 24 + (seed >> 28));
    row[size_t(x) * 3 + 1] = uint8_t(y / 16 + (seed >> 29));
    row[size_t(x) * 3 + 2] = uint8_t((x + y) / 32);
  }
  return row;
}

const std::string& pngFile() {
  // The initialiser runs once, at the first call, so the file is written once per process and
  // later calls only return its path. The other file functions work the same way.
  static const std::string path = [] {
    std::string p = scratch("rgb.png");
    FILE* f = std::fopen(p.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The temporary row lives until the end of the full expression, so its pointer stays valid
    // during the write.
    for (int y = 0; y < kHeight; ++y) png_write_row(png, patternRow(y).data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return p;
  }();
  return path;
}

const std::string& jpegFile() {
  static const std::string path = [] {
    std::string p = scratch("rgb.jpg");
    FILE* f = std::fopen(p.c_str(), "wb");
    jpeg_compress_struct c{};
    jpeg_error_mgr e;
    // The error manager must be in place before the compressor is created, because creation
    // already reports through it.
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = kWidth;
    c.image_height = kHeight;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so that is set first. The quality follows
    // because the defaults would overwrite it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    for (int y = 0; y < kHeight; ++y) {
      std::vector<uint8_t> row = patternRow(y);
      JSAMPROW rows[1] = {row.data()};
      jpeg_write_scanlines(&c, rows, 1);
    }
    // Writes out what is still buffered and the end marker, so it must come before the file is
    // closed.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
    return p;
  }();
  return path;
}

const std::string& tiffFile() {
  static const std::string path = [] {
    std::string p = scratch("rgb.tif");
    TIFF* tif = TIFFOpen(p.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // 3000 rows at 16 per strip make 188 strips: 187 full ones of 192000 bytes and a last one with
    // 8 rows.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    for (int y = 0; y < kHeight; ++y) TIFFWriteScanline(tif, patternRow(y).data(), uint32_t(y), 0);
    // Closing also writes the directory with the tags; until then the file is not readable as a
    // TIFF.
    TIFFClose(tif);
    return p;
  }();
  return path;
}

const std::string& exrFile() {
  static const std::string path = [] {
    std::string p = scratch("rgb.exr");
    // The array is sized by height first, then width, and indexed as [y][x].
    Imf::Array2D<Imf::Rgba> pixels(kHeight, kWidth);
    for (int y = 0; y < kHeight; ++y) {
      std::vector<uint8_t> row = patternRow(y);
      for (int x = 0; x < kWidth; ++x)
        pixels[y][x] = Imf::Rgba(row[size_t(x) * 3] / 255.0f, row[size_t(x) * 3 + 1] / 255.0f,
                                 row[size_t(x) * 3 + 2] / 255.0f, 1.0f);
    }
    Imf::RgbaOutputFile out(p.c_str(), Imf::Header(kWidth, kHeight, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y,
                                                   Imf::ZIP_COMPRESSION),
                            Imf::WRITE_RGB);
    // These strides count Rgba pixels, not bytes as the slices in plainExr do.
    out.setFrameBuffer(&pixels[0][0], 1, kWidth);
    out.writePixels(kHeight);
    // The output file is completed by the destructor of out, which runs as the lambda returns and
    // so before any caller gets the path.
    return p;
  }();
  return path;
}

using Loader = QUtils::ErrorChain (*)(const char*, ImgBuffer*, IMGINFO*);

// One image loaded again and again, as a batch does: its memory is mapped before timing.
template <typename Image>
void load(benchmark::State& state, Loader loader, const std::string& path) {
  Image image;
  // The result is not checked here, since a failing file fails again in the loop and is reported
  // there.
  loader(path.c_str(), &image, nullptr);
  for (auto _ : state) {
    // After SkipWithError the loop ends by itself at its next step, so no break is needed.
    if (loader(path.c_str(), &image, nullptr).getErrorCode(0) != 0) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(&image);
  }
}

void plainPng(benchmark::State& state) {
  const std::string& path = pngFile();
  // Three bytes per pixel are enough because pngFile writes 8-bit RGB and no transformation is
  // requested.
  std::vector<uint8_t> row(size_t(kWidth) * 3);
  for (auto _ : state) {
    // Opening the file and setting up the decoder belong to the timed work, since the loaders also
    // start from a path.
    FILE* f = std::fopen(path.c_str(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_read_info(png, info);
    for (int y = 0; y < kHeight; ++y) png_read_row(png, row.data(), nullptr);
    benchmark::DoNotOptimize(row.data());
    // Reads the chunks after the pixels up to the end of the file, so the whole stream is
    // processed.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
  }
}

void plainJpeg(benchmark::State& state) {
  const std::string& path = jpegFile();
  std::vector<uint8_t> row(size_t(kWidth) * 3);
  for (auto _ : state) {
    FILE* f = std::fopen(path.c_str(), "rb");
    jpeg_decompress_struct d{};
    jpeg_error_mgr e;
    d.err = jpeg_std_error(&e);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, f);
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    // The library takes an array of row pointers, here with one entry, and advances
    // output_scanline itself, which ends the loop.
    JSAMPROW rows[1] = {row.data()};
    while (d.output_scanline < d.output_height) jpeg_read_scanlines(&d, rows, 1);
    benchmark::DoNotOptimize(row.data());
    // Allowed only after all scan lines have been read; libjpeg treats an earlier call as an
    // error.
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    std::fclose(f);
  }
}

void plainTiff(benchmark::State& state) {
  const std::string& path = tiffFile();
  // Silences libtiff's error messages. The handler is global to the process and is not put back
  // here.
  TIFFSetErrorHandler(nullptr);
  for (auto _ : state) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    // TIFFStripSize gives the size of a full strip, 192000 bytes, so the shorter last strip fits
    // as well.
    std::vector<uint8_t> strip(size_t(TIFFStripSize(tif)));
    for (uint32_t s = 0; s < TIFFNumberOfStrips(tif); ++s)
      TIFFReadEncodedStrip(tif, s, strip.data(), tmsize_t(strip.size()));
    benchmark::DoNotOptimize(strip.data());
    TIFFClose(tif);
  }
}

void plainExr(benchmark::State& state) {
  const std::string& path = exrFile();
  // The file stores no alpha, and no slice is inserted for it, so the 1.0 set here remains as the
  // fourth float of each pixel.
  std::vector<float> pixels(size_t(kWidth) * kHeight * 4, 1.0f);
  // Must come before globalThreadCount is read below, so that the file is opened with the pool's
  // thread count.
  EnsureEXRThreadPool();  // the same pool as the loader's
  for (auto _ : state) {
    Imf::InputFile in(path.c_str(), Imf::globalThreadCount());
    Imf::FrameBuffer frame;
    // In bytes: 16 from pixel to pixel and 64000 from row to row. Green and blue start 4 and 8
    // bytes after red, which interleaves the channels as RGBA.
    const size_t xStride = 4 * sizeof(float), yStride = xStride * kWidth;
    char* base = reinterpret_cast<char*>(pixels.data());
    // The FLOAT slices make the library convert the stored half values while it reads.
    frame.insert("R", Imf::Slice(Imf::FLOAT, base, xStride, yStride));
    frame.insert("G", Imf::Slice(Imf::FLOAT, base + 4, xStride, yStride));
    frame.insert("B", Imf::Slice(Imf::FLOAT, base + 8, xStride, yStride));
    in.setFrameBuffer(frame);
    // The last row is included in the range, hence kHeight - 1.
    in.readPixels(0, kHeight - 1);
    benchmark::DoNotOptimize(pixels.data());
  }
}

// The path is an argument, so the file is written, if need be, before load starts timing. The same
// holds for the wrappers below.
void pngColour(benchmark::State& s) { load<Color8Bit>(s, LoadPNGFile, pngFile()); }
void pngFloat(benchmark::State& s) { load<FPImage>(s, LoadPNGFile, pngFile()); }
void jpegColour(benchmark::State& s) { load<Color8Bit>(s, LoadJPGFile, jpegFile()); }
void jpegFloat(benchmark::State& s) { load<FPImage>(s, LoadJPGFile, jpegFile()); }
void tiffColour(benchmark::State& s) { load<Color8Bit>(s, LoadTIFFile, tiffFile()); }
void tiffFloat(benchmark::State& s) { load<FPImage>(s, LoadTIFFile, tiffFile()); }
void exrColour(benchmark::State& s) { load<Color8Bit>(s, LoadEXRFile, exrFile()); }
void exrFloat(benchmark::State& s) { load<FPImage>(s, LoadEXRFile, exrFile()); }

}  // namespace

// Benchmarks run in the order they are registered, so each plain loop comes just before the two
// loaders it is compared with.
BENCHMARK(plainPng)->Name("Decode/PNG/plain")->Unit(benchmark::kMillisecond);
BENCHMARK(pngColour)->Name("Decode/PNG/Color8Bit")->Unit(benchmark::kMillisecond);
BENCHMARK(pngFloat)->Name("Decode/PNG/FPImage")->Unit(benchmark::kMillisecond);
BENCHMARK(plainJpeg)->Name("Decode/JPEG/plain")->Unit(benchmark::kMillisecond);
BENCHMARK(jpegColour)->Name("Decode/JPEG/Color8Bit")->Unit(benchmark::kMillisecond);
BENCHMARK(jpegFloat)->Name("Decode/JPEG/FPImage")->Unit(benchmark::kMillisecond);
BENCHMARK(plainTiff)->Name("Decode/TIFF/plain")->Unit(benchmark::kMillisecond);
BENCHMARK(tiffColour)->Name("Decode/TIFF/Color8Bit")->Unit(benchmark::kMillisecond);
BENCHMARK(tiffFloat)->Name("Decode/TIFF/FPImage")->Unit(benchmark::kMillisecond);
// The EXR runs are measured in wall-clock time because the work is spread over pool threads, whose
// time the default CPU time of the main thread would leave out.
BENCHMARK(plainExr)->Name("Decode/EXR/plain")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(exrColour)->Name("Decode/EXR/Color8Bit")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(exrFloat)->Name("Decode/EXR/FPImage")->Unit(benchmark::kMillisecond)->UseRealTime();
