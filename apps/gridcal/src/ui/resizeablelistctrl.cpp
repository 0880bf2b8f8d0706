#include "ui/resizeablelistctrl.h"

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
  event.Skip();
}
