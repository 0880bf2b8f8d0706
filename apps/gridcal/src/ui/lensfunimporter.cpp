/*
 * Lists the lenses of a lensfun file and converts the one picked. The constructor loads the
 * database, onSelect remembers the label, onOk converts into the dialog's own profile, and import
 * copies that to the caller after the dialog has ended. The converted flag ties the last two steps
 * together: it is set only once a conversion has succeeded and any warning has been accepted.
 */
#include "ui/lensfunimporter.h"

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include <string>
#include <vector>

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
  wxArrayString labels;
  labels.reserve(size_t(lenses.lenses.count));
  for (int i = 0; i < lenses.lenses.count; ++i) {
    // A lens without a label still gets a line, with empty text, so the list has as many lines as
    // the database has lenses.
    const char* label = lenses.lenses[i].label.ptr();
    labels.Add(wxString::FromUTF8(label ? label : ""));
  }
  listBox->Append(labels);
  Refresh();
}

void LensfunFileImporter::onSelect(wxCommandEvent&) {
  int i = listBox->GetSelection();
  // The label text is kept, not the position, because the database is asked for the lens by its
  // label in onOk.
  if (i != wxNOT_FOUND) chosenLens = listBox->GetString(unsigned(i));
}

void LensfunFileImporter::onOk(wxCommandEvent&) {
  // An earlier press of OK may have left entries behind when the user declined the warning, so
  // each press starts from nothing.
  converted = false;
  imported.setCount(0);
  // OK without a pick closes the dialog with wxID_OK all the same. The caller learns that nothing
  // was chosen from import returning false.
  if (chosenLens.empty()) {
    EndModal(wxID_OK);
    return;
  }
  std::string refusal;
  std::vector<LensfunImportFit> fits;
  if (!lenses.import(chosenLens.utf8_str(), imported, &refusal, &fits)) {
    prompter().messageBox(wxString::FromUTF8(refusal), wxT("Error"), wxOK | wxICON_ERROR, this);
    return;
  }
  const std::string report = lensfunImportFollowReport(fits);
  if (!report.empty()) {
    const wxString text =
        wxString::Format(wxT("The lens profile does not follow lensfun's calibration of \"%s\" closely; on a photo "
                             "%d pixels wide its correction stays off by\n\n"),
                         chosenLens, kLensfunReportWidth) +
        wxString::FromUTF8(report) + wxT("\nDo you still want to import the lens?");
    if (prompter().messageBox(text, wxT("Warning: the profile does not follow lensfun"), wxYES_NO | wxICON_QUESTION,
                              this) != wxYES)
      return;
  }
  converted = true;
  EndModal(wxID_OK);
}

bool LensfunFileImporter::import(DistortionProfile& profile) const {
  if (!converted) return false;
  profile.setCount(0);
  for (int i = 0; i < imported.count; ++i) {
    // The count is raised before the entry is assigned, so profile[i] exists when it is written.
    // Starting from zero leaves none of the caller's former entries.
    profile.setCount(i + 1);
    profile[i] = imported[i];
  }
  return true;
}
