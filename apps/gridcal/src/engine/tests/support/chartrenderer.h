// Test support: renders photos of the calibration chart (black lines on white, a bud of half a
// cell on the centre intersection) through a mapping from photo pixels to chart positions.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "qutils/dvector2.h"
#include "qutils/errorchain.h"
#include "qutils/image/gray8bit.h"

namespace enginetest {

struct ChartRect {
  double left, top, right, bottom;  // chart units (pixels at scale 1)
};

struct Chart {
  double pitch = 40.0;
  double lineWidth = 3.0;
  // Line indices: vertical lines minI..maxI, horizontal lines minJ..maxJ; line 0 passes the origin.
  int minI = -4, maxI = 4, minJ = -3, maxJ = 3;
  bool bud = true;
  int budI = 0, budJ = 0;  // the intersection the bud sits on
  std::vector<ChartRect> gaps;            // left blank
  std::vector<int> missingI, missingJ;    // lines not drawn
  // Photo pixel centre (integer coordinates) to chart position; unset: the pixel less `origin`.
  std::function<QUtils::DVector2(double x, double y)> toChart;
  QUtils::DVector2 origin{0.0, 0.0};
  int supersample = 1;  // n x n samples per pixel

  // True where the chart is black.
  bool ink(double u, double v) const;
  // False only when no ink lies within `margin` of (u, v).
  bool nearInk(double u, double v, double margin) const;
};

// The chart's photo: each pixel the mean of its samples (0 ink, 255 paper); pixels whose centre
// lies 2 chart units or more from any ink are paper without sampling.
void renderChart(const Chart& chart, int width, int height, Gray8bit& out);

// An image of one value.
void fillImage(Gray8bit& image, int width, int height, uint8_t value);
uint8_t& pixelAt(Gray8bit& image, int x, int y);

QUtils::ErrorChain saveGrayPng(const std::string& path, const Gray8bit& image);

}  // namespace enginetest
