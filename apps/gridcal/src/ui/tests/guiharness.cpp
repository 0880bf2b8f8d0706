/*
 * Runs GoogleTest programs against a live wxWidgets toolkit and drives windows by sending them
 * events. runGuiTests registers a per-test folder listener and a global environment; GoogleTest
 * owns both, starts the toolkit before the first test and stops it after the last. The click and
 * key helpers deliver their events synchronously, so the handlers have run when they return, while
 * the pump functions are for work that arrives through the event queue.
 */
#include "guiharness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/init.h>

#include "ui/startup.h"

namespace {

class GuiTestApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

// Every test gets its own home and temporary folders, removed afterwards.
class FreshFolders : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
    char pattern[] = "/tmp/gridcal-gui-XXXXXX";
    root = mkdtemp(pattern);
    std::filesystem::create_directory(root + "/home");
    std::filesystem::create_directory(root + "/tmp");
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("TMPDIR", (root + "/tmp").c_str(), 1);
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

 private:
  std::string root;
};

class ToolkitEnvironment : public ::testing::Environment {
 public:
  ToolkitEnvironment(int argc, char** argv) : argc(argc), argv(argv) {}
  void SetUp() override {
    ASSERT_TRUE(wxEntryStart(argc, argv)) << "the toolkit did not start (no display?)";
    ASSERT_TRUE(wxTheApp->CallOnInit());
    afterToolkitStart();
  }
  void TearDown() override {
    pumpEvents();
    wxTheApp->OnExit();
    wxEntryCleanup();
  }

 private:
  int argc;
  char** argv;
};

}  // namespace

wxIMPLEMENT_APP_NO_MAIN(GuiTestApp);

int runGuiTests(int argc, char** argv) {
  // GTK reads these variables as it starts, so they are set before the environment's SetUp runs.
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FreshFolders);
  ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment(argc, argv));
  return RUN_ALL_TESTS();
}

void pumpEvents() {
  wxEventLoopBase* loop = wxEventLoopBase::GetActive();
  if (loop) {
    while (loop->Pending()) loop->Dispatch();
    loop->ProcessIdle();
  } else {
    wxTheApp->ProcessPendingEvents();
  }
}

bool pumpUntil(const std::function<bool()>& done, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    // The condition is asked once more after the time-out, so a change during the last sleep still
    // counts.
    if (std::chrono::steady_clock::now() > end) return done();
    if (wxTheApp) wxTheApp->Yield(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void clickButton(wxWindow& parent, int id) {
  wxWindow* w = parent.FindWindow(id);
  auto* button = dynamic_cast<wxButton*>(w);
  ASSERT_NE(button, nullptr) << "no button with id " << id;
  // An event sent straight to a disabled button would still reach its handler, unlike a real
  // click.
  if (!button->IsEnabled()) return;
  wxCommandEvent click(wxEVT_BUTTON, id);
  click.SetEventObject(button);
  button->ProcessWindowEvent(click);
}

void pressEscape(wxDialog& dialog) {
  wxKeyEvent key(wxEVT_CHAR_HOOK);
  key.m_keyCode = WXK_ESCAPE;
  key.SetEventObject(&dialog);
  dialog.ProcessWindowEvent(key);
}

void pressCloseBox(wxDialog& dialog) { dialog.Close(); }
