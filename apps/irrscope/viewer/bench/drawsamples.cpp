// Frames of a 10^6-sample map (IRRSCOPE_BENCH_MAP, made by qlcachetool) through the software
// rasterizer, on the calling thread and split over the drawing workers (QUILON_NUM_THREADS), and
// through the OpenGL rasterizer on Mesa's llvmpipe (LP_NUM_THREADS) offscreen: immediate mode,
// a display-list compile frame and replay frames. Each reports the median of 20 frames after 3
// warm-up frames, without presenting, as frames per second. bench/drawing.sh runs the set.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "qutils/threadmanager.h"
#include "store/irradiancemap.h"
#include "viewer/drawsamples.h"
#include "viewer/gldispatch.h"
#include "viewer/rasterizergl.h"
#include "viewer/rasterizersw.h"
#include "viewer/viewerstate.h"

namespace {

using QUtils::IrradianceMap;
using QUtils::IrradSample;

struct BoundsCb : QUtils::EnumIrradianceSamplesCallback {
  float lo[3] = {1e20f, 1e20f, 1e20f}, hi[3] = {-1e20f, -1e20f, -1e20f};
  int enumSample(IrradSample* s) override {
    for (int i = 0; i < 3; ++i) {
      lo[i] = std::min(lo[i], s->position[i]);
      hi[i] = std::max(hi[i], s->position[i]);
    }
    return 1;
  }
};

// The map of IRRSCOPE_BENCH_MAP, loaded once; null when unset or unreadable.
IrradianceMap* benchMap() {
  static IrradianceMap* map = [] {
    const char* file = std::getenv("IRRSCOPE_BENCH_MAP");
    if (!file) return static_cast<IrradianceMap*>(nullptr);
    IrradianceMap* m = QUtils::newIrradianceMap();
    if (m->loadFromFile(file, 0, 0.0f) != 0) {
      QUtils::deleteIrradianceMap(m);
      return static_cast<IrradianceMap*>(nullptr);
    }
    m->setParams(*m->getParams());
    return m;
  }();
  return map;
}

// The whole map in view from the front and above, as the viewer fits it.
void fitView(QUtils::PinholeCamera& camera, IrradianceMap* map, int w, int h, float& far) {
  BoundsCb b;
  map->enumSamples(0, &b);
  float c[3], d = 0.0f;
  for (int i = 0; i < 3; ++i) {
    c[i] = 0.5f * (b.lo[i] + b.hi[i]);
    d += (b.hi[i] - b.lo[i]) * (b.hi[i] - b.lo[i]);
  }
  d = std::sqrt(d);
  const float eye[3] = {c[0] + 0.3f * d, c[1] - 0.9f * d, c[2] + 0.5f * d}, up[3] = {0, 0, 1};
  camera.width = float(w);
  camera.height = float(h);
  camera.aperture = 0.0f;
  camera.focusDistance = 1.0f;
  camera.fov = 0.7853982f;
  camera.scaleX = 2.0f * std::tan(camera.fov / 2.0f) / camera.width;
  camera.scaleY = -camera.scaleX;
  camera.setView(eye, c, up);
  for (int i = 0; i < 3; ++i) viewerState.eye[i] = eye[i];
  far = 4.0f * d;
}

// Runs frame() 3 times, then 20 timed times, one per benchmark iteration; fps of the median.
template <typename F>
void timeFrames(benchmark::State& state, F frame) {
  for (int i = 0; i < 3; ++i) frame();
  std::vector<double> seconds;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    frame();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    seconds.push_back(s);
  }
  std::sort(seconds.begin(), seconds.end());
  double median = seconds[seconds.size() / 2];
  state.counters["fps"] = 1.0 / median;
  state.counters["median_ms"] = 1e3 * median;
}

