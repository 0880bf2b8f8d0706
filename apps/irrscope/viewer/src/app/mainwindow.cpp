/*
 * Builds the viewer's frame with its menus, status bar and canvas, and turns menu commands, plain
 * keys and the canvas's wheel commands into changes of the global viewerState followed by a
 * repaint. A command passes TryBefore first, which drops it when its item is disabled, then
 * reaches its handler through the event table. The handlers keep almost no state of their own:
 * they set fields of viewerState, call the file, edit or navigation functions and refresh the
 * canvas, whose next paint reads the result. Handlers that replace the rasterizer or drop display
 * lists make the canvas's OpenGL context current beforehand. File commands share onChosenFile,
 * which undoes the change of name and title on failure.
 */
#include "viewer/mainwindow.h"

#include <wx/colordlg.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <wx/accel.h>

#include "viewer/canvas.h"
#include "viewer/editstack.h"
#include "viewer/rasterizergl.h"
#include "viewer/rasterizersw.h"
#include "viewer/viewerstate.h"

// The range entries match ids by number, so an id belongs between the two ends of its group;
// outside them its command would not reach the group's handler.
wxBEGIN_EVENT_TABLE(IrrscopeMainWindow, wxFrame)
  EVT_CLOSE(IrrscopeMainWindow::onClose)
  EVT_MENU_OPEN(IrrscopeMainWindow::onMenuShown)
  EVT_MENU_CLOSE(IrrscopeMainWindow::onMenuShown)
  EVT_IDLE(IrrscopeMainWindow::onUpdateEditMenu)
  EVT_MENU(kIdOpen, IrrscopeMainWindow::onOpen)
  EVT_MENU(kIdSave, IrrscopeMainWindow::onSave)
  EVT_MENU(kIdAdd, IrrscopeMainWindow::onAdd)
  EVT_MENU(kIdIncrementalAdd, IrrscopeMainWindow::onIncrementalAdd)
  EVT_MENU(kIdProperties, IrrscopeMainWindow::onProperties)
  EVT_MENU(kIdExit, IrrscopeMainWindow::onExit)
  EVT_MENU(kIdUpAxis, IrrscopeMainWindow::onUpAxis)
  EVT_MENU(kIdOpenGL, IrrscopeMainWindow::onRasterizer)
  EVT_MENU(kIdSoftware, IrrscopeMainWindow::onRasterizer)
  EVT_MENU(kIdMultiThreadedSoftware, IrrscopeMainWindow::onRasterizer)
  EVT_MENU(kIdDisplayLists, IrrscopeMainWindow::onRenderingOption)
  EVT_MENU(kIdAdaptiveQuality, IrrscopeMainWindow::onRenderingOption)
  EVT_MENU(kIdBackfaceCulling, IrrscopeMainWindow::onRenderingOption)
  EVT_MENU_RANGE(kIdLowQuality, kIdHighQuality, IrrscopeMainWindow::onRenderingOption)
  EVT_MENU_RANGE(kIdActivateSelection, kIdColour, IrrscopeMainWindow::onSelectionMenu)
  EVT_MENU_RANGE(kIdReset, kIdFromFile, IrrscopeMainWindow::onViewMenu)
  EVT_MENU_RANGE(kIdUndo, kIdDelete, IrrscopeMainWindow::onEdit)
  EVT_MENU(kIdAbout, IrrscopeMainWindow::onAbout)
wxEND_EVENT_TABLE()

namespace {

const char* const kTitle = "Irradiance map viewer";

// %f prints six decimals, so even the smallest depth that clampSelectionDepth() allows, 1e-6,
// still shows as 0.000001 and not as zero.
wxString depthLabel() { return wxString::Format("Selection Depth: %f", double(viewerState.selectionDepth)); }
wxString radiusLabel() { return wxString::Format("Selection Radius: %d", int(viewerState.brushRadius)); }

}  // namespace

