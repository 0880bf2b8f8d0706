/*
 * Turns mouse, wheel and key input into camera moves, selections and display settings. handleMouse
 * reads the state on top of the shared mouseStates stack, hands the event to the press, release or
 * motion helper, and then lets the wheel code look at it. Presses push an entry and releases pop
 * it; the entry also keeps the last pointer position, from which the next drag step is measured.
 * The results go into the global viewerState, and the window is reached only through a
 * NavigationPort. The stack needs init with that port first, since a push without one captures
 * nothing.
 */
#include "viewer/navigation.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "viewer/canvas.h"
#include "viewer/mainwindow.h"
#include "viewer/rotation.h"
#include "viewer/viewerstate.h"

MouseStateStack mouseStates;

// Entry 0 is the idle state at the bottom. It holds no capture and no window, and pop never goes
// below it. A null canvas is allowed.
void MouseStateStack::init(NavigationPort* canvas) {
  window = canvas;
  depth = 0;
  entries[0] = Entry{kIdle, false, nullptr, 0, 0};
}

void MouseStateStack::push(std::int32_t state, bool capture, int x, int y) {
  // On a full stack the press is dropped whole: the top stays as it was, and neither capture nor
  // focus is asked for.
  if (depth >= kEntries - 1) return;
  ++depth;
  entries[depth] = Entry{state, capture, window, x, y};
  if (!window) return;
  if (capture) window->captureMouse();
  window->takeFocus();
}

void MouseStateStack::pop() {
  // The old entry gives the mouse up before the one below takes it again. When a rotation over a
  // dolly ends, depth goes from 2 to 1 and the dolly still holds the capture.
  if (entries[depth].capture && entries[depth].window) entries[depth].window->releaseMouse();
  if (depth > 0) --depth;
  if (entries[depth].capture && entries[depth].window) entries[depth].window->captureMouse();
}

namespace {

float length3(const float a[3]) { return std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]); }

// The length is divided by, so the vector must not be zero.
void normalise(float a[3]) {
  const float l = length3(a);
  for (int k = 0; k < 3; ++k) a[k] /= l;
}

