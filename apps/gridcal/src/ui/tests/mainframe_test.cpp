// ctest-labels: display;gridcal
// The main frame under Xvfb: its menus, buttons, geometry and layout, the grid rows, selection and
// sort, the profile and photo commands with scripted answers, the close sequence and start-up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/filename.h>
#include <wx/listbox.h>
#include <wx/menu.h>
#include <wx/settings.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/doc/startup.h"
#include "core/tests/support/scratchfolder.h"
#include "guiharness.h"
#include "lensengine/profilefile.h"
#include "persist/persistent.h"
#include "scriptedprompter.h"
#include "ui/gridcalapp.h"
#include "ui/mainframe.h"
#include "ui/windowsize.h"

using QUtilsTest::EnvGuard;
using QUtilsTest::ScratchFolder;

namespace {

// The whole title while the document has no file name; with one, " - " and the path follow.
const wxString kTitle = wxT("Orvane Software lens analysis tool");

// The parts of an entry these tests vary. A focal length of 0 is shown as "-" in the grid, and a
// row that is not analysed shows "-" for its parameters as well.
struct Row {
  const char* photo;
  float focal;
  bool analysed;
  double k1;
};

// Builds a profile without touching any photo, so the paths need not exist.
DistortionProfile profileOf(const std::vector<Row>& rows) {
  DistortionProfile p;
  p.setCount(static_cast<int>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    CalibrationEntry& e = p[static_cast<int>(i)];
    // Starts from the default entry, so fields the row does not name have known values; the
    // squeeze column, for one, shows 1.0000.
    e = CalibrationEntry();
    // Cuts a path that is too long for the fixed array and still ends it with a null.
    std::snprintf(e.photoFile, sizeof e.photoFile, "%s", rows[i].photo);
    e.focalLength = rows[i].focal;
    e.params.k1 = rows[i].k1;
    e.flags = rows[i].analysed ? CalibrationEntry::FLAG_ANALYSED : 0;
  }
  return p;
}

// The command goes through the shell and its output is thrown away. Only exit status 0 counts as
// success, so a tool that is not installed gives false like one that failed.
bool runTool(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A small grey JPEG, tagged by exiftool when args are given; empty when the tools are missing.
std::string photo(const ScratchFolder& folder, const std::string& name, const std::string& args) {
  const std::string path = folder / name;
  if (!runTool("convert -size 16x12 xc:gray " + path)) return std::string();
  if (!args.empty() && !runTool("exiftool -q -overwrite_original " + args + " " + path)) return std::string();
  return path;
}

// A chooser answer with files picked. A default FileAnswer, by contrast, stands for a user who
// gives up the chooser.
FileAnswer files(const std::vector<std::string>& paths, int filter = 0) {
  FileAnswer a;
  a.chosen = true;
  for (const std::string& p : paths) a.paths.Add(wxString::FromUTF8(p));
  a.filterIndex = filter;
  return a;
}

// The message is the chooser's prompt text, which tells the open, save, import and photo choosers
// apart in a script.
ScriptedPrompt chooser(const wxString& message, FileAnswer answer) {
  ScriptedPrompt p{ScriptedPrompt::File, message, wxString()};
  p.files = std::move(answer);
  return p;
}

// A notice dialog: its text must begin with `start`; OK ends it.
ScriptedPrompt notice(const wxString& caption, const wxString& start) {
  ScriptedPrompt p{ScriptedPrompt::Modal, caption, wxString()};
  // The start text is captured by value because this work runs later, when the dialog is shown and
  // the arguments of notice() are gone.
  p.work = [start](wxDialog& d) {
    wxString text;
    // Only direct children are read; a text split over several labels is joined before it is
    // compared.
    for (wxWindow* w : d.GetChildren())
      if (auto* s = dynamic_cast<wxStaticText*>(w)) text += s->GetLabel();
    EXPECT_TRUE(text.StartsWith(start)) << text;
    d.EndModal(101);
  };
  return p;
}

// A file that cannot be opened gives an empty string, which then fails the caller's search for a
// key.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Holds at most one main frame and reads its state through the menu bar, the panel and the grid.
// Tests queue their scripted answers first and then run a command, since the command returns only
// after its dialogs have been answered.
class MainFrameTest : public ::testing::Test {
 protected:
  // The preference store and the start-up profile are shared by the whole process. They are reset
  // before each test so that a window size, a folder or a profile left by one test does not steer
  // the next.
  void SetUp() override {
    Persistent& p = persistent();
    for (const char* key : {"mf.w", "mf.h", "mf.posx", "mf.posy", "options.debug_grids", "ad.deffidx"})
      p.setInt(key, 0);
    for (const char* key : {"mfopen.dir", "mfopen.deffile", "mfsave.dir", "mfsave.deffile", "ad.dir", "ad.deffile"})
      p.set(key, wxString());
    startupProfile() = StartupProfile();
  }
  // Destroy only schedules the deletion of a frame, so the events are pumped to let it go before
  // the next test. The pointer is null when the test has closed the frame itself.
  void TearDown() override {
    if (frame != nullptr) frame->Destroy();
    pumpEvents();
  }

  // Replaces the fixture's pointer, so an earlier frame must have been closed or destroyed by
  // then.
  MainFrame& open() {
    frame = new MainFrame(kTitle);
    frame->Show();
    pumpEvents();
    return *frame;
  }
  // Setting the profile does not mark the document as modified; tests that need unsaved changes
  // set the flag themselves.
  MainFrame& openWith(const std::vector<Row>& rows) {
    MainFrame& f = open();
    f.setProfile(profileOf(rows));
    return f;
  }

  // The event goes straight to the frame's handler, so the command runs whether or not its menu
  // item is enabled. Whether it is enabled is checked separately with enabled().
  void menu(int id) {
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(frame);
    frame->GetEventHandler()->ProcessEvent(event);
  }
  bool enabled(int menuId) const { return frame->GetMenuBar()->IsEnabled(menuId); }
  // Looked up in the panel because button and menu ids overlap: 103 is Save Profile in the menu
  // but Add photos on the panel.
  bool buttonEnabled(int id) const { return frame->panel->FindWindow(id)->IsEnabled(); }
  wxString cell(int row, int column) const { return frame->grid->GetCellValue(row, column); }
  // Asks the frame to close as the close box does; true when it went.
  bool closeFrame() {
    // False lets the frame refuse, which it does when the user cancels or a save fails. After a
    // successful close the toolkit deletes the frame, so the pointer is cleared to keep TearDown
    // from destroying it again.
    const bool closed = frame->Close(false);
    if (closed) frame = nullptr;
    pumpEvents();
    return closed;
  }

  // Null when no frame is open. The toolkit deletes the frame, not the fixture.
  MainFrame* frame = nullptr;
};

// Fixes the ids, labels, shortcuts and help texts together with the states of an empty document.
// The ids are written as numbers, so renumbering an id constant is noticed too.
TEST_F(MainFrameTest, MenusButtonsAndStatesAtStart) {
  MainFrame& f = open();
  EXPECT_EQ(f.GetTitle(), kTitle);
  wxMenuBar* bar = f.GetMenuBar();
  ASSERT_EQ(bar->GetMenuCount(), 4u);
  const wxString menus[] = {wxT("Pro&file"), wxT("A&nalysis"), wxT("&Correction"), wxT("&Help")};
  for (int m = 0; m < 4; ++m) EXPECT_EQ(bar->GetMenuLabel(m), menus[m]);
  struct Item {
    int menu, position, id;
    const wxChar* label;
    const wxChar* help;
  };
  // Positions count separators, so an item inserted in a menu shifts the entries after it.
  const Item items[] = {
      {0, 0, 101, wxT("&New Profile...\tCtrl-N"), wxT("")},
      {0, 1, 102, wxT("&Open Profile...\tCtrl-O"), wxT("")},
      {0, 2, 103, wxT("&Save Profile\tCtrl-S"), wxT("")},
      {0, 3, 104, wxT("Save Profile &As..."), wxT("")},
      {0, 4, 105, wxT("&Import Profile..."), wxT("")},
      {0, 5, 106, wxT("&Export Profile..."), wxT("")},
      {0, 6, wxID_SEPARATOR, wxT(""), wxT("")},
      {0, 7, 107, wxT("E&xit\tCtrl-Q"), wxT("")},
      {1, 0, 108, wxT("Print Test &Chart..."), wxT("")},
      {1, 1, 109, wxT("Con&solidate profile"), wxT("Merges photos with equal focal lengths together")},
      {1, 2, wxID_SEPARATOR, wxT(""), wxT("")},
      {1, 3, 110, wxT("Show detection details"), wxT("Displays a detailed preview of the detected grid points")},
      {1, 4, 111, wxT("Error &thresholds..."),
       wxT("Allows you to tune various thresholds the analyzer uses\nto determine whether a calibration photo is "
           "good or bad")},
      {2, 0, 112, wxT("&Test correction"), wxT("")},
      {2, 1, 113, wxT("&Correct/Distort images..."), wxT("")},
      {3, 0, 114, wxT("&Help"), wxT("")},
      {3, 1, wxID_SEPARATOR, wxT(""), wxT("")},
      {3, 2, 115, wxT("&About"), wxT("")},
  };
  // Separators are included. Without the counts an extra item at the end of a menu would go
  // unnoticed, as the table is only searched for the items it names.
  const size_t counts[] = {8, 5, 2, 3};
  for (int m = 0; m < 4; ++m) EXPECT_EQ(bar->GetMenu(m)->GetMenuItemCount(), counts[m]) << m;
  for (const Item& it : items) {
    wxMenuItem* item = bar->GetMenu(it.menu)->FindItemByPosition(it.position);
    ASSERT_NE(item, nullptr) << it.menu << "/" << it.position;
    EXPECT_EQ(item->GetId(), it.id) << it.label;
    if (it.id == wxID_SEPARATOR) continue;
    EXPECT_EQ(item->GetItemLabel(), it.label);
    EXPECT_EQ(item->GetHelp(), it.help) << it.label;
  }
  EXPECT_TRUE(bar->FindItem(110)->IsCheckable());
  EXPECT_FALSE(bar->IsChecked(110));

  struct Button {
    int id, x, width;
    const wxChar* label;
    bool enabled;
  };
  // The buttons stand 10 apart: the first begins at 10 and is 120 wide, so the next begins at 140,
  // then 270, 400, 530 and 660. Only adding photos makes sense with an empty grid.
  const Button buttons[] = {{103, 10, 120, wxT("A&dd photos..."), true},  {104, 140, 120, wxT("Remove"), false},
                            {105, 270, 120, wxT("Replace"), false},      {106, 400, 120, wxT("Edit params..."), false},
                            {102, 530, 120, wxT("&Analyze..."), false},  {109, 660, 146, wxT("Analyze &Manually"), false}};
  for (const Button& b : buttons) {
    auto* button = dynamic_cast<wxButton*>(f.panel->FindWindow(b.id));
    ASSERT_NE(button, nullptr) << b.id;
    EXPECT_EQ(button->GetLabel(), b.label);
    EXPECT_EQ(button->GetPosition().x, b.x) << b.label;
    EXPECT_EQ(button->GetSize(), wxSize(b.width, 30)) << b.label;
    EXPECT_EQ(button->IsEnabled(), b.enabled) << b.label;
    EXPECT_FALSE(button->GetToolTipText().empty()) << b.label;
  }
  EXPECT_EQ(f.panel->FindWindow(109)->GetToolTipText(),
            wxT("Anayze the photos via manual selection of edges that should be straight"));
  EXPECT_EQ(f.GetMinSize(), wxSize(826, 234));
  // An empty store: 700 x 480, widened to the minimum width.
  EXPECT_EQ(f.GetSize(), wxSize(826, 480));
  // With no rows there is nothing to save, export, consolidate, test or correct; opening,
  // importing and printing a chart remain possible.
  for (int id : {103, 104, 106, 109, 112, 113}) EXPECT_FALSE(enabled(id)) << id;
  for (int id : {101, 102, 105, 107, 108, 111, 114, 115}) EXPECT_TRUE(enabled(id)) << id;
  EXPECT_EQ(f.grid->GetNumberCols(), 8);
  EXPECT_EQ(f.grid->GetColLabelValue(0), wxT("Calibration photo"));
  EXPECT_EQ(f.grid->GetColLabelValue(7), wxT("Ly"));
  EXPECT_FALSE(f.grid->IsEditable());
}

// A stored position is kept where the whole frame stays on the display, else moved in just as far
// as needed; without one the frame is centred on the display.
TEST_F(MainFrameTest, StoredGeometry) {
  // Each case stores a geometry and then builds a frame, because the frame reads the stored values
  // as it is constructed.
  const int screenW = wxSystemSettings::GetMetric(wxSYS_SCREEN_X);
  const wxRect area = displayArea(wxPoint(0, 0));
  // Marks a case whose frame is expected in the centre; the real position depends on the display
  // and the frame size and is worked out in the loop.
  const wxPoint centred(-1, -1);
  struct Case {
    int w, h, x, y;
    wxSize size;
    wxPoint position;
  };
  // The second case shows that width and height belong together: the stored 900 is dropped with
  // the zero height, and the size becomes 826 by 480. GetRight and GetBottom name the last pixel
  // inside the area, hence the 1 added before the frame's size is subtracted.
  const Case cases[] = {
      {900, 600, 100, 0, wxSize(900, 600), wxPoint(100, 0)},  // y 0 is restored
      {900, 0, 0, 200, wxSize(826, 480), centred},             // x 0 is not; a zero height means none stored
      {1000, 700, screenW + 10, 20, wxSize(1000, 700), centred},  // beyond the screen
      {1000, 700, 50, 10000, wxSize(1000, 700), centred},
      // Near the bottom right corner: moved in until the frame fits.
      {826, 480, area.GetRight() - 100, area.GetBottom() - 50, wxSize(826, 480),
       wxPoint(area.GetRight() + 1 - 826, area.GetBottom() + 1 - 480)},
  };
  for (const Case& c : cases) {
    Persistent& p = persistent();
    p.setInt("mf.w", c.w);
    p.setInt("mf.h", c.h);
    p.setInt("mf.posx", c.x);
    p.setInt("mf.posy", c.y);
    frame = new MainFrame(kTitle);
    EXPECT_EQ(frame->GetSize(), c.size) << c.w << "x" << c.h;
    // Half of the space left over on each axis, counted from the corner of the usable area, which
    // need not be at 0,0.
    const wxPoint expected =
        c.position == centred ? area.GetPosition() + (area.GetSize() - c.size) / 2 : c.position;
    EXPECT_EQ(frame->GetPosition(), expected) << c.x << "," << c.y;
    EXPECT_TRUE(area.Contains(frame->GetRect())) << c.x << "," << c.y;
    frame->Destroy();
    // Cleared so that TearDown does not destroy the last frame a second time.
    frame = nullptr;
    pumpEvents();
  }
}

// Needs no frame, only rectangles. In the second case the first free pixel to the right is 10 +
// 1000 = 1010, and 1010 - 300 gives 710; below it is 20 + 800 = 820, and 820 - 200 gives 620. The
// size is never changed, even when the window is larger than the area.
TEST(WindowSize, KeptInside) {
  const wxRect area(10, 20, 1000, 800);  // right 1009, bottom 819
  struct Case {
    wxRect window;
    wxPoint expected;
  } cases[] = {
      {{100, 100, 300, 200}, {100, 100}},   // inside
      {{900, 700, 300, 200}, {710, 620}},   // over the right and bottom edges
      {{-50, 0, 300, 200}, {10, 20}},       // over the left and top edges
      {{500, 500, 1200, 900}, {10, 20}},    // larger than the area: its top left corner shows
  };
  for (const Case& c : cases) {
    const wxRect r = keptInside(c.window, area);
    EXPECT_EQ(r.GetPosition(), c.expected) << c.window.x << "," << c.window.y;
    EXPECT_EQ(r.GetSize(), c.window.GetSize());
  }
}

TEST_F(MainFrameTest, LayoutFollowsTheClientSize) {
  MainFrame& f = open();
  const int scroll = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X);
  struct Case {
    int w, h;
    int widths[9];
  };
  // The first width is the row label, the others the columns. They fit shares of 4, 37, 13 and six
  // times 7 percent of the width less 21, with the running sum rounded down. At 790 the third
  // parameter column ends at 592.5, cut to 592, and the one before at 537.2, cut to 537, which
  // gives 55; its neighbour from 481 to 537 gets 56. Rounding each width by itself would lose
  // these extra pixels.
  const Case cases[] = {{1000 + 21, 500, {40, 370, 130, 70, 70, 70, 70, 70, 70}},
                        {790 + 21, 400, {31, 292, 103, 55, 56, 55, 55, 56, 55}}};
  for (const Case& c : cases) {
    f.SetClientSize(c.w + scroll, c.h);
    // The window system applies a new size later, so the test waits until the frame reports it.
    pumpUntil([&] { return f.GetClientSize() == wxSize(c.w + scroll, c.h); }, 2000);
    ASSERT_EQ(f.GetClientSize(), wxSize(c.w + scroll, c.h));
    // A size event sent by hand makes the layout run for the final size, whatever size events came
    // while the frame was changing.
    wxSizeEvent size(f.GetSize(), f.GetId());
    f.GetEventHandler()->ProcessEvent(size);
    EXPECT_EQ(f.grid->GetRowLabelSize(), c.widths[0]);
    for (int col = 0; col < 8; ++col) EXPECT_EQ(f.grid->GetColSize(col), c.widths[col + 1]) << col;
    // The grid keeps 10 pixels at the top and sides and ends at h - 50. The buttons begin at h -
    // 40 and are 30 high, so 10 pixels remain above and below them.
    EXPECT_EQ(f.grid->GetRect(), wxRect(10, 10, c.w + scroll - 20, c.h - 60));
    EXPECT_EQ(f.panel->FindWindow(109)->GetPosition(), wxPoint(660, c.h - 40));
  }
}

TEST_F(MainFrameTest, AddedPhotosGetTheirExifFocalLengths) {
  ScratchFolder folder;
  // The 35 mm equivalent wins over the plain focal length: 50 is expected, not 30.
  const std::string tagged35 = photo(folder, "a35.jpg", "-FocalLengthIn35mmFormat=50 -FocalLength=30");
  // Unit 3 is the centimetre, so 1200 pixels at 1000 per centimetre are a sensor 12 mm wide. A 35
  // mm frame is 36 mm wide, three times as much, and 20 mm becomes 60 mm.
  const std::string sensor = photo(folder, "sensor.jpg",
                                   "-FocalLength=20 -ExifImageWidth=1200 -FocalPlaneXResolution=1000 "
                                   "-FocalPlaneResolutionUnit#=3");
  // With nothing known about the sensor, the focal length is taken as it stands.
  const std::string optical = photo(folder, "optical.jpg", "-FocalLength=35");
  const std::string none = photo(folder, "none.jpg", "");
  if (tagged35.empty() || sensor.empty() || optical.empty() || none.empty())
    GTEST_SKIP() << "ImageMagick or exiftool missing";
  MainFrame& f = open();
  {
    ScriptedPrompterScope prompts;
    // One chooser answer adds four files, and the two notices follow in this order: first the
    // missing focal length, then the images that lack other information.
    prompts->expect(chooser(wxT("Select calibration images"), files({tagged35, sensor, optical, none}, 2)));
    prompts->expect(notice(wxT("Information"), wxT("Some of the images you added have no focal length set.")));
    prompts->expect(notice(wxT("Warning"), wxT("Some (or all) of the images you just added lack information")));
    clickButton(*f.panel, MainFrame::ID_BUTTON_ADD);
  }
  ASSERT_EQ(f.grid->GetNumberRows(), 4);
  const wxString focal[] = {wxT("50.000"), wxT("60.000"), wxT("35.000"), wxT("-")};
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(cell(r, 1), focal[r]) << r;
    for (int c = 2; c < 8; ++c) EXPECT_EQ(cell(r, c), wxT("-"));
  }
  EXPECT_EQ(cell(0, 0), wxString::FromUTF8(tagged35));
  EXPECT_EQ(f.doc.profile[2].focalLength, 35.0f);
  // The records run parallel to the profile's entries, so adding photos has to extend both.
  EXPECT_EQ(f.doc.records.count, 4);
  EXPECT_TRUE(f.doc.modified);
  // Rows alone are enough for saving, consolidating and correcting; export and the test correction
  // need analysed entries.
  for (int id : {103, 104, 109, 113}) EXPECT_TRUE(enabled(id)) << id;
  EXPECT_FALSE(enabled(106));  // nothing analysed
  EXPECT_FALSE(enabled(112));
  EXPECT_TRUE(buttonEnabled(MainFrame::ID_BUTTON_ANALYZE));
  EXPECT_EQ(persistent().get("ad.dir"), wxString::FromUTF8(folder.path()));
  // Only the first of the chosen files is remembered.
  EXPECT_EQ(persistent().get("ad.deffile"), wxT("a35.jpg"));
  // Answered on the Targa filter: the JPEG filter is kept, the one that shows the stored name.
  EXPECT_EQ(persistent().getInt("ad.deffidx", -1), 5);

