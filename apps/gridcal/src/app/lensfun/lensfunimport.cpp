/*
 * Reads a lensfun XML file into a list of lenses and converts their distortion elements into
 * calibration entries. Loading parses the document, links its nodes into child lists, gathers the
 * lens elements by name and crop factor and then lists them; lookups and conversions work on the
 * tables this leaves behind. Lenses are handed out as pointers into the table and elements are
 * known by node index, so both hold only until the next load. An import finds the lens, refuses it
 * or converts each element: the model decides which attributes are read, and one shared step does
 * the fit.
 */
#include "app/lensfun/lensfunimport.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "qutils/clocaleguard.h"

const char kNoLensfunCalibration[] = "No lens with a distortion calibration was found in this file.";

namespace {

// lensfun's aspect ratio for a lens that names none.
constexpr double kDefaultAspect = 1.5;

// Replaces a null text by an empty one, so that callers can append, compare or parse the result
// directly. load passes the result of child here unchecked, -1 included.
const char* nodeText(const PXML& doc, int node) {
  const char* text = doc.getNodeText(node);
  return text != nullptr ? text : "";
}

const char* nodeName(const PXML& doc, int node) {
  const char* name = doc.getNodeName(node);
  return name != nullptr ? name : "";
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n"), last = text.find_last_not_of(" \t\r\n");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The texts are equal but for the case of ASCII letters.
bool sameLetters(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != 0; ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Upper and lower case lie 32 apart in ASCII. The range checks limit this to letters: "[" and
    // "{" are also 32 apart but stay different.
    if (x != y && !(x >= 'A' && x <= 'Z' && x + 32 == y) && !(y >= 'A' && y <= 'Z' && y + 32 == x)) return false;
  }
  // Both texts must end together, or a mere prefix would match.
  return i == a.size() && b[i] == 0;
}

// The crop factor as lensfun keeps it (a float); 0 for a missing or unusable one.
float cropFactor(const char* text) {
  QUtils::CLocaleGuard cLocale;
  const double value = std::atof(text);
  // atof gives 0 for text that is no number, which ends up as the 0 for unusable. The upper limit
  // keeps the float finite, and NaN is kept out because it equals nothing, itself included, and
  // would break the grouping by crop factor in load.
  return std::isfinite(value) && value > 0.0 && value < 1e30 ? float(value) : 0.0f;
}

void setPhotoFile(CalibrationEntry& entry, const char* name) {
  std::strncpy(entry.photoFile, name, CalibrationEntry::PHOTO_FILE_SIZE - 1);
  // strncpy writes no terminator when the name fills the space; a longer name is cut.
  entry.photoFile[CalibrationEntry::PHOTO_FILE_SIZE - 1] = 0;
}

// Gives params, focalLength and flags known values; the photo file is left to the caller, which
// sets it right after.
CalibrationEntry zeroEntry() {
  CalibrationEntry entry;
  entry.params = DistortionParams{0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  entry.focalLength = 0.0f;
  entry.flags = 0;
  return entry;
}

}  // namespace

bool LensfunDatabase::load(const char* path) {
  // Everything kept from an earlier load goes first, so that a failed load leaves no lens, name or
  // label that a lookup could still find.
  lenses.setCount(0);
  document.nodes.setCount(0);
  firstChild.clear();
  nextSibling.clear();
  names.clear();
  nextOfName.clear();
  cropLabels.clear();
  readFailure.clear();
  readFailureLine = 0;
  listingComparisons = 0;
  const int strict =
      PXML::TagInsideTag | PXML::MatchClosingTag | PXML::EofInsideTag | PXML::SingleRoot | PXML::RootClosed;
  const QUtils::ErrorChain error = document.openFileForParsing(path, strict, &readFailureLine);
  if (error.isError()) {
    char text[1024];
    error.getErrorMessages(text, sizeof text);
    readFailure = text;
    // Nodes read before the fault are dropped as well.
    document.nodes.setCount(0);
    return false;
  }
  // Child lists in one pass: nodes are in the order of their opening tags, so each parent comes
  // before its children and appending keeps the document order.
  const int n = document.getNodeCount();
  firstChild.assign(size_t(n), -1);
  nextSibling.assign(size_t(n), -1);
  std::vector<int> lastChild(size_t(n), -1);
  for (int i = 0; i < n; ++i) {
    const int parent = document.getNodeParent(i);
    // Passes over the root and any node whose parent does not come before it. Links therefore lead
    // only to higher indices, and a walk along them must end.
    if (parent < 0 || parent >= i) continue;
    if (lastChild[size_t(parent)] < 0)
      firstChild[size_t(parent)] = i;
    else
      nextSibling[size_t(lastChild[size_t(parent)])] = i;
    lastChild[size_t(parent)] = i;
  }

  // The "lens" elements gathered by name and crop factor, in order of first appearance; the
  // "distortion" elements of each are chained through nextDistortion. The sensors of a name are
  // its crop factors that hold a "distortion" element; a name without one is listed once, at its
  // first crop factor.
  struct Gathered {
    NameEntries* name;
    const std::string* text;
    float crop;
    std::string type;
    int firstDistortion = -1, lastDistortion = -1, distortions = 0;
  };
  // A name stands for itself by the address of its entry in `names`, which stays as the map grows.
  struct Key {
    const NameEntries* name;
    float crop;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      // The multiplier spreads the crop factor's hash, so that the sensors of one name, which
      // share the address, tend to get different values.
      return std::hash<const void*>()(k.name) ^ (std::hash<float>()(k.crop) * 0x9E3779B97F4A7C15ull);
    }
  };
  struct KeyEqual {
    size_t* comparisons;
    bool operator()(const Key& a, const Key& b) const {
      ++*comparisons;
      return a.name == b.name && a.crop == b.crop;
    }
  };
  std::vector<Gathered> gathered;
  std::vector<int> nextDistortion(size_t(n), -1);
  std::unordered_map<Key, int, KeyHash, KeyEqual> byKey(64, KeyHash(), KeyEqual{&listingComparisons});
  std::string name;
  // Only direct children of the first node are considered, and an empty document has none.
  for (int lens = n > 0 ? firstChild[0] : -1; lens >= 0; lens = nextSibling[size_t(lens)]) {
    if (std::strcmp(nodeName(document, lens), "lens") != 0) continue;
    name = nodeText(document, child(lens, "maker"));
    name += " - ";
    name += nodeText(document, child(lens, "model"));
    const float crop = cropFactor(nodeText(document, child(lens, "cropfactor")));
    auto named = names.try_emplace(name).first;
    // A new key gets the index its record is about to take in gathered; for a known key the stored
    // index stays and leads to the earlier record.
    auto [at, fresh] = byKey.try_emplace(Key{&named->second, crop}, int(gathered.size()));
    if (fresh) {
      if (named->second.first < 0) named->second.first = at->second;
      gathered.push_back(Gathered{&named->second, &named->first, crop, std::string()});
    }
    Gathered& g = gathered[size_t(at->second)];
    // lensfun reads the projection without regard to case.
    const std::string type = trimmed(nodeText(document, child(lens, "type")));
    // The first projection other than rectilinear marks the whole entry, even when other elements
    // of the same name and crop factor are rectilinear. import then refuses the entry.
    if (!type.empty() && !sameLetters(type, "rectilinear") && g.type.empty()) g.type = type;
    const int calibration = child(lens, "calibration");
    if (calibration < 0) continue;
    const bool wasSensor = g.distortions > 0;
    for (int c = firstChild[size_t(calibration)]; c >= 0; c = nextSibling[size_t(c)]) {
      if (std::strcmp(nodeName(document, c), "distortion") != 0) continue;
      // Appends at the tail, so the chain keeps file order even when the calibrations come from
      // several lens elements.
      if (g.lastDistortion < 0)
        g.firstDistortion = c;
      else
        nextDistortion[size_t(g.lastDistortion)] = c;
      g.lastDistortion = c;
      ++g.distortions;
    }
    // A crop factor is counted once, when it gets its first distortion: going from 0 to 3 adds a
    // sensor, going on from 3 to 5 does not.
    if (!wasSensor && g.distortions > 0) ++g.name->sensors;
  }
  // While gathering, the first entry of a name is its first gathered one; then every name has a
  // listed entry, and its first becomes the first of them.
  std::vector<size_t> listed;
  for (size_t i = 0; i < gathered.size(); ++i) {
    const Gathered& g = gathered[i];
    // A name with crop 1.5 without distortions and crop 1.6 with two is listed once, for 1.6. If
    // neither had any, only 1.5, the first seen, would be listed. The test needs first to be an
    // index into gathered, so this loop must finish before the next one changes it.
    if (g.distortions > 0 || (g.name->sensors == 0 && g.name->first == int(i))) listed.push_back(i);
  }
  // Room for all of them at once, so that the table never copies its entries while it grows.
  lenses.reserve(int(listed.size()), true);
  nextOfName.assign(listed.size(), -1);
  for (size_t k = 0; k < listed.size(); ++k) {
    const Gathered& g = gathered[listed[k]];
    LensfunLensEntry& entry = lenses[int(k)];
    entry.name = QUtils::CharString(g.text->c_str());
    entry.crop = g.crop;
    // The crop factor is added only where the name alone would be ambiguous. The count must be
    // final here, which is why gathering is done before any label is made.
    if (g.name->sensors > 1) {
      const std::string label = *g.text + " (crop " + lensfunCropText(g.crop) + ")";
      entry.label = QUtils::CharString(label.c_str());
      // emplace keeps the earlier entry when two labels are equal, as with crop factors 1.611 and
      // 1.611001, which both print as 1.611.
      cropLabels.emplace(label, int(k));
    } else {
      entry.label = entry.name;
    }
    entry.type = g.type.empty() ? QUtils::CharString() : QUtils::CharString(g.type.c_str());
    entry.distortions.setCount(g.distortions);
    int j = 0;
    // The chain has exactly as many elements as were counted, so j stays within the size set
    // above.
    for (int d = g.firstDistortion; d >= 0; d = nextDistortion[size_t(d)]) entry.distortions[j++] = d;
    // A last of -1 marks the first listed entry of the name. Here first changes from an index into
    // gathered to one into lenses, which find and sensors use.
    if (g.name->last < 0)
      g.name->first = int(k);
    else
      nextOfName[size_t(g.name->last)] = int(k);
    g.name->last = int(k);
  }
  return true;
}

