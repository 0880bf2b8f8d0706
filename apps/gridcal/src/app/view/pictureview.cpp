/*
 * Keeps the centre and scale of a shown picture in step with the canvas size. The first fit sets
 * both; afterwards zooming replaces the scale and panning moves the centre. The stored limits
 * depend on scale, view and picture size, so updateLimits must run before clamp whenever one of
 * these changes. RightDragZoom turns mouse motion into zoom steps.
 */
#include "app/view/pictureview.h"

#include <algorithm>
#include <cmath>

#include "app/numberinput.h"

void PictureView::setCanvasSize(int w, int h) {
  canvasWidth = w;
  canvasHeight = h;
  viewWidth = w - 2 * kMargin;
  viewHeight = h - 2 * kMargin;
}

void PictureView::resize(int canvasW, int canvasH) {
  setCanvasSize(canvasW, canvasH);
  fitIfNeeded();
  if (!fitted()) return;
  updateLimits();
  clamp();
}

void PictureView::fitIfNeeded() {
  if (scale != -1.0f || !hasPixels() || viewWidth <= 0 || viewHeight <= 0) return;
  cx = static_cast<float>(width / 2);
  cy = static_cast<float>(height / 2);
  // The larger ratio lets both sides fit: 4000 x 3000 in a 790 x 590 view takes 5.085 from the
  // height, not 5.063.
  scale = std::max(static_cast<float>(width) / viewWidth, static_cast<float>(height) / viewHeight);
}

void PictureView::updateLimits() {
  auto limits = [this](int view, int size, float& lo, float& hi) {
    const float half = view * scale * 0.5f;
    lo = half;
    hi = size - half;
    // The view reaches past the picture, so both limits meet and clamp centres it: size 100 with
    // half 74.7 gives 50 twice.
    if (half > size - half) lo = hi = size * 0.5f;
  };
  limits(viewWidth, width, minX, maxX);
  limits(viewHeight, height, minY, maxY);
}

void PictureView::clamp() {
  cx = std::max(std::min(cx, maxX), minX);
  cy = std::max(std::min(cy, maxY), minY);
}

// Three entries plus four for each of the seven powers make 31; another entry needs a larger
// kScaleCount.
void PictureView::zoomScales(float f0, float out[kScaleCount]) {
  const float twoThirds = 2.0f / 3.0f;
  int n = 0;
  out[n++] = std::max(f0, 1.0f);
  out[n++] = 1.0f;
  out[n++] = twoThirds;
  for (float f = 2.0f; f <= 128.0f; f *= 2.0f) {
    out[n++] = f;
    out[n++] = 1.0f / f;
    out[n++] = twoThirds * f;
    out[n++] = twoThirds / f;
  }
  std::sort(out, out + kScaleCount);
}

bool PictureView::zoom(bool zoomOut, int steps) {
  if (!hasPixels() || viewWidth <= 0 || viewHeight <= 0) return false;
  const float f0 = std::max(static_cast<float>(width) / viewWidth, static_cast<float>(height) / viewHeight);
  if (scale == -1.0f) scale = std::max(f0, 1.0f);
  float scales[kScaleCount];
  zoomScales(f0, scales);
  // A scale between entries counts as the one below: 0.2532 starts at 0.25, and one step out gives
  // 0.3333.
  int p = 0;
  while (p < kScaleCount - 1 && scale >= scales[p + 1]) ++p;
  p = zoomOut ? p + steps : p - steps;
  p = std::clamp(p, 0, kScaleCount - 1);
  scale = scales[p];
  updateLimits();
  clamp();
  return true;
}

bool PictureView::pan(int dx, int dy) {
  if (!hasPixels() || !fitted()) return false;
  const float oldX = cx, oldY = cy;
  cx = cx + dx * scale;
  cy = cy + dy * scale;
  clamp();
  return cx != oldX || cy != oldY;
}

wxString PictureView::zoomText(float s) {
  const float z = 100.0f / s;
  return z == std::floor(z) ? formatNumber(" @ %.0f%%", z) : formatNumber(" @ %.2f%%", z);
}

wxString PictureView::title(const wxString& caption) const {
  return hasPixels() && fitted() ? caption + zoomText(scale) : caption;
}

int RightDragZoom::motion(int y) {
  const int a = (y - lastY) + remainder;
  lastY = y;
  const int sign = a > 0 ? 1 : -1;
  const int magnitude = a < 0 ? -a : a;
  // The remainder keeps the sign of the motion: -36 gives one step in and leaves -4.
  remainder = sign * (magnitude % 32);
  return sign * (magnitude / 32);
}
