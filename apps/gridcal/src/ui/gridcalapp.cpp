/*
 * Start-up is a single chain. keepCommandLine has to run before the toolkit calls OnInit, which
 * hands the kept arguments to startGridcal. A null frame from there makes OnInit return false, and
 * the toolkit then ends the program without entering its event loop.
 */
#include "ui/gridcalapp.h"

#include <string>

#include <wx/msgdlg.h>

#include "app/doc/startup.h"
#include "lensengine/errorthresholds.h"
#include "persist/persistent.h"
#include "ui/mainframe.h"
#include "ui/printchartdlg.h"
#include "ui/prompter.h"
#include "ui/startup.h"

MainFrame* startGridcal(int argc, const char* const* argv) {
  registerPreferenceStore(&persistent());
  persistent().load();
  const std::string error = parseCommandLine(argc, argv, startupProfile());
  if (!error.empty()) {
    prompter().messageBox(wxString::FromUTF8(error), wxT("Error"), wxOK | wxICON_ERROR, nullptr);
    return nullptr;
  }
  loadErrorThresholds();
  auto* frame = new MainFrame(wxT("Orvane Software lens analysis tool"));
  frame->Show(true);
  return frame;
}

namespace {
int keptArgc = 0;
char** keptArgv = nullptr;
}  // namespace

void keepCommandLine(int argc, char** argv) {
  keptArgc = argc;
  // The pointer is stored without copying the strings, so the array has to stay alive until OnInit
  // has run.
  keptArgv = argv;
}

int GridcalApp::OnExit() {
  removeChartViewFiles();
  return wxApp::OnExit();
}

bool GridcalApp::OnInit() {
  afterToolkitStart();
  return startGridcal(keptArgc, keptArgv) != nullptr;
}
