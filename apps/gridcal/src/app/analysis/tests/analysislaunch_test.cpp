// ctest-labels: gridcal
// The grading of the four measurements, the row choice with its two questions, which photos can
// be analysed, and the overlay points of a hand-analysed entry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/analysis/analysislaunch.h"
#include "app/analysis/analysisquality.h"
#include "core/tests/support/scratchfolder.h"

namespace {

// The limits used here are 70 %, 2 %, 0.5 deg and 10 deg, as the labels below print them, so the
// half marks are 35, 1, 0.25 and 5.
const ErrorThresholds kDefaults;

// The word follows the number of measures that reach half their limit: none is perfect, one very
// good, two good, three average and four poor.
TEST(AnalysisQuality, WordCountsMeasuresAtOrAboveHalfTheirThreshold) {
  struct Case {
    float m[4];
    const char* word;
  } cases[] = {
      {{30, 1.5f, 0.1f, 6}, "good"},       // 1.5 >= 1.0 and 6 >= 5
      {{0, 0, 0, 0}, "perfect"},
      {{35, 0, 0, 0}, "very good"},       // exactly half counts
      {{35, 1, 0.25f, 0}, "average"},
      {{70, 2, 0.5f, 10}, "poor"},
      {{-1, -1, -1, -1}, "perfect"},      // -1 never counts
      {{80, -1, -1, -1}, "very good"},
  };
  for (const Case& c : cases) EXPECT_STREQ(qualityWord(c.m, kDefaults), c.word) << c.m[0];
  const float m[4] = {30, 1.5f, 0.1f, 6};
  EXPECT_EQ(displayedStatus("", m, kDefaults), "OK (quality: good)");
  // An error status passes through without a quality word even though measurements are there, as
  // the runner keeps them for a failed photo too.
  EXPECT_EQ(displayedStatus("ERROR: x", m, kDefaults), "ERROR: x");
}

// A measure is Good below half its limit, Poor between half and the limit, and Inacceptable from
// the limit itself on, so 70.0 of 70.0 no longer passes; -1 gives a dash.
TEST(AnalysisQuality, RatingLabels) {
  struct Case {
    int j;
    float m;
    const char* text;
  } cases[] = {
      {0, 30.0f, "Good (30.0%, acceptable: <70.0%)"},
      {1, 1.5f, "Poor (1.5%, acceptable: <2.0%)"},
      {2, 0.1f, "Good (0.1 deg, acceptable: <0.5 deg)"},
      {3, 6.0f, "Poor (6.0 deg, acceptable: <10.0 deg)"},
      {3, 1.26f, "Good (1.2 deg, acceptable: <10.0 deg)"},  // cut, not rounded
      {0, 70.0f, "Inacceptable (70.0%, acceptable: <70.0%)"},
      {1, -1.0f, "-"},
      {2, 0.0f, "Good (0.0 deg, acceptable: <0.5 deg)"},
  };
  for (const Case& c : cases) EXPECT_EQ(ratingLabel(c.j, c.m, kDefaults), c.text);
}

struct Asked {
  std::vector<std::string> texts;
  std::vector<Answer> answers;
  AskFn fn() {
    return [this](const std::string& text, bool withCancel) {
      // The suffix puts the Cancel button into the compared text, so a question asked with the
      // wrong buttons fails the test.
      texts.push_back(text + (withCancel ? " [cancel]" : ""));
      // With the script used up the answer is Cancel, and an unexpected further question shows as
      // an extra text instead of reading an empty vector.
      Answer a = answers.empty() ? Answer::Cancel : answers.front();
      if (!answers.empty()) answers.erase(answers.begin());
      return a;
    };
  }
};

const std::string kOnly = std::string(kOnlySelectedQuestion) + " [cancel]";

// A partial selection is asked about first, then the rows it leaves are checked for analysed ones.
// In the last case Yes narrows five rows to 1 and 4; both are analysed, so the text starts with
// "T", and No removes them both.
TEST(AnalysisLaunch, RowChoice) {
  auto none = [](int) { return false; };
  struct Case {
    const char* name;
    std::vector<int> selected;
    std::vector<int> analysedRows;
    std::vector<Answer> answers;
    std::vector<int> rows;
    std::vector<std::string> asked;
  } cases[] = {
      {"nothing selected", {}, {}, {}, {0, 1, 2, 3, 4}, {}},
      {"all selected", {0, 1, 2, 3, 4}, {}, {}, {0, 1, 2, 3, 4}, {}},
      {"two of five, Yes", {1, 3}, {}, {Answer::Yes}, {1, 3}, {kOnly}},
      {"two of five, No", {1, 3}, {}, {Answer::No}, {0, 1, 2, 3, 4}, {kOnly}},
      {"two of five, Cancel", {1, 3}, {}, {Answer::Cancel}, {}, {kOnly}},
      {"all analysed, No", {}, {0, 1, 2, 3, 4}, {Answer::No}, {}, {std::string("T") + kReprocessQuestionTail}},
      {"some analysed, No", {}, {1, 4}, {Answer::No}, {0, 2, 3},
       {std::string("Some of t") + kReprocessQuestionTail}},
      {"some analysed, Yes", {}, {1}, {Answer::Yes}, {0, 1, 2, 3, 4},
       {std::string("Some of t") + kReprocessQuestionTail}},
      {"selection all analysed", {1, 4}, {1, 4}, {Answer::Yes, Answer::No}, {},
       {kOnly, std::string("T") + kReprocessQuestionTail}},
  };
  for (const Case& c : cases) {
    Asked asked;
    asked.answers = c.answers;
    auto analysed = [&](int row) {
      for (int r : c.analysedRows)
        if (r == row) return true;
      return false;
    };
    EXPECT_EQ(chooseRowsToAnalyze(5, c.selected, analysed, asked.fn()), c.rows) << c.name;
    EXPECT_EQ(asked.texts, c.asked) << c.name;
  }
  Asked asked;
  EXPECT_TRUE(chooseRowsToAnalyze(0, {}, none, asked.fn()).empty());
  EXPECT_TRUE(asked.texts.empty());
}

TEST(AnalysisLaunch, OnlyRegularFilesCanBeAnalysed) {
  QUtilsTest::ScratchFolder dir;
  const std::string photo = dir / "photo.png";
  std::ofstream(photo) << "x";
  const std::string fifo = dir / "fifo.png";
  // Opening a FIFO for reading normally blocks until a writer comes, so a check that tried it
  // would hang here instead of returning false.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  DistortionProfile profile;
  profile.setCount(2);
  std::snprintf(profile[0].photoFile, sizeof profile[0].photoFile, "%s", photo.c_str());
  EXPECT_TRUE(canAnalyze(profile, {}));
  // Row 1 takes each unusable name in turn; it matters only when row 1 is asked for, and then it
  // makes the whole answer false.
  for (const std::string& bad : {std::string("<N/A>"), dir / "gone.png", fifo, dir.path()}) {
    std::snprintf(profile[1].photoFile, sizeof profile[1].photoFile, "%s", bad.c_str());
    EXPECT_TRUE(canAnalyze(profile, {0}));
    EXPECT_FALSE(canAnalyze(profile, {0, 1})) << bad;
  }
}

// The factors are 200 / 100 = 2 across and 200 / 50 = 4 down, so (10, 10) becomes (20, 40). Two
// points, a (-1, -1) separator, one point and another separator make the five entries.
TEST(AnalysisLaunch, ManualPointsAreScaledWithASeparatorAfterEachLine) {
  ManualAnalysisRecord record;
  record.width = 100.0f;
  record.height = 50.0f;
  record.lines.setCount(2);
  record.lines[0].fitPoints.setCount(2);
  record.lines[0].fitPoints[0] = {10.0f, 10.0f};
  record.lines[0].fitPoints[1] = {20.0f, 5.0f};
  record.lines[1].fitPoints.setCount(1);
  record.lines[1].fitPoints[0] = {50.0f, 25.0f};
  GridPointTable points = manualRecordPoints(record, 200, 200);
  ASSERT_EQ(points.count, 5);
  const double expected[5][2] = {{20, 40}, {40, 20}, {-1, -1}, {100, 100}, {-1, -1}};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(points[i].measured.x, expected[i][0]) << i;
    EXPECT_EQ(points[i].measured.y, expected[i][1]) << i;
    EXPECT_EQ(points[i].gridX, 0);
    EXPECT_EQ(points[i].ideal.x, 0.0);
  }
  // Without lines there is no separator either.
  EXPECT_EQ(manualRecordPoints(ManualAnalysisRecord(), 10, 10).count, 0);
}

}  // namespace
