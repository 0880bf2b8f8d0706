// ctest-labels: lensengine
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "enginetestsupport.h"
#include "lensengine/distortionmodel.h"
#include "lensengine/lensprofile.h"
#include "lensengine/modelfits.h"

namespace {

using enginetest::message;
using enginetest::writeText;

const char* const kHeader =
    "LensProfile 1.0\nFormat: 0 0 200 100\nData: X Y scrPosX scrPosY dstPosX dstPosY\n";

// Five points around the centre (100, 50) of a 200 x 100 screen, measured = ideal.
const char* const kFivePoints =
    "0 0 100 50 100 50\n1 0 150 50 150 50\n-1 0 50 50 50 50\n0 1 100 75 100 75\n0 -1 100 25 100 25\n";

// Six named columns and 55 made-up ones give 61. There is no data line, so the error has to come
// from the column line itself.
std::string sixtyOneColumns() {
  std::string s = "LensProfile\nFormat: 0 0 2 2\nData: X Y scrPosX scrPosY dstPosX dstPosY";
  for (int i = 0; i < 55; ++i) s += " c" + std::to_string(i);
  return s + "\n";
}

// Runs each malformed text through the reader and then through init, which must pass on the same
// code and leave the reader's name in the record.
TEST(LensProfileReader, ErrorsCarryCodeMessageAndLine) {
  struct Case {
    const char* name;
    std::string text;
    int code;
    const char* message;
  };
  const std::string header = kHeader;
  const std::vector<Case> cases = {
      {"empty file", "", -2, "Short read"},
      {"no LensProfile", "Lens profile 1.0\n", -3, "Format not recognized"},
      {"Data without dstPosY, no Format",
       "LensProfile\nData: X Y scrPosX scrPosY dstPosX\n0 0 1 1 1\n", -4,
       "Bad format, `Data:' line contains insufficient info!"},
      {"no Data line", "LensProfile\nFormat: 0 0 2 2\n0 0 1 1 1 1\n", -4,
       "Bad format, `Data:' line contains insufficient info!"},
      {"no Format line", "LensProfile\nData: X Y scrPosX scrPosY dstPosX dstPosY\n0 0 1 1 1 1\n", -5,
       "Bad format, `Format:' line was not present"},
      {"three Format numbers", "LensProfile\nFormat: 0 0 2\n", -5, "Bad format of `Format:' line"},
      {"bad Format number", "LensProfile\nFormat: 0 0 x 2\n", -8, "Bad floating-point number in `Format:' line"},
      {"bad Arry number", "LensProfile\nArry: -1 -1 one 1\n", -8, "Bad floating-point number in `Format:' line"},
      {"bad data number", header + "0 0 100 50 100 50\n1 0 1e5 abc 150 50\n", -8,
       "Bad floating-point number at line #5"},
      {"61 columns", sixtyOneColumns(), -12, "Too many dataItems: 61\n"},
      {"short data line", header + "0 0 100 50 100\n", -13, "Error on line 4: expected 6 doubles, got 5"},
      {"trailing empty line", header + kFivePoints + "\n", -13, "Error on line 9: expected 6 doubles, got 0"},
      {"trailing empty CRLF line", header + kFivePoints + "\r\n", -13, "Error on line 9: expected 6 doubles, got 0"},
      {"four points", header + "0 0 100 50 100 50\n1 0 150 50 150 50\n-1 0 50 50 50 50\n0 1 100 75 100 75\n", -14,
       "Too little data points given"},
      {"no central point", header + "1 1 1 1 1 1\n1 0 150 50 150 50\n-1 0 50 50 50 50\n0 1 100 75 100 75\n"
                                    "0 -1 100 25 100 25\n",
       -15, "The central grid point (0, 0) was not present"},
  };
  enginetest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("profile.txt");
    writeText(path, c.text);
    QUtils::MeasuredCameraDistortion model;
    GridPointTable points;
    QUtils::ErrorChain e = model.readLensProfile(path.c_str(), points);
    EXPECT_EQ(e.getErrorCode(0), c.code);
    EXPECT_EQ(message(e), c.message);
    // init hands the reader's chain back unchanged.
    QUtils::ErrorChain viaInit = model.init(path.c_str());
    EXPECT_EQ(viaInit.getErrorCode(0), c.code);
    // Stops the test here if there is no record, as the next line dereferences it.
    ASSERT_NE(viaInit.getRecord(), nullptr);
    EXPECT_STREQ(viaInit.getRecord()->functionName, "QUtils::MeasuredCameraDistortion::readLensProfile");
  }
}