// Replaces the rasterizer by one of the kind that useOpenGL asks for, carrying the far distance
// over. Also works when there is none yet. The new one has no canvas size, so a caller that
// switches at run time must also set resizePending.
void createRasterizer() {
  ViewerState& v = viewerState;
  // Read before the delete below; -1 stands for no earlier rasterizer, in which case the new one
  // keeps its own default.
  const float far = v.rasterizer ? v.rasterizer->farDistance : -1.0f;
  delete v.rasterizer;
  v.rasterizer = nullptr;
  if (v.useOpenGL) {
    auto* gl = new QUtils::RasterizerGL;
    gl->useWindowContext();
    v.rasterizer = gl;
  } else {
    v.rasterizer = new QUtils::RasterizerSW;
  }
  // The rasterizer gets a pointer to the camera in viewerState, so both kinds look through the
  // same camera and a switch keeps the view.
  v.rasterizer->setCamera(&v.camera);
  if (far > 0.0f) v.rasterizer->farDistance = far;
}

// The order matters: the accelerator table is filled from the menu bar, so the bar is set first,
// and the client size comes last, once the menu bar, status bar and canvas exist, so that it
// describes the area left for drawing.
IrrscopeMainWindow::IrrscopeMainWindow(const wxString& title)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE, "frame") {
  ViewerState& v = viewerState;
  auto* file = new wxMenu;
  file->Append(kIdOpen, "&Open...\to", "Open a new irradiance or light cache from a file");
  file->Append(kIdSave, "&Save...", "Save the irradiance or light cache in memory to a file");
  file->Append(kIdAdd, "&Add...", "Add an irradiance map from a file with the irradiance map in memory");
  file->Append(kIdIncrementalAdd, "&Incremental add...", "Incrementally add an irradiance map");
  file->Append(kIdProperties, "&Properties...\tp", "Show information about the irradiance or light cache in memory");
  file->Append(kIdExit, "&Exit", "Exit the irradiance map viewer");

  renderingMenu = new wxMenu;
  rasterizerMenu = new wxMenu;
  // Adjacent radio items form one group whose first item starts out checked. OpenGL, Low Quality,
  // Rectangle and Visible therefore come first in their groups, in line with the initial values in
  // ViewerState.
  rasterizerMenu->AppendRadioItem(kIdOpenGL, "OpenGL", "Use OpenGL hardware rasterizer.");
  rasterizerMenu->AppendRadioItem(kIdMultiThreadedSoftware, "Multi-threaded Software (Reduces z-fighting, unstable)",
                                  "Use sofware rasterizer (fixes z fighting).");
  rasterizerMenu->AppendRadioItem(kIdSoftware, "Software (Reduces z-fighting)", "Use sofware rasterizer (fixes z fighting).");
  renderingMenu->Append(kIdRasterizer, "Rasterizer", rasterizerMenu, "");
  renderingMenu->AppendCheckItem(kIdBackfaceCulling, "Backface Culling\tf",
                                 "If checked, only the front face of the samples will be rendered.");
  renderingMenu->AppendCheckItem(kIdDisplayLists, "Use Display Lists",
                                 "Display lists compile the geometry, making it faster to render, but slower to edit");
  renderingMenu->AppendSeparator();
  renderingMenu->AppendCheckItem(kIdAdaptiveQuality, "Adaptive Quality\ta",
                                 "Adjust samples visual quality using the distance to the camera.");
  renderingMenu->AppendRadioItem(kIdLowQuality, "Low Quality\tl", "");
  renderingMenu->AppendRadioItem(kIdMediumQuality, "Medium Quality\tm", "");
  renderingMenu->AppendRadioItem(kIdHighQuality, "High Quality\th", "");

  viewMenu = new wxMenu;
  // The label names the axis the command switches to, not the current one: with yUp set it offers
  // Z. onUpAxis() swaps the same texts later.
  if (v.yUp)
    viewMenu->Append(kIdUpAxis, "Make the Z axis point up.\tu", "Suitable for qlmaps created in Autodesk 3ds Max.");
  else
    viewMenu->Append(kIdUpAxis, "Make the Y axis point up.\tu", "Suitable for qlmaps created in Autodesk Maya.");
  viewMenu->AppendCheckItem(kIdShowAxis, "Show Axis\tx", "");
  viewMenu->AppendSeparator();
  viewMenu->Append(kIdFromFile, "From file", "");
  viewMenu->Append(kIdCenter, "Center\tc", "");
  viewMenu->Append(kIdReset, "Reset\t1", "");
  viewMenu->Append(kIdFront, "Front\t2", "");
  viewMenu->Append(kIdBack, "Back\t3", "");
  viewMenu->Append(kIdLeft, "Left\t4", "");
  viewMenu->Append(kIdRight, "Right\t5", "");
  viewMenu->Append(kIdTop, "Top\t6", "");
  viewMenu->Append(kIdBottom, "Bottom\t7", "");
  QUtils::IrradianceMap* map = v.irradianceMap;
  // Only a map whose header has bit 0 of cameraFlags set offers its own camera; a light cache or
  // an empty viewer leaves the item disabled. enableFromFile() changes this afterwards.
  viewMenu->Enable(kIdFromFile, map && (map->getHeader()->cameraFlags & 1));

  selectionMenu = new wxMenu;
  selectionMenu->AppendCheckItem(kIdActivateSelection, "Activate Selection\ts",
                                 "If checked, mouse will be always in selection mode (no need to press Ctrl). Press Alt to rotate");
  auto* mode = new wxMenu;
  mode->AppendRadioItem(kIdRectangle, "Rectangle\tr", "Drag a rectangle to add samples to selection");
  mode->AppendRadioItem(kIdPaint, "Paint\tt", "\"Paint\" the selection with the mouse");
  selectionMenu->Append(kIdSelectionMode, "Selection Mode", mode, "");
  selectionMenu->AppendCheckItem(kIdSimilarNormals, "Only with similar normals",
                                 "Select only samples with normals similar to the average normal of the selected samples");
  selectionMenu->AppendSeparator();
  selectionMenu->Append(kIdColour, "Color", "Choose a color for the selecttion");
  selectionMenu->AppendCheckItem(kIdXorRectangle, "XOR Rectangle", "Use xor selection rectangle");
  selectionMenu->AppendSeparator();
  selectionMenu->AppendRadioItem(kIdVisible, "Visible\tv", "Select only the visible samples (fastest when using display lists)");
  selectionMenu->AppendRadioItem(kIdFullDepth, "Full Depth\td", "Selection will use the full scene depth");
  selectionMenu->AppendRadioItem(kIdSpecifiedDepth, "Specified Depth\tShift-d", "Specify the selection depth");
  // A disabled item serves as a read-only display; onSelectionMenu() rewrites its text whenever
  // the value changes.
  depthItem = selectionMenu->Append(kIdDepthLabel, depthLabel(), "Displays the current selection depth");
  depthItem->Enable(false);
  selectionMenu->Append(kIdIncreaseDepth, "Iccrease Depth \tAlt Mouse Wheel", "Increase Selection Depth");
  selectionMenu->Append(kIdDecreaseDepth, "Decrease Depth \tAlt Mouse Wheel", "Decrease Selection Depth");
  selectionMenu->AppendSeparator();
  radiusItem = selectionMenu->Append(kIdRadiusLabel, radiusLabel(), "Displays the current selection radius");
  radiusItem->Enable(false);
  selectionMenu->Append(kIdIncreaseRadius, "Increase Radius \tMouse Wheel", "Increase selection radius");
  selectionMenu->Append(kIdDecreaseRadius, "Decrease Radius \tMouse Wheel", "Decrease selection radius");
  selectionMenu->AppendSeparator();
  selectionMenu->Append(kIdClearSelection, "Clear Selection", "");
  updateDepthItems();

  auto* edit = new wxMenu;
  undoItem = edit->Append(kIdUndo, "Undo\tCtrl+z", "");
  redoItem = edit->Append(kIdRedo, "Redo\tCtrl+y", "");
  edit->AppendSeparator();
  edit->Append(kIdDelete, "Delete Selection\tdel", "");

  auto* help = new wxMenu;
  help->Append(kIdAbout, "&About", "Show about message");

  auto* bar = new wxMenuBar;
  bar->Append(file, "&File");
  bar->Append(renderingMenu, "&Rendering");
  bar->Append(viewMenu, "&View");
  bar->Append(selectionMenu, "&Selection");
  bar->Append(edit, "&Edit");
  bar->Append(help, "&Help");
  SetMenuBar(bar);
  installPlainKeyAccelerators();
  CreateStatusBar(1, wxSTB_DEFAULT_STYLE, wxID_ANY, "status_line");
  canvas = new IrrscopeOpenGLCanvas(this);
  SetClientSize(v.canvasWidth, v.canvasHeight);
}

