/*
 * Runs the photo analysis on a worker thread while a modal dialog shows how far it has come. The
 * worker queues a progress event, and the handler copies the runner's new results into the list
 * under the runner's data lock. When detection details are on, the worker also queues images and
 * blocks until the GUI marks them shown or the run is cancelled. Closing the window and pressing
 * OK both go through stop, which joins the thread and ends the dialog with 1 for a finished run or
 * 0 for a cancelled one.
 */
#include "ui/analysisprogressdlg.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "app/analysis/analysisquality.h"
#include "lensengine/photoanalysis.h"
#include "persist/persistent.h"
#include "ui/prompter.h"
#include "ui/resizeablelistctrl.h"
#include "ui/simpledialogs.h"
#include "ui/viewerdialog.h"
#include "ui/windowsize.h"

namespace {

struct DetailRow {
  const char* label;
  const char* tooltip;
};
// The order is shared with the value labels and with the four numbers of a measurement record,
// which are all indexed by the same j.
const DetailRow kDetails[4] = {
    {"Inter-central distance:",
     "Shows the distance between the center of image to the center of grid, expressed in % of the size of a single "
     "cell"},
    {"Perspective distortion:", "Shows the amount of perspective distortion, in %"},
    {"Central angle:", "Shows the angle between the grid's Ox and Oy axes, in degrees"},
    {"Grid misalignment:", "Shows the grid rotation in respect to the image frame, in degrees"},
};

// Gives back the first error met; the thread is run only if it could be created with its stack
// size.
wxThreadError startSystemThread(AnalysisThread& thread) {
  const wxThreadError created = thread.Create(AnalysisThread::kStackSize);
  return created != wxTHREAD_NO_ERROR ? created : thread.Run();
}

}  // namespace

std::function<wxThreadError(AnalysisThread&)> AnalysisThread::starter;
AnalysisRunner::AnalyseFn AnalysisProgressDlg::defaultAnalyse;

AnalysisThread::AnalysisThread(AnalysisProgressDlg& dialog)
    : wxThread(wxTHREAD_JOINABLE),
      dialog(dialog),
      details(persistent().getInt("options.debug_grids", 0) != 0) {}

AnalysisThread::~AnalysisThread() = default;

bool AnalysisThread::cancelled() const { return dialog.runner.cancelled(); }
void AnalysisThread::cancel() { dialog.runner.requestCancel(); }

wxThread::ExitCode AnalysisThread::Entry() {
  // Without details the runner gets a null viewer, so no image is sent to the GUI.
  dialog.runner.run(dialog.analyse, details ? this : nullptr,
                    [this] { wxQueueEvent(&dialog, new wxCommandEvent(EVT_ANALYSIS_PROGRESS, 0)); });
  return 0;
}

void AnalysisThread::show(ShowImageRecord record) {
  wxQueueEvent(&dialog, new wxShowImageEvent(EVT_SHOW_IMAGE, 0, record));
  dialog.runner.waitShown();
}