  // None with a focal length: only the first notice, beginning "The ".
  ScriptedPrompterScope prompts;
  // The same photo is given twice and both are added: a path already in the profile is not
  // refused, and the grid grows from four rows to six.
  prompts->expect(chooser(wxT("Select calibration images"), files({none, none})));
  prompts->expect(notice(wxT("Information"), wxT("The images you added have no focal length set.")));
  clickButton(*f.panel, MainFrame::ID_BUTTON_ADD);
  EXPECT_EQ(f.grid->GetNumberRows(), 6);
}

// Opening a pipe without a writer would block, and /dev/zero never ends, so a reader that opened
// these paths would hang the test. They still become rows, without a focal length.
TEST_F(MainFrameTest, PhotoPathsThatAreNotRegularFilesAreNotOpened) {
  ScratchFolder folder;
  const std::string fifo = folder / "pipe.jpg";
  ASSERT_TRUE(runTool("mkfifo " + fifo));
  MainFrame& f = open();
  ScriptedPrompterScope prompts;
  prompts->expect(chooser(wxT("Select calibration images"), files({fifo, folder.path(), "/dev/zero"})));
  prompts->expect(notice(wxT("Information"), wxT("The images you added")));
  clickButton(*f.panel, MainFrame::ID_BUTTON_ADD);
  ASSERT_EQ(f.grid->GetNumberRows(), 3);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(cell(r, 1), wxT("-"));
}

