// The main frame's analysis and editing commands: "&Analyze...", "Analyze &Manually", "Edit
// params..." and the double click on a grid cell. They reach the frame through AnalysisHost.
#pragma once

#include <vector>

#include "app/doc/profiledocument.h"

class wxWindow;

// What the commands need of the main frame.
class AnalysisHost {
 public:
  virtual ~AnalysisHost() = default;
  virtual ProfileDocument& document() = 0;
  // Parent of the dialogs.
  virtual wxWindow* window() = 0;
  // Ascending selected rows of the profile grid.
  virtual std::vector<int> selectedRows() = 0;
  // Fills the row's cells from its entry; markModified marks the profile modified.
  virtual void refreshGridRow(int row, bool markModified) = 0;
  // The commands' enabled states after the selection or the entries changed.
  virtual void refreshSelectionState() = 0;
  // The check state of "Show detection details".
  virtual bool detectionDetailsShown() = 0;
};

// The rows to analyse with the two questions; empty when nothing is to run.
std::vector<int> chooseRowsToAnalyze(AnalysisHost& host);
// Shows "These images cannot be analyzed" and answers false when a row's photo cannot be analysed.
bool checkRowsCanBeAnalyzed(AnalysisHost& host, const std::vector<int>& rows);

void analyzeCommand(AnalysisHost& host);
void analyzeManuallyCommand(AnalysisHost& host);
void editParamsCommand(AnalysisHost& host);
// A left double click on the cell (row, column); column -1 for none.
void gridEditCommand(AnalysisHost& host, int row, int column);

// Tuning viewer over a re-analysis of an automatically analysed entry (typed parameters when the
// photo cannot be opened).
void reanalyzeEntry(AnalysisHost& host, int row);
// Tuning viewer over the photo of a hand-analysed entry.
void editEntry(AnalysisHost& host, int row);
