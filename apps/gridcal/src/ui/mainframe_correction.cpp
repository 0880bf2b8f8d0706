// The main frame's correction and distortion-map commands (not built yet: they do nothing).
#include "ui/mainframe.h"

void MainFrame::onTestCorrection(wxCommandEvent&) {}

void MainFrame::onCorrectImages(wxCommandEvent&) {}

void MainFrame::onGridContextMenu(wxGridEvent&) {}
