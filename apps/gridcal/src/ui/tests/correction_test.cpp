// ctest-labels: display;gridcal
// The main frame's test correction and the grid's pop-up (map generation and preview) with
// scripted answers, and the map generation's progress window.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include <wx/grid.h>
#include <wx/menu.h>

#include "app/batch/tests/batchfixtures.h"
#include "core/tests/support/scratchfolder.h"
#include "guiharness.h"
#include "lensengine/imagedistorter.h"
#include "lensengine/lenserrors.h"
#include "persist/persistent.h"
#include "qutils/image/fpimage.h"
#include "qutils/filequery.h"
#include "scriptedprompter.h"
#include "ui/distortionmapui.h"
#include "ui/distortundistortdlg.h"
#include "ui/mainframe.h"
#include "ui/viewerdialog.h"

using QUtilsTest::ScratchFolder;

namespace {

// Each pair is a photo path and whether its entry counts as analysed. Entries keep the order of
// the vector, so the tests can address them by grid row.
DistortionProfile rowsOf(const std::vector<std::pair<std::string, bool>>& rows) {
  DistortionProfile p;
  p.setCount(static_cast<int>(rows.size()));
  for (size_t i = 0; i < rows.size(); ++i) {
    CalibrationEntry& e = p[static_cast<int>(i)];
    e = CalibrationEntry();
    // The path goes into a fixed-size array, so the copy is bounded and terminated. A path longer
    // than the array would be cut short and then name some other file.
    std::snprintf(e.photoFile, sizeof e.photoFile, "%s", rows[i].first.c_str());
    e.params.k1 = -0.05;
    e.flags = rows[i].second ? CalibrationEntry::FLAG_ANALYSED : 0;
  }
  return p;
}

// A cancelAt of -1 leaves Cancel alone. Update numbers run one ahead of the caller's reports: 2
// presses Cancel at the first report and 3 at the second.
ScriptedPrompt progressWindow(const wxString& title, int cancelAt = -1) {
  ScriptedPrompt p{ScriptedPrompt::Progress, title, wxString()};
  p.cancelAtUpdate = cancelAt;
  return p;
}

ScriptedPrompt viewer(const wxString& label0, const wxString& label1) {
  ScriptedPrompt p{ScriptedPrompt::Modal, label0 + wxT(" @ "), wxString()};
  // Only the start of the caption has to match, up to and including the " @ ".
  p.captionPrefix = true;
  // The labels are captured by value because the lambda runs after this function has returned.
  p.work = [label0, label1](wxDialog& d) {
    auto* v = dynamic_cast<ViewerDialog*>(&d);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->label(0), label0);
    EXPECT_EQ(v->label(1), label1);
    d.EndModal(0);
  };
  return p;
}

// The title as the menu gives it back (the toolkit turns '_' into its mnemonic mark).
ScriptedPrompt menuAnswer(const std::string& photo, int id) {
  // Passing the path through a throwaway menu changes it just as the real menu does, so a path
  // with an underscore still compares equal.
  ScriptedPrompt p{ScriptedPrompt::Menu, wxMenu(wxString::FromUTF8(photo)).GetTitle(), wxString()};
  p.answer = id;
  return p;
}

// The tests drive a real frame: open it, queue the expected prompts, then send an event to the
// frame or its grid. The prompts must be queued first, because the handlers raise them while the
// event is being processed. Each step has its own prompter scope, so its script stays separate
// from the next one's.
class CorrectionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Destroy() leaves the actual deletion of a top-level window to the event loop, hence the pump
    // after it. The pointer isn't cleared, so a test that destroys the frame itself must open
    // another before it ends.
    if (frame != nullptr) frame->Destroy();
    pumpEvents();
  }
  MainFrame& openWith(const DistortionProfile& profile) {
    // The previous pointer is overwritten, so a caller that already has a frame destroys that one
    // first.
    frame = new MainFrame(wxT("gridcal"));
    frame->Show();
    pumpEvents();
    frame->setProfile(profile);
    return *frame;
  }
  void menu(int id) {
    wxCommandEvent event(wxEVT_MENU, id);
    event.SetEventObject(frame);
    // Processing is synchronous: on return the handler and the dialogs it ran are done, and
    // results can be checked at once.
    frame->GetEventHandler()->ProcessEvent(event);
  }
  void rightClick(int row) {
    // The event itself carries the row, so no row has to be selected first.
    wxGridEvent event(frame->grid->GetId(), wxEVT_GRID_CELL_RIGHT_CLICK, frame->grid, row, 0);
    frame->grid->GetEventHandler()->ProcessEvent(event);
  }
  MainFrame* frame = nullptr;
};

