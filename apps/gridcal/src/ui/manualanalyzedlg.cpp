/*
 * Lets the user mark edges on a photo by hand and fits the lens parameters of one calibration
 * entry to them. The constructor builds the layout, loads the photo, reduces it if it is too large
 * and derives a gradient; the image panel works on both through pointers and holds the record of
 * marked lines. Analyze checks that record, runs the fit on the caller's entry and closes the
 * dialog when it succeeds. Size, position and maximised state go to the preferences as they change
 * and are saved on destruction.
 */
#include "ui/manualanalyzedlg.h"

#include <wx/button.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statline.h>

#include "app/manual/gradient.h"
#include "app/manual/manualfit.h"
#include "persist/persistent.h"
#include "qutils/image/loaders.h"
#include "ui/manualanalyzepanel.h"
#include "ui/prompter.h"
#include "ui/windowsize.h"

namespace {

const wxString kNoEdges = wxT("There are no selected edges. Please select several horizontal and several vertical edges.");
const wxString kNotPerpendicular =
    wxT("You haven't selected proper edges. For good results there have to be atleast two perpendicular edges.")
    wxT("Do you want to make more selections?");

// The default arguments are spelled out just to reach the last one, the window name.
wxButton* namedButton(wxWindow* parent, int id, const wxString& label) {
  return new wxButton(parent, id, label, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, wxT("button"));
}

// GetFont returns a copy, so the changed font has to be set again to take effect.
void setWeight(wxWindow* window, wxFontWeight weight) {
  wxFont font = window->GetFont();
  font.SetWeight(weight);
  window->SetFont(font);
}

}  // namespace

// The entry is kept as a pointer and not owned, so it must outlive the dialog.
ManualAnalyzeDlg::ManualAnalyzeDlg(wxWindow* parent, CalibrationEntry* entry, const ManualAnalysisRecord& record)
    : wxDialog(parent, wxID_ANY, wxT("Manual Analysis..."), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMAXIMIZE_BOX | wxRESIZE_BORDER, wxT("dialog")),
      entry(entry),
      photoFile(entry->photoFile) {
  // A default of -1 stands for a value not stored yet; the size and position are then left to the
  // sizer and the platform.
  Persistent& prefs = persistent();
  const int w = prefs.getInt("mnlanl.w", -1);
  const int h = prefs.getInt("mnlanl.h", -1);
  const int x = prefs.getInt("mnlanl.posx", -1);
  const int y = prefs.getInt("mnlanl.posy", -1);
  const int maximized = prefs.getInt("mnlanl.maximized", 0);

  auto* main = new wxBoxSizer(wxVERTICAL);
  auto* outer = new wxBoxSizer(wxHORIZONTAL);
  auto* inner = new wxBoxSizer(wxHORIZONTAL);
  auto* buttons = new wxBoxSizer(wxVERTICAL);
  eraserButton = namedButton(this, ID_ERASER, wxT("&Eraser"));
  selectorButton = namedButton(this, ID_SELECTOR, wxT("&Selector"));
  buttons->Add(eraserButton);
  buttons->Add(selectorButton);
  inner->Add(buttons);
  inner->AddSpacer(5);
  panel = new ManualAnalyzeImagePanel(this, wxID_ANY, record);
  panel->SetMinSize(wxSize(200, 200));
  inner->Add(panel, 1, wxEXPAND);
  outer->Add(inner, 1, wxEXPAND);
  main->Add(outer, 1, wxEXPAND);
  main->Add(new wxStaticLine(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_HORIZONTAL, wxT("staticLine")), 0,
            wxEXPAND);
  auto* bottom = new wxBoxSizer(wxHORIZONTAL);
  bottom->AddStretchSpacer(2);
  // The row divides its width 2:4:1:4:4, 15 parts in all. At 450 pixels each button gets 120 and
  // the spacers 60, 30 and 120, as long as no button needs more than its share.
  bottom->Add(namedButton(this, ID_ANALYZE, wxT("&Analyze")), 4);
  bottom->AddStretchSpacer(1);
  bottom->Add(namedButton(this, wxID_CANCEL, wxT("&Cancel")), 4);
  bottom->AddStretchSpacer(4);
  main->Add(bottom, 0, wxEXPAND);
  SetSizer(main);
  main->SetSizeHints(this);

  // Must come before loadPhoto, which passes the kernel on to the gradient step.
  smoothing = makeSmoothingKernel();
  loaded = loadPhoto();

  if (x > 0 && w > 0) SetSize(x, y, w, h);
  // Maximising after SetSize leaves the stored size as the one to return to when the window is
  // restored.
  if (maximized) Maximize(true);

  selectTool(0);
  panel->SetFocus();
  // Set before fitContent, which moves the window only when a stored position is known.
  panel->initialised = true;
  // A smaller stored size grows to the content.
  if (x > 0 && w > 0) storedPosition = wxPoint(x, y);
  fitContent();
  const wxSize size = GetSize();
  // One pixel wider and back again: setting an unchanged size may cause no size event, and so no
  // new layout.
  SetSize(size.GetWidth() + 1, size.GetHeight());
  SetSize(size);

  // Bound last, so that size and position changes handled during construction do not overwrite the
  // stored preferences.
  Bind(wxEVT_BUTTON, &ManualAnalyzeDlg::onEraser, this, ID_ERASER);
  Bind(wxEVT_BUTTON, &ManualAnalyzeDlg::onSelector, this, ID_SELECTOR);
  Bind(wxEVT_BUTTON, &ManualAnalyzeDlg::onAnalyze, this, ID_ANALYZE);
  Bind(wxEVT_SIZE, &ManualAnalyzeDlg::onSize, this);
  Bind(wxEVT_MOVE, &ManualAnalyzeDlg::onMove, this);
}

