// ctest-labels: display;gridcal
// The thresholds, error log, parameter and focal-length dialogs worked through their controls.
#include <gtest/gtest.h>

#include <vector>

#include <wx/button.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/uiaction.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "guiharness.h"
#include "lensengine/errorthresholds.h"
#include "scriptedprompter.h"
#include "ui/errordialog.h"
#include "ui/simpledialogs.h"
#include "ui/thresholdsdialog.h"

namespace {

// Only direct children are looked at, in the dialog's child order. The tests index the result by
// position, so reordering the boxes or moving them into a panel would break those indices.
std::vector<wxTextCtrl*> textBoxes(wxDialog& d) {
  std::vector<wxTextCtrl*> boxes;
  for (wxWindow* w : d.GetChildren())
    if (auto* t = dynamic_cast<wxTextCtrl*>(w)) boxes.push_back(t);
  return boxes;
}

// The dialog must have a control with wxID_OK, since the lookup result is used without a check.
bool okEnabled(wxDialog& d) { return d.FindWindow(wxID_OK)->IsEnabled(); }

// Keeps the process-wide thresholds of one test from the next.
struct ThresholdsGuard {
  // This is a copy taken at construction. Tests declare the guard first, so it is destroyed last
  // and restores the values after the dialog and its script are gone.
  ErrorThresholds saved = errorThresholds();
  ~ThresholdsGuard() { setErrorThresholds(saved); }
};

TEST(ThresholdsDialog, ValidatesWhileTypingAndCancelChangesNothing) {
  ThresholdsGuard guard;
  ScriptedPrompterScope prompts;
  // The lambda is only queued here. It runs when showErrorThresholdsDlg() opens the dialog further
  // down.
  prompts->modal(wxT("Tune detection error thresholds"), [](wxDialog& d) {
    auto boxes = textBoxes(d);
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[0]->GetValue(), wxT("2.000"));
    EXPECT_EQ(boxes[1]->GetValue(), wxT("0.500"));
    EXPECT_EQ(boxes[2]->GetValue(), wxT("70.000"));
    EXPECT_EQ(boxes[3]->GetValue(), wxT("10.000"));
    EXPECT_TRUE(okEnabled(d));
    // The steps build on each other: OK depends on all four boxes, so a bad value is replaced by a
    // good one before another box is tried. For box index 1, 90 is accepted and 90.01 is not, so
    // the limit is inclusive. Leading digits are enough, so "12abc" passes while "abc" fails;
    // "nan" and the overflowing "1e999" are refused.
    const struct {
      int box;
      const wxChar* text;
      bool ok;
    } steps[] = {
        {2, wxT(""), false},   {2, wxT("70"), true},     {1, wxT("90"), true},   {1, wxT("90.01"), false},
        {1, wxT("0.5"), true}, {3, wxT("-0.5"), false},  {3, wxT("10"), true},   {0, wxT("abc"), false},
        {0, wxT("12abc"), true}, {0, wxT("nan"), false}, {0, wxT("1e999"), false}, {0, wxT("3"), true},
    };
    for (const auto& s : steps) {
      // SetValue() sends the text event that typing would, so the validation has run by the time
      // OK is checked. ChangeValue() would not send it.
      boxes[s.box]->SetValue(s.text);
      EXPECT_EQ(okEnabled(d), s.ok) << "box " << s.box + 1 << ": " << wxString(s.text);
    }
    // Box 0 now holds a valid 3 where it opened with 2, so a Cancel that stored the boxes would
    // show up in the comparisons below.
    clickButton(d, wxID_CANCEL);
  });
  showErrorThresholdsDlg(nullptr);
  ErrorThresholds now = errorThresholds();
  EXPECT_EQ(now.maxPerspDiff, guard.saved.maxPerspDiff);
  EXPECT_EQ(now.maxAxial90AngleDev, guard.saved.maxAxial90AngleDev);
  EXPECT_EQ(now.maxInterCentralDist, guard.saved.maxInterCentralDist);
  EXPECT_EQ(now.maxImageRotationAngle, guard.saved.maxImageRotationAngle);
}