// GTK gives menu accelerators without a modifier (the letters and digits) no key binding: they
// go into the frame's accelerator table, which the toolkit checks for every unhandled key.
void IrrscopeMainWindow::installPlainKeyAccelerators() {
  std::vector<wxAcceleratorEntry> entries;
  std::vector<wxMenu*> menus;
  for (size_t i = 0; i < GetMenuBar()->GetMenuCount(); ++i) menus.push_back(GetMenuBar()->GetMenu(i));
  // Walks the menus with an explicit stack, so that items in submenus are found too, such as
  // Rectangle (r) and Paint (t) under Selection Mode.
  while (!menus.empty()) {
    wxMenu* menu = menus.back();
    menus.pop_back();
    for (wxMenuItem* item : menu->GetMenuItems()) {
      if (item->IsSubMenu()) menus.push_back(item->GetSubMenu());
      // GetAccel() returns a new object that the caller owns, or null for an item without an
      // accelerator.
      std::unique_ptr<wxAcceleratorEntry> accel(item->GetAccel());
      // Keys with a modifier, such as Ctrl+z or Shift-d, stay with the menu. The offset on the id
      // keeps a key's command apart from a click on the same item, since only the key's command
      // still has to change the check mark.
      if (accel && accel->GetFlags() == wxACCEL_NORMAL)
        entries.emplace_back(wxACCEL_NORMAL, accel->GetKeyCode(), kPlainKeyOffset + item->GetId());
    }
  }
  SetAcceleratorTable(wxAcceleratorTable(int(entries.size()), entries.data()));
  // One binding serves all the offset ids, which holds as long as kIdOpen is the lowest menu id
  // and kIdAbout the highest.
  Bind(wxEVT_MENU, &IrrscopeMainWindow::onPlainKey, this, kPlainKeyOffset + kIdOpen, kPlainKeyOffset + kIdAbout);
}

