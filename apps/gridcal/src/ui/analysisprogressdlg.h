// The automatic analysis of a set of profile entries: the progress dialog that lists the photos
// with their status, a gauge and the rated measurements of the selected photo, and the joinable
// worker thread that analyses the photos one after another and writes each result straight into
// the caller's profile.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <wx/dialog.h>
#include <wx/thread.h>

#include "app/analysis/analysisrunner.h"
#include "ui/analysisevents.h"

class AnalysisProgressDlg;
class ResizeableListCtrl;
class wxButton;
class wxGauge;
class wxListEvent;
class wxStaticText;

class AnalysisThread : public wxThread, public ShowImageInterface {
 public:
  static constexpr unsigned kStackSize = 0x400000;

  // Reads "options.debug_grids" (GUI thread).
  explicit AnalysisThread(AnalysisProgressDlg& dialog);
  ~AnalysisThread() override;

  // Hands the record to the GUI thread and waits until it was shown or the run is cancelled.
  void show(ShowImageRecord record) override;

  bool detailsOn() const { return details; }
  bool cancelled() const;
  void cancel();

  // Creates and runs the system thread; a test may replace it to make the start fail.
  static std::function<wxThreadError(AnalysisThread&)> starter;

 protected:
  ExitCode Entry() override;

 private:
  AnalysisProgressDlg& dialog;
  bool details;
};

class AnalysisProgressDlg : public wxDialog {
 public:
  enum { ID_LIST = 101, ID_OK = 102 };

  // The profile and the rows belong to the caller and outlive the dialog.
  AnalysisProgressDlg(wxWindow* parent, DistortionProfile& profile, const std::vector<int>& rows);
  ~AnalysisProgressDlg() override;

  // One text per completed position (empty on success); read after the modal loop.
  const std::vector<std::string>& statuses() const { return runner.statuses; }
  // The photo analysis the thread calls: defaultAnalyse when set (tests), else analyzePhoto.
  AnalysisRunner::AnalyseFn analyse;
  static AnalysisRunner::AnalyseFn defaultAnalyse;

  AnalysisRunner runner;
  AnalysisThread* thread = nullptr;  // owned from runAnalysis until a stop handler deletes it
  bool done = false;                 // the end of the run was seen
  int displayed = 0;

  ResizeableListCtrl* list = nullptr;
  wxGauge* gauge = nullptr;
  wxStaticText* values[4] = {};
  wxButton* okButton = nullptr;
  std::vector<long> itemIds;

 private:
  void onProgress(wxCommandEvent& event);
  void onShowImage(wxShowImageEvent& event);
  void onListSelect(wxListEvent& event);
  void onClose(wxCloseEvent& event);
  void onStop(wxCommandEvent& event);
  void stop();

  std::mutex stopLock;
};

// Creates and starts the thread beside the dialog without waiting. When it cannot start,
// "Cannot start the analysis thread" is shown and false returned: the run counts as not ended.
bool runAnalysis(AnalysisProgressDlg& dialog);
