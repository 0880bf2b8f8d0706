// The mouse-state machine, the camera moves, the wheel and the keys on synthetic events, through
// a port that records what the window would do.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "viewer/canvas.h"
#include "viewer/mainwindow.h"
#include "viewer/navigation.h"
#include "viewer/rasterizersw.h"
#include "viewer/viewerstate.h"

namespace {

// Holds the corners as they were passed, in no fixed order. Warps use it too, with the point
// stored twice.
struct Region {
  int x0, y0, x1, y1;
  bool operator==(const Region& o) const { return x0 == o.x0 && y0 == o.y0 && x1 == o.x1 && y1 == o.y1; }
};

// Stands in for the window: counts or stores what navigation asks of it and does nothing else.
class RecordingPort final : public NavigationPort {
 public:
  // A flag and not a count, so it shows the last of the capture and release calls. After a pop it
  // is true only if the state below took the mouse again.
  void captureMouse() override { captured = true; }
  void releaseMouse() override { captured = false; }
  void takeFocus() override { ++focus; }
  void refresh() override { ++refreshes; }
  // The origin can be set by a test to place the canvas near a screen edge.
  void clientOrigin(int& left, int& top) override { left = originX, top = originY; }
  // With the margin of 5, the pointer wraps beyond x = 1275 and y = 1019.
  void screenSize(int& w, int& h) override { w = 1280, h = 1024; }
  void warpPointer(int x, int y) override { warps.push_back({x, y, x, y}); }
  void processCommand(int id) override { commands.push_back(id); }
  void selectRegion(int x0, int y0, int x1, int y1) override { regions.push_back({x0, y0, x1, y1}); }
  void drawRubberBand(int x0, int y0, int x1, int y1) override { bands.push_back({x0, y0, x1, y1}); }
  void saveScreenPicture() override { ++saves; }

  bool captured = false;
  int focus = 0, refreshes = 0, saves = 0;
  int originX = 0, originY = 0;
  std::vector<Region> warps, regions, bands;
  std::vector<int> commands;
};

// mods holds one letter for each key held: c for Ctrl, s for Shift, a for Alt.
MouseInput at(MouseInput::Kind kind, int x, int y, const std::string& mods = "") {
  MouseInput e;
  e.kind = kind;
  e.x = x;
  e.y = y;
  e.ctrl = mods.find('c') != std::string::npos;
  e.shift = mods.find('s') != std::string::npos;
  e.alt = mods.find('a') != std::string::npos;
  return e;
}

MouseInput wheelEvent(int rotation, bool alt = false) {
  MouseInput e;
  e.wheelRotation = rotation;
  // 120 is one notch, so a rotation of 60 is half of one.
  e.wheelDelta = 120;
  e.alt = alt;
  return e;
}

float distance(const float a[3], const float b[3]) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// viewerState and mouseStates are globals that outlive each test, so SetUp writes the fields again
// and gives the stack a new port.
class Navigation : public ::testing::Test {
 protected:
  void SetUp() override {
    ViewerState& v = viewerState;
    // The smaller side of 600 limits the brush radius to 299.
    raster.width = 800;
    raster.height = 600;
    raster.farDistance = 1000.0f;
    v.rasterizer = &raster;
    v.useOpenGL = false;
    v.activateSelection = false;
    v.paintSelection = false;
    v.brushRadius = 2;
    v.selectionDepth = 1.0f;
    v.brightness = 1.0f;
    v.lodMultiplier = 1.0f;
    v.canvasWidth = 800;
    v.canvasHeight = 600;
    // Both up vectors become the z axis.
    for (int k = 0; k < 3; ++k) v.worldUp[k] = v.up[k] = k == 2 ? 1.0f : 0.0f;
    resetSampleBits(16);
    setView({0, -10, 0}, {0, 0, 0});
    mouseStates.init(&port);
  }
  void TearDown() override {
    // The rasterizer and the port are members of the fixture, so the globals must let go of them
    // before they are destroyed.
    viewerState.rasterizer = nullptr;
    raster.width = raster.height = 0;
    mouseStates.init(nullptr);
  }
  static void setView(std::array<float, 3> eye, std::array<float, 3> target) {
    ViewerState& v = viewerState;
    // Eye and target are written first because the camera is aimed from them.
    for (int k = 0; k < 3; ++k) v.eye[k] = eye[k], v.target[k] = target[k];
    lensSetup();
    aimCamera();
  }
  void send(const MouseInput& e) { handleMouse(port, e); }

