/*
 * Shows pictures in a dialog that takes one of three forms: a grey photo with grid points and
 * optional tuning controls, two float images chosen by radio buttons, or a single float image at
 * its own size. Resizing, zooming, panning and edits all lead to redraw(), which describes the
 * scene, renders it into a buffer and hands that to the canvas. A spin changes only the text of
 * its box; the text event this causes updates the tuning state. The show functions run the dialog
 * through the prompter and, except for the plain form, store its geometry afterwards.
 */
#include "ui/viewerdialog.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/spinbutt.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "persist/persistent.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/gray8bit.h"
#include "ui/picturecanvas.h"
#include "ui/prompter.h"

namespace {

constexpr long kViewerStyle = wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMAXIMIZE_BOX | wxRESIZE_BORDER;

}  // namespace

// The part common to all forms. The canvas goes into the column first and so sits above any
// controls; the sizer is attached later, when the calling constructor has added its own rows.
ViewerDialog::ViewerDialog(wxWindow* parent, long style)
    : wxDialog(parent, wxID_ANY, wxT("Large view"), wxDefaultPosition, wxDefaultSize, style, wxT("dialog")),
      tuningState(nullptr) {
  column = new wxBoxSizer(wxVERTICAL);
  canvas = new PictureCanvas(this);
  column->Add(canvas, 1, wxEXPAND | wxALL, 5);
  Bind(wxEVT_CHAR_HOOK, &ViewerDialog::onCharHook, this);
}

ViewerDialog::ViewerDialog(wxWindow* parent, const wxString& caption, Gray8bit* image, GridPointTable* points,
                           CalibrationEntry* entry, bool tuning)
    : ViewerDialog(parent, kViewerStyle) {
  this->caption = caption;
  grey = image;
  this->points = points;
  this->entry = entry;
  this->tuning = tuning;
  // Without an image the view keeps its initial size.
  if (image) {
    view.width = image->width;
    view.height = image->height;
  }
  if (tuning) {
    // The state comes first because the boxes take their starting texts from it.
    tuningState = TuningState(entry);
    buildTuningControls();
  }
  finishLayout();
}

