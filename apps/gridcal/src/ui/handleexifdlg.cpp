/*
 * Asks one question with four radio buttons and puts the answer into the caller's
 * MissingExifChoice. A change of radio button or text goes through updateStates, which enables the
 * controls of the chosen line and decides whether OK can be pressed. OK then reads the chosen line
 * once more, and an input that fails there leaves the dialog open. The result codes are the
 * dialog's own RESULT_OK and RESULT_CANCEL, so a caller must not compare with wxID_OK. The choice
 * and the profile are held by reference and must outlive the dialog.
 */
#include "ui/handleexifdlg.h"

#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "persist/persistent.h"
#include "ui/prompter.h"

wxBEGIN_EVENT_TABLE(HandleExifDlg, wxDialog)
  EVT_RADIOBUTTON(HandleExifDlg::ID_CHOICE, HandleExifDlg::onChoice)
  EVT_TEXT(HandleExifDlg::ID_TEXT, HandleExifDlg::validate)
  EVT_BUTTON(HandleExifDlg::ID_BROWSE, HandleExifDlg::onBrowse)
  EVT_BUTTON(wxID_OK, HandleExifDlg::onOK)
  EVT_BUTTON(wxID_CANCEL, HandleExifDlg::onCancel)
wxEND_EVENT_TABLE()

