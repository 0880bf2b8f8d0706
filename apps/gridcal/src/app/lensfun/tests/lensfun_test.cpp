// The lensfun database import (lens list, model conversions, the runtime generator) and export.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/lensfun/crtrand.h"
#include "app/lensfun/lensfunexport.h"
#include "app/lensfun/lensfunimport.h"
#include "core/tests/support/scratchfolder.h"
#include "lensengine/distortionmodel.h"

using QUtilsTest::ScratchFolder;

namespace {

struct Database {
  ScratchFolder folder;
  LensfunDatabase db;
  explicit Database(const std::string& xml) {
    ScratchFolder::writeFile(folder / "db.xml", xml);
    db.load((folder / "db.xml").c_str());
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (int i = 0; i < db.lenses.count; ++i) out.push_back(db.lenses[i].name.ptr() ? db.lenses[i].name.ptr() : "");
    return out;
  }
  DistortionProfile import(const char* name) const {
    DistortionProfile profile;
    profile.setCount(3);
    crtSeed(1);
    db.import(name, profile);
    return profile;
  }
};

std::string lens(const std::string& maker, const std::string& model, const std::string& distortions) {
  return "  <lens>\n    " + maker + model + "\n    <calibration>\n" + distortions + "    </calibration>\n  </lens>\n";
}

std::string database(const std::string& lenses) { return "<lensdatabase version=\"1\">\n" + lenses + "</lensdatabase>\n"; }

// Lensfun's undistorted-to-distorted polynomial on the radius.
QUtils::DVector2 lensfunDistort(double a, double b, double c, const QUtils::DVector2& p) {
  double ru = std::sqrt(p.x * p.x + p.y * p.y);
  double scale = a * ru * ru * ru + b * ru * ru + c * ru + 1.0 - a - b - c;
  return {p.x * scale, p.y * scale};
}

// RMS, over a grid inside the unit square, between undistorted points and the fitted model's
// correction of the points the lensfun polynomial distorts them to.
double inverseRms(const CalibrationEntry& entry, double a, double b, double c) {
  double sum = 0.0;
  int n = 0;
  for (int i = 1; i <= 10; ++i)
    for (int j = 1; j <= 10; ++j) {
      QUtils::DVector2 u{i / 10.0 * 0.8, j / 10.0 * 0.8};
      QUtils::DVector2 m = QUtils::MeasuredCameraDistortion::mapNormalized(lensfunDistort(a, b, c, u), entry.params);
      sum += (u.x - m.x) * (u.x - m.x) + (u.y - m.y) * (u.y - m.y);
      ++n;
    }
  return std::sqrt(sum / n);
}

// One lens whose "distortion" elements carry the cases' attributes, imported.
template <class Case, size_t N>
DistortionProfile importDistortions(const Case (&cases)[N]) {
  std::string distortions;
  for (const Case& c : cases) distortions += std::string("      <distortion ") + c.attributes + "/>\n";
  Database d(database(lens("<maker>M</maker>", "<model>L</model>", distortions)));
  return d.import("M - L");
}

TEST(CrtRand, WindowsSequencePerThreadCarriedOn) {
  std::vector<int> first, later;
  std::thread([&] {
    for (int i = 0; i < 3; ++i) first.push_back(crtRand());
    later.push_back(crtRand());
  }).join();
  EXPECT_EQ(first, (std::vector<int>{41, 18467, 6334}));
  EXPECT_EQ(later, (std::vector<int>{26500}));
  crtSeed(1);
  EXPECT_EQ(crtRand(), 41);
}

TEST(LensfunImport, ListsEachNameOnceAndImportsAllItsCalibrationsInOrder) {
  const std::string maker = "<maker>Acme</maker><maker lang=\"de\">Akme</maker>", model = "<model>Zoom 18-55</model>";
  Database d(database(
      lens(maker, model, "      <distortion model=\"poly5\" focal=\"18\" k1=\"-0.01\" k2=\"0.002\"/>\n"
                         "      <tca model=\"linear\" focal=\"18\"/>\n") +
      lens("<maker>Other</maker>", model, "      <distortion model=\"poly5\" focal=\"24\" k1=\"0.5\"/>\n") +
      lens(maker, model, "      <distortion model=\"poly5\" focal=\"55\" k1=\"0.003\"/>\n") +
      lens("", "<model>No maker</model>", "") + lens("<maker>No model</maker>", "", "") +
      "  <mount><name>Acme</name></mount>\n"));
  EXPECT_EQ(d.names(), (std::vector<std::string>{"Acme - Zoom 18-55", "Other - Zoom 18-55", " - No maker",
                                                 "No model - "}));
  DistortionProfile p = d.import("Acme - Zoom 18-55");
  ASSERT_EQ(p.count, 2);
  EXPECT_EQ(p[0].focalLength, 18.0f);
  EXPECT_EQ(p[1].focalLength, 55.0f);
  EXPECT_DOUBLE_EQ(p[1].params.k1, 0.003);
  EXPECT_EQ(d.import(" - No maker").count, 0);
}

TEST(LensfunImport, NoChosenLensOrNoFileEmptiesTheProfile) {
  Database d(database(lens("<maker>A</maker>", "<model>B</model>",
                           "      <distortion model=\"poly5\" focal=\"18\" k1=\"-0.01\"/>\n")));
  EXPECT_EQ(d.import("").count, 0);
  EXPECT_EQ(d.import("A - C").count, 0);
  EXPECT_EQ(d.import("A - B").count, 1);

  LensfunDatabase missing;
  EXPECT_FALSE(missing.load((d.folder / "none.xml").c_str()));
  EXPECT_EQ(missing.lenses.count, 0);
  LensfunDatabase empty;
  ScratchFolder::writeFile(d.folder / "empty.xml", "");
  empty.load((d.folder / "empty.xml").c_str());
  EXPECT_EQ(empty.lenses.count, 0);
}

TEST(LensfunImport, ConvertsEachModel) {
  struct Case {
    const char* attributes;
    double k0, k1, k2, squeeze;
    float focal;
    int flags;
    const char* name;
  } cases[] = {
      {"model=\"poly5\" focal=\"18\" k1=\"-0.01\" k2=\"0.002\"", 1, -0.01, 0.002, 1, 18, 1, "<N/A>"},
      {"model=\"poly6\" focal=\"18\" k1=\"-0.01\"", 0, 0, 0, 0, 0, 0, "Unrecognized distortion model"},
      {"focal=\"18\" k1=\"-0.01\"", 0, 0, 0, 0, 0, 0, "Unrecognized distortion model"},
      {"model=\"poly5\" k1=\"0.25\"", 1, 0.25, 0, 1, 0, 1, "<N/A>"},
      {"model=\"x\" model=\"poly5\" k1=\"0.25\"", 1, 0.25, 0, 1, 0, 1, "<N/A>"},
      {"model=\"poly5\" k1=\"0.25\" k1=\"-0.5\" focal=\"10\" focal=\"35.5\"", 1, -0.5, 0, 1, 35.5f, 1, "<N/A>"},
      {"model=\"poly5\" k1=\"abc\" k2=\"nan\" focal=\"inf\"", 1, 0, 0, 1, 0, 1, "<N/A>"},
      {"model=\"poly5\" k1=\"1e999\" k2=\"2.5mm\"", 1, 0, 2.5, 1, 0, 1, "<N/A>"},
  };
  DistortionProfile p = importDistortions(cases);
  ASSERT_EQ(p.count, int(std::size(cases)));
  for (int i = 0; i < p.count; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.attributes);
    EXPECT_EQ(p[i].params.k0, c.k0);
    EXPECT_EQ(p[i].params.k1, c.k1);
    EXPECT_EQ(p[i].params.k2, c.k2);
    EXPECT_EQ(p[i].params.squeeze, c.squeeze);
    EXPECT_EQ(p[i].params.lambda_x, 0.0);
    EXPECT_EQ(p[i].params.lambda_y, 0.0);
    EXPECT_EQ(p[i].focalLength, c.focal);
    EXPECT_EQ(p[i].flags, c.flags);
    EXPECT_STREQ(p[i].photoFile, c.name);
  }
}

