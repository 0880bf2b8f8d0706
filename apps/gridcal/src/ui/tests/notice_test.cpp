// ctest-labels: display;gridcal
// The don't-show-again notice on screen: the buttons, the check box and what the store keeps.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include "guiharness.h"
#include "persist/persistent.h"
#include "scriptedprompter.h"
#include "ui/notice.h"

namespace {

// Works one showing of the notice: ticks the box when asked, then ends it with act.
std::function<void(wxDialog&)> answer(bool tick, std::function<void(wxDialog&)> act) {
  // Captured by value, because the script keeps this function and runs it only once the notice is
  // open. act comes last, as it ends the dialog.
  return [tick, act](wxDialog& d) {
    auto* check = dynamic_cast<wxCheckBox*>(d.FindWindowByName(wxT("check"), &d));
    ASSERT_NE(check, nullptr);
    // Each showing has to start unticked, whatever was chosen in the one before.
    EXPECT_FALSE(check->IsChecked());
    EXPECT_EQ(check->GetLabel(), wxT("Don't show this again"));
    check->SetValue(tick);
    act(d);
  };
}

// Only builds the action; the click happens when answer calls it with the open dialog.
auto click(int id) {
  return [id](wxDialog& d) { clickButton(d, id); };
}

TEST(NoticeDialog, OkTickedIsRememberedAndAnsweredAtOnce) {
  ScriptedPrompterScope prompts;
  prompts->modal(wxT("Done"), answer(true, [](wxDialog& d) {
    // Buttons get the ids 101, 102 and so on in the order of their labels, so a single label must
    // give no 102.
    EXPECT_NE(d.FindWindow(101), nullptr);
    EXPECT_EQ(d.FindWindow(102), nullptr);
    clickButton(d, 101);
  }));
  EXPECT_EQ(showNonAnnoyingDlg(nullptr, wxT("All images were corrected."), wxT("Done"), wxT("OK"), "csp_ok"), 0);
  // The store keeps the button's index plus one: the first button, which returns 0, is stored as
  // 1. That leaves 0 free to mean that nothing is remembered.
  EXPECT_EQ(persistent().getInt("csp_ok", 0), 1);
  // No prompt is scripted: a window now would fail the test.
  EXPECT_EQ(showNonAnnoyingDlg(nullptr, wxT("All images were corrected."), wxT("Done"), wxT("OK"), "csp_ok"), 0);
}

TEST(NoticeDialog, OkUntickedStoresNothingAndShowsAgain) {
  ScriptedPrompterScope prompts;
  // Two showings are scripted and both must be used: had the first been remembered, the second
  // prompt would be left over and fail the test.
  prompts->modal(wxT("Note"), answer(false, click(101)));
  prompts->modal(wxT("Note"), answer(false, click(101)));
  EXPECT_EQ(showNonAnnoyingDlg(nullptr, wxT("text"), wxT("Note"), wxT("OK"), "dlg.btnadd"), 0);
  EXPECT_EQ(persistent()["dlg.btnadd"], wxT(""));
  EXPECT_EQ(showNonAnnoyingDlg(nullptr, wxT("text"), wxT("Note"), wxT("OK"), "dlg.btnadd"), 0);
}

TEST(NoticeDialog, CloseBoxAndEscapeCountAsTheFirstButton) {
  ScriptedPrompterScope prompts;
  prompts->modal(wxT("Note"), answer(false, [](wxDialog& d) { pressCloseBox(d); }));
  prompts->modal(wxT("Note"), answer(false, [](wxDialog& d) { pressEscape(d); }));
  // Ticked this time: closing by the box is then remembered like a press of the first button, so
  // the store goes from 0 to 1.
  prompts->modal(wxT("Note"), answer(true, [](wxDialog& d) { pressCloseBox(d); }));
  EXPECT_EQ(showNonAnnoyingDlg(nullptr, wxT("t"), wxT("Note"), wxT("Yes|No"), "dlg.btn_replace"), 0);
  EXPECT_EQ(showNonAnnoyingDlg(nullptr, wxT("t"), wxT("Note"), wxT("Yes|No"), "dlg.btn_replace"), 0);
  EXPECT_EQ(persistent().getInt("dlg.btn_replace", 0), 0);
  EXPECT_EQ(showNonAnnoyingDlg(nullptr, wxT("t"), wxT("Note"), wxT("Yes|No"), "dlg.btn_replace"), 0);
  EXPECT_EQ(persistent().getInt("dlg.btn_replace", 0), 1);
}

TEST(NoticeDialog, SecondOfTwoButtonsTickedAnswersOneFromThenOn) {
  ScriptedPrompterScope prompts;
  prompts->modal(wxT("Replace?"), answer(true, [](wxDialog& d) {
    auto* yes = dynamic_cast<wxButton*>(d.FindWindow(101));
    auto* no = dynamic_cast<wxButton*>(d.FindWindow(102));
    ASSERT_TRUE(yes && no);
    EXPECT_EQ(yes->GetLabel(), wxT("Yes"));
    EXPECT_EQ(no->GetLabel(), wxT("No"));
    EXPECT_LT(yes->GetPosition().x, no->GetPosition().x);
    EXPECT_EQ(d.FindWindow(103), nullptr);
    clickButton(d, 102);
  }));
  EXPECT_EQ(showNonAnnoyingDlg(nullptr, wxT("t"), wxT("Replace?"), wxT("Yes|No"), "distdlg.confirm"), 1);
  // Index 1 is stored as 2, and the next call turns it back into 1 without a window; none is
  // scripted for it.
  EXPECT_EQ(persistent().getInt("distdlg.confirm", 0), 2);
  EXPECT_EQ(showNonAnnoyingDlg(nullptr, wxT("t"), wxT("Replace?"), wxT("Yes|No"), "distdlg.confirm"), 1);
}

TEST(NoticeDialog, OnlyTheFirstFourButtonsAnswer) {
  ScriptedPrompterScope prompts;
  prompts->modal(wxT("Many"), answer(false, [](wxDialog& d) {
    ASSERT_NE(d.FindWindow(105), nullptr);
    clickButton(d, 105);  // not wired: the dialog stays open
    // Handle pending events first, so that a close that comes late would be noticed too.
    pumpEvents();
    EXPECT_TRUE(d.IsModal());
    // The fourth button has index 3, which the call below returns.
    clickButton(d, 104);
  }));
  EXPECT_EQ(showNonAnnoyingDlg(nullptr, wxT("t"), wxT("Many"), wxT("a|b|c|d|e"), "dlg.addimages"), 3);
}

// Return from the keyboard, with the focus where the dialog puts it, on the check box (ticked or
// not) and on the second button: a button answers and the box keeps its state.
TEST(NoticeDialog, ReturnPressesAButtonAndNeverTicksTheBox) {
  enum Focus { AS_OPENED, ON_BOX, ON_SECOND_BUTTON };
  struct Case {
    const char* name;
    const wxChar* buttons;
    Focus focus;
    bool ticked;
    int answer;
  } cases[] = {
      {"as opened", wxT("OK"), AS_OPENED, false, 0},
      {"on the box", wxT("OK"), ON_BOX, false, 0},
      {"on the ticked box", wxT("OK"), ON_BOX, true, 0},
      {"on the second button", wxT("Yes|No"), ON_SECOND_BUTTON, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c is a reference into the array, so the difference is its index and each case gets its own
    // key, such as "dlg.return.2" for the third. A copy in the loop would break this.
    const std::string key = std::string("dlg.return.") + std::to_string(&c - cases);
    // An answer already stored under the key would suppress the notice, so start from 0.
    persistent().setInt(key.c_str(), 0);
    // Inside the loop, so each case's script is checked at its end, while the trace with the
    // case's name still applies.
    ScriptedPrompterScope prompts;
    bool closed = false, tickedAtEnd = false;
    prompts->modal(wxT("Note"), [&](wxDialog& d) {
      // The simulated keystroke goes through the real screen, so the notice has to be visible
      // first.
      ASSERT_TRUE(pumpUntil([&] { return d.IsShownOnScreen(); }));
      auto* check = dynamic_cast<wxCheckBox*>(d.FindWindowByName(wxT("check"), &d));
      ASSERT_NE(check, nullptr);
      if (c.focus == AS_OPENED) EXPECT_EQ(wxWindow::FindFocus(), d.FindWindow(101));
      check->SetValue(c.ticked);
      if (c.focus == ON_BOX) check->SetFocus();
      if (c.focus == ON_SECOND_BUTTON) d.FindWindow(102)->SetFocus();
      wxUIActionSimulator sim;
      const wxRect r = d.GetScreenRect();
      // Puts the pointer over the notice, so the key reaches it even where the focus follows the
      // mouse.
      sim.MouseMove(r.GetPosition() + r.GetSize() / 2);
      wxMilliSleep(100);
      pumpEvents();
      sim.Char(WXK_RETURN);
      closed = pumpUntil([&] { return !d.IsModal(); }, 3000);
      // Read while the callback runs, because the check box belongs to the dialog and must not be
      // used after it is gone.
      tickedAtEnd = check->IsChecked();
      // Ends the loop by hand, so the failure is reported once, by the message below, and not also
      // as a dialog left open by the script.
      if (!closed) d.EndModal(wxID_CANCEL);
    });
    const int answer = showNonAnnoyingDlg(nullptr, wxT("t"), wxT("Note"), c.buttons, key.c_str());
    EXPECT_TRUE(closed) << "Return left the notice open";
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(tickedAtEnd, c.ticked);
    // Ticked, OK gives 0 + 1 = 1; unticked, the key keeps the 0 written above.
    EXPECT_EQ(persistent().getInt(key.c_str(), 0), c.ticked ? c.answer + 1 : 0);
  }
}

}  // namespace

int main(int argc, char** argv) { return runGuiTests(argc, argv); }
