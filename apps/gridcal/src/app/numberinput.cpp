/*
 * Converts dialog texts to numbers and back, independent of the user's locale. The checks all
 * build on scanNumber(), which writes its output only on success. Thresholds are checked as a set
 * before any is stored, whereas parameters are stored one by one.
 */
#include "app/numberinput.h"

#include <cmath>
#include <cstdio>

#include "lensengine/errorthresholds.h"
#include "qutils/clocaleguard.h"

bool scanNumber(const wxString& text, double& out) {
  // Under a locale with a decimal comma, sscanf would stop at the point and read "0.5" as 0.
  QUtils::CLocaleGuard c;
  double v = 0;
  if (std::sscanf(text.utf8_str().data(), "%lf", &v) != 1 || !std::isfinite(v)) return false;
  out = v;
  return true;
}

bool scanNumber(const wxString& text, float& out) {
  QUtils::CLocaleGuard c;
  float v = 0;
  if (std::sscanf(text.utf8_str().data(), "%f", &v) != 1 || !std::isfinite(v)) return false;
  out = v;
  return true;
}

// The item order is shared with thresholdValues() and applyThresholdTexts(), so all three must
// change together.
const ThresholdItem kThresholdItems[4] = {
    {"Max perspective distortion", "%", 0, 100, 2},
    {"Max axial straight angle deviation", "degrees", 0, 90, 0.5},
    {"Max center-of-picture to center-of grid distance", "% of cell", 0, 200, 70},
    {"Max image rotation", "degrees", 0, 90, 10},
};

void thresholdValues(double out[4]) {
  ErrorThresholds t = errorThresholds();
  out[0] = t.maxPerspDiff;
  out[1] = t.maxAxial90AngleDev;
  out[2] = t.maxInterCentralDist;
  out[3] = t.maxImageRotationAngle;
}

wxString validateThresholdTexts(const wxString texts[4]) {
  for (int i = 0; i < 4; ++i) {
    double v;
    if (!scanNumber(texts[i], v)) return wxString::Format(wxT("Bad syntax on item %d"), i + 1);
    if (v < kThresholdItems[i].minimum || v > kThresholdItems[i].maximum)
      return wxString::Format(wxT("Item %d is out of the possible range"), i + 1);
  }
  return wxString();
}

bool applyThresholdTexts(const wxString texts[4]) {
  if (!validateThresholdTexts(texts).empty()) return false;
  ErrorThresholds t;
  // The results can be ignored: these texts have just passed validation, and values up to 200 fit
  // a float too.
  scanNumber(texts[0], t.maxPerspDiff);
  scanNumber(texts[1], t.maxAxial90AngleDev);
  scanNumber(texts[2], t.maxInterCentralDist);
  scanNumber(texts[3], t.maxImageRotationAngle);
  setErrorThresholds(t);
  return true;
}

double& paramAt(DistortionParams& p, int index) {
  switch (index) {
    case 0: return p.k0;
    case 1: return p.k1;
    case 2: return p.k2;
    case 3: return p.squeeze;
    case 4: return p.lambda_x;
    // Any index outside 0 to 4 lands here, so callers must keep to 0 to 5.
    default: return p.lambda_y;
  }
}

bool paramTextsValid(const wxString texts[6]) {
  double v;
  for (int i = 0; i < 6; ++i)
    if (!scanNumber(texts[i], v)) return false;
  return true;
}

bool applyParamTexts(const wxString texts[6], DistortionParams& params) {
  for (int i = 0; i < 6; ++i) {
    double v;
    if (!scanNumber(texts[i], v)) return false;
    // Parameters before a failing text are already changed; call paramTextsValid() first when it
    // must be all or none.
    paramAt(params, i) = v;
  }
  return true;
}

bool scanFocalLength(const wxString& text, float& out) {
  float v;
  if (!scanNumber(text, v) || !(v > 0 && v < 1000000)) return false;
  out = v;
  return true;
}

wxString formatNumber(const char* format, double value) {
  QUtils::CLocaleGuard c;
  // Longer output is cut to 63 characters, and format must take exactly one double.
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return wxString::FromUTF8(text);
}