// The table's command carries no check state: the key acts as a click on its item, which toggles
// a check item and checks a radio item first.
void IrrscopeMainWindow::onPlainKey(wxCommandEvent& event) {
  wxMenuItem* item = GetMenuBar()->FindItem(event.GetId() - kPlainKeyOffset);
  // The offset id matches no menu item in TryBefore(), so the disabled state has to be tested
  // here.
  if (!item || !item->IsEnabled()) return;
  if (item->IsCheck())
    item->Check(!item->IsChecked());
  else if (item->IsRadio())
    item->Check(true);
  wxCommandEvent command(wxEVT_MENU, item->GetId());
  // Handlers read the new state through IsChecked(), so the command carries the state after the
  // change: x on an unchecked Show Axis checks the item and sends 1, which onViewMenu() stores in
  // showAxis.
  command.SetInt(item->IsCheckable() && item->IsChecked() ? 1 : 0);
  command.SetEventObject(this);
  ProcessWindowEvent(command);
}

// A command for a disabled item is dropped, but for the two label items: they are always
// disabled, and their commands come from the canvas's wheel.
bool IrrscopeMainWindow::TryBefore(wxEvent& event) {
  const int id = event.GetId();
  // The menu bar is still null while the constructor runs, and events may already arrive then.
  if (event.GetEventType() == wxEVT_MENU && GetMenuBar() && id != kIdRadiusLabel && id != kIdDepthLabel) {
    wxMenuItem* item = GetMenuBar()->FindItem(event.GetId());
    // Returning true reports the event as handled, which ends its processing before the event
    // table is searched.
    if (item && !item->IsEnabled()) return true;
  }
  return wxFrame::TryBefore(event);
}

void IrrscopeMainWindow::showMessage(const std::string& text, const std::string& caption) {
  wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(caption), wxOK, this);
}

void IrrscopeMainWindow::enableFromFile(bool enabled) { viewMenu->Enable(kIdFromFile, enabled); }

void IrrscopeMainWindow::setTitle(const std::string& title) { SetTitle(wxString::FromUTF8(title)); }

