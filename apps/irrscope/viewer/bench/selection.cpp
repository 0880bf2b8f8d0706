// Selecting rectangles of 10 x 10 and 400 x 300 pixels on an 800 x 600 view of a 10^6-sample map
// (IRRSCOPE_BENCH_MAP, made by qlcachetool): the software read-back against a software display
// frame of the same view, the OpenGL read-back and OpenGL's selection mode on Mesa offscreen.
// Single-threaded software drawing. bench/selection.sh runs the set.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "store/irradiancemap.h"
#include "viewer/canvas.h"
#include "viewer/filecommands.h"
#include "viewer/rasterizergl.h"
#include "viewer/rasterizersw.h"
#include "viewer/selection.h"
#include "viewer/viewerstate.h"

namespace {

constexpr int kWidth = 800, kHeight = 600;

class QuietUi final : public FileCommandsUi {
 public:
  void showMessage(const std::string&, const std::string&) override {}
  void enableFromFile(bool) override {}
  void setTitle(const std::string&) override {}
};

// The map of IRRSCOPE_BENCH_MAP in the viewer's state, fitted to the view; false without one.
bool loadScene() {
  static const bool loaded = [] {
    const char* file = std::getenv("IRRSCOPE_BENCH_MAP");
    if (!file) return false;
    ViewerState& v = viewerState;
    QUtils::initIrradianceMapParams(v.viewParams);
    v.viewParams.interpSamples = 20;
    v.viewParams.searchMode = 2;
    v.viewParams.option32 = 0;
    v.fileName = file;
    v.irradianceMap = QUtils::newIrradianceMap();
    QuietUi ui;
    if (!loadViewerFile(ui)) return false;
    rebuildSamplePointers();
    resizeSampleBitArrays();
    v.canvasWidth = kWidth;
    v.canvasHeight = kHeight;
    v.multiThreadedSoftware = false;
    return true;
  }();
  return loaded;
}

QUtils::RasterizerSW* software() {
  static auto* sw = [] {
    auto* r = new QUtils::RasterizerSW;
    r->resize(kWidth, kHeight, 1);
    return r;
  }();
  return sw;
}

QUtils::RasterizerGL* openGL() {
  static auto* gl = [] {
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    auto* r = new QUtils::RasterizerGL;
    r->resize(kWidth, kHeight, 1);
    r->setViewportSize(kWidth, kHeight);
    return r;
  }();
  return gl->holder.context ? gl : nullptr;
}

// Makes r the viewer's rasterizer on the fitted view; false when the scene or r is missing.
bool use(QUtils::Rasterizer3D* r, bool openGL, int depthMode) {
  if (!r || !loadScene()) return false;
  ViewerState& v = viewerState;
  v.rasterizer = r;
  v.useOpenGL = openGL;
  v.depthMode = depthMode;
  r->setCamera(&v.camera);
  fitView();
  return true;
}

void selectCentre(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const int x0 = (kWidth - w) / 2, y0 = (kHeight - h) / 2;
  for (auto _ : state) {
    viewerState.selection.clearAll();
    selectViewRegion(x0, y0, x0 + w - 1, y0 + h - 1);
  }
  state.counters["selected"] = viewerState.selection.countSet();
}

void BM_SoftwareFrame(benchmark::State& state) {
  if (!use(software(), false, 0)) return state.SkipWithError("IRRSCOPE_BENCH_MAP is not set or not readable");
  for (auto _ : state) drawSceneFrame();
}

void BM_SoftwareReadBack(benchmark::State& state) {
  if (!use(software(), false, 0)) return state.SkipWithError("IRRSCOPE_BENCH_MAP is not set or not readable");
  selectCentre(state);
}

void BM_OpenGLReadBack(benchmark::State& state) {
  if (!use(openGL(), true, 0)) return state.SkipWithError("no map or no offscreen OpenGL context");
  selectCentre(state);
}

void BM_OpenGLSelectMode(benchmark::State& state) {
  if (!use(openGL(), true, 2)) return state.SkipWithError("no map or no offscreen OpenGL context");
  selectCentre(state);
}

}  // namespace

BENCHMARK(BM_SoftwareFrame)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_SoftwareReadBack)->Args({10, 10})->Args({400, 300})->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenGLReadBack)->Args({10, 10})->Args({400, 300})->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_OpenGLSelectMode)->Args({10, 10})->Args({400, 300})->Unit(benchmark::kMillisecond)->Iterations(2);
