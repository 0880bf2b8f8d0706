/*
 * Paints a view into a fresh white buffer from the bottom layer up: grey canvas border, sampled
 * picture, crosses and rings, then the black frame. Placement is worked out once from the view's
 * centre and scale and shared by sampling, overlay and frame, which keeps them aligned. Marks and
 * borders go through the clipping setPixel, while picture rows are written straight to memory.
 * makeRgbPicture prepares a byte copy for faster redraws, and overlayModel sets up the lens model
 * a caller can put in the scene.
 */
#include "app/view/renderview.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "lensengine/edge.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/gray8bit.h"

namespace {

constexpr uint32_t kGrey = 0x7F7F7F, kRed = 0xFF0000, kBlue = 0x0000FF, kBlack = 0;

// The placement of the picture on the canvas: its corner on the canvas, its drawn size and the
// picture position of its corner.
struct Placement {
  int ox = PictureView::kMargin, oy = PictureView::kMargin;
  int vw = 0, vh = 0;
  float x0 = 0.0f, y0 = 0.0f;
};

Placement place(const PictureView& v) {
  Placement p;
  // The picture's size on screen is compared in float first: a huge one would not fit an int.
  auto axis = [&v](float screen, int view, int canvas, float centre, int& o, int& drawn, float& start) {
    drawn = view;
    // True exactly when the truncated screen size exceeds the view. The picture then fills the
    // view from the margin on; otherwise the cast below is bounded by the view size, and the
    // picture is centred.
    if (screen >= view + 1.0f) {
      // The corner lies half a view, in picture pixels, before the centre: centre 150, view 100
      // and scale 1 give 100. It is kept from going below 0.
      start = std::fmax(0.0f, centre - view * v.scale * 0.5f);
    } else {
      drawn = static_cast<int>(screen);
      // A picture drawn 4 wide on a canvas of 14 starts at column 5.
      o = (canvas - drawn) / 2;
    }
  };
  axis(v.width / v.scale, v.viewWidth, v.canvasWidth, v.cx, p.ox, p.vw, p.x0);
  axis(v.height / v.scale, v.viewHeight, v.canvasHeight, v.cy, p.oy, p.vh, p.y0);
  return p;
}

// Picture column (or row) of each screen column, -1 outside the picture; the position is
// accumulated by adding the scale in single precision.
std::vector<int> sampleIndices(int count, float start, float scale, int size) {
  std::vector<int> index(count > 0 ? count : 0);
  float pos = start;
  for (int n = 0; n < count; ++n) {
    const int i = static_cast<int>(pos);
    // The accumulated position can run past the last picture pixel; such a column or row is marked
    // and later skipped, which leaves the white background.
    index[n] = i >= 0 && i < size ? i : -1;
    // Computing start + n * scale instead would round differently and could pick another pixel at
    // some positions.
    pos += scale;
  }
  return index;
}

uint8_t floatToByte(float c) {
  // 0.5 gives 128, and 1.0 gives 256, which is limited to 255. Both range tests come before the
  // cast, because converting a float outside the range of the byte is undefined.
  const float v = c * 256.0f;
  if (!(v > 0.0f)) return 0;  // negative or NaN
  return v >= 255.0f ? 255 : static_cast<uint8_t>(v);
}

void drawPixels(const ViewScene& scene, const Placement& pl, RgbImageRef& out) {
  const PictureView& v = *scene.view;
  // The shown image may be smaller than the picture size (the second image of the large viewer).
  const int w = std::min(v.width, scene.grey ? scene.grey->width : scene.image->getWidth());
  const int h = std::min(v.height, scene.grey ? scene.grey->height : scene.image->getHeight());
  const std::vector<int> cols = sampleIndices(pl.vw, pl.x0, v.scale, w);
  const std::vector<int> rows = sampleIndices(pl.vh, pl.y0, v.scale, h);
  const RgbPicture* bytes = nullptr;
  // The byte copy is used only when its size equals that of the float image, since the indices
  // were limited by the image; otherwise the floats are converted during drawing.
  if (!scene.grey && scene.imageBytes && scene.imageBytes->data && scene.imageBytes->width == scene.image->getWidth() &&
      scene.imageBytes->height == scene.image->getHeight())
    bytes = scene.imageBytes;
  for (int m = 0; m < pl.vh; ++m) {
    const int row = rows[m];
    if (row < 0) continue;
    // No bounds check follows: the placement must keep ox + vw and oy + vh inside the canvas,
    // which holds while the view is the canvas less both margins. dst also advances over skipped
    // columns.
    uint8_t* dst = out.data + (static_cast<size_t>(pl.oy + m) * out.width + pl.ox) * 3;
    if (scene.grey) {
      const uint8_t* src = scene.grey->data + static_cast<size_t>(row) * scene.grey->width;
      for (int n = 0; n < pl.vw; ++n, dst += 3) {
        if (cols[n] < 0) continue;
        dst[0] = dst[1] = dst[2] = src[cols[n]];
      }
    } else if (bytes) {
      const uint8_t* src = bytes->data.get() + static_cast<size_t>(row) * bytes->width * 3;
      for (int n = 0; n < pl.vw; ++n, dst += 3) {
        if (cols[n] < 0) continue;
        const uint8_t* px = src + static_cast<size_t>(cols[n]) * 3;
        dst[0] = px[0];
        dst[1] = px[1];
        dst[2] = px[2];
      }
    } else {
      for (int n = 0; n < pl.vw; ++n, dst += 3) {
        if (cols[n] < 0) continue;
        const float* px = scene.image->getPixel(cols[n], row);
        dst[0] = floatToByte(px[0]);
        dst[1] = floatToByte(px[1]);
        dst[2] = floatToByte(px[2]);
      }
    }
  }
}

// Screen position of a picture coordinate, rounded (cross) or truncated (ring); false when it is
// not a finite number inside [lo, hi).
bool screenPos(double value, bool round, double lo, double hi, int& out) {
  const double s = round ? std::floor(value + 0.5) : std::trunc(value);
  // The negated test also rejects NaN, and it must precede the cast, since a huge value such as
  // 3e9 does not fit an int.
  if (!(s >= lo && s < hi)) return false;
  out = static_cast<int>(s);
  return true;
}

void drawCross(RgbImageRef& out, int x, int y) {
  static const int d[5][2] = {{0, 0}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
  for (const auto& o : d) out.setPixel(x + o[0], y + o[1], kRed);
}

void drawRing(RgbImageRef& out, const Placement& pl, double px, double py, float scale) {
  int X, Y;
  // The ring reaches 3 pixels each way, so its centre may lie up to 3 pixels before the drawn area
  // but must stay 3 short of its end. With x0 = 100 and scale 1, px = 97 gives X = -3 and is
  // drawn; 96 is not.
  if (!screenPos((px - pl.x0) / scale, false, -3, pl.vw - 3, X) ||
      !screenPos((py - pl.y0) / scale, false, -3, pl.vh - 3, Y))
    return;
  static const int d[16][2] = {{-1, -3}, {0, -3}, {1, -3}, {-2, -2}, {2, -2}, {-3, -1}, {3, -1}, {-3, 0},
                               {3, 0},   {-3, 1}, {3, 1},  {-2, 2},  {2, 2},  {-1, 3}, {0, 3},  {1, 3}};
  for (const auto& o : d) out.setPixel(pl.ox + X + o[0], pl.oy + Y + o[1], kBlue);
}

void drawOverlay(const ViewScene& scene, const Placement& pl, RgbImageRef& out) {
  const float s = scene.view->scale;
  // One edge exists from the start, so back() is valid for the first point.
  std::vector<Edge> edges(1);
  const GridPointTable& points = *scene.points;
  for (int i = 0; i < points.count; ++i) {
    const GridPoint& g = points[i];
    // A negative measured x separates two runs of points. Separators in a row leave empty edges,
    // which the fitting loop skips.
    if (g.measured.x < 0) {
      edges.emplace_back();
      continue;
    }
    // Only the measured point goes through the model; the ideal point is drawn as stored.
    const QUtils::DVector2 p = scene.model ? scene.model->photoToCorrected(g.measured) : g.measured;
    edges.back().addPoint(p, false);
    int X, Y;
    if (screenPos((p.x - pl.x0) / s, true, -1, pl.vw - 1, X) && screenPos((p.y - pl.y0) / s, true, -1, pl.vh - 1, Y))
      drawCross(out, pl.ox + X, pl.oy + Y);
    // An ideal x of -1 means the point has no ideal position. In edge mode the rings wait until
    // each run is complete, because the line fit needs all its points.
    if (!scene.edgeMode && g.ideal.x != -1) drawRing(out, pl, g.ideal.x, g.ideal.y, s);
  }
  if (!scene.edgeMode) return;
  for (Edge& e : edges) {
    if (e.points.count < 1) continue;
    e.fit(true);
    const double a = e.slope, b = e.intercept;
    for (int i = 0; i < e.points.count; ++i) {
      const QUtils::DVector2& q = e.points[i];
      // Foot of the perpendicular from q to the line y = a * x + b. For slope 0.5, intercept 90
      // and q = (120, 150), t = (120 + 60 * 0.5) / 1.25 = 120: a point on the line stays where it
      // is.
      const double t = (q.x + (q.y - b) * a) / (1 + a * a);
      drawRing(out, pl, t, a * t + b, s);
    }
  }
}

}  // namespace

bool renderView(const ViewScene& scene, RgbBuffer& out) {
  if (!scene.view || (!scene.grey && !scene.image)) return false;
  const PictureView& v = *scene.view;
  if (v.canvasWidth <= 0 || v.canvasHeight <= 0 || v.viewWidth <= 0 || v.viewHeight <= 0) return false;
  const size_t bytes = static_cast<size_t>(v.canvasWidth) * v.canvasHeight * 3;
  // A failed allocation yields a null pointer instead of an exception, so the function can return
  // false with out unchanged.
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[bytes]);
  if (!data) return false;
  std::memset(data.get(), 255, bytes);
  RgbImageRef ref{data.get(), v.canvasWidth, v.canvasHeight};
  for (int x = 0; x < ref.width; ++x) {
    ref.setPixel(x, 0, kGrey);
    ref.setPixel(x, ref.height - 1, kGrey);
  }
  for (int y = 0; y < ref.height; ++y) {
    ref.setPixel(0, y, kGrey);
    ref.setPixel(ref.width - 1, y, kGrey);
  }
  const bool hasPixels = scene.grey ? scene.grey->data != nullptr : scene.image->hasPixels();
  // fitted() rejects the initial -1 and NaN, isfinite rejects infinity; place divides by the scale
  // and needs both tests.
  if (v.hasPixels() && hasPixels && v.fitted() && std::isfinite(v.scale)) {
    const Placement pl = place(v);
    drawPixels(scene, pl, ref);
    if (scene.grey && scene.points) drawOverlay(scene, pl, ref);
    // Running from -1 to vw inclusive covers the corners. The frame comes after the overlay and
    // therefore hides mark pixels that fall on it.
    for (int l = -1; l <= pl.vw; ++l) {
      ref.setPixel(pl.ox + l, pl.oy - 1, kBlack);
      ref.setPixel(pl.ox + l, pl.oy + pl.vh, kBlack);
    }
    for (int l = -1; l <= pl.vh; ++l) {
      ref.setPixel(pl.ox - 1, pl.oy + l, kBlack);
      ref.setPixel(pl.ox + pl.vw, pl.oy + l, kBlack);
    }
  }
  out.data = std::move(data);
  out.width = v.canvasWidth;
  out.height = v.canvasHeight;
  return true;
}

