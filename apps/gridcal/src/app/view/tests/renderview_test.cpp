/*
 * Checks the drawing pixel by pixel. The picture tests compare renderView with reference, a second
 * implementation without the overlay, or with colours worked out by hand. The overlay tests use
 * OverlayFixture, in which a picture position x lands on canvas column x - 100 + 5, and the same
 * holds for rows. pixelsOf packs each buffer so that colours compare as plain numbers. The last
 * test covers the choice of the lens model and of the edge mode without drawing.
 */
#include "app/view/renderview.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "qutils/image/fpimage.h"
#include "qutils/image/gray8bit.h"

namespace {

using Pixels = std::vector<uint32_t>;

// Packs each pixel as 0xRRGGBB, which lets whole pictures be compared as vectors and single pixels
// against colour constants.
Pixels pixelsOf(const RgbBuffer& b) {
  Pixels p(static_cast<size_t>(b.width) * b.height);
  for (size_t i = 0; i < p.size(); ++i)
    p[i] = uint32_t(b.data[i * 3]) << 16 | uint32_t(b.data[i * 3 + 1]) << 8 | b.data[i * 3 + 2];
  return p;
}

// The drawing written out pixel by pixel, without the overlay.
Pixels reference(const PictureView& v, const Gray8bit* grey, const FPImage* image) {
  const int cw = v.canvasWidth, ch = v.canvasHeight;
  Pixels p(static_cast<size_t>(cw) * ch, 0xFFFFFF);
  auto set = [&](int x, int y, uint32_t c) {
    if (x >= 0 && y >= 0 && x < cw && y < ch) p[size_t(y) * cw + x] = c;
  };
  for (int x = 0; x < cw; ++x) set(x, 0, 0x7F7F7F), set(x, ch - 1, 0x7F7F7F);
  for (int y = 0; y < ch; ++y) set(0, y, 0x7F7F7F), set(cw - 1, y, 0x7F7F7F);
  // The size is truncated first and compared as an integer; for the small sizes used here this
  // decides the same as the float comparison in place.
  const int sw = int(v.width / v.scale), sh = int(v.height / v.scale);
  int ox = 5, oy = 5, vw = v.viewWidth, vh = v.viewHeight;
  float x0 = 0, y0 = 0;
  if (sw > v.viewWidth) x0 = std::max(0.0f, v.cx - v.viewWidth * v.scale * 0.5f);
  else ox = (cw - sw) / 2, vw = sw;
  if (sh > v.viewHeight) y0 = std::max(0.0f, v.cy - v.viewHeight * v.scale * 0.5f);
  else oy = (ch - sh) / 2, vh = sh;
  float y = y0;
  // Positions are summed in float just as in sampleIndices. Multiplying instead could select other
  // pixels at some scales and make the comparison fail.
  for (int m = 0; m < vh; ++m, y += v.scale) {
    float x = x0;
    for (int n = 0; n < vw; ++n, x += v.scale) {
      const int col = int(x), row = int(y);
      if (col < 0 || col >= v.width || row < 0 || row >= v.height) continue;
      if (grey) {
        set(ox + n, oy + m, 0x010101u * grey->data[row * grey->width + col]);
      } else {
        const float* px = image->getPixel(col, row);
        uint32_t c = 0;
        // Clamping before the floor gives the same bytes as floatToByte for finite values: 0.5
        // becomes 128, 1.0 becomes 255 and negatives become 0.
        for (int k = 0; k < 3; ++k) c = c << 8 | uint32_t(std::floor(std::min(std::max(px[k] * 256, 0.0f), 255.0f)));
        set(ox + n, oy + m, c);
      }
    }
  }
  // Drawn after the picture, as in renderView, with the corners included.
  for (int l = -1; l <= vw; ++l) set(ox + l, oy - 1, 0), set(ox + l, oy + vh, 0);
  for (int l = -1; l <= vh; ++l) set(ox - 1, oy + l, 0), set(ox + vw, oy + l, 0);
  return p;
}

// Returns void because the ASSERT macros need that; a failed assertion leaves only this helper,
// not the calling test.
void makeGrey(Gray8bit& g, int w, int h) {
  g.setSize(w, h);
  ASSERT_TRUE(g.allocate());
  // Neighbouring columns differ by 37 and each row adds a further 11, modulo 256, so sampling a
  // wrong column or row changes the result.
  for (int i = 0; i < w * h; ++i) g.data[i] = uint8_t(i * 37 + i / w * 11);
}

// Sets the scale directly instead of fitting. The limits need the canvas size and the scale, so
// they come after both, and the clamp may then move the requested centre: (0, 100) ends in a
// corner.
PictureView viewOf(int w, int h, int cw, int ch, float scale, float cx, float cy) {
  PictureView v;
  v.width = w;
  v.height = h;
  v.setCanvasSize(cw, ch);
  v.scale = scale;
  v.cx = cx;
  v.cy = cy;
  v.updateLimits();
  v.clamp();
  return v;
}

TEST(RenderView, PictureMatchesThePlainLoop) {
  Gray8bit grey;
  makeGrey(grey, 37, 23);
  FPImage image;
  ASSERT_TRUE(image.resize(37, 23));
  // Green runs from about -0.45 to 1.55 and blue from 1.5 to -0.3, so both ends of the conversion
  // are exercised. The fourth value is not drawn.
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 37; ++x) image.setPixel(x, y, x / 36.0f, (y - 5) / 11.0f, 1.5f - x / 20.0f, -3.0f);
  const struct {
    int cw, ch;
    float scale, cx, cy;
  } cases[] = {
      {60, 40, 37.0f / 50.0f, 18, 11},  // fitted, enlarged
      {30, 30, 0.3f, 20, 12},           // larger than the view: panned part
      {30, 30, 0.7f, 0, 100},           // clamped to a corner
      {200, 150, 0.1f, 5, 5},           // strong enlargement
      {25, 20, 3.0f, 18, 11},           // reduced, centred both ways
      {64, 20, 0.33333334f, 18, 11},    // wide in x, cut in y
  };
  for (const auto& c : cases) {
    const PictureView v = viewOf(37, 23, c.cw, c.ch, c.scale, c.cx, c.cy);
    RgbPicture bytes;
    ASSERT_TRUE(makeRgbPicture(image, bytes));
    // Kinds 1 and 2 share one expected picture, which shows that the byte copy changes nothing
    // visible.
    for (int kind : {0, 1, 2}) {  // grey, float, float through its 8-bit copy
      const bool useGrey = kind == 0;
      ViewScene scene;
      scene.view = &v;
      if (useGrey)
        scene.grey = &grey;
      else
        scene.image = &image;
      if (kind == 2) scene.imageBytes = &bytes;
      RgbBuffer out;
      ASSERT_TRUE(renderView(scene, out));
      ASSERT_EQ(out.width, c.cw);
      ASSERT_EQ(out.height, c.ch);
      EXPECT_EQ(pixelsOf(out), reference(v, useGrey ? &grey : nullptr, useGrey ? nullptr : &image))
          << c.cw << "x" << c.ch << " s " << c.scale << " kind " << kind;
    }
  }
}