TEST(ThresholdsDialog, RevertThenOkSetsTheDefaults) {
  ThresholdsGuard guard;
  // The member order differs from the box order: the first value, 10.5, appears in box index 2 and
  // the second, 7.25, in box index 0.
  setErrorThresholds({10.5f, 7.25, 45.0f, 3.5f});
  ScriptedPrompterScope prompts;
  int result = -1;
  prompts->modal(wxT("Tune detection error thresholds"), [&](wxDialog& d) {
    auto boxes = textBoxes(d);
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[0]->GetValue(), wxT("7.250"));
    EXPECT_EQ(boxes[2]->GetValue(), wxT("10.500"));
    // Invalid text disables OK, so this also checks that reverting enables it again.
    boxes[1]->SetValue(wxT("x"));
    // Button 1 fills in the defaults, not the values the dialog opened with: box 0 goes from 7.250
    // to 2.000.
    clickButton(d, 1);
    EXPECT_EQ(boxes[0]->GetValue(), wxT("2.000"));
    EXPECT_EQ(boxes[1]->GetValue(), wxT("0.500"));
    EXPECT_EQ(boxes[2]->GetValue(), wxT("70.000"));
    EXPECT_EQ(boxes[3]->GetValue(), wxT("10.000"));
    EXPECT_TRUE(okEnabled(d));
    clickButton(d, wxID_OK);
  });
  ErrorThresholdsDlg dialog(nullptr);
  result = prompter().showModal(dialog);
  // A dialog accepted with OK returns 0 here, not wxID_OK.
  EXPECT_EQ(result, 0);
  ErrorThresholds now = errorThresholds();
  // Exact comparison works because 2, 0.5, 70 and 10 are all exactly representable and survive the
  // three-decimal text.
  EXPECT_EQ(now.maxPerspDiff, 2.0);
  EXPECT_EQ(now.maxAxial90AngleDev, 0.5f);
  EXPECT_EQ(now.maxInterCentralDist, 70.0f);
  EXPECT_EQ(now.maxImageRotationAngle, 10.0f);
}

// OK validates again: an invalid box reaching it shows the message and keeps the dialog open.
TEST(ThresholdsDialog, OkOnInvalidInputShowsTheErrorAndStaysOpen) {
  ThresholdsGuard guard;
  ScriptedPrompterScope prompts;
  // The prompter is captured by reference because the script queues a further prompt while it is
  // running.
  prompts->modal(wxT("Tune detection error thresholds"), [&](wxDialog& d) {
    auto boxes = textBoxes(d);
    boxes[0]->SetValue(wxT("4"));
    boxes[3]->SetValue(wxT("91"));
    // It must be queued before the event is sent, as the handler shows the message during
    // ProcessWindowEvent(). The text counts items from 1, so index 3 is item 4.
    prompts->message(wxT("Error"), wxT("Item 4 is out of the possible range"), wxOK);
    wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
    ok.SetEventObject(d.FindWindow(wxID_OK));
    d.FindWindow(wxID_OK)->ProcessWindowEvent(ok);  // the disabled button, as if reached anyway
    EXPECT_TRUE(d.IsModal());
    pressEscape(d);
  });
  showErrorThresholdsDlg(nullptr);
  // Box 0 held a valid 4, so this would catch values being stored one by one before the bad box
  // stops them.
  EXPECT_EQ(errorThresholds().maxPerspDiff, guard.saved.maxPerspDiff);
}

