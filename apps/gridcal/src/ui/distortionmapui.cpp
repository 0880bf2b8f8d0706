/*
 * Puts the distortion-map generation on screen. generateDistortionMap hands the engine two
 * callbacks: one builds a ProgressBar on demand, the other settles a missing folder through
 * offerOutputDir. ProgressBar turns fractions into gauge steps and remembers a cancel, which
 * isCancelled reports.
 */
#include "ui/distortionmapui.h"

#include <algorithm>

#include <wx/app.h>
#include <wx/progdlg.h>

#include "qutils/filequery.h"
#include "qutils/fileops.h"
#include "ui/prompter.h"

ProgressBar::ProgressBar(wxWindow* parent, const wxString& message, const wxString& title, int maximum)
    : parent(parent), maximum(std::max(maximum, 0)) {
  // The toolkit's gauge refuses a range of 0.
  dialog = prompter().progress(title, message, std::max(this->maximum, 1), parent,
                               wxPD_CAN_ABORT | wxPD_APP_MODAL | wxPD_AUTO_HIDE | wxPD_SMOOTH);
  dialog->update(0, wxString());
}

ProgressBar::~ProgressBar() = default;

void ProgressBar::progress(float fraction) { setProgress(fraction, ""); }

// The gauge step is maximum times fraction, cut to an integer: 0.5 of 25 shows 12. After an abort
// further calls return at once, so cancelled stays set.
void ProgressBar::setProgress(float fraction, const char* message) {
  if (cancelled) return;
  if (!dialog->update(static_cast<int>(maximum * fraction), wxString::FromUTF8(message))) cancelled = true;
  // Lets the window repaint and take clicks while the work holds the GUI thread; true makes a
  // nested call return quietly.
  if (wxTheApp) wxTheApp->Yield(true);
}

bool offerOutputDir(wxWindow* parent, const std::string& path) {
  if (QUtils::isDirectory(path.c_str())) return false;
  if (prompter().messageBox(wxT("The output directory doesn't exist. Do you want to create it and continue?"),
                            wxT("Question"), wxYES_NO | wxICON_QUESTION, parent) != wxYES)
    return true;
  if (!QUtils::makeDir(path.c_str())) {
    prompter().messageBox(wxT("The output directory couldn't be created!"), wxT("Error"), wxOK | wxICON_ERROR, parent);
    return true;
  }
  return false;
}

QUtils::ErrorChain generateDistortionMap(wxWindow* parent, const wxString& photoPath,
                                         const DistortionProfile& profile) {
  auto makeProgress = [parent](const char* message, const char* title, int maximum) -> std::unique_ptr<MapProgress> {
    return std::make_unique<ProgressBar>(parent, wxString::FromUTF8(message), wxString::FromUTF8(title), maximum);
  };
  // offerOutputDir returns true for "stop", the callback true for "go on", hence the negation.
  return generateDistortionMap(photoPath.utf8_string(), profile, makeProgress,
                               [parent](const std::string& dir) { return !offerOutputDir(parent, dir); });
}
