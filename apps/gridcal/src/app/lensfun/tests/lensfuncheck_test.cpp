// Cross-check against liblensfun (skipped without it): the exported database as that library
// reads it, and the import of the installed lensfun databases against what the library loads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/lensfun/crtrand.h"
#include "app/lensfun/lensfunexport.h"
#include "app/lensfun/lensfunimport.h"
#include "core/tests/support/scratchfolder.h"
#include "lensengine/distortionmodel.h"

#ifdef QUTILS_HAVE_LENSFUN
#include <lensfun/lensfun.h>
#endif

using QUtilsTest::ScratchFolder;
namespace fs = std::filesystem;

namespace {

#ifdef QUTILS_HAVE_LENSFUN

const char* kDatabaseFolder = "/usr/share/lensfun/version_1";

std::vector<const lfLens*> loadedLenses(lfDatabase& db) {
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

TEST(LensfunCrossCheck, ExportedDatabaseLoadsWithAMount) {
  ScratchFolder folder;
  DistortionProfile profile;
  profile.setCount(2);
  profile[0].focalLength = 18;
  profile[0].params.k1 = -0.012345678;
  profile[0].params.k2 = 0.0015;
  profile[1].focalLength = 55;
  profile[1].params.k1 = 0.00321;
  const std::string path = folder / "lens.xml";
  ASSERT_EQ(saveLensfunDatabase(path.c_str(), {"Acme & Co", "Zoom 18-55", "18", "55", "1.5"}, profile), 0);
  {
    lfDatabase db;
    db.Load(path.c_str());
    EXPECT_TRUE(loadedLenses(db).empty()) << "a lens without a mount was accepted";
  }
  std::string text = ScratchFolder::readFile(path);
  const std::string after = "</model>\n";
  text.insert(text.find(after) + after.size(), "\t\t<mount>Generic</mount>\n");
  ScratchFolder::writeFile(path, text);
  lfDatabase db;
  ASSERT_EQ(db.Load(path.c_str()), LF_NO_ERROR);
  std::vector<const lfLens*> lenses = loadedLenses(db);
  ASSERT_EQ(lenses.size(), 1u);
  const lfLens* lens = lenses[0];
  EXPECT_EQ(lensName(lens), "Acme & Co - Zoom 18-55");
  EXPECT_EQ(lens->MinFocal, 18.0f);
  EXPECT_EQ(lens->MaxFocal, 55.0f);
  EXPECT_EQ(lens->CropFactor, 1.5f);
  ASSERT_NE(lens->CalibDistortion, nullptr);
  int n = 0;
  for (; lens->CalibDistortion[n] != nullptr; ++n) {
    const lfLensCalibDistortion* c = lens->CalibDistortion[n];
    const int i = c->Focal == 18.0f ? 0 : 1;
    EXPECT_EQ(c->Model, LF_DIST_MODEL_POLY5);
    EXPECT_EQ(c->Focal, profile[i].focalLength);
    EXPECT_NEAR(c->Terms[0], profile[i].params.k1, 0.5e-5);
    EXPECT_NEAR(c->Terms[1], profile[i].params.k2, 0.5e-5);
  }
  EXPECT_EQ(n, 2);
}

// Each name lensfun may give a lens of the file (any maker and model element without a language,
// lensfun takes the last) mapped to the name the import lists it under (the first of each).
std::map<std::string, std::string> listedNames(const PXML& doc) {
  std::map<std::string, std::string> names;
  auto texts = [&](int lens, const char* element) {
    std::vector<std::string> out;
    for (int i = doc.findChild(lens, element, -1); i >= 0; i = doc.findChild(lens, element, i))
      if (out.empty() || doc.getAttribute(i, "lang") == nullptr) out.push_back(doc.getNodeText(i) ? doc.getNodeText(i) : "");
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

// The RMS on 200 points of the unit square between undistorted points and the imported model's
// correction of the points lensfun's polynomial distorts them to.
double inversionRms(const CalibrationEntry& entry, double a, double b, double c) {
  double sum = 0.0;
  for (int i = 0; i < 200; ++i) {
    const double x = (i % 20 + 0.5) / 20.0, y = (i / 20 + 0.5) / 10.0;
    const double ru = std::sqrt(x * x + y * y);
    const double scale = a * ru * ru * ru + b * ru * ru + c * ru + 1.0 - a - b - c;
    QUtils::DVector2 m = QUtils::MeasuredCameraDistortion::mapNormalized({x * scale, y * scale}, entry.params);
    sum += (m.x - x) * (m.x - x) + (m.y - y) * (m.y - y);
  }
  return std::sqrt(sum / 200.0);
}

TEST(LensfunCrossCheck, InstalledDatabasesImportAsLensfunLoadsThem) {
  if (!fs::is_directory(kDatabaseFolder)) GTEST_SKIP() << "no lensfun databases in " << kDatabaseFolder;
  int files = 0, lenses = 0, copied = 0, fitted = 0, candidates = 0;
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
      const std::string& name = alias->second;
      const LensfunLensEntry* entry = nullptr;
      for (int i = 0; i < ours.lenses.count && !entry; ++i)
        if (name == ours.lenses[i].name.ptr()) entry = &ours.lenses[i];
      ASSERT_NE(entry, nullptr) << name << " is not in the import list";
      for (int k = 0; lens->CalibDistortion && lens->CalibDistortion[k]; ++k) {
        const lfLensCalibDistortion* c = lens->CalibDistortion[k];
        if (c->Model != LF_DIST_MODEL_POLY5 && c->Model != LF_DIST_MODEL_PTLENS && c->Model != LF_DIST_MODEL_POLY3)
          continue;
        const double a = c->Model == LF_DIST_MODEL_PTLENS ? c->Terms[0] : 0.0;
        const double b = c->Model == LF_DIST_MODEL_PTLENS ? c->Terms[1] : c->Terms[0];
        const double cc = c->Model == LF_DIST_MODEL_PTLENS ? c->Terms[2] : 0.0;
        // Fitted conversions are slow: every 193rd one with small terms is checked.
        const bool fit = c->Model != LF_DIST_MODEL_POLY5 && std::fabs(a) + std::fabs(b) + std::fabs(cc) <= 0.1 &&
                         candidates++ % 193 == 0;
        if (c->Model != LF_DIST_MODEL_POLY5 && !fit) continue;
        bool found = false;
        for (int j = 0; j < entry->distortions.count && !found; ++j) {
          const int node = entry->distortions[j];
          const char* model = ours.document.getAttribute(node, "model");
          const char* wanted = c->Model == LF_DIST_MODEL_POLY5 ? "poly5" : c->Model == LF_DIST_MODEL_PTLENS ? "ptlens"
                                                                                                           : "poly3";
          if (model == nullptr || std::strcmp(model, wanted) != 0) continue;
          if (c->Model == LF_DIST_MODEL_POLY5) {
            CalibrationEntry e = ours.convertEntry(node);
            found = e.focalLength == c->Focal && float(e.params.k1) == c->Terms[0] && float(e.params.k2) == c->Terms[1];
            if (found) ++copied;
            continue;
          }
          CalibrationEntry probe = ours.convertPoly5(node);  // focal only, no fit
          if (probe.focalLength != c->Focal) continue;
          crtSeed(1);
          CalibrationEntry e = ours.convertEntry(node);
          found = true;
          ++fitted;
          EXPECT_EQ(e.flags, 1) << name << " at " << c->Focal;
          EXPECT_LT(inversionRms(e, a, b, cc), 0.005) << name << " at " << c->Focal << ": " << a << " " << b << " " << cc;
        }
        EXPECT_TRUE(found) << name << ": calibration at " << c->Focal << " mm not imported";
      }
    }
  }
  EXPECT_GT(files, 10);
  EXPECT_GT(lenses, 100);
  EXPECT_GT(copied, 0);  // few lenses of the database use poly5
  EXPECT_GT(fitted, 10);
  std::printf("lensfun cross-check: %d files, %d lenses, %d poly5 copied, %d fits checked\n", files, lenses, copied,
              fitted);
}

#else

TEST(LensfunCrossCheck, SkippedWithoutLiblensfun) { GTEST_SKIP() << "liblensfun is not installed"; }

#endif

}  // namespace
