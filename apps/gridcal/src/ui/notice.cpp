#include "ui/notice.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "app/notice.h"
#include "persist/persistent.h"
#include "ui/prompter.h"

wxBEGIN_EVENT_TABLE(NonAnnoyingDlg, wxDialog)
  EVT_BUTTON(101, NonAnnoyingDlg::onButton)
  EVT_BUTTON(102, NonAnnoyingDlg::onButton)
  EVT_BUTTON(103, NonAnnoyingDlg::onButton)
  EVT_BUTTON(104, NonAnnoyingDlg::onButton)
  EVT_CHAR_HOOK(NonAnnoyingDlg::onCharHook)
wxEND_EVENT_TABLE()

NonAnnoyingDlg::NonAnnoyingDlg(wxWindow* parent, const wxString& message, const wxString& caption,
                               const wxString& buttons)
    : wxDialog(parent, wxID_ANY, caption, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
               wxT("dialog")) {
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(new wxStaticText(this, wxID_ANY, message, wxDefaultPosition, wxDefaultSize, 0,
                               wxT("staticText")),
              0, wxALL, 10);
  check = new wxCheckBox(this, wxID_ANY, wxT("Don't show this again"), wxDefaultPosition, wxDefaultSize,
                         0, wxDefaultValidator, wxT("check"));
  column->Add(check, 0, wxLEFT, 15);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  int id = 101;
  wxButton* first = nullptr;
  for (const wxString& label : splitButtonLabels(buttons)) {
    if (id != 101) row->AddSpacer(15);
    auto* button = new wxButton(this, id++, label, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                                wxT("button"));
    row->Add(button);
    if (!first) first = button;
  }
  column->Add(row, 0, wxALIGN_CENTER | wxALL, 10);
  SetSizerAndFit(column);
  // The first button answers Return; the check box is only ever ticked on purpose.
  if (first) {
    first->SetDefault();
    first->SetFocus();
  }
}

void NonAnnoyingDlg::onButton(wxCommandEvent& event) { EndModal(event.GetId() - 101); }

// The dialog has no Cancel button for the toolkit's Escape handling to press; Escape ends it with
// the cancel code as the close box does. Return presses the focused button, or the first one
// while the focus is elsewhere (on the check box, which would take Return as a tick).
void NonAnnoyingDlg::onCharHook(wxKeyEvent& event) {
  const int key = event.GetKeyCode();
  if (key == WXK_ESCAPE && IsModal()) {
    EndModal(wxID_CANCEL);
    return;
  }
  const wxWindow* focus = wxWindow::FindFocus();
  const bool onButton = dynamic_cast<const wxButton*>(focus) && focus->GetParent() == this;
  if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && IsModal() && !onButton && FindWindow(101)) {
    EndModal(0);
    return;
  }
  event.Skip();
}

int showNonAnnoyingDlg(wxWindow* parent, const wxString& message, const wxString& caption,
                       const wxString& buttons, const char* key) {
  int answer;
  if (rememberedNoticeAnswer(persistent(), key, answer)) return answer;
  NonAnnoyingDlg dialog(parent, message, caption, buttons);
  answer = noticeAnswer(prompter().showModal(dialog));
  if (dialog.check->IsChecked()) persistent().setInt(key, answer + 1);
  return answer;
}