int LensfunDatabase::child(int parent, const char* name) const {
  // A parent that is negative or beyond the lists has no children, so aspectRatio can pass on the
  // parent it got without a check.
  if (parent < 0 || size_t(parent) >= firstChild.size()) return -1;
  for (int c = firstChild[size_t(parent)]; c >= 0; c = nextSibling[size_t(c)])
    if (std::strcmp(nodeName(document, c), name) == 0) return c;
  return -1;
}

bool LensfunDatabase::hasCalibrations() const {
  for (int i = 0; i < lenses.count; ++i)
    if (lenses[i].distortions.count > 0) return true;
  return false;
}

std::string LensfunDatabase::nothingToImport() const {
  // A line number is present only for a fault inside the XML, so it separates malformed text from
  // a file that could not be read.
  if (readFailureLine > 0)
    return "This file is not well-formed XML (line " + std::to_string(readFailureLine) + "): " + readFailure;
  if (!readFailure.empty()) return "This file could not be read: " + readFailure;
  return hasCalibrations() ? std::string() : std::string(kNoLensfunCalibration);
}

const LensfunLensEntry* LensfunDatabase::find(const char* label) const {
  if (label == nullptr) return nullptr;
  // A name with one entry lists it under the name itself; the first entry of the label wins.
  int best = -1;
  auto named = names.find(label);
  // With two or more sensors the bare name is no label, and only the labels with a crop factor can
  // match.
  if (named != names.end() && named->second.sensors <= 1) best = named->second.first;
  auto cropped = cropLabels.find(label);
  // A lens whose own name ends like a crop label can equal the label of another; the lower index,
  // the one listed earlier, is then taken.
  if (cropped != cropLabels.end() && (best < 0 || cropped->second < best)) best = cropped->second;
  return best >= 0 ? &lenses[best] : nullptr;
}