SaveAnswer IrrscopeMainWindow::askSave(const std::string& text, const std::string& caption) {
  const int answer = wxMessageBox(wxString::FromUTF8(text), wxString::FromUTF8(caption),
                                  wxYES_NO | wxCANCEL | wxICON_QUESTION, this);
  // Anything but Yes or No, closing the box included, counts as cancel, so no edits are dropped
  // without an explicit No.
  return answer == wxYES ? SaveAnswer::kSave : answer == wxNO ? SaveAnswer::kDiscard : SaveAnswer::kCancel;
}

// A failed save leaves the title on the file shown, not on one that may not exist.
bool IrrscopeMainWindow::saveAs() {
  // saveFile() returns 0 on success, unlike loadFile() and addFile(), whose true means success.
  return onChosenFile(1, [&] { return saveFile() == 0; });
}

// Lets the user choose a file, then runs the command, which finds the path in
// viewerState.fileName. True only when a file was chosen and the command succeeded. A cancelled
// dialog has changed nothing; a failed command gets the earlier name and title put back.
bool IrrscopeMainWindow::onChosenFile(int kind, const std::function<bool()>& command) {
  const std::string shown = viewerState.fileName;
  const wxString title = GetTitle();
  if (!chooseFile(kind)) return false;
  if (command()) return true;
  viewerState.fileName = shown;
  SetTitle(title);
  return false;
}

// kind is 0 to load, 1 to save and 2 to add, and indexes kTitles, so no other value may be passed.
// The name and title change only when the dialog ends with OK and a path.
bool IrrscopeMainWindow::chooseFile(int kind) {
  static const char* const kTitles[] = {"Choose irradiance or light cache file to load",
                                        "Choose irradiance or light cache file to save",
                                        "Choose irradiance map file to import"};
  // Saving and adding offer only the type now in memory; without a light cache that is the
  // irradiance map type.
  const bool lightCache = viewerState.lightCache != nullptr;
  const char* wildcard =
      kind == 0 ? "All cache files(*.qlmap, *.qllmap)|*.qlmap;*.qllmap|Irradiance map (*.qlmap)|*.qlmap|"
                  "Light cache (*.qllmap)|*.qllmap|All files(*.*)|*.*"
      : lightCache ? "Light cache (*.qllmap)|*.qllmap|All files(*.*)|*.*"
                   : "Irradiance map (*.qlmap)|*.qlmap|All files(*.*)|*.*";
  const int style = kind == 1 ? wxFD_SAVE : wxFD_OPEN | wxFD_FILE_MUST_EXIST;
  wxFileDialog dialog(this, kTitles[kind], "", "", wildcard, style);
  if (dialog.ShowModal() != wxID_OK || dialog.GetPath().empty()) return false;
  std::string name = dialog.GetPath().utf8_string();
  // A saved name typed without an extension takes the kind's, so the open filters show it.
  if (kind == 1) name = withTypeExtension(name, lightCache ? "qllmap" : "qlmap");
  viewerState.fileName = name;
  setTitle(std::string(kTitle) + ": " + viewerState.fileName);
  return true;
}

void IrrscopeMainWindow::onUpdateEditMenu(wxIdleEvent& event) {
  const EditMenuState s = editMenuState();
  // Idle events come constantly, so each item is touched only when its state or text really
  // differs. The labels are compared whole, with the accelerator part after the tab.
  if (undoItem->IsEnabled() != s.canUndo) undoItem->Enable(s.canUndo);
  if (redoItem->IsEnabled() != s.canRedo) redoItem->Enable(s.canRedo);
  if (undoItem->GetItemLabel() != s.undoLabel) undoItem->SetItemLabel(s.undoLabel);
  if (redoItem->GetItemLabel() != s.redoLabel) redoItem->SetItemLabel(s.redoLabel);
  // Skip() passes the event on, so that the toolkit's own idle work still runs.
  event.Skip();
}

void IrrscopeMainWindow::onOpen(wxCommandEvent&) {
  if (!settleUnsavedEdits(*this)) return;
  // A failed load leaves map, cache, counts, view and title as they were.
  onChosenFile(0, [&] {
    if (!loadFile()) return false;
    // The sample table and the bit arrays still describe the previous file at this point; both are
    // renewed before the repaint below uses them.
    rebuildSamplePointers();
    resizeSampleBitArrays();
    fitView();
    return true;
  });
  // Also runs after a cancel or a failure, since the dialogs covered the canvas. The false
  // argument leaves out erasing the background, as the paint covers the whole canvas anyway.
  canvas->Refresh(false);
}

