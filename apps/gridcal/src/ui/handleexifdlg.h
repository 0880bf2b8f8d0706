// The question the batch asks about photos without an Exif focal length: skip them, use one
// profile row's focal length, assume one, or read them from a list file.
#pragma once

#include <string>
#include <vector>

#include <wx/dialog.h>

#include "app/batch/missingexif.h"

class wxButton;
class wxComboBox;
class wxRadioButton;
class wxTextCtrl;

class HandleExifDlg : public wxDialog {
 public:
  enum { ID_BROWSE = 103, ID_CHOICE = 104, ID_TEXT = 105, RESULT_OK = 101, RESULT_CANCEL = 102 };

  HandleExifDlg(wxWindow* parent, MissingExifChoice& choice, int listedCount, const std::vector<int>& analysedRows,
                const DistortionProfile& profile, const std::vector<std::string>& namesWithoutExif);

  // The first radio button that is on (0 to 3), or -1.
  int selectedChoice() const;

  void onChoice(wxCommandEvent& event);
  void validate(wxCommandEvent& event);
  void onOK(wxCommandEvent& event);
  void onCancel(wxCommandEvent& event);
  void onBrowse(wxCommandEvent& event);

  wxRadioButton* choices[4];
  wxComboBox* rowCombo;
  wxTextCtrl* focalText;
  wxTextCtrl* fileText;
  wxButton* browseButton;
  wxButton* okButton;

 private:
  void updateStates();

  MissingExifChoice& choice;
  std::vector<int> rows;
  const DistortionProfile& profile;
  std::vector<std::string> namesWithoutExif;
  wxDECLARE_EVENT_TABLE();
};