  RecordingPort port;
  QUtils::RasterizerSW raster;
};

TEST_F(Navigation, StackOfStates) {
  // A left press over a dolly pushes a rotation; the releases unwind in order.
  send(at(MouseInput::kRightDown, 10, 10));
  EXPECT_EQ(mouseStates.top(), kDolly);
  send(at(MouseInput::kLeftDown, 10, 10));
  EXPECT_EQ(mouseStates.top(), kRotate);
  // The idle entry is at index 0, so a depth of 2 means two drags are stacked.
  EXPECT_EQ(mouseStates.depth, 2);
  send(at(MouseInput::kRightUp, 10, 10));  // not the top's release
  EXPECT_EQ(mouseStates.top(), kRotate);
  send(at(MouseInput::kLeftUp, 10, 10));
  EXPECT_EQ(mouseStates.top(), kDolly);
  // Ending the rotation released the mouse, and the dolly below then captured it again.
  EXPECT_TRUE(port.captured);
  send(at(MouseInput::kRightUp, 10, 10));
  EXPECT_EQ(mouseStates.top(), kIdle);
  EXPECT_FALSE(port.captured);
  // Focus is taken once per push, and a pop does not take it.
  EXPECT_EQ(port.focus, 2);

  // Right and middle presses during a left drag are ignored.
  send(at(MouseInput::kLeftDown, 10, 10));
  send(at(MouseInput::kRightDown, 10, 10));
  send(at(MouseInput::kMiddleDown, 10, 10));
  EXPECT_EQ(mouseStates.depth, 1);
  send(at(MouseInput::kLeftUp, 10, 10));
  EXPECT_EQ(mouseStates.top(), kIdle);

  // A capture loss ends a rectangle without selecting it.
  send(at(MouseInput::kLeftDown, 10, 10, "c"));
  EXPECT_EQ(mouseStates.top(), kRectangle);
  handleMouseCaptureLost();
  EXPECT_EQ(mouseStates.top(), kIdle);
  EXPECT_TRUE(port.regions.empty());
  handleMouseCaptureLost();  // nothing left to pop
  EXPECT_EQ(mouseStates.depth, 0);

  // 200 presses without a release: the stack keeps its 100 entries.
  for (int i = 0; i < 200; ++i) send(at(MouseInput::kLeftDown, i, i));
  // The first press fills entry 1, so the 99th, with x = 98, fills the last one. The other 101
  // presses are dropped.
  EXPECT_EQ(mouseStates.depth, MouseStateStack::kEntries - 1);
  EXPECT_EQ(mouseStates.entries[99].x, 98);
  // The first 99 releases unwind the stack, and the rest find the idle state and do nothing.
  for (int i = 0; i < 200; ++i) send(at(MouseInput::kLeftUp, 0, 0));
  EXPECT_EQ(mouseStates.depth, 0);
  EXPECT_EQ(mouseStates.top(), kIdle);
}

// Runs nine mixes of modifier keys and the Activate Selection setting, checking for each the state
// pushed and whether the old selection goes.
TEST_F(Navigation, ModifiersOfTheLeftPress) {
  struct Row {
    std::string mods;
    bool activate;
    int state;
    bool clears;
  } rows[] = {{"", false, kRotate, false},   {"s", false, kPan, false},      {"c", false, kRectangle, true},
              {"cs", false, kRectangle, false}, {"ca", false, kRotate, false}, {"", true, kRectangle, true},
              {"a", true, kRotate, false},   {"as", true, kPan, false},      {"s", true, kRectangle, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mods + (r.activate ? " with Activate Selection" : ""));
    viewerState.activateSelection = r.activate;
    // Both are set again for each row, so a row that clears them cannot affect the next.
    viewerState.selection.set(3);
    viewerState.selectionChanged = true;
    send(at(MouseInput::kLeftDown, 5, 6, r.mods));
    EXPECT_EQ(mouseStates.top(), r.state);
    EXPECT_EQ(viewerState.selection.test(3), r.clears ? 0 : 1);
    EXPECT_EQ(viewerState.selectionChanged, !r.clears);
    // Ends the drag without a release, which for a rectangle would select a region and refresh.
    handleMouseCaptureLost();
  }
}

TEST_F(Navigation, RectangleCornersAndClicks) {
  struct Case {
    int x0, y0, x1, y1;
    Region want;
  } cases[] = {{50, 60, 50, 60, {48, 58, 52, 62}},    // a click: x +- r, y +- r
               {90, 40, 30, 40, {30, 38, 90, 42}},    // horizontal: grows in y only
               {70, 80, 70, 20, {68, 20, 72, 80}},    // vertical: grows in x only
               {10, 90, 40, 15, {10, 15, 40, 90}}};   // corners ordered
  for (const Case& c : cases) {
    port.regions.clear();
    send(at(MouseInput::kLeftDown, c.x0, c.y0, "c"));
    send(at(MouseInput::kMotion, c.x1, c.y1, "c"));
    // The band gets the corners in drag order. They are sorted for the selection only on release,
    // as the last case shows.
    EXPECT_EQ(port.bands.back(), (Region{c.x0, c.y0, c.x1, c.y1}));
    send(at(MouseInput::kLeftUp, c.x1, c.y1, "c"));
    ASSERT_EQ(port.regions.size(), 1u);
    EXPECT_EQ(port.regions[0], c.want);
    EXPECT_EQ(viewerState.rubberBand[2], -1);
  }
  EXPECT_EQ(mouseStates.top(), kIdle);
  // Without OpenGL the release refreshes; the press saves no screen picture.
  EXPECT_EQ(port.refreshes, 4);
  EXPECT_EQ(port.saves, 0);
  // With OpenGL the press saves the picture the band is drawn over, and the release asks for no
  // refresh, so the count stays at 4.
  viewerState.useOpenGL = true;
  send(at(MouseInput::kLeftDown, 1, 1, "c"));
  send(at(MouseInput::kLeftUp, 1, 1, "c"));
  EXPECT_EQ(port.saves, 1);
  EXPECT_EQ(port.refreshes, 4);
}

TEST_F(Navigation, PaintSelectsUnderTheBrush) {
  viewerState.paintSelection = true;
  viewerState.selection.set(3);
  send(at(MouseInput::kLeftDown, 100, 100, "c"));
  EXPECT_EQ(mouseStates.top(), kPaint);
  ASSERT_EQ(port.regions.size(), 1u);
  // The press itself selects, before any motion: 100 less and plus the radius of 2.
  EXPECT_EQ(port.regions[0], (Region{98, 98, 102, 102}));
  EXPECT_EQ(port.refreshes, 0);
  EXPECT_EQ(viewerState.selection.test(3), 1);  // painting adds
  send(at(MouseInput::kMotion, 100, 100, "c"));  // the same place: nothing
  EXPECT_EQ(port.regions.size(), 1u);
  send(at(MouseInput::kMotion, 104, 101, "c"));
  ASSERT_EQ(port.regions.size(), 2u);
  EXPECT_EQ(port.regions[1], (Region{102, 99, 106, 103}));
  // Without OpenGL a motion that paints refreshes the view, while the press and the motion on the
  // spot did not.
  EXPECT_EQ(port.refreshes, 1);
  EXPECT_EQ(viewerState.selectionAnchor[0], 104);
  send(at(MouseInput::kLeftUp, 104, 101, "c"));
  EXPECT_EQ(mouseStates.top(), kIdle);
  // Painting selects as it goes, so the release adds no region.
  EXPECT_EQ(port.regions.size(), 2u);
}

TEST_F(Navigation, DollyPanAndRotationAmounts) {
  ViewerState& v = viewerState;
  // Dolly: 10 px up brings the eye to 0.99^10 of the distance, 10 px down to 1 / 0.99^10.
  send(at(MouseInput::kRightDown, 50, 300));
  send(at(MouseInput::kMotion, 50, 290));
  // The eye started 10 units away, so the ratio is 0.99^10.
  EXPECT_NEAR(distance(v.eye, v.target) / 10.0f, 0.9043822f, 1e-6f);
  send(at(MouseInput::kMotion, 50, 300));
  // The second move is measured from y = 290, where the first one ended, so the two factors
  // multiply back to about 1.
  EXPECT_NEAR(distance(v.eye, v.target) / 10.0f, 0.9043822f * 1.1057272f, 1e-6f);
  EXPECT_NEAR(1.0f / 0.9043822f, 1.1057272f, 1e-6f);
  // A dolly of a million pixels either way keeps the distance finite and nonzero.
  for (int d : {-1000000, 2000000}) {
    // Both moves make a factor of 0 or infinity, so the eye stays where it was.
    send(at(MouseInput::kMotion, 50, 300 + d));
    const float dist = distance(v.eye, v.target);
    EXPECT_TRUE(std::isfinite(dist) && dist > 0.0f) << d;
  }
  send(at(MouseInput::kRightUp, 0, 0));

  // Pan: 100 px right at distance 10 moves eye and target 2 units along the camera's right.
  setView({0, -10, 0}, {0, 0, 0});
  send(at(MouseInput::kMiddleDown, 100, 100));
  send(at(MouseInput::kMotion, 200, 100));
  send(at(MouseInput::kMiddleUp, 200, 100));
  // 100 pixels x distance 10 x 0.002 is 2 units. The camera goes to -x, so the scene appears to
  // move right.
  EXPECT_NEAR(v.target[0], -2.0f, 1e-5f);  // the scene follows the mouse
  EXPECT_NEAR(v.eye[0], -2.0f, 1e-5f);
  EXPECT_NEAR(v.eye[1], -10.0f, 1e-5f);
  EXPECT_NEAR(v.target[2], 0.0f, 1e-5f);

  // Rotation: 360 px to the right turn the view 90 degrees about worldUp, at the same distance.
  setView({0, -10, 0}, {0, 0, 0});
  send(at(MouseInput::kLeftDown, 100, 100));
  // Twelve steps of 30 pixels at 0.25 degrees each add up to 90 degrees. x stays well below 1275,
  // so no warp takes part.
  for (int x = 130; x <= 460; x += 30) send(at(MouseInput::kMotion, x, 100));
  send(at(MouseInput::kLeftUp, 460, 100));
  EXPECT_NEAR(distance(v.eye, v.target), 10.0f, 1e-4f);
  // -0.25 degrees a pixel about worldUp (right-hand rule): forward +y becomes +x.
  EXPECT_NEAR(v.camera.forward[0], 1.0f, 1e-5f);
  EXPECT_NEAR(v.camera.forward[1], 0.0f, 1e-5f);
  EXPECT_NEAR(v.camera.up[2], 1.0f, 1e-5f);
  // The target is still the origin, so with forward along +x the eye must sit 10 units behind it
  // on -x.
  EXPECT_NEAR(v.eye[0], -10.0f, 1e-4f);
  EXPECT_NEAR(float(v.camera.position[0]), v.eye[0], 1e-6f);
  // Two dolly moves, two huge ones, one pan and twelve rotation steps. A dolly that is dropped
  // still refreshes.
  EXPECT_EQ(port.refreshes, 2 + 2 + 1 + 12);
}

TEST_F(Navigation, ArrowKeysMoveAlongTheView) {
  ViewerState& v = viewerState;
  v.sceneMin[0] = v.sceneMin[1] = v.sceneMin[2] = 0.0f;
  v.sceneMax[0] = v.sceneMax[1] = v.sceneMax[2] = 2.0f;
  resetView();
  // The box is a cube of side 2 with a diagonal of 3.4641, and the far distance is four times
  // that. The steps below are a hundredth of it, or a tenth with Shift.
  EXPECT_NEAR(raster.farDistance, 13.856406f, 1e-5f);
  struct Case {
    int code;
    bool shift;
    float step;
  } cases[] = {{KeyInput::kUp, false, 0.13856406f}, {KeyInput::kUp, true, 1.3856406f}, {KeyInput::kDown, false, -0.13856406f}};
  for (const Case& c : cases) {
    // The moves add up over the cases, so each is measured from the position just before it.
    const float eye[3] = {v.eye[0], v.eye[1], v.eye[2]}, target[3] = {v.target[0], v.target[1], v.target[2]};
    const float f[3] = {v.camera.forward[0], v.camera.forward[1], v.camera.forward[2]};
    EXPECT_TRUE(handleKey(port, KeyInput{c.code, c.shift}));
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(v.eye[k] - eye[k], f[k] * c.step, 1e-5f);
      EXPECT_NEAR(v.target[k] - target[k], f[k] * c.step, 1e-5f);
    }
  }
}