void IrrscopeMainWindow::onSave(wxCommandEvent&) { saveAs(); }

// Closing by the menu, a key or the window manager: unsaved edits are asked about first.
void IrrscopeMainWindow::onClose(wxCloseEvent& event) {
  // The question is asked even when the close cannot be refused; then the frame goes down whatever
  // the answer. Destroy() defers the deletion until pending events are done, so the frame is still
  // valid while this handler returns.
  if (!settleUnsavedEdits(*this) && event.CanVeto()) {
    event.Veto();
    return;
  }
  Destroy();
}

// Around a menu the canvas is drawn again from the current state, not shown from an older buffer.
void IrrscopeMainWindow::onMenuShown(wxMenuEvent& event) {
  if (canvas) canvas->Refresh(false);
  event.Skip();
}

// A failed add changes nothing: the title goes back to the file shown.
void IrrscopeMainWindow::onAdd(wxCommandEvent&) {
  onChosenFile(2, [&] { return addFile(false); });
  canvas->Refresh(false);
}

void IrrscopeMainWindow::onIncrementalAdd(wxCommandEvent&) {
  onChosenFile(2, [&] { return addFile(true); });
  canvas->Refresh(false);
}

void IrrscopeMainWindow::showProperties() {
  std::string text, caption;
  if (viewerProperties(text, caption)) showMessage(text, caption);
  canvas->Refresh(false);
}

void IrrscopeMainWindow::onProperties(wxCommandEvent&) { showProperties(); }

// Goes through onClose() like the window's close button; false means not forced, so a cancelled
// question keeps the window open.
void IrrscopeMainWindow::onExit(wxCommandEvent&) { Close(false); }

void IrrscopeMainWindow::onUpAxis(wxCommandEvent&) {
  ViewerState& v = viewerState;
  v.yUp = !v.yUp;
  wxMenuItem* item = viewMenu->FindItem(kIdUpAxis);
  if (v.yUp) {
    item->SetItemLabel("Make the Z axis point up.\tu");
    item->SetHelp("Suitable for qlmaps created in Autodesk 3ds Max.");
  } else {
    item->SetItemLabel("Make the Y axis point up.\tu");
    item->SetHelp("Suitable for qlmaps created in Autodesk Maya.");
  }
  // With yUp the vector becomes (0, 1, 0), otherwise (0, 0, 1). The camera's own up vector is
  // reset along with the world's, so an earlier roll does not survive the change.
  for (int k = 0; k < 3; ++k) v.worldUp[k] = v.up[k] = (k == (v.yUp ? 1 : 2)) ? 1.0f : 0.0f;
  fitView();
  canvas->Refresh(false);
}

// The step commands change selectionDepth, which matters only in mode 1 (Specified Depth) with
// OpenGL; in the other cases they are disabled.
void IrrscopeMainWindow::updateDepthItems() {
  const bool steps = viewerState.useOpenGL && viewerState.depthMode == 1;
  selectionMenu->Enable(kIdIncreaseDepth, steps);
  selectionMenu->Enable(kIdDecreaseDepth, steps);
}