TEST_F(MainFrameTest, CellsSelectionAndButtons) {
  // Row 0 has neither a focal length nor an analysis; rows 1 and 2 have both. The states below
  // depend on this difference.
  MainFrame& f = openWith({{"/p/a.jpg", 0, false, 0}, {"/p/b.jpg", 24, true, -0.05}, {"/p/c.jpg", 35, true, 0.1}});
  EXPECT_FALSE(f.doc.modified);
  EXPECT_EQ(cell(0, 1), wxT("-"));
  EXPECT_EQ(cell(0, 3), wxT("-"));
  EXPECT_EQ(cell(1, 1), wxT("24.000"));
  EXPECT_EQ(cell(1, 2), wxT("1.0000"));
  EXPECT_EQ(cell(1, 3), wxT("-0.0500"));
  wxGridCellRenderer* renderer = f.grid->GetCellRenderer(1, 0);
  EXPECT_NE(dynamic_cast<MyFileNameRenderer*>(renderer), nullptr);
  // GetCellRenderer hands out a counted reference, which has to be given back.
  renderer->DecRef();

  // Two cells of one row are one row; a whole column selects every row.
  f.grid->SelectBlock(1, 1, 1, 1);
  // The last argument adds to the selection instead of replacing it, so row 1 now has two selected
  // blocks.
  f.grid->SelectBlock(1, 4, 1, 5, true);
  EXPECT_EQ(f.getSelectedRows(), std::vector<int>({1}));
  // Called directly after each selection made by code, so that the checks do not depend on when
  // the grid's own events arrive.
  f.refreshSelectionState();
  EXPECT_TRUE(buttonEnabled(MainFrame::ID_BUTTON_REMOVE));
  EXPECT_TRUE(buttonEnabled(MainFrame::ID_BUTTON_REPLACE));
  EXPECT_TRUE(buttonEnabled(MainFrame::ID_BUTTON_EDIT));
  EXPECT_TRUE(enabled(112));
  // Remove works on any number of rows, while Replace, Edit and the test correction need exactly
  // one.
  f.grid->SelectCol(6);
  EXPECT_EQ(f.getSelectedRows(), std::vector<int>({0, 1, 2}));
  f.refreshSelectionState();
  EXPECT_TRUE(buttonEnabled(MainFrame::ID_BUTTON_REMOVE));
  EXPECT_FALSE(buttonEnabled(MainFrame::ID_BUTTON_REPLACE));
  EXPECT_FALSE(buttonEnabled(MainFrame::ID_BUTTON_EDIT));
  EXPECT_FALSE(enabled(112));
  f.grid->ClearSelection();
  f.refreshSelectionState();
  EXPECT_FALSE(buttonEnabled(MainFrame::ID_BUTTON_REMOVE));
  EXPECT_EQ(f.getSelectedRows(), std::vector<int>());

  // One clicked cell, as the user clicks it: one row, and the buttons follow.
  f.Raise();
  pumpEvents();
  // The cell's rectangle is in the coordinates of the whole grid. It is turned into a position in
  // the scrolled window and then into screen coordinates, which the mouse tool expects.
  const wxRect rect = f.grid->CellToRect(0, 2);
  wxPoint centre = f.grid->GetGridWindow()->ClientToScreen(
      f.grid->CalcScrolledPosition(rect.GetPosition()) + wxPoint(rect.width / 2, rect.height / 2));
  ASSERT_TRUE(runTool("xdotool mousemove " + std::to_string(centre.x) + " " + std::to_string(centre.y) +
                      " click 1"));
  // The click comes from another process through the display server, so it has not arrived when
  // the tool returns.
  pumpUntil([&] { return !f.getSelectedRows().empty(); }, 3000);
  EXPECT_EQ(f.getSelectedRows(), std::vector<int>({0}));
  pumpEvents();
  EXPECT_TRUE(buttonEnabled(MainFrame::ID_BUTTON_REPLACE));
  EXPECT_FALSE(buttonEnabled(MainFrame::ID_BUTTON_EDIT));  // row 0 is not analysed
}

