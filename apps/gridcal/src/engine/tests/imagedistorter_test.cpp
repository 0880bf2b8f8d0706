// ctest-labels: lensengine
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "enginetestsupport.h"
#include "lensengine/imagedistorter.h"
#include "lensengine/lenserrors.h"
#include "qutils/image/fpimage.h"

using QUtils::DVector2;
using enginetest::makeParams;

namespace {

// A smooth opaque image: slow waves in the three colours, alpha 1.
FPImage smoothImage(int w, int h) {
  // Red and green stay within 0.1..0.9, blue within 0.1..0.5 and alpha is 1, so no source pixel is
  // zero. A zero pixel in a result therefore means that nothing from the source reached it.
  FPImage image;
  image.resize(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      image.setPixel(x, y, 0.5f + 0.4f * std::sin(x * 0.02f), 0.5f + 0.4f * std::cos(y * 0.03f),
                     0.3f + 0.2f * std::sin((x + y) * 0.015f), 1.0f);
  return image;
}

// Distinct values at every pixel, so that a pixel taken from the wrong place shows.
FPImage rampImage(int w, int h) {
  // Red holds the column and green the row, so a wrong sample names the place it came from. Pixel
  // (0, 0) is black but opaque, so isZero still tells it from an empty one.
  FPImage image;
  image.resize(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image.setPixel(x, y, float(x), float(y), float(x * h + y) / float(w * h), 1.0f);
  return image;
}

// Wraps one set of parameters as a profile with a single entry, marked as analysed. The tests use
// a default-constructed profile where they want no distortion.
DistortionProfile profileOf(const DistortionParams& p) {
  DistortionProfile profile;
  CalibrationEntry e;
  e.params = p;
  e.flags = CalibrationEntry::FLAG_ANALYSED;
  enginetest::append(profile, e);
  return profile;
}

DistortSettings settingsOf(const DistortionProfile& profile, int direction, int resampling, int slow = 0,
                           ImageProgressCallback* progress = nullptr) {
  // Direction 0 distorts and 1 corrects; resampling 0 is nearest, 1 bilinear and 2 the area
  // average. Setting slowAlgorithm chooses the generic pass where a fast one exists.
  DistortSettings s(profile, direction, resampling, 0.0f, progress);
  s.slowAlgorithm = slow;
  return s;
}

// The independent reference for positions: photoToCorrected is the forward mapping and
// correctedToPhoto its inverse. The image size has to match the image under test, because it fixes
// the centre and scale of the mapping.
QUtils::MeasuredCameraDistortion modelOf(const DistortionParams& p, int w, int h) {
  QUtils::MeasuredCameraDistortion m;
  m.params = p;
  m.setImageSize(w, h);
  return m;
}

// Returns the largest difference in any channel. It walks the size of the first image, so callers
// make sure beforehand that the second is at least as large.
float maxDifference(FPImage& a, FPImage& b) {
  float worst = 0.0f;
  for (int y = 0; y < a.getHeight(); ++y)
    for (int x = 0; x < a.getWidth(); ++x)
      for (int c = 0; c < 4; ++c) worst = std::fmax(worst, std::fabs(a.getPixel(x, y)[c] - b.getPixel(x, y)[c]));
  return worst;
}

// Alpha takes part, so an opaque black pixel is not zero.
bool isZero(const float* p) { return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0; }

bool allZero(FPImage& image) {
  for (int y = 0; y < image.getHeight(); ++y)
    for (int x = 0; x < image.getWidth(); ++x)
      if (!isZero(image.getPixel(x, y))) return false;
  return true;
}

// True when a pixel within two of (x, y) differs from it in being zero.
bool besideZeroBorder(FPImage& image, int x, int y) {
  // Compares the 5 x 5 neighbourhood, clipped at the image edge, with the pixel itself. It is
  // therefore true on both sides of a border between zero and filled pixels.
  const bool zero = isZero(image.getPixel(x, y));
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx)
      if (image.contains(x + dx, y + dy) && isZero(image.getPixel(x + dx, y + dy)) != zero) return true;
  return false;
}

std::string functionOf(const QUtils::ErrorChain& chain) {
  // A chain without a record, or a record without a name, gives an empty string instead of
  // building a std::string from a null pointer.
  return chain.getRecord() && chain.getRecord()->functionName ? chain.getRecord()->functionName : "";
}

struct Pass {
  const char* name;
  // The slow flag matters in the correct direction only; when distorting, the generic pass runs
  // with the flag at 0 too.
  int direction, resampling, slow;
};

// Every resampling pass: the generic ones in both directions, the fast ones and the area average.
const Pass kPasses[] = {
    {"generic nearest, distort", 0, 0, 0}, {"generic nearest, correct", 1, 0, 1}, {"fast nearest", 1, 0, 0},
    {"generic bilinear, distort", 0, 1, 0}, {"generic bilinear, correct", 1, 1, 1}, {"fast bilinear", 1, 1, 0},
    {"area, distort", 0, 2, 0},            {"area, correct", 1, 2, 0},
};

TEST(ImageDistorter, EmptyProfileReproducesTheSource) {
  FPImage source = rampImage(37, 23);
  for (const Pass& pass : kPasses) {
    SCOPED_TRACE(pass.name);
    FPImage out;
    ASSERT_FALSE(distortImage(source, settingsOf(DistortionProfile(), pass.direction, pass.resampling, pass.slow),
                              out).isError());
    // The size is settled first, because the comparison below indexes both images with the same
    // coordinates.
    ASSERT_EQ(37, out.getWidth());
    ASSERT_EQ(23, out.getHeight());
    // The ramp reaches 36 in red: 1e-5 relative to the pixel values.
    const float tolerance = pass.resampling == 0 ? 0.0f : 36e-5f;
    // Nearest must copy the source bit for bit. The interpolating passes may be off by rounding,
    // up to 0.00036.
    EXPECT_LE(maxDifference(out, source), tolerance);
  }
}

// Strong barrel correction: the corners of the output look up positions outside the photo.
TEST(ImageDistorter, StrongCorrectionLeavesZerosOutsideAndFadesOverOnePixel) {
  const int w = 300, h = 200;
  const DistortionParams p = makeParams(1, -0.2, 0, 1, 0, 0);
  const QUtils::MeasuredCameraDistortion model = modelOf(p, w, h);
  FPImage smooth = smoothImage(w, h);

  FPImage nearest, fastNearest, bilinear, fastBilinear;
  // The last argument separates the pairs: 1 runs the generic pass, which is checked directly
  // against the model, and 0 the fast one, which is checked against the generic result.
  ASSERT_FALSE(distortImage(smooth, settingsOf(profileOf(p), 1, 0, 1), nearest).isError());
  ASSERT_FALSE(distortImage(smooth, settingsOf(profileOf(p), 1, 0, 0), fastNearest).isError());
  ASSERT_FALSE(distortImage(smooth, settingsOf(profileOf(p), 1, 1, 1), bilinear).isError());
  ASSERT_FALSE(distortImage(smooth, settingsOf(profileOf(p), 1, 1, 0), fastBilinear).isError());

  int outside = 0, fading = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const DVector2 s = model.correctedToPhoto(DVector2(x, y));
      // Rounded as doubles and range-checked before any conversion to int, so a position far
      // outside the photo cannot overflow.
      const double X = std::floor(s.x + 0.5), Y = std::floor(s.y + 0.5);
      const bool in = X >= 0 && X < w && Y >= 0 && Y < h;
      outside += !in;
      if (in) {
        EXPECT_EQ(smooth.getPixel(int(X), int(Y))[0], nearest.getPixel(x, y)[0]) << x << "," << y;
      } else {
        EXPECT_TRUE(isZero(nearest.getPixel(x, y))) << x << "," << y;
      }
      // The fast passes scatter the border pixels forward: their zero border may differ from
      // the generic one only beside it.
      if (!besideZeroBorder(nearest, x, y))
        EXPECT_EQ(isZero(nearest.getPixel(x, y)), isZero(fastNearest.getPixel(x, y))) << x << "," << y;
      // Alpha is 1 in the source: the output alpha is the share of the four taps inside.
      const double cover = std::clamp(std::fmin(1 + s.x, w - s.x), 0.0, 1.0) *
                           std::clamp(std::fmin(1 + s.y, h - s.y), 0.0, 1.0);
      // Along x the share is the smaller of 1 + s.x and w - s.x, clamped to 0..1. At s.x = -0.25
      // it is 0.75, at 299.4 with w = 300 it is 0.6, and further inside it is 1. The product with
      // the y share is the expected alpha.
      EXPECT_NEAR(cover, bilinear.getPixel(x, y)[3], 1e-5) << x << "," << y;
      fading += cover > 0 && cover < 1;
      if (!besideZeroBorder(bilinear, x, y))
        EXPECT_EQ(cover == 0, isZero(fastBilinear.getPixel(x, y))) << x << "," << y;
    }
  }
  // Guards the test itself: without enough pixels outside and on the fading rim, the checks above
  // would pass without having tested either.
  EXPECT_GT(outside, 100);
  EXPECT_GT(fading, 50);

