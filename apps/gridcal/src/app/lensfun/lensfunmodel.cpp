#include "app/lensfun/lensfunmodel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "lensengine/distortionmodel.h"
#include "qutils/clocaleguard.h"
#include "qutils/dvector2.h"

namespace {

using QUtils::DVector2;

// Sample points of a grid over the frame [-A, A] x [-1, 1] in lensfun units, borders included.
// Every mapping here is symmetric about both axes, so the quadrant x, y >= 0 stands for the frame:
// a point on an axis stands for two of the grid, the others for four; weight is that share of four.
struct Sample {
  DVector2 p;
  double weight;
};

std::vector<Sample> frameSamples(double aspect) {
  constexpr int kRows = 15;
  const int columns = std::max(1, int(std::lround(kRows * aspect)));
  std::vector<Sample> samples;
  samples.reserve(size_t(columns + 1) * (kRows + 1));
  for (int j = 0; j <= kRows; ++j)
    for (int i = 0; i <= columns; ++i)
      samples.push_back(
          Sample{DVector2(aspect * i / columns, double(j) / kRows), (i == 0 ? 0.5 : 1.0) * (j == 0 ? 0.5 : 1.0)});
  return samples;
}

// Minimises |A x - b| by Householder reflections; A has m <= 4 columns of equal length. False when
// the columns are dependent or a value is not finite. On success b holds the residual A x - b.
bool leastSquares(std::vector<double> (&a)[4], int m, std::vector<double>& b, double* x) {
  const size_t n = b.size();
  std::vector<double> original[4];
  for (int k = 0; k < m; ++k) original[k] = a[k];
  const std::vector<double> target = b;
  double diagonal[4];
  for (int k = 0; k < m; ++k) {
    std::vector<double>& v = a[k];
    double norm = 0.0;
    for (size_t i = size_t(k); i < n; ++i) norm += v[i] * v[i];
    norm = std::sqrt(norm);
    if (!(norm > 0.0) || !std::isfinite(norm)) return false;
    const double alpha = v[size_t(k)] > 0.0 ? -norm : norm;
    v[size_t(k)] -= alpha;
    double vv = 0.0;
    for (size_t i = size_t(k); i < n; ++i) vv += v[i] * v[i];
    auto reflect = [&](std::vector<double>& w) {
      double dot = 0.0;
      for (size_t i = size_t(k); i < n; ++i) dot += v[i] * w[i];
      const double f = 2.0 * dot / vv;
      for (size_t i = size_t(k); i < n; ++i) w[i] -= f * v[i];
    };
    for (int j = k + 1; j < m; ++j) reflect(a[j]);
    reflect(b);
    diagonal[k] = alpha;
  }
  for (int k = m - 1; k >= 0; --k) {
    double s = b[size_t(k)];
    for (int j = k + 1; j < m; ++j) s -= a[j][size_t(k)] * x[j];
    x[k] = s / diagonal[k];
    if (!std::isfinite(x[k])) return false;
  }
  for (size_t i = 0; i < n; ++i) {
    double s = -target[i];
    for (int k = 0; k < m; ++k) s += original[k][i] * x[k];
    b[i] = s;
  }
  return true;
}

// Root mean square and largest length of the residuals of the samples, whose pairs (x, y) in r
// are scaled by the square roots of their weights.
FitResidual residualOf(const std::vector<double>& r, const std::vector<Sample>& samples) {
  FitResidual out;
  double sum = 0.0, weights = 0.0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double d2 = r[2 * i] * r[2 * i] + r[2 * i + 1] * r[2 * i + 1];
    sum += d2;
    weights += samples[i].weight;
    out.max = std::max(out.max, d2 / samples[i].weight);
  }
  out.rms = std::sqrt(sum / weights);
  out.max = std::sqrt(out.max);
  return out;
}

FitResidual infinite() { return FitResidual{HUGE_VAL, HUGE_VAL}; }

}  // namespace

double lensfunRadiusScale(const LensfunDistortion& d, double ru) {
  const double* t = d.terms;
  switch (d.model) {
    case LensfunModel::Poly3:
      return 1.0 - t[0] + t[0] * ru * ru;
    case LensfunModel::Poly5:
      return 1.0 + t[0] * ru * ru + t[1] * ru * ru * ru * ru;
    case LensfunModel::Ptlens:
      return t[0] * ru * ru * ru + t[1] * ru * ru + t[2] * ru + 1.0 - t[0] - t[1] - t[2];
  }
  return 1.0;
}

bool parsePositiveNumber(const std::string& text, double& value) {
  const size_t first = text.find_first_not_of(" \t\r\n"), last = text.find_last_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  const std::string t = text.substr(first, last - first + 1);
  QUtils::CLocaleGuard cLocale;
  char* end = nullptr;
  value = std::strtod(t.c_str(), &end);
  return end == t.c_str() + t.size() && std::isfinite(value) && value > 0.0;
}

bool parseLensfunAspect(const char* text, double& aspect) {
  if (text == nullptr) return false;
  const std::string t = text;
  const size_t colon = t.find(':');
  double value = 0.0;
  if (colon == std::string::npos) {
    if (!parsePositiveNumber(t, value)) return false;
  } else {
    double numerator = 0.0, denominator = 0.0;
    if (!parsePositiveNumber(t.substr(0, colon), numerator) || !parsePositiveNumber(t.substr(colon + 1), denominator))
      return false;
    value = numerator / denominator;
  }
  if (!(value >= kLensfunAspectLow && value <= kLensfunAspectHigh)) return false;
  aspect = value >= 1.0 ? value : 1.0 / value;
  return std::isfinite(aspect);
}