// Both functions give code -1, but each under its own name: init reports a file it cannot open
// itself instead of handing on the reader's error.
TEST(LensProfileReader, MissingFileFailsInBothFunctions) {
  enginetest::TempDir dir;
  const std::string path = dir.file("missing.txt");
  QUtils::MeasuredCameraDistortion model;
  GridPointTable points;
  QUtils::ErrorChain e = model.init(path.c_str());
  EXPECT_EQ(e.getErrorCode(0), -1);
  EXPECT_EQ(message(e), "Cannot open input file `" + path + "'");
  EXPECT_STREQ(e.getRecord()->functionName, "QUtils::MeasuredCameraDistortion::init");
  e = model.readLensProfile(path.c_str(), points);
  EXPECT_EQ(e.getErrorCode(0), -1);
  EXPECT_STREQ(e.getRecord()->functionName, "QUtils::MeasuredCameraDistortion::readLensProfile");
}

// The screen size is checked late, so on this error the model and the table already hold the
// shifted values, still in the file's units.
TEST(LensProfileReader, ZeroScreenFailsAfterTheCentreOffset) {
  enginetest::TempDir dir;
  const std::string path = dir.file("zero.txt");
  writeText(path, std::string("LensProfile\nFormat: 0 0 0 0\nData: X Y scrPosX scrPosY dstPosX dstPosY\n") +
                      "0 0 4 6 1 2\n1 0 8 6 1 1\n-1 0 2 9 1 1\n0 1 4 7 1 1\n0 -1 4 5 1 1\n");
  QUtils::MeasuredCameraDistortion model;
  GridPointTable points;
  QUtils::ErrorChain e = model.readLensProfile(path.c_str(), points);
  EXPECT_EQ(e.getErrorCode(0), -21);
  EXPECT_EQ(message(e), "Screen size is zero");
  // Medians: x of gridX 0 = {4, 4, 4} -> 4; y of gridY 0 = {6, 6, 9} -> 6.
  EXPECT_EQ(model.centerOffset.x, 1.0 - 4.0);
  // The offset is the centre's dst position less the medians, (1 - 4, 2 - 6) = (-3, -4). Added to
  // the centre's measured (4, 6) it gives the (1, 2) expected below. The 9 among the y values does
  // not pull the median, where a mean would give 7.
  EXPECT_EQ(model.centerOffset.y, 2.0 - 6.0);
  EXPECT_EQ(points[0].measured.x, 1.0);
  EXPECT_EQ(points[0].measured.y, 2.0);
}

