// ctest-labels: display;gridcal
// ctest-timeout: 240
// The picture canvas driven through the X server: simulated keys and mouse, and screenshots of
// the tuning viewer's overlay.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>

#include <wx/image.h>
#include <wx/spinbutt.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "guiharness.h"
#include "lensengine/distortionmodel.h"
#include "persist/persistent.h"
#include "qutils/image/gray8bit.h"
#include "ui/picturecanvas.h"
#include "ui/viewerdialog.h"
#include "viewerscript.h"

namespace {

// Keeps handling events for the given time, which a plain sleep would not do. It serves where
// there is no condition to wait for, such as a key that must have no effect. The limit lies a
// second past the deadline, so the deadline is what ends the wait.
void settle(int ms = 150) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  pumpUntil([&] { return std::chrono::steady_clock::now() >= until; }, ms + 1000);
}

// In screen coordinates, because the simulator moves the real pointer.
wxPoint canvasCentre(ViewerDialog& d) {
  const wxSize s = d.canvas->GetClientSize();
  return d.canvas->ClientToScreen(wxPoint(s.x / 2, s.y / 2));
}

// Each simulated action passes through the X server and arrives later, so the checks poll for the
// expected value. Events handed directly to the canvas are handled before the call returns and are
// checked at once.
TEST(ViewerInput, KeysWheelAndRightDrag) {
  persistent().set(ViewerDialog::kGeometryKey, wxT("0 0 800 600"));
  Gray8bit grey;
  grey.setSize(4000, 3000);
  ASSERT_TRUE(grey.allocate());
  // Brightness rises from left to right: column 3999 gives 3999 / 17 = 235, which still fits in a
  // byte.
  for (int i = 0; i < 4000 * 3000; ++i) grey.data[i] = uint8_t(i % 4000 / 17);
  ViewerScope scope([](ViewerDialog& d) {
    wxUIActionSimulator sim;
    sim.MouseMove(canvasCentre(d));
    settle();
    sim.MouseClick();  // a click without motion: the canvas takes the focus
    settle();
    const float fit = d.view.scale;
    float scales[PictureView::kScaleCount];
    // The scales are picture pixels per canvas pixel in rising order, so a lower index is closer
    // in. The search relies on the fitted scale being in the list as exactly the same float. The
    // steps below need two entries before p and one after it.
    PictureView::zoomScales(fit, scales);
    int p = 0;
    while (scales[p] != fit) ++p;

    sim.Char(WXK_NUMPAD_ADD);
    EXPECT_TRUE(pumpUntil([&] { return d.view.scale == scales[p - 1]; })) << d.view.scale;
    EXPECT_TRUE(d.GetTitle().EndsWith(PictureView::zoomText(scales[p - 1])));
    sim.Char(WXK_NUMPAD_ADD);
    EXPECT_TRUE(pumpUntil([&] { return d.view.scale == scales[p - 2]; })) << d.view.scale;
    sim.Char(WXK_NUMPAD_SUBTRACT);
    EXPECT_TRUE(pumpUntil([&] { return d.view.scale == scales[p - 1]; })) << d.view.scale;

    // An arrow key moves the view by 20 canvas pixels, which is 20 * s picture pixels: at a scale
    // of 4 the centre moves by 80.
    const float s = d.view.scale, cx = d.view.cx, cy = d.view.cy;
    sim.Char(WXK_RIGHT);
    EXPECT_TRUE(pumpUntil([&] { return d.view.cx == cx + 20 * s; })) << d.view.cx;
    sim.Char(WXK_LEFT);
    EXPECT_TRUE(pumpUntil([&] { return d.view.cx == cx; })) << d.view.cx;
    sim.Char(WXK_DOWN);
    EXPECT_TRUE(pumpUntil([&] { return d.view.cy == cy + 20 * s; })) << d.view.cy;
    // Keypad 0 pans up; the X server gives it as Insert while NumLock is off, so the canvas
    // gets the key the toolkit makes of it with NumLock on.
    wxKeyEvent keypad0(wxEVT_KEY_UP);
    keypad0.m_keyCode = WXK_NUMPAD0;
    keypad0.SetEventObject(d.canvas);
    d.canvas->ProcessWindowEvent(keypad0);
    EXPECT_EQ(d.view.cy, cy);
    sim.Char(WXK_NUMPAD8);  // passed on: nothing moves
    // No change is expected, so there is nothing to poll for; the wait gives a wrong move the time
    // to show up.
    settle();
    EXPECT_EQ(d.view.cy, cy);

    // The wheel: the simulator has no wheel, so the canvas gets the toolkit's event.
    wxMouseEvent wheel(wxEVT_MOUSEWHEEL);
    // One notch is 120. Turning forward zooms in by one step and turning back zooms out again,
    // which leaves the view at p - 1 for the drag below.
    wheel.m_wheelRotation = 120;
    wheel.SetEventObject(d.canvas);
    d.canvas->ProcessWindowEvent(wheel);
    EXPECT_EQ(d.view.scale, scales[p - 2]);
    wheel.m_wheelRotation = -120;
    d.canvas->ProcessWindowEvent(wheel);
    EXPECT_EQ(d.view.scale, scales[p - 1]);

    // 70 pixels down with the right button: two steps out
    const wxPoint start = canvasCentre(d) - wxPoint(0, 100);
    // The drag starts 100 pixels above the centre and ends 30 above it, so it stays on the canvas.
    // The pauses let the press, the motion and the release arrive one after another.
    sim.MouseMove(start);
    settle();
    sim.MouseDown(wxMOUSE_BTN_RIGHT);
    settle();
    sim.MouseMove(start + wxPoint(0, 70));
    settle();
    sim.MouseUp(wxMOUSE_BTN_RIGHT);
    // The view was at p - 1, so two steps out lead to p + 1, one step beyond the fitted scale.
    EXPECT_TRUE(pumpUntil([&] { return d.view.scale == scales[p + 1]; })) << d.view.scale;

    sim.Char(WXK_ESCAPE);
    // The work must not return before the loop has been told to end, or the prompter would report
    // an open viewer and end it with its own result.
    EXPECT_TRUE(pumpUntil([&] { return !d.IsModal(); }));
  });
  EXPECT_EQ(showTuningViewer(nullptr, wxT("keys"), &grey, nullptr, nullptr, false), 0);
}

