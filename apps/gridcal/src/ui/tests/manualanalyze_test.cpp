// ctest-labels: display;gridcal
// The manual analysis dialog and its panel, worked through their buttons, keys and the mouse.
#include <gtest/gtest.h>


#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <wx/button.h>
#include <wx/uiaction.h>

#include "app/manual/edgetools.h"
#include "guiharness.h"
#include "persist/persistent.h"
#include "qutils/image/color8bit.h"
#include "qutils/image/loaders.h"
#include "scriptedprompter.h"
#include "ui/manualanalyzedlg.h"
#include "ui/manualanalyzepanel.h"
#include "ui/windowsize.h"

namespace {

// Scripted modal prompts are matched by exact title, so this string must equal the dialog's title
// to the letter.
const wxString kTitle = wxT("Manual Analysis...");

// The name is not made unique: each photo overwrites the one before, so a dialog has to load its
// photo before the next makePhoto call.
std::string tempFile(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/" + name;
}

// A grey photo of w x h, dark where x >= darkX and y >= darkY: a horizontal and a vertical edge.
std::string makePhoto(int w, int h, int darkX, int darkY) {
  const std::string file = tempFile("photo.png");
  std::ostringstream command;
  // The rectangle runs from (darkX, darkY) to the lower right corner. For 800, 600, 400, 300 the
  // lower right quarter is dark, which gives a horizontal edge along y = 300 for x from 400 and a
  // vertical one along x = 400 for y from 300.
  command << "convert -size " << w << "x" << h << " xc:'#E0E0E0' -fill '#202020' -draw 'rectangle " << darkX << ","
          << darkY << " " << w << "," << h << "' " << file;
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns a string.
  EXPECT_EQ(std::system(command.str().c_str()), 0) << command.str();
  return file;
}

CalibrationEntry entryFor(const std::string& file) {
  CalibrationEntry entry;
  // Bounded by the size of the field: a longer path is cut off, not written past the end.
  std::snprintf(entry.photoFile, sizeof entry.photoFile, "%s", file.c_str());
  entry.focalLength = 50.0f;
  return entry;
}

// A stroke through the selector logic between two photo points.
bool stroke(ManualAnalyzeImagePanel& panel, Point2f from, Point2f to) {
  // Works on the model without mouse events. Points are given in photo pixels and mapped by
  // toPanel, so a test does not depend on the zoom; callers first wait until displayWidth is above
  // 0. The release is tried only when the press was accepted, and false means that either was
  // refused.
  SelectorStroke s;
  return s.press(panel.model, panel.model.toPanel(from)) && s.release(panel.model, panel.model.toPanel(to));
}

// The dialog marks a tool by the weight of its button's font. The id must exist in the dialog, as
// the result of FindWindow is used unchecked.
bool isBold(wxWindow& dlg, int id) { return dlg.FindWindow(id)->GetFont().GetWeight() == wxFONTWEIGHT_BOLD; }

TEST(ManualAnalyzeDlg, AnUnreadablePhotoShowsTheErrorAndNoDialog) {
  ScriptedPrompterScope prompts;
  // An empty text matches any, so only the caption is checked here. The box must come while the
  // dialog is constructed or deleted, since nothing else in this test prompts.
  prompts->message(wxT("Error while loading image"), wxString(), wxOK);
  CalibrationEntry entry = entryFor(tempFile("missing.png"));
  const CalibrationEntry before = entry;
  auto* dlg = new ManualAnalyzeDlg(nullptr, &entry, ManualAnalysisRecord());
  EXPECT_FALSE(dlg->isLoaded());
  delete dlg;
  pumpEvents();
  EXPECT_EQ(entry.flags, before.flags);
  EXPECT_EQ(entry.params.k1, before.params.k1);
}

TEST(ManualAnalyzeDlg, WorkingSizes) {
  // The cases pin a fit into 1600 x 1200 that keeps the proportions: 4000 x 3000 shrinks by 0.4,
  // 1000 x 2000 is bound by its height and shrinks by 0.6 to 600 x 1200, and a photo of exactly
  // that size stays as it is.
  const struct {
    int w, h, ww, wh;
  } cases[] = {{4000, 3000, 1600, 1200}, {1000, 2000, 600, 1200}, {1600, 1200, 1600, 1200}};
  for (const auto& c : cases) {
    CalibrationEntry entry = entryFor(makePhoto(c.w, c.h, c.w / 2, c.h / 2));
    auto* dlg = new ManualAnalyzeDlg(nullptr, &entry, ManualAnalysisRecord());
    ASSERT_TRUE(dlg->isLoaded());
    EXPECT_EQ(dlg->getPhoto().width, c.ww) << c.w << "x" << c.h;
    EXPECT_EQ(dlg->getPhoto().height, c.wh);
    EXPECT_EQ(dlg->getGradient().width, c.ww);
    // The record has to carry the working width, not that of the file: 1600 for the photo 4000
    // wide.
    EXPECT_EQ(dlg->getPanel()->model.record.width, float(c.ww));
    delete dlg;
    pumpEvents();
  }
}

// The dialog opens with room for the photo at its working size, within the display; a stored
// size (the dialog's size at its last use) only adds to that.
TEST(ManualAnalyzeDlg, OpensAtThePhotosSizeWithinTheDisplay) {
  const wxRect area = displayArea(wxPoint(0, 0));
  struct Case {
    int w, h;          // the photo
    int storedW, storedH;  // mnlanl.w, mnlanl.h (with mnlanl.posx 40), 0: none
    bool wholePhoto;   // the panel holds the photo unscaled
  } cases[] = {{400, 300, 0, 0, true}, {800, 600, 322, 236, true}, {4000, 3000, 0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    Persistent& prefs = persistent();
    // The preferences outlive each dialog, so every case writes all four keys, with -1 where the
    // table has none. Otherwise the third case would start from the 322 x 236 stored by the
    // second.
    prefs.setInt("mnlanl.w", c.storedW ? c.storedW : -1);
    prefs.setInt("mnlanl.h", c.storedH ? c.storedH : -1);
    prefs.setInt("mnlanl.posx", c.storedW ? 40 : -1);
    prefs.setInt("mnlanl.posy", c.storedW ? 30 : -1);
    CalibrationEntry entry = entryFor(makePhoto(c.w, c.h, c.w / 2, c.h / 2));
    auto* dlg = new ManualAnalyzeDlg(nullptr, &entry, ManualAnalysisRecord());
    ASSERT_TRUE(dlg->isLoaded());
    dlg->Show();
    const wxSize photo(dlg->getPhoto().width, dlg->getPhoto().height);
    ManualAnalyzeImagePanel& panel = *dlg->getPanel();
    if (c.wholePhoto) {
      // Polled, because the panel may reach its final size only after some events have been
      // handled.
      EXPECT_TRUE(pumpUntil([&] {
        return panel.GetClientSize().x >= photo.x && panel.GetClientSize().y >= photo.y;
      })) << panel.GetClientSize().x << "x" << panel.GetClientSize().y;
    } else {
      // The working size is 1600 x 1200 here. The window may not exceed the display, yet has to
      // use it: on an area 1000 high, its height must lie above 750 and at most at 1000.
      EXPECT_LE(dlg->GetSize().x, area.width);
      EXPECT_LE(dlg->GetSize().y, area.height);
      EXPECT_GT(dlg->GetSize().y, area.height * 3 / 4);
    }
    if (c.storedW) EXPECT_EQ(dlg->GetPosition(), wxPoint(40, 30));
    delete dlg;
    pumpEvents();
  }
  // A stored size larger than the photo needs is kept.
  Persistent& prefs = persistent();
  prefs.setInt("mnlanl.w", 900);
  prefs.setInt("mnlanl.h", 700);
  prefs.setInt("mnlanl.posx", 40);
  prefs.setInt("mnlanl.posy", 30);
  CalibrationEntry entry = entryFor(makePhoto(400, 300, 200, 150));
  auto* dlg = new ManualAnalyzeDlg(nullptr, &entry, ManualAnalysisRecord());
  // Checked without Show: the constructor alone has to apply the stored size.
  EXPECT_EQ(dlg->GetSize(), wxSize(900, 700));
  delete dlg;
  pumpEvents();
}

TEST(ManualAnalyzeDlg, AnalyzeChecksTheLinesThenFitsAndCloses) {
  CalibrationEntry entry = entryFor(makePhoto(800, 600, 400, 300));
  const CalibrationEntry before = entry;
  ManualAnalysisRecord record;
  auto* dlg = new ManualAnalyzeDlg(nullptr, &entry, record);
  ASSERT_TRUE(dlg->isLoaded());
  ManualAnalyzeImagePanel& panel = *dlg->getPanel();
  // The strokes below are mapped through the panel's layout, so wait until the model has one.
  ASSERT_TRUE(pumpUntil([&] { return panel.model.displayWidth > 0; }));

  ScriptedPrompterScope prompts;
  int result = 0;
  // This callback runs inside showModal below, after the whole script has been queued. That is why
  // it may click buttons whose message boxes are scripted only further down.
  prompts->modal(kTitle, [&](wxDialog& d) {
    // Nothing is selected yet: this click brings the "Error" box and must leave the dialog open.
    clickButton(d, ManualAnalyzeDlg::ID_ANALYZE);
    ASSERT_TRUE(d.IsModal());
    // Two lines along the same horizontal edge: the warning; Yes goes on selecting.
    ASSERT_TRUE(stroke(panel, {500, 300}, {600, 300}));
    ASSERT_TRUE(stroke(panel, {650, 300}, {750, 300}));
    clickButton(d, ManualAnalyzeDlg::ID_ANALYZE);
    ASSERT_TRUE(d.IsModal());
    // The entry must stay untouched while the user goes on selecting; it is written only when the
    // fit runs.
    EXPECT_EQ(entry.flags, 0);
    // With a vertical line the fit runs at once.
    ASSERT_TRUE(stroke(panel, {400, 400}, {400, 500}));
    clickButton(d, ManualAnalyzeDlg::ID_ANALYZE);
    EXPECT_FALSE(d.IsModal());
  });
  // Prompts are matched strictly from the front of the queue, so they stand in the order in which
  // they come: the modal loop, the error from the first click, the warning from the second. The
  // third click has none, so another box would fail the test.
  prompts->message(wxT("Error"),
                   wxT("There are no selected edges. Please select several horizontal and several vertical edges."), wxOK);
  prompts->message(wxT("Warning!"),
                   wxT("You haven't selected proper edges. For good results there have to be atleast two perpendicular "
                       "edges.Do you want to make more selections?"),
                   wxYES);
  result = prompter().showModal(*dlg);
  EXPECT_EQ(result, wxID_OK);
  EXPECT_EQ(entry.flags & 3, 3);
  // Compared exactly, so these four have to end up at precisely 1 and 0; a fitted value merely
  // close to them would fail.
  EXPECT_EQ(entry.params.k0, 1.0);
  EXPECT_EQ(entry.params.squeeze, 1.0);
  EXPECT_EQ(entry.params.lambda_x, 0.0);
  EXPECT_EQ(entry.params.lambda_y, 0.0);
  // The fit may change the parameters and flags, but not which photo the entry names or its focal
  // length.
  EXPECT_STREQ(entry.photoFile, before.photoFile);
  EXPECT_EQ(entry.focalLength, before.focalLength);
  // The record handed in is left alone.
  EXPECT_EQ(record.lines.count, 0);
  delete dlg;
  pumpEvents();
}

TEST(ManualAnalyzeDlg, NoToTheWarningFits) {
  CalibrationEntry entry = entryFor(makePhoto(800, 600, 400, 300));
  auto* dlg = new ManualAnalyzeDlg(nullptr, &entry, ManualAnalysisRecord());
  ManualAnalyzeImagePanel& panel = *dlg->getPanel();
  ASSERT_TRUE(pumpUntil([&] { return panel.model.displayWidth > 0; }));
  ScriptedPrompterScope prompts;
  prompts->modal(kTitle, [&](wxDialog& d) {
    ASSERT_TRUE(stroke(panel, {500, 300}, {600, 300}));
    clickButton(d, ManualAnalyzeDlg::ID_ANALYZE);
    EXPECT_FALSE(d.IsModal());
  });
  // The same warning as for two parallel lines, raised here by a single one. Answered with No, it
  // lets the fit go ahead in the same click, so the dialog closes with OK.
  prompts->message(wxT("Warning!"), wxString(), wxNO);
  EXPECT_EQ(prompter().showModal(*dlg), wxID_OK);
  EXPECT_EQ(entry.flags & 3, 3);
  delete dlg;
  pumpEvents();
}

TEST(ManualAnalyzeDlg, ToolKeysAndButtons) {
  CalibrationEntry entry = entryFor(makePhoto(400, 300, 200, 150));
  auto* dlg = new ManualAnalyzeDlg(nullptr, &entry, ManualAnalysisRecord());
  ManualAnalyzeImagePanel& panel = *dlg->getPanel();
  EXPECT_EQ(panel.currentToolIndex(), ManualAnalyzeImagePanel::SELECTOR);
  EXPECT_TRUE(isBold(*dlg, ManualAnalyzeDlg::ID_SELECTOR));
  EXPECT_FALSE(isBold(*dlg, ManualAnalyzeDlg::ID_ERASER));

  wxKeyEvent key(wxEVT_KEY_DOWN);
  key.m_keyCode = 'E';
  key.SetEventObject(&panel);
  // Handed straight to the top of the panel's handler chain, so the test needs neither a visible
  // window nor the keyboard focus.
  panel.GetEventHandler()->ProcessEvent(key);
  EXPECT_EQ(panel.currentToolIndex(), ManualAnalyzeImagePanel::ERASER);
  // A tool is itself an event handler on the panel, and the active one sits on top of the chain.
  // Code that sends events to the panel must therefore go through GetEventHandler.
  EXPECT_EQ(panel.GetEventHandler(), panel.tools[ManualAnalyzeImagePanel::ERASER]);
  // The key switches the tool but leaves the bold on the Selector button; the button clicks below
  // do move it.
  EXPECT_TRUE(isBold(*dlg, ManualAnalyzeDlg::ID_SELECTOR));
  EXPECT_FALSE(isBold(*dlg, ManualAnalyzeDlg::ID_ERASER));

  clickButton(*dlg, ManualAnalyzeDlg::ID_SELECTOR);
  EXPECT_EQ(panel.currentToolIndex(), ManualAnalyzeImagePanel::SELECTOR);
  clickButton(*dlg, ManualAnalyzeDlg::ID_ERASER);
  EXPECT_EQ(panel.currentToolIndex(), ManualAnalyzeImagePanel::ERASER);
  EXPECT_TRUE(isBold(*dlg, ManualAnalyzeDlg::ID_ERASER));
  EXPECT_FALSE(isBold(*dlg, ManualAnalyzeDlg::ID_SELECTOR));
  delete dlg;
  pumpEvents();
}

TEST(ManualAnalyzeDlg, PositionReachesThePreferenceFile) {
  CalibrationEntry entry = entryFor(makePhoto(400, 300, 200, 150));
  auto* dlg = new ManualAnalyzeDlg(nullptr, &entry, ManualAnalysisRecord());
  dlg->Show();
  dlg->Move(120, 80);
  // The move is reported through events, so poll for up to 3 seconds. The result is not checked
  // here, as the two expectations below show the actual value when it fails.
  pumpUntil([&] { return persistent().get("mnlanl.posx") == wxT("120"); }, 3000);
  EXPECT_EQ(persistent().get("mnlanl.posx"), wxT("120"));
  EXPECT_EQ(persistent().get("mnlanl.posy"), wxT("80"));
  delete dlg;
  // Read only after the dialog is gone: the test pins what is on disk by then, not when it was
  // written.
  std::ifstream in(Persistent::filePath().ToStdString());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("mnlanl.posx = 120"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("mnlanl.posy = 80"), std::string::npos) << text.str();
}

// Pixels of one colour inside the panel on the screen.
int countOnScreen(wxWindow& panel, unsigned rgb) {
  const std::string shot = tempFile("screen.png");
  // Captures the whole screen, so the count covers what is really displayed. A failure gives -1,
  // which fails both the checks for 0 and those for a minimum.
  if (std::system(("import -window root " + shot).c_str()) != 0) return -1;
  Color8Bit screen;
  if (LoadImageFileSimple(shot.c_str(), &screen, nullptr).isError()) return -1;
  const wxPoint origin = panel.GetScreenPosition();
  const wxSize size = panel.GetClientSize();
  // Only exact matches count; pixels blended with the photo at a line's border do not. The capture
  // starts at the screen's corner, so the panel's position is added to each point.
  int count = 0;
  for (int y = 0; y < size.GetHeight(); ++y)
    for (int x = 0; x < size.GetWidth(); ++x)
      if (screen.getPixelPacked(origin.x + x, origin.y + y) == rgb) ++count;
  return count;
}

void repaint(wxWindow& panel) {
  panel.Refresh();
  panel.Update();
  pumpEvents();
  // The capture reads the screen and not the window, so give the display time to show what was
  // painted.
  wxMilliSleep(100);
  pumpEvents();
}

TEST(ManualAnalyzeImagePanel, MouseDragRemoveAndUndo) {
  if (std::system("import -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick is not installed";
  // A fixed place and size, so the earlier tests' stored window does not affect the mouse
  // positions and pixel counts.
  persistent().setInt("mnlanl.posx", 40);
  persistent().setInt("mnlanl.posy", 40);
  persistent().setInt("mnlanl.w", 900);
  persistent().setInt("mnlanl.h", 700);
  persistent().setInt("mnlanl.maximized", 0);
  // With darkX 0 the whole lower half is dark, which leaves one horizontal edge at y = 300 across
  // the full width.
  CalibrationEntry entry = entryFor(makePhoto(800, 600, 0, 300));
  auto* dlg = new ManualAnalyzeDlg(nullptr, &entry, ManualAnalysisRecord());
  ManualAnalyzeImagePanel& panel = *dlg->getPanel();
  ScriptedPrompterScope prompts;
  prompts->modal(kTitle, [&](wxDialog& d) {
    ASSERT_TRUE(pumpUntil([&] { return panel.IsShownOnScreen() && panel.model.displayWidth > 0; }));
    wxMilliSleep(200);
    pumpEvents();
    // Packed as 0xRRGGBB. The photo is pure grey, so before the drag neither colour may occur in
    // the panel.
    const unsigned green = 0x00FF00, red = 0xFF0000;
    EXPECT_EQ(countOnScreen(panel, green), 0);
    EXPECT_EQ(countOnScreen(panel, red), 0);

    wxUIActionSimulator sim;
    auto screen = [&](float x, float y) {
      const Point2f p = panel.model.toPanel({x, y});
      return panel.ClientToScreen(wxPoint(int(p.x), int(p.y)));
    };
    sim.MouseMove(screen(300, 300));
    pumpEvents();
    sim.MouseDown();
    pumpEvents();
    // Moves in steps of 10 photo pixels and handles events after each, so the panel sees a drag
    // and not a single jump from 300 to 420.
    for (int x = 310; x <= 420; x += 10) {
      sim.MouseMove(screen(float(x), 300));
      pumpEvents();
    }
    sim.MouseUp();
    ASSERT_TRUE(pumpUntil([&] { return panel.model.record.lines.count == 1; })) << "the drag added no line";
    repaint(panel);
    const int greenShown = countOnScreen(panel, green), redShown = countOnScreen(panel, red);
    EXPECT_GT(greenShown, 40);
    EXPECT_GT(redShown, 200);

    // Right click on the line between its stroke's ends; the menu is answered with "Remove Line".
    sim.MouseMove(screen(360, 301));
    pumpEvents();
    sim.MouseClick(wxMOUSE_BTN_RIGHT);
    // Removal clears valid but keeps the line at index 0, where undo sets it again; the list does
    // not shrink.
    ASSERT_TRUE(pumpUntil([&] { return !panel.model.record.lines[0].valid; })) << "the line was not removed";
    repaint(panel);
    EXPECT_EQ(countOnScreen(panel, green), 0);
    EXPECT_EQ(countOnScreen(panel, red), 0);

    // The simulated Ctrl+Z goes to the focused window, so the panel needs the focus first.
    panel.SetFocus();
    pumpEvents();
    sim.Char('z', wxMOD_CONTROL);
    ASSERT_TRUE(pumpUntil([&] { return panel.model.record.lines[0].valid; })) << "Ctrl+Z did not bring it back";
    repaint(panel);
    EXPECT_GT(countOnScreen(panel, green), 40);
    EXPECT_GT(countOnScreen(panel, red), 200);
    clickButton(d, wxID_CANCEL);
  });
  // The caption stays empty and is compared exactly, so the pop-up menu must have no title. The
  // answer is returned as the chosen menu id, without a menu on the screen.
  ScriptedPrompt menu{};
  menu.kind = ScriptedPrompt::Menu;
  menu.answer = ManualAnalyzeImagePanel::ID_REMOVE_LINE;
  prompts->expect(menu);
  EXPECT_EQ(prompter().showModal(*dlg), wxID_CANCEL);
  // Cancel must leave the entry alone even though a line was selected.
  EXPECT_EQ(entry.flags, 0);
  delete dlg;
  pumpEvents();
}

}  // namespace

int main(int argc, char** argv) { return runGuiTests(argc, argv); }