TEST_F(CorrectionTest, TestCorrection) {
  ScratchFolder t;
  const std::string photo = t / "shot.png";
  batchtest::writePhoto(photo, 64, 48);
  const std::string garbage = t / "bad.png";
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // frame reads it.
  std::ofstream(garbage) << "not a picture";
  const std::string fifo = t / "pipe.png";
  // Opening a FIFO for reading normally blocks until a writer appears, so the frame has to turn it
  // down before opening it or the test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  {  // Nothing selected, one analysed entry: that photo, before and after.
    // This frame also serves the blocks below, up to the Destroy() after the distorter loop. Only
    // the script is renewed.
    openWith(rowsOf({{photo, true}}));
    ScriptedPrompterScope scripted;
    scripted->expect(progressWindow(wxT("Correcting distortion...")));
    scripted->expect(viewer(wxT("Calibration image [corrected]"), wxT("Calibration image [original]")));
    menu(MainFrame::ID_TEST_CORRECTION);
  }
  {  // Cancel only stops the updates: the viewer still opens.
    ScriptedPrompterScope scripted;
    scripted->expect(progressWindow(wxT("Correcting distortion..."), 2));
    scripted->expect(viewer(wxT("Calibration image [corrected]"), wxT("Calibration image [original]")));
    menu(MainFrame::ID_TEST_CORRECTION);
  }
  {  // A correction error is shown.
    ScriptedPrompterScope scripted;
    scripted->expect(progressWindow(wxT("Correcting distortion...")));
    scripted->message(wxT("Error"), wxString(), wxOK);
    // Refusing the allocation makes the correction fail although the photo is good. The hook
    // outlives this block unless cleared, and later corrections would fail too.
    setDistorterAllocationHook([](std::size_t) { return false; });
    menu(MainFrame::ID_TEST_CORRECTION);
    setDistorterAllocationHook(nullptr);
  }
  // A distorter that corrects, reports progress once and then fails: its error is shown unless
  // Cancel was pressed at that report, when the viewer opens as after success.
  MainFrame::correctionDistorter = [](const FPImage& photo, const DistortSettings& settings, FPImage& out) {
    // The real correction runs first, so the output holds a complete image for the viewer when
    // Cancel makes the frame pass over the error returned below.
    QUtils::ErrorChain error = distortImage(photo, settings, out);
    EXPECT_FALSE(error.isError());
    settings.progress->progress(0.5f);
    return makeErrorFromCode(error, "test", LENS_OUT_OF_MEMORY);
  };
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "Cancel at the report" : "no Cancel");
    ScriptedPrompterScope scripted;
    scripted->expect(progressWindow(wxT("Correcting distortion..."), cancel ? 2 : -1));
    if (cancel)
      scripted->expect(viewer(wxT("Calibration image [corrected]"), wxT("Calibration image [original]")));
    else
      scripted->message(wxT("Error"), wxString(), wxOK);
    menu(MainFrame::ID_TEST_CORRECTION);
  }
  // The distorter is a static member and outlives the frame. Left set, it would make later
  // corrections fail.
  MainFrame::correctionDistorter = nullptr;
  frame->Destroy();
  pumpEvents();

  // Missing photos, a FIFO, and one the loader rejects.
  struct Case {
    std::string path;
    const char* caption;
    const char* text;
  } cases[] = {
      {t / "gone.png", "Information", "Cannot test distortion, because the calibration file is no longer available"},
      {fifo, "Information", "Cannot test distortion, because the calibration file is no longer available"},
      {garbage, "Error", ""},
  };
  // The path is part of the profile, so each case gets a fresh frame. The progress window is
  // expected even for a missing photo: the file is checked after the window opens.
  for (const Case& c : cases) {
    openWith(rowsOf({{c.path, true}}));
    ScriptedPrompterScope scripted;
    scripted->expect(progressWindow(wxT("Correcting distortion...")));
    scripted->message(c.caption, c.text, wxOK);
    menu(MainFrame::ID_TEST_CORRECTION);
    frame->Destroy();
    pumpEvents();
  }

  openWith(rowsOf({{photo, true}, {photo, true}}));
  frame->grid->SelectRow(0);
  // The second argument adds to the selection. Without it only row 1 would be selected, and a
  // single image is allowed.
  frame->grid->SelectRow(1, true);
  ScriptedPrompterScope scripted;
  // No progress window is queued, as the refusal comes before one opens.
  scripted->message(wxT("Error"), wxT("You can only test the correction on a single image"), wxOK);
  menu(MainFrame::ID_TEST_CORRECTION);
}