// Follows one grid through a series of clicks, so each expected order depends on the one before
// it.
TEST_F(MainFrameTest, LabelClicksSortTheRows) {
  MainFrame& f = openWith({{"/p/c.jpg", 50, true, 0.3}, {"/p/a.jpg", 24, true, 0.1}, {"/p/b.jpg", 50, true, 0.2}});
  // Row -1 means a column label, column -1 a row label, and both together the corner.
  auto click = [&](int row, int col) {
    wxGridEvent event(f.grid->GetId(), wxEVT_GRID_LABEL_LEFT_CLICK, f.grid, row, col);
    f.grid->GetEventHandler()->ProcessEvent(event);
  };
  // Joins the base names of the photos from top to bottom, so that a whole order can be compared
  // as one short string.
  auto photos = [&] {
    std::string s;
    for (int r = 0; r < f.grid->GetNumberRows(); ++r) s += wxFileName(cell(r, 0)).GetName().utf8_string();
    return s;
  };
  click(-1, 1);
  // Ascending by focal length: a has 24 and comes first; c and b both have 50 and keep their
  // order.
  EXPECT_EQ(photos(), "acb");
  click(-1, 1);
  EXPECT_EQ(photos(), "bca");  // equal keys swap
  click(-1, 1);
  EXPECT_EQ(photos(), "abc");  // ties by the row before this sort
  click(-1, 0);
  EXPECT_EQ(photos(), "abc");  // another column starts ascending
  click(-1, 0);
  EXPECT_EQ(photos(), "cba");
  click(-1, -1);  // the corner
  click(1, -1);   // a row label
  // Neither the corner nor a row label sorts anything.
  EXPECT_EQ(photos(), "cba");
  // The other cells move with the photo: a is now the last row and still has 24 mm.
  EXPECT_EQ(cell(2, 1), wxT("24.000"));
  // Sorting is a matter of display and does not count as a change to save.
  EXPECT_FALSE(f.doc.modified);
}

// The prompts queued for each command show what it is expected to ask; a scope with none stands
// for a command that asks nothing.
TEST_F(MainFrameTest, NewAndOpenAskBeforeDiscarding) {
  ScratchFolder folder;
  const std::string good = folder / "good.qllens";
  // Made with the program's own writer, so the file is one that Open accepts.
  ASSERT_FALSE(QUtils::saveDistortionProfile(good.c_str(), profileOf({{"/p/x.jpg", 35, true, 0.01},
                                                                     {"/p/y.jpg", 50, true, 0.02}}))
                   .isError());
  const std::string bad = folder / "bad.qllens";
  ScratchFolder::writeFile(bad, "not a lens file\n");
  MainFrame& f = open();
  {
    // Unmodified: nothing asked.
    ScriptedPrompterScope prompts;
    menu(MainFrame::ID_NEW_PROFILE);
    prompts->expect(chooser(wxT("Open lens file"), files({good})));
    menu(MainFrame::ID_OPEN_PROFILE);
  }
  ASSERT_EQ(f.grid->GetNumberRows(), 2);
  EXPECT_EQ(f.doc.fileName, good);
  EXPECT_FALSE(f.doc.modified);
  EXPECT_EQ(persistent().get("mfopen.dir"), wxString::FromUTF8(folder.path()));
  EXPECT_EQ(persistent().get("mfopen.deffile"), wxT("good.qllens"));
  {
    // A failed open changes nothing.
    ScriptedPrompterScope prompts;
    prompts->expect(chooser(wxT("Open lens file"), files({bad})));
    prompts->message(wxT("Error loading lens profile"), wxString(), wxOK);
    menu(MainFrame::ID_OPEN_PROFILE);
  }
  EXPECT_EQ(f.grid->GetNumberRows(), 2);
  EXPECT_EQ(f.doc.fileName, good);

  // Modified: Yes with no file name opens the save chooser; giving up there cancels New.
  f.doc.fileName.clear();
  f.setModified(true);
  {
    ScriptedPrompterScope prompts;
    prompts->message(wxT("Question"),
                     wxT("The current lens profile has unsaved modifications.\nSave them before proceeding?"), wxYES);
    prompts->expect(chooser(wxT("Save lens file as"), FileAnswer{}));
    menu(MainFrame::ID_NEW_PROFILE);
  }
  EXPECT_EQ(f.grid->GetNumberRows(), 2);
  {
    // Cancel stops Open before its chooser, so no chooser is queued for it. The profile is still
    // modified, which is why New asks again; No then discards it.
    ScriptedPrompterScope prompts;
    prompts->message(wxT("Question"), wxString(), wxCANCEL);
    menu(MainFrame::ID_OPEN_PROFILE);
    prompts->message(wxT("Question"), wxString(), wxNO);
    menu(MainFrame::ID_NEW_PROFILE);
  }
  EXPECT_EQ(f.grid->GetNumberRows(), 0);
  EXPECT_FALSE(f.doc.modified);
  for (int id : {103, 104, 106}) EXPECT_FALSE(enabled(id)) << id;
  // Modified but empty: nothing asked.
  f.setModified(true);
  ScriptedPrompterScope prompts;
  menu(MainFrame::ID_NEW_PROFILE);
}

