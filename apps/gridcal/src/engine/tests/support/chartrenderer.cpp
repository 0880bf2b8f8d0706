/*
 * Draws a synthetic chart into an 8-bit gray image by sampling. Each pixel centre is mapped to
 * chart coordinates, a cheap proximity test drops pixels far from ink, and the rest average a grid
 * of yes/no ink samples. Both tests share one nearest-line check, and the proximity test must stay
 * the more generous of the two. Rows are packed without padding, so a pixel's offset is y * width
 * + x.
 */
#include "chartrenderer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "qutils/image/imginfo.h"
#include "qutils/image/png.h"

namespace enginetest {

namespace {

bool listed(const std::vector<int>& list, int value) { return std::find(list.begin(), list.end(), value) != list.end(); }

// On line `index` of the family at coordinate c, when index is inside [lo, hi] and drawn.
bool onLine(double c, double pitch, double half, int lo, int hi, const std::vector<int>& missing) {
  // Only the nearest line is tested: with pitch 40 and half 1.5, c = 81.4 rounds to index 2, lies
  // 1.4 from it and counts as on the line.
  const int index = int(std::lround(c / pitch));
  return index >= lo && index <= hi && std::fabs(c - index * pitch) < half && !listed(missing, index);
}

}  // namespace

bool Chart::ink(double u, double v) const {
  const double half = lineWidth * 0.5;
  if (bud) {
    const double r = pitch * 0.25;
    // Tested before the gaps, so a gap laid over the bud does not blank it.
    if (std::fabs(u - budI * pitch) < r && std::fabs(v - budJ * pitch) < r) return true;
  }
  for (const ChartRect& g : gaps)
    if (u >= g.left && u < g.right && v >= g.top && v < g.bottom) return false;
  const bool withinV = v > minJ * pitch - half && v < maxJ * pitch + half;
  const bool withinU = u > minI * pitch - half && u < maxI * pitch + half;
  return (withinV && onLine(u, pitch, half, minI, maxI, missingI)) ||
         (withinU && onLine(v, pitch, half, minJ, maxJ, missingJ));
}

bool Chart::nearInk(double u, double v, double margin) const {
  const double reach = lineWidth * 0.5 + margin;
  if (bud && std::fabs(u - budI * pitch) < pitch * 0.25 + margin && std::fabs(v - budJ * pitch) < pitch * 0.25 + margin)
    return true;
  const bool withinV = v > minJ * pitch - reach && v < maxJ * pitch + reach;
  const bool withinU = u > minI * pitch - reach && u < maxI * pitch + reach;
  // Missing lines and gaps are ignored here: a false yes costs only sampling, while a false no
  // would drop ink from the photo.
  const std::vector<int> none;
  return (withinV && onLine(u, pitch, reach, minI, maxI, none)) || (withinU && onLine(v, pitch, reach, minJ, maxJ, none));
}

void fillImage(Gray8bit& image, int width, int height, uint8_t value) {
  image.setSize(width, height);
  image.allocate();
  std::memset(image.data, value, size_t(width) * size_t(height));
}

uint8_t& pixelAt(Gray8bit& image, int x, int y) { return image.data[size_t(y) * size_t(image.width) + size_t(x)]; }

void renderChart(const Chart& chart, int width, int height, Gray8bit& out) {
  fillImage(out, width, height, 255);
  const int n = std::max(1, chart.supersample);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const QUtils::DVector2 centre =
          chart.toChart ? chart.toChart(x, y) : QUtils::DVector2(x - chart.origin.x, y - chart.origin.y);
      if (!chart.nearInk(centre.x, centre.y, 2.0)) continue;
      int black = 0;
      for (int sy = 0; sy < n; ++sy)
        for (int sx = 0; sx < n; ++sx) {
          // Samples sit at the centres of n x n subcells of the pixel: n = 2 at x = 10 gives 9.75
          // and 10.25.
          const double px = x - 0.5 + (sx + 0.5) / n, py = y - 0.5 + (sy + 0.5) / n;
          const QUtils::DVector2 c =
              chart.toChart ? chart.toChart(px, py) : QUtils::DVector2(px - chart.origin.x, py - chart.origin.y);
          black += chart.ink(c.x, c.y);
        }
      // Adding n * n / 2 rounds to nearest: n = 2 with one black sample gives (765 + 2) / 4 = 191.
      pixelAt(out, x, y) = uint8_t((255 * (n * n - black) + n * n / 2) / (n * n));
    }
}

QUtils::ErrorChain saveGrayPng(const std::string& path, const Gray8bit& image) {
  std::vector<uint32_t> pixels(size_t(image.width) * size_t(image.height));
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = 0xFF000000u | image.data[i] * 0x010101u;
  IMGINFO info{};
  info.width = image.width;
  info.height = image.height;
  info.bits = 32;
  info.channels = 4;
  return SavePNGFile(path.c_str(), &info, pixels.data());
}

}  // namespace enginetest
