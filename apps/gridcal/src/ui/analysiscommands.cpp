/*
 * Carries out the analysis and editing commands on the rows of the open profile. The commands take
 * their rows from the host, show dialogs through the prompter or the dialog helpers, and have the
 * host redraw rows they changed. The automatic run writes straight into the profile, so a full
 * backup is restored unless it ends normally. Tuning works the other way round: it edits a copy of
 * the entry and stores it only when the user accepts.
 */
#include "ui/analysiscommands.h"

#include <cstdio>
#include <string>

#include <wx/msgdlg.h>

#include "app/analysis/analysislaunch.h"
#include "lensengine/photoanalysis.h"
#include "persist/persistent.h"
#include "qutils/filequery.h"
#include "qutils/image/gray8bit.h"
#include "qutils/image/imginfo.h"
#include "qutils/image/loaders.h"
#include "qutils/imagestatus.h"
#include "ui/analysisprogressdlg.h"
#include "ui/editimageparams.h"
#include "ui/manualanalyzedlg.h"
#include "ui/prompter.h"
#include "ui/simpledialogs.h"

namespace {

void showError(AnalysisHost& host, const QUtils::ErrorChain& error) {
  char text[1024];
  error.getErrorMessages(text, sizeof text);
  prompter().messageBox(wxString::FromUTF8(text), wxT("Error"), wxOK | wxICON_ERROR, host.window());
}

}  // namespace

std::vector<int> chooseRowsToAnalyze(AnalysisHost& host) {
  ProfileDocument& doc = host.document();
  // Turns the message box result into an Answer. A box closed without a choice counts as Cancel
  // when that button was offered, and otherwise as No.
  auto ask = [&host](const std::string& text, bool withCancel) {
    const long buttons = withCancel ? wxYES_NO | wxCANCEL : wxYES_NO;
    switch (prompter().messageBox(wxString::FromUTF8(text), wxT("Question"), buttons | wxICON_QUESTION,
                                  host.window())) {
      case wxYES: return Answer::Yes;
      case wxNO: return Answer::No;
      default: return withCancel ? Answer::Cancel : Answer::No;
    }
  };
  // This is the overload that takes the row count, the selection and two callbacks, not a call to
  // itself.
  return chooseRowsToAnalyze(
      doc.count(), host.selectedRows(), [&doc](int row) { return ProfileDocument::isAnalysed(doc.profile[row]); },
      ask);
}

bool checkRowsCanBeAnalyzed(AnalysisHost& host, const std::vector<int>& rows) {
  if (canAnalyze(host.document().profile, rows)) return true;
  prompter().messageBox(wxT("These images cannot be analyzed"), wxT("Error"), wxOK | wxICON_ERROR, host.window());
  return false;
}

void analyzeCommand(AnalysisHost& host) {
  const std::vector<int> rows = chooseRowsToAnalyze(host);
  if (rows.empty() || !checkRowsCanBeAnalyzed(host, rows)) return;
  ProfileDocument& doc = host.document();
  const DistortionProfile backup = doc.profile;
  AnalysisProgressDlg dialog(host.window(), doc.profile, rows);
  // Must be stored before runAnalysis, because the thread's constructor reads this option.
  persistent().setInt("options.debug_grids", host.detectionDetailsShown() ? 1 : 0);
  // A thread that could not start gives 0, the same as a run closed early, so both restore the
  // backup.
  const int result = runAnalysis(dialog) ? prompter().showModal(dialog) : 0;
  if (result == 1) {
    const std::vector<std::string>& statuses = dialog.statuses();
    // Status i belongs to rows[i], and an empty text means success. With rows 2 and 5 and only the
    // second one failing, row 2 alone is redrawn and marked modified.
    for (size_t i = 0; i < rows.size() && i < statuses.size(); ++i)
      if (statuses[i].empty()) host.refreshGridRow(rows[i], true);
    host.refreshSelectionState();
  } else {
    // Undoes whatever the thread wrote before the dialog was closed.
    doc.profile = backup;
  }
}

