// Top-level windows over Xlib for the progress and preview windows: a connection to the display
// named by DISPLAY, plain windows painted with filled rectangles and the core font "fixed", and
// a non-blocking take of the events queued for one window. Only the thread that opened a
// connection may use it and its windows.
#pragma once

#include <cstdint>

namespace QUtils::platform {

struct WindowConnection;
struct NativeWindow;

// Opens the display named by DISPLAY; null when it is unset or cannot be reached.
WindowConnection* openWindowConnection();
// Closes the connection; every window made on it must be destroyed first. Null does nothing.
void closeWindowConnection(WindowConnection* connection);

// The part of the screen that windows may take, in root coordinates: the window manager's work
// area of the current desktop (without panels), else the whole screen. False without a connection.
bool nativeWorkArea(WindowConnection* connection, int& left, int& top, int& width, int& height);

// A top-level window with the title and a client area of width x height, not yet shown.
// Null when it cannot be made.
NativeWindow* createNativeWindow(WindowConnection* connection, const char* title, int width, int height);
void destroyNativeWindow(NativeWindow* window);

void showNativeWindow(NativeWindow* window, bool visible);
void setNativeWindowTitle(NativeWindow* window, const char* title);
// The client area's size as the last configure event or the creation left it.
void nativeWindowSize(NativeWindow* window, int& width, int& height);

// close: the window manager's WM_DELETE_WINDOW; destroyed: the window is gone (no more painting);
// wake: a WakeUp was signalled.
enum class WindowEvent { none, expose, resize, close, destroyed, wake, other };
// Removes the next event queued for this window and answers its kind; none when there is none.
// Never waits.
WindowEvent takeNativeWindowEvent(NativeWindow* window);

// Paints with colours given as 0xRRGGBB. A rectangle includes left and top, excludes right and
// bottom; an empty one paints nothing.
void fillNativeRect(NativeWindow* window, int left, int top, int right, int bottom, uint32_t colour);

struct TextExtent {
  int width = 0;
  int ascent = 0;
  int descent = 0;
};
// Extent of the text in the window's font; zero when the font could not be loaded.
TextExtent measureNativeText(NativeWindow* window, const char* text);
// Draws the text with its baseline at y, leaving the background as it is.
void drawNativeText(NativeWindow* window, int x, int baseline, const char* text, uint32_t colour);

// Sends what is buffered to the display.
void flushNativeWindow(NativeWindow* window);

// Resizes the client area to width x height and keeps the user from changing it (minimum and
// maximum size hints). Does not raise or map the window.
void setNativeWindowFixedSize(NativeWindow* window, int width, int height);
// The standard arrow cursor over the window.
void setNativeWindowArrowCursor(NativeWindow* window);
// Draws width x height pixels, 0x00RRGGBB words in rows top to bottom, at the client area's top
// left corner.
void putNativeImage(NativeWindow* window, const uint32_t* pixels, int width, int height);

// Wakes a thread waiting in waitNativeWindowEvent from any other thread (an eventfd); signals
// that arrive before the wait are kept and answered as one.
struct WakeUp;
WakeUp* createWakeUp();  // null when it cannot be made
void destroyWakeUp(WakeUp* wake);
void signalWakeUp(WakeUp* wake);

// Waits up to timeoutMs (negative: without limit) for the next event of the window's connection
// or a signal of wake (null: none). Events of other windows answer other.
WindowEvent waitNativeWindowEvent(NativeWindow* window, WakeUp* wake, int timeoutMs);

}  // namespace QUtils::platform
