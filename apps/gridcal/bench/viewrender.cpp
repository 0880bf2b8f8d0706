// A viewer redraw (renderView) of a 6000 x 4000 grey or float picture fitted into an 800 x 600
// or 1920 x 1080 canvas, plain or with 2,000 grid points in grid or edge mode, against wxImage's
// nearest-neighbour Scale of the same picture to the canvas size. The float picture is drawn
// from its 8-bit copy as the viewer does (and without it); the copy's making and the wxImage to
// wxBitmap step of the canvas buffer are timed apart (the latter needs a display). One thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/init.h>

#include "app/view/renderview.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/gray8bit.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000;

const Gray8bit& greyPicture() {
  static Gray8bit* g = [] {
    auto* p = new Gray8bit;
    p->setSize(kWidth, kHeight);
    if (!p->allocate()) {
      std::fprintf(stderr, "viewrender: no memory for the grey picture\n");
      std::exit(1);
    }
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) p->data[size_t(y) * kWidth + x] = uint8_t((x ^ y) * 7);
    return p;
  }();
  return *g;
}

FPImage& floatPicture() {
  static FPImage* f = [] {
    auto* p = new FPImage;
    if (!p->resize(kWidth, kHeight)) {
      std::fprintf(stderr, "viewrender: no memory for the float picture\n");
      std::exit(1);
    }
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) p->setPixel(x, y, x / float(kWidth), y / float(kHeight), 0.5f, 1.0f);
    return p;
  }();
  return *f;
}

const wxImage& rgbPicture() {
  static wxImage* image = [] {
    auto* i = new wxImage(kWidth, kHeight, false);
    const Gray8bit& g = greyPicture();
    unsigned char* d = i->GetData();
    for (size_t n = 0; n < size_t(kWidth) * kHeight; ++n) d[3 * n] = d[3 * n + 1] = d[3 * n + 2] = g.data[n];
    return i;
  }();
  return *image;
}

// 2,000 points on a 50 x 40 grid over the picture; in edge mode one run per grid row.
const GridPointTable& points(bool edges) {
  static GridPointTable grid, runs;
  GridPointTable& t = edges ? runs : grid;
  if (t.count == 0) {
    for (int gy = 0; gy < 40; ++gy) {
      for (int gx = 0; gx < 50; ++gx) {
        const QUtils::DVector2 p(60 + gx * 117.0, 50 + gy * 97.0);
        t.setCount(t.count + 1);
        t[t.count - 1] = {gx, gy, {p.x + 1.5, p.y - 0.5}, p};
      }
      if (edges) {
        t.setCount(t.count + 1);
        t[t.count - 1] = {0, 0, {-1, -1}, {-1, -1}};
      }
    }
  }
  return t;
}

PictureView fittedView(int canvasWidth, int canvasHeight) {
  PictureView v;
  v.width = kWidth;
  v.height = kHeight;
  v.resize(canvasWidth, canvasHeight);
  return v;
}

const RgbPicture& floatPictureBytes() {
  static RgbPicture* bytes = [] {
    auto* b = new RgbPicture;
    if (!makeRgbPicture(floatPicture(), *b)) {
      std::fprintf(stderr, "viewrender: no memory for the float picture's copy\n");
      std::exit(1);
    }
    return b;
  }();
  return *bytes;
}

bool drewPicture(const RgbBuffer& out) {
  int white = 0;
  for (size_t i = 0; i < size_t(out.width) * out.height * 3; ++i) white += out.data[i] == 255;
  return white < out.width * out.height;
}

// overlay: 0 none, 1 grid mode, 2 edge mode; bytes: a float picture drawn from its 8-bit copy
void render(benchmark::State& state, bool floatPic, int overlay, bool bytes = false) {
  const PictureView view = fittedView(int(state.range(0)), int(state.range(1)));
  ViewScene scene;
  scene.view = &view;
  QUtils::MeasuredCameraDistortion model;
  model.params.k1 = -0.05;
  model.setImageSize(kWidth, kHeight);
  if (floatPic) {
    scene.image = &floatPicture();
    if (bytes) scene.imageBytes = &floatPictureBytes();
  } else {
    scene.grey = &greyPicture();
    if (overlay) {
      scene.points = &points(overlay == 2);
      scene.model = &model;
      scene.edgeMode = overlay == 2;
    }
  }
  RgbBuffer out;
  if (!renderView(scene, out) || !drewPicture(out)) {
    state.SkipWithError("nothing drawn");
    return;
  }
  for (auto _ : state) {
    RgbBuffer buffer;
    renderView(scene, buffer);
    benchmark::DoNotOptimize(buffer.data.get());
  }
}

void BM_RenderGrey(benchmark::State& state) { render(state, false, 0); }
void BM_RenderFloat(benchmark::State& state) { render(state, true, 0, true); }
void BM_RenderFloatWithoutCopy(benchmark::State& state) { render(state, true, 0, false); }
// The viewer's one-time conversion of a float picture to its 8-bit copy.
void BM_MakeRgbPicture(benchmark::State& state) {
  for (auto _ : state) {
    RgbPicture copy;
    makeRgbPicture(floatPicture(), copy);
    benchmark::DoNotOptimize(copy.data.get());
  }
}
void BM_RenderGreyGridPoints(benchmark::State& state) { render(state, false, 1); }
void BM_RenderGreyEdgePoints(benchmark::State& state) { render(state, false, 2); }

void BM_WxImageScaleNearest(benchmark::State& state) {
  const wxImage& picture = rgbPicture();
  for (auto _ : state) {
    wxImage scaled = picture.Scale(int(state.range(0)), int(state.range(1)), wxIMAGE_QUALITY_NEAREST);
    benchmark::DoNotOptimize(scaled.GetData());
  }
}

void BM_BufferToBitmap(benchmark::State& state) {
  static const bool started = [] {
    int argc = 1;
    char name[] = "viewrender";
    char* argv[] = {name, nullptr};
    return wxEntryStart(argc, argv);
  }();
  if (!started) {
    state.SkipWithError("no display for the toolkit");
    return;
  }
  const PictureView view = fittedView(int(state.range(0)), int(state.range(1)));
  ViewScene scene;
  scene.view = &view;
  scene.grey = &greyPicture();
  RgbBuffer out;
  renderView(scene, out);
  for (auto _ : state) {
    wxImage image(out.width, out.height, out.data.get(), true);
    wxBitmap bitmap(image);
    benchmark::DoNotOptimize(bitmap.IsOk());
  }
}

#define CANVASES Args({800, 600})->Args({1920, 1080})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_RenderGrey)->CANVASES;
BENCHMARK(BM_RenderFloat)->CANVASES;
BENCHMARK(BM_RenderFloatWithoutCopy)->CANVASES;
BENCHMARK(BM_MakeRgbPicture)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RenderGreyGridPoints)->CANVASES;
BENCHMARK(BM_RenderGreyEdgePoints)->CANVASES;
BENCHMARK(BM_WxImageScaleNearest)->CANVASES;
BENCHMARK(BM_BufferToBitmap)->CANVASES;

}  // namespace