TEST_F(MainFrameTest, SaveAndSaveAs) {
  ScratchFolder folder;
  const std::string existing = folder / "old.qllens";
  ScratchFolder::writeFile(existing, "old");
  // The document starts with a profile but no file name.
  MainFrame& f = openWith({{"/p/x.jpg", 35, true, 0.01}});
  f.setModified(true);
  {
    // No asks again, Cancel gives up.
    ScriptedPrompterScope prompts;
    const wxString question = wxT("\"old.qllens\" already exists in \"") + wxString::FromUTF8(folder.path()) +
                              wxT("\".\nDo you want to overwrite its contents ?");
    // After No the chooser opens again, so the script needs a second answer for it; Cancel at the
    // second question ends the command without another chooser.
    prompts->expect(chooser(wxT("Save lens file as"), files({existing})));
    prompts->message(wxT("File already exists"), question, wxNO);
    prompts->expect(chooser(wxT("Save lens file as"), files({existing})));
    prompts->message(wxT("File already exists"), question, wxCANCEL);
    menu(MainFrame::ID_SAVE_PROFILE_AS);
  }
  EXPECT_EQ(ScratchFolder::readFile(existing), "old");
  EXPECT_TRUE(f.doc.modified);
  {
    ScriptedPrompterScope prompts;
    prompts->expect(chooser(wxT("Save lens file as"), files({existing})));
    prompts->message(wxT("File already exists"), wxString(), wxYES);
    menu(MainFrame::ID_SAVE_PROFILE_AS);
  }
  DistortionProfile back;
  // Reading the file back proves that it was really replaced, as the old content was not a lens
  // file.
  ASSERT_FALSE(QUtils::loadDistortionProfile(existing.c_str(), back).isError());
  EXPECT_EQ(back.count, 1);
  EXPECT_EQ(f.doc.fileName, existing);
  EXPECT_FALSE(f.doc.modified);
  // Save is disabled once there is nothing to save.
  EXPECT_FALSE(enabled(103));
  EXPECT_EQ(persistent().get("mfsave.dir"), wxString::FromUTF8(folder.path()));
  EXPECT_EQ(persistent().get("mfsave.deffile"), wxT("old.qllens"));

  // A name typed without an extension is saved with the filter's, and asked about as that file; with
  // all files shown, or with another extension, it is kept as typed.
  f.setModified(true);
  {
    ScriptedPrompterScope prompts;
    // Typing "old" means old.qllens, which exists, so the question must come although no file
    // named "old" is there.
    prompts->expect(chooser(wxT("Save lens file as"), files({folder / "old"})));
    prompts->message(wxT("File already exists"), wxString(), wxNO);
    prompts->expect(chooser(wxT("Save lens file as"), files({folder / "mylens"})));
    menu(MainFrame::ID_SAVE_PROFILE_AS);
  }
  EXPECT_EQ(f.doc.fileName, folder / "mylens.qllens");
  EXPECT_TRUE(std::filesystem::exists(folder / "mylens.qllens"));
  EXPECT_EQ(persistent().get("mfsave.deffile"), wxT("mylens.qllens"));
  // The first case shows all files (filter 1) and keeps "plain" without an extension; the second
  // uses the lens filter but keeps the extension that was typed.
  for (const auto& [typed, filter, saved] : {std::tuple{"plain", 1, "plain"}, std::tuple{"lens.txt", 0, "lens.txt"}}) {
    f.setModified(true);
    ScriptedPrompterScope prompts;
    prompts->expect(chooser(wxT("Save lens file as"), files({folder / typed}, filter)));
    menu(MainFrame::ID_SAVE_PROFILE_AS);
    EXPECT_EQ(f.doc.fileName, folder / saved);
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "plain.qllens"));

  // A failed write keeps the file name and the flag.
  f.doc.fileName = folder / "missing/folder/x.qllens";
  f.setModified(true);
  {
    ScriptedPrompterScope prompts;
    prompts->message(wxT("Error while saving the profile"), wxString(), wxOK);
    menu(MainFrame::ID_SAVE_PROFILE);
  }
  EXPECT_EQ(f.doc.fileName, folder / "missing/folder/x.qllens");
  EXPECT_TRUE(f.doc.modified);
}

// Yes to the warning only lets the save go on; writing an empty profile then fails with its own
// error. A file name is set first so that no chooser comes between the two messages.
TEST_F(MainFrameTest, SavingAnEmptyProfile) {
  ScratchFolder folder;
  MainFrame& f = open();
  f.doc.fileName = folder / "empty.qllens";
  ScriptedPrompterScope prompts;
  prompts->message(wxT("Warning: problems with profile"),
                   wxT("The profile is empty\nDo you still want to save this profile as is?"), wxYES);
  prompts->message(wxT("Error while saving the profile"), wxString(), wxOK);
  EXPECT_FALSE(f.saveProfile(false));
}

// Works the importer: selects the first lens and presses OK.
void importFirstLens(wxDialog& d) {
  // The list lies one level below the dialog's direct children, so two nested loops reach it.
  wxListBox* list = nullptr;
  for (wxWindow* w : d.GetChildren())
    for (wxWindow* inner : w->GetChildren())
      if (auto* l = dynamic_cast<wxListBox*>(inner)) list = l;
  ASSERT_NE(list, nullptr);
  list->SetSelection(0);
  // Setting the selection by code sends no event, so the importer is told about the row by hand
  // before OK.
  wxCommandEvent event(wxEVT_LISTBOX, list->GetId());
  event.SetEventObject(list);
  event.SetInt(0);
  list->ProcessWindowEvent(event);
  clickButton(d, wxID_OK);
}