  // The fast passes are not bit-equal to the generic ones, but close on a smooth image.
  for (auto [a, b] : {std::pair<FPImage*, FPImage*>{&nearest, &fastNearest}, {&bilinear, &fastBilinear}}) {
    double sum = 0;
    int count = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // Pixels near the zero border are left out, since there one pass may hold zeros where the
        // other holds colour, and that would swamp the mean.
        if (besideZeroBorder(*a, x, y)) continue;
        for (int c = 0; c < 4; ++c) sum += std::fabs(a->getPixel(x, y)[c] - b->getPixel(x, y)[c]);
        ++count;
      }
    // The mean is taken over the four channels of the counted pixels, so single pixels may differ
    // by more.
    EXPECT_LT(sum / (count * 4), 1e-3);
  }
}

// k0 = 2 in the distort direction: output pixel i covers source columns 2i - cx .. 2i - cx + 2.
TEST(ImageDistorter, AreaAverageOfTheFootprint) {
  struct Case {
    int w, h;
  };
  // The even size has its centre at 4, so footprints line up with whole cells. The odd one has it
  // at 4.5, so they cut cells in half.
  for (Case c : {Case{8, 6}, Case{9, 7}}) {
    SCOPED_TRACE(c.w);
    FPImage source = rampImage(c.w, c.h);
    FPImage out;
    ASSERT_FALSE(distortImage(source, settingsOf(profileOf(makeParams(2, 0, 0, 1, 0, 0)), 0, 2), out).isError());
    // The scale of 2 acts about the centre, so x maps to cx + 2 * (x - cx) = 2x - cx.
    const double cx = c.w * 0.5, cy = c.h * 0.5;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        // The footprint [x0, x0 + 2] x [y0, y0 + 2]: the overlap with each source cell, outside black.
        const double x0 = 2 * x - cx, y0 = 2 * y - cy;
        double expected[4] = {0, 0, 0, 0};
        for (int m = int(std::floor(y0)); m < y0 + 2; ++m)
          for (int i = int(std::floor(x0)); i < x0 + 2; ++i) {
            // For width 9 and x = 3 the footprint is [1.5, 3.5]: columns 1 and 3 overlap by 0.5
            // and column 2 by 1. The area is the product of the overlaps in x and y.
            const double a = (std::fmin(i + 1, x0 + 2) - std::fmax(i, x0)) * (std::fmin(m + 1, y0 + 2) - std::fmax(m, y0));
            // Cells outside the source add nothing, yet the sum is still divided by the full area
            // of 4, so a footprint across the edge fades towards zero in alpha as well.
            if (a <= 0 || !source.contains(i, m)) continue;
            for (int k = 0; k < 4; ++k) expected[k] += a * source.getPixel(i, m)[k] / 4;
          }
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(expected[k], out.getPixel(x, y)[k], 1e-4) << x << "," << y << "," << k;
      }
    }
  }
}

