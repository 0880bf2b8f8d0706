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

template <class T>
std::vector<T*> controls(wxWindow& parent) {
  std::vector<T*> found;
  for (wxWindow* w : parent.GetChildren()) {
    if (auto* t = dynamic_cast<T*>(w)) found.push_back(t);
    for (T* inner : controls<T>(*w)) found.push_back(inner);
  }
  return found;
}

void chooseRadio(wxRadioButton* button) {
  button->SetValue(true);
  wxCommandEvent event(wxEVT_RADIOBUTTON, button->GetId());
  event.SetEventObject(button);
  button->ProcessWindowEvent(event);
}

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
    "</lensdatabase>\n";

TEST(LensfunImporter, ListsTheLensesAndImportsTheSelectedOne) {
  ScratchFolder folder;
  ScratchFolder::writeFile(folder / "db.xml", kDatabase);
  for (int pick : {1, -1}) {
    wxString shown;
    ScriptedPrompterScope prompts;
    LensfunFileImporter importer(nullptr, wxString::FromUTF8((folder / "db.xml").c_str()));
    prompts->modal(wxT("Lensfun file importer"), [&](wxDialog& d) {
      auto lists = controls<wxListBox>(d);
      ASSERT_EQ(lists.size(), 1u);
      ASSERT_EQ(lists[0]->GetCount(), 2u);
      EXPECT_EQ(lists[0]->GetString(0), wxT("Acme - Zoom"));
      EXPECT_EQ(lists[0]->GetString(1), wxT("Other - Prime"));
      if (pick >= 0) {
        lists[0]->SetSelection(pick);
        wxCommandEvent event(wxEVT_LISTBOX, lists[0]->GetId());
        event.SetEventObject(lists[0]);
        event.SetInt(pick);
        lists[0]->ProcessWindowEvent(event);
      }
      // GTK may select the first row when the list takes the focus; what is shown is chosen.
      if (lists[0]->GetSelection() != wxNOT_FOUND) shown = lists[0]->GetStringSelection();
      clickButton(d, wxID_OK);
    });
    ASSERT_EQ(prompter().showModal(importer), wxID_OK);
    DistortionProfile profile;
    profile.setCount(4);
    bool changed = false;
    importer.import(profile, changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(importer.chosen(), shown);
    if (pick < 0) {
      EXPECT_EQ(profile.count, shown.empty() ? 0 : 2);
      continue;
    }
    EXPECT_EQ(importer.chosen(), wxT("Other - Prime"));
    ASSERT_EQ(profile.count, 2);
    EXPECT_EQ(profile[0].focalLength, 50.0f);
    EXPECT_EQ(profile[1].params.k1, 0.03);
  }
}

TEST(LensfunExporter, ExportWritesAndAFailureKeepsTheDialogOpen) {
  ScratchFolder folder;
  DistortionProfile profile;
  profile.setCount(1);
  profile[0].focalLength = 18;
  profile[0].params.k1 = -0.012345678;
  const std::string good = folder / "lens.xml", bad = folder / "missing/lens.xml";
  {
    ScriptedPrompterScope prompts;
    LensfunFileExporter exporter(nullptr, wxString::FromUTF8(bad.c_str()), profile);
    prompts->modal(wxT("Lensfun file exporter"), [&](wxDialog& d) {
      EXPECT_EQ(d.FindWindow(wxID_OK)->GetLabel(), wxT("&Export"));
      clickButton(d, wxID_OK);
      EXPECT_EQ(prompts->pending(), 0u);
      EXPECT_TRUE(d.IsModal());
      clickButton(d, wxID_CANCEL);
    });
    prompts->message(wxT("Error"), wxT("Cannot save to the file `") + wxString::FromUTF8(bad.c_str()) + wxT("'!"),
                     wxOK);
    EXPECT_EQ(prompter().showModal(exporter), wxID_CANCEL);
    EXPECT_FALSE(fs::exists(folder / "missing"));
  }
  ScriptedPrompterScope prompts;
  LensfunFileExporter exporter(nullptr, wxString::FromUTF8(good.c_str()), profile);
  prompts->modal(wxT("Lensfun file exporter"), [&](wxDialog& d) {
    auto fields = controls<wxTextCtrl>(d);
    ASSERT_EQ(fields.size(), 5u);
    const wxChar* texts[5] = {wxT("Acme & Co"), wxT("Zoom"), wxT("18"), wxT("55"), wxT("1.5")};
    for (int i = 0; i < 5; ++i) fields[i]->SetValue(texts[i]);
    clickButton(d, wxID_OK);
  });
  EXPECT_EQ(prompter().showModal(exporter), wxID_OK);
  const std::string text = ScratchFolder::readFile(good);
  EXPECT_NE(text.find("\t\t<maker>Acme &amp; Co</maker>\n\t\t<model>Zoom</model>\n"
                      "\t\t<focal min=\"18\" max=\"55\" />\n\t\t<cropfactor>1.5</cropfactor>\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<distortion focal=\"18.000\" model=\"poly5\" k2=\"0.00000\" k1=\"-0.01235\"/>"),
            std::string::npos);
}

struct ChartControls {
  std::vector<wxRadioButton*> radios;
  std::vector<wxTextCtrl*> fields;
  wxStaticText* colon = nullptr;
  explicit ChartControls(wxDialog& d) : radios(controls<wxRadioButton>(d)), fields(controls<wxTextCtrl>(d)) {
    for (wxStaticText* t : controls<wxStaticText>(d))
      if (t->GetLabel() == wxT(":")) colon = t;
  }
};

TEST(PrintChart, LayoutAndCustomFields) {
  ScriptedPrompterScope prompts;
  prompts->modal(wxT("Print Callibration Grid"), [](wxDialog& d) {
    ChartControls c(d);
    ASSERT_EQ(c.radios.size(), 9u);
    ASSERT_EQ(c.fields.size(), 2u);
    ASSERT_NE(c.colon, nullptr);
    EXPECT_TRUE(c.radios[2]->GetValue());
    EXPECT_EQ(c.radios[2]->GetLabel(), wxT("3:2 (35mm film)"));
    wxRadioButton* custom = c.radios[8];
    EXPECT_EQ(custom->GetLabel(), wxT("Custom"));
    EXPECT_EQ(custom->GetPosition().x, 20);
    EXPECT_GT(custom->GetPosition().y, c.radios[6]->GetPosition().y + c.radios[6]->GetSize().y);
    for (int i = 1; i < 8; i += 2) EXPECT_EQ(c.radios[i]->GetPosition().y, c.radios[i - 1]->GetPosition().y);
    const int customRight = custom->GetPosition().x + custom->GetSize().x;
    EXPECT_EQ(c.fields[0]->GetPosition().x, customRight + 10);
    EXPECT_GT(c.colon->GetPosition().x, c.fields[0]->GetPosition().x);
    EXPECT_GT(c.fields[1]->GetPosition().x, c.colon->GetPosition().x);
    for (wxWindow* w : {static_cast<wxWindow*>(c.fields[0]), static_cast<wxWindow*>(c.colon),
                        static_cast<wxWindow*>(c.fields[1])})
      EXPECT_FALSE(w->IsEnabled());
    chooseRadio(custom);
    EXPECT_TRUE(c.fields[0]->IsEnabled());
    EXPECT_TRUE(c.colon->IsEnabled());
    c.fields[0]->SetValue(wxT("4"));
    chooseRadio(c.radios[5]);
    EXPECT_FALSE(c.fields[0]->IsEnabled());
    EXPECT_FALSE(c.colon->IsEnabled());
    EXPECT_EQ(c.fields[0]->GetValue(), wxT("4"));
    EXPECT_GE(d.GetClientSize().x, 280);
    clickButton(d, 104);
  });
  showPrintChartDlg(nullptr);
}

TEST(PrintChart, SaveWritesAndRemembersTheFile) {
  ScratchFolder folder;
  const std::string path = folder / "target.ps", bad = folder / "missing/target.ps";
  persistent().set("pcd.saveDir", wxT(""));
  persistent().set("pcd.saveName", wxT(""));
  ScriptedPrompterScope prompts;
  prompts->modal(wxT("Print Callibration Grid"), [&](wxDialog& d) {
    ChartControls c(d);
    chooseRadio(c.radios[8]);
    c.fields[0]->SetValue(wxT("6"));
    c.fields[1]->SetValue(wxT("1"));
    clickButton(d, 103);  // range message, nothing asked
    c.fields[0]->SetValue(wxT("1.95"));
    clickButton(d, 103);  // no grid fits
    c.fields[0]->SetValue(wxT("x"));
    clickButton(d, 103);
    c.fields[0]->SetValue(wxT("1"));
    c.fields[1]->SetValue(wxT("2"));
    clickButton(d, 103);  // cannot be written
    clickButton(d, 103);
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
  choose.files.paths[0] = wxString::FromUTF8(path.c_str());
  prompts->expect(choose);
  showPrintChartDlg(nullptr);
  EXPECT_EQ(ScratchFolder::readFile(path), chartPostScript(14, 28));
  EXPECT_FALSE(fs::exists(folder / "missing"));
  EXPECT_EQ(persistent().get("pcd.saveDir"), wxString::FromUTF8(folder.path().c_str()));
  EXPECT_EQ(persistent().get("pcd.saveName"), wxT("target.ps"));
}

// A desktop where the stub application is the PostScript viewer: it writes its arguments. The
// toolkit lowercases the command it reads, so the stub lives in a lowercase folder.
struct StubViewer {
  ScratchFolder folder;
  std::string stub = "/tmp/gridcal-stub-viewer-" + std::to_string(::getpid());
  std::string output = folder / "args.txt";
  StubViewer() {
    fs::create_directories(folder / "data/applications");
    fs::create_directories(stub);
    ScratchFolder::writeFile(stub + "/viewer.sh", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + output +
                                                       ".tmp\"\nmv \"" + output + ".tmp\" \"" + output + "\"\n");
    ::chmod((stub + "/viewer.sh").c_str(), 0755);
    ScratchFolder::writeFile(folder / "data/applications/stubps.desktop",
                             "[Desktop Entry]\nType=Application\nName=Stub viewer\nExec=" + stub + "/viewer.sh" +
                                 " %f\nMimeType=application/postscript;\n");
    ScratchFolder::writeFile(folder / "data/applications/mimeapps.list",
                             "[Default Applications]\napplication/postscript=stubps.desktop\n");
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    reload();
  }
  ~StubViewer() {
    fs::remove_all(stub);
    ::unsetenv("XDG_DATA_HOME");
    reload();
  }
  static void reload() {
    wxTheMimeTypesManager->ClearData();
    wxTheMimeTypesManager->Initialize();
  }
};

TEST(PrintChart, ViewOpensThePrivateFileWithTheDesktopViewer) {
  const std::string path = chartViewPath().utf8_string();
  ASSERT_FALSE(path.empty());
  {
    // No viewer: the message, the chart written all the same; a link planted there is not followed.
    ScratchFolder other;
    ScratchFolder::writeFile(other / "victim", "keep");
    fs::remove(path);
    ASSERT_EQ(::symlink((other / "victim").c_str(), path.c_str()), 0);
    ScriptedPrompterScope prompts;
    prompts->modal(wxT("Print Callibration Grid"), [](wxDialog& d) {
      clickButton(d, 102);
      clickButton(d, 104);
    });
    prompts->message(
        wxT("Error"),
        wxT("Cannot open the generated PostScript file. Make sure you have a PostScript application available"), wxOK);
    showPrintChartDlg(nullptr);
    EXPECT_EQ(ScratchFolder::readFile(other / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(ScratchFolder::readFile(path), chartPostScript(36, 24));
  }
  StubViewer viewer;
  ScriptedPrompterScope prompts;
  prompts->modal(wxT("Print Callibration Grid"), [&](wxDialog& d) {
    chooseRadio(ChartControls(d).radios[0]);
    clickButton(d, 102);
    EXPECT_TRUE(pumpUntil([&] { return fs::exists(viewer.output); }, 10000));
    clickButton(d, 104);
  });
  showPrintChartDlg(nullptr);
  EXPECT_EQ(ScratchFolder::readFile(viewer.output), "1\n" + path + "\n");
  EXPECT_EQ(ScratchFolder::readFile(path), chartPostScript(34, 34));
}

}  // namespace

int main(int argc, char** argv) { return runGuiTests(argc, argv); }