std::vector<const LensfunLensEntry*> LensfunDatabase::sensors(const char* name) const {
  std::vector<const LensfunLensEntry*> out;
  if (name == nullptr) return out;
  auto found = names.find(name);
  if (found == names.end()) return out;
  for (int i = found->second.first; i >= 0; i = nextOfName[size_t(i)]) out.push_back(&lenses[i]);
  return out;
}

bool LensfunDatabase::import(const char* label, DistortionProfile& profile, std::string* refusal,
                             std::vector<LensfunImportFit>* fits) const {
  // A null or empty label is refused like an unknown one.
  const LensfunLensEntry* lens = label != nullptr && label[0] != 0 ? find(label) : nullptr;
  if (lens == nullptr) {
    if (refusal != nullptr) *refusal = std::string("There is no lens \"") + (label ? label : "") + "\" in this file.";
    return false;
  }
  return import(*lens, profile, refusal, fits);
}

bool LensfunDatabase::import(const LensfunLensEntry& lens, DistortionProfile& profile, std::string* refusal,
                             std::vector<LensfunImportFit>* fits) const {
  const std::string label = lens.label.ptr() ? lens.label.ptr() : "";
  std::string why;
  // The missing calibration is reported first, so a lens that also has another projection gets
  // this reason.
  if (lens.distortions.count == 0)
    why = "The lens \"" + label + "\" has no distortion calibration.";
  else if (lens.type.ptr() != nullptr)
    why = "The lens \"" + label + "\" has the projection \"" + lens.type.ptr() +
          "\": a lens profile holds the calibrations of rectilinear lenses only.";
  if (!why.empty()) {
    if (refusal != nullptr) *refusal = why;
    return false;
  }
  DistortionProfile converted;
  std::vector<LensfunImportFit> told;
  // Each element gives one entry and one fit, also when its model is unknown or no fit is found,
  // so both lists run parallel to the distortion elements.
  for (int j = 0; j < lens.distortions.count; ++j) {
    LensfunImportFit fit;
    CalibrationEntry entry = convertEntry(lens.distortions[j], &fit);
    converted.setCount(converted.count + 1);
    converted[converted.count - 1] = entry;
    told.push_back(fit);
  }
  // The caller's profile is touched only from here on, after the refusals and all conversions.
  profile.setCount(0);
  for (int j = 0; j < converted.count; ++j) {
    profile.setCount(j + 1);
    profile[j] = converted[j];
  }
  if (fits != nullptr) *fits = std::move(told);
  return true;
}

