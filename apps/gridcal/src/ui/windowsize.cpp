/*
 * Placement and sizing of top-level windows within a display's client area, with content measured
 * under temporarily raised minimum sizes.
 */
#include "ui/windowsize.h"

#include <algorithm>
#include <vector>

#include <wx/display.h>
#include <wx/sizer.h>
#include <wx/toplevel.h>

wxRect keptInside(const wxRect& window, const wxRect& area) {
  wxRect r = window;
  if (r.GetRight() > area.GetRight()) r.x = area.GetRight() - r.width + 1;
  // GetBottom is y + height - 1, hence the + 1: height 100 in an area whose bottom row is 599
  // gives y = 500.
  if (r.GetBottom() > area.GetBottom()) r.y = area.GetBottom() - r.height + 1;
  r.x = std::max(r.x, area.x);
  r.y = std::max(r.y, area.y);
  return r;
}

wxRect displayArea(const wxPoint& point) {
  int index = wxDisplay::GetFromPoint(point);
  if (index == wxNOT_FOUND) index = 0;
  return wxDisplay(static_cast<unsigned>(index)).GetClientArea();
}

void growToContent(wxTopLevelWindow& window, std::initializer_list<wxWindow*> contents) {
  wxSizer* sizer = window.GetSizer();
  if (sizer == nullptr) return;
  std::vector<wxSize> minimums;
  for (wxWindow* w : contents) {
    minimums.push_back(w->GetMinSize());
    if (w->IsShown()) {
      wxSize grown = w->GetMinSize();
      grown.IncTo(w->GetBestSize());
      w->SetMinSize(grown);
    }
  }
  wxSize fit = sizer->ComputeFittingWindowSize(&window);
  size_t i = 0;
  // The raised minimums served only the measurement; left in place, they would stop the user from
  // shrinking the window later.
  for (wxWindow* w : contents) w->SetMinSize(minimums[i++]);
  fit.DecTo(displayArea(window.GetScreenPosition()).GetSize());
  wxSize size = window.GetSize();
  size.IncTo(fit);
  if (size != window.GetSize()) window.SetSize(size);
}
