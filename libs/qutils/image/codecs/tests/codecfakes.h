// Test doubles and fixtures for the codec tests: an image buffer that records what a loader
// sets, a pixel-buffer source over packed pixels that records the rows asked of it, scratch
// folders, and a reader for the PNM/PAM files that the public image tools write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "qutils/interfaces/imgbuffer.h"
#include "qutils/interfaces/pixelbuffer.h"

namespace codectest {

using Bytes = std::vector<unsigned char>;

class RecordingImage : public ImgBuffer {
public:
  void setSize(int w, int h) override;
  bool allocate() override;
  void release() override { pixels.clear(); }
  void setPixelRGB(int x, int y, unsigned packed) override;
  void setPixelFloat(int x, int y, float, float, float, float) override;

  unsigned at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }

  int width = 0, height = 0;
  bool allowAllocate = true;
  int allocateCalls = 0;
  int floatCalls = 0;
  int64_t setCalls = 0;
  std::vector<unsigned> pixels;  // initialised to 0xDEADBEEF so unset pixels show
};

struct FetchCall {
  int y, format, order, alphaChannel, bufferSize;
};

// Pixel source over 16-bit R, G, B, A samples; 8-bit fetches give the high byte.
class PackedSource : public QUtils::PixelBufferInterface {
public:
  // Samples are the 8-bit values times 257.
  PackedSource(int width, int height, const std::vector<unsigned> &packed);
  void setWide(int x, int y, uint16_t r, uint16_t g, uint16_t b, uint16_t a);

  PluginBase *getPlugin() override { return carrier; }
  int getWidth() override { return width; }
  int getHeight() override { return height; }
  int getChannelPixels(int channel, int alphaChannel, const QUtils::ImageRect &rect, int format, int bufferSize,
                       void *buffer, int order, int, PixelCorrector **) override;
  int getChannelCount() override { return 2; }
  int getChannelInfo(int, ChannelInfo &) override { return 0; }
  int findChannel(int) override { return -1; }

  int width, height;
  std::vector<uint16_t> samples;  // R, G, B, A per pixel
  int failAtCall = -1;            // the fetch with this index fails
  std::vector<FetchCall> calls;
  PluginBase *carrier = nullptr;
};

// Carrier of a second pixel-buffer interface over a PackedSource, recording the modes asked.
class SecondInterfaceCarrier : public PluginBase {
public:
  explicit SecondInterfaceCarrier(PackedSource &source);
  ~SecondInterfaceCarrier() override;
  PluginInterface *getInterface(int id) override;

  std::vector<int> modes;

private:
  class Second;
  Second *second;
};

// A fresh folder under the system's temporary folder, removed with its contents.
class ScratchDir {
public:
  ScratchDir();
  ~ScratchDir();
  std::string file(const std::string &name) const { return (path / name).string(); }
  std::filesystem::path path;
};

void writeFile(const std::string &name, const Bytes &bytes);
Bytes readFile(const std::string &name);

bool haveTool(const char *name);
// Runs a shell command line; true when it exits with 0.
bool run(const std::string &command);
std::string shellQuote(const std::string &path);

// Reads P5, P6 or P7 (PAM) files with maxval 255 as packed pixels; false on anything else.
bool readPnm(const std::string &name, int &width, int &height, std::vector<unsigned> &pixels, int *depth = nullptr);
// Writes a P6 file (alpha dropped) or, with alpha, a P7 RGB_ALPHA file.
void writePnm(const std::string &name, int width, int height, const std::vector<unsigned> &pixels, bool alpha);

// A small test picture with varied colours, runs and alpha.
std::vector<unsigned> testPattern(int width, int height, bool alpha);

}  // namespace codectest
