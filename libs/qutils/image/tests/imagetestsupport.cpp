#include "imagetestsupport.h"

#include "qutils/imagestatus.h"

#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>
#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

namespace imagetest {

TempDir::TempDir() {
  // The process id separates test programs running at once, and the counter separates folders
  // within one process. A folder left by an earlier process with the same id is removed first.
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("qutils_image_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken away access to the folder, which would block its removal. The error_code
  // overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  // std::system returns a wait status, not the exit code itself. A command ended by a signal has
  // no exit code and gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string capturedStderr(const std::function<void()>& work) {
  // Text already buffered must reach the real stream before descriptor 2 is redirected, or it
  // would count as output of the work.
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  const int saved = dup(2);
  if (!capture || saved < 0) {
    if (capture) std::fclose(capture);
    // The work still runs, so later checks on its results remain meaningful although the test is
    // marked as failed.
    ADD_FAILURE() << "stderr cannot be captured";
    work();
    return "";
  }
  // Redirecting the descriptor, not a C++ stream, also catches what C libraries print.
  dup2(fileno(capture), 2);
  work();
  // Must come before the descriptor is restored, or buffered output would go to the real stream
  // and be lost to the capture.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string printed;
  std::rewind(capture);
  for (int c; (c = std::fgetc(capture)) != EOF;) printed += char(c);
  std::fclose(capture);
  return printed;
}

namespace {

// Skips white space and comments from '#' to the line end. It consumes exactly one white-space
// character after a token, so after the last header token the stream stands at the first sample
// byte, even if that byte looks like a space.
bool readToken(std::istream& in, std::string& token) {
  token.clear();
  int c;
  while ((c = in.get()) != EOF) {
    if (c == '#') {
      while ((c = in.get()) != EOF && c != '\n') {
      }
      continue;
    }
    if (std::isspace(c)) {
      if (!token.empty()) return true;
      continue;
    }
    token.push_back(char(c));
  }
  return !token.empty();
}

}  // namespace

bool readPnm(const std::string& path, Pnm& out) {
  std::ifstream in(path, std::ios::binary);
  std::string magic, token;
  if (!readToken(in, magic)) return false;
  if (magic == "P7") {
    std::string key;
    while (readToken(in, key) && key != "ENDHDR") {
      // The value of this key is a word, on which std::stoi would throw.
      if (key == "TUPLTYPE") {
        readToken(in, token);
        continue;
      }
      readToken(in, token);
      int v = std::stoi(token);
      if (key == "WIDTH") out.width = v;
      if (key == "HEIGHT") out.height = v;
      if (key == "DEPTH") out.depth = v;
      if (key == "MAXVAL") out.maxval = v;
    }
  } else if (magic == "P5" || magic == "P6") {
    out.depth = magic == "P5" ? 1 : 3;
    if (!readToken(in, token)) return false;
    out.width = std::stoi(token);
    if (!readToken(in, token)) return false;
    out.height = std::stoi(token);
    if (!readToken(in, token)) return false;
    out.maxval = std::stoi(token);
  } else {
    return false;
  }
  size_t count = size_t(out.width) * out.height * out.depth;
  out.samples.resize(count);
  for (size_t i = 0; i < count; ++i) {
    int hi = in.get();
    if (hi == EOF) return false;
    if (out.maxval > 255) {
      int lo = in.get();
      if (lo == EOF) return false;
      // The high byte comes first: 0x12 and 0x34 give 0x1234.
      out.samples[i] = uint32_t(hi << 8 | lo);
    } else {
      out.samples[i] = uint32_t(hi);
    }
  }
  return true;
}

void writePpm(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  out.write(reinterpret_cast<const char*>(rgb.data()), std::streamsize(rgb.size()));
}

std::vector<uint8_t> testPattern(int width, int height, unsigned seed) {
  // The standard fixes the output sequence of mt19937, so the same size and seed always give the
  // same pattern.
  std::mt19937 random(seed);
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
      // Red runs from 0 to 255 across the width, with its low four bits disturbed by noise. The
      // test for a width above 1 avoids dividing by zero in a single column.
      p[0] = uint8_t((x * 255) / (width > 1 ? width - 1 : 1) ^ (random() & 15));
      p[1] = uint8_t((y * 255) / (height > 1 ? height - 1 : 1));
      p[2] = uint8_t(((x + y) * 7 + (random() & 63)) & 255);
    }
  return rgb;
}

std::vector<uint32_t> packedPattern(int width, int height, unsigned seed, uint32_t alpha) {
  std::vector<uint8_t> rgb = testPattern(width, height, seed);
  std::vector<uint32_t> packed(size_t(width) * height);
  for (size_t i = 0; i < packed.size(); ++i)
    packed[i] = alpha << 24 | uint32_t(rgb[i * 3]) << 16 | uint32_t(rgb[i * 3 + 1]) << 8 | rgb[i * 3 + 2];
  return packed;
}

namespace {

void appendToVector(png_structp png, png_bytep data, size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

// Given a null flush function, libpng would use its own, which treats the output pointer as a
// FILE; here it is a vector.
void flushNothing(png_structp) {}

}  // namespace

std::vector<uint8_t> makeJpeg(const std::vector<uint8_t>& samples, int width, int height, int components, int quality) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors;
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = JDIMENSION(width);
  cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = components;
  // Must be set before jpeg_set_defaults, which chooses the colour space of the file from it.
  cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  for (int y = 0; y < height; ++y) {
    JSAMPROW row = const_cast<uint8_t*>(samples.data()) + size_t(y) * size_t(width) * size_t(components);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out(buffer, buffer + size);
  // jpeg_mem_dest allocated this buffer with malloc and leaves it to the caller, so it is freed
  // here once copied.
  std::free(buffer);
  return out;
}

std::vector<uint8_t> makePng(const PngLayout& layout) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // An error inside libpng jumps back to this point, and the caller gets an empty vector.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, appendToVector, flushNothing);
  png_set_IHDR(png, info, png_uint_32(layout.width), png_uint_32(layout.height), layout.bitDepth, layout.colourType,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The palette and its alphas must be set before png_write_info, which writes their chunks.
  if (!layout.palette.empty())
    png_set_PLTE(png, info, reinterpret_cast<png_const_colorp>(layout.palette.data()), int(layout.palette.size() / 3));
  if (!layout.trns.empty()) png_set_tRNS(png, info, layout.trns.data(), int(layout.trns.size()), nullptr);
  png_write_info(png, info);
  // Gives 7 passes for Adam7 and 1 otherwise. Each pass is handed the full rows again, and libpng
  // picks the pixels that belong to it.
  int passes = png_set_interlace_handling(png);
  size_t rowBytes = png_get_rowbytes(png, info);
  for (int pass = 0; pass < passes; ++pass)
    for (int y = 0; y < layout.height; ++y) png_write_row(png, layout.data.data() + rowBytes * size_t(y));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

int code(const QUtils::ErrorChain& chain) { return chain.getErrorCode(0); }

std::string text(const QUtils::ErrorChain& chain) {
  char buffer[2048];
  chain.getErrorMessages(buffer, sizeof buffer);
  return buffer;
}

const char* functionName(const QUtils::ErrorChain& chain) {
  return chain.getRecord() ? chain.getRecord()->functionName : nullptr;
}

std::string message(const QUtils::ErrorChain& chain) {
  return chain.getRecord() ? chain.getRecord()->message : "";
}

void RecordingBuffer::setSize(int w, int h) {
  width = w;
  height = h;
}

bool RecordingBuffer::allocate() {
  // Counts refused attempts too. The pixel setters index the vectors sized here, so they need a
  // successful allocation first.
  ++allocations;
  if (!allowAllocate_) return false;
  packed.assign(size_t(width) * height, 0);
  floats.assign(size_t(width) * height * 4, 0.0f);
  return true;
}

void RecordingBuffer::setPixelRGB(int x, int y, unsigned v) {
  ++rgbCalls;
  packed[size_t(y) * width + x] = v;
}

void RecordingBuffer::setPixelFloat(int x, int y, float r, float g, float b, float a) {
  ++floatCalls;
  float* p = &floats[(size_t(y) * width + x) * 4];
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = a;
}

}  // namespace imagetest

namespace imagetest {

int FakePixelSource::fill(const QUtils::ImageRect& rect, int format, void* buffer) {
  // Recorded before the failure check, so the refused request is also listed. The result 0 means
  // failure and 1 success.
  rects.push_back(rect);
  lastFormat = format;
  if (rect.y0 == failAtRow) return 0;
  // Filling by bytes gives equal pixels in whatever format is asked for. The buffer must hold the
  // whole rectangle without gaps: 64 x 1 pixels of 4 bytes take 256 bytes.
  std::memset(buffer, 0x40, size_t(QUtils::getPixelFormatSize(format)) * size_t(rect.width) * size_t(rect.height));
  return 1;
}

int FakePixelSource::getChannelPixels(int channel, int alpha, const QUtils::ImageRect& rect, int format, int,
                                      void* buffer, int order, int, PixelCorrector**) {
  ++plainCalls;
  lastChannel = channel;
  lastAlpha = alpha;
  lastOrder = order;
  return fill(rect, format, buffer);
}

int FakePixelSource::convertPixels(int channel, int alpha, const QUtils::ImageRect& rect, int format, int,
                                   void* buffer, int order, int, PixelCorrector**, int mode) {
  // Counted apart from the plain calls, so a test can tell which of the two routes a saver took.
  ++convertCalls;
  lastChannel = channel;
  lastAlpha = alpha;
  lastOrder = order;
  lastMode = mode;
  return fill(rect, format, buffer);
}

}  // namespace imagetest
