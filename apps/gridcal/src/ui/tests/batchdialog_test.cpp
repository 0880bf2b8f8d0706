// ctest-labels: display;gridcal
// ctest-timeout: 240
// The batch dialog and the missing-Exif question worked through their controls, with runs started
// by Process and reported at their end.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/listbox.h>
#include <wx/listctrl.h>
#include <wx/radiobut.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <sys/stat.h>
#include <unistd.h>

#include "app/batch/tests/batchfixtures.h"
#include "core/tests/support/scratchfolder.h"
#include "guiharness.h"
#include "persist/persistent.h"
#include "qutils/fileops.h"
#include "qutils/filequery.h"
#include "scriptedprompter.h"
#include "ui/bossthread.h"
#include "ui/distortundistortdlg.h"
#include "ui/handleexifdlg.h"

using QUtilsTest::ScratchFolder;

namespace {

// Batch dialog tests queue a scripted handler under this caption first and call
// showDistortUndistortDlg afterwards. The checks therefore run inside the handler while the dialog
// is up, and the handler has to click Close for the show call to return.
const wxString kTitle = wxT("Distort/correct images");

// The cast to a reference throws std::bad_cast on a dialog of another class, so a wrong dialog
// can't go on as a null pointer.
DistortUndistortDlg& batchDialog(wxDialog& d) { return dynamic_cast<DistortUndistortDlg&>(d); }

// wxRadioButton::SetValue changes the state without sending an event, so the event a user's click
// would cause is built and sent by hand. Without it the handlers that enable or disable dependent
// controls would not run.
void choose(wxRadioButton* radio) {
  radio->SetValue(true);
  wxCommandEvent e(wxEVT_RADIOBUTTON, radio->GetId());
  e.SetEventObject(radio);
  e.SetInt(1);
  radio->ProcessWindowEvent(e);
}

// SetSelection sends no event either. The hand-made one carries the row in SetInt, as a real
// selection does.
void select(wxListBox* list, int item) {
  list->SetSelection(item);
  wxCommandEvent e(wxEVT_LISTBOX, list->GetId());
  e.SetEventObject(list);
  e.SetInt(item);
  list->ProcessWindowEvent(e);
}

// Fills the list directly, without the file picker. Append sends no event, so updateButtons has to
// be called here for Process and Preview to take notice of the new rows.
void addPhotos(DistortUndistortDlg& d, const std::vector<std::string>& photos) {
  for (const std::string& p : photos) d.general->list->Append(wxString::FromUTF8(p.c_str()));
  d.general->updateButtons();
}

// Presses Process and waits until the run (if one started) has been reported.
void processAndWait(DistortUndistortDlg& d) {
  clickButton(d, DistortUndistortDlg::ID_PROCESS);
  // boss is set while a run is under way and the dialog is disabled for that time, so both must be
  // back to idle. If the click started no run, for example after a No to a question, the condition
  // already holds.
  EXPECT_TRUE(pumpUntil([&] { return d.boss == nullptr && d.IsEnabled(); }, 60000)) << "the run did not end";
}

// The braces fill ScriptedPrompt by position, so this line depends on the order of its members.
// Callers adjust single fields of the returned copy, such as folder or cancelAtUpdate.
ScriptedPrompt prompt(ScriptedPrompt::Kind kind, const wxString& caption, const wxString& text = wxString()) {
  ScriptedPrompt p{kind, caption, text, 0, FileAnswer(), wxString(), {}, -1};
  return p;
}

// Answers the success notice.
void expectSuccess(ScriptedPrompter& p) {
  // Only queues the two expectations, progress first and then the notice, so it must be called
  // before the click that starts the run.
  p.expect(prompt(ScriptedPrompt::Progress, wxT("Processing Images")));
  p.modal(wxT("Information"), [](wxDialog& n) { n.EndModal(101); });
}

// The program's batch settings and their stored keys back at the defaults.
void freshSettings() {
  // The settings object is shared by the whole process, so values left by an earlier test would
  // leak into the next one. It is reset in memory first and then saved, which brings the stored
  // keys into line with it.
  batchSettings() = BatchSettings();
  batchSettings().lowPriority = 0;
  batchSettings().save(persistent());
  // This key is not part of BatchSettings and needs its own reset. TwelvePhotosSixteenThreads sets
  // it to 1, which would suppress the notice that expectSuccess waits for in later tests.
  persistent().setInt("distdlg.confirm", 0);
}

// Scratch folder with an existing, empty output folder and default settings. Create it before the
// dialog is shown, since the constructor resets the settings.
struct Photos {
  ScratchFolder t;
  // Uses t, so t must stay declared above it: members are initialised in order of declaration.
  std::string out = t / "out";
  Photos() {
    QUtils::makeDir(out.c_str());
    freshSettings();
  }
  // Writes p0 to p(n-1) beside the output folder and returns their full paths. A second call with
  // the same extension overwrites the first set, while another extension keeps both: p0.png and
  // p0.bmp can coexist.
  std::vector<std::string> make(int n, const char* ext = "png", int w = 40, int h = 30) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) {
      v.push_back(t / ("p" + std::to_string(i) + "." + ext));
      batchtest::writePhoto(v.back(), w, h);
    }
    return v;
  }
};

