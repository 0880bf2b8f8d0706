// The synthetic scene: repeatable, its elements summing to the colour, and the engine gaining at
// least 5 dB of sRGB PSNR on it.
#include <gtest/gtest.h>

#include <memory>

#include "denoise/denoiser.h"
#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"
#include "scene.h"

namespace {

// The channel argument is a position in r.channels, as findChannel returns it, not a channel id
// such as 126. The pixel index k runs through the frame, and the first three floats at the result
// are read as the colour.
float* px(QUtils::QLRegionData& r, int channel, int k) {
  return reinterpret_cast<float*>(r.channels[channel].buffer->element(k));
}

}  // namespace

TEST(GwScene, ElementsSumToTheColourAndSeedsRepeat) {
  std::unique_ptr<QUtils::QLRegionData> a, ref, b, ref2;
  ASSERT_TRUE(gwscene::makeFrame(40, 24, 1, 3, 9, true, a, ref));
  ASSERT_TRUE(gwscene::makeFrame(40, 24, 1, 3, 9, true, b, ref2));
  ASSERT_EQ(a->findChannel(126), 0);
  const int lighting = a->findChannel(107), background = a->findChannel(124);
  // Colour is channel 0, so a start above 0 keeps the colour itself out of the sum below.
  ASSERT_GT(lighting, 0);
  for (int k = 0; k < 40 * 24; ++k)
    for (int c = 0; c < 3; ++c) {
      float sum = 0;
      for (int e = lighting; e <= background; ++e) sum += px(*a, e, k)[c];
      // Adding the elements in float rounds, hence the tolerance; two frames made with the same
      // arguments must agree exactly.
      ASSERT_NEAR(px(*a, 0, k)[c], sum, 1e-5f);
      ASSERT_EQ(px(*a, 0, k)[c], px(*b, 0, k)[c]);
    }
}

TEST(GwScene, EngineGainsFiveDecibels) {
  std::unique_ptr<QUtils::QLRegionData> noisy, clean;
  ASSERT_TRUE(gwscene::makeFrame(160, 90, 0, 4, 3, false, noisy, clean));
  double linearBefore, srgbBefore, linearAfter, srgbAfter;
  // Measured before the engine runs, because resultIntoColour puts the result over the noisy
  // colour.
  ASSERT_TRUE(gwscene::colourPsnr(*noisy, *clean, linearBefore, srgbBefore));
  std::unique_ptr<QUtils::Denoiser> engine(QUtils::createDenoiser(0, "", nullptr, nullptr));
  DenoiseParams params;
  params.resultIntoColour = 1;
  QUtils::ErrorChain e;
  engine->denoiseSingle(e, params, noisy.get());
  ASSERT_FALSE(e.isError());
  ASSERT_TRUE(gwscene::colourPsnr(*noisy, *clean, linearAfter, srgbAfter));
  std::printf("sRGB PSNR %.2f -> %.2f dB, linear %.2f -> %.2f dB\n", srgbBefore, srgbAfter, linearBefore, linearAfter);
  EXPECT_GE(srgbAfter, srgbBefore + 5.0);
}