CalibrationEntry LensfunDatabase::convertEntry(int node, LensfunImportFit* fit) const {
  int n = document.getAttributeCount(node);
  for (int i = 0; i < n; ++i) {
    const char* name = document.getAttributeName(node, i);
    const char* value = document.getAttributeValue(node, i);
    // An unknown model value does not end the search; a later model attribute may still hold a
    // known one.
    if (name == nullptr || value == nullptr || std::strcmp(name, "model") != 0) continue;
    if (std::strcmp(value, "poly5") == 0) return convertPoly5(node, fit);
    if (std::strcmp(value, "ptlens") == 0) return convertPtlens(node, fit);
    if (std::strcmp(value, "poly3") == 0) return convertPoly3(node, fit);
  }
  // The focal attribute is not read for an unknown model, so both the entry and its fit keep a
  // focal length of 0.
  if (fit != nullptr) {
    *fit = LensfunImportFit();
    fit->recognised = false;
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
  // Text that is no number reads as 0, the same as an absent attribute; "nan" and "inf" are turned
  // into 0 below.
  double value = std::atof(text);
  return std::isfinite(value) ? value : 0.0;
}

double LensfunDatabase::aspectRatio(int node) const {
  // Two steps up: the distortion element lies in a calibration, which lies in the lens.
  const int lens = document.getNodeParent(document.getNodeParent(node));
  const int element = child(lens, "aspect-ratio");
  double aspect = kDefaultAspect;
  // Returns the constant, not the variable, so the result does not depend on what a failed parse
  // leaves in it.
  if (element < 0 || !parseLensfunAspect(nodeText(document, element), aspect)) return kDefaultAspect;
  return aspect;
}

// The fitted entry: photo file "<N/A>", the "focal" attribute, flags 1; with no finite fit the
// default parameters and flags 0.
CalibrationEntry LensfunDatabase::convert(int node, const LensfunDistortion& distortion, LensfunImportFit* fit) const {
  CalibrationEntry entry = zeroEntry();
  setPhotoFile(entry, "<N/A>");
  entry.focalLength = float(number(node, "focal"));
  // A value such as 1e300 is finite as a double but not as a float, so it is checked again after
  // narrowing.
  if (!std::isfinite(entry.focalLength)) entry.focalLength = 0.0f;
  const double aspect = aspectRatio(node);
  FitResidual residual;
  const bool fitted = fitDistortionParams(distortion, aspect, entry.params, &residual);
  if (fitted) entry.flags = CalibrationEntry::FLAG_ANALYSED;
  if (fit != nullptr) {
    // The residual is in units of half the frame's diagonal.
    const double halfDiagonal = 0.5 * std::hypot(double(kLensfunReportWidth), kLensfunReportWidth / aspect);
    fit->focal = entry.focalLength;
    fit->fitted = fitted;
    // Without a fit the distances are infinite, so they cannot be mistaken for a close match.
    fit->rmsPixels = fitted ? residual.rms * halfDiagonal : HUGE_VAL;
    fit->maxPixels = fitted ? residual.max * halfDiagonal : HUGE_VAL;
  }
  return entry;
}

CalibrationEntry LensfunDatabase::convertPoly5(int node, LensfunImportFit* fit) const {
  LensfunDistortion d;
  d.model = LensfunModel::Poly5;
  d.terms[0] = number(node, "k1");
  d.terms[1] = number(node, "k2");
  return convert(node, d, fit);
}

CalibrationEntry LensfunDatabase::convertPtlens(int node, LensfunImportFit* fit) const {
  LensfunDistortion d;
  d.model = LensfunModel::Ptlens;
  // The same order of terms as lensfunDistortionLine writes.
  d.terms[0] = number(node, "a");
  d.terms[1] = number(node, "b");
  d.terms[2] = number(node, "c");
  return convert(node, d, fit);
}

CalibrationEntry LensfunDatabase::convertPoly3(int node, LensfunImportFit* fit) const {
  LensfunDistortion d;
  d.model = LensfunModel::Poly3;
  // This model has a single coefficient; the other terms keep their defaults.
  d.terms[0] = number(node, "k1");
  return convert(node, d, fit);
}

std::string lensfunCropText(float crop) {
  QUtils::CLocaleGuard cLocale;
  char text[40];
  // Six significant digits hide the rounding of the float: 1.611 prints as 1.611, and a missing
  // crop factor as 0. The text becomes part of the label, so a change here changes what find
  // matches.
  std::snprintf(text, sizeof text, "%g", double(crop));
  return text;
}

std::string lensfunImportFollowReport(const std::vector<LensfunImportFit>& fits) {
  QUtils::CLocaleGuard cLocale;
  std::string report;
  for (const LensfunImportFit& fit : fits) {
    if (fit.follows()) continue;
    char line[160];
    // Tested before fitted, because an unknown model also leaves fitted false and would otherwise
    // be reported as a failed fit.
    if (!fit.recognised)
      std::snprintf(line, sizeof line, "%.3f mm: unrecognized distortion model\n", double(fit.focal));
    else if (fit.fitted)
      std::snprintf(line, sizeof line, "%.3f mm: %.2f px RMS, %.2f px at most\n", double(fit.focal), fit.rmsPixels,
                    fit.maxPixels);
    else
      std::snprintf(line, sizeof line, "%.3f mm: the model does not fit\n", double(fit.focal));
    report += line;
  }
  return report;
}
