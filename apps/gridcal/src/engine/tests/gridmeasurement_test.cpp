// ctest-labels: lensengine
// Grid measurement on synthetic point tables (perfect, shifted, keystoned, rotated, sheared) and
// the error thresholds through an in-memory preference store.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <functional>
#include <locale.h>
#include <map>
#include <string>
#include <vector>

#include "enginetestsupport.h"
#include "lensengine/errorthresholds.h"
#include "lensengine/gridmeasurement.h"
#include "lensengine/lenserrors.h"
#include "support/chartrenderer.h"

namespace {

using QUtils::DVector2;

// Keeps preferences in memory. Reading goes through operator[], which inserts an empty entry for
// an absent key, so after a load the map lists the keys that were asked for.
class FakeStore : public PreferenceStore {
 public:
  std::map<std::string, std::string> values;
  std::vector<std::string> writes;  // "key=text" in call order

  std::string read(const char* key) override { return values[key]; }
  void write(const char* key, const std::string& text) override {
    values[key] = text;
    writes.push_back(std::string(key) + "=" + text);
  }
};

// The thresholds are shared by the whole process. Restoring the defaults in a destructor also
// covers a test that a fatal assertion ends early, so the next test starts from known values.
struct ThresholdsReset {
  ~ThresholdsReset() { setErrorThresholds(ErrorThresholds()); }
};

// Compares exactly, so callers pass literals of the field's own type: maxPerspDiff is a double and
// the other three are floats.
void expectThresholds(float centre, double persp, float rotation, float axial) {
  const ErrorThresholds t = errorThresholds();
  EXPECT_EQ(t.maxInterCentralDist, centre);
  EXPECT_EQ(t.maxPerspDiff, persp);
  EXPECT_EQ(t.maxImageRotationAngle, rotation);
  EXPECT_EQ(t.maxAxial90AngleDev, axial);
}

TEST(ErrorThresholds, DefaultsAndOnlyFiniteNonNegativeNumbersReplaceThem) {
  ThresholdsReset reset;
  expectThresholds(70.0f, 2.0, 10.0f, 0.5f);

  FakeStore store;
  loadErrorThresholds(store);
  expectThresholds(70.0f, 2.0, 10.0f, 0.5f);
  ASSERT_EQ(store.values.size(), 4u);  // absent keys added empty
  for (const auto& [key, text] : store.values) EXPECT_EQ(text, "") << key;

  for (const char* bad : {"abc", "nan", "inf", "-1", "-inf", ""}) {
    SCOPED_TRACE(bad);
    // The first load left all four keys in the map, so this loop gives each of them the bad text.
    // The values in force are the defaults, so keeping the current value and falling back to the
    // default look alike here.
    for (auto& entry : store.values) entry.second = bad;
    loadErrorThresholds(store);
    expectThresholds(70.0f, 2.0, 10.0f, 0.5f);
  }
  store.values["et.maxInterCentralDist"] = " 55.5";
  store.values["et.maxPerspDiff"] = "3.25abc";  // trailing text ignored, as the scan does
  // Zero is the lowest value accepted, and it must not be mistaken for text that failed to parse.
  store.values["et.maxImageRotationAngle"] = "0";
  store.values["et.maxAxial90AngleDev"] = "1e-1";
  loadErrorThresholds(store);
  expectThresholds(55.5f, 3.25, 0.0f, 0.1f);
}

TEST(ErrorThresholds, SavesInOrderWithDecimalPointsUnderAnyLocale) {
  ThresholdsReset reset;
  ErrorThresholds t;
  // These four values are exact binary fractions, so six decimals carry them through text and back
  // without rounding and the exact comparison at the end can hold.
  t.maxInterCentralDist = 65.25f;
  t.maxPerspDiff = 1.125;
  t.maxImageRotationAngle = 7.5f;
  t.maxAxial90AngleDev = 0.75f;
  setErrorThresholds(t);

  // German writes a decimal comma, which would turn 1.125000 into 1,125000 if the saving followed
  // the locale. newlocale returns null where that locale is not installed, and uselocale changes
  // the calling thread only.
  locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
  if (german) uselocale(german);
  FakeStore store;
  saveErrorThresholds(store);
  // Back to the defaults between saving and loading, so that the final check can pass only if the
  // load brings the values back.
  setErrorThresholds(ErrorThresholds());
  loadErrorThresholds(store);
  if (german) {
    // The thread has to leave the locale before it is freed, since freeing one still in use is
    // undefined.
    uselocale(LC_GLOBAL_LOCALE);
    freelocale(german);
  }
  const std::vector<std::string> expected = {"et.maxPerspDiff=1.125000", "et.maxAxial90AngleDev=0.750000",
                                             "et.maxInterCentralDist=65.250000", "et.maxImageRotationAngle=7.500000"};
  EXPECT_EQ(store.writes, expected);
  expectThresholds(65.25f, 1.125, 7.5f, 0.75f);
  // Skipping comes last so that the checks above have already run under the default locale.
  if (!german) GTEST_SKIP() << "locale de_DE.UTF-8 is not available; saved under the C locale only";
}

TEST(ErrorThresholds, NoArgumentFormsUseTheRegisteredStore) {
  ThresholdsReset reset;
  // Relies on no earlier test leaving a store registered, which is why this test unregisters its
  // own at the end.
  loadErrorThresholds();  // none registered: nothing happens
  saveErrorThresholds();
  FakeStore store;
  store.values["et.maxPerspDiff"] = "4.5";
  registerPreferenceStore(&store);
  EXPECT_EQ(registeredPreferenceStore(), &store);
  loadErrorThresholds();
  EXPECT_EQ(errorThresholds().maxPerspDiff, 4.5);
  // Drops whatever the load may have written, so that the count below belongs to the save alone.
  store.writes.clear();
  saveErrorThresholds();
  EXPECT_EQ(store.writes.size(), 4u);
  // The registry holds a plain pointer to a local object, so it must be cleared before the store
  // goes out of scope. The checks above are non-fatal, so this line is reached even when one
  // fails.
  registerPreferenceStore(nullptr);
}

// Points gx = -4..4, gy = -3..3 at position(gx, gy), for a 481 x 361 photo (centre (240, 180)).
GridPointTable makeGrid(const std::function<DVector2(int, int)>& position) {
  // Plain row order, unlike detection, which puts the bud first: here (0, 0) sits at index 3 * 9 +
  // 4 = 31.
  GridPointTable points;
  for (int gy = -3; gy <= 3; ++gy)
    for (int gx = -4; gx <= 4; ++gx)
      enginetest::append(points, GridPoint{gx, gy, position(gx, gy), DVector2(-1.0, -1.0)});
  return points;
}

DVector2 rotatedGrid(int gx, int gy, double degrees, double axisDegrees = 90.0) {
  const double r = degrees * M_PI / 180, e = (degrees + axisDegrees) * M_PI / 180;
  return DVector2(240 + 40 * (gx * std::cos(r) + gy * std::cos(e)), 180 + 40 * (gx * std::sin(r) + gy * std::sin(e)));
}

struct MeasureCase {
  const char* name;
  std::function<DVector2(int, int)> position;
  int code;
  // In order: the centre's offset in percent of a cell, the perspective difference in percent, the
  // axes' deviation from 90 degrees, and the rotation without its sign. The rotation is tested
  // before the axes, which is why the -12 degree case has the last value but not the third.
  float measures[4];  // -1: not reached; NAN: reached, any value
  const char* message;  // for the perspective codes
};

TEST(ProcessPoints, MeasuresAndRejectsAsTheThresholdsSay) {
  const float any = NAN;
  // A shift of 40 px at pitch 40 measures 100 %. For the shorter top edge the row factor is 0.985
  // - 0.015 = 0.97 at gy = -3 and 1.0 at gy = 3, so the measure is 100 * (1 / 0.97 - 1) = 3.09.
  // The left edge reaches the same 0.97 at gx = -4.
  const MeasureCase cases[] = {
      {"perfect centred grid", [](int gx, int gy) { return DVector2(240 + 40 * gx, 180 + 40 * gy); }, 0,
       {0, 0, 0, 0}, ""},
      {"shifted by one cell", [](int gx, int gy) { return DVector2(280 + 40 * gx, 180 + 40 * gy); },
       LENS_GRID_OFF_CENTER, {100, -1, -1, -1}, ""},
      {"top edge 3 % shorter",
       [](int gx, int gy) { return DVector2(240 + 40 * gx * (0.985 + 0.005 * gy), 180 + 40 * gy); },
       LENS_VERTICAL_PERSPECTIVE, {0, 100 * (1 / 0.97f - 1), -1, -1},
       "Too much (vertical) perspective deformation of the grid (3.0%, tolerable: <2.0%)\n"},
      {"left edge 3 % shorter",
       [](int gx, int gy) { return DVector2(240 + 40 * gx, 180 + 40 * gy * (0.985 + 0.00375 * gx)); },
       LENS_HORIZONTAL_PERSPECTIVE, {0, 100 * (1 / 0.97f - 1), -1, -1},
       "Too much (horizontal) perspective deformation of the grid (3.0%, tolerable: <2.0%)\n"},
      {"rotated by 5 degrees", [](int gx, int gy) { return rotatedGrid(gx, gy, 5); }, 0, {0, 0, 0, 5}, ""},
      {"rotated by -12 degrees", [](int gx, int gy) { return rotatedGrid(gx, gy, -12); }, LENS_GRID_ROTATED,
       {0, 0, -1, 12}, ""},
      {"axes at 89 degrees", [](int gx, int gy) { return rotatedGrid(gx, gy, 0, 89); }, LENS_GRID_NOT_SQUARE,
       {0, any, 1, 0}, ""},
  };
  Gray8bit image;
  image.setSize(481, 361);  // only the size is read
  for (const MeasureCase& k : cases) {
    SCOPED_TRACE(k.name);
    GridPointTable points = makeGrid(k.position);
    // Starts at -1 so that a measure the function never reached can be told from a measured zero.
    float m[4] = {-1, -1, -1, -1};
    QUtils::ErrorChain e = processPoints(image, m, points);
    EXPECT_EQ(e.getErrorCode(), k.code) << enginetest::message(e);
    for (int i = 0; i < 4; ++i)
      if (!std::isnan(k.measures[i])) EXPECT_NEAR(m[i], k.measures[i], 1e-3) << "measure " << i;
    if (*k.message) EXPECT_EQ(enginetest::message(e), k.message);
    if (e.isError()) EXPECT_STREQ(e.getRecord()->functionName, "<unnamed>::processPoints");
    for (int i = 0; i < points.count; ++i) {
      // A rejected grid keeps its unset ideal points. The accepted cases are exact grids,
      // including the rotated one, so their ideal points must coincide with the measured ones.
      if (e.isError()) {
        EXPECT_EQ(points[i].ideal, DVector2(-1.0, -1.0));
      } else {
        EXPECT_NEAR(points[i].ideal.x, points[i].measured.x, 1e-6);
        EXPECT_NEAR(points[i].ideal.y, points[i].measured.y, 1e-6);
      }
    }
  }
}

TEST(ProcessPoints, IdealGridFollowsALinearScaleChangeAndEqualThresholdsPass) {
  ThresholdsReset reset;
  Gray8bit image;
  image.setSize(481, 361);
  // The pitch grows by 0.2 % per row downwards: within the perspective threshold.
  GridPointTable points = makeGrid([](int gx, int gy) {
    // The factor runs from 0.994 to 1.006, a difference of about 1.2 % against the 2 % allowed. At
    // column 4 that is 160 * 0.006 = 0.96 px.
    const double m = 1 + 0.002 * gy;
    return DVector2(240 + 40 * gx * m, 180 + 40 * gy * m);
  });
  float m[4];
  ASSERT_FALSE(processPoints(image, m, points).isError());
  for (int i = 0; i < points.count; ++i) {
    EXPECT_NEAR(points[i].ideal.x, points[i].measured.x, 0.25);  // a fixed scale would be ~1 px off
    EXPECT_NEAR(points[i].ideal.y, points[i].measured.y, 0.25);
  }
  // A measure equal to its threshold passes; the next float above fails.
  GridPointTable shifted = makeGrid([](int gx, int gy) { return DVector2(262 + 40 * gx, 180 + 40 * gy); });
  // The shift of 22 px at pitch 40 measures exactly 55 %, the value the threshold is set to next.
  ErrorThresholds t;
  t.maxInterCentralDist = 55.0f;
  setErrorThresholds(t);
  EXPECT_FALSE(processPoints(image, m, shifted).isError());
  // Lowers the threshold by one float step, so the unchanged measure of 55 now lies just above it.
  t.maxInterCentralDist = std::nextafter(55.0f, 0.0f);
  setErrorThresholds(t);
  EXPECT_EQ(processPoints(image, m, shifted).getErrorCode(), LENS_GRID_OFF_CENTER);
}

TEST(ProcessPoints, ASingleRowIsRejectedNotMeasured) {
  Gray8bit image;
  image.setSize(481, 361);
  GridPointTable row;
  // One row gives no vertical spacing to measure, so the table must be refused before the first
  // measure is written.
  for (int gx = -2; gx <= 2; ++gx) enginetest::append(row, GridPoint{gx, 0, DVector2(240 + 40 * gx, 180), DVector2(-1, -1)});
  float m[4] = {-1, -1, -1, -1};
  EXPECT_EQ(processPoints(image, m, row).getErrorCode(), LENS_UNDETECTED_INTERSECTIONS);
  EXPECT_EQ(m[0], -1.0f);
}

TEST(FitLine, LeastSquaresAndTheDegenerateCases) {
  const double xs[] = {-1, 0, 1, 2}, ys[] = {1, 3, 5, 7};
  double intercept = -9, slope = -9;
  // The points lie on y = 2x + 3. The sums are 2 for x, 16 for y, 18 for xy and 6 for xx, so the
  // slope is (4 * 18 - 2 * 16) / (4 * 6 - 2 * 2) = 2 and the intercept (16 - 2 * 2) / 4 = 3.
  fitLine(xs, ys, 4, intercept, slope);
  EXPECT_NEAR(intercept, 3.0, 1e-12);
  EXPECT_NEAR(slope, 2.0, 1e-12);
  const double same[] = {2, 2, 2};
  // Equal x values leave the slope undefined. The expected result is slope 0 with the first y, 1,
  // as intercept, not the mean of 1, 3 and 5.
  fitLine(same, ys, 3, intercept, slope);
  EXPECT_EQ(slope, 0.0);
  EXPECT_EQ(intercept, 1.0);
  // With no points both outputs must still be written; the intercept holds 1 from the call before.
  fitLine(xs, ys, 0, intercept, slope);
  EXPECT_EQ(intercept, 0.0);
  EXPECT_EQ(slope, 0.0);
}

}  // namespace
