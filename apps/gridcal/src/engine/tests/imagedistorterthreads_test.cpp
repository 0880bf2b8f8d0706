// ctest-labels: lensengine;threads
// The distorter's rows shared out among the workers of a thread manager, and its 8-bit sources.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "enginetestsupport.h"
#include "lensengine/imagedistorter.h"
#include "lensengine/lenserrors.h"
#include "qutils/image/color8bit.h"
#include "qutils/image/fpimage.h"
#include "qutils/threadmanager.h"

using enginetest::makeParams;

namespace {

// Distinct values at every pixel, so that a pixel taken from the wrong place shows.
FPImage rampImage(int w, int h, float offset = 0.0f) {
  FPImage image;
  image.resize(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      image.setPixel(x, y, float(x) + offset, float(y), float(x * h + y) / float(w * h), 1.0f - 0.001f * float(x));
  return image;
}

DistortSettings settingsOf(const DistortionParams& p, int direction, int resampling, int slow,
                           ImageProgressCallback* progress) {
  DistortionProfile profile;
  CalibrationEntry e;
  e.params = p;
  e.flags = CalibrationEntry::FLAG_ANALYSED;
  enginetest::append(profile, e);
  DistortSettings s(profile, direction, resampling, 0.0f, progress);
  s.slowAlgorithm = slow;
  return s;
}

// Calls come one at a time from whichever worker reports.
class Recorder : public ImageProgressCallback {
 public:
  explicit Recorder(bool cancel = false) : cancel(cancel) {}
  void progress(float fraction) override { fractions.push_back(fraction); }
  bool isCancelled() override { return cancel; }
  std::vector<float> fractions;

 private:
  bool cancel;
};

struct Manager {
  QUtils::ThreadManager* threads = QUtils::newThreadManager();
  ~Manager() { QUtils::deleteThreadManager(threads); }
};

struct Pass {
  const char* name;
  int direction, resampling, slow;
};
const Pass kPasses[] = {
    {"generic nearest, distort", 0, 0, 0}, {"generic nearest, correct", 1, 0, 1}, {"fast nearest", 1, 0, 0},
    {"generic bilinear, distort", 0, 1, 0}, {"generic bilinear, correct", 1, 1, 1}, {"fast bilinear", 1, 1, 0},
    {"area, distort", 0, 2, 0},            {"area, correct", 1, 2, 0},
};

// Sizes with fewer rows than threads and with one column; profiles with a zero ring, with rows no
// source row reaches, magnified past the frame, and off-centre. The area pass only with the
// first: the footprints of the others run up to 65536 cells a pixel.
TEST(ImageDistorterThreads, EveryPassGivesTheBytesOfOneThread) {
  Manager m;
  ASSERT_NE(m.threads, nullptr);
  const DistortionParams sets[] = {makeParams(1, -0.08, 0.02, 1, 0, 0), makeParams(0.5, -0.6, 0.2, 1.5, 0.3, -0.2),
                                   makeParams(1.5, 0.45, 0.3, 1, 0, 0), makeParams(1, -0.2, 0, 1.1, 0.2, 0.1)};
  struct Size {
    int w, h;
  };
  for (const Size size : {Size{97, 61}, Size{64, 48}, Size{40, 3}, Size{1, 30}}) {
    const FPImage source = rampImage(size.w, size.h);
    for (const DistortionParams& p : sets) {
      for (const Pass& pass : kPasses) {
        if (pass.resampling == 2 && &p != sets) continue;
        for (int threads : {3, 8}) {
          SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + " k1 " + std::to_string(p.k1) + " " +
                       pass.name + ", " + std::to_string(threads) + " threads");
          Recorder watching;
          FPImage alone, shared = rampImage(size.w, size.h, 5.0f);  // reused, not zero
          ASSERT_FALSE(distortImage(source, settingsOf(p, pass.direction, pass.resampling, pass.slow, nullptr), alone)
                           .isError());
          ASSERT_FALSE(distortImage(source, settingsOf(p, pass.direction, pass.resampling, pass.slow, &watching),
                                    shared, m.threads, threads)
                           .isError());
          for (int y = 0; y < size.h; ++y)
            ASSERT_EQ(0, std::memcmp(alone.getPixel(0, y), shared.getPixel(0, y), std::size_t(size.w) * 16))
                << "row " << y;
        }
      }
    }
  }
}

TEST(ImageDistorterThreads, ProgressRisesOverAllBandsAndACancelStopsThem) {
  Manager m;
  const FPImage source = rampImage(1000, 400);
  for (const Pass& pass : kPasses) {
    if (pass.resampling == 2 && pass.direction == 1) continue;  // the same bands as the area pass's other direction
    SCOPED_TRACE(pass.name);
    Recorder watching;
    FPImage out;
    ASSERT_FALSE(
        distortImage(source, settingsOf(makeParams(1, -0.08, 0, 1, 0, 0), pass.direction, pass.resampling, pass.slow,
                                        &watching),
                     out, m.threads, 4)
            .isError());
    // Every 250 rows of 400, whatever band finished them.
    EXPECT_EQ(watching.fractions, std::vector<float>({250 / 400.0f}));

    Recorder cancelling(true);
    QUtils::ErrorChain e = distortImage(
        source, settingsOf(makeParams(1, -0.08, 0, 1, 0, 0), pass.direction, pass.resampling, pass.slow, &cancelling),
        out, m.threads, 4);
    EXPECT_EQ(LENS_ABORTED, e.getErrorCode());
    EXPECT_EQ(1u, cancelling.fractions.size()) << "no band goes on to the next report";
  }
}

// An 8-bit photo is read as the float image its loader would have filled: every pass, the map
// among them, alone and on threads, gives that image's bytes.
TEST(ImageDistorterThreads, An8BitSourceGivesTheBytesOfItsFloatImage) {
  Manager m;
  const int w = 83, h = 57;
  Color8Bit bytes;
  bytes.setSize(w, h);
  ASSERT_TRUE(bytes.allocate());
  FPImage floats;
  floats.setSize(w, h);
  ASSERT_TRUE(floats.allocate());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const unsigned packed = 0xFF000000u | unsigned((x * 7 + y) & 255) << 16 | unsigned((y * 5) & 255) << 8 |
                              unsigned((x * y) & 255);
      bytes.setPixelRGB(x, y, packed);
      floats.setPixelRGB(x, y, packed);
    }
  const DistortionParams p = makeParams(1, -0.2, 0.03, 1.05, 0.1, -0.05);
  struct Run {
    const char* name;
    int direction, resampling, slow, map;
  };
  const Run runs[] = {{"fast nearest", 1, 0, 0, 0}, {"fast bilinear", 1, 1, 0, 0},    {"generic bilinear", 0, 1, 0, 0},
                      {"slow nearest", 1, 0, 1, 0}, {"area", 1, 2, 0, 0},             {"map", 1, 1, 0, 1}};
  for (const Run& run : runs) {
    for (int threads : {1, 3}) {
      SCOPED_TRACE(std::string(run.name) + ", " + std::to_string(threads) + " threads");
      DistortSettings s = settingsOf(p, run.direction, run.resampling, run.slow, nullptr);
      s.distortionMap = run.map;
      FPImage want, got = rampImage(w, h, 3.0f);
      ASSERT_FALSE(distortImage(floats, s, want).isError());
      ASSERT_FALSE(distortImage(bytes, s, got, m.threads, threads).isError());
      for (int y = 0; y < h; ++y)
        ASSERT_EQ(0, std::memcmp(want.getPixel(0, y), got.getPixel(0, y), std::size_t(w) * 16)) << "row " << y;
    }
  }
  Color8Bit empty;
  FPImage out;
  EXPECT_EQ(LENS_EMPTY_IMAGE, distortImage(empty, settingsOf(p, 1, 1, 0, nullptr), out).getErrorCode());
}

}  // namespace
