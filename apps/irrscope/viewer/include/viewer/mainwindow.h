// The viewer's main window: six menus, the status bar, the canvas and the menus' handlers.
#pragma once

#include <wx/frame.h>
#include <wx/menu.h>

#include <functional>

#include "viewer/filecommands.h"

class IrrscopeOpenGLCanvas;

// The selection depth bounded to [1e-6, 19999] (NaN gives 1e-6); the menu steps and the wheel use it.
float clampSelectionDepth(double depth);
// Replaces the rasterizer by the one useOpenGL asks for, keeping farDistance.
void createRasterizer();

enum : int {
  kIdOpen = 4097, kIdSave, kIdAdd, kIdIncrementalAdd, kIdProperties,
  kIdUpAxis = 4128, kIdAdaptiveQuality, kIdLowQuality, kIdMediumQuality, kIdHighQuality, kIdBackfaceCulling,
  kIdRasterizer = 4144, kIdOpenGL, kIdSoftware, kIdDisplayLists, kIdMultiThreadedSoftware,
  kIdActivateSelection = 4160, kIdSelectionMode, kIdRectangle, kIdPaint, kIdRadiusLabel, kIdIncreaseRadius,
  kIdDecreaseRadius, kIdDepthLabel, kIdFullDepth, kIdSpecifiedDepth,
  kIdVisible = 4176, kIdIncreaseDepth, kIdDecreaseDepth, kIdSimilarNormals, kIdClearSelection, kIdXorRectangle,
  kIdColour,
  kIdReset = 4192, kIdShowAxis, kIdTop, kIdBottom, kIdFront, kIdBack, kIdLeft, kIdRight, kIdCenter, kIdFromFile,
  kIdUndo = 4224, kIdRedo, kIdDelete,
  kIdExit = 5006, kIdAbout = 5014,
};

class IrrscopeMainWindow : public wxFrame, public FileCommandsUi {
 public:
  explicit IrrscopeMainWindow(const wxString& title);

  void onUpdateEditMenu(wxIdleEvent& event);
  void onOpen(wxCommandEvent& event);
  void onSave(wxCommandEvent& event);
  void onAdd(wxCommandEvent& event);
  void onIncrementalAdd(wxCommandEvent& event);
  void onProperties(wxCommandEvent& event);
  void onExit(wxCommandEvent& event);
  void onClose(wxCloseEvent& event);
  void onMenuShown(wxMenuEvent& event);
  void onUpAxis(wxCommandEvent& event);
  void onRasterizer(wxCommandEvent& event);
  void onRenderingOption(wxCommandEvent& event);
  void onSelectionMenu(wxCommandEvent& event);
  void onViewMenu(wxCommandEvent& event);
  void onEdit(wxCommandEvent& event);
  void onAbout(wxCommandEvent& event);

  // kind 0 load, 1 save, 2 import; true with the name in fileName.
  bool chooseFile(int kind);
  // chooseFile, then the command on the name chosen; when it fails, fileName and the title go
  // back to those of the file shown. True when a name was chosen and the command succeeded.
  bool onChosenFile(int kind, const std::function<bool()>& command);
  bool loadFile() { return loadViewerFile(*this); }
  int saveFile() { return saveViewerFile(*this); }
  bool addFile(bool incremental) { return addViewerFile(*this, incremental); }
  void showProperties();
  void showAbout();
  void updateDepthItems();
  // The about box's text.
  static wxString aboutText();

  void showMessage(const std::string& text, const std::string& caption) override;
  void enableFromFile(bool enabled) override;
  void setTitle(const std::string& title) override;
  SaveAnswer askSave(const std::string& text, const std::string& caption) override;
  bool saveAs() override;

  IrrscopeOpenGLCanvas* canvas = nullptr;
  wxMenu* rasterizerMenu = nullptr;
  wxMenu* renderingMenu = nullptr;
  wxMenu* viewMenu = nullptr;
  wxMenu* selectionMenu = nullptr;
  wxMenuItem* radiusItem = nullptr;
  wxMenuItem* depthItem = nullptr;
  wxMenuItem* undoItem = nullptr;
  wxMenuItem* redoItem = nullptr;

 protected:
  bool TryBefore(wxEvent& event) override;

 private:
  // Plain-key accelerators send kPlainKeyOffset + the item's id to onPlainKey.
  static constexpr int kPlainKeyOffset = 10000;
  void installPlainKeyAccelerators();
  void onPlainKey(wxCommandEvent& event);
  wxDECLARE_EVENT_TABLE();
};
