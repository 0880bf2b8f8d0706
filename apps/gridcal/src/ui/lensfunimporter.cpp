#include "ui/lensfunimporter.h"

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include "ui/prompter.h"

wxBEGIN_EVENT_TABLE(LensfunFileImporter, wxDialog)
  EVT_LISTBOX(0, LensfunFileImporter::onSelect)
  EVT_BUTTON(wxID_OK, LensfunFileImporter::onOk)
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

void LensfunFileImporter::onOk(wxCommandEvent&) {
  const LensfunLensEntry* lens = chosenLens.empty() ? nullptr : lenses.find(chosenLens.utf8_str());
  if (lens != nullptr && lens->distortions.count == 0) {
    prompter().messageBox(wxT("The lens \"") + chosenLens + wxT("\" has no distortion calibration."), wxT("Error"),
                          wxOK | wxICON_ERROR, this);
    return;
  }
  EndModal(wxID_OK);
}

bool LensfunFileImporter::import(DistortionProfile& profile) const {
  return !chosenLens.empty() && lenses.import(chosenLens.utf8_str(), profile);
}
