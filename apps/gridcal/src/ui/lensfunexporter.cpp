/*
 * Collects the lens fields for a lensfun database and writes it to a path chosen beforehand. The
 * constructor fills in what it can from the profile, and the Export button runs writeDatabase,
 * which checks the fields, fits the calibrations, reports a poor fit and saves. Each step that
 * fails or is declined returns before EndModal, and since the button event is not skipped, the
 * toolkit's own closing on OK does not happen either. The profile is held by reference and must
 * outlive the dialog.
 */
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
    : wxDialog(parent, wxID_ANY, wxT("Lensfun file exporter"), wxDefaultPosition, wxSize(500, 330),
               wxDEFAULT_DIALOG_STYLE, wxT("dialog")),
      profile(profile),
      path(path) {
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* box = new wxStaticBoxSizer(wxVERTICAL, this, wxT("Lens parameters"));
  wxWindow* inside = box->GetStaticBox();
  // Each entry pairs a label with the address of the member that will hold its text control. The
  // loop below creates the control and stores it through that address, so a new field needs a
  // member and an entry here, and its place here is its place on screen.
  const struct {
    const wxChar* label;
    wxTextCtrl** field;
  } rows[] = {{wxT("Lens maker"), &makerField},
              {wxT("Lens model"), &modelField},
              {wxT("Lens mount"), &mountField},
              {wxT("Focal min"), &focalMinField},
              {wxT("Focal max"), &focalMaxField},
              {wxT("Camera crop factor"), &cropFactorField},
              {wxT("Photo aspect ratio"), &aspectField}};
  for (const auto& r : rows) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    // The proportions 1 and 3 give the label a quarter of the row and the text field the rest.
    row->Add(new wxStaticText(inside, wxID_ANY, r.label), 1);
    *r.field = new wxTextCtrl(inside, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                              wxDefaultValidator, wxT("text"));
    row->Add(*r.field, 3);
    box->Add(row, 1, wxEXPAND);
  }
  // A hint is not part of the control's value: an untouched mount field is still read as an empty
  // string in writeDatabase.
  mountField->SetHint(wxString::FromUTF8(kGenericLensfunMount) + wxT(" when left empty"));
  aspectField->SetValue(wxT("3:2"));
  std::string focalMin, focalMax;
  lensfunFocalRange(profile, focalMin, focalMax);
  focalMinField->SetValue(wxString::FromUTF8(focalMin));
  focalMaxField->SetValue(wxString::FromUTF8(focalMax));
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
  fields.mount = mountField->GetValue().utf8_string();
  fields.focalMin = focalMinField->GetValue().utf8_string();
  fields.focalMax = focalMaxField->GetValue().utf8_string();
  fields.cropFactor = cropFactorField->GetValue().utf8_string();
  fields.aspect = aspectField->GetValue().utf8_string();
  // The check comes before the conversion, because the aspect ratio parsed below is taken from one
  // of these texts and its parse result is not looked at.
  const std::string wrong = checkLensfunFields(fields);
  if (!wrong.empty()) {
    prompter().messageBox(wxString::FromUTF8(wrong), wxT("Error"), wxOK | wxICON_ERROR, this);
    return;
  }
  // The start value matches the 3:2 preset of the field, 3 / 2 = 1.5. The aspect goes into the fit
  // itself, so the same calibrations can convert differently for another photo shape.
  double aspect = 1.5;
  parseLensfunAspect(fields.aspect.c_str(), aspect);
  const LensfunConversion conversion = convertForLensfun(profile, aspect);
  // An empty report means there is nothing to warn about, and the file is written without a
  // question.
  const std::string report = lensfunFollowReport(profile, conversion);
  if (!report.empty()) {
    const wxString text = wxString::Format(wxT("lensfun's %s model does not follow these calibrations; on a photo %d "
                                               "pixels wide, lensfun's correction stays off by\n\n"),
                                           conversion.model == LensfunModel::Ptlens ? "ptlens" : "poly5",
                                           kLensfunReportWidth) +
                          wxString::FromUTF8(report) + wxT("\nDo you still want to export the profile?");
    if (prompter().messageBox(text, wxT("Warning: lensfun does not follow the profile"), wxYES_NO | wxICON_QUESTION,
                              this) != wxYES)
      return;
  }
  // Zero means the file was written. After a failure the typed fields are still there for another
  // try.
  if (saveLensfunDatabase(path.utf8_str(), lensfunDatabaseText(fields, profile, conversion)) != 0) {
    prompter().messageBox(wxT("Cannot save to the file `") + path + wxT("'!"), wxT("Error"), wxOK | wxICON_ERROR,
                          this);
    return;
  }
  EndModal(wxID_OK);
}