// out must not be a or b, because its elements are written while the inputs are still being read.
void cross(const float a[3], const float b[3], float out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

QUtils::Quat multiply(const QUtils::Quat& a, const QUtils::Quat& b) {
  return QUtils::Quat{a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + b.w * a.x + a.y * b.z - a.z * b.y,
                      a.w * b.y + b.w * a.y + a.z * b.x - a.x * b.z, a.w * b.z + b.w * a.z + a.x * b.y - a.y * b.x};
}

QUtils::Quat unit(const QUtils::Quat& q) {
  const float l = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  return QUtils::Quat{q.w / l, q.x / l, q.y / l, q.z / l};
}

// The rotation about the unit axis a by degrees.
QUtils::Quat axisRotation(const float a[3], float degrees) {
  // A quaternion holds half the angle: 90 degrees gives a w of cos 45, about 0.707.
  const float half = degrees * 3.14159265f / 180.0f / 2.0f;
  const float s = std::sin(half);
  return QUtils::Quat{std::cos(half), a[0] * s, a[1] * s, a[2] * s};
}

// The brush radius kept within half the smaller rasterizer side less one pixel, never negative.
void boundBrushRadius(std::int64_t radius) {
  ViewerState& v = viewerState;
  const int w = v.rasterizer ? v.rasterizer->width : 0, h = v.rasterizer ? v.rasterizer->height : 0;
  // For 800 x 600 the bound is 600 / 2 - 1 = 299. With a side of 1, or no rasterizer, it would be
  // -1 and becomes 0.
  const std::int64_t bound = std::max(std::min(w, h) / 2 - 1, 0);
  if (radius > bound)
    radius = bound;
  else if (radius < 1)
    radius = 0;
  v.brushRadius = static_cast<std::int32_t>(radius);
}

void brushSelect(NavigationPort& port, int x, int y) {
  const int r = viewerState.brushRadius;
  port.selectRegion(x - r, y - r, x + r, y + r);
}

void leftPress(NavigationPort& port, const MouseInput& e) {
  ViewerState& v = viewerState;
  // Alt wins over both Ctrl and the Activate Selection setting, so the view can be moved while
  // selecting is on.
  const bool selecting = (e.ctrl || v.activateSelection) && !e.alt;
  if (!selecting) {
    mouseStates.push(e.shift ? kPan : kRotate, true, e.x, e.y);
    return;
  }
  // A plain press starts a new selection; with Shift or the brush the old one is kept and added
  // to.
  if (!e.shift && !v.paintSelection) {
    v.selection.clearAll();
    v.selectionChanged = false;
  }
  // The anchor is the rectangle's fixed corner until the release. While painting it is the last
  // brush position.
  v.selectionAnchor[0] = e.x;
  v.selectionAnchor[1] = e.y;
  if (v.useOpenGL) port.saveScreenPicture();
  if (v.paintSelection) {
    brushSelect(port, e.x, e.y);
    mouseStates.push(kPaint, true, e.x, e.y);
  } else {
    mouseStates.push(kRectangle, true, e.x, e.y);
  }
}

void leftRelease(NavigationPort& port, const MouseInput& e, std::int32_t s) {
  ViewerState& v = viewerState;
  if (s == kRectangle) {
    int x0 = v.selectionAnchor[0], y0 = v.selectionAnchor[1], x1 = e.x, y1 = e.y;
    if (x0 > x1) std::swap(x0, x1);
    if (y0 > y1) std::swap(y0, y1);
    const int r = v.brushRadius;
    // Each axis grows by itself, so a click becomes a square: (50, 60) with radius 2 gives 48..52
    // by 58..62.
    if (x0 == x1) x0 -= r, x1 += r;
    if (y0 == y1) y0 -= r, y1 += r;
    port.selectRegion(x0, y0, x1, y1);
    mouseStates.pop();
    // The software band's width is a difference of ordered corners and so at least 0; -1 cannot be
    // a real band. It is set before the refresh so that the redraw does not find the old one.
    v.rubberBand[2] = -1;
    if (!v.useOpenGL) port.refresh();
  } else if (s == kRotate || s == kPan || s == kPaint) {
    mouseStates.pop();
  }
}

void motion(NavigationPort& port, const MouseInput& e, std::int32_t s) {
  ViewerState& v = viewerState;
  switch (s) {
    case kRotate: rotateView(port, e.x, e.y); port.refresh(); break;
    case kPan: panView(port, e.x, e.y); port.refresh(); break;
    case kDolly: dollyView(port, e.x, e.y); port.refresh(); break;
    case kRectangle: port.drawRubberBand(v.selectionAnchor[0], v.selectionAnchor[1], e.x, e.y); break;
    case kPaint:
      // An event at the same place would repeat the selection just made.
      if (e.x == v.selectionAnchor[0] && e.y == v.selectionAnchor[1]) break;
      v.selectionAnchor[0] = e.x;
      v.selectionAnchor[1] = e.y;
      brushSelect(port, e.x, e.y);
      if (!v.useOpenGL) port.refresh();
      break;
    default: break;
  }
}

void wheel(NavigationPort& port, const MouseInput& e) {
  ViewerState& v = viewerState;
  const int w = e.wheelRotation;
  if (w == 0) return;
  // The division drops part notches: 60 of 120 gives 0. A delta of 0 is kept out of it.
  const int n = e.wheelDelta > 0 ? w / e.wheelDelta : 0;
  if (e.alt) {
    if (n == 0) return;
    // Each notch down multiplies by 0.8 and each notch up divides by it, so two down give 0.64 and
    // two up undo them.
    const double factor = std::pow(0.8, double(std::abs(n)));
    v.selectionDepth = clampSelectionDepth(w < 0 ? double(v.selectionDepth) * factor : double(v.selectionDepth) / factor);
    port.processCommand(kIdDepthLabel);
  } else {
    // The sum is made in 64 bits so that a huge rotation is bounded rather than overflowing.
    boundBrushRadius(std::int64_t(v.brushRadius) + n);
    port.processCommand(kIdRadiusLabel);
  }
}

}  // namespace