// Profile with rows at 24 mm and 70 mm. A flags value of 0 makes a row count as not analysed, and
// the tests pass 1 for an analysed one.
DistortionProfile twoRows(int analysedFlags0, int analysedFlags1) {
  DistortionProfile p;
  p.setCount(2);
  p[0].focalLength = 24;
  p[0].flags = analysedFlags0;
  p[1].focalLength = 70;
  p[1].flags = analysedFlags1;
  return p;
}

TEST(BatchDialog, ButtonStatesAndTheSelectedRowPair) {
  // pair tells whether the radio buttons for the selected row and the entire profile should exist.
  // That takes exactly one selected row which is analysed: {0} with flags 1 has them, while two
  // rows, row 1 with flags 0, or no selection do not.
  struct Case {
    std::vector<int> selected;
    int flags0, flags1;
    bool pair;
  } cases[] = {{{0}, 1, 1, true}, {{0, 1}, 1, 1, false}, {{1}, 1, 0, false}, {{}, 1, 1, false}};
  for (const Case& c : cases) {
    DistortionProfile profile = twoRows(c.flags0, c.flags1);
    freshSettings();
    // Stored before the dialog is shown, so that it starts from these values and not from the
    // defaults set just above.
    persistent().set("dds.exr_bits", wxT("32"));
    persistent().set("dds.use_selected_entry", wxT("1"));
    ScriptedPrompterScope prompts;
    prompts->modal(kTitle, [&](wxDialog& dialog) {
      DistortUndistortDlg& d = batchDialog(dialog);
      // Both pointers stay null when the pair is not offered, so the value check below must be
      // guarded by c.pair.
      EXPECT_EQ(d.options->useSelected != nullptr, c.pair);
      EXPECT_EQ(d.options->useEntire != nullptr, c.pair);
      if (c.pair) EXPECT_TRUE(d.options->useSelected->GetValue());
      EXPECT_EQ(d.options->exrBits->GetSelection(), 1) << "32 bits is the second choice";
      EXPECT_EQ(d.options->outputFormat->GetCount(), 10u);
      EXPECT_EQ(d.options->jpegValue->GetLabel(), wxT("85"));
      // The three buttons have different conditions: Process needs a photo and folder text,
      // Preview needs just a photo, and Remove needs a selected row.
      EXPECT_FALSE(d.processButton->IsEnabled());
      EXPECT_FALSE(d.options->previewButton->IsEnabled());
      EXPECT_FALSE(d.general->removeButton->IsEnabled());
      // wxTextCtrl::SetValue does send a text event, so no updateButtons call is needed here. The
      // folder need not exist for the button state; that is checked when Process is pressed.
      d.general->outputDir->SetValue(wxT("/somewhere"));
      EXPECT_FALSE(d.processButton->IsEnabled()) << "no photo yet";
      addPhotos(d, {"/a.png", "/b.png"});
      EXPECT_TRUE(d.processButton->IsEnabled());
      EXPECT_TRUE(d.options->previewButton->IsEnabled());
      d.general->outputDir->SetValue(wxEmptyString);
      EXPECT_FALSE(d.processButton->IsEnabled()) << "no folder text";
      EXPECT_TRUE(d.options->previewButton->IsEnabled());
      select(d.general->list, 0);
      EXPECT_TRUE(d.general->removeButton->IsEnabled());
      // Removing row 0 leaves /b.png alone in the list with nothing selected, which is why Remove
      // is disabled again.
      clickButton(*d.general, GeneralTab::ID_REMOVE);
      EXPECT_EQ(d.general->list->GetCount(), 1u);
      EXPECT_EQ(d.general->list->GetString(0), wxT("/b.png"));
      EXPECT_FALSE(d.general->removeButton->IsEnabled());
      // The slow algorithm applies only to the undistort direction, so its control follows the
      // radio buttons.
      choose(d.general->distort);
      EXPECT_FALSE(d.options->slowAlgorithm->IsEnabled());
      choose(d.general->undistort);
      EXPECT_TRUE(d.options->slowAlgorithm->IsEnabled());
      d.options->jpegSlider->SetValue(40);
      // Moving the slider by code sends no scroll event, so one is sent by hand to refresh the
      // label next to it.
      wxScrollEvent scroll(wxEVT_SCROLL_THUMBTRACK, OptionsTab::ID_JPEG, 40);
      scroll.SetEventObject(d.options->jpegSlider);
      d.options->jpegSlider->ProcessWindowEvent(scroll);
      EXPECT_EQ(d.options->jpegValue->GetLabel(), wxT("40"));
      clickButton(d, wxID_CLOSE);
    });
    showDistortUndistortDlg(nullptr, profile, c.selected, {});
    // The stored wish for the selected entry was 1 in every case, yet it falls back to 0 where the
    // pair was not offered.
    EXPECT_EQ(batchSettings().useSelectedEntry, c.pair ? 1 : 0);
    // The stored number is one above the slider position: the slider at 40 shows "40" and is saved
    // as 41.
    EXPECT_EQ(persistent().getInt("dds.jpeg_compression", 0), 41) << "Close stores the settings";
  }
}