TEST(ErrorLog, ShowErrorsUnfoldsTheListOnce) {
  wxArrayString files, errors;
  files.Add(wxT("b.jpg"));
  files.Add(wxT("a_much_longer_file_name_of_a_photo.jpg"));
  files.Add(wxT("c.jpg"));
  errors.Add(wxT("Cannot open"));
  errors.Add(wxT("Broken grid pattern"));
  errors.Add(wxT("A rather long error message that needs a wide column"));
  ScriptedPrompterScope prompts;
  int result = -1;
  prompts->modal(wxT("Error log"), [&](wxDialog& d) {
    auto* list = dynamic_cast<wxListCtrl*>(d.FindWindowByName(wxT("listCtrl"), &d));
    wxWindow* show = d.FindWindow(101);
    ASSERT_TRUE(list && show);
    ASSERT_NE(d.FindWindow(wxID_CLOSE), nullptr);
    EXPECT_EQ(show->GetLabel(), wxT("Show &errors..."));
    EXPECT_FALSE(list->IsShown());
    EXPECT_TRUE(show->IsShown());
    ASSERT_EQ(list->GetItemCount(), 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(list->GetItemText(i, 0), files[i]);
      EXPECT_EQ(list->GetItemText(i, 1), errors[i]);
    }
    // Entry 1 has the longest file name and entry 2 the longest error, so these two decide the
    // widths the columns need.
    EXPECT_GE(list->GetColumnWidth(0), list->GetTextExtent(files[1]).x);
    EXPECT_GE(list->GetColumnWidth(1), list->GetTextExtent(errors[2]).x);
    wxSize before = d.GetSize();
    clickButton(d, 101);
    EXPECT_TRUE(list->IsShown());
    EXPECT_FALSE(show->IsShown());
    wxSize after = d.GetSize();
    EXPECT_GT(after.y, before.y + 150) << "the dialog grows to take in the list";
    // Wide enough for both columns at their content width, which the list's best size sums.
    const int columns = list->GetColumnWidth(0) + list->GetColumnWidth(1);
    EXPECT_GE(list->GetClientSize().x, columns);
    EXPECT_GE(list->GetSize().x, list->GetBestSize().x);
    EXPECT_GE(after.x, list->GetBestSize().x + 20);
    // Widened, the error column takes the new room.
    d.SetSize(after.x + 150, after.y);
    // The columns follow the new size through events, so the test waits for the sum of their
    // widths to match instead of checking at once.
    EXPECT_TRUE(pumpUntil([&] { return list->GetColumnWidth(0) + list->GetColumnWidth(1) == list->GetClientSize().x; }));
    EXPECT_GE(list->GetColumnWidth(1), list->GetTextExtent(errors[2]).x);
    // Narrowed, the columns keep their content width and the list scrolls across them.
    d.SetSize(d.GetMinSize().x, after.y);
    pumpUntil([&] { return d.GetSize().x == d.GetMinSize().x; });
    pumpEvents();
    const int total = list->GetColumnWidth(0) + list->GetColumnWidth(1);
    EXPECT_GT(total, list->GetClientSize().x);
    EXPECT_GE(list->GetColumnWidth(1), list->GetTextExtent(errors[2]).x);
    // A thumb smaller than the range means there is something to scroll to.
    EXPECT_GT(list->GetScrollRange(wxHORIZONTAL), list->GetScrollThumb(wxHORIZONTAL));
    d.SetSize(after);
    pumpUntil([&] { return d.GetSize() == after; }, 1000);
    // The window manager may not grant the exact size asked for, so the size actually reached
    // becomes the baseline for the second press.
    const wxSize restored = d.GetSize();
    // The button is hidden by now, so the event goes straight to the dialog. A repeated press must
    // not make it grow again.
    wxCommandEvent again(wxEVT_BUTTON, 101);
    d.ProcessWindowEvent(again);
    EXPECT_FALSE(show->IsShown());
    EXPECT_EQ(d.GetSize(), restored);
    pressEscape(d);
  });
  ErrorDialog dialog(nullptr, files, errors, wxT("3 of 5 images failed"));
  result = prompter().showModal(dialog);
  EXPECT_EQ(result, wxID_CANCEL) << "the Close button as escape id ends it as a cancel";
}

TEST(ErrorLog, EscapeClosesTheFoldedDialog) {
  wxArrayString files, errors;
  ScriptedPrompterScope prompts;
  prompts->modal(wxT("Error log"), [](wxDialog& d) {
    bool headerFound = false;
    for (wxWindow* w : d.GetChildren())
      if (auto* t = dynamic_cast<wxStaticText*>(w)) headerFound |= t->GetLabel() == wxT("Nothing went right");
    EXPECT_TRUE(headerFound);
    pressEscape(d);
  });
  showErrorDialog(nullptr, files, errors, wxT("Nothing went right"));
}

