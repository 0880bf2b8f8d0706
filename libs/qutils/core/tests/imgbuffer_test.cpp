/*
 * Checks that a loader can fill an image knowing only the abstract ImgBuffer. The loader sets the
 * size, allocates and then writes pixels, and a fake buffer keeps what it is given so the test can
 * compare it.
 */
#include "qutils/interfaces/imgbuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A loader-style fill through the abstract buffer.
int fillTwoPixels(ImgBuffer &target) {
  target.setSize(2, 1);
  // Allocation uses the size set just before. If it fails there is no storage to write to, so the
  // function returns before touching a pixel.
  if (!target.allocate()) return 4;
  target.setPixelRGB(0, 0, 0x80FF0000u);
  target.setPixelFloat(1, 0, 0.25f, 0.5f, 0.75f, 1.0f);
  return 0;
}

class FakeBuffer : public ImgBuffer {
public:
  FakeBuffer(bool canAllocate, bool *destroyed) : canAllocate(canAllocate), destroyed(destroyed) {}
  // The flag belongs to the caller and must outlive the buffer.
  ~FakeBuffer() override { *destroyed = true; }
  void setSize(int w, int h) override {
    width = w;
    height = h;
  }
  bool allocate() override {
    if (!canAllocate) return false;
    // No test pixel has the value -1, so one that was left unwritten would show in the comparison.
    pixels.assign(static_cast<size_t>(width * height * 4), -1.0f);
    return true;
  }
  void release() override { pixels.clear(); }
  void setPixelRGB(int x, int y, unsigned packed) override {
    // Pixels lie row by row with four floats each, so pixel (1, 0) starts at index 4. The packed
    // 0x80FF0000 becomes 255, 0, 0, 128, with alpha taken from the top byte.
    float *p = &pixels[static_cast<size_t>((y * width + x) * 4)];
    p[0] = static_cast<float>((packed >> 16) & 255);
    p[1] = static_cast<float>((packed >> 8) & 255);
    p[2] = static_cast<float>(packed & 255);
    p[3] = static_cast<float>(packed >> 24);
  }
  void setPixelFloat(int x, int y, float r, float g, float b, float a) override {
    float *p = &pixels[static_cast<size_t>((y * width + x) * 4)];
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = a;
  }

  bool canAllocate;
  bool *destroyed;
  int width = -1, height = -1;
  std::vector<float> pixels;
};

TEST(ImgBuffer, LoadersFillThroughTheInterface) {
  bool destroyed = false;
  ImgBuffer *buffer = new FakeBuffer(true, &destroyed);
  EXPECT_EQ(fillTwoPixels(*buffer), 0);
  const auto &fake = static_cast<FakeBuffer &>(*buffer);
  EXPECT_EQ(fake.width, 2);
  EXPECT_EQ(fake.height, 1);
  const std::vector<float> expected = {255, 0, 0, 128, 0.25f, 0.5f, 0.75f, 1.0f};
  EXPECT_EQ(fake.pixels, expected);
  buffer->release();
  EXPECT_TRUE(fake.pixels.empty());
  delete buffer;
  EXPECT_TRUE(destroyed);

  FakeBuffer full(false, &destroyed);
  EXPECT_EQ(fillTwoPixels(full), 4);
  EXPECT_EQ(full.width, 2);
}

}  // namespace