// The canvas as the X server shows it, taken with ImageMagick's import as the end-to-end runs do.
wxImage screenshot(PictureCanvas& canvas) {
  // The capture takes the whole screen, so the canvas area is worked out in screen coordinates and
  // cut out at the end.
  const wxSize size = canvas.GetClientSize();
  const wxPoint origin = canvas.ClientToScreen(wxPoint(0, 0));
  const std::string path = std::string(getenv("TMPDIR")) + "/screen.png";
  EXPECT_EQ(std::system(("import -window root " + path).c_str()), 0);
  // The handler list belongs to the toolkit and lasts for the whole program, so the PNG handler is
  // added only the first time; the list then owns it.
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  wxImage screen;
  if (!screen.LoadFile(path, wxBITMAP_TYPE_PNG)) {
    ADD_FAILURE() << "no screenshot";
    // A blank image of the canvas size lets the caller's pixel checks run on and fail in the
    // ordinary way.
    return wxImage(size.x, size.y);
  }
  return screen.GetSubImage(wxRect(origin, size));
}

// A screenshot that failed a check is kept for whoever reads the failure.
void keepShot(const wxImage& shot, const char* label) {
  // A writable array, because mkdtemp replaces the X characters in place with the name of the new
  // folder.
  char folder[] = "/tmp/gridcal-viewer-XXXXXX";
  if (!mkdtemp(folder)) return;
  const std::string path = std::string(folder) + "/" + label + ".png";
  shot.SaveFile(path, wxBITMAP_TYPE_PNG);
  // Reported as a failure to get the path into the test's output; the caller comes here only once
  // a check has already failed.
  ADD_FAILURE() << "screenshot kept in " << path;
}

// Compares exactly against 0xRRGGBB. Positions outside the image count as no match, so the callers
// may probe around points near an edge.
bool isColour(const wxImage& image, int x, int y, uint32_t rgb) {
  if (x < 0 || y < 0 || x >= image.GetWidth() || y >= image.GetHeight()) return false;
  return image.GetRed(x, y) == (rgb >> 16) && image.GetGreen(x, y) == ((rgb >> 8) & 255) &&
         image.GetBlue(x, y) == (rgb & 255);
}