TEST(BatchDialog, ResetKeepsDirectionFolderAndPriority) {
  freshSettings();
  DistortionProfile profile = batchtest::oneRowProfile(-0.1);
  ScriptedPrompterScope prompts;
  prompts->modal(kTitle, [&](wxDialog& dialog) {
    DistortUndistortDlg& d = batchDialog(dialog);
    choose(d.general->distort);
    d.general->outputDir->SetValue(wxT("/out"));
    d.options->lowPriority->SetValue(true);
    d.options->threads->SetValue(3);
    d.options->outputFormat->SetSelection(4);
    d.readSettings();
    clickButton(*d.options, OptionsTab::ID_RESET);
    EXPECT_TRUE(d.general->distort->GetValue());
    EXPECT_EQ(d.general->outputDir->GetValue(), wxT("/out"));
    EXPECT_TRUE(d.options->lowPriority->GetValue());
    // Compared with a default-constructed BatchSettings, so the test follows the default if it
    // changes. The 3 set above must be gone.
    EXPECT_EQ(d.options->threads->GetValue(), BatchSettings().numThreads);
    EXPECT_EQ(d.options->outputFormat->GetSelection(), 0);
    // Reset keeps the distort direction, so the slow algorithm has to stay disabled as well.
    EXPECT_FALSE(d.options->slowAlgorithm->IsEnabled());
    clickButton(d, wxID_CLOSE);
  });
  showDistortUndistortDlg(nullptr, profile, {}, {});
}