TEST(LensfunImport, FittedModelsInvertTheLensfunPolynomial) {
  struct Case {
    const char* attributes;
    double a, b, c;
  } cases[] = {
      {"model=\"ptlens\" focal=\"20\" a=\"0\" b=\"0\" c=\"0\"", 0, 0, 0},
      {"model=\"ptlens\" focal=\"20\" a=\"0.01\" b=\"-0.03\" c=\"0.02\"", 0.01, -0.03, 0.02},
      {"model=\"poly3\" focal=\"30\" k1=\"-0.02\"", 0, -0.02, 0},
      // Points beyond the polynomial's highest value have no root; they are left out of the fit.
      {"model=\"ptlens\" focal=\"40\" a=\"-0.1\" b=\"0\" c=\"0\"", -0.1, 0, 0},
  };
  DistortionProfile p = importDistortions(cases);
  ASSERT_EQ(p.count, int(std::size(cases)));
  for (int i = 0; i < p.count; ++i) {
    SCOPED_TRACE(cases[i].attributes);
    EXPECT_EQ(p[i].flags, 1);
    EXPECT_STREQ(p[i].photoFile, "<N/A>");
    EXPECT_EQ(p[i].params.squeeze, 1.0);
    EXPECT_EQ(p[i].params.lambda_x, 0.0);
    EXPECT_EQ(p[i].params.lambda_y, 0.0);
    EXPECT_LT(inverseRms(p[i], cases[i].a, cases[i].b, cases[i].c), 0.005);
  }
  EXPECT_NEAR(p[0].params.k0, 1.0, 1e-3);
  EXPECT_NEAR(p[0].params.k1, 0.0, 1e-3);
  EXPECT_NEAR(p[0].params.k2, 0.0, 1e-3);
}

