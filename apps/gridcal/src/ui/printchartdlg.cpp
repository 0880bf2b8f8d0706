/*
 * Lets the user pick a camera aspect ratio and writes a matching calibration grid as PostScript.
 * View and Save both start with gridSize, which checks the input and reports errors itself; View
 * then writes to a fixed name in a private temporary folder and starts the desktop's application
 * for it, while Save writes to a chosen file and remembers its place. The temporary file stays for
 * the application to read until removeChartViewFiles deletes it, which acts only after
 * chartViewPath has obtained the folder.
 */
#include "ui/printchartdlg.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <wx/button.h>
#include <wx/filename.h>
#include <wx/filedlg.h>
#include <wx/mimetype.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "app/chart/chart.h"
#include "app/opencommand.h"
#include "persist/persistent.h"
#include "qutils/fileops.h"
#include "qutils/folders.h"
#include "ui/prompter.h"
#include "ui/savename.h"
#include "ui/simpledialogs.h"

// The nine radio buttons share the id 101, and the constructor numbers the push buttons from 102
// in the order View, Save, Cancel. The controls sit on an inner panel; their command events travel
// up to the dialog.
wxBEGIN_EVENT_TABLE(PrintChartDlg, wxDialog)
  EVT_RADIOBUTTON(101, PrintChartDlg::onAspectChoice)
  EVT_BUTTON(102, PrintChartDlg::onView)
  EVT_BUTTON(103, PrintChartDlg::onSave)
  EVT_BUTTON(104, PrintChartDlg::onCancel)
wxEND_EVENT_TABLE()

namespace {

// Edges in the parent's coordinates, from which the constructor places the next control.
int right(wxWindow* w) { return w->GetPosition().x + w->GetSize().x; }
int bottom(wxWindow* w) { return w->GetPosition().y + w->GetSize().y; }

}  // namespace

// Controls are placed by the measured size of those before them, so the layout adapts to the font.
// The order matters: each position depends on controls that already exist.
PrintChartDlg::PrintChartDlg(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, wxT("Print Callibration Grid"), wxDefaultPosition, wxSize(300, 240),
               wxDEFAULT_DIALOG_STYLE, wxT("dialog")) {
  auto* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER,
                            wxT("panel"));
  auto* first = new wxStaticText(panel, wxID_ANY, wxT("Choose the aspect ratio of your camera:"), wxPoint(8, 8));
  auto* second = new wxStaticText(panel, wxID_ANY, wxT("(will be used to determine calibration grid size)"),
                                  wxPoint(8, bottom(first) + 2));
  changeFontSize(second, -2);
  // The label was sized for the larger font, so it is measured again before the next row is placed
  // below it.
  second->SetSize(second->GetBestSize());

  int y = bottom(second) + 10;
  // Even indexes go left and odd ones right, and y advances only after an odd one. Index 8
  // therefore stands alone on the last row. wxRB_GROUP on the first button makes all nine exclude
  // each other.
  for (int i = 0; i < 9; ++i) {
    aspectButtons[i] = new wxRadioButton(panel, 101, wxString::FromUTF8(kChartAspects[i].label),
                                         wxPoint(i % 2 == 0 ? 20 : 190, y), wxDefaultSize, i == 0 ? wxRB_GROUP : 0,
                                         wxDefaultValidator, wxT("radioButton"));
    if (i % 2 == 1) y = bottom(aspectButtons[i]) + 4;
  }
  // The x of 190 was provisional; the right column now moves to 20 pixels past the widest left
  // button, so a right edge at 130 puts it at 150. Index 8 is left out because nothing stands in
  // the right column beside it.
  int widest = 0;
  for (int i = 0; i < 8; i += 2) widest = std::max(widest, right(aspectButtons[i]));
  for (int i = 1; i < 8; i += 2) aspectButtons[i]->Move(widest + 20, aspectButtons[i]->GetPosition().y);

  wxRadioButton* custom = aspectButtons[kCustomAspect];
  const int rowY = custom->GetPosition().y;
  const wxSize fieldSize(55, custom->GetSize().y + 2);
  numeratorField = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxPoint(right(custom) + 10, rowY - 2), fieldSize,
                                  0, wxDefaultValidator, wxT("text"));
  colonLabel = new wxStaticText(panel, wxID_ANY, wxT(":"), wxPoint(right(numeratorField) + 3, rowY));
  denominatorField = new wxTextCtrl(panel, wxID_ANY, wxEmptyString, wxPoint(right(colonLabel) + 3, rowY - 2),
                                    fieldSize, 0, wxDefaultValidator, wxT("text"));
  // Selecting a radio button from code sends no event, so onAspectChoice does not run and the
  // fields' first state is set by hand.
  numeratorField->Disable();
  colonLabel->Disable();
  denominatorField->Disable();
  aspectButtons[2]->SetValue(true);

  // Measured before the push buttons are created, since they are children of the same panel. The
  // extra 75 makes room for their row.
  int maxRight = 0, maxBottom = 0;
  for (wxWindow* child : panel->GetChildren()) {
    maxRight = std::max(maxRight, right(child));
    maxBottom = std::max(maxBottom, bottom(child));
  }
  SetClientSize(std::max(10 + maxRight, 280), 75 + maxBottom);
  const wxSize client = GetClientSize();
  panel->SetSize(client);
  const wxChar* const labels[3] = {wxT("&View..."), wxT("&Save"), wxT("&Cancel")};
  // The row is 260 wide: three buttons of 80 and two gaps of 10. In a client area 310 wide they
  // start at x 25, 115 and 205, and they end 15 above the lower edge.
  for (int i = 0; i < 3; ++i)
    new wxButton(panel, 102 + i, labels[i], wxPoint((client.x - 260) / 2 + 90 * i, client.y - 30 - 15),
                 wxSize(80, 30), 0, wxDefaultValidator, wxT("button"));
}