void analyzeManuallyCommand(AnalysisHost& host) {
  const std::vector<int> rows = chooseRowsToAnalyze(host);
  if (rows.empty() || !checkRowsCanBeAnalyzed(host, rows)) return;
  ProfileDocument& doc = host.document();
  for (int row : rows) {
    {
      // The dialog holds a pointer into the profile; the inner block destroys it before the row is
      // redrawn.
      ManualAnalyzeDlg dialog(host.window(), &doc.profile[row], doc.records[row]);
      if (dialog.isLoaded()) prompter().showModal(dialog);
    }
    host.refreshGridRow(row, true);
  }
}

void editParamsCommand(AnalysisHost& host) {
  const std::vector<int> rows = host.selectedRows();
  if (rows.size() != 1) return;
  if (host.document().profile[rows[0]].flags & CalibrationEntry::FLAG_MANUAL)
    editEntry(host, rows[0]);
  else
    reanalyzeEntry(host, rows[0]);
}

void gridEditCommand(AnalysisHost& host, int row, int column) {
  ProfileDocument& doc = host.document();
  // Column 0 and the -1 for no cell are both ignored.
  if (row < 0 || row >= doc.count() || column <= 0 || column >= PROFILE_GRID_COLUMNS) return;
  CalibrationEntry& entry = doc.profile[row];
  // The focal length can be edited before any analysis; the columns after it need an analysed
  // entry.
  if (column == 1) {
    float focal = entry.focalLength;
    if (showSimpleFocalLengthDlg(host.window(), focal)) {
      entry.focalLength = focal;
      host.refreshGridRow(row, true);
    }
    return;
  }
  if (!ProfileDocument::isAnalysed(entry)) return;
  if (entry.flags & CalibrationEntry::FLAG_MANUAL)
    editEntry(host, row);
  else
    reanalyzeEntry(host, row);
}

void reanalyzeEntry(AnalysisHost& host, int row) {
  ProfileDocument& doc = host.document();
  // Three copies keep the profile untouched until the end: tuned is what the viewer edits,
  // analysed takes the output of the analysis and is dropped, and typed holds parameters entered
  // by hand. Since edit keeps a pointer to tuned, tuned must be declared first.
  CalibrationEntry tuned = doc.profile[row];
  EditImageParams edit(&tuned);
  edit.parent = host.window();
  CalibrationEntry analysed = doc.profile[row];
  // A path that names no regular file (gone, a folder, a FIFO) counts as a photo that cannot be
  // opened, without letting the loader block on it.
  bool cannotOpen = !QUtils::isRegularFile(analysed.photoFile);
  QUtils::ErrorChain error;
  if (!cannotOpen) {
    float measurements[4];
    error = analyzePhoto(analysed, measurements, &edit);
    cannotOpen = error.isError() && error.getErrorCode() == QUtils::ImgCannotOpenFile;
  }
  if (cannotOpen) {
    // Starts again from the stored entry, so nothing a failed analysis wrote into its own copy
    // gets in.
    CalibrationEntry typed = doc.profile[row];
    if (showSimpleParamsDlg(host.window(), typed.params)) {
      doc.profile[row] = typed;
      host.refreshGridRow(row, true);
    }
  } else if (error.isError()) {
    showError(host, error);
  } else if (edit.accepted) {
    doc.profile[row] = tuned;
    host.refreshGridRow(row, true);
  }
}

void editEntry(AnalysisHost& host, int row) {
  ProfileDocument& doc = host.document();
  CalibrationEntry tuned = doc.profile[row];
  EditImageParams edit(&tuned);
  edit.parent = host.window();
  Gray8bit image;
  // The outcome is not examined: a photo that cannot be read leaves an empty image.
  if (QUtils::isRegularFile(tuned.photoFile)) {
    IMGINFO info;
    LoadImageFileSimple(tuned.photoFile, &image, &info);
  }
  // Needs the image to be loaded already, because the recorded points are built for its width and
  // height.
  GridPointTable points = manualRecordPoints(doc.records[row], image.width, image.height);
  ShowImageRecord record{};
  std::snprintf(record.caption, sizeof record.caption, "%s", tuned.photoFile);
  // The record only borrows the local image and points, which therefore have to live until show
  // returns.
  record.image = &image;
  record.points = &points;
  edit.show(record);
  if (edit.accepted) {
    doc.profile[row] = tuned;
    host.refreshGridRow(row, true);
  }
}
