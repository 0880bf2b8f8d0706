// The viewer on a 10^6-sample map (IRRSCOPE_BENCH_MAP, made by qlcachetool): the build with the
// viewer's parameters that start-up runs, and paints of the shown main window's OpenGL canvas
// with display lists (the compile frame and replays) beside replays of the same list offscreen
// (EGL), 800 x 600. Needs an X display; bench/canvas.sh runs it under Xvfb beside the start-up time.
#include <benchmark/benchmark.h>

#include <GL/gl.h>

#include <wx/app.h>
#include <wx/init.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "viewer/canvas.h"
#include "viewer/filecommands.h"
#include "viewer/mainwindow.h"
#include "viewer/rasterizergl.h"
#include "viewer/viewerstate.h"

namespace {

class BenchApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

IrrscopeMainWindow* window = nullptr;

template <typename F>
void timed(benchmark::State& state, F frame) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    frame();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

void BM_Build(benchmark::State& state) {
  timed(state, [] { buildWithViewParams(*viewerState.irradianceMap); });
}

// What the paint handler does, finished.
void paint() {
  window->canvas->makeCurrent();
  window->canvas->drawScene();
  glFinish();
}

// Arg 0: the compile frame (lists dropped first); 1: replays.
void BM_CanvasPaint(benchmark::State& state) {
  viewerState.useDisplayLists = true;
  paint();
  timed(state, [&] {
    if (state.range(0) == 0) {
      window->canvas->makeCurrent();
      dropSampleDisplayLists();
    }
    paint();
  });
}

void BM_OffscreenReplay(benchmark::State& state) {
  ViewerState& v = viewerState;
  window->canvas->makeCurrent();
  dropSampleDisplayLists();
  QUtils::Rasterizer3D* shown = v.rasterizer;
  {
    QUtils::RasterizerGL gl;
    gl.setCamera(&v.camera);
    gl.resize(v.canvasWidth, v.canvasHeight, 1);
    gl.setViewportSize(v.canvasWidth, v.canvasHeight);
    gl.farDistance = shown->farDistance;
    v.rasterizer = &gl;
    v.useDisplayLists = true;
    drawSceneFrame();  // compiles in this context
    glFinish();
    timed(state, [] {
      drawSceneFrame();
      glFinish();
    });
    glDeleteLists(v.sampleLists[0], 1);
    v.sampleLists[0] = 0;
  }
  v.rasterizer = shown;
}

}  // namespace

BENCHMARK(BM_Build)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanvasPaint)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OffscreenReplay)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  setenv("GDK_BACKEND", "x11", 1);
  const char* file = std::getenv("IRRSCOPE_BENCH_MAP");
  if (!file || !std::getenv("DISPLAY")) {
    std::fprintf(stderr, "canvaspaint: needs IRRSCOPE_BENCH_MAP and an X display\n");
    return 1;
  }
  ViewerState& v = viewerState;
  v.irradianceMap = QUtils::newIrradianceMap();
  if (v.irradianceMap->loadFromFile(file, 0, 0.0f) != 0) {
    std::fprintf(stderr, "canvaspaint: %s does not load\n", file);
    return 1;
  }
  QUtils::initIrradianceMapParams(v.viewParams);
  v.viewParams.interpSamples = 20;
  v.viewParams.searchMode = 2;
  v.viewParams.option32 = 0;
  wxApp::SetInstance(new BenchApp);
  if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) return 1;
  window = new IrrscopeMainWindow("Irradiance map viewer");
  buildWithViewParams(*v.irradianceMap);
  initBrightness();
  rebuildSamplePointers();
  resizeSampleBitArrays();
  fitView();
  window->Show();
  while (!window->canvas->IsShownOnScreen() || v.resizePending) {
    wxTheApp->Yield(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  window->canvas->makeCurrent();
  dropSampleDisplayLists();
  window->Destroy();
  wxTheApp->ProcessIdle();
  wxEntryCleanup();
  return 0;
}
