// A notice with the check box "Don't show this again": the chosen button is remembered under the
// caller's preference key and answered at once from then on.
#pragma once

#include <wx/dialog.h>

class wxCheckBox;

class NonAnnoyingDlg : public wxDialog {
 public:
  // buttons: "|"-separated labels; button i has the id 101 + i (only 101 to 104 answer).
  NonAnnoyingDlg(wxWindow* parent, const wxString& message, const wxString& caption, const wxString& buttons);

  wxCheckBox* check;

 private:
  void onButton(wxCommandEvent& event);
  void onCharHook(wxKeyEvent& event);
  wxDECLARE_EVENT_TABLE();
};

// The index of the button that answered the notice, now or earlier.
int showNonAnnoyingDlg(wxWindow* parent, const wxString& message, const wxString& caption,
                       const wxString& buttons, const char* key);
