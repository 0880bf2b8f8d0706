// Picking one lens of a lensfun XML database; its calibrations then become the lens profile.
#pragma once

#include <wx/dialog.h>

#include "app/lensfun/lensfunimport.h"

class wxListBox;

class LensfunFileImporter : public wxDialog {
 public:
  // Parses the file and lists its lenses; a file that cannot be read lists none.
  LensfunFileImporter(wxWindow* parent, const wxString& path);

  // After OK: the profile holds the chosen lens's converted calibrations (none when no lens was
  // chosen); changed is set, as the profile was replaced.
  void import(DistortionProfile& profile, bool& changed);
  const LensfunDatabase& database() const { return lenses; }
  const wxString& chosen() const { return chosenLens; }

 private:
  void onSelect(wxCommandEvent& event);

  wxString chosenLens;
  LensfunDatabase lenses;
  wxListBox* listBox;
  wxDECLARE_EVENT_TABLE();
};
