#include "app/lensfun/lensfunimport.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qutils/clocaleguard.h"

const char kNoLensfunCalibration[] = "No lens with a distortion calibration was found in this file.";

namespace {

// lensfun's aspect ratio for a lens that names none.
constexpr double kDefaultAspect = 1.5;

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
  document.nodes.setCount(0);
  const int strict =
      PXML::TagInsideTag | PXML::MatchClosingTag | PXML::EofInsideTag | PXML::SingleRoot | PXML::RootClosed;
  if (path == nullptr || document.openFileForParsing(path, strict).isError()) {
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

bool LensfunDatabase::hasCalibrations() const {
  for (int i = 0; i < lenses.count; ++i)
    if (lenses[i].distortions.count > 0) return true;
  return false;
}

const LensfunLensEntry* LensfunDatabase::find(const char* lensName) const {
  if (lensName == nullptr) return nullptr;
  for (int i = 0; i < lenses.count; ++i) {
    const char* name = lenses[i].name.ptr();
    if (std::strcmp(name ? name : "", lensName) == 0) return &lenses[i];
  }
  return nullptr;
}

bool LensfunDatabase::import(const char* lensName, DistortionProfile& profile) const {
  const LensfunLensEntry* lens = lensName != nullptr && lensName[0] != 0 ? find(lensName) : nullptr;
  if (lens == nullptr || lens->distortions.count == 0) return false;
  profile.setCount(0);
  for (int j = 0; j < lens->distortions.count; ++j) {
    CalibrationEntry entry = convertEntry(lens->distortions[j]);
    profile.setCount(profile.count + 1);
    profile[profile.count - 1] = entry;
  }
  return true;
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

double LensfunDatabase::aspectRatio(int node) const {
  const int lens = document.getNodeParent(document.getNodeParent(node));
  const int element = lens >= 0 ? document.findChild(lens, "aspect-ratio", -1) : -1;
  double aspect = kDefaultAspect;
  if (element < 0 || !parseLensfunAspect(nodeText(document, element), aspect)) return kDefaultAspect;
  return aspect;
}

// The fitted entry: photo file "<N/A>", the "focal" attribute, flags 1; with no finite fit the
// default parameters and flags 0.
CalibrationEntry LensfunDatabase::convert(int node, const LensfunDistortion& distortion) const {
  CalibrationEntry entry = zeroEntry();
  setPhotoFile(entry, "<N/A>");
  entry.focalLength = float(number(node, "focal"));
  if (!std::isfinite(entry.focalLength)) entry.focalLength = 0.0f;
  if (fitDistortionParams(distortion, aspectRatio(node), entry.params)) entry.flags = CalibrationEntry::FLAG_ANALYSED;
  return entry;
}

CalibrationEntry LensfunDatabase::convertPoly5(int node) const {
  LensfunDistortion d;
  d.model = LensfunModel::Poly5;
  d.terms[0] = number(node, "k1");
  d.terms[1] = number(node, "k2");
  return convert(node, d);
}

CalibrationEntry LensfunDatabase::convertPtlens(int node) const {
  LensfunDistortion d;
  d.model = LensfunModel::Ptlens;
  d.terms[0] = number(node, "a");
  d.terms[1] = number(node, "b");
  d.terms[2] = number(node, "c");
  return convert(node, d);
}

CalibrationEntry LensfunDatabase::convertPoly3(int node) const {
  LensfunDistortion d;
  d.model = LensfunModel::Poly3;
  d.terms[0] = number(node, "k1");
  return convert(node, d);
}
