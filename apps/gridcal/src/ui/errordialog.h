// The failures of a batch: a header and, on request, the list of files with their errors.
#pragma once

#include <wx/arrstr.h>
#include <wx/dialog.h>

class wxBoxSizer;
class wxButton;
class wxListCtrl;

class ErrorDialog : public wxDialog {
 public:
  // Row i pairs files[i] with errors[i].
  ErrorDialog(wxWindow* parent, const wxArrayString& files, const wxArrayString& errors, const wxString& header);

  void onShowErrors(wxCommandEvent& event);

 private:
  void onListSize(wxSizeEvent& event);

  wxBoxSizer* sizer;
  wxListCtrl* list;
  wxButton* showButton;
  bool shown = false;
  int errorsWidth = 0;  // the error column's width for its longest text
  wxDECLARE_EVENT_TABLE();
};

void showErrorDialog(wxWindow* parent, const wxArrayString& files, const wxArrayString& errors,
                     const wxString& header);