AnalysisProgressDlg::AnalysisProgressDlg(wxWindow* parent, DistortionProfile& profile, const std::vector<int>& rows)
    : wxDialog(parent, wxID_ANY, wxT("Analyzing photos..."), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMAXIMIZE_BOX | wxRESIZE_BORDER, wxT("dialog")),
      analyse(defaultAnalyse ? defaultAnalyse : AnalysisRunner::AnalyseFn(analyzePhoto)),
      runner(profile, rows) {
  const int n = int(rows.size());
  auto* sizer = new wxBoxSizer(wxVERTICAL);

  auto* progressRow = new wxBoxSizer(wxHORIZONTAL);
  progressRow->Add(new wxStaticText(this, wxID_ANY, wxT("Progress:"), wxDefaultPosition, wxDefaultSize, wxALIGN_RIGHT),
                   0, wxBOTTOM, 2);
  progressRow->AddSpacer(7);
  // The range is at least 1, even for an empty set of rows.
  gauge = new wxGauge(this, wxID_ANY, std::max(n, 1), wxDefaultPosition, wxSize(20, 20), wxGA_HORIZONTAL | wxGA_SMOOTH,
                      wxDefaultValidator, wxT("gauge"));
  gauge->SetMinSize(wxSize(20, 20));
  progressRow->Add(gauge, 1, wxEXPAND);
  sizer->Add(progressRow, 0, wxEXPAND | wxALL, 5);

  list = new ResizeableListCtrl(this, ID_LIST, wxDefaultPosition, wxSize(300, 200),
                                wxLC_REPORT | wxLC_HRULES | wxLC_VRULES);
  list->SetMinSize(wxSize(300, 200));
  list->InsertColumn(0, wxT("File"), wxLIST_FORMAT_LEFT, 100);
  list->InsertColumn(1, wxT("Status"), wxLIST_FORMAT_LEFT, 200);
  list->Hide();
  for (int i = 0; i < n; ++i) {
    const long id = list->InsertItem(i, wxString::FromUTF8(profile[rows[size_t(i)]].photoFile));
    // Maps a position in the run to its list item; the progress handler looks up by position and
    // the selection handler searches the other way.
    itemIds.push_back(id);
    list->SetItem(id, 1, i == 0 ? wxT("Analyzing...") : wxT(""));
  }
  list->Show();
  sizer->Add(list, 1, wxEXPAND | wxALL, 5);

  auto* details = new wxStaticBoxSizer(wxVERTICAL, this, wxT("Details:"));
  wxWindow* box = details->GetStaticBox();
  for (int j = 0; j < 4; ++j) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    auto* label = new wxStaticText(box, wxID_ANY, wxString::FromUTF8(kDetails[j].label));
    makeFontBold(label);
    label->SetToolTip(wxString::FromUTF8(kDetails[j].tooltip));
    row->Add(label);
    row->AddSpacer(5);
    values[j] = new wxStaticText(box, wxID_ANY, wxT("-"));
    row->Add(values[j], 1, wxEXPAND);
    details->Add(row, 0, wxALL, 5);
  }
  sizer->Add(details, 0, wxEXPAND | wxALL, 5);

  okButton = new wxButton(this, ID_OK, wxT("&OK"));
  okButton->Disable();
  okButton->SetDefault();
  SetEscapeId(ID_OK);
  sizer->Add(okButton, 0, wxALIGN_CENTER | wxALL, 10);

  SetSizer(sizer);
  sizer->SetSizeHints(this);
  // A missing size reads as 0, and then the size computed by the sizer stays.
  const int w = persistent().getInt("adlg.w", 0), h = persistent().getInt("adlg.h", 0);
  if (w > 0 && h > 0) SetClientSize(w, h);
  // The photo names and the texts to come decide the width, not the list's minimum.
  growToContent(*this, {list});

  Bind(wxEVT_CLOSE_WINDOW, &AnalysisProgressDlg::onClose, this);
  Bind(wxEVT_BUTTON, &AnalysisProgressDlg::onStop, this, ID_OK);
  Bind(wxEVT_LIST_ITEM_SELECTED, &AnalysisProgressDlg::onListSelect, this, ID_LIST);
  Bind(EVT_SHOW_IMAGE, &AnalysisProgressDlg::onShowImage, this);
  Bind(EVT_ANALYSIS_PROGRESS, &AnalysisProgressDlg::onProgress, this);
}

AnalysisProgressDlg::~AnalysisProgressDlg() {
  // The stop handlers always end the thread first; this only guards a dialog destroyed otherwise.
  if (thread) {
    thread->cancel();
    if (!done) thread->Wait(wxTHREAD_WAIT_BLOCK);  // once done, the progress handler has waited
    delete thread;
  }
}

