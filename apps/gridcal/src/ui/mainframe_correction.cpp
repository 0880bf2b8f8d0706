// The main frame's correction and distortion-map commands (the test correction and the pop-up do nothing yet).
#include "ui/mainframe.h"

#include "ui/distortundistortdlg.h"
#include "ui/prompter.h"

void MainFrame::onTestCorrection(wxCommandEvent&) {}

void MainFrame::onCorrectImages(wxCommandEvent&) {
  const std::vector<int> rows = getSelectedRows();
  const wxString problems = checkProfile(!rows.empty());
  if (!problems.empty()) {
    wxString question = rows.empty() ? wxString() : wxString(wxT("In the selected subset of the profile:\n\n"));
    question += problems + wxT("\nDo you still want to proceed?");
    if (prompter().messageBox(question, wxT("Warning: problems with profile"), wxYES_NO | wxICON_QUESTION, this) !=
        wxYES)
      return;
  }
  showDistortUndistortDlg(this, doc.profile, rows, [this](wxWindow* parent, const wxString& text, const char* prefix,
                                                          bool single) {
    return chooseImageFiles(parent, text, prefix, single);
  });
}

void MainFrame::onGridContextMenu(wxGridEvent&) {}
