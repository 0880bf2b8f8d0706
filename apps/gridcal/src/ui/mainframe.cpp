/*
 * Shows a lens profile as a grid and carries out the commands on it. The document, doc, holds the
 * profile, its file name, the modified flag and the command states; grid row i shows profile entry
 * i, so code that adds or removes an entry changes both. A command alters doc, redraws the rows
 * and then calls updateMenus or applyStates to bring menus and buttons in line. Selection changes
 * take the same path through onGridSelect. File choosers and message boxes go through prompter(),
 * and remembered folders, names and window geometry through store().
 */
#include "ui/mainframe.h"

#include <algorithm>
#include <chrono>

#include <wx/button.h>
#include <wx/dc.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/icon.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/settings.h>

#include "app/doc/startup.h"
#include "app/wildcard.h"
#include "lensengine/errorthresholds.h"
#include "lensengine/profilefile.h"
#include "persist/persistent.h"
#include "qutils/image/defaultimagewriter.h"
#include "ui/lensfunexporter.h"
#include "ui/lensfunimporter.h"
#include "ui/notice.h"
#include "ui/printchartdlg.h"
#include "ui/prompter.h"
#include "ui/savename.h"
#include "ui/thresholdsdialog.h"
#include "ui/windowsize.h"

#include "ui/gridcal.xpm"

#ifndef GRIDCAL_HELP_URL
// A build can define the address itself; this value is used when it does not.
#define GRIDCAL_HELP_URL "https://www.orvane-software.example/gridcal/help.html"
#endif

const char* const kGridcalHelpUrl = GRIDCAL_HELP_URL;

