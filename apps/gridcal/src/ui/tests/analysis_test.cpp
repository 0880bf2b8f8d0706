// ctest-labels: display;gridcal
// ctest-timeout: 600
// The analysis run beside its progress dialog, the detection details, the analysis commands and
// parameter editing, worked through the real dialogs with the answers given through the prompter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/analysis/analysislaunch.h"
#include "app/analysis/tests/gate.h"
#include "guiharness.h"
#include "lensengine/distortionmodel.h"
#include "lensengine/lenserrors.h"
#include "persist/persistent.h"
#include "scriptedprompter.h"
#include "engine/tests/support/chartrenderer.h"
#include "ui/analysiscommands.h"
#include "ui/analysisprogressdlg.h"
#include "ui/editimageparams.h"
#include "ui/mainframe.h"
#include "ui/resizeablelistctrl.h"
#include "ui/viewerdialog.h"
#include "ui/windowsize.h"

namespace {

using Clock = std::chrono::steady_clock;
using QUtils::DVector2;

// Test files go to TMPDIR, or to /tmp when it is unset, and a later call with the same name gives
// the same path. An empty name yields the folder itself with a trailing slash, which some tests
// pass as a photo path that exists but is no regular file.
std::string tempFile(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/" + name;
}

// A 640 x 480 photo of a 13 x 9 chart seen through a lens with k1 = -0.04 (none without the bud).
// Narrower, the chart would leave k1 to squeeze and the lambdas in the fit's minimum.
std::string chartPhoto(const std::string& name, bool bud = true) {
  QUtils::MeasuredCameraDistortion truth;
  truth.setImageSize(640, 480);
  truth.params.k1 = -0.04;
  enginetest::Chart chart;
  chart.pitch = 48.0;
  chart.lineWidth = 4.0;
  chart.minI = -6;
  chart.maxI = 6;
  chart.minJ = -4;
  chart.maxJ = 4;
  chart.bud = bud;
  // The function gives the chart position of a photo pixel, so the mapping runs from photo to
  // corrected coordinates, taken relative to the distortion centre to put the chart's origin
  // there. truth is captured by value, so the function does not depend on this call's locals.
  chart.toChart = [truth](double x, double y) {
    const DVector2 c = truth.photoToCorrected(DVector2(x, y));
    return DVector2(c.x - truth.center.x, c.y - truth.center.y);
  };
  Gray8bit photo;
  enginetest::renderChart(chart, 640, 480, photo);
  const std::string path = tempFile(name);
  // EXPECT rather than ASSERT, because gtest's fatal macros return void and cannot be used in a
  // function with a result.
  EXPECT_FALSE(enginetest::saveGrayPng(path, photo).isError());
  return path;
}

// An even grey picture without any chart. It serves where the analysis is replaced by a fake or
// where the picture's size alone matters, such as 399 x 500.
std::string plainPhoto(const std::string& name, int w, int h) {
  Gray8bit photo;
  enginetest::fillImage(photo, w, h, 200);
  const std::string path = tempFile(name);
  EXPECT_FALSE(enginetest::saveGrayPng(path, photo).isError());
  return path;
}

std::string garbageFile(const std::string& name) {
  const std::string path = tempFile(name);
  std::ofstream(path) << "not an image";
  return path;
}

struct ViewerSeen {
  std::string caption;
  bool tuning = false;
  int points = -1;  // -1: no table
  int width = 0, height = 0;
  bool black = false;
  int completedAtShow = -1;  // the run's completed count while the viewer was open
};

// Answers the modal loops: the progress dialog and the viewers by their own scripts, every other
// dialog and message box from the script.
class AnalysisPrompter : public ScriptedPrompter {
 public:
  std::function<void(AnalysisProgressDlg&)> progress;
  // Works the viewer; unset closes it with the close box.
  std::function<void(ViewerDialog&)> viewer;
  std::vector<ViewerSeen> viewers;
  AnalysisProgressDlg* running = nullptr;
  // Stays at -100 when no progress dialog was shown, a value that cannot be mistaken for the
  // dialog's results 0 and 1.
  int progressResult = -100;

