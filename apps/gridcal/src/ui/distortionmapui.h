// The distortion-map commands on the GUI thread: the progress window of the generation and the
// generation with the folder question.
#pragma once

#include <memory>
#include <string>

#include <wx/string.h>

#include "app/batch/distortionmap.h"

class ProgressWindow;
class wxWindow;

class ProgressBar : public MapProgress {
 public:
  ProgressBar(wxWindow* parent, const wxString& message, const wxString& title, int maximum);
  ~ProgressBar() override;
  void progress(float fraction) override;
  void setProgress(float fraction, const char* message) override;
  bool isCancelled() override { return cancelled; }
  int getMaximum() const { return maximum; }

 private:
  std::unique_ptr<ProgressWindow> dialog;
  wxWindow* parent;
  bool cancelled = false;
  int maximum;
};

// A missing output folder is offered for creation; true when the caller must stop.
bool offerOutputDir(wxWindow* parent, const std::string& path);

// The map of the photo into its "Processed" folder, with the progress window.
QUtils::ErrorChain generateDistortionMap(wxWindow* parent, const wxString& photoPath,
                                         const DistortionProfile& profile);