void prepare(int quality, QUtils::Rasterizer3D& r) {
  viewerState.rasterizer = &r;
  viewerState.quality = quality;
  viewerState.adaptiveQuality = 0;
  viewerState.useDisplayLists = false;
  viewerState.deleted.release();
  viewerState.brightness = 1.0f;
}

void frameOf(QUtils::Rasterizer3D& r, IrradianceMap* map, unsigned count) {
  const float grey[3] = {0.25f, 0.25f, 0.25f};
  r.setClearColor(grey);
  r.beginFrame();
  viewerState.frustum.fov = viewerState.fieldOfView;
  viewerState.frustum.update(*r.camera, r.farDistance, r.width, r.height);
  r.setDepthTest(true);
  r.setFillMode(1);
  drawIrradianceSamples<0>(map, count);
}

// Args: width, height, quality, threaded.
void BM_Software(benchmark::State& state) {
  IrradianceMap* map = benchMap();
  if (!map) return state.SkipWithError("IRRSCOPE_BENCH_MAP names no map");
  int w = int(state.range(0)), h = int(state.range(1));
  QUtils::PinholeCamera camera;
  QUtils::RasterizerSW sw;
  fitView(camera, map, w, h, sw.farDistance);
  sw.setCamera(&camera);
  sw.resize(w, h, 1);
  prepare(int(state.range(2)), sw);
  viewerState.useOpenGL = false;
  viewerState.multiThreadedSoftware = state.range(3) != 0;
  viewerState.drawThreads = QUtils::newThreadManager();
  unsigned count = unsigned(map->enumSamples(0, nullptr));
  timeFrames(state, [&] { frameOf(sw, map, count); });
  QUtils::deleteThreadManager(viewerState.drawThreads);
  viewerState.drawThreads = nullptr;
  viewerState.rasterizer = nullptr;
}

// Args: width, height, quality, mode (0 immediate, 1 list compile frame, 2 list replay).
void BM_OpenGL(benchmark::State& state) {
  IrradianceMap* map = benchMap();
  if (!map) return state.SkipWithError("IRRSCOPE_BENCH_MAP names no map");
  int w = int(state.range(0)), h = int(state.range(1)), mode = int(state.range(3));
  QUtils::PinholeCamera camera;
  QUtils::RasterizerGL gl;
  gl.resize(w, h, 1);
  if (!gl.holder.context) return state.SkipWithError("no offscreen OpenGL context");
  gl.setViewportSize(w, h);
  fitView(camera, map, w, h, gl.farDistance);
  gl.setCamera(&camera);
  prepare(int(state.range(2)), gl);
  viewerState.useOpenGL = true;
  unsigned count = unsigned(map->enumSamples(0, nullptr));
  GLuint list = 0;
  auto compile = [&] {
    viewerState.useDisplayLists = true;
    if (list) glDeleteLists(list, 1);
    list = glGenLists(1);
    glNewList(list, GL_COMPILE);
    frameOf(gl, map, count);
    glEndList();
    glCallList(list);
  };
  if (mode == 2) compile();
  timeFrames(state, [&] {
    if (mode == 0) {
      frameOf(gl, map, count);
    } else if (mode == 1) {
      compile();
    } else {
      const float grey[3] = {0.25f, 0.25f, 0.25f};
      gl.setClearColor(grey);
      gl.beginFrame();
      glCallList(list);
    }
    glFinish();
  });
  if (list) glDeleteLists(list, 1);
  viewerState.rasterizer = nullptr;
}

void sizes(benchmark::internal::Benchmark* b, int last) {
  for (auto [w, h] : {std::pair{800, 800}, std::pair{800, 600}})
    for (int q : {6, 16})
      for (int m = 0; m <= last; ++m) b->Args({w, h, q, m});
  b->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Software)->Apply([](benchmark::internal::Benchmark* b) { sizes(b, 1); });
BENCHMARK(BM_OpenGL)->Apply([](benchmark::internal::Benchmark* b) { sizes(b, 2); });

}  // namespace