TEST(ImageDistorter, DistortThenCorrectComesBack) {
  const int w = 160, h = 120;
  const DistortionProfile profile = profileOf(makeParams(1, -0.08, 0.02, 1.02, 0.05, -0.03));
  FPImage source = smoothImage(w, h), distorted, back;
  // Distorting uses the generic bilinear pass and correcting the fast one, so this also checks
  // that the two agree on the direction of the mapping.
  ASSERT_FALSE(distortImage(source, settingsOf(profile, 0, 1), distorted).isError());
  ASSERT_FALSE(distortImage(distorted, settingsOf(profile, 1, 1), back).isError());
  // Away from the zero border: pixels whose 5 x 5 neighbourhood is fully opaque.
  double sum = 0;
  int count = 0;
  // Starting two pixels in keeps the 5 x 5 window inside the image, so getPixel needs no bounds
  // check.
  for (int y = 2; y < h - 2; ++y)
    for (int x = 2; x < w - 2; ++x) {
      bool opaque = true;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) opaque = opaque && back.getPixel(x + dx, y + dy)[3] > 0.999f;
      // A window that is not fully opaque has taken in zeros from outside during one of the two
      // passes, and those colours cannot come back.
      if (!opaque) continue;
      for (int c = 0; c < 3; ++c) sum += std::fabs(back.getPixel(x, y)[c] - source.getPixel(x, y)[c]);
      ++count;
    }
  // At least 9600 of the 19200 pixels have to qualify, otherwise a small mean would prove little.
  ASSERT_GT(count, w * h / 2);
  EXPECT_LT(sum / (3 * count), 1e-3);
}