TEST(LensProfileReader, RemovesOffsetScaleAndRotation) {
  // Ideal grid on a 400 x 200 screen (centre (200, 100), R = sqrt(200^2 + 100^2)); measured points are
  // the ideal ones rotated by -angle about the centre and shifted by (3, -2).
  const double angle = 0.05;
  // The columns stand in another order than in the other tests, with an unknown one in front, so
  // the values must be found by column name and not by position.
  std::string text = "LensProfile\nFormat: 0 0 400 200\nArry: -2 -1 2 1\nComment: ignored\n"
                     "Data: extra Y X dstPosX dstPosY scrPosX scrPosY\n";
  for (int gy = -1; gy <= 1; ++gy) {
    for (int gx = -2; gx <= 2; ++gx) {
      const double ix = 200 + 40 * gx, iy = 100 + 40 * gy;
      const double dx = ix - 200, dy = iy - 100;
      // Turned about the centre first and shifted afterwards; the reader has to undo the two in
      // the reverse order.
      const double mx = 200 + dx * std::cos(-angle) - dy * std::sin(-angle) + 3;
      const double my = 100 + dx * std::sin(-angle) + dy * std::cos(-angle) - 2;
      char line[256];
      // 17 significant digits bring a double back exactly from text, so the file adds no error to
      // the 1e-12 comparisons.
      std::snprintf(line, sizeof line, "7 %d %d %.17g %.17g %.17g %.17g\n", gy, gx, ix, iy, mx, my);
      text += line;
    }
  }
  enginetest::TempDir dir;
  const std::string path = dir.file("rotated.txt");
  writeText(path, text);
  QUtils::MeasuredCameraDistortion model;
  GridPointTable points;
  ASSERT_FALSE(model.readLensProfile(path.c_str(), points).isError());
  ASSERT_EQ(points.count, 15);
  EXPECT_EQ(model.minGridX, -2);
  EXPECT_EQ(model.minGridY, -1);
  EXPECT_EQ(model.maxGridX, 2);
  EXPECT_EQ(model.maxGridY, 1);
  const double r = std::sqrt(200.0 * 200.0 + 100.0 * 100.0);
  // The rotation does not disturb the medians, because the grid is symmetric: the column gridX 0
  // has x of about 201, 203 and 205, median 203, and the row gridY 0 has median y 98. The offset
  // is therefore (200 - 203, 100 - 98) = (-3, 2), divided by R, about 223.6.
  EXPECT_NEAR(model.centerOffset.x, -3 / r, 1e-12);
  EXPECT_NEAR(model.centerOffset.y, 2 / r, 1e-12);
  for (int i = 0; i < points.count; ++i) {
    const GridPoint& p = points[i];
    SCOPED_TRACE(i);
    // Ideal positions are counted from the screen centre in units of R: gridX 2 lies 80 pixels
    // out, about 0.358.
    EXPECT_NEAR(p.ideal.x, (200 + 40 * p.gridX - 200) / r, 1e-12);
    EXPECT_NEAR(p.ideal.y, (100 + 40 * p.gridY - 100) / r, 1e-12);
    // The rotation is about the centre, the offset taken out before it: the measured points return to the ideal.
    EXPECT_NEAR(p.measured.x, p.ideal.x, 1e-12);
    EXPECT_NEAR(p.measured.y, p.ideal.y, 1e-12);
  }
}

// Grid numbers are read as doubles and stored as ints. A plain cast of a value outside the int
// range, or of a nan, is undefined in C++, so the limits are pinned: huge values go to the nearest
// int limit, nan becomes 0 and 3.9 loses its fraction. The five good points keep the file valid;
// the sixth, at index 5, carries the huge indices.
TEST(LensProfileReader, OutOfRangeGridIndicesAreClamped) {
  enginetest::TempDir dir;
  const std::string path = dir.file("huge.txt");
  writeText(path, std::string("LensProfile\nFormat: 0 0 200 100\nArry: -1e300 nan 1e300 3.9\n"
                              "Data: X Y scrPosX scrPosY dstPosX dstPosY\n") + kFivePoints + "1e99 -1e99 1 1 1 1\n");
  QUtils::MeasuredCameraDistortion model;
  GridPointTable points;
  ASSERT_FALSE(model.readLensProfile(path.c_str(), points).isError());
  EXPECT_EQ(model.minGridX, INT32_MIN);
  EXPECT_EQ(model.minGridY, 0);
  EXPECT_EQ(model.maxGridX, INT32_MAX);
  EXPECT_EQ(model.maxGridY, 3);
  EXPECT_EQ(points[5].gridX, INT32_MAX);
  EXPECT_EQ(points[5].gridY, INT32_MIN);
}

// The same file is read silently and verbosely with the same result. An unknown field such as
// Other is only traced and is no error, and since measured equals ideal, the traced offset and
// rotation are zero.
TEST(LensProfileReader, TracesOnlyWhenVerbose) {
  enginetest::TempDir dir;
  const std::string path = dir.file("five.txt");
  writeText(path, std::string("LensProfile\nFormat: 0 0 200 100\nOther: 1\n"
                              "Data: X Y scrPosX scrPosY dstPosX dstPosY\n") + kFivePoints);
  for (bool verbose : {false, true}) {
    QUtils::MeasuredCameraDistortion model;
    model.setVerbose(verbose);
    GridPointTable points;
    testing::internal::CaptureStdout();
    QUtils::ErrorChain e = model.readLensProfile(path.c_str(), points);
    // The capture is ended before the checks, so that their own failure output is not swallowed.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(e.isError());
    EXPECT_EQ(points.count, 5);
    if (!verbose) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out,
                "Unrecognized field: Other\n"
                "Got 5 data points\n"
                "applying expected-to-distorted centers offset of (0.00, 0.00) to all data points.\n"
                "applying norming rotation of 0.000 degrees\n");
    }
  }
}

