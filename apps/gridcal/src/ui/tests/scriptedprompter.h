// A prompter for tests: a queue of expected prompts, each matched by kind, caption and text and
// answered from the script. An unexpected prompt or one left unused fails the test.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "ui/prompter.h"

struct ScriptedPrompt {
  enum Kind { Message, File, Directory, Modal, Menu, Progress, Url, OpenFile };
  Kind kind;
  wxString caption;  // message box caption, chooser message, dialog title, progress title
  wxString text;     // message box text, progress message, the URL or the file; empty matches any
  int answer = 0;    // message box button, menu id, modal result when there is no callback
  FileAnswer files;
  wxString folder;
  // A modal dialog: works its real controls while its loop runs and must end it.
  std::function<void(wxDialog&)> work;
  int cancelAtUpdate = -1;  // progress: update number (from 1) from which update answers false
  bool captionPrefix = false;  // the caption need only begin with `caption` (titles that carry a zoom)
};

class ScriptedPrompter : public Prompter {
 public:
  ~ScriptedPrompter() override;
  ScriptedPrompter& expect(ScriptedPrompt prompt);
  // Expects a message box and answers it.
  ScriptedPrompter& message(const wxString& caption, const wxString& text, int answer);
  // Expects the modal loop of the dialog with this title and works it.
  ScriptedPrompter& modal(const wxString& title, std::function<void(wxDialog&)> work);
  size_t pending() const { return script.size(); }

  int messageBox(const wxString& text, const wxString& caption, long style, wxWindow* parent) override;
  FileAnswer chooseFile(wxWindow* parent, const FileChoice& choice) override;
  wxString chooseDirectory(wxWindow* parent, const wxString& message, const wxString& folder) override;
  int showModal(wxDialog& dialog) override;
  int popupMenu(wxWindow& window, wxMenu& menu, const wxPoint& position) override;
  std::unique_ptr<ProgressWindow> progress(const wxString& title, const wxString& message, int maximum,
                                           wxWindow* parent, int style) override;
  // Url: answer 0 opens it, 1 fails at once, 2 fails later (the failure callback runs).
  bool openUrl(const wxString& url, std::function<void()> failed) override;
  bool openFile(const wxString& path) override;

 private:
  // The next prompt when it matches; null (and a failure) otherwise.
  std::unique_ptr<ScriptedPrompt> take(ScriptedPrompt::Kind kind, const wxString& caption, const wxString& text);
  std::deque<ScriptedPrompt> script;
};

// Puts a scripted prompter in place for one scope; the script is checked as it ends.
class ScriptedPrompterScope {
 public:
  ScriptedPrompterScope();
  ~ScriptedPrompterScope();
  ScriptedPrompter& operator*() { return *scripted; }
  ScriptedPrompter* operator->() { return scripted; }

 private:
  ScriptedPrompter* scripted;
  std::unique_ptr<Prompter> previous;
};