void IrrscopeMainWindow::onRasterizer(wxCommandEvent& event) {
  ViewerState& v = viewerState;
  const bool wasOpenGL = v.useOpenGL;
  if (event.GetId() == kIdOpenGL) {
    if (v.useOpenGL) return;
    v.useOpenGL = true;
    selectionMenu->Enable(kIdFullDepth, true);
    selectionMenu->Enable(kIdSpecifiedDepth, true);
    selectionMenu->Enable(kIdIncreaseDepth, v.depthMode == 1);
    selectionMenu->Enable(kIdDecreaseDepth, v.depthMode == 1);
    std::printf("Using OpenGL renderer\n");
  } else {
    // Stored before the early return: changing between the two software items only flips this
    // flag, and the existing RasterizerSW stays in use.
    v.multiThreadedSoftware = event.GetId() == kIdMultiThreadedSoftware;
    if (!v.useOpenGL) return;
    v.useOpenGL = false;
    for (int id : {kIdFullDepth, kIdSpecifiedDepth, kIdIncreaseDepth, kIdDecreaseDepth}) selectionMenu->Enable(id, false);
    // Software picking reaches visible samples only, so the mode falls back to 0 and the radio
    // mark is moved to match. It stays on Visible when OpenGL is chosen again.
    v.depthMode = 0;
    selectionMenu->Check(kIdVisible, true);
    std::printf("Using software renderer\n");
  }
  std::fflush(stdout);
  if (v.useOpenGL != wasOpenGL) {
    // createRasterizer() may delete an OpenGL rasterizer or attach a new one to the window's
    // context, so that context has to be current first.
    canvas->makeCurrent();
    createRasterizer();
    // The fresh rasterizer does not know the canvas size; the next paint applies it and clears the
    // flag.
    v.resizePending = true;
    canvas->Refresh(false);
  }
}

void IrrscopeMainWindow::onRenderingOption(wxCommandEvent& event) {
  ViewerState& v = viewerState;
  const bool checked = event.IsChecked();
  switch (event.GetId()) {
    case kIdAdaptiveQuality:
      v.adaptiveQuality = checked ? 1 : 0;
      // The fixed levels have no say while quality follows the distance, so they are disabled; the
      // loop needs the three ids to be consecutive.
      for (int id = kIdLowQuality; id <= kIdHighQuality; ++id) renderingMenu->Enable(id, v.adaptiveQuality == 0);
      break;
    case kIdLowQuality: v.quality = 6; break;
    case kIdMediumQuality: v.quality = 10; break;
    case kIdHighQuality: v.quality = 16; break;
    case kIdBackfaceCulling: v.backfaceCulling = checked; break;
    case kIdDisplayLists: v.useDisplayLists = checked; break;
    default: break;
  }
  canvas->makeCurrent();
  // The lists hold geometry compiled with the old options. Dropping them makes the next paint
  // compile new ones, if lists are in use; the context was made current because list names belong
  // to it.
  dropSampleDisplayLists();
  canvas->Refresh(false);
}

float clampSelectionDepth(double depth) {
  if (!(depth >= 1e-6)) return 1e-6f;
  return depth > 19999.0 ? 19999.0f : static_cast<float>(depth);
}

// Serves menu clicks, plain keys and the canvas's wheel. The two label ids have no case in the
// switch: the canvas sends them after changing a value itself, and only the text is refreshed at
// the end.
void IrrscopeMainWindow::onSelectionMenu(wxCommandEvent& event) {
  ViewerState& v = viewerState;
  const bool checked = event.IsChecked();
  const int id = event.GetId();
  switch (id) {
    case kIdActivateSelection: v.activateSelection = checked; break;
    // Rectangle and Paint store opposite readings of the check state, so an event for the item
    // losing its mark gives the same mode as one for the item gaining it.
    case kIdRectangle: v.paintSelection = !checked; break;
    case kIdPaint: v.paintSelection = checked; break;
    case kIdIncreaseRadius: {
      const int w = v.rasterizer ? v.rasterizer->width : 0, h = v.rasterizer ? v.rasterizer->height : 0;
      // Keeps the brush within the view: at 800 x 600 the radius stops at 600 / 2 - 1 = 299.
      // Without a rasterizer the limit is -1 and the radius cannot grow.
      if (v.brushRadius < std::min(w, h) / 2 - 1) ++v.brushRadius;
      break;
    }
    case kIdDecreaseRadius:
      if (v.brushRadius > 0) --v.brushRadius;
      break;
    case kIdFullDepth: v.depthMode = 2; break;
    case kIdSpecifiedDepth: v.depthMode = 1; break;
    case kIdVisible: v.depthMode = 0; break;
    // Both steps use the factor 0.8, so one undoes the other up to rounding: 1.0 rises to 1.25 and
    // falls back to 1.0. Near the ends the clamp cuts in: 19000 / 0.8 = 23750 becomes 19999.
    case kIdIncreaseDepth: v.selectionDepth = clampSelectionDepth(double(v.selectionDepth) / 0.8); break;
    case kIdDecreaseDepth: v.selectionDepth = clampSelectionDepth(double(v.selectionDepth) * 0.8); break;
    case kIdSimilarNormals: v.similarNormals = checked; break;
    case kIdClearSelection:
      v.selection.clearAll();
      canvas->Refresh(false);
      break;
    case kIdXorRectangle: v.xorRectangle = checked; break;
    case kIdColour: {
      wxColourData data;
      data.SetChooseFull(true);
      wxColourDialog dialog(this, &data);
      if (dialog.ShowModal() == wxID_OK) {
        const wxColour c = dialog.GetColourData().GetColour();
        // Dividing by 256 gives values a float holds exactly, from 0 to 255 / 256 = 0.99609375;
        // 128 becomes 0.5.
        v.selectionColour[0] = c.Red() / 256.0f;
        v.selectionColour[1] = c.Green() / 256.0f;
        v.selectionColour[2] = c.Blue() / 256.0f;
      }
      canvas->Refresh(false);
      break;
    }
    default: break;
  }
  updateDepthItems();
  if (id == kIdRadiusLabel || id == kIdIncreaseRadius || id == kIdDecreaseRadius) radiusItem->SetItemLabel(radiusLabel());
  if (id == kIdDepthLabel || id == kIdIncreaseDepth || id == kIdDecreaseDepth) depthItem->SetItemLabel(depthLabel());
}

