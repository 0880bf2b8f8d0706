#include "ui/lensfunimporter.h"

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

wxBEGIN_EVENT_TABLE(LensfunFileImporter, wxDialog)
  EVT_LISTBOX(0, LensfunFileImporter::onSelect)
wxEND_EVENT_TABLE()

LensfunFileImporter::LensfunFileImporter(wxWindow* parent, const wxString& path)
    : wxDialog(parent, wxID_ANY, wxT("Lensfun file importer"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, wxT("dialog")) {
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, wxT("Choose which lens model you want to import"));
  listBox = new wxListBox(box->GetStaticBox(), 0, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_SINGLE,
                          wxDefaultValidator, wxT("listBox"));
  box->Add(listBox, 1, wxEXPAND, 0);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer(1);
  buttons->Add(new wxButton(box->GetStaticBox(), wxID_OK, wxT("OK")));
  buttons->AddStretchSpacer(1);
  buttons->Add(new wxButton(box->GetStaticBox(), wxID_CANCEL, wxT("Cancel")));
  buttons->AddStretchSpacer(1);
  box->Add(buttons, 0, wxEXPAND);
  SetSizer(box);

  lenses.load(path.utf8_str());
  for (int i = 0; i < lenses.lenses.count; ++i) {
    const char* name = lenses.lenses[i].name.ptr();
    listBox->Append(wxString::FromUTF8(name ? name : ""));
    Refresh();
  }
}

void LensfunFileImporter::onSelect(wxCommandEvent&) {
  int i = listBox->GetSelection();
  if (i != wxNOT_FOUND) chosenLens = listBox->GetString(unsigned(i));
}

void LensfunFileImporter::import(DistortionProfile& profile, bool& changed) {
  lenses.import(chosenLens.utf8_str(), profile);
  changed = true;
}
