/*
 * Shows batch failures in two steps. The constructor fills the list but keeps it hidden, so the
 * dialog opens with just the header and two buttons; onShowErrors reveals the list once and
 * enlarges the window. From then on onListSize fits the error column to the list's width.
 */
#include "ui/errordialog.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "ui/prompter.h"
#include "ui/windowsize.h"

wxBEGIN_EVENT_TABLE(ErrorDialog, wxDialog)
  EVT_BUTTON(101, ErrorDialog::onShowErrors)
wxEND_EVENT_TABLE()

ErrorDialog::ErrorDialog(wxWindow* parent, const wxArrayString& files, const wxArrayString& errors,
                         const wxString& header)
    : wxDialog(parent, wxID_ANY, wxT("Error log"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER, wxT("dialog")) {
  sizer = new wxBoxSizer(wxVERTICAL);
  sizer->Add(new wxStaticText(this, wxID_ANY, header), 0, wxALL, 10);
  list = new wxListCtrl(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                        wxLC_REPORT | wxLC_HRULES | wxLC_VRULES, wxDefaultValidator, wxT("listCtrl"));
  list->SetMinSize(wxSize(200, 200));
  list->Hide();
  list->InsertColumn(0, wxT("File"));
  list->InsertColumn(1, wxT("Error"));
  // Stops at the shorter array, so a file without an error text, or the reverse, gets no row.
  for (size_t i = 0; i < files.size() && i < errors.size(); ++i) {
    long row = list->InsertItem(long(i), files[i]);
    list->SetItem(row, 1, errors[i]);
  }
  list->SetColumnWidth(0, wxLIST_AUTOSIZE);
  list->SetColumnWidth(1, wxLIST_AUTOSIZE);
  // The autosized width is saved before onListSize is bound, because that handler overwrites the
  // column width and needs this one as its lower limit.
  errorsWidth = list->GetColumnWidth(1);
  list->Bind(wxEVT_SIZE, &ErrorDialog::onListSize, this);
  sizer->Add(list, 1, wxEXPAND | wxLEFT | wxRIGHT, 10);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxButton(this, wxID_CLOSE));
  showButton = new wxButton(this, 101, wxT("Show &errors..."));
  row->Add(showButton, 0, wxLEFT, 15);
  sizer->Add(row, 0, wxALIGN_CENTER | wxALL, 10);
  SetSizer(sizer);
  // Hidden items don't count in a sizer, so this minimum size leaves the list out.
  sizer->SetSizeHints(this);
  SetEscapeId(wxID_CLOSE);
}

void ErrorDialog::onShowErrors(wxCommandEvent&) {
  if (shown) return;
  shown = true;
  sizer->Show(list);
  // The button goes with the focus, which would leave the dialog deaf to Escape: the list takes it.
  list->SetFocus();
  sizer->Hide(showButton, true);
  sizer->Layout();
  // Computed again now that the list counts and the button doesn't.
  sizer->SetSizeHints(this);
  growToContent(*this, {list});
}

void ErrorDialog::onListSize(wxSizeEvent& event) {
  // The error column takes what the file column leaves, never less than its texts need.
  const int rest = list->GetClientSize().GetWidth() - list->GetColumnWidth(0);
  // With 500 pixels inside and a file column of 200, rest is 300: texts needing 250 get 300, texts
  // needing 350 keep 350 and the list scrolls.
  list->SetColumnWidth(1, std::max(errorsWidth, rest));
  event.Skip();
}

void showErrorDialog(wxWindow* parent, const wxArrayString& files, const wxArrayString& errors,
                     const wxString& header) {
  ErrorDialog dialog(parent, files, errors, header);
  prompter().showModal(dialog);
}
