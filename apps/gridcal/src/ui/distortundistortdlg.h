// The "Distort/correct images" dialog: the photo list, output folder and direction (General), the
// resampling, thread, format and map options (Options), and the Process step that starts a batch
// run beside its progress window.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <wx/arrstr.h>
#include <wx/dialog.h>
#include <wx/panel.h>

#include "app/batch/batchsettings.h"
#include "app/batch/missingexif.h"
#include "lensengine/calibrationentry.h"

class BossThread;
class ProgressTimer;
class DistortUndistortDlg;
class wxButton;
class wxCheckBox;
class wxComboBox;
class wxListBox;
class wxNotebook;
class wxRadioButton;
class wxScrollEvent;
class wxSlider;
class wxSpinCtrl;
class wxStaticText;
class wxTextCtrl;

// The main frame's image chooser: (parent, message, preference prefix, single) to the chosen paths.
using ImageFileChooser = std::function<wxArrayString(wxWindow*, const wxString&, const char*, bool)>;

class GeneralTab : public wxPanel {
 public:
  enum { ID_LIST = 2, ID_ADD_FILES = 3, ID_ADD_DIRECTORY = 4, ID_REMOVE = 5, ID_OUTPUT = 6, ID_BROWSE = 7,
         ID_DIRECTION = 8 };
  explicit GeneralTab(DistortUndistortDlg* dialog);

  void onDirection(wxCommandEvent& event);
  void updateButtons();
  void onSelection(wxCommandEvent& event);
  void onAddFiles(wxCommandEvent& event);
  void onAddDirectory(wxCommandEvent& event);
  void onRemove(wxCommandEvent& event);
  void onBrowseOutput(wxCommandEvent& event);

  DistortUndistortDlg* dialog;
  wxListBox* list;
  wxButton* removeButton;
  wxTextCtrl* outputDir;
  wxRadioButton* undistort;
  wxRadioButton* distort;

 private:
  void onText(wxCommandEvent& event);
  wxDECLARE_EVENT_TABLE();
};

class OptionsTab : public wxPanel {
 public:
  enum { ID_RESET = 9, ID_JPEG = 10, ID_PREVIEW = 11 };
  OptionsTab(DistortUndistortDlg* dialog, bool withSelectedPair);

  void onJpegSlider(wxScrollEvent& event);
  void showJpegValue();
  void onResetDefaults(wxCommandEvent& event);
  void onPreview(wxCommandEvent& event);

  DistortUndistortDlg* dialog;
  wxComboBox* quality;
  wxCheckBox* slowAlgorithm;
  wxSpinCtrl* threads;
  wxRadioButton* useSelected = nullptr;
  wxRadioButton* useEntire = nullptr;
  wxComboBox* outputFormat;
  wxComboBox* exrCompression;
  wxComboBox* exrBits;
  wxSpinCtrl* pngCompression;
  wxComboBox* pngBits;
  wxSlider* jpegSlider;
  wxStaticText* jpegValue;
  wxComboBox* tiffBits;
  wxCheckBox* lowPriority;
  wxCheckBox* distortionMap;
  wxButton* previewButton;

 private:
  wxDECLARE_EVENT_TABLE();
};

class DistortUndistortDlg : public wxDialog {
 public:
  enum { ID_PROCESS = 0 };
  DistortUndistortDlg(wxWindow* parent, const DistortionProfile& profile, const std::vector<int>& selectedRows,
                      ImageFileChooser chooser);
  ~DistortUndistortDlg() override;

  // Controls into the program's settings, which are then stored.
  void readSettings();
  void showSettings(const BatchSettings& settings);
  void onClose(wxCommandEvent& event);
  void onCloseWindow(wxCloseEvent& event);
  void process(wxCommandEvent& event);
  // A missing folder is offered for creation; true when Process must stop.
  bool checkOutputDir(const std::string& path);
  // The Exif scan and the question; true when the run may go on.
  bool checkExif(MissingExifChoice& choice);
  void reportResult(wxCommandEvent& event);
  std::vector<std::string> listedPhotos() const;

  // The map of the photo at a quarter of its size in the plain viewer; failures are shown.
  static void previewDistortionMap(wxWindow* parent, const wxString& path, const DistortionProfile& profile);

  wxNotebook* notebook;
  BossThread* boss = nullptr;
  ProgressTimer* timer = nullptr;
  bool exifScanned = false;
  std::vector<std::string> namesWithoutExif;
  wxButton* processButton;
  GeneralTab* general;
  OptionsTab* options;
  const DistortionProfile& profile;
  std::vector<int> selectedRows;
  OutputFormatTables formats;
  ImageFileChooser chooser;

 private:
  void endRun();
  wxDECLARE_EVENT_TABLE();
};

// Builds the dialog for the profile rows and the grid's selection, shows it modally, destroys it.
void showDistortUndistortDlg(wxWindow* parent, const DistortionProfile& profile, const std::vector<int>& selectedRows,
                             ImageFileChooser chooser);