// An imported profile is a new document: modified, with no file name, so that Save asks for one
// and never writes over the file opened before; the title names the file Save writes, or none.
// Import over a modified profile asks the question Open asks.
TEST_F(MainFrameTest, ImportIsANewDocumentAndAsksBeforeDiscarding) {
  ScratchFolder folder;
  const std::string db = folder / "db.xml";
  ScratchFolder::writeFile(db,
                           "<lensdatabase>\n  <lens><maker>Acme</maker><model>Zoom</model><calibration>\n"
                           "    <distortion model=\"poly5\" focal=\"18\" k1=\"-0.01\" k2=\"0.002\"/>\n"
                           "    <distortion model=\"poly5\" focal=\"55\" k1=\"0.004\"/>\n"
                           "  </calibration></lens>\n</lensdatabase>\n");
  const std::string calibrated = folder / "calibrated.qllens";
  ASSERT_FALSE(QUtils::saveDistortionProfile(calibrated.c_str(), profileOf({{"/p/x.jpg", 35, true, 0.01}})).isError());
  // The file's bytes are kept so that the later saves can be shown to leave it alone.
  const std::string before = ScratchFolder::readFile(calibrated);
  MainFrame& f = open();
  EXPECT_EQ(f.GetTitle(), kTitle);
  {
    ScriptedPrompterScope prompts;
    prompts->expect(chooser(wxT("Open lens file"), files({calibrated})));
    menu(MainFrame::ID_OPEN_PROFILE);
  }
  EXPECT_EQ(f.GetTitle(), kTitle + wxT(" - ") + wxString::FromUTF8(calibrated));

  // Unmodified: nothing asked; the import replaces the profile and drops the file name.
  {
    ScriptedPrompterScope prompts;
    // The chooser gives the file and the importer then asks for the lens, so the prompts are
    // queued in that order.
    prompts->expect(chooser(wxT("Select file to import"), files({db})));
    prompts->modal(wxT("Lensfun file importer"), importFirstLens);
    menu(MainFrame::ID_IMPORT_PROFILE);
  }
  ASSERT_EQ(f.grid->GetNumberRows(), 2);
  EXPECT_EQ(cell(0, 1), wxT("18.000"));
  // The analysis records are replaced together with the profile; records of the calibrated
  // profile's single row must not stay behind.
  EXPECT_EQ(f.doc.records.count, 2);
  EXPECT_TRUE(f.doc.modified);
  EXPECT_EQ(f.doc.fileName, "");
  EXPECT_EQ(f.GetTitle(), kTitle);
  EXPECT_TRUE(enabled(103));
  EXPECT_TRUE(enabled(104));
  EXPECT_TRUE(enabled(106));  // every entry analysed

  // Save asks for a name, as Save As does; giving up there writes nothing.
  {
    ScriptedPrompterScope prompts;
    prompts->expect(chooser(wxT("Save lens file as"), FileAnswer{}));
    menu(MainFrame::ID_SAVE_PROFILE);
  }
  EXPECT_EQ(ScratchFolder::readFile(calibrated), before);
  EXPECT_TRUE(f.doc.modified);
  // The file opened before is asked about as any existing file: No, then a new name.
  {
    ScriptedPrompterScope prompts;
    // Two chooser answers: No at the question about the existing file leads back to the chooser,
    // where the new name is given.
    prompts->expect(chooser(wxT("Save lens file as"), files({calibrated})));
    prompts->message(wxT("File already exists"), wxString(), wxNO);
    prompts->expect(chooser(wxT("Save lens file as"), files({folder / "imported.qllens"})));
    menu(MainFrame::ID_SAVE_PROFILE);
  }
  EXPECT_EQ(ScratchFolder::readFile(calibrated), before);
  DistortionProfile saved;
  ASSERT_FALSE(QUtils::loadDistortionProfile((folder / "imported.qllens").c_str(), saved).isError());
  EXPECT_EQ(saved.count, 2);
  EXPECT_EQ(f.doc.fileName, folder / "imported.qllens");
  EXPECT_EQ(f.GetTitle(), kTitle + wxT(" - ") + wxString::FromUTF8(folder / "imported.qllens"));
  EXPECT_FALSE(f.doc.modified);

  // Modified: the discard question first. Cancel stops before the file chooser; Yes saves to the
  // profile's own file, then imports.
  f.setModified(true);
  {
    ScriptedPrompterScope prompts;
    prompts->message(wxT("Question"),
                     wxT("The current lens profile has unsaved modifications.\nSave them before proceeding?"), wxCANCEL);
    menu(MainFrame::ID_IMPORT_PROFILE);
  }
  EXPECT_TRUE(f.doc.modified);
  EXPECT_EQ(f.doc.fileName, folder / "imported.qllens");
  // Changed only in memory. If the file later holds 20 mm and the document 18 mm, the save
  // happened before the import replaced the profile.
  f.doc.profile[0].focalLength = 20.0f;
  {
    ScriptedPrompterScope prompts;
    prompts->message(wxT("Question"), wxString(), wxYES);
    prompts->expect(chooser(wxT("Select file to import"), files({db})));
    prompts->modal(wxT("Lensfun file importer"), importFirstLens);
    menu(MainFrame::ID_IMPORT_PROFILE);
  }
  ASSERT_FALSE(QUtils::loadDistortionProfile((folder / "imported.qllens").c_str(), saved).isError());
  EXPECT_EQ(saved[0].focalLength, 20.0f);
  EXPECT_EQ(f.doc.profile[0].focalLength, 18.0f);
  EXPECT_EQ(f.doc.fileName, "");
  EXPECT_TRUE(f.doc.modified);
  // No discards the changes; New and a failed import keep the title to the file Save writes.
  {
    ScriptedPrompterScope prompts;
    // No allows the import to go on, but cancelling the importer leaves the profile as it was,
    // still modified. The changes are lost only when an import succeeds.
    prompts->message(wxT("Question"), wxString(), wxNO);
    prompts->expect(chooser(wxT("Select file to import"), files({db})));
    prompts->modal(wxT("Lensfun file importer"), [](wxDialog& d) { clickButton(d, wxID_CANCEL); });
    menu(MainFrame::ID_IMPORT_PROFILE);
  }
  EXPECT_TRUE(f.doc.modified);
  EXPECT_EQ(f.GetTitle(), kTitle);
  // Cleared so that Open below does not ask its question.
  f.setModified(false);
  {
    ScriptedPrompterScope prompts;
    prompts->expect(chooser(wxT("Open lens file"), files({calibrated})));
    menu(MainFrame::ID_OPEN_PROFILE);
    menu(MainFrame::ID_NEW_PROFILE);
  }
  EXPECT_EQ(f.GetTitle(), kTitle);
}

// Export: a name typed without an extension is written as .xml; an existing .xml file of that name
// is asked about first (the chooser asked about the name as typed).
TEST_F(MainFrameTest, ExportWritesTheNameWithItsExtension) {
  ScratchFolder folder;
  openWith({{"/p/x.jpg", 35, true, -0.01}});
  // Runs inside the exporter dialog. Only the maker, the model and the crop factor are filled in;
  // the other fields keep the values they start with.
  auto exportAs = [&](wxDialog& d) {
    std::vector<wxTextCtrl*> fields;
    // A std::function, because the search calls itself for the children of each window and a plain
    // lambda has no name to call.
    std::function<void(wxWindow*)> collect = [&](wxWindow* w) {
      for (wxWindow* c : w->GetChildren()) {
        if (auto* t = dynamic_cast<wxTextCtrl*>(c)) fields.push_back(t);
        collect(c);
      }
    };
    collect(&d);
    ASSERT_EQ(fields.size(), 7u);
    fields[0]->SetValue(wxT("Acme"));
    fields[1]->SetValue(wxT("Zoom"));
    fields[5]->SetValue(wxT("1.5"));
    clickButton(d, wxID_OK);
  };
  {
    ScriptedPrompterScope prompts;
    prompts->expect(chooser(wxT("Save lens file as"), files({folder / "lens"})));
    prompts->modal(wxT("Lensfun file exporter"), exportAs);
    menu(MainFrame::ID_EXPORT_PROFILE);
  }
  // The file is written only under the name with the extension.
  EXPECT_FALSE(std::filesystem::exists(folder / "lens"));
  const std::string written = ScratchFolder::readFile(folder / "lens.xml");
  EXPECT_NE(written.find("<maker>Acme</maker>"), std::string::npos) << written;
  ScratchFolder::writeFile(folder / "lens.xml", "old");
  {
    ScriptedPrompterScope prompts;
    // After No the script has neither a second chooser nor an exporter dialog: the command ends at
    // the question, unlike Save As, which returns to its chooser.
    prompts->expect(chooser(wxT("Save lens file as"), files({folder / "lens"})));
    prompts->message(wxT("File already exists"), wxString(), wxNO);
    menu(MainFrame::ID_EXPORT_PROFILE);
  }
  EXPECT_EQ(ScratchFolder::readFile(folder / "lens.xml"), "old");
}