namespace {

// How long after the frame is first shown a window manager's placement is undone.
constexpr std::chrono::milliseconds kPlacing(3000);

// Used by both the open and the save chooser. In the save case the index of the chosen filter is
// looked up in this string to settle the extension, so the order of the filters matters.
const wxString kLensWildcard = wxT("Quilon lens files (*.qllens)|*.qllens|All files (*.*)|*.*");

wxString chainText(const QUtils::ErrorChain& error) {
  char text[1024];
  error.getErrorMessages(text, sizeof text);
  return wxString::FromUTF8(text);
}

wxString folderOf(const wxString& path) { return wxFileName(path).GetPath(); }
wxString nameOf(const wxString& path) { return wxFileName(path).GetFullName(); }

// The parent comes first here and last in messageBox, and the style comes after the caption in
// both.
int message(wxWindow* parent, const wxString& text, const wxString& caption, long style) {
  return prompter().messageBox(text, caption, style, parent);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The photo-name cell.

void MyFileNameRenderer::Draw(wxGrid& grid, wxGridCellAttr& attr, wxDC& dc, const wxRect& rect, int row, int col,
                              bool isSelected) {
  // The base class paints the cell's background, selected or not; the name is then drawn over it
  // with a transparent text background.
  wxGridCellRenderer::Draw(grid, attr, dc, rect, row, col, isSelected);
  wxDCClipper clip(dc, rect);
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  dc.SetFont(attr.GetFont());
  dc.SetTextForeground(isSelected ? grid.GetSelectionForeground() : attr.GetTextColour());
  const std::wstring text = grid.GetCellValue(row, col).ToStdWstring();
  // The 4 pixels are a margin of 2 on each side, matching the offset in DrawText: a cell 120 wide
  // leaves 116 for the name. The measuring function uses dc, so the font must already be set.
  const std::wstring shown =
      fitFileName(text, rect.width - 4, [&dc](const std::wstring& s) { return dc.GetTextExtent(wxString(s)).x; });
  dc.DrawText(wxString(shown), rect.x + 2, rect.y + 2);
}

// The width is fixed at 30 whatever the name is, so a long file name does not ask for a wide
// column. The height comes from a capital and a descender plus 8 pixels.
wxSize MyFileNameRenderer::GetBestSize(wxGrid&, wxGridCellAttr&, wxDC& dc, int, int) {
  return wxSize(30, dc.GetTextExtent(wxT("Tq")).y + 8);
}

// ---------------------------------------------------------------------------------------------
// Construction, layout and command states.

wxBEGIN_EVENT_TABLE(MainFrame, wxFrame)
  EVT_CLOSE(MainFrame::onClose)
  EVT_MENU(ID_NEW_PROFILE, MainFrame::onNewProfile)
  EVT_MENU(ID_OPEN_PROFILE, MainFrame::onOpenProfile)
  EVT_MENU(ID_SAVE_PROFILE, MainFrame::onSaveProfile)
  EVT_MENU(ID_SAVE_PROFILE_AS, MainFrame::onSaveProfileAs)
  EVT_MENU(ID_IMPORT_PROFILE, MainFrame::onImportProfile)
  EVT_MENU(ID_EXPORT_PROFILE, MainFrame::onExportProfile)
  EVT_MENU(ID_EXIT, MainFrame::onExit)
  EVT_MENU(ID_PRINT_CHART, MainFrame::onPrintChart)
  EVT_MENU(ID_CONSOLIDATE, MainFrame::onConsolidateProfile)
  EVT_MENU(ID_ERROR_THRESHOLDS, MainFrame::onErrorThresholds)
  EVT_MENU(ID_TEST_CORRECTION, MainFrame::onTestCorrection)
  EVT_MENU(ID_CORRECT_IMAGES, MainFrame::onCorrectImages)
  EVT_MENU(ID_HELP, MainFrame::onHelp)
  EVT_MENU(ID_ABOUT, MainFrame::onAbout)
  EVT_BUTTON(ID_BUTTON_ADD, MainFrame::onAddPhotos)
  EVT_BUTTON(ID_BUTTON_REMOVE, MainFrame::onRemovePhotos)
  EVT_BUTTON(ID_BUTTON_REPLACE, MainFrame::onReplacePhoto)
  EVT_BUTTON(ID_BUTTON_EDIT, MainFrame::onEditParams)
  EVT_BUTTON(ID_BUTTON_ANALYZE, MainFrame::onAnalyze)
  EVT_BUTTON(ID_BUTTON_ANALYZE_MANUALLY, MainFrame::onAnalyzeManually)
  EVT_SIZE(MainFrame::onSize)
  EVT_GRID_LABEL_LEFT_CLICK(MainFrame::onGridSort)
  EVT_GRID_RANGE_SELECTED(MainFrame::onGridSelect)
  EVT_GRID_CELL_LEFT_DCLICK(MainFrame::onGridEdit)
  EVT_GRID_CELL_RIGHT_CLICK(MainFrame::onGridContextMenu)
wxEND_EVENT_TABLE()

MainFrame::MainFrame(const wxString& title)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_FRAME_STYLE),
      programTitle(title.utf8_string()) {
  SetIcon(wxIcon(gridcal_xpm));

  auto* profileMenu = new wxMenu;
  profileMenu->Append(ID_NEW_PROFILE, wxT("&New Profile...\tCtrl-N"));
  profileMenu->Append(ID_OPEN_PROFILE, wxT("&Open Profile...\tCtrl-O"));
  profileMenu->Append(ID_SAVE_PROFILE, wxT("&Save Profile\tCtrl-S"));
  profileMenu->Append(ID_SAVE_PROFILE_AS, wxT("Save Profile &As..."));
  profileMenu->Append(ID_IMPORT_PROFILE, wxT("&Import Profile..."));
  profileMenu->Append(ID_EXPORT_PROFILE, wxT("&Export Profile..."));
  profileMenu->AppendSeparator();
  profileMenu->Append(ID_EXIT, wxT("E&xit\tCtrl-Q"));
  analysisMenu = new wxMenu;
  analysisMenu->Append(ID_PRINT_CHART, wxT("Print Test &Chart..."));
  analysisMenu->Append(ID_CONSOLIDATE, wxT("Con&solidate profile"), wxT("Merges photos with equal focal lengths together"));
  analysisMenu->AppendSeparator();
  analysisMenu->AppendCheckItem(ID_DETECTION_DETAILS, wxT("Show detection details"),
                                wxT("Displays a detailed preview of the detected grid points"));
  analysisMenu->Append(ID_ERROR_THRESHOLDS, wxT("Error &thresholds..."),
                       wxT("Allows you to tune various thresholds the analyzer uses\nto determine whether a "
                           "calibration photo is good or bad"));
  auto* correctionMenu = new wxMenu;
  correctionMenu->Append(ID_TEST_CORRECTION, wxT("&Test correction"));
  correctionMenu->Append(ID_CORRECT_IMAGES, wxT("&Correct/Distort images..."));
  auto* helpMenu = new wxMenu;
  helpMenu->Append(ID_HELP, wxT("&Help"));
  helpMenu->AppendSeparator();
  helpMenu->Append(ID_ABOUT, wxT("&About"));
  auto* bar = new wxMenuBar;
  bar->Append(profileMenu, wxT("Pro&file"));
  bar->Append(analysisMenu, wxT("A&nalysis"));
  bar->Append(correctionMenu, wxT("&Correction"));
  bar->Append(helpMenu, wxT("&Help"));
  SetMenuBar(bar);
  // Restores the tick that onClose stores, with 0 (off) when there is no stored value.
  analysisMenu->Check(ID_DETECTION_DETAILS, store().getInt("options.debug_grids", 0) != 0);

  panel = new wxPanel(this, wxID_ANY);
  grid = new wxGrid(panel, ID_GRID, wxPoint(10, 10), wxSize(606, 15), wxWANTS_CHARS);
  // Single cells can be selected, not just whole rows, which is why getSelectedRows has to work
  // the rows out from several kinds of selection.
  grid->CreateGrid(0, PROFILE_GRID_COLUMNS, wxGrid::wxGridSelectCells);
  grid->EnableEditing(false);
  grid->SetRowLabelSize(15);
  static const wxChar* const labels[PROFILE_GRID_COLUMNS] = {wxT("Calibration photo"), wxT("Focal length"),
                                                             wxT("K0"), wxT("K1"), wxT("K2"), wxT("Sqz"),
                                                             wxT("Lx"), wxT("Ly")};
  for (int c = 0; c < PROFILE_GRID_COLUMNS; ++c) grid->SetColLabelValue(c, labels[c]);
  grid->Bind(wxEVT_GRID_CELL_LEFT_CLICK, &MainFrame::selectClickedCell, this);

  // GetBottom is the last row of pixels inside the rectangle. The grid starts at 10 and is 15
  // high, so it ends at 24, and adding 1 and a gap of 10 puts the buttons at y = 35.
  const int y = grid->GetRect().GetBottom() + 1 + 10;
  auto button = [&](int id, const wxString& label, int x, int width, const wxString& tip) {
    auto* b = new wxButton(panel, id, label, wxPoint(x, y), wxSize(width, 30));
    b->SetToolTip(tip);
    return b;
  };
  addButton = button(ID_BUTTON_ADD, wxT("A&dd photos..."), 10, 120, wxT("Add more calibration files to this lens profile"));
  removeButton = button(ID_BUTTON_REMOVE, wxT("Remove"), 140, 120, wxT("Remove the selected entries of the profile"));
  replaceButton = button(ID_BUTTON_REPLACE, wxT("Replace"), 270, 120,
                         wxT("Replace the selected entry with a new calibration file"));
  editButton = button(ID_BUTTON_EDIT, wxT("Edit params..."), 400, 120,
                      wxT("Adjust the distortion parameters visually, for the selected entry"));
  analyzeButton = button(ID_BUTTON_ANALYZE, wxT("&Analyze..."), 530, 120,
                         wxT("Analyze the new calibration photos, or re-analyze the selected entries"));
  analyzeManuallyButton = button(ID_BUTTON_ANALYZE_MANUALLY, wxT("Analyze &Manually"), 660, 146,
                                 wxT("Anayze the photos via manual selection of edges that should be straight"));
  // Nothing is selected or loaded yet. From here on these buttons follow doc.states through
  // applyStates.
  removeButton->Disable();
  replaceButton->Disable();
  editButton->Disable();
  analyzeButton->Disable();
  analyzeManuallyButton->Disable();

  int right = 0, bottom = 0;
  // The client area is measured from the children, so a wider button row widens it: the last
  // button ends at 660 + 146 = 806, which gives a client width of 816. applyGeometry then sets the
  // size the user sees.
  for (wxWindow* child : panel->GetChildren()) {
    const wxRect r = child->GetRect();
    right = std::max(right, r.GetRight() + 1);
    bottom = std::max(bottom, r.GetBottom() + 1);
  }
  SetClientSize(right + 10, bottom + 75);
  SetMinSize(wxSize(826, 234));

  applyGeometry();
  setModified(false);

  StartupProfile& startup = startupProfile();
  if (!startup.fileName.empty()) setProfile(startup.profile);

  // Until now onSize returned at once, because the size calls above can send events before the
  // window is fully set up.
  initialised = true;
  updateMenus();
}

MainFrame::~MainFrame() = default;

Persistent& MainFrame::store() { return persistent(); }

bool MainFrame::detectionDetails() const { return analysisMenu->IsChecked(ID_DETECTION_DETAILS); }

// Restores the size and place that onClose stored. A missing entry reads as 0, so a width or
// height of 0 selects the default 700 by 480, and a horizontal position of 0 centres the frame.
void MainFrame::applyGeometry() {
  Persistent& prefs = store();
  const int w = prefs.getInt("mf.w", 0);
  const int h = prefs.getInt("mf.h", 0);
  if (w == 0 || h == 0)
    SetSize(700, 480);
  else
    SetSize(w, h);
  const int x = prefs.getInt("mf.posx", 0);
  const int y = prefs.getInt("mf.posy", 0);
  if (x > 0 && y >= 0 && x < wxSystemSettings::GetMetric(wxSYS_SCREEN_X) &&
      y < wxSystemSettings::GetMetric(wxSYS_SCREEN_Y)) {
    // A position stored near the edge, or on a larger display, would leave part of the frame off it.
    storedSize = GetSize();
    // What is kept is the corrected position, not the one read from the preferences, so the later
    // moves in moveToStoredPosition aim at a place inside the display.
    storedPosition = keptInside(wxRect(wxPoint(x, y), storedSize), displayArea(wxPoint(x, y))).GetPosition();
    Move(storedPosition);
    // A window manager places a new frame by its own rule, whatever position it had before it was
    // shown: the frame is moved there again once it is.
    Bind(wxEVT_SHOW, &MainFrame::onFirstShow, this);
  } else {
    // A window manager may place a frame by its size before it is shown: it is placed here.
    CentreOnScreen();
  }
}

void MainFrame::onFirstShow(wxShowEvent& event) {
  // Other handlers of the event still have to see it.
  event.Skip();
  if (!event.IsShown()) return;
  // This runs for the first showing only; hiding and showing the frame later must not pull it back
  // to the stored place.
  Unbind(wxEVT_SHOW, &MainFrame::onFirstShow, this);
  // A steady clock is used so that a change of the system time can neither stretch nor cut the
  // three seconds.
  placedUntil = std::chrono::steady_clock::now() + kPlacing;
  // The move waits until the pending events are handled, instead of being made in the middle of
  // the show event.
  CallAfter(&MainFrame::moveToStoredPosition);
  // The manager places the frame as it takes it on, and its decorations grow the frame around
  // its client area: either moves it off the stored place, where it goes back.
  Bind(wxEVT_MOVE, &MainFrame::onPlaced, this);
  // Handlers added with Bind are tried before the event table, so onPlaced sees a size event first
  // and has to skip it for onSize to lay out the window.
  Bind(wxEVT_SIZE, &MainFrame::onPlaced, this);
}

void MainFrame::moveToStoredPosition() {
  // Kept inside the display with room for the manager's decorations around the stored size: the
  // toolkit sizes the window before it knows them, and it may show a larger client area than it
  // counts.
  const wxPoint position = GetPosition(), client = ClientToScreen(wxPoint(0, 0));
  // The client area's offset inside the frame gives the borders: with the frame at (100, 100) and
  // the client area at (104, 130), edge is 4 and top is 30, so the decorations come to 8 by 34.
  // Negative offsets count as 0.
  const int edge = std::max(0, client.x - position.x), top = std::max(0, client.y - position.y);
  wxSize decorations(2 * edge, top + edge);
  // The plain difference between outer and client size is a second measure, and the larger value
  // wins for width and height separately.
  decorations.IncTo(GetSize() - GetClientSize());
  const wxSize outer = storedSize + decorations;
  const wxPoint wanted = keptInside(wxRect(storedPosition, outer), displayArea(storedPosition)).GetPosition();
  // Moving only when the place differs also stops the cycle: a move sends an event, onPlaced
  // queues this method again, and it then finds nothing to do.
  if (position != wanted) Move(wanted);
}

void MainFrame::onPlaced(wxEvent& event) {
  event.Skip();
  // Once the time is up, the first move or size event removes both handlers and is left alone, so
  // the user can drag the frame freely from then on.
  if (std::chrono::steady_clock::now() > placedUntil) {
    Unbind(wxEVT_MOVE, &MainFrame::onPlaced, this);
    Unbind(wxEVT_SIZE, &MainFrame::onPlaced, this);
    return;
  }
  CallAfter(&MainFrame::moveToStoredPosition);
}

void MainFrame::onSize(wxSizeEvent& event) {
  event.Skip();
  if (!initialised) return;
  const wxSize client = GetClientSize();
  const int w = client.x, h = client.y;
  panel->SetSize(0, 0, w, h);
  int widths[PROFILE_GRID_COLUMNS + 1];
  // The columns share what is left after the scroll bar and 21 pixels of margins: a client width
  // of 800 with a 17 pixel scroll bar leaves 762. widths[0] is the row label and widths[c + 1] is
  // column c.
  profileColumnWidths(w - wxSystemSettings::GetMetric(wxSYS_VSCROLL_X) - 21, widths);
  // A window narrower than the scroll bar and margins gives negative widths, which the grid refuses.
  grid->SetRowLabelSize(std::max(0, widths[0]));
  for (int c = 0; c < PROFILE_GRID_COLUMNS; ++c) grid->SetColSize(c, std::max(0, widths[c + 1]));
  // The grid keeps 10 pixels around it and leaves the strip for the buttons: at a client height of
  // 400 it ends at 350, and the buttons run from 360 to 390. The buttons keep their x and move
  // only up and down.
  grid->SetSize(10, 10, std::max(0, w - 20), std::max(0, h - 60));
  for (wxButton* b : {addButton, removeButton, replaceButton, editButton, analyzeButton, analyzeManuallyButton})
    b->Move(b->GetPosition().x, h - 40);
}

// Items are found by position, and separators count as positions. A position without an item is
// ignored.
void MainFrame::enableMenuItem(int menu, int position, bool enable) {
  wxMenuItem* item = GetMenuBar()->GetMenu(menu)->FindItemByPosition(position);
  if (item != nullptr) item->Enable(enable);
}

// Copies the document's command states onto the widgets and decides nothing itself. The numbers
// are positions in the menus built by the constructor, for example 5 for Export Profile, so
// inserting or moving a menu item there means changing them here.
void MainFrame::applyStates() {
  const CommandStates& s = doc.states;
  enableMenuItem(MENU_PROFILE, 2, s.save);
  enableMenuItem(MENU_PROFILE, 3, s.saveAs);
  enableMenuItem(MENU_PROFILE, 5, s.exportProfile);
  enableMenuItem(MENU_ANALYSIS, 1, s.consolidate);
  enableMenuItem(MENU_CORRECTION, 0, s.testCorrection);
  enableMenuItem(MENU_CORRECTION, 1, s.correctImages);
  analyzeButton->Enable(s.analyze);
  analyzeManuallyButton->Enable(s.analyzeManually);
  removeButton->Enable(s.remove);
  replaceButton->Enable(s.replace);
  editButton->Enable(s.editParams);
}

// The document changes its own states with the flag, so the widgets are refreshed right after.
void MainFrame::setModified(bool m) {
  doc.setModified(m);
  applyStates();
}

void MainFrame::updateMenus() {
  doc.updateMenus(getSelectedRows());
  applyStates();
}

void MainFrame::onGridSelect(wxGridRangeSelectEvent& event) {
  // The selection is read from the grid, not from the event, which covers just the range that
  // changed. This is also what lets refreshSelectionState pass an empty event.
  doc.updateSelection(getSelectedRows());
  applyStates();
  event.Skip();
}

// Used after rows were changed by code, so that the command states match the selection as it is
// now and do not depend on the grid sending an event.
void MainFrame::refreshSelectionState() {
  wxGridRangeSelectEvent none;
  onGridSelect(none);
}

// A plain click only moves wx 3.2's grid cursor; the clicked cell becomes the selection, so that
// the commands on the selection see its row.
void MainFrame::selectClickedCell(wxGridEvent& event) {
  event.Skip();
  // With Ctrl or Shift the click extends or changes a selection, and that is left to the grid.
  if (event.ControlDown() || event.ShiftDown()) return;
  // The event is gone by the time the queued function runs, so the coordinates are copied out of
  // it.
  const int row = event.GetRow(), col = event.GetCol();
  CallAfter([this, row, col] {
    // By now the grid has handled the click and rows may have been removed, so the row is checked
    // against the current count. An existing selection, such as one made by dragging, is kept.
    if (!grid->IsSelection() && row >= 0 && row < grid->GetNumberRows() && col >= 0) grid->SelectBlock(row, col, row, col);
  });
}

// The grid reports its selection as cells, rows, columns and blocks, depending on how it was made.
// All four are gathered and selectedGridRows turns them into one list of row numbers.
std::vector<int> MainFrame::getSelectedRows() const {
  std::vector<int> cellRows, rows;
  std::vector<std::pair<int, int>> blocks;
  const wxGridCellCoordsArray cells = grid->GetSelectedCells();
  for (size_t i = 0; i < cells.size(); ++i) cellRows.push_back(cells[i].GetRow());
  const wxArrayInt selectedRows = grid->GetSelectedRows();
  for (size_t i = 0; i < selectedRows.size(); ++i) rows.push_back(selectedRows[i]);
  // A selected column runs through every row, so it is enough to know that there is one.
  const bool anyColumn = !grid->GetSelectedCols().IsEmpty();
  for (const wxGridBlockCoords& b : grid->GetSelectedBlocks()) blocks.emplace_back(b.GetTopRow(), b.GetBottomRow());
  return selectedGridRows(grid->GetNumberRows(), cellRows, rows, anyColumn, blocks);
}

// ---------------------------------------------------------------------------------------------
// The grid rows.

void MainFrame::refreshGridRow(int row, bool* opticalOnly, bool markModified) {
  // The row has to exist on both sides: while an entry is being added or removed, the grid and the
  // document differ in length for a moment.
  if (row < 0 || row >= doc.count() || row >= grid->GetNumberRows()) return;
  // The grid takes over the renderer and frees it, so it is not deleted here.
  grid->SetCellRenderer(row, 0, new MyFileNameRenderer);
  grid->SetCellValue(row, 0, wxString::FromUTF8(doc.profile[row].photoFile));
  // The focal length is filled in before the cell texts are made, since cellText reads the entry
  // for the columns below.
  doc.fillFocalLength(row, opticalOnly);
  for (int c = 1; c < PROFILE_GRID_COLUMNS; ++c) grid->SetCellValue(row, c, wxString::FromUTF8(doc.cellText(row, c)));
  if (markModified) setModified(true);
}

// Throws the rows away and makes them again from the document, in one batch to avoid redrawing for
// each row. The modified flag is set through the rows, so with an empty profile markModified has
// no effect.
void MainFrame::rebuildGrid(bool markModified) {
  grid->BeginBatch();
  if (grid->GetNumberRows() > 0) grid->DeleteRows(0, grid->GetNumberRows());
  if (doc.count() > 0) grid->AppendRows(doc.count());
  for (int i = 0; i < doc.count(); ++i) refreshGridRow(i, nullptr, markModified);
  grid->EndBatch();
}

// The grid is rebuilt from the document, so the document has to be replaced first; the selection
// and the command states come last because they depend on the new rows. The modified flag is not
// raised by this.
void MainFrame::setProfile(const DistortionProfile& profile) {
  doc.setProfile(profile);
  rebuildGrid(false);
  refreshSelectionState();
  updateMenus();
}

// An empty path stands for a document without a file: saveProfile then asks for a name.
void MainFrame::setFileName(const std::string& path) {
  doc.fileName = path;
  SetTitle(wxString::FromUTF8(frameTitle(programTitle, doc.fileName)));
}

void MainFrame::onGridSort(wxGridEvent& event) {
  // A click the document does not take as a sort goes on to the grid's own handling.
  if (!doc.sortByColumn(event.GetRow(), event.GetCol())) {
    event.Skip();
    return;
  }
  // Sorting changes the order but not the number of entries, so the rows are filled again in
  // place. It does not mark the profile as modified.
  for (int i = 0; i < doc.count(); ++i) refreshGridRow(i, nullptr, false);
}

// ---------------------------------------------------------------------------------------------
// Profile file commands.

bool MainFrame::confirmDiscard() {
  // An empty profile has nothing to lose, even when it is marked as modified.
  if (!doc.modified || doc.count() == 0) return true;
  const int answer = message(this, wxT("The current lens profile has unsaved modifications.\nSave them before proceeding?"),
                             wxT("Question"), wxYES_NO | wxCANCEL | wxICON_QUESTION);
  // Yes goes on only if the save worked; a cancelled file chooser or a write error counts as a
  // refusal, and the caller leaves the current profile in place. Cancel ends up as false in the
  // next line.
  if (answer == wxYES) return saveProfile(false);
  return answer == wxNO;
}

void MainFrame::onNewProfile(wxCommandEvent&) {
  if (!confirmDiscard()) return;
  if (grid->GetNumberRows() > 0) grid->DeleteRows(0, grid->GetNumberRows());
  doc.clear();
  setFileName(std::string());
  refreshSelectionState();
  updateMenus();
  // These three are switched off after updateMenus has worked out the states, so a second
  // applyStates is needed to show them.
  doc.states.save = doc.states.saveAs = doc.states.exportProfile = false;
  applyStates();
}

void MainFrame::onOpenProfile(wxCommandEvent&) {
  if (!confirmDiscard()) return;
  FileChoice choice;
  choice.message = wxT("Open lens file");
  choice.folder = store().get("mfopen.dir");
  choice.file = store().get("mfopen.deffile");
  choice.wildcard = kLensWildcard;
  choice.style = wxFD_OPEN | wxFD_FILE_MUST_EXIST;
  const FileAnswer answer = prompter().chooseFile(this, choice);
  if (!answer.chosen || answer.paths.IsEmpty()) return;
  const wxString path = answer.paths[0];
  // Loading goes into a separate profile, so a file that fails to load leaves the open document,
  // its name and the grid as they were.
  DistortionProfile loaded;
  const QUtils::ErrorChain error = QUtils::loadDistortionProfile(path.utf8_str(), loaded);
  if (error.isError()) {
    message(this, wxT("Error: ") + chainText(error), wxT("Error loading lens profile"), wxOK | wxICON_ERROR);
    return;
  }
  // The folder and name are remembered once the file has loaded, so a bad file is not offered the
  // next time.
  store().set("mfopen.dir", folderOf(path));
  store().set("mfopen.deffile", nameOf(path));
  setFileName(path.utf8_string());
  // The flag is set directly because setProfile ends with updateMenus, which refreshes the states
  // and the widgets.
  doc.modified = false;
  setProfile(loaded);
}

// Returns true only when the file was written. Declining the warning about problems, leaving the
// chooser or a write error gives false, which confirmDiscard and onClose take as a reason to stop.
bool MainFrame::saveProfile(bool saveAs) {
  if (!confirmSaveWithProblems()) return false;
  wxString target = wxString::FromUTF8(doc.fileName);
  if (target.empty() || saveAs) target = askSaveFileName();
  if (target.empty()) return false;
  const QUtils::ErrorChain error = QUtils::saveDistortionProfile(target.utf8_str(), doc.profile);
  if (error.isError()) {
    message(this, chainText(error), wxT("Error while saving the profile"), wxOK | wxICON_ERROR);
    return false;
  }
  // The new name is taken on after the write succeeded, so a failed Save As leaves the document
  // tied to its former file.
  setFileName(target.utf8_string());
  setModified(false);
  return true;
}

void MainFrame::onSaveProfile(wxCommandEvent&) { saveProfile(false); }
void MainFrame::onSaveProfileAs(wxCommandEvent&) { saveProfile(true); }

// Repeats the chooser until a name is settled: a new file or Yes accepts it, No opens the chooser
// again, and Cancel gives an empty string.
wxString MainFrame::askSaveFileName() {
  wxString result;
  for (;;) {
    FileChoice choice;
    choice.message = wxT("Save lens file as");
    choice.folder = store().get("mfsave.dir");
    choice.file = store().get("mfsave.deffile");
    choice.wildcard = kLensWildcard;
    choice.style = wxFD_SAVE;
    const FileAnswer answer = prompter().chooseFile(this, choice);
    if (!answer.chosen || answer.paths.IsEmpty()) return wxString();
    // The existence test below must use the name as it will be written, after the extension has
    // been dealt with. For that reason the question about overwriting is asked here and not left
    // to the chooser.
    const wxString path = withFilterExtension(answer.paths[0], kLensWildcard, answer.filterIndex);
    if (!wxFileName::Exists(path)) {
      result = path;
      break;
    }
    const int reply = message(this,
                              wxT("\"") + nameOf(path) + wxT("\" already exists in \"") + folderOf(path) +
                                  wxT("\".\nDo you want to overwrite its contents ?"),
                              wxT("File already exists"), wxYES_NO | wxCANCEL | wxICON_QUESTION);
    if (reply == wxYES) {
      result = path;
      break;
    }
    if (reply != wxNO) return wxString();
  }
  // Both keys are written only for an accepted name, so a cancelled attempt changes nothing for
  // the next save.
  store().set("mfsave.dir", folderOf(result));
  store().set("mfsave.deffile", nameOf(result));
  return result;
}

// An empty text from checkProfile means no problems and no question. Save and export both start
// here, before any file name is asked for.
bool MainFrame::confirmSaveWithProblems() {
  const wxString problems = checkProfile(false);
  if (problems.empty()) return true;
  return message(this, problems + wxT("\nDo you still want to save this profile as is?"),
                 wxT("Warning: problems with profile"), wxYES_NO | wxICON_QUESTION) != wxNO;
}

wxString MainFrame::checkProfile(bool selectedOnly) const {
  if (!selectedOnly) return wxString::FromUTF8(doc.checkProfile());
  const std::vector<int> rows = getSelectedRows();
  // The list is passed by address for this call; without one, as above, the whole profile is
  // checked.
  return wxString::FromUTF8(doc.checkProfile(&rows));
}

void MainFrame::onImportProfile(wxCommandEvent&) {
  if (!confirmDiscard()) return;
  FileChoice choice;
  choice.message = wxT("Select file to import");
  choice.wildcard = wxT("lensfun file (*.xml)|*.xml|All files (*.*)|*.*");
  choice.style = wxFD_OPEN | wxFD_FILE_MUST_EXIST;
  const FileAnswer answer = prompter().chooseFile(this, choice);
  if (!answer.chosen || answer.paths.IsEmpty()) return;
  LensfunFileImporter importer(this, answer.paths[0]);
  // The importer has parsed the file in its constructor, so an unreadable or useless file is
  // reported without showing an empty list.
  const wxString nothing = importer.nothingToImport();
  if (!nothing.empty()) {
    message(this, nothing, wxT("Error"), wxOK | wxICON_ERROR);
    return;
  }
  if (prompter().showModal(importer) != wxID_OK) return;
  DistortionProfile imported;
  // OK without a chosen lens also comes back as wxID_OK; import then returns false and the open
  // document stays.
  if (!importer.import(imported)) return;
  // A new document: Save asks for a name and never writes over the file opened before.
  setFileName(std::string());
  doc.setProfile(imported);
  // The document's own setProfile is called above instead of the frame's, because the rows must
  // mark the profile as modified: the converted lens exists in no profile file yet.
  rebuildGrid(true);
  refreshSelectionState();
  updateMenus();
}

// The path is settled first and the exporter dialog writes to it. The document's file name and
// modified flag are left alone, so an exported profile still counts as unsaved.
void MainFrame::onExportProfile(wxCommandEvent&) {
  if (!confirmSaveWithProblems()) return;
  FileChoice choice;
  choice.message = wxT("Save lens file as");
  choice.wildcard = wxT("Lensfun files (*.xml)|*.xml");
  choice.style = wxFD_SAVE | wxFD_OVERWRITE_PROMPT;
  const wxString path = chosenSavePath(this, choice, prompter().chooseFile(this, choice));
  if (path.empty()) return;
  LensfunFileExporter exporter(this, path, doc.profile);
  prompter().showModal(exporter);
}

// ---------------------------------------------------------------------------------------------
// Photo list commands.

wxArrayString MainFrame::chooseImageFiles(wxWindow* parent, const wxString& messageText, const char* prefix,
                                          bool single) {
  wxArrayString paths;
  // The writer is needed just for the list of image formats in the wildcard and has to be given
  // back with DeleteImageWriter.
  QUtils::ImageWriterInterface* writer = NewImageWriter();
  if (writer == nullptr) {
    message(parent, wxT("Internal error in getting a default image writer interface"), wxT("Error"),
            wxOK | wxICON_ERROR);
    return paths;
  }
  const wxString wildcard = wxString::FromUTF8(imageChooserWildcard(*writer));
  DeleteImageWriter(writer);
  // The prefix keeps the memory of one use apart from another: "ad" gives the keys "ad.dir",
  // "ad.deffile" and "ad.deffidx".
  const std::string p = prefix;
  const std::string dirKey = p + ".dir", fileKey = p + ".deffile", filterKey = p + ".deffidx";
  FileChoice choice;
  choice.message = messageText;
  choice.folder = store().get(dirKey.c_str());
  choice.file = store().get(fileKey.c_str());
  choice.wildcard = wildcard;
  choice.style = wxFD_OPEN | wxFD_FILE_MUST_EXIST | (single ? 0 : wxFD_MULTIPLE);
  // The remembered name and filter may disagree (a typed name, an edited file): the dialog opens
  // on a filter that shows the name.
  choice.filterIndex = filterIndexFor(wildcard, store().getInt(filterKey.c_str(), 0), choice.file);
  const FileAnswer answer = prompter().chooseFile(parent, choice);
  if (!answer.chosen) return paths;
  if (single && !answer.paths.IsEmpty())
    paths.Add(answer.paths[0]);
  else
    paths = answer.paths;
  const wxString first = paths.IsEmpty() ? wxString() : nameOf(paths[0]);
  // The stored filter is matched to the first chosen name, so the next chooser does not open on a
  // filter that hides it.
  store().setInt(filterKey.c_str(), filterIndexFor(wildcard, answer.filterIndex, first));
  if (!paths.IsEmpty()) {
    store().set(dirKey.c_str(), folderOf(paths[0]));
    store().set(fileKey.c_str(), first);
  }
  return paths;
}

void MainFrame::addEntry(const wxString& path, bool* opticalOnly) {
  // The grid row is added before the entry so that both lengths agree when refreshGridRow checks
  // them. The new grid row is the last one, and the document's index has to match it.
  grid->AppendRows(1);
  const int row = doc.addEntry(path.utf8_str());
  refreshGridRow(row, opticalOnly, true);
}

void MainFrame::onAddPhotos(wxCommandEvent&) {
  const wxArrayString paths = chooseImageFiles(this, wxT("Select calibration images"), "ad", false);
  if (paths.IsEmpty()) return;
  // The count before adding is the index of the first new entry: with 5 entries and 3 new photos,
  // the loop below looks at rows 5 to 7 and leaves the older ones out of the notice.
  const int first = doc.count();
  bool opticalOnly = false;
  grid->BeginBatch();
  // One flag is handed to all the calls, so the warning about missing 35mm focal lengths appears
  // once for the whole batch and not once per photo.
  for (const wxString& path : paths) addEntry(path, &opticalOnly);
  grid->EndBatch();
  updateMenus();
  int withFocal = 0;
  for (int i = first; i < doc.count(); ++i)
    if (doc.profile[i].focalLength > 0) ++withFocal;
  const std::string notice = addImagesNoticeText(static_cast<int>(paths.size()), withFocal);
  if (!notice.empty())
    showNonAnnoyingDlg(this, wxString::FromUTF8(notice), wxT("Information"), wxT("OK"), "dlg.addimages");
  if (withFocal > 0 && opticalOnly)
    showNonAnnoyingDlg(this,
                       wxT("Some (or all) of the images you just added lack information about their focal length\n")
                       wxT("in 35mm film equivalent. Only the real (optical) focal length is present."),
                       wxT("Warning"), wxT("OK"), "dlg.btnadd");
}

// Removes the same index from the grid and the document; doing one without the other would shift
// every later row against its entry. The selection is not read again here, which is the caller's
// part.
void MainFrame::removeEntry(int index) {
  if (index < 0 || index >= doc.count()) return;
  grid->DeleteRows(index, 1);
  doc.removeEntry(index);
  applyStates();
}

void MainFrame::onRemovePhotos(wxCommandEvent&) {
  const std::vector<int> rows = getSelectedRows();
  if (!rows.empty()) {
    grid->BeginBatch();
    // Goes from the last row to the first, relying on ascending numbers. Removing 5 and then 2
    // works, while removing 2 first would make the old row 5 row 4.
    for (auto r = rows.rbegin(); r != rows.rend(); ++r) removeEntry(*r);
    grid->EndBatch();
  }
  // The rows under the selection are gone, so the states that depend on it are worked out again.
  refreshSelectionState();
}

void MainFrame::onReplacePhoto(wxCommandEvent&) {
  const std::vector<int> rows = getSelectedRows();
  // A replacement needs exactly one row, so any other selection falls through to the refresh. The
  // chooser shares its remembered folder with adding photos through the same prefix.
  if (rows.size() == 1) {
    const wxArrayString paths = chooseImageFiles(this, wxT("Select calibration images"), "ad", true);
    if (paths.size() == 1) {
      doc.replaceEntry(rows[0], paths[0].utf8_str());
      bool opticalOnly = false;
      refreshGridRow(rows[0], &opticalOnly, true);
      if (opticalOnly)
        showNonAnnoyingDlg(this,
                           wxT("Warning: The file you just added has no information about focal length\n")
                           wxT(" in 35mm equivalent; only the real (optical) focal lenght is present"),
                           wxT("Warning"), wxT("OK"), "dlg.btn_replace");
    }
  }
  refreshSelectionState();
}

void MainFrame::onConsolidateProfile(wxCommandEvent&) {
  // The document does the merging and says how it ended. The grid is rebuilt only in the last
  // case, where entries were merged and the row count can have changed.
  switch (doc.consolidate()) {
    case ProfileDocument::Consolidation::Empty:
      return;
    case ProfileDocument::Consolidation::NothingAnalysed:
      message(this, wxT("Nothing to consolidate (process the files first?)"), wxT("Error"), wxOK | wxICON_ERROR);
      return;
    case ProfileDocument::Consolidation::NothingToMerge:
      showNonAnnoyingDlg(this, wxT("Nothing to consolidate"), wxT("Warning"), wxT("OK"), "csp_nothing");
      return;
    case ProfileDocument::Consolidation::Consolidated:
      rebuildGrid(false);
      refreshSelectionState();
      updateMenus();
      showNonAnnoyingDlg(this, wxT("Profile consolidated"), wxT("Information"), wxT("OK"), "csp_ok");
      // The rebuild was told not to mark the profile, so the flag is raised here, once.
      setModified(true);
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// The other menu commands and the close sequence.

void MainFrame::onPrintChart(wxCommandEvent&) { showPrintChartDlg(this); }
void MainFrame::onErrorThresholds(wxCommandEvent&) { showErrorThresholdsDlg(this); }
void MainFrame::onHelp(wxCommandEvent&) {
  const wxString url = wxString::FromUTF8(kGridcalHelpUrl);
  // Said without a parent: the opener may end after the frame has gone.
  auto noBrowser = [url] {
    prompter().messageBox(wxString::FromUTF8(helpWithoutBrowserText(kGridcalHelpUrl)), wxT("Error"),
                          wxOK | wxICON_ERROR, nullptr);
  };
  // The failure can show in two ways: openUrl returns false at once, or it calls the function
  // later when the opener ends. Both show the same text.
  if (!prompter().openUrl(url, noBrowser)) noBrowser();
}

void MainFrame::onAbout(wxCommandEvent&) {
  // __DATE__ is the day this source was compiled, not the current date.
  message(this, wxString::FromUTF8(aboutText(__DATE__)), wxT("About Gridcal"), wxOK | wxICON_INFORMATION);
}

// Passes through onClose, so leaving by the menu asks about unsaved changes just as the window's
// close button does.
void MainFrame::onExit(wxCommandEvent&) { Close(false); }

void MainFrame::onClose(wxCloseEvent& event) {
  Persistent& prefs = store();
  // The preferences are written before the question about the profile, so they are kept even when
  // the user cancels and the window stays.
  prefs.setInt("options.debug_grids", detectionDetails() ? 1 : 0);
  // The outer size is stored because applyGeometry gives it back through SetSize, which also takes
  // the outer size.
  const wxSize size = GetSize();
  const wxPoint position = GetPosition();
  prefs.setInt("mf.w", size.x);
  prefs.setInt("mf.h", size.y);
  prefs.setInt("mf.posx", position.x);
  prefs.setInt("mf.posy", position.y);
  saveErrorThresholds(prefs);
  prefs.save();
  // An unmodified profile is treated as if the user had answered No: nothing is saved and the
  // window closes.
  int answer = wxNO;
  if (doc.modified)
    answer = message(this, wxT("Do you want to save the lens profile?"), wxT("Question"),
                     wxYES_NO | wxCANCEL | wxICON_QUESTION);
  // A save that was asked for and did not happen keeps the window, as Cancel does.
  bool keep = answer == wxCANCEL;
  if (answer == wxYES && !saveProfile(false)) keep = true;
  // A close that cannot be vetoed, as when the system is shutting down, goes on even after Cancel
  // or a failed save.
  if (keep && event.CanVeto()) {
    event.Veto();
    return;
  }
  // Handling the close event replaces the toolkit's default, so the frame has to be destroyed
  // here. The toolkit delays the actual deletion until pending events are done.
  Destroy();
}