// The Escape key from the keyboard (not only the dialog's key hook) closes the log, folded, unfolded
// and with the focus in the list.
TEST(ErrorLog, TheEscapeKeyClosesIt) {
  wxArrayString files, errors;
  files.Add(wxT("a.jpg"));
  errors.Add(wxT("Cannot open"));
  // 0 leaves the log folded, 1 unfolds it, and 2 unfolds it and then clicks in the list to give it
  // the focus.
  for (int unfold : {0, 1, 2}) {
    SCOPED_TRACE(unfold);
    ScriptedPrompterScope prompts;
    bool closed = false;
    prompts->modal(wxT("Error log"), [&](wxDialog& d) {
      // The simulator moves the real pointer to screen coordinates, so the dialog has to be on
      // screen first.
      ASSERT_TRUE(pumpUntil([&] { return d.IsShownOnScreen(); }));
      auto* list = dynamic_cast<wxListCtrl*>(d.FindWindowByName(wxT("listCtrl"), &d));
      ASSERT_NE(list, nullptr);
      wxUIActionSimulator sim;
      if (unfold > 0) {
        // Clicked as the user clicks it: the button has the focus as it goes.
        const wxRect b = d.FindWindow(101)->GetScreenRect();
        sim.MouseMove(b.GetPosition() + b.GetSize() / 2);
        pumpEvents();
        sim.MouseClick();
        ASSERT_TRUE(pumpUntil([&] { return list->IsShown(); }));
      }
      const wxRect r = unfold == 2 ? list->GetScreenRect() : d.GetScreenRect();
      sim.MouseMove(r.GetPosition() + r.GetSize() / 2);
      pumpEvents();
      if (unfold == 2) {
        sim.MouseClick();
        // The focus may sit on the list itself or on a window inside it, so both count.
        pumpUntil([&] { return list->HasFocus() || (wxWindow::FindFocus() && list->IsDescendant(wxWindow::FindFocus())); },
                  2000);
      }
      wxMilliSleep(100);
      pumpEvents();
      sim.Char(WXK_ESCAPE);
      closed = pumpUntil([&] { return !d.IsModal(); }, 3000);
      // If Escape did nothing, the dialog is ended here, so the test fails on the check of closed
      // and doesn't hang in the modal loop.
      if (!closed) d.EndModal(wxID_OK);
    });
    ErrorDialog dialog(nullptr, files, errors, wxT("1 of 1 images failed"));
    prompter().showModal(dialog);
    EXPECT_TRUE(closed);
  }
}

TEST(ParamsDialog, DefaultsEditAndCancel) {
  ScriptedPrompterScope prompts;
  prompts->modal(wxT("Edit parameters"), [](wxDialog& d) {
    auto fields = textBoxes(d);
    ASSERT_EQ(fields.size(), 6u);
    const wxChar* shown[6] = {wxT("1.00000"), wxT("0.00000"), wxT("0.00000"),
                              wxT("1.00000"), wxT("0.00000"), wxT("0.00000")};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(fields[i]->GetValue(), shown[i]) << i;
    EXPECT_TRUE(okEnabled(d));
    // Each field is emptied and restored in turn, which shows that every one of the six can block
    // OK by itself.
    for (int i = 0; i < 6; ++i) {
      wxString old = fields[i]->GetValue();
      fields[i]->SetValue(wxT(""));
      EXPECT_FALSE(okEnabled(d)) << i;
      fields[i]->SetValue(old);
      EXPECT_TRUE(okEnabled(d)) << i;
    }
    // Trailing text after the number is ignored here too, so the stored k0 is 1.5.
    fields[0]->SetValue(wxT("1.5mm"));
    fields[1]->SetValue(wxT("-0.05"));
    // Infinity is refused although it parses as a number. The exponent form that replaces it is
    // accepted and arrives as lambda_y.
    fields[5]->SetValue(wxT("inf"));
    EXPECT_FALSE(okEnabled(d));
    fields[5]->SetValue(wxT("2e-3"));
    clickButton(d, wxID_OK);
  });
  DistortionParams params;
  ASSERT_TRUE(showSimpleParamsDlg(nullptr, params));
  EXPECT_EQ(params.k0, 1.5);
  EXPECT_EQ(params.k1, -0.05);
  EXPECT_EQ(params.lambda_y, 2e-3);

  prompts->modal(wxT("Edit parameters"), [](wxDialog& d) {
    // The value is valid, so only Cancel can be the reason that k2 stays unchanged.
    textBoxes(d)[2]->SetValue(wxT("0.7"));
    clickButton(d, wxID_CANCEL);
  });
  DistortionParams before = params;
  EXPECT_FALSE(showSimpleParamsDlg(nullptr, params));
  EXPECT_EQ(params.k2, before.k2);
  EXPECT_EQ(params.k0, before.k0);
}