// A file without a calibrated lens, or one the XML reader cannot parse (said with the reader's
// reason and line), changes nothing.
TEST_F(MainFrameTest, ImportOfAFileWithoutALensChangesNothing) {
  ScratchFolder folder;
  // One file is well-formed but has no lens, the other closes a tag with the wrong name on its
  // third line, and the message names that line.
  const struct {
    const char* name;
    const char* bytes;
    const wchar_t* said;
  } cases[] = {
      {"empty.xml", "<lensdatabase>\n  <mount><name>Acme</name></mount>\n</lensdatabase>\n",
       L"No lens with a distortion calibration was found in this file."},
      {"broken.xml", "<lensdatabase>\n  <lens><maker>Acme</maker>\n  <model>Zoom</maker>\n</lens></lensdatabase>\n",
       L"This file is not well-formed XML (line 3): Closing tag (</maker>) at byte 63 doesn't match last opening tag "
       L"(<model>)"},
  };
  MainFrame& f = openWith({{"/p/x.jpg", 35, true, 0.1}, {"/p/y.jpg", 50, true, 0.2}});
  // Gives the document a name without writing a file, so that a dropped file name would be
  // noticed.
  f.setFileName(folder / "mine.qllens");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder::writeFile(folder / c.name, c.bytes);
    ScriptedPrompterScope prompts;
    prompts->expect(chooser(wxT("Select file to import"), files({folder / c.name})));
    // The message follows the chooser directly; the importer dialog is not shown for such a file.
    prompts->message(wxT("Error"), c.said, wxOK);
    menu(MainFrame::ID_IMPORT_PROFILE);
    ASSERT_EQ(f.grid->GetNumberRows(), 2);
    EXPECT_EQ(f.doc.profile.count, 2);
    EXPECT_STREQ(f.doc.profile[1].photoFile, "/p/y.jpg");
    EXPECT_EQ(f.doc.records.count, 2);
    EXPECT_FALSE(f.doc.modified);
    EXPECT_EQ(f.doc.fileName, folder / "mine.qllens");
  }
}

TEST_F(MainFrameTest, RemoveReplaceAndConsolidate) {
  ScratchFolder folder;
  // Empty when the tools are missing; then only the replacement step is left out and the rest of
  // the test still runs.
  const std::string optical = photo(folder, "optical.jpg", "-FocalLength=28");
  MainFrame& f = openWith({{"/p/a.jpg", 35, true, 0.1}, {"/p/b.jpg", 35, true, 0.3}, {"/p/c.jpg", 50, true, 0.5}});
  {
    // Two rows selected: Replace only refreshes.
    ScriptedPrompterScope prompts;
    f.grid->SelectRow(0);
    f.grid->SelectRow(2, true);
    // The handler is called directly, as a click on the button depends on whether it is enabled.
    // With two rows selected it opens no chooser and only brings the buttons up to date.
    wxCommandEvent click(wxEVT_BUTTON, MainFrame::ID_BUTTON_REPLACE);
    f.onReplacePhoto(click);
    EXPECT_FALSE(buttonEnabled(MainFrame::ID_BUTTON_REPLACE));
    EXPECT_EQ(f.grid->GetNumberRows(), 3);
    f.grid->ClearSelection();
  }
  {
    ScriptedPrompterScope prompts;
    prompts->expect(notice(wxT("Information"), wxT("Profile consolidated")));
    menu(MainFrame::ID_CONSOLIDATE);
  }
  ASSERT_EQ(f.grid->GetNumberRows(), 2);
  // The two 35 mm rows have become one whose k1 is the mean of 0.1 and 0.3. The single 50 mm row
  // is kept as the second row.
  EXPECT_EQ(cell(0, 3), wxT("0.2000"));
  EXPECT_EQ(cell(1, 1), wxT("50.000"));
  EXPECT_TRUE(f.doc.modified);
  {
    ScriptedPrompterScope prompts;
    // After the merge no two focal lengths are equal, so the same command has nothing left to do.
    prompts->expect(notice(wxT("Warning"), wxT("Nothing to consolidate")));
    menu(MainFrame::ID_CONSOLIDATE);
  }
  if (!optical.empty()) {
    // Replacing the one selected row: a fresh entry for the new photo, and its notice.
    f.grid->SelectRow(1);
    f.refreshSelectionState();
    ScriptedPrompterScope prompts;
    prompts->expect(chooser(wxT("Select calibration images"), files({optical})));
    prompts->expect(notice(wxT("Warning"), wxT("Warning: The file you just added has no information")));
    clickButton(*f.panel, MainFrame::ID_BUTTON_REPLACE);
    EXPECT_EQ(cell(1, 0), wxString::FromUTF8(optical));
    EXPECT_EQ(cell(1, 1), wxT("28.000"));
    // The old 50 mm row was analysed; the replacement is not, and the old parameters must not be
    // shown for the new photo.
    EXPECT_EQ(cell(1, 2), wxT("-"));
    f.grid->ClearSelection();
  }
  // Removing every row clears the flag and the save commands.
  f.grid->SelectAll();
  f.refreshSelectionState();
  clickButton(*f.panel, MainFrame::ID_BUTTON_REMOVE);
  EXPECT_EQ(f.grid->GetNumberRows(), 0);
  EXPECT_EQ(f.doc.count(), 0);
  // The replacement or the merge had set the flag; with no rows left there is nothing worth
  // saving.
  EXPECT_FALSE(f.doc.modified);
  for (int id : {103, 104, 106}) EXPECT_FALSE(enabled(id)) << id;
  EXPECT_FALSE(buttonEnabled(MainFrame::ID_BUTTON_REMOVE));

  // Rows without an analysis get another message than analysed rows that have no equal focal
  // lengths.
  f.setProfile(profileOf({{"/p/a.jpg", 35, false, 0}}));
  ScriptedPrompterScope prompts;
  prompts->message(wxT("Error"), wxT("Nothing to consolidate (process the files first?)"), wxOK);
  menu(MainFrame::ID_CONSOLIDATE);
}

TEST_F(MainFrameTest, CloseStoresThePreferencesFirst) {
  // The test's own home folder was set before it started, so this file can only come from this
  // test.
  const std::string prefsFile = std::string(getenv("HOME")) + "/.gridcal";
  MainFrame& f = openWith({{"/p/x.jpg", 35, true, 0.01}});
  // Changes one preference, so that the stored value can be told from the 0 set in SetUp.
  f.GetMenuBar()->Check(MainFrame::ID_DETECTION_DETAILS, true);
  f.setModified(true);
  {
    ScriptedPrompterScope prompts;
    // Cancel keeps the window open, yet the file is read right afterwards: the preferences must be
    // written before the question is asked.
    prompts->message(wxT("Question"), wxT("Do you want to save the lens profile?"), wxCANCEL);
    EXPECT_FALSE(closeFrame());
  }
  ASSERT_NE(frame, nullptr);
  const std::string text = readFile(prefsFile);
  for (const char* key : {"mf.w = ", "mf.h = ", "mf.posx = ", "mf.posy = ", "options.debug_grids = 1",
                          "et.maxPerspDiff = ", "et.maxAxial90AngleDev = ", "et.maxInterCentralDist = ",
                          "et.maxImageRotationAngle = "})
    EXPECT_NE(text.find(key), std::string::npos) << key;
  // The stored width is the frame's actual width, not a default.
  EXPECT_NE(text.find("mf.w = " + std::to_string(f.GetSize().x)), std::string::npos);

  // Yes with a failed save keeps the window and the changes.
  ScratchFolder folder;
  f.doc.fileName = folder / "missing/x.qllens";
  {
    ScriptedPrompterScope prompts;
    prompts->message(wxT("Question"), wxString(), wxYES);
    prompts->message(wxT("Error while saving the profile"), wxString(), wxOK);
    EXPECT_FALSE(closeFrame());
  }
  // The refused closes left the same frame alive, so the pointer and the reference are still
  // valid.
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->doc.modified);
  {
    // Yes with a good save closes.
    f.doc.fileName = folder / "x.qllens";
    ScriptedPrompterScope prompts;
    prompts->message(wxT("Question"), wxString(), wxYES);
    EXPECT_TRUE(closeFrame());
  }
  EXPECT_TRUE(std::filesystem::exists(folder / "x.qllens"));
  // An unmodified profile closes unasked.
  open();
  ScriptedPrompterScope prompts;
  EXPECT_TRUE(closeFrame());
}