TEST(RenderView, FloatPixelConversion) {
  FPImage image;
  ASSERT_TRUE(image.resize(4, 1));
  image.setPixel(0, 0, 0.5f, 1.0f, -1.0f, 7.0f);
  image.setPixel(1, 0, 0.25f, 2.0f, 0.999f, -1.0f);
  image.setPixel(2, 0, std::numeric_limits<float>::quiet_NaN(), 0.0f, std::numeric_limits<float>::infinity(), 0);
  // Values next to the byte steps: 0.0039 * 256 = 0.998 gives 0, 0.0040 * 256 = 1.024 gives 1, and
  // 0.9961 * 256 = 255.002 gives 255.
  image.setPixel(3, 0, 0.0039f, 0.0040f, 0.9961f, 0);
  // The margins leave a view of exactly 4 x 1, so each picture pixel covers one screen pixel.
  const PictureView v = viewOf(4, 1, 14, 11, 1.0f, 2, 0);
  RgbPicture bytes;
  ASSERT_TRUE(makeRgbPicture(image, bytes));
  // A null copy converts while drawing, the other takes the prepared bytes; both must give the
  // same colours.
  for (const RgbPicture* copy : {static_cast<const RgbPicture*>(nullptr), static_cast<const RgbPicture*>(&bytes)}) {
    ViewScene scene;
    scene.view = &v;
    scene.image = &image;
    scene.imageBytes = copy;
    RgbBuffer out;
    ASSERT_TRUE(renderView(scene, out));
    const Pixels p = pixelsOf(out);
    // one row, centred: canvas (14 - 4) / 2 = 5, (11 - 1) / 2 = 5
    EXPECT_EQ(p[5 * 14 + 5], 0x80FF00u);
    // 0.25 * 256 = 64, which is 0x40; 2.0 is limited to 255, and 0.999 * 256 = 255.7 ends at 255
    // as well.
    EXPECT_EQ(p[5 * 14 + 6], 0x40FFFFu);
    EXPECT_EQ(p[5 * 14 + 7], 0x0000FFu);  // NaN gives 0
    EXPECT_EQ(p[5 * 14 + 8], 0x0001FFu);
  }
  FPImage empty;
  RgbPicture none;
  EXPECT_FALSE(makeRgbPicture(empty, none));
}