TEST(FocalLengthDialog, RangeFocusAndCancel) {
  ScriptedPrompterScope prompts;
  prompts->modal(wxT("Edit focal length"), [](wxDialog& d) {
    auto fields = textBoxes(d);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0]->GetValue(), wxT("18.000"));
    // The whole value fits in the field, and the dialog is wider than its title in a bold face.
    const wxSize needed = fields[0]->GetSizeFromTextSize(fields[0]->GetTextExtent(wxT("999999.000")).x);
    EXPECT_GE(fields[0]->GetSize().x, needed.x);
    wxFont bold = d.GetFont();
    // Title bars are often drawn bold, so the title is measured in that weight. Three text heights
    // are added to its width as room for the rest of the bar.
    bold.SetWeight(wxFONTWEIGHT_BOLD);
    int titleWidth = 0, titleHeight = 0;
    d.GetTextExtent(d.GetTitle(), &titleWidth, &titleHeight, nullptr, nullptr, &bold);
    EXPECT_GT(d.GetSize().x, titleWidth + 3 * titleHeight);
    EXPECT_TRUE(pumpUntil([&] { return wxWindow::FindFocus() == fields[0]; }, 3000));
    EXPECT_TRUE(okEnabled(d));
    // The range leaves out 0 but takes 0.001, and it takes 999999 but not 1000000.
    const struct {
      const wxChar* text;
      bool ok;
    } steps[] = {{wxT("0"), false},      {wxT("-1"), false},   {wxT("1000000"), false}, {wxT("0.001"), true},
                 {wxT("nan"), false},    {wxT("999999"), true}};
    for (const auto& s : steps) {
      fields[0]->SetValue(s.text);
      EXPECT_EQ(okEnabled(d), s.ok) << wxString(s.text);
    }
    clickButton(d, wxID_OK);
  });
  float focal = 18;
  ASSERT_TRUE(showSimpleFocalLengthDlg(nullptr, focal));
  // A float holds whole numbers exactly up to 2^24, or 16777216, so 999999 comes back without
  // rounding.
  EXPECT_EQ(focal, 999999.0f);

  prompts->modal(wxT("Edit focal length"), [](wxDialog& d) {
    textBoxes(d)[0]->SetValue(wxT("50"));
    pressEscape(d);
  });
  focal = 24;
  EXPECT_FALSE(showSimpleFocalLengthDlg(nullptr, focal));
  EXPECT_EQ(focal, 24.0f);
}

TEST(Fonts, BoldAndSmaller) {
  auto* frame = new wxFrame(nullptr, wxID_ANY, wxT("fonts"));
  auto* text = new wxStaticText(frame, wxID_ANY, wxT("label"));
  int size = text->GetFont().GetPointSize();
  // The size is reduced by 2 below, so it must start above 2 to stay positive.
  ASSERT_GT(size, 2);
  makeFontBold(text);
  EXPECT_EQ(text->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
  changeFontSize(text, -2);
  EXPECT_EQ(text->GetFont().GetPointSize(), size - 2);
  // Changing the size must keep the weight set before it.
  EXPECT_EQ(text->GetFont().GetWeight(), wxFONTWEIGHT_BOLD);
  frame->Destroy();
  pumpEvents();
}

}  // namespace

int main(int argc, char** argv) { return runGuiTests(argc, argv); }