// Logs reports and cancel questions in a single list, so that a test can check their order as well
// as their number.
class Recorder : public ImageProgressCallback {
 public:
  // cancelAt is the number of the question, counted from 1, that is first answered with yes; the
  // default of -1 never cancels.
  explicit Recorder(int cancelAt = -1) : cancelAt_(cancelAt) {}
  void progress(float fraction) override { events.push_back("p" + std::to_string(fraction)); }
  bool isCancelled() override {
    events.push_back("c");
    // The increment stands on the left of the && so that the question is counted even when
    // cancelling is off. Once the limit is reached, later questions are answered with yes too.
    return ++asked_ >= cancelAt_ && cancelAt_ > 0;
  }
  std::vector<std::string> events;

 private:
  int cancelAt_, asked_ = 0;
};

TEST(ImageDistorter, ProgressEveryStepRowsThenTheCancelQuestion) {
  struct Case {
    int w, h, step;
    std::vector<float> fractions;
  };
  // With 600 rows and a step of 250 the reports come after rows 250 and 500. With 25 rows and a
  // step of 10 they come after 10 and 20, at 0.4 and 0.8. There is no report for the incomplete
  // last step.
  for (const Case& c : {Case{1000, 600, 250, {250 / 600.0f, 500 / 600.0f}}, Case{40000, 25, 10, {0.4f, 0.8f}}}) {
    SCOPED_TRACE(c.w);
    FPImage source;
    ASSERT_TRUE(source.resize(c.w, c.h));
    Recorder recorder;
    FPImage out;
    // Uses the class directly rather than distortImage, because the step can be read back only
    // from the object that ran.
    ImageDistorter run(source, settingsOf(DistortionProfile(), 0, 0, 0, &recorder), out);
    ASSERT_FALSE(run.doIt().isError());
    EXPECT_EQ(c.step, run.getProgressStep());
    std::vector<std::string> expected;
    // The fraction goes through the same to_string as in Recorder, so the texts match without a
    // tolerance.
    for (float f : c.fractions) expected.insert(expected.end(), {"p" + std::to_string(f), "c"});
    expected.push_back("c");  // the run's own question at the end
    EXPECT_EQ(expected, recorder.events);
  }
}

TEST(ImageDistorter, CancelGivesAbortedWithAPartialOutput) {
  FPImage source = smoothImage(1000, 600);
  for (const Pass& pass : kPasses) {
    SCOPED_TRACE(pass.name);
    // Answers yes to the very first question.
    Recorder recorder(1);
    FPImage out = smoothImage(1000, 600);  // same size: rows kept, values not
    QUtils::ErrorChain e =
        distortImage(source, settingsOf(DistortionProfile(), pass.direction, pass.resampling, pass.slow, &recorder), out);
    EXPECT_EQ(LENS_ABORTED, e.getErrorCode());
    EXPECT_EQ("ImageDistorter::doIt", functionOf(e));
    EXPECT_EQ("Aborted", enginetest::message(e));
    bool laterRowsZero = true;
    // The step for this width is 250 rows, so a pass that stops at its first question has not
    // reached row 260. Zeros there show that the old values of the reused output were cleared.
    for (int y = 260; y < 600; ++y)
      for (int x = 0; x < 1000; ++x) laterRowsZero = laterRowsZero && isZero(out.getPixel(x, y));
    EXPECT_TRUE(laterRowsZero);
    // The generic row passes stop after the first step of rows; the fast splat reports before
    // its first row.
    if (pass.slow || pass.direction == 0) EXPECT_FALSE(isZero(out.getPixel(500, 100)));
  }
}

// Without a progress callback the fast passes finish rows as they go; with one (that never
// cancels) they keep the whole-image order. Both must give the same bytes, over every pixel of
// a reused, non-zero destination.
TEST(ImageDistorter, FastPassesGiveTheSameBytesWithAndWithoutProgress) {
  const DistortionParams sets[] = {makeParams(1, -0.08, 0.02, 1, 0, 0),      // barrel: a zero ring
                                   makeParams(0.5, -0.6, 0.2, 1.5, 0.3, -0.2),  // rows no source row reaches
                                   makeParams(1.5, 0.45, 0.3, 1, 0, 0),        // magnified past the frame
                                   makeParams(1, NAN, 0, 1, 0, 0)};
  struct Size {
    int w, h;
  };
  // The sizes include a narrow tall image, a single column and a single row, where work divided by
  // rows or by pairs of rows has the least room.
  for (const Size size : {Size{300, 200}, Size{20, 400}, Size{1, 3}, Size{7, 1}}) {
    FPImage source = smoothImage(size.w, size.h);
    for (const DistortionParams& p : sets) {
      for (int resampling : {0, 1}) {
        SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + " k0 " + std::to_string(p.k0) +
                     " resampling " + std::to_string(resampling));
        Recorder recorder;
        // The ramp is opaque everywhere, so a pixel that a pass neither writes nor clears keeps a
        // visible old value.
        FPImage plain = rampImage(size.w, size.h), watched = rampImage(size.w, size.h);
        ASSERT_FALSE(distortImage(source, settingsOf(profileOf(p), 1, resampling), plain).isError());
        // Merely having a callback selects the other order of work; this recorder never cancels.
        ASSERT_FALSE(distortImage(source, settingsOf(profileOf(p), 1, resampling, 0, &recorder), watched).isError());
        for (int y = 0; y < size.h; ++y)
          ASSERT_EQ(0, std::memcmp(plain.getPixel(0, y), watched.getPixel(0, y), std::size_t(size.w) * 4 * sizeof(float)))
              << "row " << y;
      }
    }
  }
}

