#include "app/lensfun/lensfunimport.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/lensfun/crtrand.h"
#include "lensengine/distortionmodel.h"
#include "lensengine/modelfits.h"
#include "qutils/clocaleguard.h"

namespace {

const char* nodeText(const PXML& doc, int node) {
  const char* text = doc.getNodeText(node);
  return text != nullptr ? text : "";
}

void setPhotoFile(CalibrationEntry& entry, const char* name) {
  std::strncpy(entry.photoFile, name, CalibrationEntry::PHOTO_FILE_SIZE - 1);
  entry.photoFile[CalibrationEntry::PHOTO_FILE_SIZE - 1] = 0;
}

CalibrationEntry zeroEntry() {
  CalibrationEntry entry;
  entry.params = DistortionParams{0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  entry.focalLength = 0.0f;
  entry.flags = 0;
  return entry;
}

}  // namespace

bool LensfunDatabase::load(const char* path) {
  lenses.setCount(0);
  if (document.parseFile(path) != 0) {
    document.nodes.setCount(0);
    return false;
  }
  for (int lens = document.findChild(0, "lens", -1); lens >= 0; lens = document.findChild(0, "lens", lens)) {
    std::string name = nodeText(document, document.findChild(lens, "maker", -1));
    name += " - ";
    name += nodeText(document, document.findChild(lens, "model", -1));
    int found = -1;
    for (int i = 0; i < lenses.count && found < 0; ++i)
      if (std::strcmp(lenses[i].name.ptr() ? lenses[i].name.ptr() : "", name.c_str()) == 0) found = i;
    if (found < 0) {
      found = lenses.count;
      lenses.setCount(found + 1);
      lenses[found].name = QUtils::CharString(name.c_str());
      lenses[found].distortions.setCount(0);
    }
    int calibration = document.findChild(lens, "calibration", -1);
    if (calibration < 0) continue;
    PList<int> children(5);
    document.getChildren(calibration, &children);
    QUtils::Table<int>& list = lenses[found].distortions;
    for (int i = 0; i < children.count; ++i) {
      const char* element = document.getNodeName(*children.at(i));
      if (element != nullptr && std::strcmp(element, "distortion") == 0) {
        list.setCount(list.count + 1);
        list[list.count - 1] = *children.at(i);
      }
    }
  }
  return true;
}

void LensfunDatabase::import(const char* lensName, DistortionProfile& profile) const {
  profile.setCount(0);
  if (lensName == nullptr || lensName[0] == 0) return;
  for (int i = 0; i < lenses.count; ++i) {
    const char* name = lenses[i].name.ptr();
    if (std::strcmp(name ? name : "", lensName) != 0) continue;
    const QUtils::Table<int>& list = lenses[i].distortions;
    for (int j = 0; j < list.count; ++j) {
      CalibrationEntry entry = convertEntry(list[j]);
      profile.setCount(profile.count + 1);
      profile[profile.count - 1] = entry;
    }
    return;
  }
}

CalibrationEntry LensfunDatabase::convertEntry(int node) const {
  int n = document.getAttributeCount(node);
  for (int i = 0; i < n; ++i) {
    const char* name = document.getAttributeName(node, i);
    const char* value = document.getAttributeValue(node, i);
    if (name == nullptr || value == nullptr || std::strcmp(name, "model") != 0) continue;
    if (std::strcmp(value, "poly5") == 0) return convertPoly5(node);
    if (std::strcmp(value, "ptlens") == 0) return convertPtlens(node);
    if (std::strcmp(value, "poly3") == 0) return convertPoly3(node);
  }
  CalibrationEntry entry = zeroEntry();
  setPhotoFile(entry, "Unrecognized distortion model");
  return entry;
}

double LensfunDatabase::number(int node, const char* name) const {
  const char* text = nullptr;
  int n = document.getAttributeCount(node);
  for (int i = 0; i < n; ++i) {
    const char* attr = document.getAttributeName(node, i);
    if (attr != nullptr && std::strcmp(attr, name) == 0) text = document.getAttributeValue(node, i);
  }
  if (text == nullptr) return 0.0;
  QUtils::CLocaleGuard cLocale;
  double value = std::atof(text);
  return std::isfinite(value) ? value : 0.0;
}

CalibrationEntry LensfunDatabase::startEntry(int node) const {
  CalibrationEntry entry = zeroEntry();
  setPhotoFile(entry, "<N/A>");
  entry.params.k0 = 1.0;
  entry.params.squeeze = 1.0;
  entry.focalLength = float(number(node, "focal"));
  return entry;
}

CalibrationEntry LensfunDatabase::convertPoly5(int node) const {
  CalibrationEntry entry = startEntry(node);
  entry.params.k1 = number(node, "k1");
  entry.params.k2 = number(node, "k2");
  entry.flags = CalibrationEntry::FLAG_ANALYSED;
  return entry;
}

CalibrationEntry LensfunDatabase::convertPtlens(int node) const {
  return fitSamples(startEntry(node), float(number(node, "a")), float(number(node, "b")), float(number(node, "c")));
}

CalibrationEntry LensfunDatabase::convertPoly3(int node) const {
  return fitSamples(startEntry(node), 0.0f, float(number(node, "k1")), 0.0f);
}

CalibrationEntry LensfunDatabase::fitSamples(const CalibrationEntry& entry, float a, float b, float c) {
  const float d = 1.0f - a - b - c;
  GridPointTable points(100);
  for (int i = 0; i < 1000; ++i) {
    const double x = crtRand() / 32767.0;
    const double y = crtRand() / 32767.0;
    QUtils::DVector2 corrected;
    if (!solveRadius(a, b, c, d, QUtils::DVector2{x, y}, corrected)) continue;
    points.setCount(points.count + 1);
    points[points.count - 1] = GridPoint{0, 0, QUtils::DVector2{x, y}, corrected};
  }
  CalibrationEntry result = entry;
  if (points.count == 0) return result;
  QUtils::MeasuredCameraDistortion model;
  model.skipOuterGridLines = false;
  QUtils::ErrorChain chain;
  fitDistortionModel(model, chain, points, true);
  model.getParams(result);
  result.flags = CalibrationEntry::FLAG_ANALYSED;
  return result;
}

bool LensfunDatabase::solveRadius(double a, double b, double c, double d, const QUtils::DVector2& point,
                                  QUtils::DVector2& out) {
  const double none = double(-1e18f);
  out = QUtils::DVector2{none, none};
  const float xf = float(point.x), yf = float(point.y);
  const double r = double(std::sqrt(xf * xf + yf * yf));
  if (r == 0.0) return false;
  double h = r;
  for (int step = 1; step <= 7; ++step) {
    const double l = (((a * h + b) * h + c) * h + d) * h - r;
    if (l >= -0.00001 && l < 0.00001) {
      if (h < 0.0) return false;
      out = QUtils::DVector2{xf * (h / r), yf * (h / r)};
      return true;
    }
    if (step == 7) break;
    const double slope = ((4.0 * a * h + 3.0 * b) * h + 2.0 * c) * h + d;
    // A flat polynomial sends the next step to infinity, from which no root is reached.
    if (slope == 0.0 || !std::isfinite(slope)) return false;
    h -= l / slope;
  }
  return false;
}