ViewerDialog::ViewerDialog(wxWindow* parent, const wxString& label0, const wxString& label1, FPImage& image0,
                           FPImage& image1)
    : ViewerDialog(parent, kViewerStyle) {
  floatMode = true;
  labels[0] = label0;
  labels[1] = label1;
  images[0] = &image0;
  images[1] = &image1;
  // A negative size reported by an image counts as 0. The first image alone sets the view's size
  // for both.
  view.width = std::max(image0.getWidth(), 0);
  view.height = std::max(image0.getHeight(), 0);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  // wxRB_GROUP starts the group and the second button joins it. Both share one id, so onRadio
  // finds the choice from the buttons' state and not from the event.
  radios[0] = new wxRadioButton(this, ID_RADIO, label0, wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
  radios[1] = new wxRadioButton(this, ID_RADIO, label1);
  radios[0]->SetValue(true);
  row->Add(radios[0]);
  row->Add(radios[1]);
  column->Add(row, 0, wxALL, 10);
  Bind(wxEVT_RADIOBUTTON, &ViewerDialog::onRadio, this, ID_RADIO);
  finishLayout();
}

// Skips finishLayout() so that the stored geometry is not used. The ready flag is set before
// SetSize, because the resize it causes is what fits and draws the picture. The image's size goes
// to the whole dialog, not to the canvas.
ViewerDialog::ViewerDialog(wxWindow* parent, const wxString& label, FPImage& image)
    : ViewerDialog(parent, kViewerStyle & ~wxMAXIMIZE_BOX) {
  floatMode = true;
  labels[0] = label;
  images[0] = &image;
  view.width = std::max(image.getWidth(), 0);
  view.height = std::max(image.getHeight(), 0);
  ready = true;
  SetSizer(column);
  SetMinSize(column->GetMinSize());
  SetSize(view.width, view.height);
  canvas->SetFocus();
}

void ViewerDialog::buildTuningControls() {
  auto* row1 = new wxBoxSizer(wxHORIZONTAL);
  for (int i = 0; i < 6; ++i) {
    row1->Add(new wxStaticText(this, wxID_ANY, wxString(TuningState::kNames[i]) + wxT(": ")), 0,
              wxALIGN_CENTER_VERTICAL);
    boxes[i] = new wxTextCtrl(this, ID_TEXT + i, tuningState.boxText(i), wxDefaultPosition, wxSize(68, 24), 0,
                              wxDefaultValidator, wxT("text"));
    boxes[i]->SetMaxLength(8);
    row1->Add(boxes[i]);
    // The toolkit's own size: its spin buttons do not fit in 10 x 24.
    spins[i] = new wxSpinButton(this, ID_SPIN + i, wxDefaultPosition, wxDefaultSize,
                                wxSP_VERTICAL | wxSP_ARROW_KEYS, wxT("wxSpinButton"));
    // The range must come before the value: the toolkit's default range ends at 100 and would not
    // hold the start position.
    spins[i]->SetRange(TuningState::kSpinMin, TuningState::kSpinMax);
    spins[i]->SetValue(TuningState::kSpinStart);
    row1->Add(spins[i]);
    row1->AddSpacer(10);
  }
  column->Add(row1, 0, wxLEFT | wxRIGHT, 10);
  column->AddSpacer(4);

  auto* row2 = new wxBoxSizer(wxHORIZONTAL);
  row2->Add(new wxStaticText(this, wxID_ANY, wxT("Tuning precision: ")), 0, wxALIGN_CENTER_VERTICAL);
  slider = new wxSlider(this, ID_SLIDER, 1, 1, 4, wxDefaultPosition, wxSize(80, 32), wxSL_HORIZONTAL,
                        wxDefaultValidator, wxT("slider"));
  row2->Add(slider, 0, wxALIGN_CENTER_VERTICAL);
  // The trailing spaces widen the label while the layout is computed; onSlider later changes the
  // text without laying out again.
  precision = new wxStaticText(this, wxID_ANY, wxT("0.1     "));
  row2->Add(precision, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
  row2->AddSpacer(15);
  apply = new wxCheckBox(this, ID_APPLY, wxT("Apply &correction"), wxDefaultPosition, wxDefaultSize, 0,
                         wxDefaultValidator, wxT("check"));
  apply->SetValue(true);
  row2->Add(apply, 0, wxALIGN_CENTER_VERTICAL);
  row2->Add(new wxButton(this, ID_REVERT, wxT("&Revert params")), 0, wxLEFT, 5);
  row2->Add(new wxButton(this, ID_DEFAULTS, wxT("Use &defaults")), 0, wxLEFT, 5);
  auto* ok = new wxButton(this, ID_OK, wxT("&OK"));
  ok->SetDefault();
  row2->Add(ok, 0, wxLEFT, 5);
  column->Add(row2, 0, wxALL, 10);

  // The six ids in each range are consecutive, which lets onSpin turn an id back into a row
  // number.
  Bind(wxEVT_SPIN, &ViewerDialog::onSpin, this, ID_SPIN, ID_SPIN + 5);
  Bind(wxEVT_TEXT, &ViewerDialog::onText, this, ID_TEXT, ID_TEXT + 5);
  // Keys, clicks and drags each arrive as their own event type. Several may come for one movement,
  // which does no harm as onSlider only rewrites the label.
  for (const auto& type : {wxEVT_SCROLL_TOP, wxEVT_SCROLL_BOTTOM, wxEVT_SCROLL_LINEUP, wxEVT_SCROLL_LINEDOWN,
                           wxEVT_SCROLL_PAGEUP, wxEVT_SCROLL_PAGEDOWN, wxEVT_SCROLL_THUMBTRACK,
                           wxEVT_SCROLL_THUMBRELEASE, wxEVT_SCROLL_CHANGED})
    Bind(type, &ViewerDialog::onSlider, this, ID_SLIDER);
  Bind(wxEVT_CHECKBOX, &ViewerDialog::onApply, this, ID_APPLY);
  Bind(wxEVT_BUTTON, &ViewerDialog::onRevert, this, ID_REVERT);
  Bind(wxEVT_BUTTON, &ViewerDialog::onDefaults, this, ID_DEFAULTS);
  Bind(wxEVT_BUTTON, &ViewerDialog::onOk, this, ID_OK);
}

// The minimum size is set before the stored one, so a stored size too small for the controls
// cannot hide them. The ready flag must be set before the sizes that follow, or canvasResized()
// would ignore them and nothing would be fitted. A stored coordinate of -1 leaves the dialog where
// it is.
void ViewerDialog::finishLayout() {
  SetSizer(column);
  const wxSize minimum = column->GetMinSize();
  SetMinSize(minimum);
  SetSize(minimum);
  ready = true;
  const ViewerGeometry g = parseViewerGeometry(persistent().get(kGeometryKey));
  SetSize(g.x, g.y, g.width, g.height);
  canvas->SetFocus();
}

// Must be called while the dialog still exists; the show functions do so after the modal loop has
// ended.
void ViewerDialog::storeGeometry() {
  const wxPoint p = GetPosition();
  const wxSize s = GetSize();
  persistent().set(kGeometryKey, formatViewerGeometry(p.x, p.y, s.x, s.y));
}

void ViewerDialog::canvasResized(int width, int height) {
  if (!ready) return;
  view.setCanvasSize(width, height);
  if (hasPicture()) {
    // A scale of -1 means not fitted yet, so only the first usable size fits the picture; later
    // resizes keep the zoom. The limits depend on the canvas size and must be updated before the
    // view is clamped to them.
    if (view.scale == -1.0f) fitAndTitle();
    view.updateLimits();
    view.clamp();
  }
  redraw();
}

void ViewerDialog::fitAndTitle() {
  if (!ready || !hasPicture()) return;
  view.fitIfNeeded();
  // The radio buttons may have switched the image, so the caption is taken again from the selected
  // label.
  if (floatMode) caption = labels[selected];
  SetTitle(view.title(caption));
  if (view.fitted()) {
    view.updateLimits();
    view.clamp();
  }
  redraw();
}

void ViewerDialog::zoomStep(bool zoomOut, int steps) {
  // When the zoom does not change, for instance at the end of the scale list, neither the title
  // nor the picture is touched.
  if (!hasPicture() || !view.zoom(zoomOut, steps)) return;
  SetTitle(view.title(caption));
  redraw();
}

void ViewerDialog::panBy(int dx, int dy) {
  if (hasPicture() && view.pan(dx, dy)) redraw();
}

void ViewerDialog::endWith(int result) {
  if (IsModal()) EndModal(result);
  Close();
}

void ViewerDialog::redraw() {
  if (!canvas || !hasPicture()) return;
  ViewScene scene;
  scene.view = &view;
  // Declared out here because the scene keeps a pointer to it, which must stay valid until
  // renderView() returns.
  QUtils::MeasuredCameraDistortion model;
  if (floatMode) {
    scene.image = images[selected];
    if (!bytesTried[selected]) {
      // Marked before the attempt, so each image is converted at most once, even when the
      // conversion fails.
      bytesTried[selected] = true;
      makeRgbPicture(*images[selected], imageBytes[selected]);  // without it the floats are drawn
    }
    scene.imageBytes = &imageBytes[selected];
  } else {
    scene.grey = grey;
    scene.points = points;
    // The edited values are passed while tuning, so the overlay follows changes that have not been
    // accepted. The checkbox exists only in that form; without it the correction counts as
    // switched on.
    if (points && overlayModel(entry, tuning ? &tuningState.edited : nullptr, !apply || apply->GetValue(),
                               view.width, view.height, model))
      scene.model = &model;
    scene.edgeMode = overlayEdgeMode(entry);
  }
  RgbBuffer buffer;
  // When rendering fails the canvas keeps the buffer it had.
  if (renderView(scene, buffer)) canvas->setBuffer(std::move(buffer));
}

// ChangeValue sends no text event, unlike SetValue. Otherwise onText would run after every box and
// read a mix of old and new values; the callers redraw once at the end instead.
void ViewerDialog::writeBoxes() {
  for (int i = 0; i < 6; ++i) boxes[i]->ChangeValue(tuningState.boxText(i));
}

void ViewerDialog::onSpin(wxSpinEvent& event) {
  if (!ready) return;
  const int i = event.GetId() - ID_SPIN;
  wxString text;
  // SetValue is meant to send its text event here: onText then reads the new value into the state
  // and redraws. When spinTo() returns false the box is left alone.
  if (tuningState.spinTo(i, event.GetPosition(), boxes[i]->GetValue(), slider->GetValue(), text))
    boxes[i]->SetValue(text);
}

void ViewerDialog::onText(wxCommandEvent&) {
  if (!ready) return;
  // All six boxes are read on any change, so the state matches the texts whichever box sent the
  // event.
  wxString texts[6];
  for (int i = 0; i < 6; ++i) texts[i] = boxes[i]->GetValue();
  tuningState.readTexts(texts);
  redraw();
}

void ViewerDialog::onSlider(wxScrollEvent&) {
  if (!ready) return;
  precision->SetLabel(TuningState::precisionLabel(slider->GetValue()));
}

void ViewerDialog::onApply(wxCommandEvent&) { redraw(); }

void ViewerDialog::onRevert(wxCommandEvent&) {
  tuningState.revert();
  writeBoxes();
  redraw();
}

void ViewerDialog::onDefaults(wxCommandEvent&) {
  tuningState.defaults();
  writeBoxes();
  redraw();
}

void ViewerDialog::onOk(wxCommandEvent&) {
  // Accepted before the loop ends, so the caller finds the entry updated when it sees the result
  // 1.
  tuningState.accept();
  if (IsModal()) EndModal(1);
}

void ViewerDialog::onRadio(wxCommandEvent&) {
  selected = radios[0]->GetValue() ? 0 : 1;
  caption = labels[selected];
  // Sets the bare label; the zoom text returns with the next zoomStep() or fitAndTitle().
  SetTitle(caption);
  redraw();
}

void ViewerDialog::onCharHook(wxKeyEvent& event) {
  if (event.GetKeyCode() != WXK_ESCAPE) {
    // Without Skip() the hook would swallow every key and neither the boxes nor the canvas could
    // be used from the keyboard.
    event.Skip();
    return;
  }
  // On the canvas Escape acts when it is released; from the other controls it cancels the
  // dialog, which has no Cancel button for the toolkit to press.
  if (event.GetEventObject() != canvas && IsModal()) EndModal(wxID_CANCEL);
}

// Returns 1 only when the user accepted with OK. The geometry is stored for every result, so
// moving the window is remembered even when the edits are dropped.
int showTuningViewer(wxWindow* parent, const wxString& caption, Gray8bit* image, GridPointTable* points,
                     CalibrationEntry* entry, bool tuning) {
  ViewerDialog dialog(parent, caption, image, points, entry, tuning);
  const int result = prompter().showModal(dialog);
  dialog.storeGeometry();
  return result;
}

void showLargeViewer(wxWindow* parent, const wxString& label0, const wxString& label1, FPImage& image0,
                     FPImage& image1) {
  ViewerDialog dialog(parent, label0, label1, image0, image1);
  prompter().showModal(dialog);
  dialog.storeGeometry();
}

// Leaves the stored geometry alone, so a size taken from an image does not become the starting
// size of the other viewers.
void showPlainViewer(wxWindow* parent, const wxString& label, FPImage& image) {
  ViewerDialog dialog(parent, label, image);
  prompter().showModal(dialog);
}