// Catches up with the runner and does not count events, so several finished photos can be handled
// at once. With displayed at 2 and completed at 5, rows 2, 3 and 4 get their status, the gauge
// goes to 5 and row 5 shows "Analyzing...". OK is enabled only when no row is left.
void AnalysisProgressDlg::onProgress(wxCommandEvent&) {
  std::lock_guard<std::mutex> lock(runner.dataLock);
  // Notices still queued after the end was seen have nothing to add.
  if (done) return;
  if (runner.finished) {
    done = true;
    // The thread has left its last locked section: it only posts and returns.
    if (thread) thread->Wait(wxTHREAD_WAIT_BLOCK);
  }
  if (runner.completed > displayed) {
    const ErrorThresholds t = errorThresholds();
    for (; displayed < runner.completed; ++displayed) {
      const std::string text =
          displayedStatus(runner.statuses[size_t(displayed)], runner.measurements[displayed].m, t);
      list->SetItem(itemIds[size_t(displayed)], 1, wxString::FromUTF8(text));
    }
    gauge->SetValue(displayed);
    growToContent(*this, {list});
  }
  if (displayed < runner.rowCount())
    list->SetItem(itemIds[size_t(displayed)], 1, wxT("Analyzing..."));
  else
    okButton->Enable();
}

void AnalysisProgressDlg::onShowImage(wxShowImageEvent& event) {
  // An event can arrive after the run was stopped, when its pointers may refer to data the worker
  // has given up, so the record is not touched.
  if (!thread || thread->cancelled()) return;
  const ShowImageRecord& record = event.record;
  if (record.image)
    showTuningViewer(this, wxString::FromUTF8(record.caption), record.image, record.points, nullptr, false);
  // Releases the worker from waitShown. It is called for a record without an image too, since the
  // worker waits in that case as well.
  runner.markShown();
}

void AnalysisProgressDlg::onListSelect(wxListEvent& event) {
  const long item = event.GetIndex();
  // Searches from the back and ends at -1 when the item is not in the list.
  int p = int(itemIds.size()) - 1;
  while (p >= 0 && itemIds[size_t(p)] != item) --p;
  if (p < 0) return;
  MeasurementRecord record;
  {
    std::lock_guard<std::mutex> lock(runner.dataLock);
    // A photo that has not been analysed yet has no measurement, so the labels stay as they are.
    if (p >= runner.measurements.count) return;
    // Copied out so that the lock is not held while the labels change and the dialog is laid out
    // again.
    record = runner.measurements[p];
  }
  const ErrorThresholds t = errorThresholds();
  for (int j = 0; j < 4; ++j) values[j]->SetLabel(wxString::FromUTF8(ratingLabel(j, record.m[j], t)));
  growToContent(*this, {list});
  Layout();
}

void AnalysisProgressDlg::onClose(wxCloseEvent&) { stop(); }
void AnalysisProgressDlg::onStop(wxCommandEvent&) { stop(); }

void AnalysisProgressDlg::stop() {
  {
    std::lock_guard<std::mutex> lock(stopLock);
    if (thread) {
      // Cancelling has to come before the wait: a worker blocked in waitShown depends on this GUI
      // thread, which is about to block as well.
      thread->cancel();
      // Once done is set, the progress handler has already joined the thread.
      if (!done) thread->Wait(wxTHREAD_WAIT_BLOCK);
      delete thread;
      // A second call finds no thread and skips the join and the delete.
      thread = nullptr;
    }
  }
  const wxSize client = GetClientSize();
  persistent().setInt("adlg.w", client.GetWidth());
  persistent().setInt("adlg.h", client.GetHeight());
  // The caller keeps the results on 1 and restores its backup on 0.
  if (IsModal()) EndModal(done ? 1 : 0);
}

bool runAnalysis(AnalysisProgressDlg& dialog) {
  auto* thread = new AnalysisThread(dialog);
  // Set before the start so the dialog's handlers and destructor can reach the thread.
  dialog.thread = thread;
  const wxThreadError error = AnalysisThread::starter ? AnalysisThread::starter(*thread) : startSystemThread(*thread);
  if (error == wxTHREAD_NO_ERROR) return true;
  delete thread;
  // Cleared before the message box, so neither the handlers nor the destructor touch the deleted
  // thread.
  dialog.thread = nullptr;
  prompter().messageBox(wxT("Cannot start the analysis thread"), wxT("Error"), wxOK | wxICON_ERROR, &dialog);
  return false;
}
