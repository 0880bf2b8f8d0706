// The camera block that make-map --camera writes, as the viewer places it: every sample lies on
// the 800 x 600 canvas, seen from outside the samples' bounding box.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "caches.h"
#include "store/irradiancemap.h"
#include "viewer/canvas.h"
#include "viewer/filecommands.h"
#include "viewer/viewerstate.h"

namespace {

// Writes maps with a camera block, loads each one through the viewer's file command and projects
// the samples with the camera the viewer then holds. Everything passes through the global
// viewerState, so loading, rebuilding the pointers and fitting the view come before the checks on
// it.
struct QuietUi final : FileCommandsUi {
  void showMessage(const std::string& text, const std::string&) override { ADD_FAILURE() << text; }
  void enableFromFile(bool enabled) override { fromFile = enabled; }
  void setTitle(const std::string&) override {}
  bool fromFile = false;
};

// Counts the samples visited and those that the current camera puts off the canvas.
class OnCanvas final : public QUtils::EnumIrradianceSamplesCallback {
 public:
  int enumSample(QUtils::IrradSample* s) override {
    const double p[3] = {s->position[0], s->position[1], s->position[2]};
    float x = 0, y = 0;
    const bool front = viewerState.camera.mapToScreen(p, x, y, 0.0f, 0.0f);
    // The canvas is half open: on a width of 800, x = 799.5 is inside and x = 800 is outside. A
    // sample that mapToScreen refuses counts as outside too.
    if (!front || x < 0 || y < 0 || x >= float(viewerState.canvasWidth) || y >= float(viewerState.canvasHeight))
      ++outside;
    ++count;
    return 1;
  }
  int count = 0, outside = 0;
};

TEST(CameraBlock, FramesTheSamples) {
  char pattern[] = "/tmp/qlcachetoolXXXXXX";
  const std::string dir = mkdtemp(pattern);
  struct Case {
    int samples;
    unsigned seed;
  } cases[] = {{2000, 1}, {300, 5}, {12, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    CacheRequest request;
    request.samples = c.samples;
    request.seed = c.seed;
    request.camera = true;
    const std::string path = dir + "/camera.qlmap";
    std::string error;
    ASSERT_EQ(writeMapFile(path.c_str(), request, error), 0) << error;

    ViewerState& v = viewerState;
    // loadViewerFile gets no path, so the name has to be in the state before the call.
    v.fileName = path;
    QuietUi ui;
    ASSERT_TRUE(loadViewerFile(ui));
    EXPECT_TRUE(ui.fromFile);
    rebuildSamplePointers();
    fitView();
    for (int k = 0; k < 3; ++k) EXPECT_LT(v.sceneMin[k], v.sceneMax[k]);
    bool inside = true;
    // One axis beyond the box is enough to clear `inside`.
    for (int k = 0; k < 3; ++k) inside = inside && v.eye[k] >= v.sceneMin[k] && v.eye[k] <= v.sceneMax[k];
    EXPECT_FALSE(inside) << "the camera sits inside the samples' box";
    OnCanvas check;
    v.irradianceMap->enumSamples(0, &check);
    // Without this count, an enumeration that visited nothing would pass the next check.
    EXPECT_EQ(check.count, c.samples);
    EXPECT_EQ(check.outside, 0);
  }
  const std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
