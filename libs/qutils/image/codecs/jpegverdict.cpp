/*
 * Runs the in-memory JPEG loader against a buffer that reports its allocation as done but stores
 * no pixel, so the caller gets the loader's own error result while no image is held.
 */
#include "image/codecs/jpegverdict.h"

#include "qutils/image/jpeg.h"
#include "qutils/interfaces/imgbuffer.h"

namespace {

// Takes what the decoder gives and keeps nothing.
class DiscardingBuffer : public ImgBuffer {
 public:
  void setSize(int, int) override {}
  bool allocate() override { return true; }
  void release() override {}
  void setPixelRGB(int, int, unsigned) override {}
  void setPixelFloat(int, int, float, float, float, float) override {}
};

}  // namespace

namespace QUtils::codec {

ErrorChain judgeJPEGDatastream(const uint8_t* data, size_t size) {
  DiscardingBuffer discard;
  return LoadJPGArray(data, size, &discard, nullptr);
}

}  // namespace QUtils::codec
