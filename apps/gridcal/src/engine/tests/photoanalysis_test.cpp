// ctest-labels: lensengine
// The photo analysis driver on rendered chart photos: the size check, loader errors, the two
// thresholds, the show calls and captions, the entry on success and failure, the normalisation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "enginetestsupport.h"
#include "lensengine/griddetection.h"
#include "lensengine/lenserrors.h"
#include "lensengine/photoanalysis.h"
#include "qutils/image/imginfo.h"
#include "qutils/image/loaders.h"
#include "support/chartrenderer.h"

namespace {

using enginetest::Chart;
using QUtils::DVector2;

// Rendered charts go as PNG files in a temporary folder to analyzePhoto, and what comes back is
// checked together: the error chain, the entry, the four measures and the show calls. The entry
// starts with recognisable values, so that a failure can be shown to leave it alone and a success
// to change just the fields it should. The recorder reduces each show call to plain values that
// can be compared after the analysis has returned. The last test skips the driver and calls
// detection and normalisation directly.
struct ShowCall {
  std::string caption;
  bool hasImage = false;
  bool binary = false;
  bool hasPoints = false;
  int pointCount = 0;
};

class RecordingShow : public ShowImageInterface {
 public:
  std::vector<ShowCall> calls;
  void show(ShowImageRecord record) override {
    ShowCall c;
    c.caption = record.caption;
    c.hasImage = record.image != nullptr;
    if (record.image) {
      // Starts as true and drops at the first pixel that is neither 0 nor 255; without an image it
      // stays false.
      c.binary = true;
      for (size_t i = 0; i < size_t(record.image->width) * size_t(record.image->height); ++i)
        c.binary = c.binary && (record.image->data[i] == 0 || record.image->data[i] == 255);
    }
    c.hasPoints = record.points != nullptr;
    // A missing table and an empty one both give 0 here, which is why hasPoints is kept
    // separately.
    c.pointCount = record.points ? record.points->count : 0;
    calls.push_back(c);
  }
};

// 9 x 7 intersections in a 640 x 480 photo.
Chart photoChart(double pitch, double lineWidth) {
  Chart chart;
  chart.pitch = pitch;
  chart.lineWidth = lineWidth;
  chart.origin = DVector2(320.0, 240.0);
  return chart;
}

// Ink around 50 and paper around 200, each pixel moved by up to +-40.
void addCoarseNoise(Gray8bit& image) {
  std::mt19937 random(11);
  for (size_t i = 0; i < size_t(image.width) * size_t(image.height); ++i) {
    const int base = image.data[i] < 128 ? 50 : 200;
    // The remainder is 0 to 80, so ink ends up in 10 to 90 and paper in 160 to 240: nothing wraps
    // in 8 bits, and one level between 90 and 160 still separates the two. The fixed seed repeats
    // the same noise in each run.
    image.data[i] = uint8_t(base + int(random() % 81) - 40);
  }
}

CalibrationEntry entryFor(const std::string& path) {
  CalibrationEntry entry;
  std::snprintf(entry.photoFile, sizeof entry.photoFile, "%s", path.c_str());
  entry.focalLength = 35.0f;
  // A successful analysis has to swap the manual flag for FLAG_ANALYSED and carry the other bit,
  // 4, over unchanged.
  entry.flags = CalibrationEntry::FLAG_MANUAL | 4;
  // Far enough from 0 that a fit of an undistorted chart, expected within 0.02 of it, must have
  // overwritten this value.
  entry.params.k1 = 0.125;
  return entry;
}

bool sameEntry(const CalibrationEntry& a, const CalibrationEntry& b) {
  // The parameters are compared byte by byte, with no tolerance; even 0.0 and -0.0 differ. The
  // name is compared up to its terminator, so leftover bytes behind it do not count.
  return std::memcmp(&a.params, &b.params, sizeof a.params) == 0 && std::strcmp(a.photoFile, b.photoFile) == 0 &&
         a.focalLength == b.focalLength && a.flags == b.flags;
}

class PhotoAnalysis : public testing::Test {
 protected:
  enginetest::TempDir dir;

  std::string save(const std::string& name, const Gray8bit& image) {
    const std::string path = dir.file(name);
    // A fatal assertion can't be used in a function that returns a value, so a failed save is
    // recorded and the path returned all the same.
    EXPECT_FALSE(enginetest::saveGrayPng(path, image).isError());
    return path;
  }