// The fast nearest pass is the forward scatter (in source order, the last writer winning) and then
// the one-point inverse of every pixel it missed. Pinned pixel for pixel against that written out
// plainly, for even and odd sizes (rows and columns pair up about the centre or do not).
TEST(ImageDistorter, FastNearestIsTheScatterThenTheInverseOfWhatItMissed) {
  const DistortionParams sets[] = {makeParams(1, -0.08, 0.02, 1, 0, 0), makeParams(1, -0.3, 0.1, 1, 0, 0),
                                   makeParams(0.5, -0.6, 0.2, 1.5, 0.3, -0.2), makeParams(1.5, 0.45, 0.3, 1, 0, 0)};
  struct Size {
    int w, h;
  };
  // Covers even by even, odd by even, even by odd and odd by odd.
  for (const Size size : {Size{64, 48}, Size{61, 40}, Size{60, 41}, Size{33, 33}}) {
    const FPImage source = rampImage(size.w, size.h);
    for (const DistortionParams& p : sets) {
      SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + " k1 " + std::to_string(p.k1));
      const QUtils::MeasuredCameraDistortion model = modelOf(p, size.w, size.h);
      std::vector<float> want(std::size_t(size.w) * size.h * 4, 0.0f);
      std::vector<bool> reached(std::size_t(size.w) * size.h, false);
      // Rounds a position to its pixel and reports whether that pixel exists. For width 64, -0.4
      // becomes 0.1 and gives column 0, while 63.5 becomes 64 and is refused. The negated test
      // also refuses NaN, and converting only after it keeps the cast to int defined.
      auto nearest = [&](const DVector2& q, int& x, int& y) {
        const double hx = q.x + 0.5, hy = q.y + 0.5;
        if (!(hx >= 0.0 && hx < size.w && hy >= 0.0 && hy < size.h)) return false;
        x = int(hx), y = int(hy);
        return true;
      };
      // The order of this scan is part of the expected result: where two source pixels land on the
      // same target, the later one overwrites the earlier.
      for (int j = 0; j < size.h; ++j)
        for (int i = 0; i < size.w; ++i) {
          int x, y;
          if (!nearest(model.photoToCorrected(DVector2(i, j)), x, y)) continue;
          std::memcpy(&want[(std::size_t(y) * size.w + x) * 4], source.getPixel(i, j), 4 * sizeof(float));
          reached[std::size_t(y) * size.w + x] = true;
        }
      int missed = 0;
      for (int y = 0; y < size.h; ++y)
        for (int x = 0; x < size.w; ++x) {
          int sx, sy;
          if (reached[std::size_t(y) * size.w + x]) continue;
          ++missed;
          // If the inverse position lies outside the source too, the pixel keeps the zeros that
          // want was created with.
          if (nearest(model.correctedToPhoto(DVector2(x, y)), sx, sy))
            std::memcpy(&want[(std::size_t(y) * size.w + x) * 4], source.getPixel(sx, sy), 4 * sizeof(float));
        }
      // Makes sure the second step had work to do for this size and profile.
      EXPECT_GT(missed, 0);
      FPImage got = rampImage(size.w, size.h);
      ASSERT_FALSE(distortImage(source, settingsOf(profileOf(p), 1, 0), got).isError());
      for (int y = 0; y < size.h; ++y)
        ASSERT_EQ(0, std::memcmp(got.getPixel(0, y), &want[std::size_t(y) * size.w * 4], std::size_t(size.w) * 16))
            << "row " << y;
    }
  }
}