HandleExifDlg::HandleExifDlg(wxWindow* parent, MissingExifChoice& choice, int listedCount,
                             const std::vector<int>& analysedRows, const DistortionProfile& profile,
                             const std::vector<std::string>& namesWithoutExif)
    : wxDialog(parent, wxID_ANY, wxT("Question"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      choice(choice), rows(analysedRows), profile(profile), namesWithoutExif(namesWithoutExif) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  const std::string question = missingExifQuestion(static_cast<int>(namesWithoutExif.size()), listedCount);
  top->Add(new wxStaticText(this, wxID_ANY, wxString::FromUTF8(question.c_str())), 0, wxALL, 8);

  // wxRB_GROUP starts the group and the next three buttons join it, so turning one on turns the
  // others off. They share one id, which lets a single event table entry serve all four.
  choices[0] = new wxRadioButton(this, ID_CHOICE, wxT("Don't process (skip)"), wxDefaultPosition, wxDefaultSize,
                                 wxRB_GROUP);
  choices[0]->SetValue(true);
  top->Add(choices[0], 0, wxALL, 4);

  auto* rowLine = new wxBoxSizer(wxHORIZONTAL);
  choices[1] = new wxRadioButton(this, ID_CHOICE, wxT("Use specific parameters: "));
  wxArrayString items;
  for (const std::string& item : profileRowItems(profile, rows)) items.Add(wxString::FromUTF8(item.c_str()));
  // The first item is read without a check, so profileRowItems has to give at least one item even
  // when no row is analysed.
  rowCombo = new wxComboBox(this, wxID_ANY, items[0], wxDefaultPosition, wxDefaultSize, items, wxCB_READONLY);
  rowCombo->SetSelection(0);
  // With no analysed row there is no focal length to borrow. The radio button stays disabled, so
  // choice 1 cannot be picked and updateStates has no cause to enable the list again.
  if (rows.empty()) {
    choices[1]->Disable();
    rowCombo->Disable();
  }
  rowLine->Add(choices[1], 0, wxALIGN_CENTER_VERTICAL);
  rowLine->Add(rowCombo, 1);
  top->Add(rowLine, 0, wxALL | wxEXPAND, 4);

  auto* focalLine = new wxBoxSizer(wxHORIZONTAL);
  choices[2] = new wxRadioButton(this, ID_CHOICE, wxT("Assume the focal length is: "));
  focalText = new wxTextCtrl(this, ID_TEXT, wxEmptyString, wxDefaultPosition, wxSize(60, -1));
  focalLine->Add(choices[2], 0, wxALIGN_CENTER_VERTICAL);
  focalLine->Add(focalText);
  top->Add(focalLine, 0, wxALL, 4);

  auto* fileLine = new wxBoxSizer(wxHORIZONTAL);
  choices[3] = new wxRadioButton(this, ID_CHOICE, wxT("Specify focal lengths from file: "));
  fileText = new wxTextCtrl(this, ID_TEXT, wxEmptyString, wxDefaultPosition, wxSize(140, -1));
  browseButton = new wxButton(this, ID_BROWSE, wxT("&Browse"), wxDefaultPosition, wxSize(70, -1));
  fileLine->Add(choices[3], 0, wxALIGN_CENTER_VERTICAL);
  fileLine->Add(fileText, 1);
  fileLine->Add(browseButton);
  top->Add(fileLine, 0, wxALL | wxEXPAND, 4);

  auto* buttons = new wxStdDialogButtonSizer();
  okButton = new wxButton(this, wxID_OK);
  buttons->AddButton(okButton);
  buttons->AddButton(new wxButton(this, wxID_CANCEL));
  buttons->Realize();
  top->Add(buttons, 0, wxALL | wxEXPAND, 8);
  SetSizerAndFit(top);

  // Comes last because updateStates touches the list, both text fields, Browse and OK, which must
  // exist by then.
  updateStates();
}

int HandleExifDlg::selectedChoice() const {
  for (int i = 0; i < 4; ++i)
    if (choices[i]->GetValue()) return i;
  return -1;
}

void HandleExifDlg::updateStates() {
  const int c = selectedChoice();
  rowCombo->Enable(c == 1);
  focalText->Enable(c == 2);
  fileText->Enable(c == 3);
  browseButton->Enable(c == 3);
  const int chosen = selectedChoice();
  // The text checked belongs to the chosen line; choices 0 and 1 have no text and pass an empty
  // string. A number left in the focal length field therefore does not count once the file choice
  // is on.
  const wxString text = chosen == 2 ? focalText->GetValue() : chosen == 3 ? fileText->GetValue() : wxString();
  okButton->Enable(missingExifChoiceValid(chosen, text.utf8_string()));
}

void HandleExifDlg::onChoice(wxCommandEvent&) { updateStates(); }

void HandleExifDlg::validate(wxCommandEvent&) { updateStates(); }

void HandleExifDlg::onOK(wxCommandEvent&) {
  const int c = selectedChoice();
  if (c < 0) return;
  // The caller's choice is filled in as the checks go on, mode first, so its contents count only
  // when the dialog ends with RESULT_OK.
  choice.mode = c;
  if (c == 1) {
    const int k = rowCombo->GetSelection();
    // The list position is an index into rows, not into the profile: with rows {2, 5}, picking the
    // second item gives k = 1 and reads profile[5].
    if (k >= 0 && k < static_cast<int>(rows.size())) choice.focalLength = profile[rows[k]].focalLength;
  } else if (c == 2) {
    float v = 0;
    if (!readOneFloat(focalText->GetValue().utf8_string().c_str(), v)) return;
    choice.focalLength = v;
  } else if (c == 3) {
    const std::string path = fileText->GetValue().utf8_string();
    std::vector<FocalPair> pairs;
    std::string message;
    // The file is parsed here to find errors while the user can still correct them. The pairs are
    // dropped afterwards and the choice carries just the path.
    if (!parseFocalLengthFile(path.c_str(), namesWithoutExif, pairs, &message)) {
      prompter().messageBox(wxT("The focal length file is invalid. Error message:\n\n") +
                                wxString::FromUTF8(message.c_str()) +
                                wxT("\n\nIt should contain lines like\n\n\"<filename>\" <focal length>"),
                            wxT("Error"), wxOK | wxICON_ERROR, this);
      return;
    }
    choice.listFile = path;
  }
  EndModal(RESULT_OK);
}

void HandleExifDlg::onCancel(wxCommandEvent&) { EndModal(RESULT_CANCEL); }

void HandleExifDlg::onBrowse(wxCommandEvent&) {
  Persistent& store = persistent();
  FileChoice c;
  c.message = wxT("Open focal lengths file");
  c.folder = store.get("exifdlg.dir");
  c.file = store.get("exifdlg.deffile");
  c.wildcard = wxT("All files (*.*)|*.*");
  c.style = wxFD_OPEN | wxFD_FILE_MUST_EXIST;
  const FileAnswer answer = prompter().chooseFile(this, c);
  if (!answer.chosen || answer.paths.IsEmpty()) return;
  const wxFileName chosen(answer.paths[0]);
  store.set("exifdlg.dir", chosen.GetPath(wxPATH_GET_VOLUME));
  store.set("exifdlg.deffile", chosen.GetFullName());
  // Setting the value sends a text event, so validate runs and OK follows the new path without a
  // call here.
  fileText->SetValue(answer.paths[0]);
}