LensfunExportFit fitLensfunDistortion(const DistortionParams& params, double aspect, LensfunModel model) {
  LensfunExportFit out;
  out.distortion.model = model;
  out.residual = infinite();
  const double s = std::hypot(aspect, 1.0);
  const std::vector<Sample> samples = frameSamples(aspect);
  const size_t n = 2 * samples.size();
  // Over the photo frame: the photo point p of the program's corrected point u (lensfun units) as
  // u times a polynomial in |u|, of 1, r^2, r^4 for poly5 and of 1, r, r^2, r^3 for ptlens.
  const bool ptlens = model == LensfunModel::Ptlens;
  const int m = ptlens ? 4 : 3;
  std::vector<double> columns[4], target(n);
  for (int k = 0; k < m; ++k) columns[k].resize(n);
  for (size_t i = 0; i < samples.size(); ++i) {
    const DVector2& p = samples[i].p;
    const double w = std::sqrt(samples[i].weight);
    const DVector2 c = QUtils::MeasuredCameraDistortion::mapNormalized(DVector2(p.x / s, p.y / s), params);
    const DVector2 u(c.x * s, c.y * s);
    const double r2 = u.x * u.x + u.y * u.y, r = std::sqrt(r2);
    const double f[4] = {1.0, ptlens ? r : r2, ptlens ? r2 : r2 * r2, r2 * r};
    for (int k = 0; k < m; ++k) {
      columns[k][2 * i] = w * f[k] * u.x;
      columns[k][2 * i + 1] = w * f[k] * u.y;
    }
    target[2 * i] = w * p.x;
    target[2 * i + 1] = w * p.y;
  }
  double x[4];
  if (!leastSquares(columns, m, target, x)) return out;
  // lensfun's corrected point is u / sigma: p = (u / sigma) f(|u| / sigma).
  double sigma = 0.0;
  double terms[3];
  if (!ptlens) {
    sigma = 1.0 / x[0];
    terms[0] = x[1] * sigma * sigma * sigma;
    terms[1] = x[2] * sigma * sigma * sigma * sigma * sigma;
    terms[2] = 0.0;
  } else {
    // ptlens keeps radius 1: sigma is the corrected radius whose photo radius is 1.
    sigma = 1.0;
    for (int step = 0; step < 50; ++step) {
      const double value = ((x[3] * sigma + x[2]) * sigma + x[1]) * sigma * sigma + x[0] * sigma - 1.0;
      const double slope = ((4.0 * x[3] * sigma + 3.0 * x[2]) * sigma + 2.0 * x[1]) * sigma + x[0];
      const double next = sigma - value / slope;
      if (!std::isfinite(next)) return out;
      const bool done = std::fabs(next - sigma) <= 1e-15 * std::fabs(next);
      sigma = next;
      if (done) break;
    }
    const double s2 = sigma * sigma;
    terms[0] = x[3] * s2 * s2;
    terms[1] = x[2] * s2 * sigma;
    terms[2] = x[1] * s2;
  }
  if (!(sigma > 0.0) || !std::isfinite(sigma)) return out;
  for (double t : terms)
    if (!std::isfinite(t)) return out;
  // Terms this small are rounding noise of the fit (an undistorted entry gives 1e-17 or so).
  for (int k = 0; k < 3; ++k) out.distortion.terms[k] = std::fabs(terms[k]) < 1e-12 ? 0.0 : terms[k];
  out.magnification = sigma;
  out.residual = residualOf(target, samples);
  out.ok = true;
  return out;
}

bool fitDistortionParams(const LensfunDistortion& distortion, double aspect, DistortionParams& params,
                         FitResidual* residual) {
  params.setDefaults();
  const double s = std::hypot(aspect, 1.0);
  const std::vector<Sample> samples = frameSamples(aspect);
  const size_t n = 2 * samples.size();
  // Over the corrected frame: the corrected point c as the program's radial model of the photo
  // point lensfun maps c to, in program units.
  std::vector<double> columns[4], target(n);
  for (int k = 0; k < 3; ++k) columns[k].resize(n);
  for (size_t i = 0; i < samples.size(); ++i) {
    const DVector2& c = samples[i].p;
    const double w = std::sqrt(samples[i].weight);
    const double scale = lensfunRadiusScale(distortion, std::hypot(c.x, c.y)) / s;
    const double px = c.x * scale, py = c.y * scale, r2 = px * px + py * py;
    const double f[3] = {1.0, r2, r2 * r2};
    for (int k = 0; k < 3; ++k) {
      columns[k][2 * i] = w * f[k] * px;
      columns[k][2 * i + 1] = w * f[k] * py;
    }
    target[2 * i] = w * c.x / s;
    target[2 * i + 1] = w * c.y / s;
  }
  double x[3];
  if (!leastSquares(columns, 3, target, x)) {
    if (residual != nullptr) *residual = infinite();
    return false;
  }
  params.k0 = x[0];
  params.k1 = x[1];
  params.k2 = x[2];
  if (residual != nullptr) *residual = residualOf(target, samples);
  return true;
}