ManualAnalyzeDlg::~ManualAnalyzeDlg() {
  persistent().save();
  // The panel holds pointers to the photo and the gradient, so it is destroyed before their memory
  // is released.
  if (panel) {
    panel->Destroy();
    panel = nullptr;
  }
  photo.release();
  gradient.release();
}

// Grows the window first and then moves it, so the position is corrected for the final size. Runs
// in the constructor and again at the first Show.
void ManualAnalyzeDlg::fitContent() {
  growToContent(*this, {panel});
  if (storedPosition != wxDefaultPosition) Move(keptInside(GetRect(), displayArea(storedPosition)).GetPosition());
}

bool ManualAnalyzeDlg::Show(bool show) {
  const bool changed = wxDialog::Show(show);
  if (show && !fittedShown) {
    fittedShown = true;
    fitContent();
  }
  return changed;
}

// Returns true only when the panel has received both images; a failure at any step leaves it
// without them.
bool ManualAnalyzeDlg::loadPhoto() {
  QUtils::ErrorChain error = LoadImageFileSimple(photoFile, &photo, nullptr);
  if (error.isError()) {
    char text[1024];
    error.getErrorMessages(text, sizeof text);
    prompter().messageBox(wxString::FromUTF8(text), wxT("Error while loading image"), wxOK | wxICON_ERROR, this);
    return false;
  }
  // One side over its limit is enough. The photo is resized in place, so the gradient and the
  // panel work at the reduced size.
  if (photo.width > kManualMaxWidth || photo.height > kManualMaxHeight) {
    int w = 0, h = 0;
    manualWorkingSize(photo.width, photo.height, w, h);
    if (!photo.resize(w, h)) return false;
  }
  if (!prepareGradient(photo, gradient, smoothing.get())) return false;
  panel->setImages(&photo, &gradient);
  return true;
}

// Index 1 is the eraser and any other value shows the selector as active; the active tool's button
// is bold.
void ManualAnalyzeDlg::selectTool(int index) {
  panel->switchTool(index);
  setWeight(index == 1 ? eraserButton : selectorButton, wxFONTWEIGHT_BOLD);
  setWeight(index == 1 ? selectorButton : eraserButton, wxFONTWEIGHT_NORMAL);
}

void ManualAnalyzeDlg::onAnalyze(wxCommandEvent&) {
  const ManualAnalysisRecord& record = panel->model.record;
  switch (checkManualLines(record)) {
    case ManualLineCheck::NoLines:
      prompter().messageBox(kNoEdges, wxT("Error"), wxOK | wxICON_ERROR, this);
      return;
    case ManualLineCheck::NoPerpendicularPair:
      // The question asks whether to select more, so No is the answer that goes on to the fit. Yes
      // returns to the dialog.
      if (prompter().messageBox(kNotPerpendicular, wxT("Warning!"), wxYES_NO | wxICON_WARNING, this) != wxNO) return;
      break;
    case ManualLineCheck::Ready:
      break;
  }
  QUtils::ErrorChain error = fitManualAnalysis(record, gradient.width, gradient.height, *entry);
  // After a failed fit the dialog stays open, and the marked lines remain for another attempt.
  if (error.isError()) {
    char text[1024];
    error.getErrorMessages(text, sizeof text);
    prompter().messageBox(wxString::FromUTF8(text), wxT("Error"), wxOK | wxICON_ERROR, this);
    return;
  }
  // EndModal is valid only while a modal loop runs; its wxID_OK tells the caller of ShowModal that
  // the fit succeeded.
  if (IsModal())
    EndModal(wxID_OK);
  else
    Close();
}

void ManualAnalyzeDlg::onSize(wxSizeEvent& event) {
  Persistent& prefs = persistent();
  if (IsMaximized()) {
    // The width and height stay untouched here. A window of 900 by 700 that is then maximised
    // keeps 900 and 700 as its stored size.
    prefs.setInt("mnlanl.maximized", 1);
  } else {
    prefs.setInt("mnlanl.w", event.GetSize().GetWidth());
    prefs.setInt("mnlanl.h", event.GetSize().GetHeight());
    prefs.setInt("mnlanl.maximized", 0);
  }
  // Skipping lets the default handler run the sizer layout; without it the content would not
  // follow the window.
  event.Skip();
}

void ManualAnalyzeDlg::onMove(wxMoveEvent& event) {
  const wxPoint p = GetPosition();
  persistent().setInt("mnlanl.posx", p.x);
  persistent().setInt("mnlanl.posy", p.y);
  event.Skip();
}
