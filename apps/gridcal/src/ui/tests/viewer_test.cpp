// ctest-labels: display;gridcal
// ctest-timeout: 240
// The tuning, large and plain viewers worked through their controls, and the picture canvas
// driven by simulated keys and mouse.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/slider.h>
#include <wx/spinbutt.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "guiharness.h"
#include "persist/persistent.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/gray8bit.h"
#include "ui/picturecanvas.h"
#include "ui/viewerdialog.h"
#include "viewerscript.h"

namespace {

// A failed ASSERT_TRUE in this helper leaves only the helper, so the calling test goes on with an
// unfilled picture and the failure recorded.
void greyPicture(Gray8bit& g, int w, int h, uint8_t value) {
  g.setSize(w, h);
  ASSERT_TRUE(g.allocate());
  for (int i = 0; i < w * h; ++i) g.data[i] = value;
}

// All three colour channels get the same value, so a test can check one byte of a drawn pixel and
// know which image it came from.
void floatPicture(FPImage& f, int w, int h, float value) {
  ASSERT_TRUE(f.resize(w, h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f.setPixel(x, y, value, value, value, 1);
}

// SetValue sends no event, so the spin event is made by hand. The id carries the row: onSpin
// subtracts ID_SPIN to find the box, and it takes the new position from the event and not from the
// button.
void spin(ViewerDialog& d, int i, int position) {
  d.spins[i]->SetValue(position);
  wxSpinEvent e(wxEVT_SPIN, ViewerDialog::ID_SPIN + i);
  e.SetPosition(position);
  e.SetEventObject(d.spins[i]);
  d.spins[i]->ProcessWindowEvent(e);
}

// The slider is set before the event goes out because onSlider ignores the event's position and
// reads the control.
void setSlider(ViewerDialog& d, int value) {
  d.slider->SetValue(value);
  wxScrollEvent e(wxEVT_SCROLL_THUMBRELEASE, ViewerDialog::ID_SLIDER, value);
  e.SetEventObject(d.slider);
  d.slider->ProcessWindowEvent(e);
}

// Hands the event straight to the canvas, in canvas coordinates. The left flag is the button state
// during the event: true for a press and for motion while dragging, false for the release.
void mouse(ViewerDialog& d, wxEventType type, int x, int y, bool left = false) {
  wxMouseEvent e(type);
  e.m_x = x;
  e.m_y = y;
  e.m_leftDown = left;
  e.SetEventObject(d.canvas);
  d.canvas->ProcessWindowEvent(e);
}

// Takes one entry through typing, spinning, Revert and Defaults, then accepts with OK. The values
// checked after the dialog has closed are the defaults, apart from the -0.05 typed last.
TEST(TuningViewer, BoxesSpinsRevertDefaultsAndOk) {
  // wider than the tuning controls need
  persistent().set(ViewerDialog::kGeometryKey, wxT("10 20 1100 600"));
  Gray8bit grey;
  greyPicture(grey, 400, 300, 0x80);
  GridPointTable points;
  CalibrationEntry entry;
  entry.params = {1.0, 0.12, -0.02, 1.01, 0.03, 0.04};
  entry.flags = CalibrationEntry::FLAG_ANALYSED;
  entry.focalLength = 28;
  // The scope must exist before showTuningViewer is called: the work runs inside that call's modal
  // loop, through the prompter that the scope puts in place.
  ViewerScope scope([&](ViewerDialog& d) {
    EXPECT_EQ(d.GetPosition(), wxPoint(10, 20));
    EXPECT_EQ(d.GetSize(), wxSize(1100, 600));
    EXPECT_TRUE(d.GetTitle().StartsWith(wxT("photo.jpg @ ")));
    EXPECT_EQ(d.boxes[1]->GetValue(), wxT("0.1200"));
    // SetValue sends a text event, so onText has read all six boxes before the call returns; text
    // that is no number counts as 0.
    d.boxes[1]->SetValue(wxT("abc"));
    EXPECT_EQ(d.tuningState.edited.params.k1, 0.0);  // at once
    // With the slider at 0.1, a step up from a readable 0 would give 0.1000. From "abc" the box
    // gets 0.0000 instead and the remembered position is 5000, so no step is counted.
    spin(d, 1, 5001);
    EXPECT_EQ(d.boxes[1]->GetValue(), wxT("0.0000"));
    EXPECT_EQ(d.tuningState.spin[1], 5000);
    setSlider(d, 3);
    EXPECT_EQ(d.precision->GetLabel(), wxT("0.001"));
    // At precision 0.001, one position up from 5000 turns 1.0000 into 1.0010.
    spin(d, 0, 5001);
    EXPECT_EQ(d.boxes[0]->GetValue(), wxT("1.0010"));
    EXPECT_EQ(d.tuningState.edited.params.k0, 1.001);
    // Revert goes back to the values the entry had when the viewer opened, undoing both the typed
    // text and the spins.
    clickButton(d, ViewerDialog::ID_REVERT);
    EXPECT_EQ(d.boxes[1]->GetValue(), wxT("0.1200"));
    EXPECT_EQ(d.tuningState.edited.params.k1, 0.12);
    clickButton(d, ViewerDialog::ID_DEFAULTS);
    EXPECT_EQ(d.boxes[3]->GetValue(), wxT("1.0000"));
    EXPECT_EQ(d.tuningState.edited.params.lambda_x, 0.0);
    // Typed after Defaults, so k2 is the one parameter that leaves the dialog with a value other
    // than its default.
    d.boxes[2]->SetValue(wxT("-0.0500"));
    clickButton(d, ViewerDialog::ID_OK);
  });
  // The result 1 comes only from onOk; the caller can tell by it that the entry was changed.
  EXPECT_EQ(showTuningViewer(nullptr, wxT("photo.jpg"), &grey, &points, &entry, true), 1);
  EXPECT_EQ(entry.params.k0, 1.0);
  EXPECT_EQ(entry.params.k1, 0.0);
  EXPECT_EQ(entry.params.k2, -0.05);
  EXPECT_EQ(entry.params.squeeze, 1.0);
  // Accepting replaces the distortion parameters but leaves the entry's other fields as they were.
  EXPECT_EQ(entry.focalLength, 28.0f);
  EXPECT_EQ(entry.flags, CalibrationEntry::FLAG_ANALYSED);
  EXPECT_EQ(persistent().get(ViewerDialog::kGeometryKey), wxT("10 20 1100 600"));
}

// Each way out runs against a fresh entry and a freshly stored geometry, so no round can pass on
// what an earlier one left behind.
TEST(TuningViewer, LeavingWithoutOkKeepsTheEntryAndStoresTheGeometry) {
  Gray8bit grey;
  greyPicture(grey, 400, 300, 0x80);
  const std::vector<std::function<void(ViewerDialog&)>> leaves = {
      [](ViewerDialog& d) { pressCloseBox(d); },
      [](ViewerDialog& d) { pressEscape(d); },  // Escape away from the canvas: the dialog's own handling
      [](ViewerDialog& d) {
        // The canvas acts on the release of Escape, so a key-up event is enough here and no
        // key-down is sent.
        wxKeyEvent key(wxEVT_KEY_UP);
        key.m_keyCode = WXK_ESCAPE;
        key.SetEventObject(d.canvas);
        d.canvas->ProcessWindowEvent(key);
      },
  };
  for (size_t i = 0; i < leaves.size(); ++i) {
    persistent().set(ViewerDialog::kGeometryKey, wxT("10 20 1100 600"));
    CalibrationEntry entry;
    entry.params.k1 = 0.2;
    ViewerScope scope([&](ViewerDialog& d) {
      // This reaches the tuning state through onText, so the check on k1 below shows that edits
      // stay out of the entry until OK.
      d.boxes[1]->SetValue(wxT("0.5"));
      d.Move(40, 50);
      leaves[i](d);
    });
    const int result = showTuningViewer(nullptr, wxT("photo.jpg"), &grey, nullptr, &entry, true);
    // The first two ways only have to differ from 1, the value for OK; Escape on the canvas must
    // give exactly 0.
    EXPECT_NE(result, 1) << "leave " << i;
    if (i == 2) EXPECT_EQ(result, 0);
    EXPECT_EQ(entry.params.k1, 0.2);
    // The new position is stored although the edit was dropped, since showTuningViewer stores the
    // geometry whatever the result.
    EXPECT_EQ(persistent().get(ViewerDialog::kGeometryKey), wxT("40 50 1100 600")) << "leave " << i;
  }
}

// A coordinate of -1 leaves only that coordinate to the default. Text that is incomplete,
// unreadable or has a zero size is dropped as a whole: "1 2 0 0" does not even keep its position
// 1, 2.
TEST(TuningViewer, StoredGeometry) {
  Gray8bit grey;
  greyPicture(grey, 400, 300, 0x80);
  persistent().set(ViewerDialog::kGeometryKey, wxT(""));
  wxPoint home;
  {
    // The probe is never shown and never stores its geometry, so it only reveals the default
    // position.
    ViewerDialog probe(nullptr, wxT("p"), &grey, nullptr, nullptr, false);
    home = probe.GetPosition();  // where a viewer without a stored position opens
  }
  const struct {
    const char* stored;
    wxPoint position;  // -1: the coordinate of the default position
    wxSize size;
  } cases[] = {{"10 20 800 600", wxPoint(10, 20), wxSize(800, 600)},
               {"-1 -1 800 600", wxPoint(-1, -1), wxSize(800, 600)},
               {"-1 70 640 480", wxPoint(-1, 70), wxSize(640, 480)},
               {"10 20", wxPoint(-1, -1), wxSize(680, 520)},
               {"x", wxPoint(-1, -1), wxSize(680, 520)},
               {"1 2 0 0", wxPoint(-1, -1), wxSize(680, 520)}};
  for (const auto& c : cases) {
    persistent().set(ViewerDialog::kGeometryKey, c.stored);
    ViewerScope scope([&](ViewerDialog& d) {
      EXPECT_EQ(d.GetSize(), c.size) << c.stored;
      EXPECT_EQ(d.GetPosition().x, c.position.x >= 0 ? c.position.x : home.x) << c.stored;
      EXPECT_EQ(d.GetPosition().y, c.position.y >= 0 ? c.position.y : home.y) << c.stored;
      pressCloseBox(d);
    });
    // Opened without tuning, so the minimum size comes from the canvas alone and the width of the
    // tuning controls cannot enlarge the smaller cases.
    showTuningViewer(nullptr, wxT("photo.jpg"), &grey, nullptr, nullptr, false);
    // Closing replaces even unusable stored text with a geometry that parses, here the default
    // size of 680 by 520.
    const ViewerGeometry stored = parseViewerGeometry(persistent().get(ViewerDialog::kGeometryKey));
    EXPECT_EQ(stored.width, c.size.x) << c.stored;
    EXPECT_EQ(stored.height, c.size.y) << c.stored;
  }
}

// The picture is a valid pointer to an object that was never given a size, which is a different
// case from passing null.
TEST(TuningViewer, EmptyPictureShowsTheBorderedCanvas) {
  persistent().set(ViewerDialog::kGeometryKey, wxT(""));
  Gray8bit empty;
  CalibrationEntry entry;
  ViewerScope scope([&](ViewerDialog& d) {
    EXPECT_EQ(d.GetTitle(), wxT("no photo"));
    // Zooming, panning and clicking must do no harm without pixels, and must not add a zoom text
    // to the title.
    d.zoomStep(true, 1);
    d.panBy(20, 20);
    mouse(d, wxEVT_LEFT_DOWN, 10, 10);
    mouse(d, wxEVT_LEFT_UP, 10, 10);
    EXPECT_EQ(d.GetTitle(), wxT("no photo"));
    const RgbBuffer& b = d.canvas->buffer();
    // A failed assertion returns from this lambda only; the viewer is then still open, and the
    // prompter reports that and ends it.
    ASSERT_TRUE(b.data);
    EXPECT_EQ(b.data[0], 0x7F);
    // Pixels take three bytes each, so this is the first byte of the middle pixel: white inside,
    // where the corner shows the grey border.
    EXPECT_EQ(b.data[(b.width * (b.height / 2) + b.width / 2) * 3], 0xFF);
    d.boxes[0]->SetValue(wxT("2"));  // redraws without a picture to draw
    clickButton(d, ViewerDialog::ID_OK);
  });
  EXPECT_EQ(showTuningViewer(nullptr, wxT("no photo"), &empty, nullptr, &entry, true), 1);
  EXPECT_EQ(entry.params.k0, 2.0);
}

// The two images have different flat values, so one pixel tells which of them is drawn: 0.25 gives
// 64 and 0.75 gives 192.
TEST(LargeViewer, SwitchingAndZoomingTitlesAndClicks) {
  persistent().set(ViewerDialog::kGeometryKey, wxT("0 0 640 480"));
  FPImage corrected, original;
  floatPicture(corrected, 320, 200, 0.25f);
  floatPicture(original, 320, 200, 0.75f);
  ViewerScope scope([&](ViewerDialog& d) {
    EXPECT_TRUE(d.GetTitle().StartsWith(wxT("Calibration image [corrected] @ ")));
    // The first byte of the pixel at column 100, row 100, a place covered by the picture and not
    // by the border.
    EXPECT_EQ(d.canvas->buffer().data[(d.canvas->buffer().width * 100 + 100) * 3], 64);
    d.radios[1]->SetValue(true);
    // Setting a radio button from code sends no event. onRadio then looks at the first button's
    // state, so the button must be set before the event is sent.
    wxCommandEvent select(wxEVT_RADIOBUTTON, ViewerDialog::ID_RADIO);
    select.SetEventObject(d.radios[1]);
    d.radios[1]->ProcessWindowEvent(select);
    // Switching shows the bare label; the zoom text comes back with the next zoom step or click.
    EXPECT_EQ(d.GetTitle(), wxT("Calibration image [original]"));
    EXPECT_EQ(d.canvas->buffer().data[(d.canvas->buffer().width * 100 + 100) * 3], 192);
    // a left drag and release keeps the title; a click without motion refreshes it
    mouse(d, wxEVT_LEFT_DOWN, 100, 100, true);
    mouse(d, wxEVT_MOTION, 120, 90, true);
    mouse(d, wxEVT_LEFT_UP, 120, 90);
    EXPECT_EQ(d.GetTitle(), wxT("Calibration image [original]"));
    mouse(d, wxEVT_LEFT_DOWN, 100, 100, true);
    mouse(d, wxEVT_LEFT_UP, 100, 100);
    EXPECT_EQ(d.GetTitle(), wxT("Calibration image [original]") + PictureView::zoomText(d.view.scale));
    d.radios[0]->SetValue(true);
    wxCommandEvent back(wxEVT_RADIOBUTTON, ViewerDialog::ID_RADIO);
    back.SetEventObject(d.radios[0]);
    d.radios[0]->ProcessWindowEvent(back);
    // Going to the first image and back again makes the title bare once more, so the zoom step
    // below has to add the text itself.
    d.radios[1]->SetValue(true);
    d.radios[1]->ProcessWindowEvent(select);
    d.zoomStep(false, 1);
    EXPECT_EQ(d.GetTitle(), wxT("Calibration image [original]") + PictureView::zoomText(d.view.scale));
    pressCloseBox(d);
  });
  showLargeViewer(nullptr, wxT("Calibration image [corrected]"), wxT("Calibration image [original]"), corrected,
                  original);
  EXPECT_EQ(persistent().get(ViewerDialog::kGeometryKey), wxT("0 0 640 480"));
}

// The plain viewer takes its size from the image, so the stored 900 by 700 must neither be used on
// opening nor be overwritten on closing.
TEST(PlainViewer, SizedToTheImageAndStoresNothing) {
  persistent().set(ViewerDialog::kGeometryKey, wxT("5 5 900 700"));
  FPImage map;
  floatPicture(map, 300, 225, 0.5f);
  ViewerScope scope([&](ViewerDialog& d) {
    EXPECT_EQ(d.GetSize(), wxSize(300, 225));
    EXPECT_FALSE(d.GetWindowStyleFlag() & wxMAXIMIZE_BOX);
    EXPECT_TRUE(d.GetTitle().StartsWith(wxT("Distortion Map Preview - a.jpg @ ")));
    pressCloseBox(d);
  });
  showPlainViewer(nullptr, wxT("Distortion Map Preview - a.jpg"), map);
  EXPECT_EQ(persistent().get(ViewerDialog::kGeometryKey), wxT("5 5 900 700"));
}

}  // namespace

int main(int argc, char** argv) { return runGuiTests(argc, argv); }
