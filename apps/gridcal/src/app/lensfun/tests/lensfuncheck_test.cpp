// test-optimize: 1
// Cross-check against liblensfun: exported databases as lensfun loads and applies them, and the
// import of the installed lensfun databases against lensfun's own correction of the same lenses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/lensfun/lensfunexport.h"
#include "app/lensfun/lensfunimport.h"
#include "core/tests/support/scratchfolder.h"
#include "lensengine/distortionmodel.h"

#ifdef QUTILS_HAVE_LENSFUN
#include <lensfun/lensfun.h>
#endif

using QUtils::DVector2;
using QUtilsTest::ScratchFolder;
namespace fs = std::filesystem;

namespace {

#ifdef QUTILS_HAVE_LENSFUN

const char* kDatabaseFolder = "/usr/share/lensfun/version_1";

std::vector<const lfLens*> loadedLenses(const lfDatabase& db) {
  std::vector<const lfLens*> out;
  if (const lfLens* const* lenses = db.GetLenses())
    for (int i = 0; lenses[i] != nullptr; ++i) out.push_back(lenses[i]);
  return out;
}

// Maker " - " model; blanks around each are dropped, as the XML reader drops them.
std::string lensName(const lfLens* lens) {
  auto trimmed = [](const char* text) {
    std::string s = text ? text : "";
    const size_t first = s.find_first_not_of(" \t\r\n"), last = s.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
  };
  return trimmed(lens->Maker) + " - " + trimmed(lens->Model);
}

struct FrameError {
  double rms = 0.0, max = 0.0;
};

// Over a grid of (columns + 1) x (rows + 1) points of the width x height frame, corners included:
// the distance between want(p) and got(p).
template <class Want, class Got>
FrameError overFrame(int width, int height, Want want, Got got, int columns = 60, int rows = 40) {
  FrameError e;
  double sum = 0.0;
  int n = 0;
  for (int j = 0; j <= rows; ++j)
    for (int i = 0; i <= columns; ++i) {
      const DVector2 p((width - 1) * double(i) / columns, (height - 1) * double(j) / rows);
      const DVector2 a = want(p), b = got(p);
      const double d = std::hypot(a.x - b.x, a.y - b.y);
      sum += d * d;
      e.max = std::max(e.max, d);
      ++n;
    }
  e.rms = std::sqrt(sum / n);
  return e;
}

// lensfun's correction of one lens at a focal length on a width x height photo of the lens's crop
// factor: the photo point of a corrected point, both in pixels.
class LensfunCorrection {
 public:
  LensfunCorrection(const lfLens* lens, float focal, int width, int height)
      : modifier(lens, lens->CropFactor, width, height) {
    active =
        modifier.Initialize(lens, LF_PF_F32, focal, 8.0f, 1000.0f, 1.0f, LF_RECTILINEAR, LF_MODIFY_DISTORTION, false) &
        LF_MODIFY_DISTORTION;
  }
  bool active = false;
  DVector2 photoOf(const DVector2& corrected) const {
    float out[2];
    if (!modifier.ApplyGeometryDistortion(float(corrected.x), float(corrected.y), 1, 1, out)) return corrected;
    return DVector2(out[0], out[1]);
  }

