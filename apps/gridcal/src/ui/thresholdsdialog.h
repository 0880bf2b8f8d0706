// Editing the four detection error thresholds, validated while typing.
#pragma once

#include <wx/dialog.h>

class wxButton;
class wxTextCtrl;

class ErrorThresholdsDlg : public wxDialog {
 public:
  explicit ErrorThresholdsDlg(wxWindow* parent);

  void onOK(wxCommandEvent& event);
  void onRevertDefaults(wxCommandEvent& event);
  void onTextChanged(wxCommandEvent& event);

 private:
  // Empty when all four texts are valid, otherwise the message to show.
  wxString validate() const;

  wxTextCtrl* boxes[4];
  wxButton* okButton;
  // False until the constructor has made all the controls; text events that come earlier are
  // ignored, as okButton is not set yet.
  bool ready = false;
  wxDECLARE_EVENT_TABLE();
};

void showErrorThresholdsDlg(wxWindow* parent);