int PrintChartDlg::selectedAspect() const {
  for (int i = 0; i < 9; ++i)
    if (aspectButtons[i]->GetValue()) return i;
  return -1;
}

// The columns and rows may be used only after true. With no button selected the custom fields are
// read. On failure the message comes first, then the focus goes to the denominator if that was at
// fault, and to the numerator for any other error.
bool PrintChartDlg::gridSize(int& columns, int& rows) {
  const int aspect = selectedAspect();
  ChartSizeResult result = chartGridSize(aspect < 0 ? kCustomAspect : aspect, numeratorField->GetValue().utf8_str(),
                                         denominatorField->GetValue().utf8_str(), columns, rows);
  if (result == ChartSizeResult::Ok) return true;
  prompter().messageBox(wxString::FromUTF8(chartSizeMessage(result)), wxT("Error"), wxOK | wxICON_ERROR, nullptr);
  if (result == ChartSizeResult::BadDenominator)
    denominatorField->SetFocus();
  else
    numeratorField->SetFocus();
  return false;
}

bool PrintChartDlg::writePostScript(const wxString& path, int columns, int rows) {
  return saveChart(path.utf8_str(), columns, rows) == 0;
}

// The shared id does not tell which button was pressed, so the selection is read from the buttons.
void PrintChartDlg::onAspectChoice(wxCommandEvent&) {
  const bool custom = selectedAspect() == kCustomAspect;
  numeratorField->Enable(custom);
  colonLabel->Enable(custom);
  denominatorField->Enable(custom);
}

