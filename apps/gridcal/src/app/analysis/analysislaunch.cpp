/*
 * Settles which rows an analysis covers by asking up to two questions through a callback, and
 * checks that their photos are regular files. It also converts a hand-traced record into a point
 * table scaled to another picture size.
 */
#include "app/analysis/analysislaunch.h"

#include <cstring>

#include "qutils/filequery.h"

const char* const kOnlySelectedQuestion =
    "You have selected only some of the files. Process only the selected?\nIf you choose NO, all files will be "
    "analyzed";
const char* const kReprocessQuestionTail =
    "he files you want to analyze are already processed.\nAre you sure you want to reprocess them?";

std::vector<int> chooseRowsToAnalyze(int rowCount, const std::vector<int>& selected,
                                     const std::function<bool(int)>& isAnalysed, const AskFn& ask) {
  std::vector<int> all(size_t(rowCount > 0 ? rowCount : 0));
  for (int i = 0; i < rowCount; ++i) all[size_t(i)] = i;
  std::vector<int> rows = all;
  // An empty or complete selection asks nothing: with 5 rows, 3 selected rows bring up the
  // question and 5 do not.
  if (!selected.empty() && int(selected.size()) < rowCount) {
    switch (ask(kOnlySelectedQuestion, true)) {
      case Answer::Yes: rows = selected; break;
      case Answer::No: break;
      case Answer::Cancel: return {};
    }
  }
  size_t analysed = 0;
  for (int row : rows)
    if (isAnalysed(row)) ++analysed;
  if (analysed > 0) {
    // Gives "The files ..." when every chosen row is analysed and "Some of the files ..."
    // otherwise.
    const std::string text = std::string(analysed == rows.size() ? "T" : "Some of t") + kReprocessQuestionTail;
    // With rows 1, 2 and 4 of which 2 is analysed, No leaves 1 and 4. If all are analysed, No
    // leaves nothing to do.
    if (ask(text, false) == Answer::No) {
      std::vector<int> kept;
      for (int row : rows)
        if (!isAnalysed(row)) kept.push_back(row);
      rows.swap(kept);
    }
  }
  return rows;
}

bool canAnalyze(const DistortionProfile& profile, const std::vector<int>& rows) {
  for (int row : rows) {
    const char* file = profile[row].photoFile;
    if (std::strcmp(file, "<N/A>") == 0 || !QUtils::isRegularFile(file)) return false;
  }
  return true;
}

GridPointTable manualRecordPoints(const ManualAnalysisRecord& record, int width, int height) {
  GridPointTable points;
  // The record's width and height must not be 0. A record 3000 wide shown at 6000 gives a factor
  // of 2.
  const float sx = float(width) / record.width, sy = float(height) / record.height;
  auto add = [&points](float x, float y) {
    points.setCount(points.count + 1);
    GridPoint& p = points[points.count - 1];
    p = GridPoint{};
    p.measured = QUtils::DVector2(x, y);
  };
  for (int l = 0; l < record.lines.count; ++l) {
    const auto& fit = record.lines[l].fitPoints;
    for (int i = 0; i < fit.count; ++i) add(fit[i].x * sx, fit[i].y * sy);
    add(-1.0f, -1.0f);
  }
  return points;
}
