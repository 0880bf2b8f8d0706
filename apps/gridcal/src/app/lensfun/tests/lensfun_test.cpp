// The lensfun database import (lens list, model conversions, unreadable files) and export (field
// checks, the fitted text, the round trip through the import).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "app/lensfun/lensfunexport.h"
#include "app/lensfun/lensfunimport.h"
#include "app/lensfun/lensfunmodel.h"
#include "core/tests/support/scratchfolder.h"
#include "lensengine/distortionmodel.h"

using QUtils::DVector2;
using QUtilsTest::ScratchFolder;

namespace {

// The constructor writes the XML as db.xml into a scratch folder of its own and loads it at once.
// The folder is declared before db, so it is made first and outlives db; a test that loads the
// file a second time has to keep this object alive.
struct Database {
  ScratchFolder folder;
  LensfunDatabase db;
  // Set in the constructor body and not asserted there, so that a test can also be built on a file
  // that does not load; each test checks it for itself.
  bool loaded;
  explicit Database(const std::string& xml) {
    ScratchFolder::writeFile(folder / "db.xml", xml);
    loaded = db.load((folder / "db.xml").c_str());
  }
  // Lists the names, which several entries can share, and not the labels that tell sensors apart.
  // A null name becomes "", since a std::string must not be built from a null pointer.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (int i = 0; i < db.lenses.count; ++i) out.push_back(db.lenses[i].name.ptr() ? db.lenses[i].name.ptr() : "");
    return out;
  }
};

std::string lens(const std::string& inside, const std::string& distortions) {
  return "  <lens>\n    " + inside + "\n    <calibration>\n" + distortions + "    </calibration>\n  </lens>\n";
}

std::string database(const std::string& lenses) {
  return "<lensdatabase version=\"1\">\n" + lenses + "</lensdatabase>\n";
}

// A profile of three marked entries, to see that a failed import leaves it alone.
DistortionProfile marked() {
  DistortionProfile p;
  p.setCount(3);
  // The focal lengths are 100, 101 and 102: a count of 3 with 102 at index 2 shows that an import
  // replaced nothing.
  for (int i = 0; i < 3; ++i) p[i].focalLength = 100.0f + float(i);
  return p;
}

// Over a grid of the photo frame of a 6000 px wide photo: the distance between two corrections,
// the second scaled by `scale` about the centre.
double rmsPixels(double aspect, const DistortionParams& a, const DistortionParams& b, double scale = 1.0) {
  QUtils::MeasuredCameraDistortion ma, mb;
  // The aspect ratio is the longer side over the shorter one, so the photo lies landscape: 1.5
  // gives 4000 rows and 4:3 gives 4500.
  const int height = int(std::lround(6000 / aspect));
  ma.setImageSize(6000, height);
  mb.setImageSize(6000, height);
  ma.params = a;
  mb.params = b;
  double sum = 0.0;
  int n = 0;
  // Both loops include their last index, so the 31 x 21 = 651 points reach the borders and
  // corners, where radial corrections usually differ most.
  for (int j = 0; j <= 20; ++j)
    for (int i = 0; i <= 30; ++i) {
      // The divisors are doubles, which avoids integer division: i = 1 gives x = 200, and at a
      // height of 4000, j = 1 gives y = 200.
      const DVector2 p(6000 * i / 30.0, height * j / 20.0);
      const DVector2 ca = ma.photoToCorrected(p), cb = mb.photoToCorrected(p);
      // Only the offset from the centre is multiplied, so a uniform magnification between the two
      // corrections cancels when the caller passes it as `scale`. The default of 1 compares the
      // points as they are.
      const double dx = ca.x - (ma.center.x + scale * (cb.x - ma.center.x)),
                   dy = ca.y - (ma.center.y + scale * (cb.y - ma.center.y));
      sum += dx * dx + dy * dy;
      ++n;
    }
  return std::sqrt(sum / n);
}

TEST(LensfunImport, ListsEachNameOnceAndImportsAllItsCalibrationsInOrder) {
  // The maker with a language attribute comes second and must not reach the name: the labels
  // expected below say Acme, not Akme.
  const std::string maker = "<maker>Acme</maker><maker lang=\"de\">Akme</maker>", model = "<model>Zoom 18-55</model>";
  // Five lens elements give four names. The third repeats the maker and model of the first, so its
  // 55 mm calibration joins that entry after the 18 mm one, while the same model under another
  // maker stays apart. The mount's name is no lens, and the tca element adds no profile entry.
  Database d(
      database(lens(maker + model,
                    "      <distortion model=\"poly5\" focal=\"18\" k1=\"-0.01\" k2=\"0.002\"/>\n"
                    "      <tca model=\"linear\" focal=\"18\"/>\n") +
               lens("<maker>Other</maker>" + model, "      <distortion model=\"poly3\" focal=\"24\" k1=\"0.01\"/>\n") +
               lens(maker + model, "      <distortion model=\"ptlens\" focal=\"55\" a=\"0\" b=\"0.003\" c=\"0\"/>\n") +
               lens("<model>No maker</model>", "") + lens("<maker>No model</maker>", "") +
               "  <mount><name>Acme</name></mount>\n"));
  ASSERT_TRUE(d.loaded);
  // Entries stand in the order of their first appearance. A missing maker or model leaves its side
  // of the separator empty instead of dropping the lens.
  EXPECT_EQ(d.names(),
            (std::vector<std::string>{"Acme - Zoom 18-55", "Other - Zoom 18-55", " - No maker", "No model - "}));
  EXPECT_TRUE(d.db.hasCalibrations());
  DistortionProfile p = marked();
  ASSERT_TRUE(d.db.import("Acme - Zoom 18-55", p));
  // Stops the test on a wrong count, because the lines below index the entries.
  ASSERT_EQ(p.count, 2);
  EXPECT_EQ(p[0].focalLength, 18.0f);
  EXPECT_EQ(p[1].focalLength, 55.0f);
  EXPECT_EQ(p[1].flags, 1);
  // A chosen name without a calibration, an unknown one or none: the profile stays as it was.
  for (const char* name : {" - No maker", "Acme - Nothing", ""}) {
    SCOPED_TRACE(name);
    DistortionProfile untouched = marked();
    EXPECT_FALSE(d.db.import(name, untouched));
    ASSERT_EQ(untouched.count, 3);
    EXPECT_EQ(untouched[2].focalLength, 102.0f);
  }
}

