/*
 * Exercises three generations of the pixel buffer interface through fakes that describe a 4 by 2
 * image with one constant channel, and checks the arithmetic of ImageRect. Each fake points to a
 * carrier plugin without owning it, and release() ends up in that carrier, which merely counts.
 * The tests call through base pointers to show that the overrides are reached from older interface
 * types.
 */
#include "qutils/interfaces/pixelbuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// One grey float channel carried by a plugin object, released back to it.
template <typename Interface>
class FakeView : public Interface {
public:
  // The carrier is not owned and must outlive any release() on this view.
  explicit FakeView(PluginBase *carrier) : carrier(carrier) {}
  PluginBase *getPlugin() override { return carrier; }
  int getWidth() override { return 4; }
  int getHeight() override { return 2; }
  // Returns 0 unless channel, format and byte capacity all fit; otherwise fills the rectangle with
  // 0.5. The capacity counts 4 bytes per pixel, so a 2 by 2 rectangle needs 16.
  int getChannelPixels(int channel, int, const QUtils::ImageRect &rect, int format, int bufferSize, void *buffer,
                       int, int, PixelCorrector **) override {
    if (channel != 0 || format != 104 || bufferSize < rect.width * rect.height * 4) return 0;
    std::vector<float> values(static_cast<size_t>(rect.width * rect.height), 0.5f);
    std::memcpy(buffer, values.data(), values.size() * sizeof(float));
    return 1;
  }
  int getChannelCount() override { return 1; }
  int getChannelInfo(int index, ChannelInfo &info) override {
    if (index != 0) return 0;
    info = {1, "grey", 7};
    return 1;
  }
  // Maps an id to an index. Index 0 is valid, so "not found" has to be -1.
  int findChannel(int id) override { return id == 7 ? 0 : -1; }

  PluginBase *carrier;
};

class FakeView2 : public FakeView<QUtils::PixelBufferInterface2> {
public:
  using FakeView::FakeView;
  int convertPixels(int, int, const QUtils::ImageRect &, int, int, void *, int, int, PixelCorrector **,
                    int) override {
    return 0;
  }
};

class FakeView3 : public FakeView<QUtils::PixelBufferInterface3> {
public:
  using FakeView::FakeView;
  int convertPixels(int, int, const QUtils::ImageRect &, int, int, void *, int, int, PixelCorrector **,
                    int) override {
    return 0;
  }
  int getChannelFlags(int index) override { return index == 0 ? 0x10 : 0; }
  // The null test must come first, since strcmp does not accept null.
  int findChannelByName(const char *name) override { return name && std::strcmp(name, "grey") == 0 ? 0 : -1; }
};

class CountingCarrier : public PluginBase {
public:
  // Must not delete the interface: the views live on the test's stack.
  void releaseInterface(PluginInterface *) override { ++releases; }
  int releases = 0;
};

TEST(PixelBuffer, EachGenerationAnswersItsIdAndName) {
  CountingCarrier carrier;
  FakeView<QUtils::PixelBufferInterface> v1(&carrier);
  FakeView2 v2(&carrier);
  FakeView3 v3(&carrier);
  struct Case {
    PluginInterface *iface;
    int id;
    const char *name;
  };
  const Case cases[] = {
      {&v1, 2005120901, "EXT_PIXEL_BUFFER_INTERFACE"},
      {&v2, 2010111001, "EXT_PIXEL_BUFFER_INTERFACE2"},
      {&v3, 2016060856, "EXT_PIXEL_BUFFER_INTERFACE3"},
  };
  // The calls go through PluginInterface, so a generation that failed to override its id or name
  // would answer with an inherited one.
  for (const auto &c : cases) {
    EXPECT_EQ(c.iface->getInterfaceID(), c.id);
    EXPECT_STREQ(c.iface->getInterfaceName(), c.name);
    EXPECT_EQ(c.iface->getPlugin(), &carrier);
  }
  EXPECT_EQ(QUtils::PixelBufferInterface::ID, 2005120901);
  EXPECT_EQ(QUtils::PixelBufferInterface2::ID, 2010111001);
  EXPECT_EQ(QUtils::PixelBufferInterface3::ID, 2016060856);
}

TEST(PixelBuffer, ViewWorksThroughTheBaseAndAfterRelease) {
  CountingCarrier carrier;
  FakeView3 view(&carrier);
  QUtils::PixelBufferInterface *base = &view;

  // Release only raises the carrier's count, so the view can still be used below.
  view.release();
  EXPECT_EQ(carrier.releases, 1);
  EXPECT_EQ(base->getWidth(), 4);
  EXPECT_EQ(base->getNumChannels(), base->getChannelCount());

  ChannelInfo info{};
  EXPECT_EQ(base->getChannelInfo(-1, info), 0);
  ASSERT_EQ(base->getChannelInfo(0, info), 1);
  EXPECT_EQ(info.type, 1);
  EXPECT_STREQ(info.name, "grey");
  EXPECT_EQ(base->findChannel(info.id), 0);

  // Columns 1 to 3 and rows 0 to 2 make 2 by 2 pixels, 16 bytes, which is exactly the size of the
  // array. Checking pixels[3] shows that the fill reached the end.
  QUtils::ImageRect rect;
  rect.set(1, 0, 3, 2);
  float pixels[4] = {};
  EXPECT_EQ(base->getChannelPixels(0, -1, rect, 104, sizeof pixels, pixels, 0, 0, nullptr), 1);
  EXPECT_EQ(pixels[3], 0.5f);
  EXPECT_EQ(view.findChannelByName("grey"), 0);
  EXPECT_EQ(view.getChannelFlags(0), 0x10);
}

TEST(ImageRect, SetDerivesSizeAndZeroesTheRest) {
  QUtils::ImageRect rect;
  // Set to nonzero first, so that the zeroing done by set() can be seen.
  rect.reserved0 = 9;
  rect.reserved1 = 9;
  rect.set(10, 20, 30, 25);
  EXPECT_EQ(rect.x0, 10);
  EXPECT_EQ(rect.y0, 20);
  EXPECT_EQ(rect.x1, 30);
  EXPECT_EQ(rect.y1, 25);
  // 30 - 10 = 20 and 25 - 20 = 5: the second corner lies outside the rectangle.
  EXPECT_EQ(rect.width, 20);
  EXPECT_EQ(rect.height, 5);
  EXPECT_EQ(rect.reserved0, 0);
  EXPECT_EQ(rect.reserved1, 0);

  rect.set(5, 5, 2, 1);  // reversed: no checks
  // 2 - 5 = -3 and 1 - 5 = -4; sizes can be negative, so users of a rectangle cannot assume
  // otherwise.
  EXPECT_EQ(rect.width, -3);
  EXPECT_EQ(rect.height, -4);
  // Fixes the layout at eight ints without padding; a new field would break this.
  static_assert(sizeof(QUtils::ImageRect) == 8 * sizeof(int));
}

}  // namespace
