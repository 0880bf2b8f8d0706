// The lens profile written as a lensfun XML database of one lens, with the lens fields typed here.
#pragma once

#include <wx/dialog.h>

#include "lensengine/calibrationentry.h"

class wxTextCtrl;

class LensfunFileExporter : public wxDialog {
 public:
  LensfunFileExporter(wxWindow* parent, const wxString& path, const DistortionProfile& profile);

  // "&Export": writes the file and ends with OK; when it cannot be written says so and stays open.
  void writeDatabase(wxCommandEvent& event);

 private:
  const DistortionProfile& profile;
  wxString path;
  wxTextCtrl* makerField;
  wxTextCtrl* modelField;
  wxTextCtrl* focalMinField;
  wxTextCtrl* focalMaxField;
  wxTextCtrl* cropFactorField;
  wxDECLARE_EVENT_TABLE();
};
