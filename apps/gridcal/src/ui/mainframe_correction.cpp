// The main frame's correction and distortion-map commands.
#include "ui/mainframe.h"

void MainFrame::onTestCorrection(wxCommandEvent&) {}

void MainFrame::onCorrectImages(wxCommandEvent&) {}

void MainFrame::onGridContextMenu(wxGridEvent&) {}