TEST(RenderView, ImageSmallerThanThePictureSizeIsDrawnInsideItsBounds) {
  FPImage small;  // the second image of a large viewer may be smaller than the first
  ASSERT_TRUE(small.resize(10, 5));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 10; ++x) small.setPixel(x, y, 0, 0, 0, 1);
  // The view is set for 40 x 20 while the image has only 10 x 5. The picture starts at canvas (5,
  // 5), so image column 10 would fall on canvas column 15.
  const PictureView v = viewOf(40, 20, 50, 30, 1.0f, 20, 10);
  ViewScene scene;
  scene.view = &v;
  scene.image = &small;
  RgbBuffer out;
  ASSERT_TRUE(renderView(scene, out));
  const Pixels p = pixelsOf(out);
  // Black is image content here; the background is white, so the two cannot be confused.
  EXPECT_EQ(p[5 * 50 + 5], 0u);
  EXPECT_EQ(p[5 * 50 + 15], 0xFFFFFFu);  // column 10 is past the image
  EXPECT_EQ(p[10 * 50 + 5], 0xFFFFFFu);  // row 5 too
}

TEST(RenderView, EmptyPictureGivesTheBorderedCanvasOnly) {
  Gray8bit empty;
  PictureView v;
  v.setCanvasSize(30, 20);
  // Without picture pixels this does nothing and the scale stays -1.
  v.fitIfNeeded();
  GridPointTable points;
  points.setCount(1);
  points[0] = {0, 0, {1, 1}, {1, 1}};
  ViewScene scene;
  scene.view = &v;
  scene.grey = &empty;
  // A point is supplied on purpose: without a fitted picture no overlay may appear either.
  scene.points = &points;
  RgbBuffer out;
  ASSERT_TRUE(renderView(scene, out));
  const Pixels p = pixelsOf(out);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x) {
      const bool border = x == 0 || y == 0 || x == 29 || y == 19;
      ASSERT_EQ(p[y * 30 + x], border ? 0x7F7F7Fu : 0xFFFFFFu) << x << "," << y;
    }
  ViewScene none;
  none.view = &v;
  EXPECT_FALSE(renderView(none, out));  // no picture at all: nothing drawn
  PictureView tiny;
  // 10 - 2 * 5 leaves a view of size 0, which renderView refuses.
  tiny.setCanvasSize(10, 10);  // no room for a view
  scene.view = &tiny;
  EXPECT_FALSE(renderView(scene, out));
}

// A grey 200 x 200 picture at scale 1, shown from x0 = y0 = 100 in a 100 x 100 view.
struct OverlayFixture {
  Gray8bit grey;
  PictureView view;
  GridPointTable points;
  OverlayFixture() {
    grey.setSize(200, 200);
    grey.allocate();
    // A uniform grey that equals neither mark colour, so that counting red or blue pixels finds
    // marks only.
    for (int i = 0; i < 200 * 200; ++i) grey.data[i] = 0x40;
    // The view is 100 wide and its centre 150, so the corner lies at 150 - 50 = 100. This is also
    // the largest centre the limits allow.
    view = viewOf(200, 200, 110, 110, 1.0f, 150, 150);
  }
  // Without an ideal position the point gets a cross only, and a negative mx makes it a separator.
  // Appending relies on setCount keeping the earlier points.
  void add(double mx, double my, double ix = -1, double iy = -1) {
    points.setCount(points.count + 1);
    points[points.count - 1] = {0, 0, {mx, my}, {ix, iy}};
  }
  Pixels draw(const QUtils::MeasuredCameraDistortion* model = nullptr, bool edgeMode = false) {
    ViewScene scene;
    scene.view = &view;
    scene.grey = &grey;
    scene.points = &points;
    scene.model = model;
    scene.edgeMode = edgeMode;
    RgbBuffer out;
    EXPECT_TRUE(renderView(scene, out));
    return pixelsOf(out);
  }
  // Takes canvas coordinates; 110 is the canvas width. Callers add the margin of 5 to positions in
  // the view.
  static uint32_t at(const Pixels& p, int x, int y) { return p[size_t(y) * 110 + x]; }
  static int count(const Pixels& p, uint32_t c) {
    int n = 0;
    for (uint32_t v : p) n += v == c;
    return n;
  }
};

