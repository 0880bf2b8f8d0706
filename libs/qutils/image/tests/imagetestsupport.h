// Fixtures for the image tests: scratch folders, files, external tools, PNM/PAM reading, PNG
// writing of any layout, and image buffers that record what loaders do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "qutils/errorchain.h"
#include "qutils/interfaces/imgbuffer.h"
#include "qutils/interfaces/pixelbuffer.h"

namespace imagetest {

// A fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readFile(const std::string& path);

// Runs a shell command; its exit status.
int run(const std::string& command);

// What work writes to the standard error stream.
std::string capturedStderr(const std::function<void()>& work);

// A decoded PNM/PAM image: samples of maxval up to 255 or 65535 (16-bit big-endian in the file).
struct Pnm {
  int width = 0, height = 0, depth = 0, maxval = 0;
  std::vector<uint32_t> samples;  // width x height x depth
};
bool readPnm(const std::string& path, Pnm& out);
// Writes 8-bit RGB samples as a binary PPM.
void writePpm(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb);

// A smooth, noisy RGB test pattern (width x height x 3 bytes).
std::vector<uint8_t> testPattern(int width, int height, unsigned seed);
// The same pattern as packed pixels 0xAARRGGBB with the given alpha.
std::vector<uint32_t> packedPattern(int width, int height, unsigned seed, uint32_t alpha = 0xFF);

// A baseline JPEG made with libjpeg from 8-bit samples of 1 (grey), 3 (RGB, stored as YCbCr) or
// 4 (CMYK) components, rows from the top.
std::vector<uint8_t> makeJpeg(const std::vector<uint8_t>& samples, int width, int height, int components, int quality);

// Writes a PNG with libpng from raw rows (samples as the layout needs, 16-bit big-endian).
struct PngLayout {
  int width = 1, height = 1, bitDepth = 8, colourType = 2;  // libpng colour types
  bool interlaced = false;
  std::vector<uint8_t> palette;  // RGB triples for colour type 3
  std::vector<uint8_t> trns;     // palette alphas
  std::vector<uint8_t> data;     // packed rows, each ceil(width x bits per pixel / 8) bytes
};
std::vector<uint8_t> makePng(const PngLayout& layout);

// The status code of the newest record and the chain's text.
int code(const QUtils::ErrorChain& chain);
std::string text(const QUtils::ErrorChain& chain);
const char* functionName(const QUtils::ErrorChain& chain);
std::string message(const QUtils::ErrorChain& chain);

// Records every call a loader makes: sizes, allocations and each pixel's packed or float value.
class RecordingBuffer : public ImgBuffer {
 public:
  explicit RecordingBuffer(bool allowAllocate = true) : allowAllocate_(allowAllocate) {}
  void setSize(int width, int height) override;
  bool allocate() override;
  void release() override {}
  void setPixelRGB(int x, int y, unsigned packed) override;
  void setPixelFloat(int x, int y, float r, float g, float b, float a) override;

  int width = 0, height = 0, allocations = 0, rgbCalls = 0, floatCalls = 0;
  std::vector<uint32_t> packed;  // per pixel, from setPixelRGB
  std::vector<float> floats;     // per pixel four floats, from setPixelFloat

 private:
  bool allowAllocate_;
};

}  // namespace imagetest

namespace imagetest {

// A pixel buffer of constant colour that records how it is asked for rows. With a converter it
// carries a second pixel-buffer interface under id 2010111001.
class FakePixelSource : public QUtils::PixelBufferInterface2, public PluginBase {
 public:
  FakePixelSource(int width, int height, bool offerConverter, bool hasCarrier = true)
      : width_(width), height_(height), offerConverter_(offerConverter), hasCarrier_(hasCarrier) {}

  PluginBase* getPlugin() override { return hasCarrier_ ? this : nullptr; }
  PluginInterface* getInterface(int id) override {
    if (offerConverter_ && id == QUtils::PixelBufferInterface2::ID) return this;
    return PluginBase::getInterface(id);
  }
  int getWidth() override { return width_; }
  int getHeight() override { return height_; }
  int getChannelCount() override { return 1; }
  int getChannelInfo(int, ChannelInfo&) override { return 0; }
  int findChannel(int) override { return -1; }
  int getChannelPixels(int channel, int alpha, const QUtils::ImageRect& rect, int format, int bytes, void* buffer,
                       int order, int, PixelCorrector**) override;
  int convertPixels(int channel, int alpha, const QUtils::ImageRect& rect, int format, int bytes, void* buffer,
                    int order, int, PixelCorrector**, int mode) override;

  int failAtRow = -1;  // the row whose fetch fails
  int plainCalls = 0, convertCalls = 0, lastMode = -1, lastFormat = 0, lastOrder = -1, lastChannel = -9,
      lastAlpha = -9;
  std::vector<QUtils::ImageRect> rects;

 private:
  int fill(const QUtils::ImageRect& rect, int format, void* buffer);
  int width_, height_;
  bool offerConverter_, hasCarrier_;
};

}  // namespace imagetest
