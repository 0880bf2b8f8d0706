// Picking one lens of a lensfun XML database; its calibrations then become the lens profile.
#pragma once

#include <wx/dialog.h>

#include "app/lensfun/lensfunimport.h"

class wxListBox;

class LensfunFileImporter : public wxDialog {
 public:
  // Parses the file and lists its lenses; a file that cannot be read lists none.
  LensfunFileImporter(wxWindow* parent, const wxString& path);

  // Some lens of the file has a distortion calibration; without one there is nothing to show.
  bool hasCalibrations() const { return lenses.hasCalibrations(); }
  // After OK: the profile replaced with the chosen lens's converted calibrations; false, and the
  // profile untouched, when no lens was chosen.
  bool import(DistortionProfile& profile) const;
  const LensfunDatabase& database() const { return lenses; }
  const wxString& chosen() const { return chosenLens; }

 private:
  void onSelect(wxCommandEvent& event);
  // OK with a chosen lens that has no distortion calibration says so and keeps the dialog open.
  void onOk(wxCommandEvent& event);

  wxString chosenLens;
  LensfunDatabase lenses;
  wxListBox* listBox;
  wxDECLARE_EVENT_TABLE();
};