void IrrscopeMainWindow::onViewMenu(wxCommandEvent& event) {
  ViewerState& v = viewerState;
  const float* wu = v.worldUp;
  switch (event.GetId()) {
    case kIdReset: resetView(); break;
    case kIdShowAxis: v.showAxis = event.IsChecked(); break;
    // viewAlong() takes the direction of sight, not the side the eye is on: the top view looks
    // against world up, (0, 0, -1) with Z up.
    case kIdTop: { const float d[3] = {-wu[0], -wu[1], -wu[2]}; viewAlong(d); break; }
    case kIdBottom: viewAlong(wu); break;
    // The arrays are named after the axis that points up: z is used with Z up, y with Y up. Left
    // and Right need no such choice, since X is horizontal in both.
    case kIdFront: { const float z[3] = {0, 1, 0}, y[3] = {0, 0, -1}; viewAlong(v.yUp ? y : z); break; }
    case kIdBack: { const float z[3] = {0, -1, 0}, y[3] = {0, 0, 1}; viewAlong(v.yUp ? y : z); break; }
    case kIdLeft: { const float d[3] = {1, 0, 0}; viewAlong(d); break; }
    case kIdRight: { const float d[3] = {-1, 0, 0}; viewAlong(d); break; }
    case kIdCenter:
      for (int k = 0; k < 3; ++k) {
        const float c = (v.sceneMin[k] + v.sceneMax[k]) / 2.0f;
        // Eye and target shift by the same amount, which keeps direction and distance. The eye
        // goes first because it needs the old target: with centre 10, target 4 and eye -100, the
        // shift is 6 and the eye lands on -94.
        v.eye[k] += c - v.target[k];
        v.target[k] = c;
      }
      aimCamera();
      break;
    case kIdFromFile: viewFromFile(); break;
    default: break;
  }
  canvas->Refresh(false);
}

void IrrscopeMainWindow::onEdit(wxCommandEvent& event) {
  switch (event.GetId()) {
    // The pointer is not kept here; undo and redo work through viewerState.editStack, which owns
    // its operations.
    case kIdDelete: new EditOpDelete; break;
    case kIdUndo: undoEdit(); break;
    case kIdRedo: redoEdit(); break;
    default: break;
  }
  canvas->makeCurrent();
  // Compiled lists would go on showing samples as they were before the delete, undo or redo.
  dropSampleDisplayLists();
  canvas->Refresh(false);
}

wxString IrrscopeMainWindow::aboutText() {
  // __DATE__ is the day this source file was compiled, so a build that leaves it untouched keeps
  // the earlier date.
  return wxString("irrscope, irradiance map and light cache viewer\nBuilt ") + __DATE__;
}

void IrrscopeMainWindow::showAbout() { wxMessageBox(aboutText(), kTitle, wxOK, this); }

void IrrscopeMainWindow::onAbout(wxCommandEvent&) { showAbout(); }