TEST_F(Navigation, CursorWarpsAtTheScreenEdges) {
  ViewerState& v = viewerState;
  // With the canvas at (400, 100), client x = 800 is screen x = 1200.
  port.originX = 400;
  port.originY = 100;
  send(at(MouseInput::kLeftDown, 800, 300));
  send(at(MouseInput::kMotion, 870, 300));  // screen x 1270: no warp
  EXPECT_TRUE(port.warps.empty());
  const float before[3] = {v.camera.forward[0], v.camera.forward[1], v.camera.forward[2]};
  send(at(MouseInput::kMotion, 876, 300));  // screen x 1276
  ASSERT_EQ(port.warps.size(), 1u);
  EXPECT_EQ(port.warps[0].x0, 5);
  // Only x wraps; y stays at 100 + 300.
  EXPECT_EQ(port.warps[0].y0, 400);
  // The stored position is -399 while the pointer lands at client -395. That difference of 4 is
  // why the next pixel counts as 5.
  EXPECT_EQ(mouseStates.topEntry().x, 876 - 1275);
  // The pointer now at screen x 5 (client -395): the next pixel turns the view on by a few
  // pixels' worth (the margin), not by the width of the screen.
  const float after[3] = {v.camera.forward[0], v.camera.forward[1], v.camera.forward[2]};
  send(at(MouseInput::kMotion, -394, 300));
  const float next[3] = {v.camera.forward[0], v.camera.forward[1], v.camera.forward[2]};
  // From before to after the mouse moved 6 pixels, from 870 to 876. The turn is small enough for
  // the distance between the directions to grow evenly with the pixels.
  const float perPixel = distance(before, after) / 6.0f, step = distance(after, next);
  EXPECT_NEAR(step, 5.0f * perPixel, 1e-4f);
  // The other edges: each test sees the same screen position.
  send(at(MouseInput::kMotion, -397, -98));  // screen (3, 2): warps to W - 5 and to H - 5
  ASSERT_EQ(port.warps.size(), 3u);
  EXPECT_EQ(port.warps[1].x0, 1275);
  EXPECT_EQ(port.warps[1].y0, 2);
  EXPECT_EQ(port.warps[2].x0, 3);
  EXPECT_EQ(port.warps[2].y0, 1019);
  send(at(MouseInput::kLeftUp, 0, 0));
}

