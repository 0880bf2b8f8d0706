// How many samples one selection rectangle takes on a freshly opened file, without a window:
//   irrscope_selectcount FILE visible|specified|full gl|sw WIDTH HEIGHT X0 Y0 X1 Y1
// The view is the one the window opens with on a WIDTH x HEIGHT canvas.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "viewer/canvas.h"
#include "viewer/filecommands.h"
#include "viewer/rasterizergl.h"
#include "viewer/rasterizersw.h"
#include "viewer/selection.h"
#include "viewer/viewerstate.h"

namespace {

// Answers for the window when there is none. Messages go to stderr, so stdout carries just the two
// result numbers, and questions about saving are declined so that nothing is written.
class QuietUi final : public FileCommandsUi {
 public:
  void showMessage(const std::string& text, const std::string&) override { std::fprintf(stderr, "%s\n", text.c_str()); }
  void enableFromFile(bool) override {}
  void setTitle(const std::string&) override {}
  SaveAnswer askSave(const std::string&, const std::string&) override { return SaveAnswer::kCancel; }
  bool saveAs() override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 10) {
    std::fprintf(stderr, "usage: %s FILE visible|specified|full gl|sw WIDTH HEIGHT X0 Y0 X1 Y1\n", argv[0]);
    return 2;
  }
  std::setlocale(LC_NUMERIC, "C");
  // The final 0 keeps a value already set in the environment. This has to come before the OpenGL
  // context is created.
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  ViewerState& v = viewerState;
  QUtils::initIrradianceMapParams(v.viewParams);
  v.viewParams.interpSamples = 20;
  v.viewParams.searchMode = 2;
  v.viewParams.option32 = 0;
  v.fileName = argv[1];
  const std::string mode = argv[2];
  // An unknown mode falls back to visible, just as any renderer name other than gl selects the
  // software one.
  v.depthMode = mode == "full" ? 2 : mode == "specified" ? 1 : 0;
  v.useOpenGL = std::strcmp(argv[3], "gl") == 0;
  int n[6];
  for (int i = 0; i < 6; ++i) n[i] = std::atoi(argv[4 + i]);
  v.canvasWidth = n[0];
  v.canvasHeight = n[1];

  QUtils::RasterizerGL* gl = nullptr;
  if (v.useOpenGL) {
    gl = new QUtils::RasterizerGL;
    gl->resize(n[0], n[1], 1);
    // Without a context there is nothing to draw or read depth with, so the run ends with status
    // 1; wrong usage gives 2.
    if (!gl->holder.context) {
      std::fprintf(stderr, "no offscreen OpenGL context\n");
      return 1;
    }
    gl->setViewportSize(n[0], n[1]);
    v.rasterizer = gl;
  } else {
    auto* sw = new QUtils::RasterizerSW;
    sw->resize(n[0], n[1], 1);
    v.rasterizer = sw;
  }
  v.rasterizer->setCamera(&v.camera);
  QuietUi ui;
  v.irradianceMap = QUtils::newIrradianceMap();
  if (!loadViewerFile(ui)) return 1;
  if (!v.lightCache) rebuildSamplePointers();
  // The bit arrays need the sample count, known only after loading, and must fit it before the
  // selection sets bits. The view is fitted first because the rectangle is in canvas pixels.
  resizeSampleBitArrays();
  fitView();
  selectViewRegion(n[2], n[3], n[4], n[5]);
  std::printf("%d %d\n", v.selection.countSet(), int(v.sampleCount));
  return 0;
}
