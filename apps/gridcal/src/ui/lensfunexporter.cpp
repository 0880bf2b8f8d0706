#include "ui/lensfunexporter.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/lensfun/lensfunexport.h"
#include "ui/prompter.h"

wxBEGIN_EVENT_TABLE(LensfunFileExporter, wxDialog)
  EVT_BUTTON(wxID_OK, LensfunFileExporter::writeDatabase)
wxEND_EVENT_TABLE()

LensfunFileExporter::LensfunFileExporter(wxWindow* parent, const wxString& path, const DistortionProfile& profile)
    : wxDialog(parent, wxID_ANY, wxT("Lensfun file exporter"), wxDefaultPosition, wxSize(500, 250),
               wxDEFAULT_DIALOG_STYLE, wxT("dialog")),
      profile(profile),
      path(path) {
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, wxT("Lens parameters"));
  wxWindow* inside = box->GetStaticBox();
  const struct {
    const wxChar* label;
    wxTextCtrl** field;
  } rows[] = {{wxT("Lens maker"), &makerField},
              {wxT("Lens model"), &modelField},
              {wxT("Focal min"), &focalMinField},
              {wxT("Focal max"), &focalMaxField},
              {wxT("Camera crop factor"), &cropFactorField}};
  for (const auto& r : rows) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticText(inside, wxID_ANY, r.label), 1);
    *r.field = new wxTextCtrl(inside, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                              wxDefaultValidator, wxT("text"));
    row->Add(*r.field, 3);
    box->Add(row, 1, wxEXPAND);
  }
  column->Add(box, 1, wxEXPAND | wxALL, 3);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(new wxButton(this, wxID_OK, wxT("&Export")), 2);
  buttons->AddStretchSpacer(1);
  buttons->Add(new wxButton(this, wxID_CANCEL, wxT("&Cancel")), 2);
  column->Add(buttons, 0, wxEXPAND | wxALL, 3);
  SetSizer(column);
  Layout();
}

void LensfunFileExporter::writeDatabase(wxCommandEvent&) {
  LensfunLensFields fields;
  fields.maker = makerField->GetValue().utf8_string();
  fields.model = modelField->GetValue().utf8_string();
  fields.focalMin = focalMinField->GetValue().utf8_string();
  fields.focalMax = focalMaxField->GetValue().utf8_string();
  fields.cropFactor = cropFactorField->GetValue().utf8_string();
  if (saveLensfunDatabase(path.utf8_str(), fields, profile) != 0) {
    prompter().messageBox(wxT("Cannot save to the file `") + path + wxT("'!"), wxT("Error"), wxOK | wxICON_ERROR,
                          this);
    return;
  }
  EndModal(wxID_OK);
}
