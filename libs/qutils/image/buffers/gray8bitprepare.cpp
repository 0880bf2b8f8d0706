// Photo preparation on the grey image: flattening of the lighting and the two binarisation
// thresholds. The arithmetic keeps the stated single and double precision steps, so results are
// the same on every build.
#include <cmath>
#include <cstring>
#include <vector>

#include "qutils/image/gray8bit.h"
#include "qutils/table.h"

namespace {

constexpr int kTiles = 20;

// Tile position of a coordinate for the gain blend: the tile index F below it and the weights of
// F and F + 1.
struct BlendPosition {
  int tile;
  float low, high;
};

BlendPosition blendPosition(int coordinate, int size) {
  float f = (float(coordinate) / float(size)) * float(kTiles) - 0.5f;
  if (f < 0.0f) f = 0.0f;
  if (f >= float(kTiles - 1)) f = 18.999f;
  int tile = int(std::floor(f));
  return {tile, float(tile + 1) - f, f - float(tile)};
}

// Grey level histogram of n bytes.
void histogram(const uint8_t* data, size_t n, int64_t counts[256]) {
  std::memset(counts, 0, 256 * sizeof(int64_t));
  for (size_t i = 0; i < n; ++i) ++counts[data[i]];
}

}  // namespace

void Gray8bit::flattenIllumination() {
  if (!data || width <= 0 || height <= 0) return;
  const size_t w = size_t(width);
  double sums[kTiles][kTiles] = {};
  int counts[kTiles][kTiles] = {};
  // Tile column of every x, computed once.
  int* columnTile = new int[w];
  for (size_t x = 0; x < w; ++x) columnTile[x] = int(int64_t(kTiles) * int64_t(x) / width);
  for (int y = 0; y < height; ++y) {
    const int row = int(int64_t(kTiles) * y / height);
    const uint8_t* p = data + size_t(y) * w;
    for (size_t x = 0; x < w; ++x) {
      sums[row][columnTile[x]] += p[x];
      ++counts[row][columnTile[x]];
    }
  }
  delete[] columnTile;

  // A tile without pixels (a side under 20 pixels) is left out of the mean and keeps gain 1.
  double meanSum = 0.0;
  int filled = 0;
  for (int r = 0; r < kTiles; ++r)
    for (int c = 0; c < kTiles; ++c)
      if (counts[r][c] > 0) {
        meanSum += sums[r][c] / counts[r][c];
        ++filled;
      }
  const double m = meanSum / filled;
  double gain[kTiles][kTiles];
  for (int r = 0; r < kTiles; ++r)
    for (int c = 0; c < kTiles; ++c) gain[r][c] = counts[r][c] > 0 ? m / (sums[r][c] / counts[r][c]) : 1.0;

  BlendPosition* columns = new BlendPosition[w];
  for (size_t x = 0; x < w; ++x) columns[x] = blendPosition(int(x), width);
  for (int y = 0; y < height; ++y) {
    const BlendPosition rowPos = blendPosition(y, height);
    const double* g0 = gain[rowPos.tile];
    const double* g1 = gain[rowPos.tile + 1];
    const double wyLow = rowPos.low, wyHigh = rowPos.high;
    uint8_t* p = data + size_t(y) * w;
    for (size_t x = 0; x < w; ++x) {
      const BlendPosition& c = columns[x];
      const int l = c.tile;
      // Weight products in double (exact): single-precision products sum to just under 1, and a
      // gain of 1 would then darken a uniform image by one level where the value is truncated.
      const double blended = (wyLow * c.low) * g0[l] + (wyLow * c.high) * g0[l + 1] + (wyHigh * c.low) * g1[l] +
                             (wyHigh * c.high) * g1[l + 1];
      float v = float(blended) * float(p[x]);
      // A black tile has an infinite gain: NaN stores 0, values past 255 (infinity too) 255.
      if (!(v >= 0.0f)) v = 0.0f;
      if (v > 255.0f) v = 255.0f;
      p[x] = uint8_t(v);
    }
  }
  delete[] columns;
}

int Gray8bit::percentileLevel(float fraction) const {
  if (!(fraction > 0.0f)) return 0;
  const size_t n = data && width > 0 && height > 0 ? size_t(width) * size_t(height) : 0;
  if (n == 0) return 0;
  int64_t counts[256];
  histogram(data, n, counts);
  const float total = float(n);
  int64_t below = 0;
  float previous = 0.0f;  // F(L - 1)
  for (int level = 0; level < 256; ++level) {
    below += counts[level];
    const float share = level == 255 ? 1.0f : float(below) / total;
    if (share >= fraction || level == 255) {
      const int nearest = std::fabs(fraction - share) <= std::fabs(fraction - previous) ? level : level - 1;
      return nearest + 1;
    }
    previous = share;
  }
  return 256;  // not reached
}

int Gray8bit::otsuThreshold() const {
  const size_t n = data && width > 0 && height > 0 ? size_t(width) * size_t(height) : 0;
  if (n == 0) return 0;
  int64_t counts[256];
  histogram(data, n, counts);
  float total = 0.0f;
  for (int level = 0; level < 256; ++level) total += float(level) * float(counts[level]);
  const int64_t all = int64_t(n);
  int64_t r = 0;
  float s = 0.0f;
  float best = 0.0f;
  int result = 0;
  bool found = false;
  for (int j = 0; j < 256; ++j) {
    r += counts[j];
    s += float(j) * float(counts[j]);
    if (r == 0) continue;
    if (r == all) break;
    const float rF = float(r);
    const float restF = float(all - r);
    const float u = s / rF - (total - s) / restF;
    const float v = rF * restF * u * u;
    if (!found || v > best) {
      best = v;
      result = j;
      found = true;
    }
  }
  return result;
}

void Gray8bit::binarize(int threshold) {
  if (!data || width <= 0 || height <= 0) return;
  const size_t n = size_t(width) * size_t(height);
  for (size_t i = 0; i < n; ++i) data[i] = int(data[i]) > threshold ? 255 : 0;
}

void Gray8bit::regionExtents(uint8_t value, int& widthOut, int& heightOut, int& centreX, int& centreY) const {
  widthOut = heightOut = centreX = centreY = 0;
  if (!data || width <= 0 || height <= 0) return;
  std::vector<int> rowRuns, columnRuns;
  std::vector<int> top(size_t(width), -1), bottom(size_t(width), -1);
  int firstRow = -1;
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = data + size_t(y) * size_t(width);
    int first = -1, last = -1;
    for (int x = 0; x < width; ++x) {
      if (row[x] != value) continue;
      if (first < 0) first = x;
      last = x;
      if (top[size_t(x)] < 0) top[size_t(x)] = y;
      bottom[size_t(x)] = y;
    }
    if (first < 0) continue;
    if (firstRow < 0) firstRow = y;
    rowRuns.push_back(last - first + 1);
  }
  if (rowRuns.empty()) return;
  int firstColumn = -1;
  for (int x = 0; x < width; ++x) {
    if (top[size_t(x)] < 0) continue;
    if (firstColumn < 0) firstColumn = x;
    columnRuns.push_back(bottom[size_t(x)] - top[size_t(x)] + 1);
  }
  const int rows = int(rowRuns.size()), columns = int(columnRuns.size());
  QUtils::sortInts(rowRuns.data(), rows);
  QUtils::sortInts(columnRuns.data(), columns);
  widthOut = rowRuns[size_t(rows / 2)];
  centreY = firstRow + rows / 2;
  heightOut = columnRuns[size_t(columns / 2)];
  centreX = firstColumn + columns / 2;
}