// The distort direction worked out a pixel at a time: the forward position of each output pixel,
// sampled nearest or bilinear with zeros outside. Widths past a span of the row work (512) and
// positions outside the source on every side.
TEST(ImageDistorter, DistortPassesArePerPixelSamplesOfTheForwardPosition) {
  const DistortionParams sets[] = {makeParams(1, -0.08, 0.02, 1, 0, 0), makeParams(1.3, 0.45, 0.3, 1, 0, 0),
                                   makeParams(0.5, -0.6, 0.2, 1.5, 0.3, -0.2)};
  struct Size {
    int w, h;
  };
  // Width 1100 takes two full spans of 512 and a rest of 76, so both a span boundary and a short
  // last span are covered.
  for (const Size size : {Size{1100, 9}, Size{61, 40}, Size{2, 3}}) {
    const FPImage source = rampImage(size.w, size.h);
    // Gives zero for a tap outside the source, so bilinear samples fade out across the edge
    // instead of repeating the last pixel.
    auto at = [&](int x, int y, int c) { return source.contains(x, y) ? source.getPixel(x, y)[c] : 0.0f; };
    for (const DistortionParams& p : sets) {
      const QUtils::MeasuredCameraDistortion model = modelOf(p, size.w, size.h);
      for (int resampling : {0, 1}) {
        SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h) + " k1 " + std::to_string(p.k1) +
                     (resampling ? " bilinear" : " nearest"));
        std::vector<float> want(std::size_t(size.w) * size.h * 4, 0.0f);
        for (int y = 0; y < size.h; ++y)
          for (int x = 0; x < size.w; ++x) {
            // When distorting, the output pixel is a photo position, and the forward mapping says
            // where in the corrected source to read.
            const DVector2 q = model.photoToCorrected(DVector2(x, y));
            float* o = &want[(std::size_t(y) * size.w + x) * 4];
            if (resampling == 0) {
              const double hx = q.x + 0.5, hy = q.y + 0.5;
              if (hx >= 0.0 && hx < size.w && hy >= 0.0 && hy < size.h)
                std::memcpy(o, source.getPixel(int(hx), int(hy)), 4 * sizeof(float));
              continue;
            }
            // The range reaches one pixel beyond the source on the low side, since a position such
            // as -0.25 still takes 0.75 of its value from column 0. NaN fails the comparisons and
            // leaves zeros.
            if (!(q.x >= -1.0 && q.x < size.w && q.y >= -1.0 && q.y < size.h)) continue;
            const int x0 = int(std::floor(q.x)), y0 = int(std::floor(q.y));
            // The fraction is formed in double and then narrowed, and the weights are float. The
            // results are compared byte for byte, so the precision and the order of the sum below
            // are part of what is pinned.
            const float fx = float(q.x - x0), fy = float(q.y - y0);
            const float w00 = (1.0f - fx) * (1.0f - fy), w10 = fx * (1.0f - fy), w01 = (1.0f - fx) * fy, w11 = fx * fy;
            for (int c = 0; c < 4; ++c)
              o[c] = at(x0, y0, c) * w00 + at(x0 + 1, y0, c) * w10 + at(x0, y0 + 1, c) * w01 + at(x0 + 1, y0 + 1, c) * w11;
          }
        FPImage got = rampImage(size.w, size.h);
        ASSERT_FALSE(distortImage(source, settingsOf(profileOf(p), 0, resampling), got).isError());
        for (int y = 0; y < size.h; ++y)
          ASSERT_EQ(0, std::memcmp(got.getPixel(0, y), &want[std::size_t(y) * size.w * 4], std::size_t(size.w) * 16))
              << "row " << y;
      }
    }
  }
}

// Shared by the hook and its guard. Calls count from 1, so a failingCall of 0 lets every
// allocation through.
int allocationCalls = 0, failingCall = 0;
// Returning false makes that one allocation fail; the calls before and after it succeed.
bool countingHook(std::size_t) { return ++allocationCalls != failingCall; }

// Installs the hook with a fresh count and removes it on leaving the scope, also when an assertion
// returns early, so no later test runs with failing allocations.
struct HookGuard {
  explicit HookGuard(int fail) {
    allocationCalls = 0;
    failingCall = fail;
    setDistorterAllocationHook(countingHook);
  }
  ~HookGuard() { setDistorterAllocationHook(nullptr); }
};

