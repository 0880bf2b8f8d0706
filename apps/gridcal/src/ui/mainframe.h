// The program's only top-level window: the menus, the profile grid with its six buttons, and every
// command on the lens profile. The profile state and its rules live in `doc`; the frame shows it.
#pragma once

#include <chrono>

#include <functional>
#include <string>
#include <vector>

#include <wx/frame.h>
#include <wx/grid.h>

#include "app/doc/profiledocument.h"
#include "qutils/errorchain.h"

class FPImage;
struct DistortSettings;
class Persistent;
class wxButton;
class wxMenu;
class wxPanel;

// The photo-name cell: the path drawn from the left, shortened in the middle when it does not fit.
class MyFileNameRenderer : public wxGridCellRenderer {
 public:
  ~MyFileNameRenderer() override = default;
  void Draw(wxGrid& grid, wxGridCellAttr& attr, wxDC& dc, const wxRect& rect, int row, int col,
            bool isSelected) override;
  wxSize GetBestSize(wxGrid& grid, wxGridCellAttr& attr, wxDC& dc, int row, int col) override;
  wxGridCellRenderer* Clone() const override { return new MyFileNameRenderer; }
};

class MainFrame : public wxFrame {
 public:
  // Menu, button and grid ids. Menu and button ids share numbers (the event kinds differ).
  enum {
    ID_NEW_PROFILE = 101,
    ID_OPEN_PROFILE = 102,
    ID_SAVE_PROFILE = 103,
    ID_SAVE_PROFILE_AS = 104,
    ID_IMPORT_PROFILE = 105,
    ID_EXPORT_PROFILE = 106,
    ID_EXIT = 107,
    ID_PRINT_CHART = 108,
    ID_CONSOLIDATE = 109,
    ID_DETECTION_DETAILS = 110,
    ID_ERROR_THRESHOLDS = 111,
    ID_TEST_CORRECTION = 112,
    ID_CORRECT_IMAGES = 113,
    ID_HELP = 114,
    ID_ABOUT = 115,

    ID_BUTTON_ANALYZE = 102,
    ID_BUTTON_ADD = 103,
    ID_BUTTON_REMOVE = 104,
    ID_BUTTON_REPLACE = 105,
    ID_BUTTON_EDIT = 106,
    ID_BUTTON_ANALYZE_MANUALLY = 109,
    ID_GRID = 108,

    // Pop-up menu of a grid row.
    ID_POPUP_GENERATE_MAP = 110,
    ID_POPUP_PREVIEW_MAP = 111,
  };
  // Menu indices in the menu bar.
  enum { MENU_PROFILE = 0, MENU_ANALYSIS = 1, MENU_CORRECTION = 2 };

  explicit MainFrame(const wxString& title);
  ~MainFrame() override;

  // The profile, its file name, modified flag, manual records, sort states and command states.
  ProfileDocument doc;
  wxPanel* panel = nullptr;
  wxGrid* grid = nullptr;
  wxButton* analyzeButton = nullptr;
  wxButton* analyzeManuallyButton = nullptr;
  wxButton* removeButton = nullptr;
  wxButton* replaceButton = nullptr;
  wxButton* addButton = nullptr;
  wxButton* editButton = nullptr;
  wxMenu* analysisMenu = nullptr;
  bool initialised = false;

  // The preference store of the program.
  Persistent& store();
  // "Show detection details" is checked.
  bool detectionDetails() const;

  // Grid and command states.
  // Fills grid row `row` from entry `row` (Exif focal length when it has none); nothing past the end.
  void refreshGridRow(int row, bool* opticalOnly, bool markModified);
  std::vector<int> getSelectedRows() const;
  void setModified(bool m);
  void updateMenus();
  void refreshSelectionState();
  // Copies the entries in, one empty manual record each, and rebuilds the grid.
  void setProfile(const DistortionProfile& profile);
  // The file Save writes (empty: none, Save asks for one), named in the title.
  void setFileName(const std::string& path);

  // Profile file commands.
  bool confirmDiscard();
  bool saveProfile(bool saveAs);
  wxString askSaveFileName();
  bool confirmSaveWithProblems();
  // Problems of the selected rows (selectedOnly) or of every entry.
  wxString checkProfile(bool selectedOnly) const;

  // Photo list commands.
  // The chosen paths (empty on Cancel or without an image writer); keys "<prefix>.dir/.deffile/.deffidx".
  wxArrayString chooseImageFiles(wxWindow* parent, const wxString& message, const char* prefix, bool single);
  void addEntry(const wxString& path, bool* opticalOnly);
  void removeEntry(int index);

  // Handlers.
  void onClose(wxCloseEvent& event);
  void onNewProfile(wxCommandEvent& event);
  void onOpenProfile(wxCommandEvent& event);
  void onSaveProfile(wxCommandEvent& event);
  void onSaveProfileAs(wxCommandEvent& event);
  void onImportProfile(wxCommandEvent& event);
  void onExportProfile(wxCommandEvent& event);
  void onExit(wxCommandEvent& event);
  void onPrintChart(wxCommandEvent& event);
  void onConsolidateProfile(wxCommandEvent& event);
  void onErrorThresholds(wxCommandEvent& event);
  void onHelp(wxCommandEvent& event);
  void onAbout(wxCommandEvent& event);
  void onAddPhotos(wxCommandEvent& event);
  void onRemovePhotos(wxCommandEvent& event);
  void onReplacePhoto(wxCommandEvent& event);
  void onSize(wxSizeEvent& event);
  void onGridSort(wxGridEvent& event);
  void onGridSelect(wxGridRangeSelectEvent& event);

  // Analysis launch and parameter editing (mainframe_analysis.cpp).
  void onAnalyze(wxCommandEvent& event);
  void onAnalyzeManually(wxCommandEvent& event);
  void onEditParams(wxCommandEvent& event);
  void onGridEdit(wxGridEvent& event);

  // Correction and distortion-map commands (mainframe_correction.cpp).
  void onTestCorrection(wxCommandEvent& event);
  void onCorrectImages(wxCommandEvent& event);
  void onGridContextMenu(wxGridEvent& event);
  void onPopupCommand(wxCommandEvent& event);
  void onGenerateDistortionMap(int row);
  // The test correction's distorter; empty: distortImage (tests put another in place).
  static std::function<QUtils::ErrorChain(const FPImage&, const DistortSettings&, FPImage&)> correctionDistorter;

 private:
  // Pushes doc.states to the menu items (by position) and the buttons.
  void applyStates();
  void enableMenuItem(int menu, int position, bool enable);
  // Deletes every grid row and appends one per entry, each filled.
  void rebuildGrid(bool markModified);
  void applyGeometry();
  void onFirstShow(wxShowEvent& event);
  void onPlaced(wxEvent& event);
  void moveToStoredPosition();
  std::string programTitle;  // the title given, before the file name
  wxPoint storedPosition;  // the stored position applied, kept inside the display
  wxSize storedSize;       // the frame's size then
  std::chrono::steady_clock::time_point placedUntil;  // until then a move or size change of the frame is the manager's placing
  void selectClickedCell(wxGridEvent& event);

  wxDECLARE_EVENT_TABLE();
};

// The address the Help command opens (a setting of the build).
extern const char* const kGridcalHelpUrl;