 private:
  lfModifier modifier;
};

QUtils::MeasuredCameraDistortion programModel(const DistortionParams& params, int width, int height) {
  QUtils::MeasuredCameraDistortion m;
  m.setImageSize(width, height);
  m.params = params;
  return m;
}

struct Loaded {
  lfDatabase db;
  lfError error;
  explicit Loaded(const std::string& text) : error(db.Load("export", text.data(), text.size())) {}
  // The lens lensfun finds by maker and model, with exactly those names.
  const lfLens* find(const std::string& maker, const std::string& model) const {
    const lfLens** found = db.FindLenses(nullptr, maker.c_str(), model.c_str());
    const lfLens* lens = nullptr;
    for (int i = 0; found != nullptr && found[i] != nullptr && lens == nullptr; ++i)
      if (lensName(found[i]) == maker + " - " + model) lens = found[i];
    lf_free(found);
    return lens;
  }
};

DistortionProfile profileOf(const std::vector<std::pair<float, DistortionParams>>& entries) {
  DistortionProfile profile;
  for (const auto& [focal, params] : entries) {
    profile.setCount(profile.count + 1);
    profile[profile.count - 1].focalLength = focal;
    profile[profile.count - 1].params = params;
    profile[profile.count - 1].flags = 1;
  }
  return profile;
}

std::string exported(const LensfunLensFields& fields, const DistortionProfile& profile,
                     LensfunConversion* out = nullptr) {
  double aspect = 1.5;
  parseLensfunAspect(fields.aspect.c_str(), aspect);
  LensfunConversion conversion = convertForLensfun(profile, aspect);
  std::string text = lensfunDatabaseText(fields, profile, conversion);
  if (out != nullptr) *out = conversion;
  return text;
}

TEST(LensfunCrossCheck, EveryExportedProfileLoadsAndIsFoundByMakerAndModel) {
  const DistortionParams zero{0, 0, 0, 0, 0, 0}, defaults;
  const struct {
    const char* what;
    DistortionProfile profile;
    LensfunLensFields fields;
  } cases[] = {
      {"empty profile", DistortionProfile(), {"Acme & Co", "Zoom <18-55>", "", "", "", "1.5", "3:2"}},
      {"default entry", profileOf({{35, defaults}}), {"Acme", "Prime", "Acme X", "35", "35", "1", "4:3"}},
      {"unrecognised model", profileOf({{0, zero}}), {"Acme", "Odd", "", "", "", "2", "16:9"}},
      {"wild numbers",
       profileOf({{-5, {1e6, -1e8, 1e12, 1e5, -1e6, 1e6}}, {1e30f, {1, 0.4, -0.3, 0.5, 0.2, -0.1}}}),
       {"Acme", "Wild", "", "", "", "1.5", "2:3"}},
      {"zoom",
       profileOf({{18, {1, -0.05, 0.01, 1, 0, 0}}, {55, {1.01, 0.02, 0, 1, 0, 0}}}),
       {"  Acme ", "Zoom", "Generic", "18", "55", "1.6", "1.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(checkLensfunFields(c.fields), "");
    LensfunConversion conversion;
    const std::string text = exported(c.fields, c.profile, &conversion);
    Loaded loaded(text);
    ASSERT_EQ(loaded.error, LF_NO_ERROR) << text;
    const std::string maker = c.fields.maker.substr(c.fields.maker.find_first_not_of(' '));
    const lfLens* lens = loaded.find(maker.substr(0, maker.find_last_not_of(' ') + 1), c.fields.model);
    ASSERT_NE(lens, nullptr) << text;
    ASSERT_NE(lens->Mounts, nullptr);
    EXPECT_STREQ(lens->Mounts[0], c.fields.mount.empty() ? "Generic" : c.fields.mount.c_str());
    double aspect = 0.0;
    ASSERT_TRUE(parseLensfunAspect(c.fields.aspect.c_str(), aspect));
    EXPECT_FLOAT_EQ(lens->CropFactor, float(std::atof(c.fields.cropFactor.c_str())));
    EXPECT_FLOAT_EQ(lens->AspectRatio, float(aspect));
    int n = 0;
    for (; lens->CalibDistortion != nullptr && lens->CalibDistortion[n] != nullptr; ++n) {
      const lfLensCalibDistortion* d = lens->CalibDistortion[n];
      EXPECT_EQ(d->Model, conversion.model == LensfunModel::Ptlens ? LF_DIST_MODEL_PTLENS : LF_DIST_MODEL_POLY5);
      for (float t : d->Terms) EXPECT_TRUE(std::isfinite(t));
    }
    EXPECT_EQ(n, c.profile.count);
  }
}

// The export of one profile against the program's own correction on a width x height photo: for
// each photo point, lensfun's correction of the point the program corrects it to (scaled by the
// fit's magnification) must come back to it.
std::vector<FrameError> exportErrors(const DistortionProfile& profile, const char* aspect, int width, int height,
                                     LensfunConversion& conversion) {
  const std::string text = exported({"Acme", "Check", "", "", "", "1.5", aspect}, profile, &conversion);
  Loaded loaded(text);
  EXPECT_EQ(loaded.error, LF_NO_ERROR);
  const lfLens* lens = loaded.find("Acme", "Check");
  std::vector<FrameError> errors;
  if (lens == nullptr) return errors;
  const DVector2 centre((width - 1) * 0.5, (height - 1) * 0.5);
  for (int i = 0; i < profile.count; ++i) {
    LensfunCorrection lensfun(lens, profile[i].focalLength, width, height);
    EXPECT_TRUE(lensfun.active);
    const QUtils::MeasuredCameraDistortion program = programModel(profile[i].params, width, height);
    const double sigma = conversion.fits[size_t(i)].magnification;
    errors.push_back(overFrame(
        width, height, [](const DVector2& p) { return p; },
        [&](const DVector2& p) {
          const DVector2 c = program.photoToCorrected(p);
          return lensfun.photoOf(DVector2(centre.x + (c.x - centre.x) / sigma, centre.y + (c.y - centre.y) / sigma));
        }));
  }
  return errors;
}

TEST(LensfunCrossCheck, ExportedCorrectionFollowsTheProgramsOwn) {
  // k1 -0.06 with k2 +0.03 is beyond what poly5 follows to 0.1 px: its best fit stays about 0.17 px
  // RMS and 1 px at most from the program's correction, so it has wider bounds of its own.
  const struct {
    const char* what;
    DistortionParams params;
    double rms, max;
  } entries[] = {
      {"barrel", {1, -0.05, 0, 1, 0, 0}, 0.1, 0.5},
      {"pincushion", {1, 0.04, 0, 1, 0, 0}, 0.1, 0.5},
      {"barrel with k0", {1.0137, -0.05, 0.002, 1, 0, 0}, 0.1, 0.5},
      {"mustache", {1, -0.06, 0.03, 1, 0, 0}, 0.2, 1.1},
  };
  std::vector<std::pair<float, DistortionParams>> list;
  for (size_t i = 0; i < std::size(entries); ++i) list.push_back({float(20 + 10 * i), entries[i].params});
  const DistortionProfile profile = profileOf(list);
  const struct {
    const char* aspect;
    int width, height;
  } frames[] = {{"3:2", 6000, 4000}, {"4:3", 6000, 4500}, {"2:3", 4000, 6000}};
  for (const auto& frame : frames) {
    SCOPED_TRACE(frame.aspect);
    LensfunConversion conversion;
    const std::vector<FrameError> errors = exportErrors(profile, frame.aspect, frame.width, frame.height, conversion);
    ASSERT_EQ(errors.size(), std::size(entries));
    EXPECT_EQ(conversion.model, LensfunModel::Poly5);
    EXPECT_EQ(lensfunFollowReport(profile, conversion), "");
    for (size_t i = 0; i < errors.size(); ++i) {
      SCOPED_TRACE(entries[i].what);
      EXPECT_LT(errors[i].rms, entries[i].rms);
      EXPECT_LT(errors[i].max, entries[i].max);
      // Magnification: poly5 keeps the scale at the centre, so lensfun's corrected photo is the
      // program's divided by about k0.
      EXPECT_NEAR(conversion.fits[i].magnification, entries[i].params.k0, 0.002);
      std::printf("export %s %-15s %.3f px RMS, %.3f px max (fit %.3f)\n", frame.aspect, entries[i].what, errors[i].rms,
                  errors[i].max, conversion.rmsPixels(i));
    }
  }
}

TEST(LensfunCrossCheck, TheReportTellsWhatLensfunCannotFollow) {
  // k1 0.15 is beyond poly5 and taken by ptlens; a squeeze of 1.05 is beyond both radial models.
  const DistortionProfile strong = profileOf({{24, {1, 0.15, 0, 1, 0, 0}}});
  const DistortionProfile squeezed = profileOf({{24, {1, -0.02, 0, 1.05, 0, 0}}});
  LensfunConversion conversion;
  std::vector<FrameError> errors = exportErrors(strong, "16:9", 6000, 3375, conversion);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(conversion.model, LensfunModel::Ptlens);
  EXPECT_EQ(lensfunFollowReport(strong, conversion), "");
  EXPECT_LT(errors[0].rms, 0.3);
  std::printf("export k1 0.15 16:9 as ptlens: %.3f px RMS, %.3f px max\n", errors[0].rms, errors[0].max);

  errors = exportErrors(squeezed, "3:2", 6000, 4000, conversion);
  ASSERT_EQ(errors.size(), 1u);
  const std::string report = lensfunFollowReport(squeezed, conversion);
  EXPECT_EQ(report.rfind("24.000 mm: ", 0), 0u) << report;
  EXPECT_GT(conversion.rmsPixels(0), kLensfunFollowLimit);
  // The figure told is what lensfun does.
  EXPECT_NEAR(errors[0].rms, conversion.rmsPixels(0), 0.1 * conversion.rmsPixels(0));
  std::printf("export squeeze 1.05: %.3f px RMS told, %.3f px RMS measured\n", conversion.rmsPixels(0), errors[0].rms);
}

// Each name lensfun may give a lens of the file (any maker and model element without a language,
// lensfun takes the last) mapped to the name the import lists it under (the first of each).
std::map<std::string, std::string> listedNames(const PXML& doc) {
  std::map<std::string, std::string> names;
  auto texts = [&](int lens, const char* element) {
    std::vector<std::string> out;
    for (int i = doc.findChild(lens, element, -1); i >= 0; i = doc.findChild(lens, element, i))
      if (out.empty() || doc.getAttribute(i, "lang") == nullptr)
        out.push_back(doc.getNodeText(i) ? doc.getNodeText(i) : "");
    return out;
  };
  for (int lens = doc.findChild(0, "lens", -1); lens >= 0; lens = doc.findChild(0, "lens", lens)) {
    std::vector<std::string> makers = texts(lens, "maker"), models = texts(lens, "model");
    if (makers.empty()) makers.push_back("");
    if (models.empty()) models.push_back("");
    for (const std::string& maker : makers)
      for (const std::string& model : models) names.emplace(maker + " - " + model, makers[0] + " - " + models[0]);
  }
  return names;
}

const char* modelName(lfDistortionModel model) {
  return model == LF_DIST_MODEL_POLY5 ? "poly5" : model == LF_DIST_MODEL_PTLENS ? "ptlens" : "poly3";
}

// The imported entry against lensfun's correction of that one calibration on a 6000 x 4000 photo:
// the program's correction of the photo point lensfun takes for each corrected point.
FrameError importError(const lfLens* lens, const lfLensCalibDistortion* calibration, const CalibrationEntry& entry) {
  // The lens with that calibration alone (a copy of the whole lens would carry its vignetting and
  // TCA tables along for every calibration).
  lfLens single;
  single.CropFactor = lens->CropFactor;
  single.AspectRatio = lens->AspectRatio;
  single.CenterX = lens->CenterX;
  single.CenterY = lens->CenterY;
  single.Type = lens->Type;
  single.AddCalibDistortion(calibration);
  LensfunCorrection lensfun(&single, calibration->Focal, 6000, 4000);
  const QUtils::MeasuredCameraDistortion program = programModel(entry.params, 6000, 4000);
  return overFrame(
      6000, 4000, [](const DVector2& q) { return q; },
      [&](const DVector2& q) { return program.photoToCorrected(lensfun.photoOf(q)); }, 30, 20);
}

TEST(LensfunCrossCheck, InstalledDatabasesImportAsLensfunCorrects) {
  ASSERT_TRUE(fs::is_directory(kDatabaseFolder))
      << "no lensfun databases in " << kDatabaseFolder << " (scripts/deps installs liblensfun-data-v1)";
  // The worst RMS in pixels over each lens's calibrations, by lensfun's name.
  std::map<std::string, double> worst;
  int files = 0, lenses = 0, within = 0;
  std::vector<double> all;
  for (const auto& file : fs::directory_iterator(kDatabaseFolder)) {
    if (file.path().extension() != ".xml") continue;
    const std::string path = file.path().string();
    SCOPED_TRACE(path);
    ++files;
    LensfunDatabase ours;
    ASSERT_TRUE(ours.load(path.c_str()));
    lfDatabase theirs;
    ASSERT_EQ(theirs.Load(path.c_str()), LF_NO_ERROR);
    const std::map<std::string, std::string> listed = listedNames(ours.document);
    for (const lfLens* lens : loadedLenses(theirs)) {
      ++lenses;
      auto alias = listed.find(lensName(lens));
      ASSERT_NE(alias, listed.end()) << lensName(lens) << " is not in the import list";
      // Each sensor of a lens is an entry of its own: the one of this lens's crop factor. A crop
      // factor without a distortion calibration is checked by the test below.
      if (lens->CalibDistortion == nullptr || lens->CalibDistortion[0] == nullptr) continue;
      const LensfunLensEntry* entry = nullptr;
      for (const LensfunLensEntry* s : ours.sensors(alias->second.c_str()))
        if (s->crop == lens->CropFactor) entry = s;
      ASSERT_NE(entry, nullptr) << alias->second << " at crop " << lens->CropFactor << " is not in the import list";
      for (int k = 0; lens->CalibDistortion && lens->CalibDistortion[k]; ++k) {
        const lfLensCalibDistortion* c = lens->CalibDistortion[k];
        if (c->Model != LF_DIST_MODEL_POLY5 && c->Model != LF_DIST_MODEL_PTLENS && c->Model != LF_DIST_MODEL_POLY3)
          continue;
        // The element of this calibration: same model, focal length and terms, in a lens of the
        // same aspect ratio.
        int node = -1;
        for (int j = 0; j < entry->distortions.count && node < 0; ++j) {
          const int n = entry->distortions[j];
          const char* model = ours.document.getAttribute(n, "model");
          if (model == nullptr || std::strcmp(model, modelName(c->Model)) != 0) continue;
          auto term = [&](const char* name) {
            const char* v = ours.document.getAttribute(n, name);
            return v != nullptr ? float(std::atof(v)) : 0.0f;
          };
          const bool same =
              c->Model == LF_DIST_MODEL_PTLENS
                  ? term("a") == c->Terms[0] && term("b") == c->Terms[1] && term("c") == c->Terms[2]
                  : term("k1") == c->Terms[0] && (c->Model != LF_DIST_MODEL_POLY5 || term("k2") == c->Terms[1]);
          if (term("focal") == c->Focal && same && float(ours.aspectRatio(n)) == lens->AspectRatio) node = n;
        }
        ASSERT_GE(node, 0) << alias->second << ": calibration at " << c->Focal << " mm not imported";
        const CalibrationEntry e = ours.convertEntry(node);
        EXPECT_EQ(e.flags, 1);
        const FrameError error = importError(lens, c, e);
        within += error.rms <= 1.5;
        all.push_back(error.rms);
        double& w = worst[lensName(lens) + " (" + modelName(c->Model) + ")"];
        w = std::max(w, error.rms);
      }
    }
  }
  EXPECT_GT(files, 10);
  EXPECT_GT(lenses, 1000);
  ASSERT_GT(all.size(), 5000u);
  std::sort(all.begin(), all.end());
  std::printf(
      "lensfun cross-check: %d files, %d lenses, %zu calibrations imported; %d within 1.5 px RMS on 6000 x 4000, "
      "median %.3f px, 99th percentile %.3f px\n",
      files, lenses, all.size(), within, all[all.size() / 2], all[all.size() * 99 / 100]);
  // Fisheyes and a few strong wide zooms are beyond the radial model; nearly all others follow.
  EXPECT_GE(within, int(0.9 * double(all.size())));

  // Lenses of all three models, each calibration within 1.5 px RMS on 6000 x 4000; then lenses whose
  // lensfun calibrations the program's model cannot follow so closely, with what it reaches.
  const struct {
    const char* lens;
    double rms;
  } fixed[] = {
      {"Sony - FE 28mm f/2 (poly3)", 1.5},
      {"Canon - Canon EF 24-70mm f/4L IS USM (poly3)", 1.5},
      {"Canon - Canon PowerShot G12 & compatibles (Standard) (poly5)", 1.5},
      {"Canon - Canon EF-S 10-22mm f/3.5-4.5 USM (ptlens)", 1.5},
      {"Canon - Canon EF-S 18-55mm f/3.5-5.6 (ptlens)", 1.5},
      {"Olympus - Olympus Zuiko Digital ED 14-42mm f/3.5-5.6 (ptlens)", 1.5},
      // A strong poly3: about 6 px RMS at its worst calibration.
      {"Olympus - Olympus M.Zuiko Digital ED 14-42mm f/3.5-5.6 (poly3)", 7.0},
      // An equisolid action camera lens: about 1.9 px RMS.
      {"AEE - AEE SD19 & compatibles (ptlens)", 2.2},
  };
  for (const auto& f : fixed) {
    auto found = worst.find(f.lens);
    ASSERT_NE(found, worst.end()) << f.lens << " is not in the lensfun databases";
    EXPECT_LT(found->second, f.rms) << f.lens;
    std::printf("  %-66s %.3f px RMS at worst\n", f.lens, found->second);
  }
}

// The sensors of each lens of the installed databases are the crop factors at which lensfun holds
// its distortion calibrations: a crop factor with vignetting or TCA data only is listed neither as
// an entry of its own nor among the crop factors to choose from, so that every listed entry of a
// lens with a calibration imports. Such lenses import without a crop factor chosen.
TEST(LensfunCrossCheck, SensorsAreTheCropFactorsWithDistortionCalibrations) {
  ASSERT_TRUE(fs::is_directory(kDatabaseFolder)) << "scripts/deps installs liblensfun-data-v1";
  std::vector<std::string> withOtherCrops;
  for (const auto& file : fs::directory_iterator(kDatabaseFolder)) {
    if (file.path().extension() != ".xml") continue;
    const std::string path = file.path().string();
    SCOPED_TRACE(path);
    LensfunDatabase ours;
    ASSERT_TRUE(ours.load(path.c_str()));
    lfDatabase theirs;
    ASSERT_EQ(theirs.Load(path.c_str()), LF_NO_ERROR);
    const std::map<std::string, std::string> listed = listedNames(ours.document);
    // lensfun's crop factors of each listed name: all of them, and those with a distortion calibration.
    std::map<std::string, std::pair<std::set<float>, std::set<float>>> crops;
    for (const lfLens* lens : loadedLenses(theirs)) {
      auto alias = listed.find(lensName(lens));
      ASSERT_NE(alias, listed.end()) << lensName(lens);
      auto& [all, calibrated] = crops[alias->second];
      all.insert(lens->CropFactor);
      if (lens->CalibDistortion != nullptr && lens->CalibDistortion[0] != nullptr) calibrated.insert(lens->CropFactor);
    }
    for (const auto& [name, c] : crops) {
      SCOPED_TRACE(name);
      const auto& [all, calibrated] = c;
      std::set<float> uncalibrated;
      for (float crop : all)
        if (calibrated.count(crop) == 0) uncalibrated.insert(crop);
      const std::vector<const LensfunLensEntry*> sensors = ours.sensors(name.c_str());
      ASSERT_FALSE(sensors.empty());
      std::set<float> ourCrops;
      for (const LensfunLensEntry* s : sensors) {
        ourCrops.insert(s->crop);
        EXPECT_EQ(ours.find(s->label.ptr()), s);
        EXPECT_EQ(std::string(s->label.ptr()) == name, sensors.size() == 1) << s->label.ptr();
        if (s->distortions.count == 0) {
          // An entry without a calibration only for a name that has none at any crop factor.
          EXPECT_EQ(sensors.size(), 1u);
        } else {
          // A crop factor lensfun holds without a distortion calibration is no sensor. (lensfun
          // keeps one of two elements of a name at nearby crop factors: the one it drops may be
          // a sensor of ours.)
          EXPECT_EQ(uncalibrated.count(s->crop), 0u) << s->crop;
        }
      }
      for (float crop : calibrated) EXPECT_EQ(ourCrops.count(crop), 1u) << crop;
      if (sensors.size() == 1 && sensors[0]->distortions.count > 0 && !uncalibrated.empty()) {
        withOtherCrops.push_back(name);
        // Imported by its name, as lenscli does without --crop.
        DistortionProfile profile;
        std::string refusal;
        ASSERT_TRUE(ours.import(name.c_str(), profile, &refusal)) << refusal;
        EXPECT_EQ(profile.count, sensors[0]->distortions.count);
      }
    }
  }
  for (const std::string& name : withOtherCrops)
    std::printf("one sensor beside crop factors without distortion: %s\n", name.c_str());
  EXPECT_NE(std::find(withOtherCrops.begin(), withOtherCrops.end(), "Canon - Canon EF 100-400mm f/4.5-5.6L IS II USM"),
            withOtherCrops.end());
  EXPECT_GE(withOtherCrops.size(), 6u);
}

// The projection read as lensfun reads it: over case and blank variants of each type lensfun
// knows, and texts it does not, the import takes the lens exactly when lensfun loads it as
// rectilinear, and refuses it by name when lensfun loads it as another projection.
TEST(LensfunCrossCheck, TheTypeIsReadAsLensfunReadsIt) {
  const char* types[] = {"rectilinear", "fisheye", "panoramic", "equirectangular", "orthographic", "stereographic",
                         "equisolid", "fisheye_thoby"};
  std::vector<std::string> texts = {"", "rect", "rectilinear2", "fish eye"};
  for (const char* type : types) {
    std::string upper = type, mixed = type;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    mixed[0] = char(std::toupper(static_cast<unsigned char>(mixed[0])));
    for (const std::string& t : {std::string(type), upper, mixed})
      for (const char* around : {"", " ", "\n\t "}) texts.push_back(around + t + around);
  }
  int refused = 0, imported = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE("<type>" + text + "</type>");
    const std::string xml = "<lensdatabase version=\"1\"><lens><maker>M</maker><model>L</model><mount>Generic</mount>"
                            "<cropfactor>1</cropfactor><type>" + text + "</type><calibration>"
                            "<distortion model=\"poly3\" focal=\"20\" k1=\"0.01\"/></calibration></lens></lensdatabase>\n";
    lfDatabase theirs;
    const bool loaded = theirs.Load("type", xml.data(), xml.size()) == LF_NO_ERROR;
    const std::vector<const lfLens*> lenses = loadedLenses(theirs);
    ScratchFolder folder;
    ScratchFolder::writeFile(folder / "db.xml", xml);
    LensfunDatabase ours;
    ASSERT_TRUE(ours.load((folder / "db.xml").c_str()));
    DistortionProfile profile;
    std::string refusal;
    const bool ok = ours.import("M - L", profile, &refusal);
    if (!loaded || lenses.size() != 1) {
      // A type lensfun does not know: it refuses the file; the import refuses the lens by it.
      EXPECT_FALSE(ok) << "lensfun refuses the file";
      continue;
    }
    EXPECT_EQ(ok, lenses[0]->Type == LF_RECTILINEAR) << refusal;
    (ok ? imported : refused) += 1;
  }
  EXPECT_GT(imported, 9);
  EXPECT_GT(refused, 9);
}

// A lens that lensfun holds for two sensors: each is imported on its own, and each imported
// profile follows lensfun's correction for its own sensor, not the other's.
TEST(LensfunCrossCheck, EachSensorOfALensImportsItsOwnCalibrations) {
  const std::string path = std::string(kDatabaseFolder) + "/slr-canon.xml";
  ASSERT_TRUE(fs::exists(path)) << "scripts/deps installs liblensfun-data-v1";
  const char* name = "Canon - Canon EF 24-105mm f/4L IS USM";
  LensfunDatabase ours;
  ASSERT_TRUE(ours.load(path.c_str()));
  lfDatabase theirs;
  ASSERT_EQ(theirs.Load(path.c_str()), LF_NO_ERROR);
  std::map<float, const lfLens*> byCrop;
  for (const lfLens* lens : loadedLenses(theirs))
    if (lensName(lens) == name) byCrop[lens->CropFactor] = lens;
  ASSERT_EQ(byCrop.size(), 2u);
  const std::vector<const LensfunLensEntry*> sensors = ours.sensors(name);
  ASSERT_EQ(sensors.size(), 2u);
  std::map<float, DistortionProfile> imported;
  for (const LensfunLensEntry* sensor : sensors) {
    SCOPED_TRACE(sensor->label.ptr());
    ASSERT_EQ(byCrop.count(sensor->crop), 1u);
    EXPECT_EQ(ours.find(sensor->label.ptr()), sensor);
    std::string refusal;
    ASSERT_TRUE(ours.import(*sensor, imported[sensor->crop], &refusal)) << refusal;
  }
  for (const auto& [crop, lens] : byCrop) {
    const float other = crop == byCrop.begin()->first ? byCrop.rbegin()->first : byCrop.begin()->first;
    int n = 0;
    for (; lens->CalibDistortion && lens->CalibDistortion[n]; ++n) {
      const lfLensCalibDistortion* c = lens->CalibDistortion[n];
      SCOPED_TRACE(std::to_string(crop) + " at " + std::to_string(c->Focal) + " mm");
      auto at = [&](const DistortionProfile& p) {
        for (int i = 0; i < p.count; ++i)
          if (p[i].focalLength == c->Focal) return &p[i];
        return static_cast<const CalibrationEntry*>(nullptr);
      };
      const CalibrationEntry* own = at(imported[crop]);
      const CalibrationEntry* theOther = at(imported[other]);
      ASSERT_NE(own, nullptr);
      ASSERT_NE(theOther, nullptr);
      const FrameError e = importError(lens, c, *own), wrong = importError(lens, c, *theOther);
      EXPECT_LT(e.rms, 1.5);
      if (c->Focal == 24.0f) EXPECT_GT(wrong.rms, 5.0);
      std::printf("two sensors: crop %.3f at %5.1f mm: own %.3f px RMS, the other sensor's %.3f px RMS\n",
                  double(crop), double(c->Focal), e.rms, wrong.rms);
    }
    EXPECT_EQ(n, imported[crop].count);
  }
}

#else

// The build found no liblensfun. When its header is installed (scripts/deps installs it) the build
// should have found it, so that is a failure; elsewhere the check cannot run.
TEST(LensfunCrossCheck, LiblensfunIsFound) {
  if (fs::exists("/usr/include/lensfun/lensfun.h"))
    FAIL() << "lensfun/lensfun.h is installed but this test was built without liblensfun; reconfigure the build";
  GTEST_SKIP() << "liblensfun is not installed";
}

#endif

}  // namespace