  int showModal(wxDialog& dialog) override {
    if (auto* d = dynamic_cast<AnalysisProgressDlg*>(&dialog)) {
      running = d;
      // ShowModal() blocks, so the script is queued first and runs from inside the modal loop. A
      // script that forgets to close the dialog would hang the test; it is recorded as a failure
      // and the loop is ended with -7.
      dialog.CallAfter([this, d] {
        if (progress) progress(*d);
        if (d->IsModal()) {
          ADD_FAILURE() << "the script left the progress dialog open";
          d->EndModal(-7);
        }
      });
      progressResult = dialog.ShowModal();
      return progressResult;
    }
    if (auto* v = dynamic_cast<ViewerDialog*>(&dialog)) {
      ViewerSeen seen;
      seen.caption = v->caption.utf8_string();
      seen.tuning = v->boxes[0] != nullptr;
      if (const GridPointTable* p = v->pointTable()) seen.points = p->count;
      if (const Gray8bit* g = v->greyImage()) {
        seen.width = g->width;
        seen.height = g->height;
        seen.black = true;
        for (size_t i = 0; i < size_t(g->width) * size_t(g->height); ++i) seen.black = seen.black && g->data[i] == 0;
      }
      if (running) {
        // The analysis thread changes completed while the dialog is open, so it is read under the
        // runner's lock.
        std::lock_guard<std::mutex> lock(running->runner.dataLock);
        seen.completedAtShow = running->runner.completed;
      }
      viewers.push_back(seen);
      dialog.CallAfter([this, v] {
        if (viewer)
          viewer(*v);
        else
          pressCloseBox(*v);
        // Unlike the progress dialog, a viewer that its script left open is closed without
        // recording a failure.
        if (v->IsModal()) v->EndModal(-7);
      });
      return dialog.ShowModal();
    }
    return ScriptedPrompter::showModal(dialog);
  }
};

struct PrompterScope {
  // prompts is a plain pointer kept for access; ownership goes to setPrompter(). It is declared
  // before previous because members are initialised in that order and previous is made from it.
  PrompterScope() : prompts(new AnalysisPrompter), previous(setPrompter(std::unique_ptr<Prompter>(prompts))) {}
  // Putting the old prompter back returns the scripted one as a temporary, which is destroyed
  // here; prompts must not be used afterwards.
  ~PrompterScope() { setPrompter(std::move(previous)); }
  AnalysisPrompter* operator->() { return prompts; }
  AnalysisPrompter* prompts;
  std::unique_ptr<Prompter> previous;
};

// Replaces the thread's photo analysis for one scope.
struct FakeAnalysis {
  // The replacement sits in a static member, so it is cleared at the end of the scope for the
  // tests that need the real analysis. A lambda may refer to locals of its test; declaring the
  // fake after them means that it is taken away before they are destroyed.
  explicit FakeAnalysis(AnalysisRunner::AnalyseFn fn) { AnalysisProgressDlg::defaultAnalyse = std::move(fn); }
  ~FakeAnalysis() { AnalysisProgressDlg::defaultAnalyse = nullptr; }
};

class TestHost : public AnalysisHost {
 public:
  TestHost() : frame(new wxFrame(nullptr, wxID_ANY, wxT("host"))) {}
  ~TestHost() override { frame->Destroy(); }
  // The entry's index sets its focal length: the first gets 20, the second 21, so a test can tell
  // entries apart. Clearing the modified flag last means that a flag seen later comes from the
  // command under test.
  void add(const std::string& path, bool analysed = false, bool manual = false) {
    const int i = doc.addEntry(path.c_str());
    doc.profile[i].focalLength = 20.0f + float(i);
    if (analysed) doc.profile[i].flags |= CalibrationEntry::FLAG_ANALYSED;
    if (manual) doc.profile[i].flags |= CalibrationEntry::FLAG_MANUAL;
    doc.setModified(false);
  }

  ProfileDocument& document() override { return doc; }
  wxWindow* window() override { return frame; }
  std::vector<int> selectedRows() override { return selection; }
  void refreshGridRow(int row, bool markModified) override {
    refreshed.push_back(row);
    if (markModified) doc.setModified(true);
  }
  void refreshSelectionState() override { ++selectionRefreshes; }
  bool detectionDetailsShown() override { return details; }