// Calls the start function with argument lists instead of running the program, and checks either
// the one error message or the frame it returns.
TEST_F(MainFrameTest, StartUpFromTheCommandLine) {
  ScratchFolder folder;
  const std::string a = folder / "a.qllens", b = folder / "b.qllens";
  ASSERT_FALSE(QUtils::saveDistortionProfile(a.c_str(), profileOf({{"/p/a1.jpg", 35, true, 0.1}})).isError());
  // This profile has two rows and the other one, so the row count shows which file was loaded.
  ASSERT_FALSE(QUtils::saveDistortionProfile(
                   b.c_str(), profileOf({{"/p/b1.jpg", 24, true, 0.2}, {"/p/b2.jpg", 50, false, 0}}))
                   .isError());
  const std::string missing = folder / "missing.qllens";
  struct Case {
    std::vector<const char*> args;
    wxString error;  // empty: the frame opens
  };
  // The switch is case-sensitive, so -LOAD is refused as unknown even though a file name follows
  // it.
  const Case cases[] = {
      {{"gridcal", "-debug"},
       wxT("Unrecognized argument: `-debug'\n\nUsage: ") + wxString::FromUTF8(kGridcalUsage)},
      {{"gridcal", "-LOAD", a.c_str()},
       wxT("Unrecognized argument: `-LOAD'\n\nUsage: ") + wxString::FromUTF8(kGridcalUsage)},
      {{"gridcal", "-load"}, wxT("-load switch given without a file name to load!")},
      {{"gridcal", "-load", missing.c_str()}, wxString()},  // "Error: " and the reader's text
  };
  // Frames of earlier tests may still be waiting for deletion; they have to be gone before the
  // windows are counted.
  pumpEvents();
  const size_t windows = wxTopLevelWindows.GetCount();
  for (const Case& c : cases) {
    // The start-up profile is global, so what one case loaded must not reach the next.
    startupProfile() = StartupProfile();
    ScriptedPrompterScope prompts;
    prompts->message(wxT("Error"), c.error, wxOK);
    EXPECT_EQ(startGridcal(static_cast<int>(c.args.size()), c.args.data()), nullptr) << c.args[1];
    // A failed start must not leave a window behind.
    EXPECT_EQ(wxTopLevelWindows.GetCount(), windows);
  }
  startupProfile() = StartupProfile();
  // With the switch given twice, the last file wins: two rows, the first with 24 mm.
  const char* twice[] = {"gridcal", "-load", a.c_str(), "-load", b.c_str()};
  frame = startGridcal(5, twice);
  ASSERT_NE(frame, nullptr);
  EXPECT_TRUE(frame->IsShown());
  EXPECT_EQ(frame->GetTitle(), kTitle);
  ASSERT_EQ(frame->grid->GetNumberRows(), 2);
  EXPECT_EQ(cell(0, 1), wxT("24.000"));
  EXPECT_FALSE(frame->doc.modified);
  // The profile is loaded but its path is not taken as the document's file name, so the title
  // stays plain and Save cannot write over the file unasked.
  EXPECT_TRUE(frame->doc.fileName.empty());
  EXPECT_TRUE(enabled(113));
  // The first Save asks for a file name.
  ScriptedPrompterScope prompts;
  // No ends Save at the warning, so no chooser is queued; Yes goes on to the chooser, which is
  // then given up.
  prompts->message(wxT("Warning: problems with profile"), wxString(), wxNO);
  menu(MainFrame::ID_SAVE_PROFILE);
  prompts->message(wxT("Warning: problems with profile"), wxString(), wxYES);
  prompts->expect(chooser(wxT("Save lens file as"), FileAnswer{}));
  menu(MainFrame::ID_SAVE_PROFILE);
}

TEST_F(MainFrameTest, AboutAndHelp) {
  open();
  {
    ScriptedPrompterScope prompts;
    prompts->message(wxT("About Gridcal"), wxString::FromUTF8(aboutText(__DATE__)), wxOK);
    menu(MainFrame::ID_ABOUT);
    ScriptedPrompt url{ScriptedPrompt::Url, wxString::FromUTF8(kGridcalHelpUrl), wxString()};
    prompts->expect(url);
    menu(MainFrame::ID_HELP);
    // An opener that cannot start, or that ends without a browser: the address in a message box.
    const wxString noBrowser = wxT("No web browser could be started to show the help page.\nYou can read it at\n\n") +
                               wxString::FromUTF8(kGridcalHelpUrl);
    // Both failures must lead to the same message with the address, so that the user can still
    // read the page.
    for (int failure : {1, 2}) {
      url.answer = failure;
      prompts->expect(url);
      prompts->message(wxT("Error"), noBrowser, wxOK);
      menu(MainFrame::ID_HELP);
    }
  }
  // The real seam: an opener that is missing, and one that finds no browser (as xdg-open ends
  // then, with status 3), are both told.
  {
    // The stub uses only commands built into the shell, because the search path holds nothing but
    // its folder while it runs.
    ScratchFolder bin;
    ScratchFolder::writeFile(bin / "xdg-open", "#!/bin/sh\necho 'xdg-open: no method available' >&2\nexit 3\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    for (const std::string& path : {std::string("/nonexistent"), bin.path()}) {
      SCOPED_TRACE(path);
      EnvGuard searched("PATH", path.c_str());
      // Shared with the callback, which may still be held after this pass of the loop has ended.
      auto failures = std::make_shared<int>(0);
      std::unique_ptr<Prompter> real = makeWidgetPrompter();
      // A failure can be told in two ways: at once by the return value, or later by the callback.
      // Both are counted in the same number.
      if (!real->openUrl(wxString::FromUTF8(kGridcalHelpUrl), [failures] { ++*failures; })) ++*failures;
      EXPECT_TRUE(pumpUntil([&] { return *failures > 0; }, 10000));
      pumpEvents();
      // Pumping once more gives a second report the chance to arrive; one failure must be told
      // once only.
      EXPECT_EQ(*failures, 1);
    }
  }
  // The real seam hands the address to the desktop's opener, which honours BROWSER.
  if (!std::filesystem::exists("/usr/bin/xdg-open")) GTEST_SKIP() << "xdg-open missing";
  ScratchFolder folder;
  const std::string script = folder / "browser.sh", seen = folder / "seen.txt";
  // Writes under a temporary name and renames it, so that the file is complete as soon as it
  // exists.
  ScratchFolder::writeFile(script, "#!/bin/sh\necho \"$1\" >" + seen + ".tmp && mv " + seen + ".tmp " + seen + "\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  EnvGuard browser("BROWSER", script.c_str());
  // When a desktop is named here, xdg-open may use that desktop's own opener instead of the
  // BROWSER script.
  EnvGuard desktop("XDG_CURRENT_DESKTOP", nullptr);
  menu(MainFrame::ID_HELP);
  // The opener and the script run as separate processes, so the test waits for the file. If it
  // does not come in time, the comparison below fails.
  pumpUntil([&] { return std::filesystem::exists(seen); }, 10000);
  EXPECT_EQ(ScratchFolder::readFile(seen), std::string(kGridcalHelpUrl) + "\n");
}

}  // namespace

int main(int argc, char** argv) { return runGuiTests(argc, argv); }
