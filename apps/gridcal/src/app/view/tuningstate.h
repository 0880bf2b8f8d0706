// The parameter tuning of the tuning viewer without its widgets: the edited copy of the entry,
// the six box texts, the spin positions and the precision of a spin step.
#pragma once

#include <wx/string.h>

#include "lensengine/calibrationentry.h"

class TuningState {
 public:
  static constexpr int kSpinStart = 5000, kSpinMin = 0, kSpinMax = 10000;
  static const char* const kNames[6];  // "K0", "K1", "K2", "Sqz", "Lx", "Ly"

  // entry may be null (nothing to tune); it is written only by accept.
  explicit TuningState(CalibrationEntry* entry);

  CalibrationEntry* entry;
  CalibrationEntry edited;
  int spin[6];

  // The step of a spin click for the slider's value 1 to 4 (0.1 ... 0.0001); false otherwise.
  static bool stepFor(int slider, double& step);
  static wxString precisionLabel(int slider);
  // A parameter's text in the box.
  wxString boxText(int i) const;

  // A spin button of box i moved to position (kept in range): the box's new text. The number in
  // the box moves by the steps taken; a box without a number gets the default and its spin
  // position is kept. False when the slider value gives no step.
  bool spinTo(int i, int position, const wxString& text, int slider, wxString& newText);
  // Each parameter from its box, the default where the box holds no finite number.
  void readTexts(const wxString texts[6]);
  // The entry's parameters again.
  void revert();
  // The default parameters; the entry's other fields stay.
  void defaults();
  // The edited entry over the entry.
  void accept();
};

// "viewdlg.geometry": "x y width height"; a text without four numbers, or a width or height below
// 1, gives 680 x 520 at the current position (x = y = -1). -1 for x or y keeps that coordinate.
struct ViewerGeometry {
  int x = -1, y = -1, width = 680, height = 520;
};
ViewerGeometry parseViewerGeometry(const wxString& text);
wxString formatViewerGeometry(int x, int y, int width, int height);
