// ctest-labels: display;gridcal
// The lensfun importer and exporter dialogs and the chart dialog worked through their controls.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <wx/listbox.h>
#include <wx/mimetype.h>
#include <wx/radiobut.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/chart/chart.h"
#include "core/tests/support/scratchfolder.h"
#include "guiharness.h"
#include "persist/persistent.h"
#include "scriptedprompter.h"
#include "ui/lensfunexporter.h"
#include "ui/lensfunimporter.h"
#include "ui/printchartdlg.h"

using QUtilsTest::ScratchFolder;
namespace fs = std::filesystem;

namespace {

// Walks the window tree depth first: a match comes before the matches inside it, and siblings keep
// the order of GetChildren. The tests index the result by position, so a control added to a dialog
// shifts the indices after it. The pointers belong to the dialog and are valid only while it
// lives.
template <class T>
std::vector<T*> controls(wxWindow& parent) {
  std::vector<T*> found;
  for (wxWindow* w : parent.GetChildren()) {
    if (auto* t = dynamic_cast<T*>(w)) found.push_back(t);
    for (T* inner : controls<T>(*w)) found.push_back(inner);
  }
  return found;
}

// SetValue changes the button without sending an event, so the event a user's click would cause is
// sent by hand. Without it the dialog's handler would not run and dependent controls would keep
// their state.
void chooseRadio(wxRadioButton* button) {
  button->SetValue(true);
  wxCommandEvent event(wxEVT_RADIOBUTTON, button->GetId());
  event.SetEventObject(button);
  button->ProcessWindowEvent(event);
}

// Four lens elements that make three rows: the two Acme Zoom elements are not adjacent, yet they
// share the first row and together give two entries, 18 and 55 mm. Body cap has vignetting data
// only; it is listed all the same, and refused when it is chosen.
const char* kDatabase =
    "<lensdatabase>\n"
    "  <lens><maker>Acme</maker><model>Zoom</model><calibration>\n"
    "    <distortion model=\"poly5\" focal=\"18\" k1=\"-0.01\" k2=\"0.002\"/>\n"
    "  </calibration></lens>\n"
    "  <lens><maker>Other</maker><model>Prime</model><calibration>\n"
    "    <distortion model=\"poly5\" focal=\"50\" k1=\"0.02\"/>\n"
    "    <distortion model=\"poly5\" focal=\"51\" k1=\"0.03\"/>\n"
    "  </calibration></lens>\n"
    "  <lens><maker>Acme</maker><model>Zoom</model><calibration>\n"
    "    <distortion model=\"poly5\" focal=\"55\" k1=\"0.004\"/>\n"
    "  </calibration></lens>\n"
    "  <lens><maker>Bare</maker><model>Body cap</model><calibration>\n"
    "    <vignetting model=\"pa\" focal=\"30\" aperture=\"8\" distance=\"10\" k1=\"0\" k2=\"0\" k3=\"0\"/>\n"
    "  </calibration></lens>\n"
    "</lensdatabase>\n";

// Like the radio button, a list box sends nothing when its selection is set by code. The event
// carries the row as its integer, so a handler may read it from the event or from the list.
void selectRow(wxListBox* list, int row) {
  list->SetSelection(row);
  wxCommandEvent event(wxEVT_LISTBOX, list->GetId());
  event.SetEventObject(list);
  event.SetInt(row);
  list->ProcessWindowEvent(event);
}

// Each pass scripts the dialog first and then shows it, because showModal returns only when the
// scripted work has ended the dialog. Pick 1 selects a row; pick -1 leaves the selection as the
// toolkit made it.
TEST(LensfunImporter, ListsTheLensesAndImportsTheSelectedOne) {
  ScratchFolder folder;
  ScratchFolder::writeFile(folder / "db.xml", kDatabase);
  for (int pick : {1, -1}) {
    wxString shown;
    ScriptedPrompterScope prompts;
    LensfunFileImporter importer(nullptr, wxString::FromUTF8((folder / "db.xml").c_str()));
    // An empty string means that the file has something to import; otherwise the result is the
    // text that says why not.
    EXPECT_EQ(importer.nothingToImport(), wxString());
    prompts->modal(wxT("Lensfun file importer"), [&](wxDialog& d) {
      auto lists = controls<wxListBox>(d);
      ASSERT_EQ(lists.size(), 1u);
      ASSERT_EQ(lists[0]->GetCount(), 3u);
      EXPECT_EQ(lists[0]->GetString(0), wxT("Acme - Zoom"));
      EXPECT_EQ(lists[0]->GetString(1), wxT("Other - Prime"));
      EXPECT_EQ(lists[0]->GetString(2), wxT("Bare - Body cap"));
      if (pick >= 0) selectRow(lists[0], pick);
      // GTK may select the first row when the list takes the focus; what is shown is chosen.
      if (lists[0]->GetSelection() != wxNOT_FOUND) shown = lists[0]->GetStringSelection();
      clickButton(d, wxID_OK);
    });
    ASSERT_EQ(prompter().showModal(importer), wxID_OK);
    DistortionProfile profile;
    // A count of 4 matches none of the lenses, so an import that did nothing can be told from one
    // that filled the profile.
    profile.setCount(4);
    EXPECT_EQ(importer.import(profile), !shown.empty());
    EXPECT_EQ(importer.chosen(), shown);
    if (pick < 0) {
      // With no row selected the profile keeps its 4 entries. If the toolkit selected the first
      // row, Acme Zoom gives 2 entries, one from each of its elements.
      EXPECT_EQ(profile.count, shown.empty() ? 4 : 2);
      continue;
    }
    EXPECT_EQ(importer.chosen(), wxT("Other - Prime"));
    ASSERT_EQ(profile.count, 2);
    EXPECT_EQ(profile[0].focalLength, 50.0f);
    EXPECT_EQ(profile[1].focalLength, 51.0f);
    EXPECT_EQ(profile[1].flags, 1);
    // lensfun's k1 0.03 (half the shorter side, undistorted to distorted) is the program's -0.0975.
    EXPECT_NEAR(profile[1].params.k1, -0.0975, 0.01);
  }
}

// The first part refuses a lens inside the dialog; the second reads files for which the importer
// has no lens to offer, without showing a dialog.
TEST(LensfunImporter, ALensWithoutCalibrationIsRefusedAndAFileWithoutOneHasNothing) {
  ScratchFolder folder;
  ScratchFolder::writeFile(folder / "db.xml", kDatabase);
  ScriptedPrompterScope prompts;
  LensfunFileImporter importer(nullptr, wxString::FromUTF8((folder / "db.xml").c_str()));
  prompts->modal(wxT("Lensfun file importer"), [&](wxDialog& d) {
    selectRow(controls<wxListBox>(d)[0], 2);
    clickButton(d, wxID_OK);
    // The refusal must leave the dialog running, so that another lens can be picked. No prompt is
    // pending because the error message was taken during the click; Cancel then ends the dialog.
    EXPECT_TRUE(d.IsModal());
    EXPECT_EQ(prompts->pending(), 0u);
    clickButton(d, wxID_CANCEL);
  });
  prompts->message(wxT("Error"), wxT("The lens \"Bare - Body cap\" has no distortion calibration."), wxOK);
  EXPECT_EQ(prompter().showModal(importer), wxID_CANCEL);

  // An empty file is told as having no lens, while an unclosed root tag and stray bytes are told
  // as XML errors with the parser's reason. The exact texts are compared, so a changed parser
  // wording shows up here.
  const struct {
    const char* bytes;
    const char* said;
  } bad[] = {
      {"", "No lens with a distortion calibration was found in this file."},
      {"<lensdatabase><lens><maker>A</maker>",
       "This file is not well-formed XML (line 1): Root tag (<lensdatabase>) never closed"},
      {"\x01\x02<<>>garbage", "This file is not well-formed XML (line 1): Opening tag at byte 3 before root tag is closed"},
  };
  for (const auto& b : bad) {
    ScratchFolder::writeFile(folder / "bad.xml", b.bytes);
    LensfunFileImporter importer(nullptr, wxString::FromUTF8((folder / "bad.xml").c_str()));
    EXPECT_EQ(importer.nothingToImport(), wxString::FromUTF8(b.said)) << b.bytes;
  }
}

// Each sensor of a lens is its own row; a fisheye is refused by its projection, a lens whose type
// is "Rectilinear" is not; calibrations the profile does not follow closely are told, and imported
// only when the user still wants them.
TEST(LensfunImporter, SensorsProjectionsAndCalibrationsNotFollowed) {
  // Five lens elements make four rows. The Zoom rows show their crop factor because the name
  // occurs for two sensors; Wild shows none, since its second element has no distortion
  // calibration.
  ScratchFolder folder;
  ScratchFolder::writeFile(
      folder / "db.xml",
      "<lensdatabase>\n"
      "  <lens><maker>Acme</maker><model>Zoom</model><cropfactor>1</cropfactor><calibration>\n"
      "    <distortion model=\"ptlens\" focal=\"24\" a=\"0.017\" b=\"-0.049\" c=\"0\"/>\n"
      "  </calibration></lens>\n"
      "  <lens><maker>Acme</maker><model>Zoom</model><cropfactor>1.611</cropfactor><calibration>\n"
      "    <distortion model=\"ptlens\" focal=\"24\" a=\"0.0055\" b=\"-0.0207\" c=\"0\"/>\n"
      "    <distortion model=\"ptlens\" focal=\"28\" a=\"0.004\" b=\"-0.0146\" c=\"0\"/>\n"
      "  </calibration></lens>\n"
      "  <lens><maker>Acme</maker><model>Fish</model><type>stereographic</type><calibration>\n"
      "    <distortion model=\"poly3\" focal=\"8\" k1=\"-0.01\"/>\n"
      "  </calibration></lens>\n"
      "  <lens><maker>Acme</maker><model>Wild</model><type>Rectilinear</type><calibration>\n"
      "    <distortion model=\"ptlens\" focal=\"14\" a=\"0.05\" b=\"-0.15\" c=\"0.1\"/>\n"
      "  </calibration></lens>\n"
      // A crop factor with no distortion calibration is no row of its own.
      "  <lens><maker>Acme</maker><model>Wild</model><cropfactor>1.5</cropfactor><calibration>\n"
      "    <tca model=\"poly3\" focal=\"14\" vr=\"1.0002\" vb=\"0.9998\"/>\n"
      "  </calibration></lens>\n"
      "</lensdatabase>\n");
  const wxString path = wxString::FromUTF8((folder / "db.xml").c_str());
  // The expected count is the number of distortion elements of the row: one for Zoom at crop 1,
  // two at crop 1.611, one for Wild. Fish is refused, so nothing is imported.
  const struct {
    int row;
    int count;  // entries imported; 0: the dialog ends with Cancel
  } picks[] = {{0, 1}, {1, 2}, {2, 0}, {3, 1}};
  // Filled by row 0 and compared by row 1, so it lives outside the loop and row 0 has to come
  // first in the picks.
  double k1AtCrop1 = 0.0;
  for (const auto& pick : picks) {
    SCOPED_TRACE(pick.row);
    ScriptedPrompterScope prompts;
    LensfunFileImporter importer(nullptr, path);
    prompts->modal(wxT("Lensfun file importer"), [&](wxDialog& d) {
      wxListBox* list = controls<wxListBox>(d)[0];
      ASSERT_EQ(list->GetCount(), 4u);
      EXPECT_EQ(list->GetString(0), wxT("Acme - Zoom (crop 1)"));
      EXPECT_EQ(list->GetString(1), wxT("Acme - Zoom (crop 1.611)"));
      EXPECT_EQ(list->GetString(2), wxT("Acme - Fish"));
      EXPECT_EQ(list->GetString(3), wxT("Acme - Wild"));
      // Row 3 needs two presses of OK, because the first warning is answered No and the second
      // Yes. Row 2 has to be cancelled after its refusal, or showModal would not return.
      selectRow(list, pick.row);
      clickButton(d, wxID_OK);
      if (pick.row == 3) {
        // No keeps the dialog open; Yes imports.
        EXPECT_TRUE(d.IsModal());
        clickButton(d, wxID_OK);
      }
      if (pick.row == 2) {
        EXPECT_TRUE(d.IsModal());
        clickButton(d, wxID_CANCEL);
      }
    });
    // Messages are queued after the dialog itself, in the order in which the clicks inside it
    // cause them.
    if (pick.row == 2)
      prompts->message(wxT("Error"),
                       wxT("The lens \"Acme - Fish\" has the projection \"stereographic\": a lens profile holds the "
                           "calibrations of rectilinear lenses only."),
                       wxOK);
    if (pick.row == 3) {
      prompts->message(wxT("Warning: the profile does not follow lensfun"), wxString(), wxNO);
      prompts->message(wxT("Warning: the profile does not follow lensfun"), wxString(), wxYES);
    }
    const int result = prompter().showModal(importer);
    EXPECT_EQ(prompts->pending(), 0u);
    DistortionProfile profile;
    if (pick.count == 0) {
      EXPECT_EQ(result, wxID_CANCEL);
      // After Cancel there is no chosen lens, so import reports false.
      EXPECT_FALSE(importer.import(profile));
      continue;
    }
    ASSERT_EQ(result, wxID_OK);
    ASSERT_TRUE(importer.import(profile));
    ASSERT_EQ(profile.count, pick.count);
    EXPECT_EQ(profile[0].focalLength, pick.row == 3 ? 14.0f : 24.0f);
    // The margin of two follows from the inputs: b is -0.049 for the first sensor and -0.0207 for
    // the second, about 2.4 times as strong, and a differs by about 3.1 times.
    if (pick.row == 0) k1AtCrop1 = profile[0].params.k1;
    // The two sensors' 24 mm calibrations differ: each row gives its own numbers.
    if (pick.row == 1) EXPECT_GT(k1AtCrop1, 2 * profile[0].params.k1);
  }
}

// Finds the exporter's text fields and labels by position. It keeps pointers into the dialog, so
// it is made inside the scripted work and not kept beyond it.
struct ExporterFields {
  std::vector<wxTextCtrl*> fields;
  std::vector<wxString> labels;
  explicit ExporterFields(wxDialog& d) : fields(controls<wxTextCtrl>(d)) {
    for (wxStaticText* t : controls<wxStaticText>(d)) labels.push_back(t->GetLabel());
  }
  // Maker, model, mount, focal min, focal max, crop factor, aspect ratio.
  void set(const std::vector<const wxChar*>& texts) {
    // Stops at the shorter of the two lists: six texts leave the seventh field, the aspect ratio,
    // as it was.
    for (size_t i = 0; i < texts.size() && i < fields.size(); ++i) fields[i]->SetValue(texts[i]);
  }
};

// The smallest profile that can be exported: one 18 mm entry. A squeeze other than 1 makes a
// profile that lensfun does not follow, which the export question test needs.
DistortionProfile oneEntry(double k1, double squeeze = 1.0) {
  DistortionProfile profile;
  profile.setCount(1);
  profile[0].focalLength = 18;
  profile[0].params.k1 = k1;
  profile[0].params.squeeze = squeeze;
  profile[0].flags = 1;
  return profile;
}

// One dialog goes through all the refusals and a failed write without closing; a second exporter
// then writes a good file. This shows that an error keeps the dialog open for another try.
TEST(LensfunExporter, FieldsAndTheirRefusals) {
  ScratchFolder folder;
  const DistortionProfile profile = oneEntry(-0.05);
  // The folder "missing" is never created, so writing there fails even when the fields are good.
  const std::string good = folder / "lens.xml", bad = folder / "missing/lens.xml";
  ScriptedPrompterScope prompts;
  LensfunFileExporter exporter(nullptr, wxString::FromUTF8(bad.c_str()), profile);
  // Each set has one bad field and good values elsewhere, so the message shows which check refused
  // it. A model of one blank counts as empty. The mount is empty in all of them and is never the
  // reason.
  const struct {
    std::vector<const wxChar*> texts;
    const wxChar* message;
  } refusals[] = {
      {{wxT(""), wxT("Zoom"), wxT(""), wxT("18"), wxT("55"), wxT("1.5")},
       wxT("Lens maker is empty: lensfun needs the maker of the lens.")},
      {{wxT("Acme"), wxT(" "), wxT(""), wxT("18"), wxT("55"), wxT("1.5")},
       wxT("Lens model is empty: lensfun needs the model of the lens.")},
      {{wxT("Acme"), wxT("Zoom"), wxT(""), wxT("abc"), wxT("55"), wxT("1.5")},
       wxT("Focal min is not a positive number.")},
      {{wxT("Acme"), wxT("Zoom"), wxT(""), wxT("18"), wxT("55"), wxT("x")},
       wxT("Camera crop factor is not a positive number.")},
      {{wxT("Acme"), wxT("Zoom"), wxT(""), wxT("18"), wxT("55"), wxT("1.5"), wxT("wide")},
       wxT("Photo aspect ratio is neither a ratio such as 3:2 nor a number from 0.1 to 10.")},
  };
  // This work runs inside showModal further down, after the messages below it have been queued.
  prompts->modal(wxT("Lensfun file exporter"), [&](wxDialog& d) {
    EXPECT_EQ(d.FindWindow(wxID_OK)->GetLabel(), wxT("&Export"));
    ExporterFields f(d);
    ASSERT_EQ(f.fields.size(), 7u);
    // Focal min and max start with the profile's focal range.
    EXPECT_EQ(f.fields[3]->GetValue(), wxT("18"));
    // Both ends are 18 because the profile has a single entry.
    EXPECT_EQ(f.fields[4]->GetValue(), wxT("18"));
    EXPECT_EQ(f.labels, (std::vector<wxString>{wxT("Lens maker"), wxT("Lens model"), wxT("Lens mount"),
                                               wxT("Focal min"), wxT("Focal max"), wxT("Camera crop factor"),
                                               wxT("Photo aspect ratio")}));
    // The rows stand one under the other in that order, and nothing is cut off at the bottom.
    for (size_t i = 1; i < f.fields.size(); ++i)
      EXPECT_GE(f.fields[i]->GetPosition().y, f.fields[i - 1]->GetPosition().y + f.fields[i - 1]->GetSize().y);
    // Screen coordinates are used here because the button and the fields need not share a parent;
    // positions relative to different parents could not be compared.
    EXPECT_LE(f.fields.back()->GetScreenPosition().y + f.fields.back()->GetSize().y,
              d.FindWindow(wxID_OK)->GetScreenPosition().y);
    EXPECT_EQ(f.fields[2]->GetHint(), wxT("Generic when left empty"));
    EXPECT_EQ(f.fields[6]->GetValue(), wxT("3:2"));
    for (const auto& r : refusals) {
      f.set(r.texts);
      // A set of six texts leaves the ratio alone, so it is put back to a good value and one row
      // cannot spoil the next.
      if (r.texts.size() < 7) f.fields[6]->SetValue(wxT("3:2"));
      clickButton(d, wxID_OK);
      EXPECT_TRUE(d.IsModal()) << r.message;
    }
    // Good fields, a file that cannot be written: said, and the dialog stays.
    f.set({wxT("Acme"), wxT("Zoom"), wxT(""), wxT("18"), wxT("55"), wxT("1.5"), wxT("3:2")});
    clickButton(d, wxID_OK);
    // Six messages have been used by now: five refusals and the failed save.
    EXPECT_EQ(prompts->pending(), 0u);
    EXPECT_TRUE(d.IsModal());
    clickButton(d, wxID_CANCEL);
  });
  // The order must be that of the clicks, which go through the same table.
  for (const auto& r : refusals) prompts->message(wxT("Error"), r.message, wxOK);
  prompts->message(wxT("Error"), wxT("Cannot save to the file `") + wxString::FromUTF8(bad.c_str()) + wxT("'!"),
                   wxOK);
  EXPECT_EQ(prompter().showModal(exporter), wxID_CANCEL);
  // The exporter must not create the folder it was pointed at.
  EXPECT_FALSE(fs::exists(folder / "missing"));

  ScriptedPrompterScope again;
  LensfunFileExporter writes(nullptr, wxString::FromUTF8(good.c_str()), profile);
  again->modal(wxT("Lensfun file exporter"), [&](wxDialog& d) {
    // Chosen to show three conversions: the ampersand is escaped in the XML, the empty mount
    // becomes Generic, and the typed range 18 to 55 replaces the 18 to 18 the dialog starts with.
    ExporterFields(d).set({wxT("Acme & Co"), wxT("Zoom"), wxT(""), wxT("18"), wxT("55"), wxT("1.5"), wxT("4:3")});
    clickButton(d, wxID_OK);
  });
  EXPECT_EQ(prompter().showModal(writes), wxID_OK);
  const std::string text = ScratchFolder::readFile(good);
  EXPECT_NE(text.find("\t\t<maker>Acme &amp; Co</maker>\n\t\t<model>Zoom</model>\n\t\t<mount>Generic</mount>\n"
                      "\t\t<focal min=\"18\" max=\"55\" />\n\t\t<cropfactor>1.5</cropfactor>\n"
                      "\t\t<aspect-ratio>4:3</aspect-ratio>\n"),
            std::string::npos)
      << text;
  // Only the start of the element is compared: the focal length with three decimals and the model.
  // The converted coefficients are left out of the check.
  EXPECT_NE(text.find("<distortion focal=\"18.000\" model=\"poly5\" k2=\""), std::string::npos) << text;
}

// No comes first on purpose. Both passes use the same path, and the file written after Yes would
// make the check that No writes nothing fail.
TEST(LensfunExporter, AProfileLensfunDoesNotFollowIsAskedAbout) {
  ScratchFolder folder;
  const DistortionProfile profile = oneEntry(-0.02, 1.05);
  const std::string path = folder / "lens.xml";
  for (int answer : {wxNO, wxYES}) {
    ScriptedPrompterScope prompts;
    LensfunFileExporter exporter(nullptr, wxString::FromUTF8(path.c_str()), profile);
    prompts->modal(wxT("Lensfun file exporter"), [&](wxDialog& d) {
      // Empty focal fields are accepted, and the six texts leave the aspect ratio at its starting
      // value.
      ExporterFields(d).set({wxT("Acme"), wxT("Zoom"), wxT("Acme X"), wxT(""), wxT(""), wxT("1")});
      clickButton(d, wxID_OK);
      // No returns to the open dialog, which then has to be cancelled; Yes writes the file and the
      // dialog ends by itself.
      if (answer == wxNO) {
        EXPECT_TRUE(d.IsModal());
        clickButton(d, wxID_CANCEL);
      }
    });
    ScriptedPrompt ask{};
    ask.kind = ScriptedPrompt::Message;
    ask.caption = wxT("Warning: lensfun does not follow the profile");
    ask.answer = answer;
    prompts->expect(ask);
    EXPECT_EQ(prompter().showModal(exporter), answer == wxYES ? wxID_OK : wxID_CANCEL);
    EXPECT_EQ(fs::exists(path), answer == wxYES);
  }
  EXPECT_NE(ScratchFolder::readFile(path).find("\t\t<mount>Acme X</mount>\n"), std::string::npos);
}

// Radio buttons and fields are reached by index. The colon between the two fields has no fixed id
// here, so it is found by its label and stays null when no such label exists, which the layout
// test checks before using it.
struct ChartControls {
  std::vector<wxRadioButton*> radios;
  std::vector<wxTextCtrl*> fields;
  wxStaticText* colon = nullptr;
  explicit ChartControls(wxDialog& d) : radios(controls<wxRadioButton>(d)), fields(controls<wxTextCtrl>(d)) {
    for (wxStaticText* t : controls<wxStaticText>(d))
      if (t->GetLabel() == wxT(":")) colon = t;
  }
};

// Checks positions relative to each other where font sizes may change them, and exact numbers only
// for fixed margins, such as the custom row's left edge and the gap of 10 before its first field.
TEST(PrintChart, LayoutAndCustomFields) {
  ScriptedPrompterScope prompts;
  prompts->modal(wxT("Print Callibration Grid"), [](wxDialog& d) {
    ChartControls c(d);
    ASSERT_EQ(c.radios.size(), 9u);
    ASSERT_EQ(c.fields.size(), 2u);
    ASSERT_NE(c.colon, nullptr);
    // Button 2 is the one selected at the start, so the custom fields must be disabled until
    // button 8 is chosen.
    EXPECT_TRUE(c.radios[2]->GetValue());
    EXPECT_EQ(c.radios[2]->GetLabel(), wxT("3:2 (35mm film)"));
    wxRadioButton* custom = c.radios[8];
    EXPECT_EQ(custom->GetLabel(), wxT("Custom"));
    EXPECT_EQ(custom->GetPosition().x, 20);
    EXPECT_GT(custom->GetPosition().y, c.radios[6]->GetPosition().y + c.radios[6]->GetSize().y);
    // The first eight buttons stand in pairs: 0 and 1 share a row, then 2 and 3, 4 and 5, 6 and 7.
    for (int i = 1; i < 8; i += 2) EXPECT_EQ(c.radios[i]->GetPosition().y, c.radios[i - 1]->GetPosition().y);
    const int customRight = custom->GetPosition().x + custom->GetSize().x;
    EXPECT_EQ(c.fields[0]->GetPosition().x, customRight + 10);
    EXPECT_GT(c.colon->GetPosition().x, c.fields[0]->GetPosition().x);
    EXPECT_GT(c.fields[1]->GetPosition().x, c.colon->GetPosition().x);
    // The casts give the list one element type, as the colon and the fields are of different
    // classes.
    for (wxWindow* w : {static_cast<wxWindow*>(c.fields[0]), static_cast<wxWindow*>(c.colon),
                        static_cast<wxWindow*>(c.fields[1])})
      EXPECT_FALSE(w->IsEnabled());
    chooseRadio(custom);
    EXPECT_TRUE(c.fields[0]->IsEnabled());
    EXPECT_TRUE(c.colon->IsEnabled());
    // The typed value is checked again after another ratio has been chosen: disabling the field
    // must not clear it.
    c.fields[0]->SetValue(wxT("4"));
    chooseRadio(c.radios[5]);
    EXPECT_FALSE(c.fields[0]->IsEnabled());
    EXPECT_FALSE(c.colon->IsEnabled());
    EXPECT_EQ(c.fields[0]->GetValue(), wxT("4"));
    EXPECT_GE(d.GetClientSize().x, 280);
    // Button 104 ends the dialog, and with it the call that shows it.
    clickButton(d, 104);
  });
  showPrintChartDlg(nullptr);
}

// Seven presses of Save use nine prompts, in order: one for each of the three bad ratios, two for
// the file that cannot be written, one for "target", two for "again" and one for "again.eps". A
// changed click needs the matching change in the queue.
TEST(PrintChart, SaveWritesAndRemembersTheFile) {
  ScratchFolder folder;
  const std::string path = folder / "target.ps", bad = folder / "missing/target.ps";
  // The store outlives a single test, so the remembered folder and name are cleared first.
  persistent().set("pcd.saveDir", wxT(""));
  persistent().set("pcd.saveName", wxT(""));
  ScriptedPrompterScope prompts;
  prompts->modal(wxT("Print Callibration Grid"), [&](wxDialog& d) {
    ChartControls c(d);
    chooseRadio(c.radios[8]);
    // 6:1 is a ratio of 6, above the upper limit of 5.
    c.fields[0]->SetValue(wxT("6"));
    c.fields[1]->SetValue(wxT("1"));
    clickButton(d, 103);  // range message, nothing asked
    // The second field still holds 1, so the ratio is 1.95: within the limits, but no grid size
    // fits it.
    c.fields[0]->SetValue(wxT("1.95"));
    clickButton(d, 103);  // no grid fits
    c.fields[0]->SetValue(wxT("x"));
    clickButton(d, 103);
    c.fields[0]->SetValue(wxT("1"));
    c.fields[1]->SetValue(wxT("2"));
    clickButton(d, 103);  // cannot be written
    clickButton(d, 103);  // "target": written as target.ps
    clickButton(d, 103);  // "again": again.ps exists, not replaced
    clickButton(d, 103);  // "again.eps": kept as typed
    EXPECT_TRUE(d.IsModal());
    clickButton(d, 104);
  });
  prompts->message(wxT("Error"), wxT("The numerical value of aspect ratio must be between 0.2 and 5.0!"), wxOK);
  prompts->message(wxT("Error"), wxT("No grid size fits this aspect ratio"), wxOK);
  prompts->message(wxT("Error"), wxT("Invalid numerator value"), wxOK);
  ScriptedPrompt choose;
  choose.kind = ScriptedPrompt::File;
  choose.caption = wxT("Choose file name...");
  choose.files.chosen = true;
  choose.files.paths.Add(wxString::FromUTF8(bad.c_str()));
  prompts->expect(choose);
  prompts->message(wxT("Error"), wxT("Cannot save to the file `") + wxString::FromUTF8(bad.c_str()) + wxT("'!"),
                   wxOK);
  choose.files.paths[0] = wxString::FromUTF8((folder / "target").c_str());
  prompts->expect(choose);
  // Written before the dialog runs, so that the file exists when "again" is chosen.
  ScratchFolder::writeFile(folder / "again.ps", "old");
  choose.files.paths[0] = wxString::FromUTF8((folder / "again").c_str());
  prompts->expect(choose);
  // The question names again.ps although "again" was chosen: the extension is added before the
  // test for an existing file. Otherwise the old file would be overwritten unasked.
  prompts->message(wxT("File already exists"),
                   wxT("\"again.ps\" already exists in \"") + wxString::FromUTF8(folder.path().c_str()) +
                       wxT("\".\nDo you want to overwrite its contents ?"),
                   wxNO);
  choose.files.paths[0] = wxString::FromUTF8((folder / "again.eps").c_str());
  prompts->expect(choose);
  showPrintChartDlg(nullptr);
  // The chart of 14 by 28 has the typed ratio of 1:2.
  EXPECT_EQ(ScratchFolder::readFile(path), chartPostScript(14, 28));
  EXPECT_FALSE(fs::exists(folder / "target"));
  EXPECT_EQ(ScratchFolder::readFile(folder / "again.ps"), "old");
  EXPECT_EQ(ScratchFolder::readFile(folder / "again.eps"), chartPostScript(14, 28));
  EXPECT_FALSE(fs::exists(folder / "missing"));
  // The remembered folder and name are those of the last file written, again.eps.
  EXPECT_EQ(persistent().get("pcd.saveDir"), wxString::FromUTF8(folder.path().c_str()));
  EXPECT_EQ(persistent().get("pcd.saveName"), wxT("again.eps"));
}

// A desktop where the stub application is the PostScript viewer: it writes its arguments. The
// toolkit lowercases the command it reads, so the stub lives in a lowercase folder.
struct StubViewer {
  ScratchFolder folder;
  // This folder is not in the scratch folder because its path has to be lowercase; the process id
  // keeps test programs that run at the same time apart.
  std::string stub = "/tmp/gridcal-stub-viewer-" + std::to_string(::getpid());
  // Built from the scratch folder, so it has to be declared after it.
  std::string output = folder / "args.txt";
  StubViewer() {
    fs::create_directories(folder / "data/applications");
    fs::create_directories(stub);
    // The script writes the argument count and then one argument per line. It writes to a
    // temporary name and renames it, so a test that waits for the output file never reads half of
    // it.
    ScratchFolder::writeFile(stub + "/viewer.sh", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + output +
                                                       ".tmp\"\nmv \"" + output + ".tmp\" \"" + output + "\"\n");
    ::chmod((stub + "/viewer.sh").c_str(), 0755);
    // The %f stands for a single file path, so the stub should receive exactly one argument.
    ScratchFolder::writeFile(folder / "data/applications/stubps.desktop",
                             "[Desktop Entry]\nType=Application\nName=Stub viewer\nExec=" + stub + "/viewer.sh" +
                                 " %f\nMimeType=application/postscript;\n");
    ScratchFolder::writeFile(folder / "data/applications/mimeapps.list",
                             "[Default Applications]\napplication/postscript=stubps.desktop\n");
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    // The associations are read again only now, with the files written and the variable pointing
    // at them.
    reload();
  }
  ~StubViewer() {
    // The scratch folder removes itself, but this one lies outside it. Reloading after the
    // variable is gone keeps later tests from finding the stub.
    fs::remove_all(stub);
    ::unsetenv("XDG_DATA_HOME");
    reload();
  }
  static void reload() {
    // Clearing first drops the associations already held, so that those of an earlier folder do
    // not remain.
    wxTheMimeTypesManager->ClearData();
    wxTheMimeTypesManager->Initialize();
  }
};

TEST(PrintChart, ViewOpensThePrivateFileWithTheDesktopViewer) {
  // The same path serves both halves of the test, which checks that a second view replaces the
  // first chart.
  const std::string path = chartViewPath().utf8_string();
  ASSERT_FALSE(path.empty());
  {
    // No viewer: the message, the chart written all the same; a link planted there is not followed.
    ScratchFolder other;
    ScratchFolder::writeFile(other / "victim", "keep");
    // symlink fails when the name exists, so a chart left from before is removed first.
    fs::remove(path);
    ASSERT_EQ(::symlink((other / "victim").c_str(), path.c_str()), 0);
    ScriptedPrompterScope prompts;
    prompts->modal(wxT("Print Callibration Grid"), [](wxDialog& d) {
      clickButton(d, 102);
      clickButton(d, 104);
    });
    prompts->message(wxT("Error"),
                     wxT("Cannot open the generated PostScript file. Make sure you have a PostScript application "
                         "available\n\nThe chart is in ") +
                         wxString::FromUTF8(path) + wxT(" until gridcal ends."),
                     wxOK);
    showPrintChartDlg(nullptr);
    EXPECT_EQ(ScratchFolder::readFile(other / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(path));
    // The dialog was left at its starting ratio of 3:2, which gives the chart of 36 by 24.
    EXPECT_EQ(ScratchFolder::readFile(path), chartPostScript(36, 24));
  }
  // Made only after the first half, which needs a desktop without a viewer.
  StubViewer viewer;
  ScriptedPrompterScope prompts;
  prompts->modal(wxT("Print Callibration Grid"), [&](wxDialog& d) {
    chooseRadio(ChartControls(d).radios[0]);
    clickButton(d, 102);
    // The viewer is a separate process that the click only starts, so its output is waited for
    // while the dialog is still open.
    EXPECT_TRUE(pumpUntil([&] { return fs::exists(viewer.output); }, 10000));
    clickButton(d, 104);
  });
  showPrintChartDlg(nullptr);
  // One argument, and it is the chart's own path.
  EXPECT_EQ(ScratchFolder::readFile(viewer.output), "1\n" + path + "\n");
  EXPECT_EQ(ScratchFolder::readFile(path), chartPostScript(34, 34));
  // As the program ends: the file and its folder go.
  removeChartViewFiles();
  EXPECT_FALSE(fs::exists(fs::path(path).parent_path()));
}

}  // namespace

int main(int argc, char** argv) { return runGuiTests(argc, argv); }