TEST(RenderViewOverlay, CrossesAndRingsAtTheEdgesOfTheDrawnArea) {
  OverlayFixture f;
  // screen X = floor(x - 100 + 0.5): 99.4 gives -1, 98.4 gives -2
  f.add(99.4, 150);
  // At X = -2 the whole cross is left out, although its right arms would reach the frame column.
  f.add(98.4, 170);
  Pixels p = f.draw();
  // the cross at X = -1 sits on the frame column 4; its arms reach into the margin
  EXPECT_EQ(f.at(p, 3, 5 + 49), 0xFF0000u);
  EXPECT_EQ(f.at(p, 3, 5 + 51), 0xFF0000u);
  EXPECT_EQ(f.at(p, 5, 5 + 49), 0xFF0000u);
  EXPECT_EQ(f.at(p, 4, 5 + 50), 0u);  // the frame is drawn last
  // The visible cross has five pixels; its centre lies under the frame, so four remain, and the
  // second point adds none.
  EXPECT_EQ(OverlayFixture::count(p, 0xFF0000), 4);

  OverlayFixture rings;
  // The ring is centred on canvas column 2. Its rightmost pixel, column 5, is inside the picture,
  // and its top left one is in the margin.
  rings.add(150, 120, 97, 120);  // ring X = -3: drawn
  rings.add(150, 170, 96, 170);  // X = -4: none
  p = rings.draw();
  EXPECT_EQ(f.at(p, 5 - 3 + 3, 5 + 20), 0x0000FFu);
  EXPECT_EQ(f.at(p, 5 - 3 - 1, 5 + 20 - 3), 0x0000FFu);
  EXPECT_EQ(f.at(p, 5 - 4 + 2, 5 + 70 - 2), 0xFFFFFFu);  // where the ring at X = -4 would be
  // both crosses inside the view
  EXPECT_EQ(f.at(p, 55, 25), 0xFF0000u);
  EXPECT_EQ(f.at(p, 55, 75), 0xFF0000u);
}

TEST(RenderViewOverlay, WildPointsDrawNothing) {
  OverlayFixture plain;
  plain.add(150, 150, 150, 150);
  const Pixels expected = plain.draw();
  OverlayFixture wild;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  wild.add(150, 150, 150, 150);
  // NaN differs from -1, so the ring is attempted too and must be rejected by the range test.
  wild.add(nan, 150, nan, nan);
  wild.add(1e300, 1e300, 1e300, -1e300);
  wild.add(150, std::numeric_limits<double>::infinity(), 150, std::numeric_limits<double>::infinity());
  // 3e9 is finite but does not fit an int, so the range must be tested before the conversion.
  wild.add(3e9, 150, -3e9, 150);
  // One ordinary point is common to both pictures; equality shows that the four others left no
  // pixel.
  EXPECT_EQ(wild.draw(), expected);
  for (bool edgeMode : {false, true}) {
    QUtils::MeasuredCameraDistortion model;
    // Extreme coefficients drive the mapped points far off or out of the number range. Edge mode
    // also passes them through the line fit.
    model.params.k1 = 1e200;
    model.params.k2 = -1e250;
    model.setImageSize(200, 200);
    OverlayFixture f;
    for (int i = 1; i < 20; ++i) f.add(100 + i * 5, 100 + i * 3, 120, 120);
    const Pixels p = f.draw(&model, edgeMode);
    // Only red is counted, because in grid mode the ideal points at (120, 120) still give a blue
    // ring.
    EXPECT_EQ(OverlayFixture::count(p, 0xFF0000), 0) << edgeMode;
  }
}