TEST_F(CorrectionTest, PopupGeneratesAndPreviewsTheRowsMap) {
  ScratchFolder t;
  const std::string photo = t / "img.png";
  batchtest::writePhoto(photo, 80, 60);
  const std::string unanalysed = t / "raw.png";
  batchtest::writePhoto(unanalysed, 80, 60);
  // Row 0 is analysed and row 1 is not; the right-clicks below choose between them by these
  // numbers.
  openWith(rowsOf({{photo, true}, {unanalysed, false}}));

  {  // Preview (id 111 as the thresholds command of the menu bar): only the plain viewer.
    ScriptedPrompterScope scripted;
    scripted->expect(menuAnswer(photo, MainFrame::ID_POPUP_PREVIEW_MAP));
    ScriptedPrompt plain{ScriptedPrompt::Modal, wxT("Distortion Map Preview - "), wxString()};
    plain.captionPrefix = true;
    plain.work = [&](wxDialog& d) {
      auto* v = dynamic_cast<ViewerDialog*>(&d);
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->label(0), wxT("Distortion Map Preview - ") + wxString::FromUTF8(photo));
      d.EndModal(0);
    };
    scripted->expect(plain);
    rightClick(0);
  }
  {  // Generate: the progress window, the folder question, the map.
    ScriptedPrompterScope scripted;
    scripted->expect(menuAnswer(photo, MainFrame::ID_POPUP_GENERATE_MAP));
    scripted->expect(progressWindow(wxT("Processing...")));
    // The folder is missing only this first time. Yes creates it beside the photo, so the later
    // failing run doesn't expect the question.
    scripted->message(wxT("Question"), wxT("The output directory doesn't exist. Do you want to create it and continue?"),
                      wxYES);
    rightClick(0);
  }
  EXPECT_TRUE(QUtils::isRegularFile((t / "Processed/img_DistortionMap.exr").c_str()));
  {  // Unanalysed: the question; No stops.
    ScriptedPrompterScope scripted;
    scripted->expect(menuAnswer(unanalysed, MainFrame::ID_POPUP_GENERATE_MAP));
    scripted->message(wxT("File not analyzed"),
                      wxT("The selected file is not yet analyzed.\n Are you sure you want to continue ?"), wxNO);
    // No progress window is scripted: answering No has to end the command before one opens.
    rightClick(1);
  }
  EXPECT_FALSE(QUtils::isRegularFile((t / "Processed/raw_DistortionMap.exr").c_str()));
  {  // A failure lands in the error log.
    ScriptedPrompterScope scripted;
    scripted->expect(menuAnswer(photo, MainFrame::ID_POPUP_GENERATE_MAP));
    scripted->expect(progressWindow(wxT("Processing...")));
    scripted->expect(ScriptedPrompt{ScriptedPrompt::Modal, wxT("Error log"), wxString()});
    setDistorterAllocationHook([](std::size_t) { return false; });
    rightClick(0);
    setDistorterAllocationHook(nullptr);
  }
  // The first run already made img_DistortionMap.exr, so a second map would take the _000 suffix.
  // Looking for the plain name would prove nothing here.
  EXPECT_FALSE(QUtils::isRegularFile((t / "Processed/img_DistortionMap_000.exr").c_str()));
  {  // Nothing chosen: nothing happens.
    ScriptedPrompterScope scripted;
    scripted->expect(menuAnswer(photo, wxID_NONE));
    rightClick(0);
  }
}