bool makeRgbPicture(FPImage& image, RgbPicture& out) {
  // Emptied first, so that a failure does not leave an earlier picture's copy behind.
  out = RgbPicture();
  if (!image.hasPixels() || image.getWidth() <= 0 || image.getHeight() <= 0) return false;
  const int w = image.getWidth(), h = image.getHeight();
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[static_cast<size_t>(w) * h * 3]);
  if (!data) return false;
  uint8_t* dst = data.get();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x, dst += 3) {
      // The same conversion as in drawPixels, so drawing from the copy gives the same bytes as
      // drawing from the floats.
      const float* px = image.getPixel(x, y);
      dst[0] = floatToByte(px[0]);
      dst[1] = floatToByte(px[1]);
      dst[2] = floatToByte(px[2]);
    }
  out.data = std::move(data);
  out.width = w;
  out.height = h;
  return true;
}

bool overlayModel(const CalibrationEntry* entry, const CalibrationEntry* edited, bool applyCorrection, int width,
                  int height, QUtils::MeasuredCameraDistortion& model) {
  if (!entry) return false;
  // These defaults are what remains when parameters are being edited with the correction off;
  // neither branch below runs then.
  model.params.setDefaults();
  if (!edited)
    model.setParams(entry->params);
  else if (applyCorrection)
    model.setParams(edited->params);
  model.setImageSize(width, height);
  return true;
}
