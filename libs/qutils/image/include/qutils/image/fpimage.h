// Float RGBA image: a loader target and a pixel buffer with the channels "color" and "alpha".
#pragma once

#include <cstddef>

#include "qutils/errorchain.h"
#include "qutils/interfaces/imgbuffer.h"
#include "qutils/interfaces/pixelbuffer.h"
#include "qutils/plugin.h"

namespace QUtils::codec {
class RowSink;
}

class FPImage : public ImgBuffer, public PluginBase, public QUtils::PixelBufferInterface {
 public:
  FPImage() = default;
  FPImage(const FPImage& other);
  FPImage& operator=(const FPImage& other);
  ~FPImage() override;

  // ImgBuffer
  void setSize(int width, int height) override;
  // Makes the rows for the stored size (values undefined); false, with no rows, when memory is short.
  bool allocate() override;
  // Frees the rows; the size becomes -1 x -1.
  void release() override;
  void setPixelRGB(int x, int y, unsigned packed) override;
  void setPixelFloat(int x, int y, float r, float g, float b, float a) override;

  // Releases, sets the size and fills every pixel with zeros; false when memory is short.
  bool resize(int width, int height);

  // Direct pixel access without bounds checks (test with contains first).
  const float* getPixel(int x, int y) const { return row(y) + 4 * x; }
  void setPixel(int x, int y, float r, float g, float b, float a);
  void addPixel(int x, int y, float r, float g, float b, float a);
  bool contains(int x, int y) const { return x >= 0 && x < width_ && y >= 0 && y < height_; }
  bool hasPixels() const { return pixels_ != nullptr; }

  // PluginInterface: the carrier is the image itself, whose interface list stays empty.
  PluginBase* getPlugin() override;

  // PixelBufferInterface
  int getWidth() override { return width_; }
  int getHeight() override { return height_; }
  // Writes the rectangle tightly packed; integer formats are clamped to [0, 1], the half formats
  // are not offered.
  int getChannelPixels(int channel, int alphaChannel, const QUtils::ImageRect& rect, int pixelFormat,
                       int bufferSize, void* buffer, int order, int correctorCount,
                       PixelCorrector** correctors) override;
  int getChannelCount() override { return 2; }
  int getChannelInfo(int index, ChannelInfo& info) override;
  int findChannel(int id) override;

 private:
  friend class QUtils::codec::RowSink;  // writes decoded rows directly

  void copyFrom(const FPImage& other);
  void freeRows();
  bool allocateBlock(bool zeroed);
  float* row(int y) const { return pixels_ + std::size_t(y) * std::size_t(rowWidth_) * 4; }

  int width_ = -1;
  int height_ = -1;
  float* pixels_ = nullptr;  // rowCount_ rows of rowWidth_ x 4 floats, one after the other in one block
  int rowCount_ = 0;         // rows allocated
  int rowWidth_ = 0;         // pixels per allocated row
};

// Loads the file into a new float image; on an error the image is deleted and null returned.
FPImage* loadFPImage(const char* name, QUtils::ErrorChain& error);
