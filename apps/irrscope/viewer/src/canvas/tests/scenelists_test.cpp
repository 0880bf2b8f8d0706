// The samples' display lists on an offscreen OpenGL context: compiled by the first frame, replayed
// by the next ones without drawing the samples, never with adaptive quality.
#include <gtest/gtest.h>

#include <GL/gl.h>

#include <vector>

#include "../../draw/tests/discscene.h"
#include "viewer/canvas.h"
#include "viewer/canvasextras.h"
#include "viewer/filecommands.h"
#include "viewer/gldispatch.h"
#include "viewer/rasterizergl.h"
#include "viewer/viewerstate.h"

namespace {

int begins = 0;

class SceneLists : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { disctest::useSoftwareGL(); }
  void SetUp() override {
    ViewerState& v = viewerState;
    v.irradianceMap = disctest::makeDiscMap(150);
    v.lightCache = nullptr;
    v.useOpenGL = true;
    v.useDisplayLists = true;
    v.adaptiveQuality = 0;
    v.quality = 10;
    v.brightness = 1.0f;
    v.multiThreadedSoftware = false;
    v.selectionChanged = false;
    v.showAxis = false;
    v.depthMode = 0;
    v.canvasWidth = v.canvasHeight = kSize;
    gl.setCamera(&v.camera);
    gl.resize(kSize, kSize, 1);
    ASSERT_NE(gl.holder.context, nullptr);
    gl.setViewportSize(kSize, kSize);
    v.rasterizer = &gl;
    rebuildSamplePointers();
    fitView();
    QUtils::gl.Begin = [](GLenum mode) {
      ++begins;
      QUtils::glLibraryDispatch().Begin(mode);
    };
  }
  void TearDown() override {
    ViewerState& v = viewerState;
    QUtils::gl = QUtils::glLibraryDispatch();
    dropSampleDisplayLists();
    v.rasterizer = nullptr;
    v.irradianceMap->clear();
    QUtils::deleteIrradianceMap(v.irradianceMap);
    v.irradianceMap = nullptr;
    delete[] v.samplePointers;
    v.samplePointers = nullptr;
    v.useDisplayLists = false;
    v.adaptiveQuality = 0;
    v.brightness = 1.0f;
  }
  // One frame as the paint handler draws it; the polygons begun go to begins.
  std::vector<uint32_t> frame() {
    begins = 0;
    drawSceneFrame();
    gl.present(nullptr);
    return gl.holder.frame;
  }
  static constexpr int kSize = 160;
  QUtils::RasterizerGL gl;
};

TEST_F(SceneLists, FirstFrameCompilesLaterFramesOnlyReplay) {
  ViewerState& v = viewerState;
  const std::vector<uint32_t> first = frame();
  EXPECT_GT(begins, 100);
  const unsigned name = v.sampleLists[0];
  ASSERT_NE(name, 0u);
  EXPECT_TRUE(glIsList(name));
  EXPECT_EQ(v.sampleLists[1], 0u);
  // The compiled frame is shown too: samples on the background of the corner.
  int covered = 0;
  for (uint32_t p : first) covered += p != first[0];
  EXPECT_GT(covered, 500);

  const std::vector<uint32_t> second = frame();
  EXPECT_EQ(begins, 0);
  EXPECT_EQ(v.sampleLists[0], name);
  EXPECT_EQ(second, first);
}

// A change that keeps the lists (the brightness key) shows only once they are dropped.
TEST_F(SceneLists, BrightnessShowsOnceTheListsDrop) {
  ViewerState& v = viewerState;
  const std::vector<uint32_t> bright = frame();
  v.brightness = 0.25f;
  EXPECT_EQ(frame(), bright);
  dropSampleDisplayLists();
  EXPECT_EQ(v.sampleLists[0], 0u);
  const std::vector<uint32_t> dark = frame();
  EXPECT_GT(begins, 100);
  EXPECT_NE(dark, bright);
  EXPECT_NE(v.sampleLists[0], 0u);
}

TEST_F(SceneLists, DirectDrawingWithoutLists) {
  ViewerState& v = viewerState;
  struct Case {
    int adaptive;
    bool lists;
  };
  for (Case c : {Case{1, true}, Case{0, false}}) {
    SCOPED_TRACE(c.adaptive);
    v.adaptiveQuality = c.adaptive;
    v.useDisplayLists = c.lists;
    for (int i = 0; i < 2; ++i) {
      frame();
      EXPECT_GT(begins, 100);
      EXPECT_EQ(v.sampleLists[0], 0u);
    }
  }
}

// The older frame drawer: the pick pass's list only when selecting in the visible mode.
TEST_F(SceneLists, OlderFrameDrawerChoosesThePassList) {
  ViewerState& v = viewerState;
  drawSceneForPass(true);
  EXPECT_EQ(v.sampleLists[0], 0u);
  EXPECT_NE(v.sampleLists[1], 0u);
  dropSampleDisplayLists();
  v.depthMode = 1;
  drawSceneForPass(true);
  EXPECT_NE(v.sampleLists[0], 0u);
  EXPECT_EQ(v.sampleLists[1], 0u);
  begins = 0;
  drawSceneForPass(false);
  EXPECT_EQ(begins, 0);
}

}  // namespace