void PrintChartDlg::onView(wxCommandEvent&) {
  int columns = 0, rows = 0;
  if (!gridSize(columns, rows)) return;
  const wxString path = chartViewPath();
  if (path.empty() || savePrivateChart(path.utf8_str(), columns, rows) != 0) return;
  const wxArrayString args = desktopOpenArguments(path);
  if (!args.empty()) {
    // Passing an argument array instead of one command string keeps a path with spaces in one
    // piece. The pointers refer to the strings in args, which must outlive the call, and the null
    // marks the end.
    std::vector<const wxChar*> argv;
    for (const wxString& a : args) argv.push_back(a.wc_str());
    argv.push_back(nullptr);
    // An asynchronous start returns the process id, so a positive value means success. Otherwise,
    // as when no command is known, the message below names the file so that the user can open it
    // by hand.
    if (wxExecute(argv.data(), wxEXEC_ASYNC) > 0) return;
  }
  prompter().messageBox(
      wxString(wxT("Cannot open the generated PostScript file. Make sure you have a PostScript application "
                   "available\n\nThe chart is in ")) +
          path + wxT(" until gridcal ends."),
      wxT("Error"), wxOK | wxICON_ERROR, this);
}

void PrintChartDlg::onSave(wxCommandEvent&) {
  int columns = 0, rows = 0;
  if (!gridSize(columns, rows)) return;
  FileChoice choice;
  choice.message = wxT("Choose file name...");
  choice.folder = persistent()["pcd.saveDir"];
  choice.file = persistent()["pcd.saveName"];
  choice.wildcard = wxT("PostScript files (*.ps)|*.ps");
  choice.style = wxFD_SAVE | wxFD_OVERWRITE_PROMPT;
  const wxString path = chosenSavePath(this, choice, prompter().chooseFile(this, choice));
  // An empty path means there is nothing to save to, so the handler ends without a message.
  if (path.empty()) return;
  if (!writePostScript(path, columns, rows)) {
    prompter().messageBox(wxT("Cannot save to the file `") + path + wxT("'!"), wxT("Error"), wxOK | wxICON_ERROR,
                          this);
    return;
  }
  // Reached only after a successful write, so a failed save leaves the remembered place alone.
  // "/home/a/grid.ps" is stored as "/home/a" and "grid.ps", which the next file dialog starts
  // with.
  wxFileName name(path);
  persistent().set("pcd.saveDir", name.GetPath(wxPATH_GET_VOLUME));
  persistent().set("pcd.saveName", name.GetFullName());
}

// Closing this way goes through the dialog's normal close handling, as the close box does.
void PrintChartDlg::onCancel(wxCommandEvent&) { Close(false); }

void showPrintChartDlg(wxWindow* parent) {
  PrintChartDlg dialog(parent);
  prompter().showModal(dialog);
}

// The command is requested with a placeholder in the file's position, and the real path is handed
// over separately. The result is empty when the extension has no registered type. The caller owns
// the returned file type, hence the unique_ptr.
wxArrayString desktopOpenArguments(const wxString& path) {
  std::unique_ptr<wxFileType> type(wxTheMimeTypesManager->GetFileTypeFromExtension(wxFileName(path).GetExt()));
  if (!type) return wxArrayString();
  return openCommandArguments(type->GetOpenCommand(kOpenCommandPlaceholder), path);
}

namespace {
bool viewFolderMade = false;  // chartViewPath made this run's temporary folder
}  // namespace

// The name is appended without a separator, so the folder must end with one. The name is fixed, so
// a later view replaces the earlier chart. Once set, the flag stays set even if a later call gets
// no folder.
wxString chartViewPath() {
  const char* folder = QUtils::getPrivateTempFolder();
  viewFolderMade = viewFolderMade || folder != nullptr;
  return folder != nullptr ? wxString::FromUTF8(folder) + wxT("ovtarget.ps") : wxString();
}

// Without the flag, a run that never viewed a chart would ask for the folder just to delete it.
// The file goes first because only an empty folder can be removed, and its name must match the one
// in chartViewPath.
void removeChartViewFiles() {
  if (!viewFolderMade) return;
  const std::string folder = QUtils::getPrivateTempFolder();
  QUtils::uniRemoveFile((folder + "ovtarget.ps").c_str());
  QUtils::uniRemoveDir(folder.c_str());
}
