// The application object of gridcal: reads the preferences and the command line, then opens the
// main window.
#pragma once

#include <wx/app.h>

class MainFrame;

class GridcalApp : public wxApp {
 public:
  bool OnInit() override;
  // Removes the temporary files the program made.
  int OnExit() override;
};

// The start-up steps after the toolkit has started: the preference store is registered and read,
// the command line parsed (its error shown under "Error", then null), the thresholds loaded and
// the main window made and shown.
MainFrame* startGridcal(int argc, const char* const* argv);

// The program's arguments as main got them, for OnInit (the toolkit's own copy is converted text).
void keepCommandLine(int argc, char** argv);
