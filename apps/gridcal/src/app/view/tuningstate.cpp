/*
 * Keeps an edited copy of a calibration entry between the text boxes and the entry itself. spinTo
 * turns a spin move into new box text only; the parameters change when readTexts is handed the
 * texts, and the entry when accept copies the edited one over it. The rest converts a window's
 * geometry to and from a line of four numbers.
 */
#include "app/view/tuningstate.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "app/numberinput.h"

const char* const TuningState::kNames[6] = {"K0", "K1", "K2", "Sqz", "Lx", "Ly"};

namespace {

double defaultParam(int i) {
  DistortionParams d;
  return paramAt(d, i);
}

}  // namespace

TuningState::TuningState(CalibrationEntry* entry) : entry(entry) {
  if (entry) edited = *entry;
  std::fill(spin, spin + 6, kSpinStart);
}

bool TuningState::stepFor(int slider, double& step) {
  static const double steps[4] = {0.1, 0.01, 0.001, 0.0001};
  if (slider < 1 || slider > 4) return false;
  step = steps[slider - 1];
  return true;
}

wxString TuningState::precisionLabel(int slider) {
  static const char* const labels[4] = {"0.1", "0.01", "0.001", "0.0001"};
  return slider >= 1 && slider <= 4 ? wxString(labels[slider - 1]) : wxString();
}

wxString TuningState::boxText(int i) const {
  // readTexts assigns through what paramAt returns, so this const method hands it a copy rather
  // than the edited entry.
  CalibrationEntry copy = edited;
  return formatNumber("%.4lf", paramAt(copy.params, i));
}

bool TuningState::spinTo(int i, int position, const wxString& text, int slider, wxString& newText) {
  double step;
  if (!stepFor(slider, step)) return false;
  position = std::clamp(position, kSpinMin, kSpinMax);
  double v;
  if (scanNumber(text, v)) {
    // Only the steps left after the clamp count: from 9999 to 10001, d is 1 and not 2.
    const int d = position - spin[i];
    spin[i] += d;
    v = v + d * step;
  } else {
    v = defaultParam(i);
  }
  newText = formatNumber("%.4lf", v);
  return true;
}

void TuningState::readTexts(const wxString texts[6]) {
  for (int i = 0; i < 6; ++i) {
    double v;
    paramAt(edited.params, i) = scanNumber(texts[i], v) ? v : defaultParam(i);
  }
}

void TuningState::revert() {
  if (entry) edited = *entry;
}

void TuningState::defaults() { edited.params.setDefaults(); }

void TuningState::accept() {
  if (entry) *entry = edited;
}

namespace {

// One "%d" of scanf: blanks, a sign and digits; false when there is none or it leaves the int range.
bool scanInt(const char*& p, int& out) {
  char* end;
  // strtol reports overflow through errno and leaves it alone on success, so an old ERANGE would
  // reject a good number.
  errno = 0;
  const long v = std::strtol(p, &end, 10);
  if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  out = static_cast<int>(v);
  p = end;
  return true;
}

}  // namespace

ViewerGeometry parseViewerGeometry(const wxString& text) {
  const wxScopedCharBuffer utf8 = text.utf8_str();
  const char* p = utf8.data();
  int v[4];
  for (int& n : v)
    if (!p || !scanInt(p, n)) return {};
  if (v[2] < 1 || v[3] < 1) return {};
  return {v[0], v[1], v[2], v[3]};
}

wxString formatViewerGeometry(int x, int y, int width, int height) {
  return wxString::Format("%d %d %d %d", x, y, width, height);
}