// A lens calibrated on several sensors is listed once per crop factor, and each choice holds the
// calibrations of its own sensor only; "lens" elements of one name and one crop add to one entry.
TEST(LensfunImport, EachSensorOfALensIsItsOwnEntry) {
  const std::string zoom = "<maker>Acme</maker><model>Zoom</model>";
  // Five elements make three entries. The crop factors "1" and "1.0" are compared as numbers, so
  // the 70 mm calibration joins the 24 and 105 mm ones; the blanks around 1.611 do not matter;
  // both Prime elements share the crop 1.5.
  Database d(database(
      lens(zoom + "<cropfactor>1</cropfactor>",
           "      <distortion model=\"ptlens\" focal=\"24\" a=\"0.017\" b=\"-0.049\" c=\"0\"/>\n"
           "      <distortion model=\"ptlens\" focal=\"105\" a=\"0\" b=\"0.0096\" c=\"0\"/>\n") +
      lens("<maker>Acme</maker><model>Prime</model><cropfactor>1.5</cropfactor>",
           "      <distortion model=\"poly3\" focal=\"50\" k1=\"0.01\"/>\n") +
      lens(zoom + "<cropfactor> 1.611 </cropfactor>",
           "      <distortion model=\"ptlens\" focal=\"24\" a=\"0.0055\" b=\"-0.0207\" c=\"0\"/>\n") +
      lens(zoom + "<cropfactor>1.0</cropfactor>",
           "      <distortion model=\"ptlens\" focal=\"70\" a=\"0\" b=\"0.0097\" c=\"0\"/>\n") +
      lens("<maker>Acme</maker><model>Prime</model><cropfactor>1.5</cropfactor>",
           "      <distortion model=\"poly3\" focal=\"35\" k1=\"0.02\"/>\n")));
  ASSERT_TRUE(d.loaded);
  ASSERT_EQ(d.db.lenses.count, 3);
  std::vector<std::string> labels;
  for (int i = 0; i < d.db.lenses.count; ++i) labels.push_back(d.db.lenses[i].label.ptr());
  // A label carries the crop factor just where its name has several sensors, so Prime keeps its
  // plain name. The number is written in short form: "1", and 1.611 without its blanks.
  EXPECT_EQ(labels, (std::vector<std::string>{"Acme - Zoom (crop 1)", "Acme - Prime", "Acme - Zoom (crop 1.611)"}));
  EXPECT_EQ(d.db.sensors("Acme - Zoom").size(), 2u);
  EXPECT_EQ(d.db.sensors("Acme - Prime").size(), 1u);
  // The plain name of a lens of several sensors chooses none of them.
  DistortionProfile untouched = marked();
  std::string refusal;
  EXPECT_FALSE(d.db.import("Acme - Zoom", untouched, &refusal));
  EXPECT_EQ(untouched.count, 3);
  EXPECT_EQ(refusal, "There is no lens \"Acme - Zoom\" in this file.");

  // The focal lengths are expected in file order, not sorted: 70 follows 105 because it comes from
  // a later element.
  struct Case {
    const char* label;
    std::vector<float> focals;
  } cases[] = {
      {"Acme - Zoom (crop 1)", {24, 105, 70}},
      {"Acme - Zoom (crop 1.611)", {24}},
      {"Acme - Prime", {50, 35}},
  };
  DistortionProfile full, aps;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DistortionProfile p = marked();
    ASSERT_TRUE(d.db.import(c.label, p));
    ASSERT_EQ(p.count, int(c.focals.size()));
    for (int i = 0; i < p.count; ++i) EXPECT_EQ(p[i].focalLength, c.focals[size_t(i)]);
    // The count tells the profiles apart: three calibrations belong to crop 1 and one to crop
    // 1.611, while Prime with its two goes to neither. The copies are kept for the comparison
    // after the loop.
    if (c.focals.size() == 3) full = p;
    if (c.focals.size() == 1) aps = p;
  }
  // At 24 mm each sensor has its own numbers: the full frame's barrel is the stronger one.
  ASSERT_EQ(full.count, 3);
  ASSERT_EQ(aps.count, 1);
  // Barrel distortion draws outer points inward, so the program's correction, which goes from
  // photo to corrected points, pushes them outward with a positive k1. The b terms of -0.049 and
  // -0.0207 differ by a factor of about 2.4, which leaves room for the factor 2 asked here.
  EXPECT_GT(full[0].params.k1, 2 * aps[0].params.k1);
  EXPECT_GT(aps[0].params.k1, 0.0);
}

