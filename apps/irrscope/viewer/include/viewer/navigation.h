// The view's mouse and keys: a stack of mouse states (rotate, pan, dolly, selection rectangle,
// paint), the camera moves with the cursor warped at the screen edges, the wheel and the keys.
// The window is reached through a small port, so the state machine runs without one.
#pragma once

#include <cstdint>

class NavigationPort {
 public:
  virtual ~NavigationPort() = default;
  virtual void captureMouse() = 0;
  virtual void releaseMouse() = 0;
  virtual void takeFocus() = 0;
  // Repaints the whole view at the next paint.
  virtual void refresh() = 0;
  // Screen position of the view's top-left corner.
  virtual void clientOrigin(int& left, int& top) = 0;
  virtual void screenSize(int& width, int& height) = 0;
  virtual void warpPointer(int screenX, int screenY) = 0;
  // A menu command to the main window, processed at once.
  virtual void processCommand(int id) = 0;
  virtual void selectRegion(int x0, int y0, int x1, int y1) = 0;
  virtual void drawRubberBand(int x0, int y0, int x1, int y1) = 0;
  // OpenGL: the picture on the screen into the back buffer, for the rubber band to restore.
  virtual void saveScreenPicture() = 0;
};

enum MouseState : std::int32_t { kIdle, kRotate, kPan, kDolly, kRectangle, kPaint };

class MouseStateStack {
 public:
  static constexpr int kEntries = 100;
  struct Entry {
    std::int32_t state;
    bool capture;
    NavigationPort* window;
    std::int32_t x;
    std::int32_t y;
  };

  void init(NavigationPort* canvas);
  // A push onto a full stack is ignored.
  void push(std::int32_t state, bool capture, int x, int y);
  void pop();
  std::int32_t top() const { return entries[depth].state; }
  Entry& topEntry() { return entries[depth]; }

  NavigationPort* window = nullptr;
  Entry entries[kEntries] = {};
  std::int32_t depth = 0;
};

extern MouseStateStack mouseStates;

struct MouseInput {
  enum Kind { kOther, kLeftDown, kLeftUp, kMiddleDown, kMiddleUp, kRightDown, kRightUp, kMotion };
  Kind kind = kOther;
  int x = 0;
  int y = 0;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  int wheelRotation = 0;
  int wheelDelta = 120;
};

struct KeyInput {
  enum : int { kPlusPad = -1, kMinusPad = -2, kUp = -3, kDown = -4 };
  int code = 0;  // the key's character code, or one of the above
  bool shift = false;
};

// Runs one mouse event through the state machine of mouseStates.
void handleMouse(NavigationPort& port, const MouseInput& event);
void handleMouseCaptureLost();
// False when the key is none of the view's (the event goes on to the menus).
bool handleKey(NavigationPort& port, const KeyInput& key);

// Camera moves from the top entry's position to x, y; then the cursor warp.
void rotateView(NavigationPort& port, int x, int y);
void panView(NavigationPort& port, int x, int y);
void dollyView(NavigationPort& port, int x, int y);
void wrapCursor(NavigationPort& port, int x, int y);
