/*
 * Answers the program's prompts from a queue filled by the test, so that code under test runs
 * without a user. Each override passes its kind and caption to take, which checks them against the
 * front of the queue and hands out that entry; the override then turns it into an answer. Without
 * a match the test fails and a cancelling or empty answer goes back, so the caller can carry on.
 * Entries must be queued in the order in which the prompts come, and those still there at
 * destruction fail the test.
 */
#include "scriptedprompter.h"

#include <gtest/gtest.h>

#include <wx/dialog.h>
#include <wx/menu.h>

namespace {

const char* kindName(ScriptedPrompt::Kind kind) {
  // Indexed by Kind, so the names must keep the order of the enum.
  static const char* const names[] = {"message box", "file chooser", "directory chooser", "modal dialog",
                                      "pop-up menu", "progress window", "URL", "file opening"};
  return names[kind];
}

class ScriptedProgress : public ProgressWindow {
 public:
  explicit ScriptedProgress(int cancelAt) : cancelAt(cancelAt) {}
  // With cancelAt 3, updates 1 and 2 answer true and the third and later ones false; a negative
  // value never cancels.
  bool update(int, const wxString&) override { return cancelAt < 0 || ++updates < cancelAt; }

 private:
  int cancelAt;
  int updates = 0;
};

}  // namespace

ScriptedPrompter::~ScriptedPrompter() {
  for (const auto& p : script)
    ADD_FAILURE() << "expected " << kindName(p.kind) << " \"" << p.caption << "\" never came";
}

ScriptedPrompter& ScriptedPrompter::expect(ScriptedPrompt prompt) {
  script.push_back(std::move(prompt));
  return *this;
}

ScriptedPrompter& ScriptedPrompter::message(const wxString& caption, const wxString& text, int answer) {
  ScriptedPrompt p{ScriptedPrompt::Message, caption, text};
  p.answer = answer;
  return expect(std::move(p));
}

ScriptedPrompter& ScriptedPrompter::modal(const wxString& title, std::function<void(wxDialog&)> work) {
  ScriptedPrompt p{ScriptedPrompt::Modal, title};
  p.work = std::move(work);
  return expect(std::move(p));
}

std::unique_ptr<ScriptedPrompt> ScriptedPrompter::take(ScriptedPrompt::Kind kind, const wxString& caption,
                                                       const wxString& text) {
  if (script.empty()) {
    ADD_FAILURE() << "unexpected " << kindName(kind) << " \"" << caption << "\": " << text;
    return nullptr;
  }
  ScriptedPrompt& next = script.front();
  const bool captionMatches = next.captionPrefix ? caption.StartsWith(next.caption) : next.caption == caption;
  // On a mismatch the entry stays queued, so the destructor will report it again unless a later
  // prompt takes it.
  if (next.kind != kind || !captionMatches || (!next.text.empty() && next.text != text)) {
    ADD_FAILURE() << "expected " << kindName(next.kind) << " \"" << next.caption << "\" (" << next.text
                  << "), got " << kindName(kind) << " \"" << caption << "\" (" << text << ")";
    return nullptr;
  }
  // Moved out before pop_front, which destroys the element that next refers to. Being off the
  // queue already, it does not block the prompts that its own callback raises.
  auto p = std::make_unique<ScriptedPrompt>(std::move(next));
  script.pop_front();
  return p;
}

int ScriptedPrompter::messageBox(const wxString& text, const wxString& caption, long, wxWindow*) {
  auto p = take(ScriptedPrompt::Message, caption, text);
  return p ? p->answer : wxCANCEL;
}

FileAnswer ScriptedPrompter::chooseFile(wxWindow*, const FileChoice& choice) {
  auto p = take(ScriptedPrompt::File, choice.message, wxString());
  return p ? p->files : FileAnswer{};
}

wxString ScriptedPrompter::chooseDirectory(wxWindow*, const wxString& message, const wxString&) {
  auto p = take(ScriptedPrompt::Directory, message, wxString());
  return p ? p->folder : wxString();
}

int ScriptedPrompter::showModal(wxDialog& dialog) {
  auto p = take(ScriptedPrompt::Modal, dialog.GetTitle(), wxString());
  if (!p) return wxID_CANCEL;
  if (!p->work) return p->answer;
  // The callback runs inside the dialog's own modal loop, so its controls are live.
  auto work = std::move(p->work);
  // Queued before ShowModal, whose loop then runs it.
  dialog.CallAfter([&dialog, work] {
    work(dialog);
    // Without this, ShowModal would not return and the test would hang.
    if (dialog.IsModal()) {
      ADD_FAILURE() << "the script left the dialog \"" << dialog.GetTitle() << "\" open";
      dialog.EndModal(wxID_CANCEL);
    }
  });
  return dialog.ShowModal();
}

int ScriptedPrompter::popupMenu(wxWindow&, wxMenu& menu, const wxPoint&) {
  auto p = take(ScriptedPrompt::Menu, menu.GetTitle(), wxString());
  return p ? p->answer : wxID_NONE;
}

std::unique_ptr<ProgressWindow> ScriptedPrompter::progress(const wxString& title, const wxString& message, int,
                                                           wxWindow*, int) {
  auto p = take(ScriptedPrompt::Progress, title, message);
  // An unexpected progress window cancels at its first update, so the work stops early.
  return std::make_unique<ScriptedProgress>(p ? p->cancelAtUpdate : 1);
}

bool ScriptedPrompter::openUrl(const wxString& url, std::function<void()> failed) {
  auto p = take(ScriptedPrompt::Url, url, wxString());
  // With answer 2 the callback runs before this call returns, and the result is still true.
  if (p && p->answer == 2 && failed) failed();
  return p && (p->answer == 0 || p->answer == 2);
}

bool ScriptedPrompter::openFile(const wxString& path) {
  auto p = take(ScriptedPrompt::OpenFile, path, wxString());
  return p && p->answer == 0;
}

ScriptedPrompterScope::ScriptedPrompterScope() {
  auto owned = std::make_unique<ScriptedPrompter>();
  // Ownership passes to setPrompter, so keep a plain pointer for adding prompts.
  scripted = owned.get();
  previous = setPrompter(std::move(owned));
}

// The scripted prompter comes back as the result and is destroyed here, which checks the script.
ScriptedPrompterScope::~ScriptedPrompterScope() { setPrompter(std::move(previous)); }