// Sensors are the crop factors that hold distortion calibrations: a crop factor of a name whose
// elements have no "distortion" (only vignetting or TCA, an empty calibration, none) neither makes
// the name's other crop factor one of several nor is listed; a name without any sensor is listed
// once and refused.
TEST(LensfunImport, CropFactorsWithoutADistortionAreNoSensors) {
  const std::string distortion = "      <distortion model=\"poly3\" focal=\"50\" k1=\"0.01\"/>\n";
  const std::string vignetting = "      <vignetting model=\"pa\" focal=\"50\" aperture=\"2\" distance=\"10\"/>\n";
  // Builds the `inside` text of lens() for the fixed maker M, so that a case varies just the model
  // and the crop factor.
  auto at = [](const char* model, const char* crop) {
    return std::string("<maker>M</maker><model>") + model + "</model><cropfactor>" + crop + "</cropfactor>";
  };
  // labels and focals run in parallel, one list of focal lengths for each listed entry. An empty
  // list means that the import of that entry has to be refused.
  struct Case {
    const char* what;
    std::string xml;
    std::vector<std::string> labels;
    std::vector<std::vector<float>> focals;  // of each listed entry
  } cases[] = {
      {"vignetting at a second crop factor",
       database(lens(at("Z", "1"), distortion) + lens(at("Z", "1.613"), vignetting)), {"M - Z"}, {{50}}},
      {"vignetting at the first crop factor",
       database(lens(at("Z", "1.613"), vignetting) + lens(at("Y", "1"), distortion) + lens(at("Z", "1"), distortion)),
       {"M - Y", "M - Z"}, {{50}, {50}}},
      {"an empty calibration and none",
       database(lens(at("Z", "1.5"), "") + lens(at("Z", "1"), distortion) +
                "  <lens>" + at("Z", "2") + "</lens>\n"),
       {"M - Z"}, {{50}}},
      {"two sensors and a crop factor without distortion",
       database(lens(at("Z", "1"), distortion) + lens(at("Z", "1.62"), vignetting) +
                lens(at("Z", "1.53"), "      <distortion model=\"poly5\" focal=\"35\" k1=\"0.01\"/>\n")),
       {"M - Z (crop 1)", "M - Z (crop 1.53)"}, {{50}, {35}}},
      {"a crop factor whose second element brings the distortion",
       database(lens(at("Z", "1.5"), vignetting) + lens(at("Z", "1"), distortion) + lens(at("Z", "1.5"), distortion)),
       {"M - Z (crop 1.5)", "M - Z (crop 1)"}, {{50}, {50}}},
      {"no sensor at all", database(lens(at("Z", "1"), vignetting) + lens(at("Z", "1.5"), "")), {"M - Z"}, {{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Database d(c.xml);
    ASSERT_TRUE(d.loaded);
    std::vector<std::string> labels;
    for (int i = 0; i < d.db.lenses.count; ++i) labels.push_back(d.db.lenses[i].label.ptr());
    EXPECT_EQ(labels, c.labels);
    // "M - Y" comes first in one case, where 2 labels less 1 leave one entry for "M - Z". The case
    // without any sensor expects 1 as well, matching the single entry listed for the name.
    EXPECT_EQ(d.db.sensors("M - Z").size(), c.labels.size() - (c.labels[0] == "M - Y" ? 1 : 0));
    // Bounded by both sizes, because the label check above records a mismatch without ending the
    // test; a shorter list must not be read past its end.
    for (size_t i = 0; i < c.labels.size() && i < labels.size(); ++i) {
      // A fresh marked profile for each entry, so that a count of 3 after a refusal cannot come
      // from the entry before.
      DistortionProfile p = marked();
      std::string refusal;
      const bool imported = d.db.import(c.labels[i].c_str(), p, &refusal);
      EXPECT_EQ(imported, !c.focals[i].empty()) << refusal;
      if (!imported) {
        EXPECT_EQ(refusal, "The lens \"M - Z\" has no distortion calibration.");
        EXPECT_EQ(p.count, 3);
        continue;
      }
      ASSERT_EQ(p.count, int(c.focals[i].size()));
      for (int j = 0; j < p.count; ++j) EXPECT_EQ(p[j].focalLength, c.focals[i][size_t(j)]);
    }
  }
}

// Many "lens" elements of one name at as many crop factors, and of one name and one crop factor:
// the listing makes a few key comparisons per element, whatever their number.
TEST(LensfunImport, ListingIsLinearInTheElementsOfOneName) {
  // Six decimals keep the steps of 1e-5 distinct: the crop factors run 1.000000, 1.000010 and so
  // on, up to 1.099990 for 10000 elements. The focal lengths repeat every 100 elements, from 10 to
  // 109 mm. A line takes about 155 characters and so fits the buffer.
  auto many = [](int n, bool sameCrop) {
    std::string xml = "<lensdatabase>\n";
    char line[240];
    for (int i = 0; i < n; ++i) {
      std::snprintf(line, sizeof line,
                    "<lens><maker>M</maker><model>Z</model><cropfactor>%.6f</cropfactor><calibration>"
                    "<distortion model=\"poly5\" focal=\"%d\" k1=\"0.01\"/></calibration></lens>\n",
                    sameCrop ? 1.5 : 1.0 + i * 1e-5, 10 + i % 100);
      xml += line;
    }
    return xml + "</lensdatabase>\n";
  };
  for (bool sameCrop : {false, true}) {
    SCOPED_TRACE(sameCrop ? "one crop factor" : "a crop factor each");
    // The work is measured by the database's own count of key comparisons and not by time, so the
    // result does not depend on the machine or its load.
    size_t comparisons[2] = {};
    const int sizes[2] = {5000, 10000};
    for (int k = 0; k < 2; ++k) {
      Database d(many(sizes[k], sameCrop));
      ASSERT_TRUE(d.loaded);
      comparisons[k] = d.db.listingComparisons;
      // Three comparisons for each element at the most: 15000 for the smaller file and 30000 for
      // the larger.
      EXPECT_LE(comparisons[k], size_t(3 * sizes[k]));
      if (sameCrop) {
        ASSERT_EQ(d.db.lenses.count, 1);
        EXPECT_STREQ(d.db.lenses[0].label.ptr(), "M - Z");
        // Nothing is merged by focal length: with 5000 elements each of the 100 focal lengths
        // occurs 50 times, and the one entry still holds all 5000 calibrations.
        EXPECT_EQ(d.db.lenses[0].distortions.count, sizes[k]);
      } else {
        ASSERT_EQ(d.db.lenses.count, sizes[k]);
        // The last entry must belong to the last element of the file, so a listing that reorders
        // the crop factors fails here.
        EXPECT_STREQ(d.db.lenses[sizes[k] - 1].label.ptr(),
                     ("M - Z (crop " + lensfunCropText(d.db.lenses[sizes[k] - 1].crop) + ")").c_str());
        EXPECT_EQ(d.db.sensors("M - Z").size(), size_t(sizes[k]));
      }
    }
    // Twice the elements, twice the work (not four times).
    EXPECT_LE(comparisons[1], 2 * comparisons[0] + sizes[0] / 10);
  }
}

// A lens whose projection the profile cannot hold is refused by name; the import tells how far
// the program's model stays from lensfun's calibrations where it cannot follow them.
TEST(LensfunImport, RefusesOtherProjectionsAndTellsWhatItCannotFollow) {
  const struct {
    const char* what;
    std::string inside;
    std::string distortions;
    const char* refusal;  // null: imported
    // Looked at only for an imported lens; a refused one leaves the loop before the report is
    // made.
    bool follows;
  } cases[] = {
      {"rectilinear named", "<type>rectilinear</type>", "<distortion model=\"poly3\" focal=\"20\" k1=\"-0.01\"/>\n",
       nullptr, true},
      // As lensfun reads it: without regard to case and the blanks around it.
      {"Rectilinear", "<type>Rectilinear</type>", "<distortion model=\"poly3\" focal=\"20\" k1=\"-0.01\"/>\n",
       nullptr, true},
      {"RECTILINEAR with blanks", "<type>\n\t RECTILINEAR \r\n</type>",
       "<distortion model=\"poly3\" focal=\"20\" k1=\"-0.01\"/>\n", nullptr, true},
      {"empty type", "<type></type>", "<distortion model=\"poly3\" focal=\"20\" k1=\"-0.01\"/>\n", nullptr, true},
      {"Fisheye", "<type>Fisheye</type>", "<distortion model=\"poly3\" focal=\"10\" k1=\"-0.01\"/>\n",
       "The lens \"M - L\" has the projection \"Fisheye\": a lens profile holds the calibrations of rectilinear "
       "lenses only.",
       true},
      {"rectilinear and more", "<type>rectilinear2</type>", "<distortion model=\"poly3\" focal=\"10\" k1=\"-0.01\"/>\n",
       "The lens \"M - L\" has the projection \"rectilinear2\": a lens profile holds the calibrations of rectilinear "
       "lenses only.",
       true},
      {"fisheye", "<type>fisheye</type>", "<distortion model=\"poly3\" focal=\"10\" k1=\"-0.01\"/>\n",
       "The lens \"M - L\" has the projection \"fisheye\": a lens profile holds the calibrations of rectilinear "
       "lenses only.",
       true},
      {"equisolid", "<type> equisolid </type>", "<distortion model=\"poly3\" focal=\"10\" k1=\"-0.01\"/>\n",
       "The lens \"M - L\" has the projection \"equisolid\": a lens profile holds the calibrations of rectilinear "
       "lenses only.",
       true},
      {"no calibration", "", "", "The lens \"M - L\" has no distortion calibration.", true},
      {"mild", "", "<distortion model=\"ptlens\" focal=\"24\" a=\"0.0055\" b=\"-0.0207\" c=\"0\"/>\n", nullptr, true},
      {"strong", "",
       "<distortion model=\"ptlens\" focal=\"14\" a=\"0.05\" b=\"-0.15\" c=\"0.1\"/>\n"
       "<distortion model=\"poly5\" focal=\"24\" k1=\"0.001\"/>\n",
       nullptr, false},
      {"unknown model", "", "<distortion model=\"poly6\" focal=\"24\" k1=\"0.001\"/>\n", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A second lens with a calibration keeps the file importable.
    Database d(database(lens("<maker>M</maker><model>L</model>" + c.inside, c.distortions) +
                        lens("<maker>M</maker><model>K</model>",
                             "<distortion model=\"poly3\" focal=\"20\" k1=\"-0.01\"/>\n")));
    DistortionProfile p = marked();
    std::string refusal;
    std::vector<LensfunImportFit> fits;
    const bool imported = d.db.import("M - L", p, &refusal, &fits);
    EXPECT_EQ(imported, c.refusal == nullptr);
    if (!imported) {
      // The message quotes the projection as the file spells it, "Fisheye" with its capital, but
      // without the blanks around it: " equisolid " is quoted as "equisolid".
      EXPECT_EQ(refusal, c.refusal);
      EXPECT_EQ(p.count, 3);
      continue;
    }
    const std::string report = lensfunImportFollowReport(fits);
    // The report is empty exactly when the program's model follows every calibration. One entry
    // that does not is enough for a text: in the strong case the 14 mm one. An unknown model does
    // not stop the import, but the report has to mention it.
    EXPECT_EQ(report.empty(), c.follows) << report;
  }
  // The report names the focal length and the pixels, as the export's does; an entry that follows
  // is not named.
  Database strong(database(lens("<maker>M</maker><model>L</model>",
                                "<distortion model=\"ptlens\" focal=\"14\" a=\"0.05\" b=\"-0.15\" c=\"0.1\"/>\n"
                                "<distortion model=\"poly5\" focal=\"24\" k1=\"0.001\"/>\n")));
  DistortionProfile p;
  std::vector<LensfunImportFit> fits;
  ASSERT_TRUE(strong.db.import("M - L", p, nullptr, &fits));
  ASSERT_EQ(fits.size(), 2u);
  // The limit is 0.5 pixels RMS on a frame 6000 pixels wide, the measure used for the export as
  // well.
  EXPECT_GT(fits[0].rmsPixels, kLensfunFollowLimit);
  // A root mean square cannot exceed the largest value it is taken over, so this catches the two
  // numbers being swapped or taken from different samples.
  EXPECT_GE(fits[0].maxPixels, fits[0].rmsPixels);
  EXPECT_TRUE(fits[1].follows()) << fits[1].rmsPixels;
  const std::string report = lensfunImportFollowReport(fits);
  // rfind from position 0 can match at the start only, which makes this a test for a prefix. The
  // figures after it are left open, so a small change in the fit does not break the test.
  EXPECT_EQ(report.rfind("14.000 mm: ", 0), 0u) << report;
  EXPECT_NE(report.find(" px RMS, "), std::string::npos) << report;
  EXPECT_EQ(report.find("24.000 mm"), std::string::npos) << report;
}

// A file the XML reader cannot parse says so, with the reader's reason and the line; a file it
// reads without a calibrated lens says that.
TEST(LensfunImport, AFileWithoutACalibrationGivesNothing) {
  const std::string noLens = kNoLensfunCalibration;
  struct Case {
    const char* what;
    // A std::string and not a plain pointer, because one case has a zero byte in the middle and
    // must reach the file with its full length.
    std::string bytes;
    std::string said;
  } cases[] = {
      {"empty file", "", noLens},
      // The reader takes the text up to its first zero byte.
      {"random bytes", std::string("\x8f<\x01\xff>\x3c\x7f\x00\x12<<a\"", 13) + std::string(200, '\xa5'),
       "This file is not well-formed XML (line 1): Reached EOF before closing tag <\x01\xff>"},
      {"cut XML",
       [] {
         const std::string full = database(lens("<maker>A</maker><model>B</model>",
                                                "      <distortion model=\"poly5\" focal=\"18\" k1=\"-0.01\"/>\n"));
         return full.substr(0, full.find("</calibration>"));
       }(),
       "This file is not well-formed XML (line 6): Root tag (<lensdatabase>) never closed"},
      {"cut inside a tag", "<lensdatabase><lens><maker>A</maker><model>B</model><calibration><distortion model=\"po",
       "This file is not well-formed XML (line 1): Reached EOF before closing tag <calibration>"},
      {"closing tag of another element",
       "<lensdatabase>\n  <lens>\n    <maker>A</maker>\n    <model>B</maker>\n  </lens>\n</lensdatabase>\n",
       "This file is not well-formed XML (line 4): Closing tag (</maker>) at byte 64 doesn't match last opening tag "
       "(<model>)"},
      {"attribute without its closing quote",
       database(lens("<maker>A</maker><model>B</model>", "      <distortion model=\"poly5\" focal=\"18/>\n")),
       "This file is not well-formed XML (line 5): Tag parent: calibration (4) | Missing closing quotation for "
       "attribute: focal"},
      {"other XML", "<html><body><p>lens</p></body></html>", noLens},
      {"lenses without distortion",
       database(lens("<maker>A</maker><model>B</model>", "      <vignetting model=\"pa\" focal=\"18\"/>\n")), noLens},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Database d(c.bytes);
    // Covers both ways to have nothing to import: a file that fails to load, and one that loads
    // but holds no distortion calibration.
    EXPECT_FALSE(d.loaded && d.db.hasCalibrations());
    EXPECT_EQ(d.db.nothingToImport(), c.said);
    // The reader's reason is present exactly when loading failed, so a well-formed file without
    // lenses must leave it empty.
    EXPECT_EQ(d.db.readFailure.empty(), d.loaded);
  }
  LensfunDatabase missing;
  EXPECT_FALSE(missing.load("/nonexistent/db.xml"));
  EXPECT_EQ(missing.lenses.count, 0);
  EXPECT_FALSE(missing.hasCalibrations());
  EXPECT_EQ(missing.nothingToImport(),
            "This file could not be read: Could not open file /nonexistent/db.xml for parsing. Error: (2|(2) No such "
            "file or directory)");
  // A file that reads again after one that did not: nothing of the failure stays.
  Database good(database(lens("<maker>A</maker><model>B</model>",
                              "      <distortion model=\"poly5\" focal=\"18\" k1=\"-0.01\"/>\n")));
  // The object that just failed loads the file that `good` wrote into its folder. An empty answer
  // from nothingToImport() means there is something to import, and the line number goes back to 0.
  ASSERT_TRUE(missing.load((good.folder / "db.xml").c_str()));
  EXPECT_EQ(missing.nothingToImport(), "");
  EXPECT_EQ(missing.readFailureLine, 0);
}

TEST(LensfunImport, EntriesOfEachModel) {
  // flags is 1 for an entry whose parameters were fitted and 0 for one without a usable fit. name
  // is compared with photoFile, which carries the complaint about an unrecognised model and
  // "<N/A>" otherwise.
  struct Case {
    const char* attributes;
    float focal;
    int flags;
    const char* name;
  } cases[] = {
      {"model=\"poly5\" focal=\"18\" k1=\"-0.01\" k2=\"0.002\"", 18, 1, "<N/A>"},
      {"model=\"poly3\" focal=\"30\" k1=\"-0.02\"", 30, 1, "<N/A>"},
      {"model=\"ptlens\" focal=\"20\" a=\"0.01\" b=\"-0.03\" c=\"0.02\"", 20, 1, "<N/A>"},
      {"model=\"poly6\" focal=\"18\" k1=\"-0.01\"", 0, 0, "Unrecognized distortion model"},
      {"focal=\"18\" k1=\"-0.01\"", 0, 0, "Unrecognized distortion model"},
      {"model=\"x\" model=\"poly5\" k1=\"0.25\"", 0, 1, "<N/A>"},
      {"model=\"poly5\" k1=\"0.25\" k1=\"-0.05\" focal=\"10\" focal=\"35.5\"", 35.5f, 1, "<N/A>"},
      {"model=\"poly5\" k1=\"abc\" k2=\"nan\" focal=\"inf\"", 0, 1, "<N/A>"},
      {"model=\"poly5\" focal=\"1e300\"", 0, 1, "<N/A>"},
      // Terms so large that no finite fit exists: the default parameters, not analysed.
      {"model=\"ptlens\" focal=\"12\" a=\"3e300\" b=\"-3e300\"", 12, 0, "<N/A>"},
  };
  std::string distortions;
  // All cases go into one lens, so entry i of the profile belongs to case i, and bad entries must
  // keep their place instead of being skipped. A repeated attribute counts with its last value:
  // focal 10 and then 35.5 gives 35.5. A number that is unreadable, not finite or too large for a
  // float, such as 1e300, counts as 0.
  for (const Case& c : cases) distortions += std::string("      <distortion ") + c.attributes + "/>\n";
  Database d(database(lens("<maker>M</maker><model>L</model>", distortions)));
  DistortionProfile p;
  ASSERT_TRUE(d.db.import("M - L", p));
  ASSERT_EQ(p.count, int(std::size(cases)));
  for (int i = 0; i < p.count; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.attributes);
    EXPECT_EQ(p[i].focalLength, c.focal);
    EXPECT_EQ(p[i].flags, c.flags);
    EXPECT_STREQ(p[i].photoFile, c.name);
    EXPECT_EQ(p[i].params.lambda_x, 0.0);
    EXPECT_EQ(p[i].params.lambda_y, 0.0);
    // The first character of the expected name separates the two kinds of entry. A recognised
    // model has squeeze 1, even if its fit failed; an unrecognised one has zeros for squeeze and
    // k0.
    EXPECT_EQ(p[i].params.squeeze, c.name[0] == '<' ? 1.0 : 0.0);
    if (c.name[0] != '<') EXPECT_EQ(p[i].params.k0, 0.0);
  }
  // Index 9 is the last case. With terms of 3e300 the squares in leastSquares() overflow, its
  // check of the norm fails, and fitDistortionParams() returns false with the defaults it set at
  // the start: k0 = 1 and k1 = 0. A case added before the last one shifts this index.
  EXPECT_EQ(p[9].params.k0, 1.0);
  EXPECT_EQ(p[9].params.k1, 0.0);
}

// Small terms show the units and the direction: r_d = r_u (1 + k1 r_u^2) in units of half the
// shorter side is, to first order, the program's correction r (1 - k1 (A^2 + 1) r^2) in units of
// half the diagonal.
TEST(LensfunImport, FitsInLensfunsUnitsAndDirection) {
  struct Case {
    const char* attributes;
    const char* aspect;
    // The factors are A^2 + 1, the squared length of half the diagonal in lensfun units: 1.5 gives
    // 3.25, 4:3 gives 16/9 + 1 = 25/9, and 16:9 gives 256/81 + 1 = 337/81. An empty aspect expects
    // 3.25 too, so a lens that names none is taken as 3:2.
    double k1;
  } cases[] = {
      {"model=\"poly5\" focal=\"20\" k1=\"0.0001\"", "", -0.0001 * 3.25},
      {"model=\"poly5\" focal=\"20\" k1=\"0.0001\"", "<aspect-ratio>4:3</aspect-ratio>", -0.0001 * 25.0 / 9.0},
      {"model=\"poly3\" focal=\"20\" k1=\"-0.0001\"", "<aspect-ratio>16:9</aspect-ratio>", 0.0001 * 337.0 / 81.0},
      {"model=\"ptlens\" focal=\"20\" a=\"0\" b=\"0.0001\" c=\"0\"", "<aspect-ratio>1.5</aspect-ratio>",
       -0.0001 * 3.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.attributes) + c.aspect);
    Database d(database(lens(std::string("<maker>M</maker><model>L</model>") + c.aspect,
                             std::string("      <distortion ") + c.attributes + "/>\n")));
    DistortionProfile p;
    ASSERT_TRUE(d.db.import("M - L", p));
    ASSERT_EQ(p.count, 1);
    // The tolerance covers what the first order leaves out. Inverting r (1 + k r^2) brings a
    // fourth-power term of 3 k^2; for 16:9, k is about 4.2e-4 in program units, so that term is
    // about 5e-7. For ptlens the constant 1 - b goes into k0 and changes k1 in the second order
    // only.
    EXPECT_NEAR(p[0].params.k1, c.k1, 1e-6);
    EXPECT_NEAR(p[0].params.k2, 0.0, 1e-6);
    EXPECT_EQ(p[0].params.squeeze, 1.0);
  }
  // No distortion: exactly the identity, and the same numbers every time.
  Database d(database(lens("<maker>M</maker><model>L</model>",
                           "      <distortion model=\"ptlens\" focal=\"20\" a=\"0\" b=\"0\" c=\"0\"/>\n"
                           "      <distortion model=\"ptlens\" focal=\"21\" a=\"0.01\" b=\"-0.03\" c=\"0.02\"/>\n")));
  DistortionProfile a, b;
  ASSERT_TRUE(d.db.import("M - L", a));
  ASSERT_TRUE(d.db.import("M - L", b));
  EXPECT_NEAR(a[0].params.k0, 1.0, 1e-12);
  EXPECT_NEAR(a[0].params.k1, 0.0, 1e-12);
  EXPECT_NEAR(a[0].params.k2, 0.0, 1e-12);
  // Compared without a tolerance: the same calibration goes through the same arithmetic twice, so
  // a difference would mean that state is carried from one import to the next.
  EXPECT_EQ(a[1].params.k1, b[1].params.k1);
  EXPECT_EQ(a[1].params.k2, b[1].params.k2);
}

TEST(LensfunAspect, Parses) {
  // The limits 0.1 and 10 apply to the value before it is turned to the longer side over the
  // shorter: 0.1 passes and becomes 10, while 0.09 and 1:20 = 0.05 are refused. "3:2:1" splits at
  // its first colon, and "2:1" is then not one whole number.
  struct Case {
    const char* text;
    bool ok;
    double aspect;
  } cases[] = {
      {"3:2", true, 1.5},  {" 4 : 3 ", true, 4.0 / 3.0},
      {"2:3", true, 1.5},  {"1.5", true, 1.5},
      {"0.5", true, 2.0},  {"1", true, 1.0},
      {"", false, 0},      {"x", false, 0},
      {"3:", false, 0},    {":2", false, 0},
      {"3:0", false, 0},   {"-3:2", false, 0},
      {"1.5mm", false, 0}, {"nan", false, 0},
      {"inf", false, 0},   {"3:2:1", false, 0},
      {"10", true, 10.0},  {"0.1", true, 10.0},
      {"1:10", true, 10.0}, {"10.5", false, 0},
      {"0.09", false, 0},  {"1e-300", false, 0},
      {"1e300", false, 0}, {"1:20", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double aspect = 0.0;
    EXPECT_EQ(parseLensfunAspect(c.text, aspect), c.ok);
    // Allows a few units in the last place, since 2:3 takes two divisions, 2 / 3 and then 1 /
    // 0.666..., to reach 1.5.
    if (c.ok) EXPECT_DOUBLE_EQ(aspect, c.aspect);
  }
}

TEST(LensfunExport, RefusesFieldsLensfunWouldNotTake) {
  // The order is maker, model, mount, smallest and largest focal length, crop factor, aspect
  // ratio. Each case below changes one field of this set, or swaps the focal lengths, so the
  // message can come from that field alone.
  const LensfunLensFields good{"Acme", "Zoom", "", "18", "55", "1.5", "3:2"};
  EXPECT_EQ(checkLensfunFields(good), "");
  struct Case {
    const char* what;
    LensfunLensFields fields;
    // Just the beginning of the expected message; the text may go on with advice that is not fixed
    // here.
    const char* message;
  } cases[] = {
      {"no maker", {"", "Zoom", "", "18", "55", "1.5", "3:2"}, "Lens maker is empty"},
      {"blank maker", {" \t", "Zoom", "", "18", "55", "1.5", "3:2"}, "Lens maker is empty"},
      {"no model", {"Acme", "", "", "18", "55", "1.5", "3:2"}, "Lens model is empty"},
      {"focal abc", {"Acme", "Zoom", "", "abc", "55", "1.5", "3:2"}, "Focal min is not a positive number."},
      {"focal 18mm", {"Acme", "Zoom", "", "18mm", "55", "1.5", "3:2"}, "Focal min is not a positive number."},
      {"focal 0", {"Acme", "Zoom", "", "18", "0", "1.5", "3:2"}, "Focal max is not a positive number."},
      {"focal range", {"Acme", "Zoom", "", "55", "18", "1.5", "3:2"}, "Focal min is greater than Focal max."},
      {"crop x", {"Acme", "Zoom", "", "18", "55", "x", "3:2"}, "Camera crop factor is not a positive number."},
      {"no crop", {"Acme", "Zoom", "", "18", "55", "", "3:2"}, "Camera crop factor is not a positive number."},
      {"crop -1", {"Acme", "Zoom", "", "18", "55", "-1", "3:2"}, "Camera crop factor is not a positive number."},
      {"crop comma", {"Acme", "Zoom", "", "18", "55", "1,5", "3:2"}, "Camera crop factor is not a positive number."},
      {"aspect", {"Acme", "Zoom", "", "18", "55", "1.5", "wide"}, "Photo aspect ratio is neither"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(checkLensfunFields(c.fields).rfind(c.message, 0), 0u) << checkLensfunFields(c.fields);
  }
  // Fields lensfun does not need may stay empty.
  EXPECT_EQ(checkLensfunFields({"Acme", "Zoom", "", "", "", " 2 ", "2:3"}), "");
}

// Sets flags to 1, as an entry with fitted parameters has after an import; a test that needs
// another value changes it afterwards.
CalibrationEntry entry(float focal, const DistortionParams& params) {
  CalibrationEntry e;
  e.focalLength = focal;
  e.params = params;
  e.flags = 1;
  return e;
}

TEST(LensfunExport, FocalRangeOfTheProfile) {
  // Zero and negative focal lengths count as unknown and are passed over, so {-5, 300} gives 300
  // for both ends. Without a positive one both texts are empty.
  const struct {
    std::vector<float> focals;
    const char *min, *max;
  } cases[] = {
      {{}, "", ""},
      {{0, 0}, "", ""},
      {{55, 18.5f, 0, 35}, "18.5", "55"},
      {{24}, "24", "24"},
      {{-5, 300}, "300", "300"},
  };
  for (const auto& c : cases) {
    DistortionProfile p;
    for (float f : c.focals) {
      // The profile grows by one entry at a time, which relies on setCount() keeping the entries
      // already there.
      p.setCount(p.count + 1);
      p[p.count - 1] = entry(f, {});
    }
    // Both texts start as "x", so the cases that expect empty ones show that the function clears
    // its outputs instead of leaving them alone.
    std::string low = "x", high = "x";
    lensfunFocalRange(p, low, high);
    EXPECT_EQ(low, c.min);
    EXPECT_EQ(high, c.max);
  }
}

TEST(LensfunExport, WritesTheLensAndOneLinePerEntry) {
  DistortionProfile profile;
  profile.setCount(2);
  profile[0] = entry(18, {});
  profile[1] = entry(55, {});
  // An entry that is not marked as analysed still gets its line in the text.
  profile[1].flags = 0;
  // Filled by hand instead of fitted, so the expected digits do not depend on the solver. The
  // second fit keeps its defaults, poly5 with zero terms.
  LensfunConversion conversion;
  conversion.fits.resize(2);
  conversion.fits[0].distortion.terms[0] = 0.0151397;
  conversion.fits[0].distortion.terms[1] = -0.00012345678;
  // Blanks around the maker and the model are dropped, as lensfun drops them when it reads the file.
  LensfunLensFields fields{"  A&B <x>\t", " \"q\" 'r' ", "", " 18 ", "55", "1.5", "2:3"};
  // An empty mount is written as Generic, the upright 2:3 as 3:2 with the longer side first, and
  // focal lengths of entries with three decimals. All five special characters of XML are escaped.
  EXPECT_EQ(lensfunDatabaseText(fields, profile, conversion),
            "<lensdatabase>\n"
            "\t<lens>\n"
            "\t\t<maker>A&amp;B &lt;x&gt;</maker>\n"
            "\t\t<model>&quot;q&quot; &apos;r&apos;</model>\n"
            "\t\t<mount>Generic</mount>\n"
            "\t\t<focal min=\"18\" max=\"55\" />\n"
            "\t\t<cropfactor>1.5</cropfactor>\n"
            "\t\t<aspect-ratio>3:2</aspect-ratio>\n"
            "\t\t<calibration>\n"
            "\t\t\t<distortion focal=\"18.000\" model=\"poly5\" k2=\"-0.00012345678\" k1=\"0.0151397\"/>\n"
            "\t\t\t<distortion focal=\"55.000\" model=\"poly5\" k2=\"0\" k1=\"0\"/>\n"
            "\t\t</calibration>\n"
            "\t</lens>\n"
            "</lensdatabase>\n");
  LensfunDistortion ptlens;
  ptlens.model = LensfunModel::Ptlens;
  ptlens.terms[0] = 0.01;
  ptlens.terms[1] = -0.0325;
  ptlens.terms[2] = 1e-9;
  // A tiny term keeps its value in exponent form; a fixed number of decimals would turn 1e-9 into
  // 0.
  EXPECT_EQ(lensfunDistortionLine(entry(7.5f, {}), ptlens),
            "\t\t\t<distortion focal=\"7.500\" model=\"ptlens\" a=\"0.01\" b=\"-0.0325\" c=\"1e-09\"/>\n");
  fields.mount = "Acme & X";
  fields.aspect = "0.75";
  // A profile without entries still gives a complete file with an empty calibration. An aspect
  // given as a number stays one: 0.75 is turned to 1 / 0.75 and written with nine digits.
  const std::string text = lensfunDatabaseText(fields, DistortionProfile(), LensfunConversion());
  EXPECT_NE(text.find("\t\t<mount>Acme &amp; X</mount>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\t\t<aspect-ratio>1.33333333</aspect-ratio>\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\t\t<calibration>\n\t\t</calibration>\n"), std::string::npos) << text;
}

TEST(LensfunExport, ChoosesPtlensOnlyWherePoly5DoesNotFollow) {
  DistortionProfile mild, strong, squeezed, none;
  mild.setCount(2);
  // The numbers are k0, k1, k2, squeeze and the two lambdas. With k0 and squeeze 1 and the rest 0,
  // k1 alone sets the distortion.
  mild[0] = entry(18, {1, -0.05, 0, 1, 0, 0});
  mild[1] = entry(55, {1, 0.04, 0, 1, 0, 0});
  strong.setCount(2);
  strong[0] = entry(18, {1, 0.15, 0, 1, 0, 0});
  strong[1] = entry(55, {1, 0.01, 0, 1, 0, 0});
  squeezed.setCount(1);
  // A squeeze other than 1 lies outside the purely radial model, and lensfun's terms depend on the
  // radius only, so the report has to name this entry whichever model is chosen.
  squeezed[0] = entry(24, {1, -0.02, 0, 1.05, 0, 0});
  none.setCount(1);
  none[0] = entry(35, {0, 0, 0, 0, 0, 0});  // an unrecognised model's entry maps everything to the centre

  LensfunConversion c = convertForLensfun(mild, 1.5);
  EXPECT_EQ(c.model, LensfunModel::Poly5);
  EXPECT_EQ(lensfunFollowReport(mild, c), "");
  EXPECT_LT(c.rmsPixels(0), 0.1);

  c = convertForLensfun(strong, 1.5);
  // The model is chosen for the whole profile: the 18 mm entry needs ptlens, and the mild 55 mm
  // one goes along with it.
  EXPECT_EQ(c.model, LensfunModel::Ptlens);
  EXPECT_EQ(lensfunFollowReport(strong, c), "");

  c = convertForLensfun(squeezed, 1.5);
  const std::string report = lensfunFollowReport(squeezed, c);
  EXPECT_EQ(report.rfind("24.000 mm: 0.5", 0), 0u) << report;
  EXPECT_NE(report.find(" px RMS, "), std::string::npos) << report;

  c = convertForLensfun(none, 1.5);
  ASSERT_EQ(c.fits.size(), 1u);
  // With every point mapped to the centre the columns of the fit are all zero. leastSquares()
  // finds a norm of 0 and returns false, so ok stays false and the terms stay 0. The text below
  // still gets a line for the entry, with those zeros.
  EXPECT_FALSE(c.fits[0].ok);
  EXPECT_EQ(lensfunFollowReport(none, c), "35.000 mm: no lensfun calibration fits\n");
  const std::string text = lensfunDatabaseText({"A", "B", "", "", "", "1", "3:2"}, none, c);
  EXPECT_NE(text.find("model=\"poly5\" k2=\"0\" k1=\"0\"/>"), std::string::npos) << text;

  EXPECT_EQ(convertForLensfun(DistortionProfile(), 1.5).fits.size(), 0u);
}

TEST(LensfunExport, RoundTripThroughTheImport) {
  // k0 is the program's magnification, which lensfun's poly5 does not carry: the profile comes back
  // with its shape and lensfun's magnification, so it is compared up to the fit's magnification.
  const DistortionParams entries[] = {
      {1, -0.05, 0, 1, 0, 0}, {1, 0.04, 0, 1, 0, 0}, {1, -0.06, 0.03, 1, 0, 0}, {1.0137, -0.05, 0.002, 1, 0, 0}};
  for (const char* aspect : {"3:2", "4:3"}) {
    SCOPED_TRACE(aspect);
    ScratchFolder folder;
    DistortionProfile profile;
    for (size_t i = 0; i < std::size(entries); ++i) {
      profile.setCount(profile.count + 1);
      // The focal lengths 18 to 21 number the entries. They survive the three decimals of the file
      // exactly, so they can be compared without a tolerance later.
      profile[profile.count - 1] = entry(float(18 + i), entries[i]);
    }
    double a = 0.0;
    // The same text gives the aspect ratio for the fit here and goes into the file below, so the
    // import fits over the same frame as the export did.
    ASSERT_TRUE(parseLensfunAspect(aspect, a));
    const LensfunConversion conversion = convertForLensfun(profile, a);
    const std::string path = folder / "lens.xml";
    ASSERT_EQ(
        saveLensfunDatabase(path.c_str(), lensfunDatabaseText({"Ac&me", "Zoom <1>", "", "18", "21", "1.5", aspect},
                                                              profile, conversion)),
        0);
    LensfunDatabase db;
    ASSERT_TRUE(db.load(path.c_str()));
    ASSERT_EQ(db.lenses.count, 1);
    // The maker and model contain &, < and >, so this also shows that the escaping is undone when
    // the file is read.
    EXPECT_STREQ(db.lenses[0].name.ptr(), "Ac&me - Zoom <1>");
    DistortionProfile back;
    ASSERT_TRUE(db.import("Ac&me - Zoom <1>", back));
    ASSERT_EQ(back.count, profile.count);
    for (int i = 0; i < back.count; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(back[i].focalLength, profile[i].focalLength);
      EXPECT_EQ(back[i].flags, 1);
      EXPECT_STREQ(back[i].photoFile, "<N/A>");
      const double sigma = conversion.fits[size_t(i)].magnification;
      // Near the centre poly5 has scale 1, so the import returns a k0 of about 1, and the export
      // keeps the rest as its magnification. For the last entry that is about 1.0137, and the
      // product gives the original k0 back.
      EXPECT_NEAR(back[i].params.k0 * sigma, profile[i].params.k0, 1e-3);
      EXPECT_LT(rmsPixels(a, profile[i].params, back[i].params, sigma), 0.2);
    }
  }
}

TEST(LensfunExport, FailedSaveLeavesNoFile) {
  ScratchFolder folder;
  // Saving must not create the folder that is missing from the path; the next check would find it.
  EXPECT_NE(saveLensfunDatabase((folder / "missing/lens.xml").c_str(), "x"), 0);
  EXPECT_FALSE(std::filesystem::exists(folder / "missing"));
  std::filesystem::create_directory(folder / "dir.xml");
  // The target is an existing directory here, which the failed save has to leave in place.
  EXPECT_NE(saveLensfunDatabase((folder / "dir.xml").c_str(), "x"), 0);
  EXPECT_TRUE(std::filesystem::is_directory(folder / "dir.xml"));
  // A write that fails part-way (the file size limit) leaves the old file as it was.
  ScratchFolder::writeFile(folder / "old.xml", "old");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, a write beyond the
  // limit returns an error that the save can report.
  void (*previous)(int) = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again afterwards. At 4096 bytes
  // the 100000 byte text cannot be written whole.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, so the result is kept and checked only after the limit
  // and the signal handler are restored.
  const int e = saveLensfunDatabase((folder / "old.xml").c_str(), std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_NE(e, 0);
  EXPECT_EQ(ScratchFolder::readFile(folder / "old.xml"), "old");
  int entries = 0;
  // Counts whatever is in the folder besides the directory and the old file, so a partly written
  // temporary file left behind by a failed save is found.
  for (auto& e : std::filesystem::directory_iterator(folder.path()))
    entries += e.path().filename() != "dir.xml" && e.path().filename() != "old.xml";
  EXPECT_EQ(entries, 0);
}

}  // namespace
