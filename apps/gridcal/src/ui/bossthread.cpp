/*
 * Runs a batch on its own joinable thread and follows it from a GUI timer, which updates the
 * progress window, passes on an abort and reports the end once.
 */
#include "ui/bossthread.h"

#include <wx/progdlg.h>

#include "ui/prompter.h"

wxDEFINE_EVENT(batchFinishedEvent, wxCommandEvent);

BossThread::BossThread(std::unique_ptr<BatchRun> run) : wxThread(wxTHREAD_JOINABLE), run(std::move(run)) {}

bool BossThread::start() { return Create(kStackSize) == wxTHREAD_NO_ERROR && Run() == wxTHREAD_NO_ERROR; }

wxThread::ExitCode BossThread::Entry() {
  run->run();
  return 0;
}

ProgressTimer::ProgressTimer(BossThread* boss, wxWindow* target) : boss(boss), target(target) {
  progressDialog = prompter().progress(wxT("Processing Images"), wxT("Processing images ... "), 1000, target,
                                       wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_AUTO_HIDE | wxPD_ELAPSED_TIME |
                                           wxPD_SMOOTH | wxPD_REMAINING_TIME);
}

ProgressTimer::~ProgressTimer() { Stop(); }

void ProgressTimer::Notify() {
  if (reported) return;
  BatchRun& run = boss->batch();
  if (run.isFinished()) {
    Stop();
    reported = true;
    // Joins first, so the finished event is posted only after Entry has returned.
    boss->Wait();
    wxCommandEvent finished(batchFinishedEvent);
    wxPostEvent(target, finished);
    return;
  }
  int done = 0;
  float fraction = 0.0f;
  run.progress(done, fraction);
  // Scales the fraction to the window's range of 1000, so 0.25 becomes 250. A false return
  // requests cancellation, and polling goes on until the batch reports its end.
  if (progressDialog &&
      !progressDialog->update(int(fraction * 1000.0f), wxString::FromUTF8(run.progressMessage(done).c_str())))
    run.cancel();
}