TEST(LensfunImport, SamplesGoOnFromTheThreadsGeneratorState) {
  Database d(database(lens("<maker>M</maker>", "<model>L</model>",
                           "      <distortion model=\"ptlens\" focal=\"20\" a=\"0.01\" b=\"-0.03\" c=\"0.02\"/>\n")));
  DistortionProfile first, second, again;
  std::thread([&] {
    d.db.import("M - L", first);
    d.db.import("M - L", second);
    crtSeed(1);
    d.db.import("M - L", again);
  }).join();
  ASSERT_EQ(first.count, 1);
  EXPECT_NE(first[0].params.k1, second[0].params.k1);
  EXPECT_EQ(first[0].params.k1, again[0].params.k1);
  EXPECT_EQ(first[0].params.k2, again[0].params.k2);
}

TEST(LensfunImport, SolveRadius) {
  QUtils::DVector2 out;
  ASSERT_TRUE(LensfunDatabase::solveRadius(0, 0, 0, 1, {0.3, 0.4}, out));
  EXPECT_NEAR(out.x, 0.3, 1e-7);
  EXPECT_NEAR(out.y, 0.4, 1e-7);
  // Rd = 2 Ru - Ru^2 peaks at 1: a radius of 0.5 comes from about 0.29289, 1.2 from nothing.
  ASSERT_TRUE(LensfunDatabase::solveRadius(0, 0, -1, 2, {0.3, 0.4}, out));
  EXPECT_NEAR(std::hypot(out.x, out.y), 1.0 - std::sqrt(0.5), 1e-5);
  EXPECT_NEAR(out.x / out.y, 0.75, 1e-6);
  EXPECT_FALSE(LensfunDatabase::solveRadius(0, 0, -1, 2, {0.72, 0.96}, out));
  EXPECT_EQ(out.x, double(-1e18f));
  EXPECT_EQ(out.y, double(-1e18f));
  EXPECT_FALSE(LensfunDatabase::solveRadius(0, 0, 0, 1, {0, 0}, out));
  // A flat start sends Newton's step nowhere: no root, no division by zero.
  EXPECT_FALSE(LensfunDatabase::solveRadius(0, 0, -0.5, 1, {0.6, 0.8}, out));
}

TEST(LensfunImport, NoUsableSampleKeepsTheStartEntry) {
  CalibrationEntry start;
  start.focalLength = 12;
  start.params.k1 = 0.125;
  // Terms this large leave Newton's steps far from every root.
  crtSeed(1);
  CalibrationEntry none = LensfunDatabase::fitSamples(start, 3e38f, -3e38f, 0.0f);
  EXPECT_EQ(none.flags, start.flags);
  EXPECT_EQ(none.params.k1, 0.125);
  EXPECT_EQ(none.focalLength, 12.0f);
}

CalibrationEntry entry(float focal, double k1, double k2) {
  CalibrationEntry e;
  e.focalLength = focal;
  e.params.k1 = k1;
  e.params.k2 = k2;
  return e;
}