ScriptedPrompt batchDialog(const std::vector<int>& rows) {
  ScriptedPrompt p{ScriptedPrompt::Modal, wxT("Distort/correct images"), wxString()};
  p.work = [rows](wxDialog& d) {
    auto* dialog = dynamic_cast<DistortUndistortDlg*>(&d);
    ASSERT_NE(dialog, nullptr);
    // The comparison is exact, so both the row numbers and their order count.
    EXPECT_EQ(dialog->selectedRows, rows);
    d.EndModal(0);
  };
  return p;
}

TEST_F(CorrectionTest, CorrectDistortChecksTheProfileFirst) {
  ScratchFolder t;
  const std::string photo = t / "img.png";
  batchtest::writePhoto(photo, 32, 24);
  const std::string unanalysed = t / "raw.png";
  batchtest::writePhoto(unanalysed, 32, 24);
  {  // A clean profile: straight to the dialog, with no rows when none are selected.
    openWith(rowsOf({{photo, true}}));
    ScriptedPrompterScope scripted;
    scripted->expect(batchDialog({}));
    menu(MainFrame::ID_CORRECT_IMAGES);
  }
  frame->Destroy();
  pumpEvents();
  MainFrame& f = openWith(rowsOf({{photo, true}, {unanalysed, false}}));
  f.grid->SelectRow(1);
  // The expected question is built from what the check returns. That fixes the text around the
  // problems, while the next line only requires the bare file name on a line of its own.
  const wxString problems = f.checkProfile(true);
  EXPECT_NE(problems.Find(wxT("\nraw.png\n")), wxNOT_FOUND) << problems;
  const wxString question =
      wxT("In the selected subset of the profile:\n\n") + problems + wxT("\nDo you still want to proceed?");
  {  // No stops.
    ScriptedPrompterScope scripted;
    scripted->message(wxT("Warning: problems with profile"), question, wxNO);
    menu(MainFrame::ID_CORRECT_IMAGES);
  }
  ScriptedPrompterScope scripted;
  scripted->message(wxT("Warning: problems with profile"), question, wxYES);
  // After Yes the dialog receives the selected row, index 1, even though that is the row with the
  // problem.
  scripted->expect(batchDialog({1}));
  menu(MainFrame::ID_CORRECT_IMAGES);
}

TEST(ProgressBar, MaximumCancelAndCleanUp) {
  struct Case {
    int maximum, expected;
  } cases[] = {{100, 100}, {0, 0}, {-5, 0}};
  for (const Case& c : cases) {
    ScriptedPrompterScope scripted;
    scripted->expect(progressWindow(wxT("Processing...")));
    // A negative maximum is raised to 0: -5 gives 0, while 100 and 0 stay as they are. The bar is
    // declared after the prompter scope, so it is destroyed first.
    ProgressBar bar(nullptr, wxT("m"), wxT("Processing..."), c.maximum);
    EXPECT_EQ(bar.getMaximum(), c.expected);
  }
  ScriptedPrompterScope scripted;
  scripted->expect(progressWindow(wxT("Processing..."), 3));
  ProgressBar bar(nullptr, wxT("m"), wxT("Processing..."), 100);
  // This is update 2, one short of the scripted 3, so the bar isn't cancelled yet. The
  // setProgress() call below is update 3 and presses Cancel.
  bar.progress(0.5f);
  EXPECT_FALSE(bar.isCancelled());
  bar.setProgress(0.99f, "Clean up...");
  EXPECT_TRUE(bar.isCancelled());
}

}  // namespace
int main(int argc, char** argv) { return runGuiTests(argc, argv); }