TEST(ImageDistorter, ErrorCodes) {
  FPImage source = smoothImage(16, 12);
  FPImage zeroWidth;
  ASSERT_TRUE(zeroWidth.resize(0, 12));
  FPImage never;  // -1 x -1, no rows
  FPImage sizedOnly;
  sizedOnly.setSize(5, 4);  // a size but no rows

  for (FPImage* empty : {&zeroWidth, &never, &sizedOnly}) {
    FPImage out;
    // Filled with a size and a value of its own, to show that an empty source is refused before
    // the output is resized or cleared.
    ASSERT_TRUE(out.resize(3, 2));
    out.setPixel(1, 1, 7, 7, 7, 7);
    QUtils::ErrorChain e = distortImage(*empty, settingsOf(DistortionProfile(), 1, 1), out);
    EXPECT_EQ(LENS_EMPTY_IMAGE, e.getErrorCode());
    EXPECT_EQ("Empty image", enginetest::message(e));
    EXPECT_EQ(3, out.getWidth());
    EXPECT_EQ(7, out.getPixel(1, 1)[0]);
  }

  {
    // Failing the first allocation is reported by doIt itself, before any pass has started.
    HookGuard hook(1);
    FPImage out;
    QUtils::ErrorChain e = distortImage(source, settingsOf(DistortionProfile(), 1, 1), out);
    EXPECT_EQ(LENS_OUT_OF_MEMORY, e.getErrorCode());
    EXPECT_EQ("ImageDistorter::doIt", functionOf(e));
    EXPECT_EQ("Not enough memory available", enginetest::message(e));
  }
  for (int resampling : {0, 1}) {
    // The first allocation now succeeds and the second, made inside the fast pass, fails. The
    // error names that pass, and the output already has its final size and is all zero.
    HookGuard hook(2);
    FPImage out;
    QUtils::ErrorChain e = distortImage(source, settingsOf(profileOf(makeParams(1, -0.1, 0, 1, 0, 0)), 1, resampling), out);
    EXPECT_EQ(LENS_OUT_OF_MEMORY, e.getErrorCode());
    EXPECT_EQ(resampling ? "ImageDistorter::undistortBilinearFast" : "ImageDistorter::undistortNearestFast",
              functionOf(e));
    EXPECT_EQ(16, out.getWidth());
    EXPECT_TRUE(allZero(out));
  }

  struct MapCase {
    int w, h, distortionMap, mapScale, code;
    const char* function;
    const char* text;  // the start of the message
  };
  // A scale of 0 or below, or a scale of 2 without the map flag, is refused in doIt. With the flag
  // set, 2 and 3 are refused one step later, in generateDistortionMap. The last two rows have a
  // valid scale and fail on the size instead.
  const MapCase cases[] = {
      {16, 12, 1, 2, LENS_MAP_DOWNSCALE_RANGE, "ImageDistorter::generateDistortionMap", "Distortion Map Downscale"},
      {16, 12, 1, 3, LENS_MAP_DOWNSCALE_RANGE, "ImageDistorter::generateDistortionMap", "Distortion Map Downscale"},
      {16, 12, 1, 0, LENS_MAP_DOWNSCALE_RANGE, "ImageDistorter::doIt", "Distortion Map Downscale"},
      {16, 12, 1, -1, LENS_MAP_DOWNSCALE_RANGE, "ImageDistorter::doIt", "Distortion Map Downscale"},
      {16, 12, 0, 2, LENS_MAP_DOWNSCALE_RANGE, "ImageDistorter::doIt", "Distortion Map Downscale"},
      {16, 12, 0, 0, LENS_MAP_DOWNSCALE_RANGE, "ImageDistorter::doIt", "Distortion Map Downscale"},
      {1, 1, 1, 1, LENS_MAP_IMAGE_TOO_SMALL, "ImageDistorter::generateDistortionMap", "Image too small"},
      {1, 5, 0, 4, LENS_MAP_IMAGE_TOO_SMALL, "ImageDistorter::generateDistortionMap", "Image too small"},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " scale " + std::to_string(c.mapScale));
    FPImage small = smoothImage(c.w, c.h), out;
    DistortSettings s = settingsOf(DistortionProfile(), 1, 1);
    s.distortionMap = c.distortionMap;
    s.mapScale = c.mapScale;
    QUtils::ErrorChain e = distortImage(small, s, out);
    EXPECT_EQ(c.code, e.getErrorCode());
    EXPECT_EQ(c.function, functionOf(e));
    // find returning 0 means that the message starts with the text.
    EXPECT_EQ(0u, enginetest::message(e).find(c.text)) << enginetest::message(e);
    if (c.code == LENS_MAP_IMAGE_TOO_SMALL)
      EXPECT_NE(std::string::npos,
                enginetest::message(e).find("[" + std::to_string(c.w) + "," + std::to_string(c.h) + "]"));
  }

  // A destination of the same size keeps its rows but not their values.
  FPImage out = smoothImage(16, 12);
  // Resampling 3 matches none of the passes, so the run succeeds without drawing and leaves the
  // cleared output.
  EXPECT_FALSE(distortImage(source, settingsOf(DistortionProfile(), 1, 3), out).isError());
  EXPECT_EQ(16, out.getWidth());
  EXPECT_TRUE(allZero(out));
}

