// The program's one image window: the tuning viewer (a grey photo with its grid points and,
// optionally, six parameter boxes that redraw the points through the lens model), the large
// viewer (two float images to switch between) and the plain viewer (one float image).
#pragma once

#include <wx/dialog.h>

#include "app/view/pictureview.h"
#include "app/view/renderview.h"
#include "app/view/tuningstate.h"
#include "lensengine/calibrationentry.h"
#include "lensengine/modelfits.h"

class FPImage;
class Gray8bit;
class PictureCanvas;
class wxCheckBox;
class wxRadioButton;
class wxSlider;
class wxSpinButton;
class wxStaticText;
class wxTextCtrl;

class ViewerDialog : public wxDialog {
 public:
  enum Id {
    ID_SPIN = 2,       // 2 to 7
    ID_TEXT = 9,       // 9 to 14
    ID_SLIDER = 16,
    ID_REVERT = 17,
    ID_DEFAULTS = 18,
    ID_OK = 19,
    ID_APPLY = 20,
    ID_RADIO = 21,
  };
  static constexpr const char* kGeometryKey = "viewdlg.geometry";

  // The tuning viewer; the entry may be null and is written only by OK.
  ViewerDialog(wxWindow* parent, const wxString& caption, Gray8bit* image, GridPointTable* points,
               CalibrationEntry* entry, bool tuning);
  // The large viewer: two images, the first shown.
  ViewerDialog(wxWindow* parent, const wxString& label0, const wxString& label1, FPImage& image0, FPImage& image1);
  // The plain viewer: one image, the window sized to it.
  ViewerDialog(wxWindow* parent, const wxString& label, FPImage& image);

  // The position and outer size into the preference store.
  void storeGeometry();

  // From the canvas.
  void canvasResized(int width, int height);
  void fitAndTitle();
  void zoomStep(bool zoomOut, int steps);
  void panBy(int dx, int dy);
  void endWith(int result);
  void redraw();

  // The tuning viewer's picture and overlay (null when none).
  const Gray8bit* greyImage() const { return grey; }
  const GridPointTable* pointTable() const { return points; }
  const wxString& label(int index) const { return labels[index]; }

  PictureView view;
  TuningState tuningState;
  wxString caption;
  PictureCanvas* canvas = nullptr;
  wxTextCtrl* boxes[6] = {};
  wxSpinButton* spins[6] = {};
  wxSlider* slider = nullptr;
  wxStaticText* precision = nullptr;
  wxCheckBox* apply = nullptr;
  wxRadioButton* radios[2] = {};

 private:
  ViewerDialog(wxWindow* parent, long style);
  bool hasPicture() const { return grey || images[0]; }
  void buildTuningControls();
  // Tuning and large viewers: sizes from the sizer, then the stored geometry.
  void finishLayout();
  void writeBoxes();

  void onSpin(wxSpinEvent& event);
  void onText(wxCommandEvent& event);
  void onSlider(wxScrollEvent& event);
  void onApply(wxCommandEvent& event);
  void onRevert(wxCommandEvent& event);
  void onDefaults(wxCommandEvent& event);
  void onOk(wxCommandEvent& event);
  void onRadio(wxCommandEvent& event);
  void onCharHook(wxKeyEvent& event);

  bool ready = false;
  wxBoxSizer* column = nullptr;
  Gray8bit* grey = nullptr;
  GridPointTable* points = nullptr;
  CalibrationEntry* entry = nullptr;
  bool tuning = false;
  bool floatMode = false;
  wxString labels[2];
  int selected = 0;
  FPImage* images[2] = {};
  RgbPicture imageBytes[2];  // 8-bit copies of the float images, made at their first drawing
  bool bytesTried[2] = {};
};

// Shows the tuning viewer modally and stores its geometry; 1 after OK (the entry then holds the
// edited values), another value when it was closed otherwise.
int showTuningViewer(wxWindow* parent, const wxString& caption, Gray8bit* image, GridPointTable* points,
                     CalibrationEntry* entry, bool tuning);
void showLargeViewer(wxWindow* parent, const wxString& label0, const wxString& label1, FPImage& image0,
                     FPImage& image1);
void showPlainViewer(wxWindow* parent, const wxString& label, FPImage& image);
