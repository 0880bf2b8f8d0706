// Picking one lens of a lensfun XML database; its calibrations then become the lens profile.
#pragma once

#include <wx/dialog.h>

#include "app/lensfun/lensfunimport.h"

class wxListBox;

class LensfunFileImporter : public wxDialog {
 public:
  // Parses the file and lists its lenses; a file that cannot be read lists none.
  LensfunFileImporter(wxWindow* parent, const wxString& path);

  // Why there is nothing to show: the file could not be read (the reader's reason and line), or no
  // lens of it has a distortion calibration; empty when some lens has one.
  wxString nothingToImport() const { return wxString::FromUTF8(lenses.nothingToImport()); }
  // After OK: the profile replaced with the chosen lens's converted calibrations; false, and the
  // profile untouched, when no lens was chosen.
  bool import(DistortionProfile& profile) const;
  const LensfunDatabase& database() const { return lenses; }
  const wxString& chosen() const { return chosenLens; }

 private:
  void onSelect(wxCommandEvent& event);
  // OK converts the chosen lens. A lens that cannot be imported (no distortion calibration, a
  // projection other than rectilinear) is said and the dialog stays open; calibrations the
  // profile does not follow closely are told, and the dialog ends only when the user still wants
  // them.
  void onOk(wxCommandEvent& event);

  wxString chosenLens;
  LensfunDatabase lenses;
  wxListBox* listBox;
  bool converted = false;
  DistortionProfile imported;
  wxDECLARE_EVENT_TABLE();
};
