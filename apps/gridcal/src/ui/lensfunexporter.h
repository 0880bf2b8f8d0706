// The lens profile written as a lensfun XML database of one lens, with the lens fields typed here.
#pragma once

#include <wx/dialog.h>

#include "lensengine/calibrationentry.h"

class wxTextCtrl;

class LensfunFileExporter : public wxDialog {
 public:
  LensfunFileExporter(wxWindow* parent, const wxString& path, const DistortionProfile& profile);

  // "&Export": checks the fields, fits the calibrations and writes the file, then ends with OK.
  // A wrong field, a calibration lensfun does not follow (unless the user still wants the file) or
  // a file that cannot be written is said in a message box, and the dialog stays open.
  void writeDatabase(wxCommandEvent& event);

 private:
  const DistortionProfile& profile;
  wxString path;
  wxTextCtrl* makerField;
  wxTextCtrl* modelField;
  wxTextCtrl* mountField;
  wxTextCtrl* focalMinField;
  wxTextCtrl* focalMaxField;
  wxTextCtrl* cropFactorField;
  wxTextCtrl* aspectField;
  wxDECLARE_EVENT_TABLE();
};
