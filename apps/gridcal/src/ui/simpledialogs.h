// Typing an entry's six model parameters or its focal length by hand, and two font helpers.
#pragma once

#include <wx/dialog.h>

#include "lensengine/distortionparams.h"

class wxButton;
class wxTextCtrl;

class SimpleParamsDlg : public wxDialog {
 public:
  SimpleParamsDlg(wxWindow* parent, const DistortionParams& params);

  void onText(wxCommandEvent& event);
  // The six texts into params in order; false at the first that does not scan.
  bool apply(DistortionParams& params) const;

 private:
  wxTextCtrl* paramFields[6];
  wxButton* okButton;
  bool ready = false;
  wxDECLARE_EVENT_TABLE();
};

class SimpleFocalLengthDlg : public wxDialog {
 public:
  SimpleFocalLengthDlg(wxWindow* parent, float focal);

  void onText(wxCommandEvent& event);
  // The text into focal when it lies strictly between 0 and 1000000.
  bool apply(float& focal) const;

 private:
  wxTextCtrl* focalField;
  wxButton* okButton;
  bool ready = false;
  wxDECLARE_EVENT_TABLE();
};

// True when OK was pressed and every value taken over; otherwise the input is untouched.
bool showSimpleParamsDlg(wxWindow* parent, DistortionParams& params);
bool showSimpleFocalLengthDlg(wxWindow* parent, float& focal);

void makeFontBold(wxWindow* window);
void changeFontSize(wxWindow* window, int delta);
