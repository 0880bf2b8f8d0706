/*
 * Builds two small modal dialogs, one with six number fields and one with a single field, and
 * hands the typed values back when OK ends them. Each constructor fills its fields, adds the
 * button row through addOkCancel(), then sets ready and calls onText() once so that OK starts
 * enabled or disabled to match the texts. Later text events run the same check. The show functions
 * run the modal loop through prompter() and read the fields with apply() while the dialog still
 * exists. Two helpers change a window's font.
 */
#include "ui/simpledialogs.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/numberinput.h"
#include "ui/prompter.h"

wxBEGIN_EVENT_TABLE(SimpleParamsDlg, wxDialog)
  EVT_TEXT(101, SimpleParamsDlg::onText)
wxEND_EVENT_TABLE()

wxBEGIN_EVENT_TABLE(SimpleFocalLengthDlg, wxDialog)
  EVT_TEXT(101, SimpleFocalLengthDlg::onText)
wxEND_EVENT_TABLE()

namespace {

// OK with its stock label, a 15-pixel spacer and Cancel, centred below the fields.
wxButton* addOkCancel(wxDialog* dialog, wxBoxSizer* column) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  auto* ok = new wxButton(dialog, wxID_OK, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
                          wxDefaultValidator, wxT("button"));
  row->Add(ok);
  row->AddSpacer(15);
  row->Add(new wxButton(dialog, wxID_CANCEL));
  column->Add(row, 0, wxALIGN_CENTER | wxALL, 10);
  dialog->SetSizer(column);
  // Fits the dialog to the column and makes that its minimum size, so the fields must already be
  // in the column when this runs.
  column->SetSizeHints(dialog);
  dialog->SetEscapeId(wxID_CANCEL);
  ok->SetDefault();
  return ok;
}

// A dialog narrower than its title has the title cut in the title bar: the width for the title in a
// bold face, as title bars draw it, and room for the window's buttons.
void keepTitleWhole(wxDialog* dialog) {
  wxFont bold = dialog->GetFont();
  bold.SetWeight(wxFONTWEIGHT_BOLD);
  const int title = dialog->GetTextExtent(dialog->GetTitle()).x;
  int width = 0, height = 0;
  dialog->GetTextExtent(dialog->GetTitle(), &width, &height, nullptr, nullptr, &bold);
  // With a title 120 pixels wide and 16 high this asks for 120 + 64 + 40 = 224; a dialog of that
  // width or more is left alone.
  const int wanted = std::max(title, width) + 4 * height + 40;
  wxSize size = dialog->GetSize();
  if (size.x >= wanted) return;
  size.x = wanted;
  dialog->SetMinSize(size);
  dialog->SetSize(size);
}

}  // namespace

SimpleParamsDlg::SimpleParamsDlg(wxWindow* parent, const DistortionParams& params)
    : wxDialog(parent, wxID_ANY, wxT("Edit parameters"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, wxT("dialog")) {
  // The labels follow the index order of paramAt(), and the fields are read back in the same
  // order.
  static const wxChar* const labels[6] = {wxT("K0"), wxT("K1"), wxT("K2"), wxT("Squeeze"), wxT("Lx"), wxT("Ly")};
  DistortionParams values = params;
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* grid = new wxGridSizer(6, 2, 3, 2);
  for (int i = 0; i < 6; ++i) {
    grid->Add(new wxStaticText(this, wxID_ANY, wxString(labels[i]) + wxT(": "), wxDefaultPosition,
                               wxDefaultSize, 0, wxT("staticText")));
    // The six fields share id 101, so one event table entry serves them. Five decimals are shown:
    // 0.123456 becomes 0.12346, and that text is what apply() reads.
    paramFields[i] = new wxTextCtrl(this, 101, formatNumber("%.5lf", paramAt(values, i)), wxDefaultPosition,
                                    wxDefaultSize, 0, wxDefaultValidator, wxT("text"));
    grid->Add(paramFields[i]);
  }
  column->Add(grid, 0, wxALL, 10);
  okButton = addOkCancel(this, column);
  ready = true;
  wxCommandEvent initial;
  onText(initial);
}

void SimpleParamsDlg::onText(wxCommandEvent&) {
  // Text events can arrive while the fields are being made, before okButton has a value.
  if (!ready) return;
  wxString texts[6];
  for (int i = 0; i < 6; ++i) texts[i] = paramFields[i]->GetValue();
  okButton->Enable(paramTextsValid(texts));
}

bool SimpleParamsDlg::apply(DistortionParams& params) const {
  wxString texts[6];
  for (int i = 0; i < 6; ++i) texts[i] = paramFields[i]->GetValue();
  return applyParamTexts(texts, params);
}

SimpleFocalLengthDlg::SimpleFocalLengthDlg(wxWindow* parent, float focal)
    : wxDialog(parent, wxID_ANY, wxT("Edit focal length"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, wxT("dialog")) {
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(this, wxID_ANY, wxT("New focal length: ")), 0, wxALIGN_CENTER);
  row->AddSpacer(7);
  focalField = new wxTextCtrl(this, 101, formatNumber("%.3f", focal), wxDefaultPosition, wxSize(60, 24), 0,
                              wxDefaultValidator, wxT("text"));
  // 60 x 24 is narrower than the toolkit's frame and padding around "35.000": the field takes
  // room for the widest focal length it accepts.
  wxSize field = focalField->GetSizeFromTextSize(focalField->GetTextExtent(wxT("9999999.999")).x);
  field.IncTo(wxSize(60, 24));
  focalField->SetMinSize(field);
  row->Add(focalField);
  column->Add(row, 0, wxALL, 10);
  okButton = addOkCancel(this, column);
  // Comes after addOkCancel(), whose size hints set the width that is compared with the title.
  keepTitleWhole(this);
  focalField->SetFocus();
  ready = true;
  wxCommandEvent initial;
  onText(initial);
}

void SimpleFocalLengthDlg::onText(wxCommandEvent&) {
  if (!ready) return;
  float value;
  okButton->Enable(scanFocalLength(focalField->GetValue(), value));
}

bool SimpleFocalLengthDlg::apply(float& focal) const { return scanFocalLength(focalField->GetValue(), focal); }

bool showSimpleParamsDlg(wxWindow* parent, DistortionParams& params) {
  SimpleParamsDlg dialog(parent, params);
  if (prompter().showModal(dialog) != wxID_OK) return false;
  // Works on a copy, so texts that stop scanning halfway leave the caller's values alone.
  DistortionParams edited = params;
  if (!dialog.apply(edited)) return false;
  params = edited;
  return true;
}

bool showSimpleFocalLengthDlg(wxWindow* parent, float& focal) {
  SimpleFocalLengthDlg dialog(parent, focal);
  return prompter().showModal(dialog) == wxID_OK && dialog.apply(focal);
}

void makeFontBold(wxWindow* window) {
  // GetFont() returns a copy; the change takes effect with SetFont().
  wxFont font = window->GetFont();
  font.SetWeight(wxFONTWEIGHT_BOLD);
  window->SetFont(font);
}

void changeFontSize(wxWindow* window, int delta) {
  wxFont font = window->GetFont();
  font.SetPointSize(font.GetPointSize() + delta);
  window->SetFont(font);
}
