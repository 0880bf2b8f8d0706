// The manual-analysis data of one profile entry: the images it works on, the traced lines and
// the photo size. The main frame keeps one per entry; the analysis panel works on a copy.
#pragma once

#include <cstdint>

#include "app/manual/tracedline.h"
#include "qutils/image/color8bit.h"
#include "qutils/table.h"

struct ManualAnalysisRecord {
  Color8Bit* photo = nullptr;     // the displayed photo; not owned
  Color8Bit* gradient = nullptr;  // the smoothed gradient image; not owned
  Color8Bit* marks = nullptr;     // the current mark image (owned by the panel), or null
  int32_t selectedLine = -1;      // the line under the right-click menu, -1 for none
  bool marksValid = false;
  QUtils::Table<TracedLine, 100> lines;
  float width = -1.0f, height = -1.0f;  // the photo's size in pixels

  ManualAnalysisRecord() = default;
  // Copies the pointers, marksValid, selectedLine and every line deeply (each copied line still
  // refers to the record it was traced in); width and height are not copied.
  ManualAnalysisRecord(const ManualAnalysisRecord& other) { *this = other; }
  ManualAnalysisRecord& operator=(const ManualAnalysisRecord& other);
};
