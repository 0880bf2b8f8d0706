/*
 * Lets the user edit four detection thresholds and applies them together. The constructor fills
 * the boxes from the current values; each text change then validates all four and enables or
 * disables OK. Accepting validates once more and either applies every value or shows a message and
 * stays open.
 */
#include "ui/thresholdsdialog.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/numberinput.h"
#include "ui/prompter.h"

// The four boxes share the id 0, so a single entry serves them all, and onTextChanged always looks
// at the whole set.
wxBEGIN_EVENT_TABLE(ErrorThresholdsDlg, wxDialog)
  EVT_BUTTON(wxID_OK, ErrorThresholdsDlg::onOK)
  EVT_BUTTON(1, ErrorThresholdsDlg::onRevertDefaults)
  EVT_TEXT(0, ErrorThresholdsDlg::onTextChanged)
wxEND_EVENT_TABLE()

ErrorThresholdsDlg::ErrorThresholdsDlg(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, wxT("Tune detection error thresholds"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, wxT("dialog")) {
  double values[4];
  thresholdValues(values);
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* grid = new wxGridSizer(4, 2, 3, 5);
  for (int i = 0; i < 4; ++i) {
    auto* left = new wxBoxSizer(wxVERTICAL);
    left->Add(new wxStaticText(this, wxID_ANY, wxString::FromUTF8(kThresholdItems[i].label)), 0,
              wxALIGN_CENTER);
    grid->Add(left);
    auto* right = new wxBoxSizer(wxHORIZONTAL);
    // These boxes are made before the OK button exists, so a text event at this point must not
    // reach it; the ready flag sees to that.
    boxes[i] = new wxTextCtrl(this, 0, formatNumber("%.3lf", values[i]), wxDefaultPosition, wxSize(65, 24), 0,
                              wxDefaultValidator, wxT("text"));
    right->Add(boxes[i]);
    right->AddSpacer(4);
    right->Add(new wxStaticText(this, wxID_ANY, wxString::FromUTF8(kThresholdItems[i].unit)), 0,
               wxALIGN_CENTER);
    grid->Add(right);
  }
  column->Add(grid, 0, wxALL, 10);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  okButton = new wxButton(this, wxID_OK);
  row->Add(okButton);
  row->Add(new wxButton(this, wxID_CANCEL));
  row->Add(new wxButton(this, 1, wxT("Revert to &defaults")));
  column->Add(row, 0, wxALIGN_CENTER | wxALL, 10);
  SetSizer(column);
  column->SetSizeHints(this);
  SetEscapeId(wxID_CANCEL);
  okButton->SetDefault();
  ready = true;
}

// Returns the message for the user, or an empty string when all four texts are acceptable.
wxString ErrorThresholdsDlg::validate() const {
  wxString texts[4];
  for (int i = 0; i < 4; ++i) texts[i] = boxes[i]->GetValue();
  return validateThresholdTexts(texts);
}

void ErrorThresholdsDlg::onTextChanged(wxCommandEvent&) {
  if (ready) okButton->Enable(validate().empty());
}

// Each SetValue sends a text event, so the state of OK is worked out again after every box and is
// right after the last.
void ErrorThresholdsDlg::onRevertDefaults(wxCommandEvent&) {
  for (int i = 0; i < 4; ++i)
    boxes[i]->SetValue(formatNumber(i == 0 ? "%.3lf" : "%.3f", kThresholdItems[i].defaultValue));
}

void ErrorThresholdsDlg::onOK(wxCommandEvent&) {
  wxString texts[4];
  for (int i = 0; i < 4; ++i) texts[i] = boxes[i]->GetValue();
  wxString message = validateThresholdTexts(texts);
  // Nothing is applied while any text is refused, so the thresholds never end up half changed.
  if (!message.empty()) {
    prompter().messageBox(message, wxT("Error"), wxOK | wxICON_ERROR, this);
    return;
  }
  applyThresholdTexts(texts);
  EndModal(0);
}

// The result is not needed: onOK has applied the values before the loop ends, and the other ways
// out change nothing.
void showErrorThresholdsDlg(wxWindow* parent) {
  ErrorThresholdsDlg dialog(parent);
  prompter().showModal(dialog);
}
