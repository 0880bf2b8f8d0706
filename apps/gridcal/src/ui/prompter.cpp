/*
 * Puts the questions of the Prompter interface to the user through the wx dialogs and hands URLs
 * and files to the desktop. One function-local pointer holds the process's prompter: prompter()
 * fills it with the widget version on first use, and setPrompter() swaps it and hands ownership of
 * the old one back. Callers go through the interface, so a replacement put in place beforehand
 * receives their calls. openUrl() can still have work under way after it returns, carried by a
 * process object that deletes itself.
 */
#include "ui/prompter.h"

#include <wx/dialog.h>
#include <wx/dirdlg.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/process.h>
#include <wx/progdlg.h>
#include <wx/utils.h>
#include <wx/window.h>

#include "app/wildcard.h"

namespace {

class WidgetProgress : public ProgressWindow {
 public:
  WidgetProgress(const wxString& title, const wxString& message, int maximum, wxWindow* parent, int style)
      : dialog(title, message, maximum, parent, style) {}
  bool update(int value, const wxString& message) override { return dialog.Update(value, message); }

 private:
  wxProgressDialog dialog;
};

// The desktop's opener run on its own; its exit status tells whether it found a program for the
// address.
class OpenerProcess : public wxProcess {
 public:
  OpenerProcess(std::function<void()> failed, std::shared_ptr<bool> ended)
      : failed(std::move(failed)), ended(std::move(ended)) {}
  // The callback has to run before delete this, because it is a member of the object being
  // destroyed. The shared flag outlives the object and so can still tell openUrl() that it is
  // gone.
  void OnTerminate(int, int status) override {
    *ended = true;
    if (status != 0 && failed) failed();
    delete this;
  }

 private:
  std::function<void()> failed;
  std::shared_ptr<bool> ended;
};

class WidgetPrompter : public Prompter {
 public:
  int messageBox(const wxString& text, const wxString& caption, long style, wxWindow* parent) override {
    return wxMessageBox(text, caption, style, parent);
  }

  FileAnswer chooseFile(wxWindow* parent, const FileChoice& c) override {
    wxFileDialog dialog(parent, c.message, c.folder, c.file, gtkWildcard(c.wildcard), c.style);
    dialog.SetFilterIndex(c.filterIndex);
    FileAnswer answer;
    answer.chosen = dialog.ShowModal() == wxID_OK;
    if (answer.chosen) {
      // GetPath() is meant for single selection; with wxFD_MULTIPLE the choices come from
      // GetPaths().
      if (c.style & wxFD_MULTIPLE)
        dialog.GetPaths(answer.paths);
      else
        answer.paths.Add(dialog.GetPath());
    }
    answer.filterIndex = dialog.GetFilterIndex();
    return answer;
  }

  wxString chooseDirectory(wxWindow* parent, const wxString& message, const wxString& folder) override {
    wxDirDialog dialog(parent, message, folder);
    return dialog.ShowModal() == wxID_OK ? dialog.GetPath() : wxString();
  }

  int showModal(wxDialog& dialog) override { return dialog.ShowModal(); }

  int popupMenu(wxWindow& window, wxMenu& menu, const wxPoint& position) override {
    return window.GetPopupMenuSelectionFromUser(menu, position);
  }

  std::unique_ptr<ProgressWindow> progress(const wxString& title, const wxString& message, int maximum,
                                           wxWindow* parent, int style) override {
    return std::make_unique<WidgetProgress>(title, message, maximum, parent, style);
  }

  bool openUrl(const wxString& url, std::function<void()> failed) override {
    auto ended = std::make_shared<bool>(false);
    auto* process = new OpenerProcess(std::move(failed), ended);
    const wxString opener = wxT("xdg-open");
    const wxChar* argv[] = {opener.wc_str(), url.wc_str(), nullptr};
    if (wxExecute(argv, wxEXEC_ASYNC, process) > 0) return true;
    // When the start failed and OnTerminate() has not run, the process object still belongs to
    // this call; after OnTerminate() a delete here would free it twice.
    if (!*ended) delete process;
    return false;
  }
  bool openFile(const wxString& path) override { return wxLaunchDefaultApplication(path); }
};

std::unique_ptr<Prompter>& current() {
  static std::unique_ptr<Prompter> p;
  return p;
}

}  // namespace

std::unique_ptr<Prompter> makeWidgetPrompter() { return std::make_unique<WidgetPrompter>(); }

Prompter& prompter() {
  if (!current()) current() = makeWidgetPrompter();
  return *current();
}

std::unique_ptr<Prompter> setPrompter(std::unique_ptr<Prompter> next) {
  // The old prompter is moved out before the assignment, which would otherwise destroy it. It is
  // null when none has been made yet.
  std::unique_ptr<Prompter> previous = std::move(current());
  current() = std::move(next);
  return previous;
}