  ProfileDocument doc;
  wxFrame* frame;
  std::vector<int> selection;
  std::vector<int> refreshed;
  int selectionRefreshes = 0;
  bool details = false;
};

// Parameters are compared byte for byte, so even a change in the last bit counts as a difference.
// A restored profile must match in count, flags, focal length and photo name too.
bool sameProfile(const DistortionProfile& a, const DistortionProfile& b) {
  if (a.count != b.count) return false;
  for (int i = 0; i < a.count; ++i) {
    if (std::memcmp(&a[i].params, &b[i].params, sizeof a[i].params) != 0 || a[i].flags != b[i].flags ||
        a[i].focalLength != b[i].focalLength || std::strcmp(a[i].photoFile, b[i].photoFile) != 0)
      return false;
  }
  return true;
}

std::string statusText(AnalysisProgressDlg& d, int p) { return d.list->GetItemText(d.itemIds[size_t(p)], 1).utf8_string(); }

void waitForOk(AnalysisProgressDlg& d) {
  EXPECT_TRUE(pumpUntil([&] { return d.okButton->IsEnabled(); }, 120000));
}

// Sends the selection event straight to the list's handlers, so the dialog is notified without a
// mouse click and whichever item is highlighted.
void select(AnalysisProgressDlg& d, int p) {
  wxListEvent event(wxEVT_LIST_ITEM_SELECTED, AnalysisProgressDlg::ID_LIST);
  event.m_itemIndex = d.itemIds[size_t(p)];
  event.SetEventObject(d.list);
  d.list->ProcessWindowEvent(event);
}

std::vector<std::string> labels(AnalysisProgressDlg& d) {
  std::vector<std::string> out;
  for (wxStaticText* v : d.values) out.push_back(v->GetLabel().utf8_string());
  return out;
}

// An analysis that succeeds at once without reading the photo. k1 = 0.5 is exact in binary, so
// tests can compare it with ==, and the flags are assigned, not added, so earlier ones are
// dropped.
QUtils::ErrorChain succeed(CalibrationEntry& e, float m[4], ShowImageInterface*) {
  m[0] = 1.0f;
  m[1] = m[2] = m[3] = 0.0f;
  e.params.k1 = 0.5;
  e.flags = CalibrationEntry::FLAG_ANALYSED;
  return {};
}

// ---------------------------------------------------------------------------------------------
// The run

TEST(AnalysisRun, ThreeChartPhotosTheSecondUnreadable) {
  TestHost host;
  host.add(chartPhoto("a.png"));
  host.add(garbageFile("b.png"));
  host.add(chartPhoto("c.png"));
  const CalibrationEntry second = host.doc.profile[1];
  PrompterScope prompts;
  std::vector<std::string> statuses;
  int gauge = -1;
  prompts->progress = [&](AnalysisProgressDlg& d) {
    EXPECT_EQ(d.GetTitle(), wxT("Analyzing photos..."));
    waitForOk(d);
    for (int p = 0; p < 3; ++p) statuses.push_back(statusText(d, p));
    gauge = d.gauge->GetValue();
    select(d, 0);
    // A measured photo replaces the "-" texts once it is selected; this has to be read before OK
    // closes the dialog.
    EXPECT_NE(labels(d)[0], "-");
    clickButton(d, AnalysisProgressDlg::ID_OK);
  };
  analyzeCommand(host);
  EXPECT_EQ(prompts->progressResult, 1);
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(statuses[0].rfind("OK (quality: ", 0), 0u) << statuses[0];
  EXPECT_EQ(statuses[1].rfind("ERROR: ", 0), 0u) << statuses[1];
  EXPECT_EQ(statuses[2].rfind("OK (quality: ", 0), 0u) << statuses[2];
  EXPECT_EQ(gauge, 3);
  EXPECT_TRUE(prompts->viewers.empty());  // details off
  EXPECT_EQ(host.refreshed, (std::vector<int>{0, 2}));
  EXPECT_EQ(host.selectionRefreshes, 1);
  EXPECT_TRUE(host.doc.modified);
  for (int i : {0, 2}) {
    EXPECT_EQ(host.doc.profile[i].flags, CalibrationEntry::FLAG_ANALYSED);
    EXPECT_GT(std::abs(host.doc.profile[i].params.k1), 0.005) << i;  // the rendered distortion
  }
  // Both photos are the same rendering: the deterministic fit gives the same parameters.
  EXPECT_EQ(std::memcmp(&host.doc.profile[0].params, &host.doc.profile[2].params, sizeof(DistortionParams)), 0);
  EXPECT_EQ(std::memcmp(&host.doc.profile[1], &second, sizeof second), 0);
  EXPECT_EQ(persistent().get("options.debug_grids"), wxT("0"));
}

// Holds the third photo at a gate so that the dialog can be examined in a fixed middle state: one
// success, one error and one still running. The fake tells the photos apart by the character
// before ".png", which in "/x/p0.png" is index 9 - 5 = 4.
TEST(AnalysisRun, StatusWordsAndDetailLabels) {
  // Photo 0: the example measures; photo 1: rejected for perspective; photo 2 waits.
  Gate gate;
  std::atomic<bool> showGiven{false};
  FakeAnalysis fake([&](CalibrationEntry& e, float m[4], ShowImageInterface* show) -> QUtils::ErrorChain {
    if (show) showGiven = true;
    if (e.photoFile[std::strlen(e.photoFile) - 5] == '0') {
      const float values[4] = {30.0f, 1.5f, 0.1f, 1.26f};
      std::copy(values, values + 4, m);
      return {};
    }
    if (e.photoFile[std::strlen(e.photoFile) - 5] == '1') {
      // Two of the four measurements are set before the error, and the dialog is expected to show
      // these two and "-" for the others.
      m[0] = 5.0f;
      m[1] = 3.0f;
      return QUtils::makeError("<unnamed>::processPoints", 12, "Too much (vertical) perspective");
    }
    gate.arriveAndWait();
    return {};
  });
  DistortionProfile profile;
  profile.setCount(3);
  for (int i = 0; i < 3; ++i) std::snprintf(profile[i].photoFile, 260, "/x/p%d.png", i);
  std::vector<int> rows{0, 1, 2};
  PrompterScope prompts;
  persistent().setInt("options.debug_grids", 0);
  AnalysisProgressDlg dialog(nullptr, profile, rows);
  EXPECT_EQ(statusText(dialog, 0), "Analyzing...");
  EXPECT_EQ(statusText(dialog, 1), "");
  prompts->progress = [&](AnalysisProgressDlg& d) {
    EXPECT_TRUE(gate.waitReached());
    // waitReached() shows that the thread is in the third photo, but the rows are filled by
    // events, so the test pumps until two are displayed.
    EXPECT_TRUE(pumpUntil([&] { return d.displayed == 2; }));
    EXPECT_EQ(statusText(d, 0), "OK (quality: very good)");
    EXPECT_EQ(statusText(d, 1), "ERROR: [<unnamed>::processPoints] Too much (vertical) perspective");
    EXPECT_EQ(statusText(d, 2), "Analyzing...");
    EXPECT_FALSE(d.okButton->IsEnabled());
    select(d, 0);
    // Values within their limit read Good or Poor: 30 against 70 is Good, 1.5 against 2 is Poor.
    // 1.26 is expected as 1.2, so the decimals are cut off and not rounded.
    EXPECT_EQ(labels(d), (std::vector<std::string>{"Good (30.0%, acceptable: <70.0%)", "Poor (1.5%, acceptable: <2.0%)",
                                                   "Good (0.1 deg, acceptable: <0.5 deg)",
                                                   "Good (1.2 deg, acceptable: <10.0 deg)"}));
    select(d, 1);
    EXPECT_EQ(labels(d), (std::vector<std::string>{"Good (5.0%, acceptable: <70.0%)",
                                                   "Inacceptable (3.0%, acceptable: <2.0%)", "-", "-"}));
    select(d, 2);  // still waiting: nothing changes
    EXPECT_EQ(labels(d)[0], "Good (5.0%, acceptable: <70.0%)");
    gate.release();
    waitForOk(d);
    EXPECT_EQ(statusText(d, 2), "OK (quality: perfect)");
    // Escape after the end of the run counts as accepting: the dialog returns 1.
    pressEscape(d);
  };
  ASSERT_TRUE(runAnalysis(dialog));
  EXPECT_EQ(prompter().showModal(dialog), 1);
  EXPECT_FALSE(showGiven.load());
  // Successful photos leave an empty string here, so the position of a text still tells which
  // photo it belongs to.
  EXPECT_EQ(dialog.statuses(), (std::vector<std::string>{"", "ERROR: [<unnamed>::processPoints] Too much (vertical) perspective", ""}));
}

TEST(AnalysisRun, CloseBoxMidRunRestoresTheProfileAndStoresTheSize) {
  Gate gate;
  std::atomic<int> calls{0};
  FakeAnalysis fake([&](CalibrationEntry& e, float m[4], ShowImageInterface* s) {
    // The second photo stops at the gate, so the dialog is closed at a known point: one photo
    // done, one under way, two not started.
    if (++calls == 2) gate.arriveAndWait();
    return succeed(e, m, s);
  });
  TestHost host;
  for (int i = 0; i < 4; ++i) host.add(plainPhoto("p" + std::to_string(i) + ".png", 8, 8));
  const DistortionProfile before = host.doc.profile;
  PrompterScope prompts;
  wxSize client;
  prompts->progress = [&](AnalysisProgressDlg& d) {
    EXPECT_TRUE(gate.waitReached());
    d.SetClientSize(432, 321);
    pumpEvents();
    // Read back after pumping events, because a window manager may grant another size than 432 x
    // 321; the stored values are compared with the real one.
    client = d.GetClientSize();
    // Closing waits for the photo under way, and the GUI thread is busy with that wait, so a
    // second thread has to open the gate. Opened earlier, the run could go on to the third photo
    // before the close box was pressed; the 100 ms let the close come first.
    std::thread opener([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      gate.release();
    });
    pressCloseBox(d);
    opener.join();
    std::lock_guard<std::mutex> lock(d.runner.dataLock);
    EXPECT_EQ(d.runner.completed, 2);  // the photo under way was finished, no other started
  };
  analyzeCommand(host);
  EXPECT_EQ(prompts->progressResult, 0);
  EXPECT_EQ(calls.load(), 2);
  // The first photo had already been analysed successfully, so equality shows that a cancelled run
  // leaves none of its results behind.
  EXPECT_TRUE(sameProfile(host.doc.profile, before));
  EXPECT_TRUE(host.refreshed.empty());
  EXPECT_FALSE(host.doc.modified);
  EXPECT_EQ(persistent().getInt("adlg.w", 0), client.GetWidth());
  EXPECT_EQ(persistent().getInt("adlg.h", 0), client.GetHeight());
}

TEST(AnalysisRun, ClosingBeforeTheLastEventWasHandledReturnsZero) {
  FakeAnalysis fake(succeed);
  TestHost host;
  for (int i = 0; i < 2; ++i) host.add(plainPhoto("p" + std::to_string(i) + ".png", 8, 8));
  const DistortionProfile before = host.doc.profile;
  PrompterScope prompts;
  prompts->progress = [&](AnalysisProgressDlg& d) {
    // No event is handled while this waits.
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
      {
        // finished is true once the thread is done with the photos, yet the dialog has not heard
        // of it since no event ran. The braces release the lock before the sleep so that the
        // thread can get on.
        std::lock_guard<std::mutex> lock(d.runner.dataLock);
        if (d.runner.finished) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pressCloseBox(d);
  };
  analyzeCommand(host);
  EXPECT_EQ(prompts->progressResult, 0);
  EXPECT_TRUE(sameProfile(host.doc.profile, before));
  EXPECT_TRUE(host.refreshed.empty());
}

TEST(AnalysisRun, StoredSizeNeedsBothValues) {
  DistortionProfile profile;
  profile.setCount(1);
  std::vector<int> rows{0};
  wxSize fitted;
  {
    persistent().setInt("adlg.w", 0);
    persistent().setInt("adlg.h", 0);
    AnalysisProgressDlg d(nullptr, profile, rows);
    // The size without stored values is measured, not written down, as it depends on the font and
    // theme. The cases that lack a positive width or height must fall back to it.
    fitted = d.GetClientSize();
  }
  struct Case {
    int w, h;
    bool stored;
  } cases[] = {{500, 0, false}, {0, 400, false}, {-3, 400, false}, {640, 480, true}};
  for (const Case& c : cases) {
    persistent().setInt("adlg.w", c.w);
    persistent().setInt("adlg.h", c.h);
    AnalysisProgressDlg d(nullptr, profile, rows);
    EXPECT_EQ(d.GetClientSize(), c.stored ? wxSize(c.w, c.h) : fitted) << c.w << " x " << c.h;
  }
}

// The dialog opens wide enough for the photo names in the File column (a third of the list), and
// grows for the rating texts once a photo is selected.
TEST(AnalysisRun, OpensWideEnoughForItsTexts) {
  FakeAnalysis fake([](CalibrationEntry& e, float m[4], ShowImageInterface*) -> QUtils::ErrorChain {
    // Each value is over its limit (130 against 70, 12.5 against 2), which produces the long
    // "Inacceptable" texts that need the extra width.
    const float values[4] = {130.0f, 12.5f, 10.1f, 100.26f};
    std::copy(values, values + 4, m);
    e.flags = CalibrationEntry::FLAG_ANALYSED;
    return {};
  });
  DistortionProfile profile;
  profile.setCount(3);
  // 205 characters fit the 260-byte name field and yet ask for more width than the display has.
  const std::string tooLong = "/" + std::string(200, 'x') + ".png";
  const char* const names[3] = {"/x/a.png", "/home/someone/photos/lens_35mm/IMG_0001.png", tooLong.c_str()};
  for (int i = 0; i < 3; ++i) std::snprintf(profile[i].photoFile, 260, "%s", names[i]);
  persistent().setInt("adlg.w", 0);
  persistent().setInt("adlg.h", 0);
  const wxRect area = displayArea(wxPoint(0, 0));
  {
    // A name that needs more than the display: the dialog stops at the display's width.
    std::vector<int> all{0, 1, 2};
    AnalysisProgressDlg wide(nullptr, profile, all);
    EXPECT_LE(wide.GetSize().x, area.width);
    EXPECT_GT(wide.GetSize().x, area.width * 3 / 4);
  }
  std::vector<int> rows{0, 1};
  PrompterScope prompts;
  AnalysisProgressDlg dialog(nullptr, profile, rows);
  prompts->progress = [&](AnalysisProgressDlg& d) {
    EXPECT_GE(d.list->GetSize().x, d.list->GetBestSize().x);
    EXPECT_GE(d.list->GetColumnWidth(0), d.list->GetTextExtent(wxString::FromUTF8(names[1])).x);
    waitForOk(d);
    select(d, 1);
    EXPECT_EQ(labels(d)[0].rfind("Inacceptable (130.0%", 0), 0u) << labels(d)[0];
    // A rating is readable when its label has its full best width and ends inside the dialog. The
    // layout may settle only in later events, hence the polling.
    auto readable = [&] {
      for (wxStaticText* v : d.values)
        if (v->GetSize().x < v->GetBestSize().x || v->GetScreenRect().GetRight() > d.GetScreenRect().GetRight())
          return false;
      return true;
    };
    EXPECT_TRUE(pumpUntil(readable)) << labels(d)[3] << " in " << d.GetSize().x;
    clickButton(d, AnalysisProgressDlg::ID_OK);
  };
  ASSERT_TRUE(runAnalysis(dialog));
  EXPECT_EQ(prompter().showModal(dialog), 1);
}

TEST(AnalysisRun, ListColumnsShareTheWidth) {
  wxFrame* frame = new wxFrame(nullptr, wxID_ANY, wxT("list"));
  auto* list = new ResizeableListCtrl(frame, 1, wxDefaultPosition, wxSize(300, 200), wxLC_REPORT);
  list->InsertColumn(0, wxT("File"), wxLIST_FORMAT_LEFT, 100);
  list->InsertColumn(1, wxT("Status"), wxLIST_FORMAT_LEFT, 200);
  frame->Show();
  // This change of size brings a size event after both columns exist; with fewer than two the
  // handler leaves the widths alone.
  list->SetSize(301, 150);
  EXPECT_TRUE(pumpUntil([&] { return list->GetColumnWidth(0) == list->GetClientSize().GetWidth() / 3; }));
  const int w = list->GetClientSize().GetWidth();
  EXPECT_EQ(list->GetColumnWidth(1), w - w / 3);
  EXPECT_EQ(list->GetName(), wxT("listCtrl"));
  frame->Destroy();
}

TEST(AnalysisRun, AThreadThatCannotStartIsReportedAndRestores) {
  FakeAnalysis fake(succeed);
  // starter is static, so it is set back to null below before another test starts a thread.
  AnalysisThread::starter = [](AnalysisThread&) { return wxTHREAD_NO_RESOURCE; };
  TestHost host;
  host.add(plainPhoto("p.png", 8, 8));
  const DistortionProfile before = host.doc.profile;
  {
    PrompterScope prompts;
    prompts->message(wxT("Error"), wxT("Cannot start the analysis thread"), wxOK);
    analyzeCommand(host);
    EXPECT_EQ(prompts->progressResult, -100);  // never shown
  }
  AnalysisThread::starter = nullptr;
  EXPECT_TRUE(sameProfile(host.doc.profile, before));
  EXPECT_TRUE(host.refreshed.empty());
}

// ---------------------------------------------------------------------------------------------
// Detection details

TEST(DetectionDetails, OneViewerPerPhotoThatGetsPastTheSizeCheck) {
  // Of the four photos two reach a viewer: the good one with its points, and the one without a bud
  // with an error and no table. The file that is no image and the photo 399 pixels wide are turned
  // away earlier.
  TestHost host;
  host.details = true;
  const std::string good = chartPhoto("good.png");
  const std::string noBud = chartPhoto("nobud.png", false);
  host.add(good);
  host.add(garbageFile("bad.png"));
  host.add(noBud);
  host.add(plainPhoto("small.png", 399, 500));
  PrompterScope prompts;
  prompts->progress = [&](AnalysisProgressDlg& d) {
    EXPECT_TRUE(d.thread->detailsOn());
    waitForOk(d);
    clickButton(d, AnalysisProgressDlg::ID_OK);
  };
  analyzeCommand(host);
  EXPECT_EQ(persistent().get("options.debug_grids"), wxT("1"));
  EXPECT_EQ(prompts->progressResult, 1);
  ASSERT_EQ(prompts->viewers.size(), 2u);
  EXPECT_EQ(prompts->viewers[0].caption, good);
  EXPECT_GT(prompts->viewers[0].points, 0);
  EXPECT_FALSE(prompts->viewers[0].tuning);
  EXPECT_EQ(prompts->viewers[0].completedAtShow, 0);  // the thread waits while the viewer is open
  EXPECT_EQ(prompts->viewers[1].caption,
            noBud + " -- ERROR: [<unnamed>::detectFeatures] Cannot find the central bud in the image");
  EXPECT_EQ(prompts->viewers[1].points, -1);
  EXPECT_EQ(prompts->viewers[1].completedAtShow, 2);
  EXPECT_EQ(host.refreshed, (std::vector<int>{0}));
}

TEST(DetectionDetails, CancelDuringTheWaitResumesAndTheQueuedEventShowsNothing) {
  std::atomic<bool> posted{false};
  Gray8bit image;
  enginetest::fillImage(image, 500, 500, 255);
  FakeAnalysis fake([&](CalibrationEntry& e, float m[4], ShowImageInterface* show) {
    ShowImageRecord record{};
    std::snprintf(record.caption, sizeof record.caption, "%s", e.photoFile);
    // image is declared before the dialog and so outlives it; the pointer in a record still queued
    // stays valid for as long as the dialog exists.
    record.image = &image;
    // posted is set just before show(), so the script below waits another 20 ms for the event to
    // be queued.
    posted = true;
    show->show(record);
    return succeed(e, m, show);
  });
  DistortionProfile profile;
  profile.setCount(3);
  std::vector<int> rows{0, 1, 2};
  persistent().setInt("options.debug_grids", 1);
  PrompterScope prompts;
  long waitedMs = -1;
  AnalysisProgressDlg dialog(nullptr, profile, rows);
  prompts->progress = [&](AnalysisProgressDlg& d) {
    // Sleeps without pumping events: handling the show event here would open the viewer, and the
    // case of an event still queued at closing would not arise.
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (!posted && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto start = Clock::now();
    pressCloseBox(d);  // the show event is still queued
    waitedMs = long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  ASSERT_TRUE(runAnalysis(dialog));
  EXPECT_EQ(prompter().showModal(dialog), 0);
  pumpEvents();  // the queued show event reaches the dialog now
  EXPECT_TRUE(prompts->viewers.empty());
  EXPECT_GE(waitedMs, 0);
  EXPECT_LT(waitedMs, 1500);  // one 500 ms slice, with room for a loaded machine
  EXPECT_EQ(dialog.statuses().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Launch

std::vector<std::string> analysedNames;
std::mutex analysedMutex;
QUtils::ErrorChain recordName(CalibrationEntry& e, float m[4], ShowImageInterface* s) {
  {
    std::lock_guard<std::mutex> lock(analysedMutex);
    std::string name = e.photoFile;
    analysedNames.push_back(name.substr(name.rfind('/') + 1));
  }
  return succeed(e, m, s);
}

void finishRun(AnalysisProgressDlg& d) {
  waitForOk(d);
  clickButton(d, AnalysisProgressDlg::ID_OK);
}

// Each case adds five photos named by their index, marks some as analysed or selected, scripts the
// answers and compares the names that were analysed. Yes keeps to the selection and No takes the
// whole list. In the question about analysed photos No leaves those out, so with 0 and 2 analysed
// the run is 1, 3 and 4.
TEST(AnalysisLaunch, SelectionAndReprocessQuestions) {
  FakeAnalysis fake(recordName);
  const wxString only = wxString::FromUTF8(kOnlySelectedQuestion);
  struct Case {
    const char* name;
    std::vector<int> selected;
    std::vector<int> analysed;
    std::vector<std::pair<wxString, int>> answers;
    std::vector<std::string> run;
  } cases[] = {
      {"nothing selected", {}, {}, {}, {"0.png", "1.png", "2.png", "3.png", "4.png"}},
      {"two of five, Yes", {1, 3}, {}, {{only, wxYES}}, {"1.png", "3.png"}},
      {"two of five, No", {1, 3}, {}, {{only, wxNO}}, {"0.png", "1.png", "2.png", "3.png", "4.png"}},
      {"two of five, Cancel", {1, 3}, {}, {{only, wxCANCEL}}, {}},
      {"all analysed, No", {}, {0, 1, 2, 3, 4}, {{wxString("T") + kReprocessQuestionTail, wxNO}}, {}},
      {"some analysed, No", {}, {0, 2}, {{wxString("Some of t") + kReprocessQuestionTail, wxNO}},
       {"1.png", "3.png", "4.png"}},
  };
  for (const Case& c : cases) {
    TestHost host;
    for (int i = 0; i < 5; ++i) {
      bool analysed = std::find(c.analysed.begin(), c.analysed.end(), i) != c.analysed.end();
      host.add(plainPhoto(std::to_string(i) + ".png", 8, 8), analysed);
    }
    host.selection = c.selected;
    analysedNames.clear();
    PrompterScope prompts;
    for (const auto& a : c.answers) prompts->message(wxT("Question"), a.first, a.second);
    prompts->progress = finishRun;
    analyzeCommand(host);
    EXPECT_EQ(analysedNames, c.run) << c.name;
    EXPECT_EQ(prompts->progressResult, c.run.empty() ? -100 : 1) << c.name;  // no dialog when nothing runs
  }
}

TEST(AnalysisLaunch, PhotosThatCannotBeAnalysedStopTheCommand) {
  FakeAnalysis fake(recordName);
  const std::string fifo = tempFile("fifo.png");
  // A pipe exists but would block a reader, so existence alone is not enough to accept a path.
  // mkfifo fails when the name is taken, so the test needs a folder without an old fifo.png.
  ASSERT_EQ(std::system(("mkfifo '" + fifo + "'").c_str()), 0);
  for (const std::string& bad : {tempFile("deleted.png"), std::string("<N/A>"), fifo, tempFile("")}) {
    TestHost host;
    host.add(plainPhoto("ok.png", 8, 8));
    host.add(bad);
    analysedNames.clear();
    // One bad entry stops the command for the good photo as well, first automatically and then by
    // hand; the host is reused since neither run may change it.
    for (int manual = 0; manual < 2; ++manual) {
      PrompterScope prompts;
      prompts->message(wxT("Error"), wxT("These images cannot be analyzed"), wxOK);
      if (manual)
        analyzeManuallyCommand(host);
      else
        analyzeCommand(host);
    }
    EXPECT_TRUE(analysedNames.empty()) << bad;
    EXPECT_TRUE(host.refreshed.empty()) << bad;
  }
}

TEST(AnalysisLaunch, ManualAnalysisRefillsEveryRowInOrder) {
  TestHost host;
  host.add(chartPhoto("m0.png"));
  host.add(garbageFile("m1.png"));
  host.add(chartPhoto("m2.png"));
  PrompterScope prompts;
  std::vector<std::string> opened;
  // Each dialog is recorded and cancelled. The second photo does not load, so it gives a message
  // in place of a dialog, and the third is still opened after it.
  auto leave = [&](wxDialog& d) {
    opened.push_back(d.GetTitle().utf8_string());
    d.EndModal(wxID_CANCEL);
  };
  prompts->modal(wxT("Manual Analysis..."), leave);
  prompts->message(wxT("Error while loading image"), wxString(), wxOK);
  prompts->modal(wxT("Manual Analysis..."), leave);
  analyzeManuallyCommand(host);
  EXPECT_EQ(opened.size(), 2u);
  EXPECT_EQ(host.refreshed, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(host.doc.modified);
  EXPECT_EQ(host.doc.profile[0].flags, 0);  // left without a result
}

// ---------------------------------------------------------------------------------------------
// Editing

TEST(ParameterEditing, DoubleClicksThatDoNothing) {
  TestHost host;
  host.add(chartPhoto("e.png"));
  PrompterScope prompts;  // any prompt fails
  // Column 1 edits the focal length and column 4 the parameters in the tests below, so neither is
  // in this list. The next call names row 3 of a profile with one entry, which must be ignored.
  for (int column : {-1, 0, 2, 5, 7, 8}) gridEditCommand(host, 0, column);
  gridEditCommand(host, 3, 1);
  EXPECT_TRUE(host.refreshed.empty());
  EXPECT_FALSE(host.doc.modified);
}

TEST(ParameterEditing, FocalLengthCell) {
  TestHost host;
  host.add(tempFile("any.png"));
  host.add(tempFile("other.png"), true);
  PrompterScope prompts;
  prompts->modal(wxT("Edit focal length"), [](wxDialog& d) {
    dynamic_cast<wxTextCtrl*>(d.FindWindow(101))->SetValue(wxT("35"));
    clickButton(d, wxID_OK);
  });
  prompts->modal(wxT("Edit focal length"), [](wxDialog& d) { d.EndModal(wxID_CANCEL); });
  gridEditCommand(host, 0, 1);
  EXPECT_EQ(host.doc.cellText(0, 1), "35.000");
  EXPECT_TRUE(host.doc.modified);
  host.doc.setModified(false);
  gridEditCommand(host, 1, 1);
  EXPECT_EQ(host.doc.profile[1].focalLength, 21.0f);
  EXPECT_FALSE(host.doc.modified);
  EXPECT_EQ(host.refreshed, (std::vector<int>{0}));
}

TEST(ParameterEditing, APhotoMovedAwayOpensTheTypedParameters) {
  // One path has no file and the other is the folder itself; either way there is no photo to
  // analyse again, so the parameters are typed.
  for (const std::string& path : {tempFile("moved.png"), tempFile("")}) {
    TestHost host;
    host.add(path, true);
    host.selection = {0};
    PrompterScope prompts;
    prompts->modal(wxT("Edit parameters"), [](wxDialog& d) {
      // Six fields share id 101 and FindWindow() gives the first, which is K0.
      dynamic_cast<wxTextCtrl*>(d.FindWindow(101))->SetValue(wxT("0.9"));
      clickButton(d, wxID_OK);
    });
    editParamsCommand(host);
    EXPECT_EQ(host.doc.profile[0].params.k0, 0.9) << path;
    EXPECT_EQ(host.doc.cellText(0, 2).rfind("0.9", 0), 0u) << host.doc.cellText(0, 2);
    EXPECT_EQ(host.refreshed, (std::vector<int>{0}));
    EXPECT_TRUE(host.doc.modified);
  }
}

TEST(ParameterEditing, TuningViewerOverAReanalysis) {
  const std::string photo = chartPhoto("t.png");
  for (bool confirm : {true, false}) {
    TestHost host;
    host.add(photo, true);
    // The chart was rendered with k1 = -0.04, so finding 0.25 after OK shows that the old entry
    // was tuned and the new fit was not taken over.
    host.doc.profile[0].params.k1 = 0.25;
    const CalibrationEntry before = host.doc.profile[0];
    PrompterScope prompts;
    prompts->viewer = [confirm](ViewerDialog& v) {
      v.boxes[2]->SetValue(wxT("0.0300"));
      if (confirm)
        clickButton(v, ViewerDialog::ID_OK);
      else
        pressCloseBox(v);
    };
    gridEditCommand(host, 0, 4);
    ASSERT_EQ(prompts->viewers.size(), 1u);
    const ViewerSeen& seen = prompts->viewers[0];
    EXPECT_EQ(seen.caption, photo);
    EXPECT_TRUE(seen.tuning);
    EXPECT_TRUE(seen.black);
    EXPECT_EQ(seen.width, 640);
    EXPECT_GT(seen.points, 0);
    if (confirm) {
      // The tuned copy of the old entry, not the re-analysed one.
      EXPECT_EQ(host.doc.profile[0].params.k1, 0.25);
      EXPECT_EQ(host.doc.profile[0].params.k2, 0.03);
      EXPECT_EQ(host.refreshed, (std::vector<int>{0}));
      EXPECT_TRUE(host.doc.modified);
    } else {
      EXPECT_EQ(std::memcmp(&host.doc.profile[0], &before, sizeof before), 0);
      EXPECT_TRUE(host.refreshed.empty());
      EXPECT_FALSE(host.doc.modified);
    }
  }
}

TEST(ParameterEditing, OtherAnalysisErrorsAreShownEvenAfterTheViewerWasConfirmed) {
  const std::string noBud = chartPhoto("nb.png", false);
  TestHost host;
  host.add(noBud, true);
  host.add(garbageFile("junk.png"), true);
  const DistortionProfile before = host.doc.profile;
  PrompterScope prompts;
  prompts->viewer = [](ViewerDialog& v) { clickButton(v, ViewerDialog::ID_OK); };
  prompts->message(wxT("Error"), wxT("[<unnamed>::detectFeatures] Cannot find the central bud in the image"), wxOK);
  prompts->message(wxT("Error"), wxString(), wxOK);  // the loader's own error
  // The photo without a bud opens a viewer and then reports its error, although OK was pressed.
  // The file that is no image fails while loading, so no second viewer appears.
  host.selection = {0};
  editParamsCommand(host);
  host.selection = {1};
  editParamsCommand(host);
  ASSERT_EQ(prompts->viewers.size(), 1u);
  EXPECT_EQ(prompts->viewers[0].points, -1);
  EXPECT_TRUE(sameProfile(host.doc.profile, before));
  EXPECT_TRUE(host.refreshed.empty());
}

TEST(ParameterEditing, HandAnalysedEntryShowsABlackPhotoWithoutPoints) {
  TestHost host;
  host.add(chartPhoto("h.png"), true, true);
  host.add(chartPhoto("h2.png"), true, true);
  host.selection = {0, 1};
  PrompterScope prompts;
  prompts->viewer = [](ViewerDialog& v) {
    v.boxes[1]->SetValue(wxT("-0.1000"));
    clickButton(v, ViewerDialog::ID_OK);
  };
  editParamsCommand(host);  // two rows selected: nothing
  EXPECT_TRUE(prompts->viewers.empty());
  host.selection = {1};
  editParamsCommand(host);
  ASSERT_EQ(prompts->viewers.size(), 1u);
  const ViewerSeen& seen = prompts->viewers[0];
  EXPECT_TRUE(seen.tuning);
  EXPECT_TRUE(seen.black);
  EXPECT_EQ(seen.width, 640);
  EXPECT_EQ(seen.height, 480);
  // 0, not -1: the viewer is given a table, but an empty one.
  EXPECT_EQ(seen.points, 0);
  EXPECT_EQ(host.doc.profile[1].params.k1, -0.1);
  // Confirming keeps both flags, so the entry still counts as analysed by hand.
  EXPECT_EQ(host.doc.profile[1].flags, CalibrationEntry::FLAG_ANALYSED | CalibrationEntry::FLAG_MANUAL);
  EXPECT_EQ(host.refreshed, (std::vector<int>{1}));
}

TEST(ParameterEditing, ShowBlackensTheImageAndSetsAcceptedOnlyAfterOk) {
  for (bool confirm : {false, true}) {
    Gray8bit image;
    // Filled with 180 so that a black picture afterwards is the work of show(); the 400 x 300 =
    // 120000 pixels are then checked one by one, with and without OK.
    enginetest::fillImage(image, 400, 300, 180);
    CalibrationEntry entry;
    EditImageParams edit(&entry);
    PrompterScope prompts;
    prompts->viewer = [confirm](ViewerDialog& v) {
      if (confirm)
        clickButton(v, ViewerDialog::ID_OK);
      else
        pressEscape(v);
    };
    ShowImageRecord record{};
    std::snprintf(record.caption, sizeof record.caption, "cap");
    record.image = &image;
    edit.show(record);
    EXPECT_EQ(edit.accepted, confirm);
    bool black = true;
    for (int i = 0; i < 400 * 300; ++i) black = black && image.data[i] == 0;
    EXPECT_TRUE(black);
    ASSERT_EQ(prompts->viewers.size(), 1u);
    EXPECT_EQ(prompts->viewers[0].caption, "cap");
  }
}

TEST(ShowImageEvent, CloneCarriesTheRecord) {
  ShowImageRecord record{};
  // Writes 1023 characters after record{} zeroed the caption, so a terminator follows; a copy that
  // cut the text short would show in the length.
  std::memset(record.caption, 'c', 1023);
  Gray8bit image;
  record.image = &image;
  wxShowImageEvent event(EVT_SHOW_IMAGE, 0, record);
  // wx clones an event when it is queued for later, so the copy has to carry the record; image is
  // copied as a pointer and the pixels stay where they are.
  std::unique_ptr<wxEvent> clone(event.Clone());
  auto* copy = dynamic_cast<wxShowImageEvent*>(clone.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetEventType(), EVT_SHOW_IMAGE);
  EXPECT_EQ(std::strlen(copy->record.caption), 1023u);
  EXPECT_EQ(copy->record.image, &image);
  EXPECT_EQ(copy->GetClassInfo()->GetClassName(), wxString(wxT("wxShowImageEvent")));
  EXPECT_NE(EVT_SHOW_IMAGE, EVT_ANALYSIS_PROGRESS);
  wxObject* made = wxCreateDynamicObject(wxT("wxShowImageEvent"));
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->IsKindOf(wxCLASSINFO(wxNotifyEvent)));
  delete made;
}

// ---------------------------------------------------------------------------------------------
// The main frame's handlers

TEST(MainFrameCommands, AnalyzeButtonAndFocalDoubleClickFillTheGrid) {
  FakeAnalysis fake(succeed);
  // The frame goes on the heap because Destroy() deletes it later, when pending objects are
  // cleared; the pumpEvents() at the end gives that a chance to happen.
  MainFrame* frame = new MainFrame(wxT("gridcal"));
  frame->Show();
  DistortionProfile profile;
  profile.setCount(2);
  for (int i = 0; i < 2; ++i) {
    profile[i] = CalibrationEntry();
    std::snprintf(profile[i].photoFile, 260, "%s", plainPhoto("f" + std::to_string(i) + ".png", 8, 8).c_str());
    profile[i].focalLength = 24.0f;
  }
  frame->setProfile(profile);
  const wxString before = frame->grid->GetCellValue(1, 3);
  {
    PrompterScope prompts;
    prompts->progress = finishRun;
    clickButton(*frame->panel, MainFrame::ID_BUTTON_ANALYZE);
    EXPECT_EQ(prompts->progressResult, 1);
  }
  EXPECT_EQ(frame->doc.profile[1].params.k1, 0.5);
  // The cell must differ from the old text and equal the document's, so a grid that was not
  // refilled fails.
  EXPECT_NE(frame->grid->GetCellValue(1, 3), before);
  EXPECT_EQ(frame->grid->GetCellValue(1, 3), wxString::FromUTF8(frame->doc.cellText(1, 3)));
  EXPECT_TRUE(frame->doc.modified);
  {
    PrompterScope prompts;
    prompts->modal(wxT("Edit focal length"), [](wxDialog& d) {
      dynamic_cast<wxTextCtrl*>(d.FindWindow(101))->SetValue(wxT("35"));
      clickButton(d, wxID_OK);
    });
    // The double click is sent as a ready-made event for row 0, column 1, the focal length cell,
    // so no mouse position is needed.
    wxGridEvent click(MainFrame::ID_GRID, wxEVT_GRID_CELL_LEFT_DCLICK, frame->grid, 0, 1);
    frame->grid->GetEventHandler()->ProcessEvent(click);
  }
  EXPECT_EQ(frame->grid->GetCellValue(0, 1), wxT("35.000"));
  frame->Destroy();
  pumpEvents();
}

}  // namespace

int main(int argc, char** argv) { return runGuiTests(argc, argv); }
