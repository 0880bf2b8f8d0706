// A report list whose two columns share its client width, one third and the rest.
#pragma once

#include <wx/listctrl.h>

class ResizeableListCtrl : public wxListCtrl {
 public:
  ResizeableListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style);

 protected:
  // Wide enough that each column's share holds the widest of its texts and its heading.
  wxSize DoGetBestClientSize() const override;

 private:
  void onSize(wxSizeEvent& event);
};
