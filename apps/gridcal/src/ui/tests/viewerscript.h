// Runs a test's work inside a viewer's modal loop once its canvas is on screen and fitted.
#pragma once

#include <functional>
#include <memory>

#include "scriptedprompter.h"

class ViewerDialog;

class ViewerPrompter : public ScriptedPrompter {
 public:
  std::function<void(ViewerDialog&)> work;
  int showModal(wxDialog& dialog) override;
};

// Puts a ViewerPrompter with the work in place for one scope.
struct ViewerScope {
  explicit ViewerScope(std::function<void(ViewerDialog&)> work);
  ~ViewerScope();
  ViewerPrompter* prompts;
  std::unique_ptr<Prompter> previous;
};