TEST(BatchDialog, AddFilesAndDirectories) {
  freshSettings();
  ScratchFolder t;
  QUtils::makeDir((t / "top").c_str());
  QUtils::makeDir((t / "top/sub").c_str());
  QUtils::makeDir((t / "top/sub/.hidden").c_str());
  batchtest::writePhoto(t / "top/sub/a.png", 8, 8);
  // Hidden folders are searched and the extension is matched without regard to case, so this file
  // must be found.
  batchtest::writePhoto(t / "top/sub/.hidden/b.JPG", 8, 8);
  ScratchFolder::writeFile(t / "top/sub/notes.txt", "x");
  // The link leads back to the top folder. A search that followed it would meet the same photos
  // again, or never end.
  ASSERT_EQ(symlink((t / "top").c_str(), (t / "top/sub/loop").c_str()), 0);
  // A named pipe with an image extension. Opening it for reading would block as long as nobody
  // writes to it, so the search must pass over anything that is not a regular file.
  ASSERT_EQ(mkfifo((t / "top/sub/pipe.png").c_str(), 0600), 0);
  DistortionProfile profile = batchtest::oneRowProfile(-0.1);
  const wxString question =
      wxT("The directory you selected contains sub-directories with images\nDo you want to include them?");
  ScriptedPrompterScope prompts;
  prompts->modal(kTitle, [&](wxDialog& dialog) {
    DistortUndistortDlg& d = batchDialog(dialog);
    ScriptedPrompt dir = prompt(ScriptedPrompt::Directory, wxT("Choose a directory"));
    dir.answer = 0;
    dir.folder = wxString::FromUTF8((t / "top").c_str());
    // Queued in the order in which one click brings them up: first the folder picker, then the
    // question about sub-directories.
    prompts->expect(dir);
    prompts->message(wxT("Question"), question, wxNO);
    clickButton(*d.general, GeneralTab::ID_ADD_DIRECTORY);
    EXPECT_EQ(d.general->list->GetCount(), 0u) << "No adds nothing";
    // The chosen folder is remembered even though the answer was No.
    EXPECT_EQ(persistent().get("gt.inpath"), dir.folder);
    prompts->expect(dir);
    prompts->message(wxT("Question"), question, wxYES);
    clickButton(*d.general, GeneralTab::ID_ADD_DIRECTORY);
    std::vector<std::string> found = d.listedPhotos();
    // Directory listings come in no fixed order, so the result is sorted. ".hidden" precedes
    // "a.png" because a dot sorts before letters.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{t / "top/sub/.hidden/b.JPG", t / "top/sub/a.png"}));
    clickButton(*d.general, GeneralTab::ID_ADD_FILES);
    EXPECT_EQ(d.general->list->GetCount(), 3u);
    // The path comes from the callback passed at the end of this test and is appended after the
    // two found photos. No such file exists, so the list takes paths as they are given.
    EXPECT_EQ(d.general->list->GetString(2), wxT("/chosen.png"));
    clickButton(d, wxID_CLOSE);
  });
  // Stands in for the file picker and checks how the dialog calls it: multiple selection, with the
  // same "gt" prefix that the remembered folder's key carries.
  showDistortUndistortDlg(nullptr, profile, {}, [](wxWindow*, const wxString& message, const char* prefix, bool single) {
    EXPECT_EQ(message, wxT("Select image files"));
    EXPECT_STREQ(prefix, "gt");
    EXPECT_FALSE(single);
    wxArrayString paths;
    paths.Add(wxT("/chosen.png"));
    return paths;
  });
}