// A file that begins with a version line goes into the model's profile and no fit is made, so
// params must come through untouched.
TEST(LensProfileInit, VersionLineLoadsTheProfileAndKeepsTheParameters) {
  enginetest::TempDir dir;
  const std::string path = dir.file("lens.qllens");
  writeText(path,
            "version 0.2\n# Calibration photo #0 begin\ncalibrationPhotoFile=a.jpg\nfocalLength=24.000\n"
            "k0=1.0000000\nk1=0.1000000\nk2=0.0000000\nsqueeze=1.0000000\nlambda_x=0.0000000\n"
            "lambda_y=0.0000000\nflags=1\n# Calibration photo #0 end\n");
  QUtils::MeasuredCameraDistortion model;
  // Differs from the k1=0.1 in the file, so that a value copied from there would show.
  model.params.k1 = -0.25;
  ASSERT_FALSE(model.init(path.c_str()).isError());
  EXPECT_EQ(model.profile.count, 1);
  EXPECT_EQ(model.params.k1, -0.25);
}

// The other way through init: measured points end up in params by way of the fit, and the profile
// stays empty.
TEST(LensProfileInit, MeasuredPointsAreFitted) {
  enginetest::TempDir dir;
  const std::string path = dir.file("five.txt");
  writeText(path, std::string(kHeader) + kFivePoints);
  QUtils::MeasuredCameraDistortion model;
  // Starts away from the answer, as a fit that did nothing would otherwise pass.
  model.params.k1 = 0.5;
  ASSERT_FALSE(model.init(path.c_str()).isError());
  // Measured = ideal: the fit moves k1 from its start towards the identity.
  EXPECT_LT(std::fabs(model.params.k1), 0.5);
  EXPECT_EQ(model.profile.count, 0);
}

TEST(LensProfileText, SplitParseAndMedian) {
  QUtils::Table<std::string> tokens;
  QUtils::splitWhitespace(" \t1.5  -2e1\r\nx7 \v", tokens);
  ASSERT_EQ(tokens.count, 3);
  EXPECT_EQ(tokens[0], "1.5");
  EXPECT_EQ(tokens[1], "-2e1");
  EXPECT_EQ(tokens[2], "x7");
  // A lone carriage return holds no token, and the three tokens of the call before must be gone.
  // This is how an empty CRLF line comes to be reported as having 0 doubles.
  QUtils::splitWhitespace("\r", tokens);
  EXPECT_EQ(tokens.count, 0);

  QUtils::Table<double> values;
  QUtils::splitWhitespace("1.5 -2e1 x7 3abc", tokens);
  // The bad token x7 makes the result false but does not end the parsing: it keeps a slot of its
  // own, so 3abc is still found at index 3.
  EXPECT_FALSE(QUtils::parseDoubles(tokens, values));
  ASSERT_EQ(values.count, 4);
  EXPECT_EQ(values[0], 1.5);
  EXPECT_EQ(values[1], -20.0);
  EXPECT_EQ(values[3], 3.0);  // a token that begins with a number is accepted
  // Drops x7 and 3abc, leaving only tokens that parse.
  tokens.setCount(2);
  EXPECT_TRUE(QUtils::parseDoubles(tokens, values));

  struct Case {
    std::vector<double> in;
    double median;
  };
  // An even count gives the mean of the middle two, (2 + 3) / 2 = 2.5, and an empty table gives 0.
  // The nan is counted as a value and sorted to the end, which leaves 5 in the middle of 1, 5,
  // nan.
  for (const Case& c : std::vector<Case>{{{3, 1, 2}, 2}, {{4, 1, 3, 2}, 2.5}, {{}, 0}, {{NAN, 5, 1}, 5}}) {
    QUtils::Table<double> t;
    for (double v : c.in) enginetest::append(t, v);
    EXPECT_EQ(QUtils::median(t), c.median);
    // median sorts the table it is given, so callers must not rely on the old order. The last pair
    // is left out, because a comparison with the nan at the end is false in any order.
    for (int i = 1; i + 1 < t.count; ++i) EXPECT_LE(t[i - 1], t[i]);
  }
}

}  // namespace
