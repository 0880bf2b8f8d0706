/*
 * Tests the check on line directions, a fit that fails, and the whole path from a bent picture to
 * a fitted distortion model. In the last, ImageMagick draws bent bars, the picture is loaded and
 * its gradient prepared, strokes trace one side of each bar, and the fit turns the traces into
 * parameters. Mapping the traced points through those parameters must then make them straight.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "app/manual/edgetools.h"
#include "app/manual/gradient.h"
#include "app/manual/manualfit.h"
#include "lensengine/distortionmodel.h"
#include "manualfixtures.h"
#include "qutils/image/loaders.h"

namespace {

// Sets only the direction and the valid flag, which is enough for checkManualLines; such a line
// has no points and no record.
TracedLine lineWithDirection(float dx, float dy, bool valid = true) {
  TracedLine line;
  line.direction = {dx, dy};
  line.valid = valid;
  return line;
}

TEST(ManualFit, LineCheck) {
  // The cosine of 80 degrees is about 0.17, so a pair need not be exactly perpendicular to pass.
  const float c80 = std::cos(80.0f * 3.14159265f / 180.0f), s80 = std::sin(80.0f * 3.14159265f / 180.0f);
  const struct {
    const char* name;
    std::vector<TracedLine> lines;
    ManualLineCheck want;
  } cases[] = {
      {"none", {}, ManualLineCheck::NoLines},
      {"only removed", {lineWithDirection(1, 0, false)}, ManualLineCheck::NoLines},
      {"parallel", {lineWithDirection(1, 0), lineWithDirection(-1, 0)}, ManualLineCheck::NoPerpendicularPair},
      {"80 degrees", {lineWithDirection(1, 0), lineWithDirection(c80, s80)}, ManualLineCheck::Ready},
      {"perpendicular one removed", {lineWithDirection(1, 0), lineWithDirection(0, 1, false)},
       ManualLineCheck::NoPerpendicularPair},
  };
  for (const auto& c : cases) {
    ManualAnalysisRecord record;
    record.lines.setCount(int(c.lines.size()));
    for (size_t i = 0; i < c.lines.size(); ++i) record.lines[int(i)] = c.lines[i];
    EXPECT_EQ(checkManualLines(record), c.want) << c.name;
  }
}

TEST(ManualFit, AFailingFitStoresNothing) {
  // A traced point that is not a number makes the fit's error not finite: the entry stays as it was.
  ManualAnalysisRecord record;
  record.width = 1600;
  record.height = 1200;
  record.lines.setCount(1);
  TracedLine& line = record.lines[0];
  // A default-made line is tied to no record, so the test links it by hand.
  line.record = &record;
  const Point2f points[] = {{100, 50}, {NAN, NAN}, {130, 50}, {160, 50}, {190, 50}};
  line.tracedPoints.setCount(5);
  line.pointFlags.setCount(5);
  for (int i = 0; i < 5; ++i) {
    line.tracedPoints[i] = points[i];
    line.pointFlags[i] = 1;
  }
  CalibrationEntry entry;
  // A recognisable value: if the failing fit wrote its parameters, 0.25 would be gone.
  entry.params.k1 = 0.25;
  QUtils::ErrorChain error = fitManualAnalysis(record, 1600, 1200, entry);
  ASSERT_TRUE(error.isError());
  EXPECT_EQ(entry.params.k1, 0.25);
  EXPECT_EQ(entry.flags, 0);
}

// Residual of the points from their total-least-squares line, root mean square, in pixels.
double rmsFromLine(const std::vector<QUtils::DVector2>& pts) {
  double mx = 0, my = 0;
  for (const auto& p : pts) mx += p.x, my += p.y;
  mx /= pts.size();
  my /= pts.size();
  double sxx = 0, syy = 0, sxy = 0;
  for (const auto& p : pts) sxx += (p.x - mx) * (p.x - mx), syy += (p.y - my) * (p.y - my), sxy += (p.x - mx) * (p.y - my);
  // Half this angle is the direction of greatest spread. It also works for upright lines: with sxx
  // and sxy 0 it gives 90 degrees, and the distance is then measured along x.
  const double angle = 0.5 * std::atan2(2 * sxy, sxx - syy);
  const double nx = -std::sin(angle), ny = std::cos(angle);
  double sum = 0;
  for (const auto& p : pts) {
    const double d = (p.x - mx) * nx + (p.y - my) * ny;
    sum += d * d;
  }
  return std::sqrt(sum / pts.size());
}

// The parameter is the list of four coefficients given to ImageMagick's Barrel distortion.
class Straightening : public ::testing::TestWithParam<const char*> {};

TEST_P(Straightening, TheFittedModelStraightensBentBars) {
  if (std::system("convert -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick is not installed";
  // The process id keeps test processes running at the same time out of each other's files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("manualfit-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "bars.png").string();
  // Two horizontal and two vertical bars that do not meet, bent by the barrel distortion.
  const std::string command = std::string("convert -size 1600x1200 xc:white -fill black ") +
                              "-draw 'rectangle 300,150 1300,180' -draw 'rectangle 300,1020 1300,1050' "
                              "-draw 'rectangle 150,260 180,940' -draw 'rectangle 1420,260 1450,940' "
                              "-distort Barrel '" + GetParam() + "' " + file;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  ManualScene scene(1, 1, [](int, int) { return false; });
  ASSERT_FALSE(LoadImageFileSimple(file.c_str(), &scene.photo, nullptr).isError());
  auto kernel = makeSmoothingKernel();
  ASSERT_TRUE(prepareGradient(scene.photo, scene.gradient, kernel.get()));
  ManualPanelModel& model = *scene.model;
  model.setImages(&scene.photo, &scene.gradient);
  model.fitInto(1600, 1200);

  // Each bar stroked near its middle along one side; the press snaps onto the side's edge.
  const struct {
    Point2f from, to;
  } strokes[] = {{{760, 150}, {860, 150}}, {{760, 1050}, {860, 1050}}, {{150, 560}, {150, 660}}, {{1450, 560}, {1450, 660}}};
  for (const auto& s : strokes) {
    SelectorStroke stroke;
    Point2f from = s.from, to = s.to;
    // The bend moves the middle of a side by a few pixels: find the edge along the normal.
    ASSERT_TRUE(stroke.press(model, from)) << from.x << "," << from.y;
    const Point2f start = stroke.start;
    // Moves the release by as much as the snap moved the press. If (760, 150) snaps to (758, 146),
    // the release goes from (860, 150) to (858, 146), so the stroke keeps its direction and its
    // 100 pixels, above the 35 pixel limit.
    to.x += start.x - from.x;
    to.y += start.y - from.y;
    ASSERT_TRUE(stroke.release(model, to)) << to.x << "," << to.y;
  }
  ASSERT_EQ(model.record.lines.count, 4);

  CalibrationEntry entry;
  // The file name and focal length are set beforehand to show that the fit leaves them alone.
  std::snprintf(entry.photoFile, sizeof entry.photoFile, "%s", "bars.png");
  entry.focalLength = 35.0f;
  ASSERT_FALSE(fitManualAnalysis(model.record, 1600, 1200, entry).isError());
  EXPECT_EQ(entry.flags & 3, 3);
  // Compared exactly, since these are expected at fixed values and not as results of the fit.
  EXPECT_EQ(entry.params.k0, 1.0);
  EXPECT_EQ(entry.params.squeeze, 1.0);
  EXPECT_EQ(entry.params.lambda_x, 0.0);
  EXPECT_EQ(entry.params.lambda_y, 0.0);
  EXPECT_STREQ(entry.photoFile, "bars.png");
  EXPECT_EQ(entry.focalLength, 35.0f);

  // Half the diagonal, 1000 pixels here, is the unit: the corner (1600, 1200) becomes (0.8, 0.6),
  // at distance 1 from the centre.
  const double s = std::sqrt(1600.0 * 1600.0 + 1200.0 * 1200.0) * 0.5;
  for (int i = 0; i < 4; ++i) {
    const TracedLine& line = model.record.lines[i];
    std::vector<QUtils::DVector2> before, after;
    for (int k = 0; k < line.tracedPoints.count; ++k) {
      const QUtils::DVector2 p((line.tracedPoints[k].x - 800) / s, (line.tracedPoints[k].y - 600) / s);
      const QUtils::DVector2 m = QUtils::MeasuredCameraDistortion::mapNormalized(p, entry.params);
      before.emplace_back(line.tracedPoints[k].x, line.tracedPoints[k].y);
      after.emplace_back(m.x * s + 800, m.y * s + 600);
    }
    // Without a visible bend beforehand, the straightness check below would prove nothing.
    EXPECT_GT(rmsFromLine(before), 1.0) << "line " << i << " is not bent";
    EXPECT_LT(rmsFromLine(after), 0.5) << "line " << i;
  }
  // Barrel (positive C) bows the bars outward; undoing it takes a positive k1.
  const bool barrel = GetParam()[4] != '-';
  EXPECT_EQ(entry.params.k1 > 0, barrel) << entry.params.k1;
  // Not reached when an ASSERT above fails, so the folder then stays on disk.
  std::filesystem::remove_all(dir);
}

// The coefficients of each set add up to 1, so the distortion leaves points at radius 1 in place.
INSTANTIATE_TEST_SUITE_P(Bends, Straightening, ::testing::Values("0 0 0.08 0.92", "0 0 -0.06 1.06"));

}  // namespace