TEST(BatchDialog, MissingOutputFolder) {
  Photos ph;
  DistortionProfile profile = batchtest::oneRowProfile(-0.1);
  std::vector<std::string> photos = ph.make(1);
  const wxString ask = wxT("The output directory doesn't exist. Do you want to create it and continue?");
  ScriptedPrompterScope prompts;
  prompts->modal(kTitle, [&](wxDialog& dialog) {
    DistortUndistortDlg& d = batchDialog(dialog);
    addPhotos(d, photos);
    d.general->outputDir->SetValue(wxString::FromUTF8((ph.t / "new").c_str()));
    prompts->message(wxT("Question"), ask, wxNO);
    // After No there is no run, so neither a progress window nor a notice is queued.
    processAndWait(d);
    EXPECT_FALSE(QUtils::uniFileExists((ph.t / "new").c_str()));
    // The parent folder "no" is missing too, and only the last level of a path is created, so
    // answering Yes still ends in the error.
    d.general->outputDir->SetValue(wxString::FromUTF8((ph.t / "no/such").c_str()));
    prompts->message(wxT("Question"), ask, wxYES);
    prompts->message(wxT("Error"), wxT("The output directory couldn't be created!"), wxOK);
    processAndWait(d);
    d.general->outputDir->SetValue(wxString::FromUTF8((ph.t / "new").c_str()));
    prompts->message(wxT("Question"), ask, wxYES);
    // With Yes and a folder that can be created, the same click goes on to the run.
    expectSuccess(*prompts);
    processAndWait(d);
    EXPECT_TRUE(QUtils::isRegularFile((ph.t / "new/p0_UnDistorted.png").c_str()));
    clickButton(d, wxID_CLOSE);
  });
  showDistortUndistortDlg(nullptr, profile, {}, {});
}

TEST(BatchDialog, TwelvePhotosSixteenThreads) {
  Photos ph;
  DistortionProfile profile = batchtest::oneRowProfile(-0.1);
  std::vector<std::string> photos = ph.make(12);
  ScriptedPrompterScope prompts;
  prompts->modal(kTitle, [&](wxDialog& dialog) {
    DistortUndistortDlg& d = batchDialog(dialog);
    addPhotos(d, photos);
    d.general->outputDir->SetValue(wxString::FromUTF8(ph.out.c_str()));
    d.options->threads->SetValue(16);
    expectSuccess(*prompts);  // one analysed row: no Exif scan
    // Clicks and waits in separate steps, because the checks between them need the run still under
    // way. processAndWait returns only once boss is null again.
    clickButton(d, DistortUndistortDlg::ID_PROCESS);
    ASSERT_NE(d.boss, nullptr);
    // The thread count is limited to the number of photos: 16 requested for 12 photos gives 12
    // slots. The settings hold 12 during the run, while the control shows 16 again afterwards.
    EXPECT_EQ(d.boss->batch().slotCount(), 12);
    EXPECT_EQ(batchSettings().numThreads, 12);
    EXPECT_FALSE(d.IsEnabled());
    EXPECT_TRUE(pumpUntil([&] { return d.boss == nullptr && d.IsEnabled(); }, 60000));
    EXPECT_EQ(d.options->threads->GetValue(), 16);
    for (int i = 0; i < 12; ++i)
      EXPECT_TRUE(QUtils::isRegularFile((ph.out + "/p" + std::to_string(i) + "_UnDistorted.png").c_str()));
    // A stored answer suppresses the notice.
    persistent().setInt("distdlg.confirm", 1);
    prompts->expect(prompt(ScriptedPrompt::Progress, wxT("Processing Images")));
    processAndWait(d);
    clickButton(d, wxID_CLOSE);
  });
  showDistortUndistortDlg(nullptr, profile, {}, {});
}