TEST(RenderViewOverlay, ModelMovesTheCrossesButNeverTheIdealPoints) {
  OverlayFixture f;
  // Measured and ideal points coincide. A spacing of 20 keeps the rings, each 7 pixels wide,
  // apart, so the blue count is exactly five times 16.
  for (int i = 0; i < 5; ++i) f.add(110 + i * 20, 130, 110 + i * 20, 130);
  QUtils::MeasuredCameraDistortion model;
  model.params.k1 = 0.2;
  model.setImageSize(200, 200);
  const Pixels plain = f.draw(), mapped = f.draw(&model);
  int sameBlue = 0, movedRed = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(plain[i] == 0x0000FF, mapped[i] == 0x0000FF) << i;
    sameBlue += plain[i] == 0x0000FF;
    // Counts pixels that are red in just one of the two pictures, so any shift of a cross shows.
    movedRed += (plain[i] == 0xFF0000) != (mapped[i] == 0xFF0000);
  }
  EXPECT_EQ(sameBlue, 5 * 16);
  EXPECT_GT(movedRed, 0);
}

TEST(RenderViewOverlay, EdgeModeRingsSitOnTheFittedLines) {
  OverlayFixture f;
  f.add(-1, -1);  // a separator first: the first edge stays empty
  f.add(110, 120, 180, 180);
  f.add(130, 126, 180, 180);
  f.add(150, 120, 180, 180);
  f.add(-1, -1);
  f.add(-1, -1);  // an empty edge between two separators
  f.add(120, 150, 20, 20);
  f.add(140, 160, 20, 20);
  const Pixels p = f.draw(nullptr, true);
  // Three points on the first line and two on the second, with 16 pixels each; separators and
  // empty edges add nothing.
  EXPECT_EQ(OverlayFixture::count(p, 0x0000FF), 5 * 16);  // no ring at any ideal point
  // first line: y = 122 (slope 0); feet (110, 122), (130, 122), (150, 122)
  for (int x : {110, 130, 150}) {
    // The top and bottom pixels of a ring centred on row 22 of the view. The measured rows are 20,
    // 26 and 20, so rings on the points themselves would miss these places.
    EXPECT_EQ(f.at(p, 5 + x - 100, 5 + 22 - 3), 0x0000FFu) << x;
    EXPECT_EQ(f.at(p, 5 + x - 100, 5 + 22 + 3), 0x0000FFu) << x;
  }
  // second line through both of its points: the rings are centred on the points
  EXPECT_EQ(f.at(p, 5 + 20, 5 + 50 - 3), 0x0000FFu);
  EXPECT_EQ(f.at(p, 5 + 40 + 3, 5 + 60), 0x0000FFu);
  // grid mode puts the rings at the ideal points instead
  const Pixels grid = f.draw(nullptr, false);
  EXPECT_EQ(f.at(grid, 5 + 80, 5 + 80 - 3), 0x0000FFu);
  // Three points share the ideal point (180, 180), so their rings coincide. The ideal point (20,
  // 20) lies outside the shown part.
  EXPECT_EQ(OverlayFixture::count(grid, 0x0000FF), 16);
}

TEST(RenderViewOverlay, ModelChoice) {
  CalibrationEntry entry;
  entry.params.k1 = 0.3;
  CalibrationEntry edited = entry;
  edited.params.k2 = -0.1;
  QUtils::MeasuredCameraDistortion m;
  EXPECT_FALSE(overlayModel(nullptr, nullptr, true, 100, 50, m));
  ASSERT_TRUE(overlayModel(&entry, nullptr, false, 100, 50, m));  // not tuning: the entry's own
  EXPECT_EQ(m.params.k1, 0.3);
  // The centre is half the width passed in, which shows that the picture size reached the model.
  EXPECT_EQ(m.center.x, 50.0);
  ASSERT_TRUE(overlayModel(&entry, &edited, true, 100, 50, m));
  EXPECT_EQ(m.params.k2, -0.1);
  // The same model object is reused, so this also shows that the parameters of the previous call
  // are cleared.
  ASSERT_TRUE(overlayModel(&entry, &edited, false, 100, 50, m));  // correction off: defaults
  EXPECT_EQ(m.params.k1, 0.0);
  // With the default parameters the mapping must leave a point in place, within the tolerance.
  const QUtils::DVector2 q = m.photoToCorrected({17.0, 33.0});
  EXPECT_NEAR(q.x, 17.0, 1e-4);
  EXPECT_NEAR(q.y, 33.0, 1e-4);
  entry.flags = CalibrationEntry::FLAG_ANALYSED;
  EXPECT_FALSE(overlayEdgeMode(&entry));
  // Added to the flag already set: the manual bit decides whatever other bits are present.
  entry.flags |= CalibrationEntry::FLAG_MANUAL;
  EXPECT_TRUE(overlayEdgeMode(&entry));
  EXPECT_FALSE(overlayEdgeMode(nullptr));
}

}  // namespace
