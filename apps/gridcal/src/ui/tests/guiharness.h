// The toolkit for GUI tests under Xvfb: a GoogleTest environment that starts wxWidgets once,
// fresh HOME and TMPDIR folders for every test, and event pumping with a time-out.
#pragma once

#include <functional>

class wxWindow;
class wxDialog;

// Runs every test with the toolkit started; the main of each GUI test program.
int runGuiTests(int argc, char** argv);

// Dispatches pending events until done() holds or timeoutMs passed; done()'s last answer.
bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 5000);
// Dispatches what is pending now.
void pumpEvents();

// A click on the button with the id, as the user's click sends it (nothing when disabled).
void clickButton(wxWindow& parent, int id);
// The Escape key as the dialog's key hook sees it.
void pressEscape(wxDialog& dialog);
// The close box of the title bar.
void pressCloseBox(wxDialog& dialog);