TEST(BatchDialog, ErrorsAreListedAndCancelShowsNothing) {
  Photos ph;
  DistortionProfile profile = batchtest::oneRowProfile(-0.1);
  std::vector<std::string> photos = ph.make(1);
  // One byte that no image loader accepts. The good photo beside it does not turn the outcome into
  // a success notice: a single failure brings up the error log instead.
  ScratchFolder::writeFile(ph.t / "broken.png", "x");
  photos.push_back(ph.t / "broken.png");
  // Large images keep each photo in work for a while, so the cancel arrives before the batch is
  // through.
  std::vector<std::string> big = ph.make(4, "bmp", 3000, 1500);
  ScriptedPrompterScope prompts;
  prompts->modal(kTitle, [&](wxDialog& dialog) {
    DistortUndistortDlg& d = batchDialog(dialog);
    addPhotos(d, photos);
    d.general->outputDir->SetValue(wxString::FromUTF8(ph.out.c_str()));
    prompts->expect(prompt(ScriptedPrompt::Progress, wxT("Processing Images")));
    prompts->modal(wxT("Error log"), [](wxDialog& e) { e.EndModal(wxID_CANCEL); });
    processAndWait(d);

    d.general->list->Clear();
    addPhotos(d, big);
    // One thread takes the photos one after another. With four, all of them could be in work when
    // the cancel comes, and since photos in work are still written, the check for fewer than 4
    // could fail.
    d.options->threads->SetValue(1);
    ScriptedPrompt cancelled = prompt(ScriptedPrompt::Progress, wxT("Processing Images"));
    cancelled.cancelAtUpdate = 1;
    // Nothing is queued behind the progress window, as a cancelled run shows neither notice nor
    // error log.
    prompts->expect(cancelled);
    processAndWait(d);
    int written = 0;
    for (int i = 0; i < 4; ++i)
      written += QUtils::isRegularFile((ph.out + "/p" + std::to_string(i) + "_UnDistorted.bmp").c_str());
    EXPECT_GE(written, 1) << "the photo in work is written";
    EXPECT_LT(written, 4) << "no photo is taken after the cancel";
    clickButton(d, wxID_CLOSE);
  });
  showDistortUndistortDlg(nullptr, profile, {}, {});
}