TEST_F(Navigation, Wheel) {
  ViewerState& v = viewerState;
  struct Step {
    int rotation;
    int radius;
  } steps[] = {{120, 3}, {-120, 2}, {-120, 1}, {-240, 0}, {-120, 0}, {60, 0}, {1200, 10}};
  for (const Step& s : steps) {
    send(wheelEvent(s.rotation));
    EXPECT_EQ(v.brushRadius, s.radius) << s.rotation;
  }
  // The label command is sent for all seven events, even those that leave the radius as it was.
  EXPECT_EQ(port.commands, std::vector<int>(7, kIdRadiusLabel));
  send(wheelEvent(120 * 1000));
  // 600 / 2 - 1, the bound for an 800 x 600 rasterizer.
  EXPECT_EQ(v.brushRadius, 299);
  raster.width = raster.height = 1;
  send(wheelEvent(120));
  // One pixel leaves no room for a brush, so the next wheel event brings the old radius down to 0.
  EXPECT_EQ(v.brushRadius, 0);

  port.commands.clear();
  send(wheelEvent(120, true));
  // One notch up divides by 0.8.
  EXPECT_EQ(v.selectionDepth, 1.25f);
  v.selectionDepth = 1.0f;
  send(wheelEvent(-120, true));
  EXPECT_EQ(v.selectionDepth, 0.8f);
  send(wheelEvent(-240, true));
  EXPECT_FLOAT_EQ(v.selectionDepth, 0.8f * 0.64f);
  send(wheelEvent(60, true));  // part of a notch: nothing
  EXPECT_FLOAT_EQ(v.selectionDepth, 0.8f * 0.64f);
  // Unlike the radius, a part notch with Alt returns before the command, so four events give three
  // commands.
  EXPECT_EQ(port.commands, std::vector<int>(3, kIdDepthLabel));
  for (int n : {1000, -1000}) {
    send(wheelEvent(120 * n, true));
    EXPECT_TRUE(std::isfinite(v.selectionDepth));
    // A thousand notches run far past both ends, and the depth stops at its limits.
    EXPECT_EQ(v.selectionDepth, n > 0 ? 19999.0f : 1e-6f);
  }
  // The wheel changes settings only and pushes no mouse state.
  EXPECT_EQ(mouseStates.depth, 0);
}