TEST(ImageDistorter, MapRecordsWhereEachPhotoPixelLands) {
  const int w = 41, h = 30;
  const DistortionParams p = makeParams(1.05, -0.15, 0.03, 0.97, 0.1, -0.1);
  const QUtils::MeasuredCameraDistortion model = modelOf(p, w, h);
  FPImage source = smoothImage(w, h);
  for (int scale : {1, 4}) {
    SCOPED_TRACE(scale);
    DistortSettings s = settingsOf(profileOf(p), 1, 1);
    s.mapScale = scale;
    // A full-size map is requested by the flag; at scale 4 the scale alone requests it.
    s.distortionMap = scale == 1;
    FPImage map;
    ASSERT_FALSE(distortImage(source, s, map).isError());
    // Integer division drops the remainder: 41 x 30 at scale 4 gives 10 x 7.
    ASSERT_EQ(w / scale, map.getWidth());
    ASSERT_EQ(h / scale, map.getHeight());
    int mapped = 0;
    for (int ty = 0; ty < map.getHeight(); ++ty)
      for (int tx = 0; tx < map.getWidth(); ++tx) {
        // Entry (tx, ty) stands for the photo pixel at scale times its indices, not for an average
        // of the block.
        const DVector2 q = model.photoToCorrected(DVector2(tx * scale, ty * scale));
        const double X = std::floor(q.x + 0.5), Y = std::floor(q.y + 0.5);
        const float* m = map.getPixel(tx, ty);
        if (X < 0 || X >= w || Y < 0 || Y >= h) {
          EXPECT_TRUE(isZero(m)) << tx << "," << ty;
          continue;
        }
        ++mapped;
        // Red is the target column scaled to 0..1, so column 20 of 41 gives 0.5. Green runs
        // upwards: target row 0 gives 1 and row 29 gives 0. Alpha 1 tells a mapped pixel from an
        // empty one.
        EXPECT_NEAR(X / (w - 1), m[0], 1e-6) << tx << "," << ty;
        EXPECT_NEAR(1 - Y / (h - 1), m[1], 1e-6) << tx << "," << ty;
        EXPECT_EQ(0.0f, m[2]);
        EXPECT_EQ(1.0f, m[3]);
      }
    EXPECT_GT(mapped, map.getWidth() * map.getHeight() / 2);
  }
}

// Profile values that send positions to NaN, infinity or far away: zeros, no undefined
// conversion (the sanitizer build checks), no endless footprint.
TEST(ImageDistorter, WildProfilesGiveZerosAndEnd) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  struct Wild {
    DistortionParams params;
    // False when a parameter is NaN or infinite. The result must then be zero at every pixel, the
    // centre included.
    bool finite;
  };
  const Wild wild[] = {{makeParams(nan, 0, 0, 1, 0, 0), false}, {makeParams(1, inf, 0, 1, 0, 0), false},
                       {makeParams(1, 0, -inf, 1, nan, 0), false}, {makeParams(1, 1e12, 1e12, 1, 0, 0), true},
                       {makeParams(1e30, 0, 0, 1, 0, 0), true},   {makeParams(0, 0, 0, 1, 0, 0), true}};
  FPImage source = smoothImage(24, 18);
  for (const Wild& c : wild) {
    const DistortionParams& p = c.params;
    SCOPED_TRACE(testing::Message() << p.k0 << " " << p.k1 << " " << p.k2);
    for (const Pass& pass : kPasses) {
      SCOPED_TRACE(pass.name);
      FPImage out;
      EXPECT_FALSE(distortImage(source, settingsOf(profileOf(p), pass.direction, pass.resampling, pass.slow), out)
                       .isError());
      // Far positions are outside; the inverse of a huge scale lands near the centre, which the
      // passes then copy. k0 = 0 maps everything onto the centre: footprints without area.
      const bool zero = !c.finite || (p.k0 == 0 ? pass.resampling == 2 : pass.direction == 0);
      // For the remaining combinations it is enough that the pass ends without an error.
      if (!zero) continue;
      // The centre pixel (12, 9) maps onto itself whatever the scale.
      for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 24; ++x)
          if (!c.finite || x != 12 || y != 9) EXPECT_TRUE(isZero(out.getPixel(x, y))) << x << "," << y;
    }
    // The map converts positions to pixel indices as well, so it is run with the same values; here
    // too only the error state is checked.
    DistortSettings s = settingsOf(profileOf(p), 1, 1);
    s.distortionMap = 1;
    FPImage map;
    EXPECT_FALSE(distortImage(source, s, map).isError());
  }
}

}  // namespace
