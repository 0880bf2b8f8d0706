// The printed calibration target: the grid size for a camera's aspect ratio and the one-page
// PostScript file that draws it.
#pragma once

#include <string>

struct ChartAspect {
  const char* label;
  int columns, rows;  // 0 for "Custom"
};
// The nine choices of the chart dialog, "Custom" last.
extern const ChartAspect kChartAspects[9];
constexpr int kCustomAspect = 8;

enum class ChartSizeResult { Ok, BadNumerator, BadDenominator, OutOfRange, NoFit };

// The grid size of preset index 0..7, or of the custom ratio typed as two texts (index 8). The
// texts are scanned as "%f"; a text that gives no finite number counts as not read.
ChartSizeResult chartGridSize(int aspect, const char* numerator, const char* denominator, int& columns, int& rows);
// The grid size whose columns / rows comes closest to the ratio; false when none fits.
bool searchChartGrid(float ratio, int& columns, int& rows);
// The message shown for a result other than Ok.
const char* chartSizeMessage(ChartSizeResult result);

// The PostScript text of a chart of columns x rows cells.
std::string chartPostScript(int columns, int rows);
// The chart written to a new file renamed over path once complete (a link there has the file it
// points to replaced). 0 or an errno value; on failure path is left as it was.
int saveChart(const char* path, int columns, int rows);
// The chart written to a private file: a link at path is replaced, never followed.
int savePrivateChart(const char* path, int columns, int rows);
