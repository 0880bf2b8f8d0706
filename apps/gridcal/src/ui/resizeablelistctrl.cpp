/*
 * Keeps a list's first two columns at one third and two thirds of the client width on each resize,
 * and asks for a width at which their texts fit.
 */
#include "ui/resizeablelistctrl.h"

#include <algorithm>

ResizeableListCtrl::ResizeableListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                                       long style)
    : wxListCtrl(parent, id, pos, size, style, wxDefaultValidator, wxT("listCtrl")) {
  Bind(wxEVT_SIZE, &ResizeableListCtrl::onSize, this);
}

void ResizeableListCtrl::onSize(wxSizeEvent& event) {
  const int w = GetClientSize().GetWidth();
  if (GetColumnCount() >= 2) {
    SetColumnWidth(0, w / 3);
    SetColumnWidth(1, w - w / 3);
  }
  // Skip() lets the list's own size handling run as well.
  event.Skip();
}

wxSize ResizeableListCtrl::DoGetBestClientSize() const {
  wxSize best = wxListCtrl::DoGetBestClientSize();
  if (GetColumnCount() < 2) return best;
  // Room around a cell's text: the list's own margins and the column's rule.
  const int padding = 2 * GetCharWidth() + 4;
  int needed[2] = {0, 0};
  for (int c = 0; c < 2; ++c) {
    wxListItem heading;
    heading.SetMask(wxLIST_MASK_TEXT);
    if (GetColumn(c, heading)) needed[c] = GetTextExtent(heading.GetText()).x;
    for (long i = 0; i < GetItemCount(); ++i) needed[c] = std::max(needed[c], GetTextExtent(GetItemText(i, c)).x);
    needed[c] += padding;
  }
  // Inverts the split in onSize(), rounding up: needs of 50 and 101 give 150 and 152, and 152
  // splits into 50 and 102.
  best.x = std::max({best.x, 3 * needed[0], (3 * needed[1] + 1) / 2});
  return best;
}
