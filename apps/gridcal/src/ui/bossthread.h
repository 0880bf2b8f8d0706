// The batch run's threads on the GUI side: the joinable boss thread that runs the batch on the
// thread pool, and the timer that polls its progress twice a second and reports its end.
#pragma once

#include <memory>

#include <wx/event.h>
#include <wx/thread.h>
#include <wx/timer.h>

#include "app/batch/batchrun.h"

class ProgressWindow;

// Posted to the batch dialog once the boss thread has ended.
wxDECLARE_EVENT(batchFinishedEvent, wxCommandEvent);

class BossThread : public wxThread {
 public:
  static constexpr unsigned kStackSize = 2000000;

  explicit BossThread(std::unique_ptr<BatchRun> run);
  // Creates the thread with its stack and runs it; false when it could not be started.
  bool start();

  BatchRun& batch() { return *run; }

 protected:
  ExitCode Entry() override;

 private:
  std::unique_ptr<BatchRun> run;
};

class ProgressTimer : public wxTimer {
 public:
  ProgressTimer(BossThread* boss, wxWindow* target);
  ~ProgressTimer() override;
  void Notify() override;

  BossThread* boss;
  bool reported = false;
  std::unique_ptr<ProgressWindow> progressDialog;
  wxWindow* target;
};