void handleMouse(NavigationPort& port, const MouseInput& e) {
  // Read before the switch, so a release is judged by the state it ends and not by the one below
  // it.
  const std::int32_t s = mouseStates.top();
  switch (e.kind) {
    case MouseInput::kLeftDown: leftPress(port, e); break;
    case MouseInput::kLeftUp: leftRelease(port, e, s); break;
    case MouseInput::kMiddleDown:
      // Middle and right drags start only from idle, while a left press is stacked on whatever is
      // running.
      if (s == kIdle) mouseStates.push(kPan, true, e.x, e.y);
      break;
    case MouseInput::kMiddleUp:
      if (s == kPan) mouseStates.pop();
      break;
    case MouseInput::kRightDown:
      if (s == kIdle) mouseStates.push(kDolly, true, e.x, e.y);
      break;
    case MouseInput::kRightUp:
      if (s == kDolly) mouseStates.pop();
      break;
    case MouseInput::kMotion: motion(port, e, s); break;
    default: break;
  }
  // Runs for every kind of event, and returns at once when the rotation is 0.
  wheel(port, e);
}

void handleMouseCaptureLost() { mouseStates.pop(); }

bool handleKey(NavigationPort& port, const KeyInput& key) {
  ViewerState& v = viewerState;
  if (key.code == 'B') {
    v.brightness = key.shift ? v.brightness / 1.125f : v.brightness * 1.125f;
    port.refresh();
    std::printf("Brightness set to %g\n", double(v.brightness));
  } else if (key.code == KeyInput::kPlusPad || key.code == '+') {
    // The test sits a step below the limit because repeated additions of 0.1 are not exact: twenty
    // steps from 1 reach 2.9999993, and then it stops.
    if (v.lodMultiplier < 2.9f) v.lodMultiplier += 0.1f;
    port.refresh();
    std::printf("LOD multiplier set to %g\n", double(v.lodMultiplier));
  } else if (key.code == KeyInput::kMinusPad || key.code == '-') {
    if (v.lodMultiplier > 0.4f) v.lodMultiplier -= 0.1f;
    port.refresh();
    std::printf("LOD multiplier set to %g\n", double(v.lodMultiplier));
  } else if (key.code == KeyInput::kUp || key.code == KeyInput::kDown) {
    // The views' far distance: moves keep their rate however far the camera went.
    const float far = v.viewFar > 0.0f ? v.viewFar : v.rasterizer ? v.rasterizer->farDistance : 0.0f;
    // A far distance of 13.86 gives steps of 0.139, or 1.39 with Shift.
    float step = key.shift ? far / 10.0f : far / 100.0f;
    if (key.code == KeyInput::kDown) step = -step;
    // Eye and target move together, so the viewing direction and the distance between them stay
    // the same.
    for (int k = 0; k < 3; ++k) {
      v.eye[k] += v.camera.forward[k] * step;
      v.target[k] += v.camera.forward[k] * step;
    }
    aimCamera();
    port.refresh();
  } else {
    // A false result lets the canvas pass the key on, and skips the flush because nothing was
    // printed.
    return false;
  }
  std::fflush(stdout);
  return true;
}

void wrapCursor(NavigationPort& port, int x, int y) {
  // The event's position becomes the start of the next difference, so callers must have used the
  // old one first.
  MouseStateStack::Entry& top = mouseStates.topEntry();
  top.x = x;
  top.y = y;
  int left = 0, topEdge = 0, w = 0, h = 0;
  port.clientOrigin(left, topEdge);
  port.screenSize(w, h);
  const int sx = left + x, sy = topEdge + y;
  if (sx > w - 5) {
    port.warpPointer(5, sy);
    // The stored position shifts with the pointer, so the jump is not taken for a drag. With w =
    // 1280 and the canvas at 400, x = 876 is screen 1276 and becomes -399.
    top.x -= w - 5;
  }
  if (sy > h - 5) {
    port.warpPointer(sx, 5);
    top.y -= h - 5;
  }
  if (sx < 5) {
    port.warpPointer(w - 5, sy);
    top.x += w - 5;
  }
  if (sy < 5) {
    port.warpPointer(sx, h - 5);
    top.y += h - 5;
  }
}