// The measured points are computed from their ideal places with the entry's own model, so
// correcting them with it must put each cross in its ring. After k1 changes, the rings stay and
// the crosses away from the centre must leave them.
TEST(ViewerInput, CrossesSitInTheirRingsUntilK1Moves) {
  persistent().set(ViewerDialog::kGeometryKey, wxT("0 0 1100 760"));
  const int W = 400, H = 300;
  Gray8bit grey;
  grey.setSize(W, H);
  ASSERT_TRUE(grey.allocate());
  // A flat grey, so red and blue pixels in the shot can only come from the overlay.
  for (int i = 0; i < W * H; ++i) grey.data[i] = 0x60;
  CalibrationEntry entry;
  entry.params = {1.0, -0.12, 0.02, 1.0, 0.0, 0.0};
  entry.flags = CalibrationEntry::FLAG_ANALYSED;
  QUtils::MeasuredCameraDistortion model;
  model.setParams(entry.params);
  model.setImageSize(W, H);
  GridPointTable points;
  for (int gy = -3; gy <= 3; ++gy)
    for (int gx = -4; gx <= 4; ++gx) {
      // Spacing 45 by 40 around the centre (200, 150) gives 9 by 7 = 63 points, with x from 20 to
      // 380 and y from 30 to 270, all inside the picture.
      const QUtils::DVector2 ideal(W / 2 + gx * 45.0, H / 2 + gy * 40.0);
      points.setCount(points.count + 1);
      points[points.count - 1] = {gx, gy, model.correctedToPhoto(ideal), ideal};
    }
  // Red pixels inside each ring and blue pixels of the ring, per point.
  auto check = [&](ViewerDialog& d, bool inRings) {
    const wxImage shot = screenshot(*d.canvas);
    // Counted after the screenshot was taken, so only the pixel checks of this call decide whether
    // the shot is kept.
    const int failuresBefore = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    const PictureView& v = d.view;
    // The fitted picture is centred, so half of the free space lies before it. With a canvas 1000
    // wide and a scale of 0.5 the picture takes 400 / 0.5 = 800 pixels and ox is 100.
    const int ox = (v.canvasWidth - int(W / v.scale)) / 2, oy = (v.canvasHeight - int(H / v.scale)) / 2;
    int insideCount = 0, far = 0, farEmpty = 0;
    for (int i = 0; i < points.count; ++i) {
      const int X = ox + int(points[i].ideal.x / v.scale), Y = oy + int(points[i].ideal.y / v.scale);
      int red = 0, blue = 0;
      for (int dy = -3; dy <= 3; ++dy)
        for (int dx = -3; dx <= 3; ++dx) {
          // Red is counted in the inner 5 by 5 pixels and blue in the full 7 by 7, which holds the
          // 16 pixels of a whole ring.
          if (std::abs(dx) <= 2 && std::abs(dy) <= 2) red += isColour(shot, X + dx, Y + dy, 0xFF0000);
          blue += isColour(shot, X + dx, Y + dy, 0x0000FF);
        }
      EXPECT_EQ(blue, 16) << "ring " << i;
      // Three red pixels are enough for a cross to count as inside, so it need not sit exactly on
      // the ring's middle.
      insideCount += red >= 3;
      // Distortion grows with the distance from the centre, and points near it hardly move. Only
      // the columns -4, -3, 3 and 4 are therefore required to be empty, 4 * 7 = 28 points.
      const bool isFar = std::abs(points[i].gridX) >= 3;  // moved by well over a ring's radius
      far += isFar;
      farEmpty += isFar && red == 0;

    }
    if (inRings) {
      EXPECT_EQ(insideCount, points.count);
    } else {
      EXPECT_EQ(farEmpty, far);
    }
    if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != failuresBefore)
      keepShot(shot, inRings ? "in-rings" : "moved");
  };
  ViewerScope scope([&](ViewerDialog& d) {
    // The shot shows what the X server has, so the canvas must have been painted before it is
    // taken.
    settle(300);
    check(d, true);
    d.spins[1]->SetValue(5001);
    wxSpinEvent up(wxEVT_SPIN, ViewerDialog::ID_SPIN + 1);
    up.SetPosition(5001);
    up.SetEventObject(d.spins[1]);
    // One position up at the starting precision of 0.1 takes k1 from -0.12 to -0.02.
    d.spins[1]->ProcessWindowEvent(up);
    EXPECT_EQ(d.boxes[1]->GetValue(), wxT("-0.0200"));
    settle(300);
    settle(300);
    check(d, false);
    pressCloseBox(d);
  });
  EXPECT_NE(showTuningViewer(nullptr, wxT("overlay"), &grey, &points, &entry, true), 1);
}

}  // namespace

int main(int argc, char** argv) { return runGuiTests(argc, argv); }