TEST(LensfunExport, WritesTheFixedText) {
  DistortionProfile profile;
  profile.setCount(2);
  profile[0] = entry(18, -0.012345678, 0.0015);
  profile[1] = entry(55, 0, 0);
  profile[1].flags = 0;
  LensfunLensFields fields{"Acme", "Zoom", "18", "55", "1.5"};
  EXPECT_EQ(lensfunDatabaseText(fields, profile),
            "<lensdatabase>\n"
            "\t<lens>\n"
            "\t\t<maker>Acme</maker>\n"
            "\t\t<model>Zoom</model>\n"
            "\t\t<focal min=\"18\" max=\"55\" />\n"
            "\t\t<cropfactor>1.5</cropfactor>\n"
            "\t\t<calibration>\n"
            "\t\t\t<distortion focal=\"18.000\" model=\"poly5\" k2=\"0.00150\" k1=\"-0.01235\"/>\n"
            "\t\t\t<distortion focal=\"55.000\" model=\"poly5\" k2=\"0.00000\" k1=\"0.00000\"/>\n"
            "\t\t</calibration>\n"
            "\t</lens>\n"
            "</lensdatabase>\n");
  EXPECT_EQ(lensfunDatabaseText(LensfunLensFields{}, DistortionProfile()),
            "<lensdatabase>\n\t<lens>\n\t\t<maker></maker>\n\t\t<model></model>\n\t\t<focal min=\"\" max=\"\" />\n"
            "\t\t<cropfactor></cropfactor>\n\t\t<calibration>\n\t\t</calibration>\n\t</lens>\n</lensdatabase>\n");
  LensfunLensFields marked{"A&B <x>", "\"q\" 'r'", "1<2", "3>2", "&amp;"};
  std::string text = lensfunDatabaseText(marked, DistortionProfile());
  EXPECT_NE(text.find("<maker>A&amp;B &lt;x&gt;</maker>"), std::string::npos) << text;
  EXPECT_NE(text.find("<model>&quot;q&quot; &apos;r&apos;</model>"), std::string::npos) << text;
  EXPECT_NE(text.find("<focal min=\"1&lt;2\" max=\"3&gt;2\" />"), std::string::npos) << text;
  EXPECT_NE(text.find("<cropfactor>&amp;amp;</cropfactor>"), std::string::npos) << text;
}

TEST(LensfunExport, SavedFileImportsBack) {
  ScratchFolder folder;
  DistortionProfile profile;
  profile.setCount(2);
  profile[0] = entry(18, -0.012345678, 0.0015);
  profile[1] = entry(55, 0.25, -0.125);
  profile[1].params.k0 = 0.9;
  profile[1].params.squeeze = 1.1;
  const std::string path = folder / "lens.xml";
  ASSERT_EQ(saveLensfunDatabase(path.c_str(), {"Ac&me", "Zoom <1>", "18", "55", "1.5"}, profile), 0);
  LensfunDatabase db;
  ASSERT_TRUE(db.load(path.c_str()));
  ASSERT_EQ(db.lenses.count, 1);
  EXPECT_STREQ(db.lenses[0].name.ptr(), "Ac&me - Zoom <1>");
  DistortionProfile back;
  db.import("Ac&me - Zoom <1>", back);
  ASSERT_EQ(back.count, 2);
  const double k1[] = {-0.01235, 0.25}, k2[] = {0.0015, -0.125};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(back[i].focalLength, profile[i].focalLength);
    EXPECT_DOUBLE_EQ(back[i].params.k1, k1[i]);
    EXPECT_DOUBLE_EQ(back[i].params.k2, k2[i]);
    EXPECT_EQ(back[i].params.k0, 1.0);
    EXPECT_EQ(back[i].params.squeeze, 1.0);
    EXPECT_EQ(back[i].params.lambda_x, 0.0);
    EXPECT_EQ(back[i].params.lambda_y, 0.0);
    EXPECT_STREQ(back[i].photoFile, "<N/A>");
    EXPECT_EQ(back[i].flags, 1);
  }
}

TEST(LensfunExport, FailedSaveLeavesNoFile) {
  ScratchFolder folder;
  EXPECT_NE(saveLensfunDatabase((folder / "missing/lens.xml").c_str(), {}, DistortionProfile()), 0);
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
  std::filesystem::create_directory(folder / "dir.xml");
  EXPECT_NE(saveLensfunDatabase((folder / "dir.xml").c_str(), {}, DistortionProfile()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(folder / "dir.xml"));
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(folder.path())) entries += e.path().filename() != "dir.xml";
  EXPECT_EQ(entries, 0);
}

}  // namespace