TEST_F(Navigation, Keys) {
  ViewerState& v = viewerState;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(handleKey(port, KeyInput{'B', false}));
  EXPECT_EQ(v.brightness, 1.125f);
  // Set back to 1 so that the Shift case shows a single division by 1.125.
  v.brightness = 1.0f;
  EXPECT_TRUE(handleKey(port, KeyInput{'B', true}));
  EXPECT_EQ(v.brightness, 0.8888889f);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Brightness set to 1.125\nBrightness set to 0.888889\n");

  testing::internal::CaptureStdout();
  for (int i = 0; i < 20; ++i) handleKey(port, KeyInput{i % 2 ? '+' : int(KeyInput::kPlusPad), false});
  // Twenty additions of 0.1 in float end just under 3, which is past the check against 2.9, so the
  // press after them adds nothing.
  EXPECT_EQ(v.lodMultiplier, 2.9999993f);
  handleKey(port, KeyInput{'+', false});
  EXPECT_EQ(v.lodMultiplier, 2.9999993f);
  out = testing::internal::GetCapturedStdout();
  // The press at the limit still prints, giving 20 + 1 lines.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 21);
  EXPECT_NE(out.find("LOD multiplier set to 1.1\n"), std::string::npos);
  // Each of these lines has 24 characters with its newline, so the last 48 are two lines. The
  // format rounds 2.9999993 to 3.
  EXPECT_EQ(out.substr(out.size() - 48), "LOD multiplier set to 3\nLOD multiplier set to 3\n");

  v.lodMultiplier = 1.0f;
  for (int i = 0; i < 6; ++i) handleKey(port, KeyInput{i % 2 ? '-' : int(KeyInput::kMinusPad), false});
  // Six steps down from 1 end just under 0.4, so the check against 0.4 stops the next press.
  EXPECT_EQ(v.lodMultiplier, 0.39999992f);
  testing::internal::CaptureStdout();
  handleKey(port, KeyInput{'-', false});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "LOD multiplier set to 0.4\n");
  EXPECT_EQ(v.lodMultiplier, 0.39999992f);

  const int refreshes = port.refreshes;
  for (int code : {int('C'), int('1'), int('D'), int('='), 0})
    EXPECT_FALSE(handleKey(port, KeyInput{code, false})) << code;
  // Keys that are not handled must leave the view alone as well as return false.
  EXPECT_EQ(port.refreshes, refreshes);
}

}  // namespace