  // Lines of 8 px on a 64 px pitch cover about a quarter of the photo: the 10 % level cuts
  // through the ink and breaks the lines; Otsu's level does not. firstCode: the result of the
  // detection at the 10 % level.
  std::string thickNoisyPhoto(const std::string& name, bool bud, int& firstCode) {
    Chart chart = photoChart(64, 8);
    chart.bud = bud;
    Gray8bit photo;
    enginetest::renderChart(chart, 640, 480, photo);
    addCoarseNoise(photo);
    // Flattening and thresholding change the image in place, so the trial works on a copy and the
    // grey photo is what gets saved.
    Gray8bit first(photo);
    first.flattenIllumination();
    // With 8 px lines on a 64 px pitch, 1 - (56/64)^2 = 23 % of the chart area is ink. A level
    // that takes the darkest 10 % therefore keeps less than half of the ink.
    first.binarize(first.percentileLevel(0.1f));
    GridPointTable points;
    firstCode = detectFeatures(first, points).getErrorCode();
    return save(name, photo);
  }
};

TEST_F(PhotoAnalysis, UnreadableAndSmallPhotosFailBeforeAnyShow) {
  Gray8bit narrow;
  // One pixel under the limit on the shorter side, with plenty of height, so the width alone has
  // to trigger the refusal.
  enginetest::fillImage(narrow, 399, 3000, 255);
  // The explicit length of 8 takes exactly the PNG signature; no valid chunk follows it.
  enginetest::writeText(dir.file("broken.png"), std::string("\x89PNG\r\n\x1a\n", 8) + "garbage");
  struct Case {
    std::string path;
    // A positive code is expected literally; -1 means that the loader decides, and its own error
    // is fetched for comparison.
    int code;
  } cases[] = {{save("narrow.png", narrow), LENS_IMAGE_TOO_SMALL},
               {dir.file("missing.png"), -1},
               {dir.file("broken.png"), -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    CalibrationEntry entry = entryFor(k.path);
    const CalibrationEntry before = entry;
    // Set to something other than -1, so that the check below proves the call wrote the values
    // even though it failed early.
    float m[4] = {5, 5, 5, 5};
    RecordingShow show;
    QUtils::ErrorChain e = analyzePhoto(entry, m, &show);
    ASSERT_TRUE(e.isError());
    if (k.code > 0) {
      EXPECT_EQ(e.getErrorCode(), k.code);
      EXPECT_STREQ(e.getRecord()->functionName, "analyzePhoto");
      EXPECT_EQ(enginetest::message(e), "The image is too small. It should be at least 400 pixels on the shorter side");
    } else {
      Gray8bit probe;
      IMGINFO info{};
      QUtils::ErrorChain direct = LoadImageFileSimple(k.path.c_str(), &probe, &info);
      EXPECT_EQ(e.getErrorCode(), direct.getErrorCode());  // the loader's chain, unchanged
      EXPECT_EQ(enginetest::message(e), enginetest::message(direct));
    }
    EXPECT_TRUE(show.calls.empty());
    for (float v : m) EXPECT_EQ(v, -1.0f);
    EXPECT_TRUE(sameEntry(entry, before));
  }
}

TEST_F(PhotoAnalysis, SuccessShowsThePointsOnceAndFillsTheEntry) {
  Gray8bit photo;
  enginetest::renderChart(photoChart(40, 3), 640, 480, photo);
  CalibrationEntry entry = entryFor(save("grid.png", photo));
  float m[4];
  RecordingShow show;
  QUtils::ErrorChain e = analyzePhoto(entry, m, &show);
  ASSERT_FALSE(e.isError()) << enginetest::message(e);
  ASSERT_EQ(show.calls.size(), 1u);
  EXPECT_EQ(show.calls[0].caption, entry.photoFile);
  EXPECT_TRUE(show.calls[0].hasImage);
  EXPECT_TRUE(show.calls[0].binary);
  EXPECT_TRUE(show.calls[0].hasPoints);
  // 9 x 7 = 63, the whole chart including its outer intersections.
  EXPECT_EQ(show.calls[0].pointCount, 63);
  EXPECT_EQ(entry.flags, CalibrationEntry::FLAG_ANALYSED | 4);
  EXPECT_EQ(entry.focalLength, 35.0f);
  EXPECT_EQ(std::string(entry.photoFile), dir.file("grid.png"));
  // An undistorted grid: no radial terms to speak of.
  EXPECT_NEAR(entry.params.k1, 0.0, 0.02);
  EXPECT_NEAR(entry.params.k2, 0.0, 0.02);
  for (float v : m) EXPECT_NEAR(v, 0.0f, 2.0f);
  EXPECT_NEAR(m[0], 25.0f / 20.0f, 1.0f);  // the bud at (320, 240), the centre at (319.5, 239.5)

  // Without a show interface the result is the same.
  CalibrationEntry quiet = entryFor(entry.photoFile);
  float m2[4];
  ASSERT_FALSE(analyzePhoto(quiet, m2, nullptr).isError());
  // Since sameEntry allows no tolerance, this also requires two analyses of one photo to give
  // identical numbers.
  EXPECT_TRUE(sameEntry(quiet, entry));
}

TEST_F(PhotoAnalysis, ThickNoisyLinesFallBackToOtsu) {
  int firstCode = 0;
  const std::string path = thickNoisyPhoto("thick.png", true, firstCode);
  // Guards the premise: if the first level succeeded, the rest would pass without ever reaching
  // the fallback.
  ASSERT_NE(firstCode, 0) << "the 10 % threshold should fail here";

  CalibrationEntry entry = entryFor(path);
  float m[4];
  RecordingShow show;
  QUtils::ErrorChain e = analyzePhoto(entry, m, &show);
  ASSERT_FALSE(e.isError()) << enginetest::message(e);
  // The failed first attempt makes no show call of its own; just the final outcome is shown.
  ASSERT_EQ(show.calls.size(), 1u);
  EXPECT_EQ(show.calls[0].pointCount, 63);
}

TEST_F(PhotoAnalysis, BothThresholdsFailingReportTheOtsuAttempt) {
  // Thick noisy lines without a bud: the 10 % attempt fails otherwise, the Otsu attempt on the bud.
  int firstCode = 0;
  const std::string path = thickNoisyPhoto("nobud.png", false, firstCode);
  ASSERT_NE(firstCode, 0);
  // The two attempts must fail with different codes, or the code returned below could not tell
  // which of them is reported.
  ASSERT_NE(firstCode, LENS_NO_CENTRAL_BUD);

  CalibrationEntry entry = entryFor(path);
  const CalibrationEntry before = entry;
  float m[4];
  RecordingShow show;
  QUtils::ErrorChain e = analyzePhoto(entry, m, &show);
  EXPECT_EQ(e.getErrorCode(), LENS_NO_CENTRAL_BUD);
  ASSERT_EQ(show.calls.size(), 1u);
  EXPECT_EQ(show.calls[0].caption,
            path + " -- ERROR: [<unnamed>::detectFeatures] Cannot find the central bud in the image");
  EXPECT_FALSE(show.calls[0].hasPoints);
  EXPECT_TRUE(show.calls[0].hasImage);
  for (float v : m) EXPECT_EQ(v, -1.0f);
  EXPECT_TRUE(sameEntry(entry, before));
}

TEST_F(PhotoAnalysis, PerspectiveRejectSetsTheFirstTwoMeasures) {
  Chart chart = photoChart(40, 3);
  // The top edge about 5 % shorter than the bottom one.
  chart.toChart = [](double x, double y) {
    // Three rows of 40 px lie above and below the centre. At y = 120 the scale is 0.975 and at y =
    // 360 it is 1.025, and photo widths grow with it: 0.975 / 1.025 = 0.951.
    const double scale = 1.0 + 0.025 * (y - 240.0) / 120.0;
    return DVector2((x - 320.0) / scale, y - 240.0);
  };
  Gray8bit photo;
  enginetest::renderChart(chart, 640, 480, photo);
  CalibrationEntry entry = entryFor(save("keystone.png", photo));
  float m[4];
  RecordingShow show;
  QUtils::ErrorChain e = analyzePhoto(entry, m, &show);
  EXPECT_EQ(e.getErrorCode(), LENS_VERTICAL_PERSPECTIVE) << enginetest::message(e);
  EXPECT_GE(m[0], 0.0f);
  EXPECT_GT(m[1], 2.0f);
  // The rejection comes before the last two measures are taken, so they keep the -1 that means not
  // measured.
  EXPECT_EQ(m[2], -1.0f);
  EXPECT_EQ(m[3], -1.0f);
  ASSERT_EQ(show.calls.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // the rest of the message stays open.
  EXPECT_EQ(show.calls[0].caption.rfind(std::string(entry.photoFile) + " -- ERROR: [<unnamed>::processPoints] Too much (vertical)", 0), 0u);
  EXPECT_FALSE(show.calls[0].hasPoints);
}

TEST_F(PhotoAnalysis, NormalisedFullFrameGridReachesJustUnderOne) {
  // Pitch 53 in a 641 x 481 photo: the outer intersections lie 2 px from the left and right edges.
  Chart chart = photoChart(53, 3);
  // Six columns of 53 px reach 318 px to either side of x = 320, that is from 2 to 638 in a photo
  // whose last column is 640.
  chart.minI = -6;
  chart.maxI = 6;
  chart.minJ = -4;
  chart.maxJ = 4;
  Gray8bit photo;
  // With odd sizes the image centre falls on pixel (320, 240), exactly the chart's origin, so no
  // half-pixel offset enters the distances.
  enginetest::renderChart(chart, 641, 481, photo);
  GridPointTable points;
  ASSERT_FALSE(detectFeatures(photo, points).isError());
  normalizeGridPoints(points, 641, 481);
  double farthest = 0.0;
  for (int i = 0; i < points.count; ++i) farthest = std::max(farthest, points[i].measured.length());
  EXPECT_LT(farthest, 1.0);
  // The half diagonal is hypot(320, 240) = 400 and the corner intersection lies (318, 212) from
  // the centre, which gives about 0.955.
  EXPECT_NEAR(farthest, std::hypot(318.0, 212.0) / 400.0, 1e-3);
}

}  // namespace