// Two rows, none analysed: photos without Exif focal lengths are asked about.
TEST(BatchDialog, ExifQuestion) {
  Photos ph;
  DistortionProfile profile = twoRows(0, 0);
  std::vector<std::string> photos = ph.make(2);
  const std::string e50 = ph.t / "e50.jpg";
  // The focal length is the fraction 50/1, that is 50 mm, so this photo is not asked about.
  batchtest::writeJpegWithExif(e50, 40, 30, {{batchtest::kFocalLengthTag, 50, 1}});
  photos.push_back(e50);
  ScriptedPrompterScope prompts;
  prompts->modal(kTitle, [&](wxDialog& dialog) {
    DistortUndistortDlg& d = batchDialog(dialog);
    addPhotos(d, photos);
    d.general->outputDir->SetValue(wxString::FromUTF8(ph.out.c_str()));
    const ScriptedPrompt scan = prompt(ScriptedPrompt::Progress, wxT("Checking for EXIF info..."),
                                       wxT("Checking for EXIF metadata in input images"));
    // Cancel stops Process.
    prompts->expect(scan);
    prompts->modal(wxT("Question"), [&](wxDialog& q) {
      HandleExifDlg& h = dynamic_cast<HandleExifDlg&>(q);
      // With no analysed row there is nothing to pick, so the combo box shows this text and the
      // choice that uses it is disabled.
      EXPECT_EQ(h.rowCombo->GetString(0), wxT("Disabled (No focal lenght available)"));
      EXPECT_FALSE(h.choices[1]->IsEnabled());
      // The preselected choice needs no further input, so OK is available at once.
      EXPECT_TRUE(h.okButton->IsEnabled());
      EXPECT_FALSE(h.focalText->IsEnabled());
      clickButton(h, wxID_CANCEL);
    });
    processAndWait(d);
    // Holds just the two PNGs, in list order. e50.jpg is left out because it has its own focal
    // length.
    EXPECT_EQ(d.namesWithoutExif, (std::vector<std::string>{photos[0], photos[1]}));
    EXPECT_FALSE(QUtils::uniFileExists((ph.out + "/e50_UnDistorted.jpg").c_str()));

    // An assumed focal length: validated while typing.
    prompts->expect(scan);
    prompts->modal(wxT("Question"), [&](wxDialog& q) {
      HandleExifDlg& h = dynamic_cast<HandleExifDlg&>(q);
      choose(h.choices[2]);
      EXPECT_TRUE(h.focalText->IsEnabled());
      EXPECT_FALSE(h.okButton->IsEnabled());
      // Zero, a far too large number and text that is no number each keep OK disabled; 35 then
      // enables it.
      for (const wxChar* text : {wxT("0"), wxT("1000000"), wxT("x")}) {
        h.focalText->SetValue(text);
        EXPECT_FALSE(h.okButton->IsEnabled()) << wxString(text);
      }
      h.focalText->SetValue(wxT("35"));
      EXPECT_TRUE(h.okButton->IsEnabled());
      clickButton(h, wxID_OK);
    });
    // Queued last because the run starts only after the scan and the question are done.
    expectSuccess(*prompts);
    processAndWait(d);
    for (const char* name : {"p0_UnDistorted.png", "p1_UnDistorted.png", "e50_UnDistorted.jpg"})
      EXPECT_TRUE(QUtils::isRegularFile((ph.out + "/" + name).c_str())) << name;

    // A list file that is gone when the run reads it again.
    const std::string list = ph.t / "focal.txt";
    // Each line gives a quoted file name without its folder, then the focal length.
    ScratchFolder::writeFile(list, "\"p0.png\" 24\n\"p1.png\" 70\n");
    prompts->expect(scan);
    prompts->modal(wxT("Question"), [&](wxDialog& q) {
      HandleExifDlg& h = dynamic_cast<HandleExifDlg&>(q);
      choose(h.choices[3]);
      h.fileText->SetValue(wxString::FromUTF8(list.c_str()));
      EXPECT_TRUE(h.okButton->IsEnabled());
      clickButton(h, wxID_OK);
      // Must come after the click on OK, which checks the file itself. Removed earlier, the file
      // would be refused in the question and the run would never try to read it.
      std::remove(list.c_str());
    });
    prompts->message(wxT("Error"), wxT("Cannot load the focal length file!"), wxOK);
    processAndWait(d);
    EXPECT_TRUE(d.IsEnabled());

    // A bad list file keeps the question open.
    ScratchFolder::writeFile(list, "\"p0.png\" 24\n");
    prompts->expect(scan);
    prompts->modal(wxT("Question"), [&](wxDialog& q) {
      HandleExifDlg& h = dynamic_cast<HandleExifDlg&>(q);
      choose(h.choices[3]);
      h.fileText->SetValue(wxString::FromUTF8(list.c_str()));
      // Queued from within the handler because the message appears on top of the question while
      // that is still open. The counts follow from the setup: p0.png and p1.png are unknown, and
      // the list covers only p0.png.
      prompts->message(wxT("Error"),
                       wxT("The focal length file is invalid. Error message:\n\nInsufficient data in file. There are 2 ")
                       wxT("unknown images,\nbut only data for 1 of them is present\n\nIt should contain lines ")
                       wxT("like\n\n\"<filename>\" <focal length>"),
                       wxOK);
      clickButton(h, wxID_OK);
      EXPECT_TRUE(h.IsModal());
      // The refused OK left the question open, so it needs a Cancel to end, and Process stops with
      // it.
      clickButton(h, wxID_CANCEL);
    });
    processAndWait(d);
    clickButton(d, wxID_CLOSE);
  });
  showDistortUndistortDlg(nullptr, profile, {}, {});
}