void dollyView(NavigationPort& port, int x, int y) {
  ViewerState& v = viewerState;
  const int d = mouseStates.topEntry().y - y;
  float f = std::pow(0.99f, float(std::abs(d)));
  // Down uses the reciprocal, so 10 pixels up (0.904 of the distance) and 10 down cancel out.
  if (d < 0) f = 1.0f / f;
  float eye[3];
  for (int k = 0; k < 3; ++k) eye[k] = v.target[k] + (v.eye[k] - v.target[k]) * f;
  const float offset[3] = {eye[0] - v.target[0], eye[1] - v.target[1], eye[2] - v.target[2]};
  // A distance of 0 or infinity would leave no way back.
  const float dist = length3(offset);
  // After about a million pixels the power underflows to 0 and its reciprocal is infinite. Such a
  // move is dropped, but the pointer position is still taken over below.
  if (dist > 0.0f && std::isfinite(dist) && std::isfinite(f) && f > 0.0f) {
    for (int k = 0; k < 3; ++k) v.eye[k] = eye[k];
    aimCamera();
  }
  wrapCursor(port, x, y);
}

void panView(NavigationPort& port, int x, int y) {
  ViewerState& v = viewerState;
  float b[3] = {v.eye[0] - v.target[0], v.eye[1] - v.target[1], v.eye[2] - v.target[2]};
  // Taken before b is made a unit vector, since the pan is scaled by it. Eye and target must
  // differ.
  const float dist = length3(b);
  normalise(b);
  auto along = [&](float sign) {
    for (int k = 0; k < 3; ++k)
      if (!(std::fabs(b[k] - sign * v.up[k]) < 1e-8f)) return false;
    return true;
  };
  float r[3], u[3];
  // Looking straight along up would make the cross product zero, so the x axis stands in for it.
  if (along(1.0f) || along(-1.0f)) {
    const float xAxis[3] = {1.0f, 0.0f, 0.0f};
    cross(b, xAxis, r);
  } else {
    cross(b, v.up, r);
  }
  normalise(r);
  cross(b, r, u);
  normalise(u);
  const MouseStateStack::Entry& top = mouseStates.topEntry();
  // 100 pixels at distance 10 move the view by 100 x 10 x 0.002 = 2 units.
  const float sx = float(x - top.x) * dist * 0.002f;
  const float sy = -float(y - top.y) * dist * 0.002f;
  for (int k = 0; k < 3; ++k) {
    const float move = r[k] * sx + u[k] * sy;
    v.eye[k] += move;
    v.target[k] += move;
  }
  aimCamera();
  wrapCursor(port, x, y);
}

void rotateView(NavigationPort& port, int x, int y) {
  ViewerState& v = viewerState;
  QUtils::PinholeCamera& c = v.camera;
  const MouseStateStack::Entry& top = mouseStates.topEntry();
  const int dx = x - top.x, dy = y - top.y;
  QUtils::Quat q = QUtils::quatFromMatrix(QUtils::matrixFromRows(c.right, c.forward, c.up));
  if (dx != 0) {
    float axis[3] = {v.worldUp[0], v.worldUp[1], v.worldUp[2]};
    normalise(axis);
    // The turn about worldUp is multiplied on the right, so it acts in world axes. The tilt below
    // goes on the left and acts about the camera's own x axis.
    q = unit(multiply(q, axisRotation(axis, float(dx) * 0.25f)));
  }
  if (dy != 0) {
    const float xAxis[3] = {1.0f, 0.0f, 0.0f};
    q = unit(multiply(axisRotation(xAxis, float(dy) * 0.25f), q));
  }
  const QUtils::Matrix3 m = QUtils::matrixFromQuat(q);
  const float t[3] = {v.target[0] - v.eye[0], v.target[1] - v.eye[1], v.target[2] - v.eye[2]};
  const float dist = length3(t);
  // These point into m, which must live until init has been called.
  const float* right = &m.m[0];
  const float* forward = &m.m[3];
  const float* up = &m.m[6];
  for (int k = 0; k < 3; ++k) {
    v.up[k] = up[k];
    // The target stays put and the eye is set back from it along the new forward axis, which keeps
    // the distance.
    v.eye[k] = v.target[k] - forward[k] * dist;
  }
  // The axes are the matrix's rows as they stand (no setView).
  c.init(v.eye, forward, up, right);
  wrapCursor(port, x, y);
}
