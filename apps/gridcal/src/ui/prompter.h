// The one way the windows ask the user anything: message boxes, file and folder choosers, the
// modal loops of own dialogs, pop-up menus, progress windows and the desktop's URL and file
// openers. One prompter per process; tests replace it with a scripted one.
#pragma once

#include <functional>
#include <memory>

#include <wx/arrstr.h>
#include <wx/gdicmn.h>
#include <wx/string.h>

class wxDialog;
class wxMenu;
class wxWindow;

struct FileChoice {
  wxString message;
  wxString folder;
  wxString file;
  wxString wildcard;     // as the windows give it; "*.*" is adapted for GTK by the real chooser
  long style = 0;        // wxFD_OPEN or wxFD_SAVE, wxFD_MULTIPLE, wxFD_OVERWRITE_PROMPT ...
  int filterIndex = 0;
};

struct FileAnswer {
  bool chosen = false;   // false: cancelled
  wxArrayString paths;   // one, or several with wxFD_MULTIPLE
  int filterIndex = 0;   // the filter in use when the chooser closed
};

class ProgressWindow {
 public:
  virtual ~ProgressWindow() = default;
  // False once the user pressed Cancel.
  virtual bool update(int value, const wxString& message = wxString()) = 0;
};

class Prompter {
 public:
  virtual ~Prompter() = default;
  // wxMessageBox: the button chosen (wxOK, wxYES, wxNO, wxCANCEL).
  virtual int messageBox(const wxString& text, const wxString& caption, long style, wxWindow* parent) = 0;
  virtual FileAnswer chooseFile(wxWindow* parent, const FileChoice& choice) = 0;
  // The folder chosen; empty when cancelled.
  virtual wxString chooseDirectory(wxWindow* parent, const wxString& message, const wxString& folder) = 0;
  // The modal loop of an own dialog: its result.
  virtual int showModal(wxDialog& dialog) = 0;
  // The id of the menu item chosen, wxID_NONE when none.
  virtual int popupMenu(wxWindow& window, wxMenu& menu, const wxPoint& position) = 0;
  virtual std::unique_ptr<ProgressWindow> progress(const wxString& title, const wxString& message,
                                                   int maximum, wxWindow* parent, int style) = 0;
  // Hands the address to the desktop's opener: false when it cannot be started; failed is called
  // later (on the GUI thread) when the opener ends without having shown it.
  virtual bool openUrl(const wxString& url, std::function<void()> failed) = 0;
  virtual bool openFile(const wxString& path) = 0;
};

// The process's prompter (the real widgets unless replaced).
Prompter& prompter();
// Puts a prompter in place; the previous one is given back (null: the real widgets again).
std::unique_ptr<Prompter> setPrompter(std::unique_ptr<Prompter> next);
// The prompter over the real widgets.
std::unique_ptr<Prompter> makeWidgetPrompter();
