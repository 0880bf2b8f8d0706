/*
 * Runs a test's work inside a viewer's modal loop. ViewerScope swaps in a prompter that queues the
 * work and then enters the loop, and its destructor puts the former prompter back.
 */
#include "viewerscript.h"

#include <gtest/gtest.h>

#include "guiharness.h"
#include "ui/picturecanvas.h"
#include "ui/viewerdialog.h"

int ViewerPrompter::showModal(wxDialog& dialog) {
  auto& viewer = dynamic_cast<ViewerDialog&>(dialog);
  // Queued before ShowModal blocks, so it runs once the loop handles events.
  dialog.CallAfter([this, &viewer] {
    // A picture without pixels is accepted unfitted.
    EXPECT_TRUE(pumpUntil([&] {
      return viewer.canvas->IsShownOnScreen() && (viewer.view.fitted() || !viewer.view.hasPixels());
    }));
    if (work) work(viewer);
    if (viewer.IsModal()) {
      ADD_FAILURE() << "the script left the viewer open";
      // Without this a script that forgot to close the viewer would hang the test.
      viewer.EndModal(-7);
    }
  });
  return dialog.ShowModal();
}

ViewerScope::ViewerScope(std::function<void(ViewerDialog&)> work)
    : prompts(new ViewerPrompter), previous(setPrompter(std::unique_ptr<Prompter>(prompts))) {
  prompts->work = std::move(work);
}

ViewerScope::~ViewerScope() { setPrompter(std::move(previous)); }
