// The calibration chart for a camera's aspect ratio: shown in the desktop's PostScript viewer or
// saved as a PostScript file.
#pragma once

#include <wx/arrstr.h>
#include <wx/dialog.h>

class wxRadioButton;
class wxStaticText;
class wxTextCtrl;

class PrintChartDlg : public wxDialog {
 public:
  explicit PrintChartDlg(wxWindow* parent);

  // 0 to 8; -1 when none is selected.
  int selectedAspect() const;
  // The grid size of the chosen ratio; false once a message has been shown.
  bool gridSize(int& columns, int& rows);
  // False when the file could not be written completely (then it is left as it was).
  bool writePostScript(const wxString& path, int columns, int rows);

  void onAspectChoice(wxCommandEvent& event);
  void onView(wxCommandEvent& event);
  void onSave(wxCommandEvent& event);
  void onCancel(wxCommandEvent& event);

 private:
  wxRadioButton* aspectButtons[9];
  wxTextCtrl* numeratorField;
  wxTextCtrl* denominatorField;
  wxStaticText* colonLabel;
  wxDECLARE_EVENT_TABLE();
};

void showPrintChartDlg(wxWindow* parent);

// The argument list that opens the file with the desktop's application for its extension; empty
// when the file-type database knows none.
wxArrayString desktopOpenArguments(const wxString& path);
// The path of the file View writes: "ovtarget.ps" in this run's private temporary folder; empty
// when that folder cannot be made.
wxString chartViewPath();
// Removes the file View wrote and this run's temporary folder, when View made them; the program
// does so as it ends.
void removeChartViewFiles();
