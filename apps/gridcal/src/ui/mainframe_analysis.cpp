// The main frame's analysis launch and parameter editing commands.
#include "ui/mainframe.h"

void MainFrame::onAnalyze(wxCommandEvent&) {}

void MainFrame::onAnalyzeManually(wxCommandEvent&) {}

void MainFrame::onEditParams(wxCommandEvent&) {}

void MainFrame::onGridEdit(wxGridEvent&) {}