// A text file named .jpg is no photo without Exif data: the question counts only the PNG, and the
// skip choice leaves the text file to the run, whose error log lists it with its load error.
TEST(BatchDialog, AFileThatIsNoImageIsLoggedNotSkipped) {
  Photos ph;
  DistortionProfile profile = twoRows(0, 0);
  std::vector<std::string> photos = ph.make(1);
  const std::string notes = ph.t / "notes.jpg";
  ScratchFolder::writeFile(notes, "these are notes, not a photo\n");
  photos.push_back(notes);
  ScriptedPrompterScope prompts;
  prompts->modal(kTitle, [&](wxDialog& dialog) {
    DistortUndistortDlg& d = batchDialog(dialog);
    addPhotos(d, photos);
    d.general->outputDir->SetValue(wxString::FromUTF8(ph.out.c_str()));
    prompts->expect(prompt(ScriptedPrompt::Progress, wxT("Checking for EXIF info...")));
    prompts->modal(wxT("Question"), [&](wxDialog& q) {
      HandleExifDlg& h = dynamic_cast<HandleExifDlg&>(q);
      EXPECT_TRUE(h.choices[0]->GetValue()) << "skip is the first choice";
      clickButton(h, wxID_OK);
    });
    prompts->expect(prompt(ScriptedPrompt::Progress, wxT("Processing Images")));
    // Declared outside the handler so that the texts can be compared after the error log and its
    // list control are gone.
    wxString file, error;
    int rows = 0;
    prompts->modal(wxT("Error log"), [&](wxDialog& e) {
      auto* list = dynamic_cast<wxListCtrl*>(e.FindWindowByName(wxT("listCtrl"), &e));
      ASSERT_NE(list, nullptr);
      rows = list->GetItemCount();
      if (rows > 0) {
        file = list->GetItemText(0, 0);
        error = list->GetItemText(0, 1);
      }
      e.EndModal(wxID_CANCEL);
    });
    processAndWait(d);
    // Being listed here would mean being skipped. The text file is absent, so it goes on to the
    // run and fails there with its own error.
    EXPECT_EQ(d.namesWithoutExif, std::vector<std::string>{photos[0]});
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(file, wxString::FromUTF8(notes.c_str()));
    EXPECT_TRUE(error.StartsWith(wxT("error in file format | [LoadJPGFile] "))) << error;  // with the loader's cause
    EXPECT_FALSE(QUtils::uniFileExists((ph.out + "/p0_UnDistorted.png").c_str())) << "the PNG is skipped";
    clickButton(d, wxID_CLOSE);
  });
  showDistortUndistortDlg(nullptr, profile, {}, {});
}

// Runs the question alone, without the batch dialog, on a profile whose two rows are both
// analysed, so the row choice is available.
TEST(HandleExifDlg, QuestionAndRows) {
  DistortionProfile profile = twoRows(1, 1);
  MissingExifChoice choice;
  std::vector<std::string> without = {"/a.jpg", "/b.jpg"};
  ScriptedPrompterScope prompts;
  prompts->modal(wxT("Question"), [&](wxDialog& q) {
    HandleExifDlg& h = dynamic_cast<HandleExifDlg&>(q);
    EXPECT_EQ(h.selectedChoice(), 0);
    EXPECT_EQ(h.rowCombo->GetCount(), 2u);
    // Row numbers are shown from 1, so index 1 reads "2", followed by the focal length with one
    // decimal.
    EXPECT_EQ(h.rowCombo->GetString(1), wxT("2 - 70.0 mm"));
    choose(h.choices[1]);
    EXPECT_TRUE(h.rowCombo->IsEnabled());
    h.rowCombo->SetSelection(1);
    clickButton(h, wxID_OK);
  });
  // choice is filled in when OK is pressed, so it is declared before the dialog and outlives it.
  HandleExifDlg dialog(nullptr, choice, 5, analysedRows(profile), profile, without);
  EXPECT_EQ(prompts->showModal(dialog), HandleExifDlg::RESULT_OK);
  EXPECT_EQ(choice.mode, MissingExifChoice::PROFILE_ROW);
  // Picking index 1 hands over the focal length of that row. 70 is exact in a float, so comparing
  // with == is sound.
  EXPECT_EQ(choice.focalLength, 70.0f);
}

}  // namespace

int main(int argc, char** argv) { return runGuiTests(argc, argv); }
