// Top-level windows on Xlib.
#include "core/platform/window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>

namespace QUtils::platform {

struct WindowConnection {
  Display* display = nullptr;
  int screen = 0;
  Visual* visual = nullptr;
  Colormap colormap = 0;
  bool trueColour = false;
  Atom deleteWindow = 0;
  XFontStruct* font = nullptr;
};

struct NativeWindow {
  WindowConnection* connection = nullptr;
  Window id = 0;
  GC gc = nullptr;
  int width = 0;
  int height = 0;
};

namespace {

// Xlib's default handler ends the process on any protocol error; a failed request here only
// leaves a window unpainted.
int ignoreError(Display*, XErrorEvent*) { return 0; }

unsigned long scaleToMask(uint32_t component, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long top = mask >> shift;
  return ((component * top + 127) / 255) << shift;
}

unsigned long pixelOf(WindowConnection* connection, uint32_t colour) {
  const uint32_t red = (colour >> 16) & 0xFF;
  const uint32_t green = (colour >> 8) & 0xFF;
  const uint32_t blue = colour & 0xFF;
  Visual* visual = connection->visual;
  if (connection->trueColour)
    return scaleToMask(red, visual->red_mask) | scaleToMask(green, visual->green_mask) |
           scaleToMask(blue, visual->blue_mask);
  XColor entry{};
  entry.red = static_cast<unsigned short>(red * 257);
  entry.green = static_cast<unsigned short>(green * 257);
  entry.blue = static_cast<unsigned short>(blue * 257);
  entry.flags = DoRed | DoGreen | DoBlue;
  if (XAllocColor(connection->display, connection->colormap, &entry) == 0)
    return colour == 0 ? BlackPixel(connection->display, connection->screen)
                       : WhitePixel(connection->display, connection->screen);
  return entry.pixel;
}

Bool isForWindow(Display*, XEvent* event, XPointer window) {
  return event->xany.window == *reinterpret_cast<Window*>(window) ? True : False;
}

int textLength(const char* text) { return text == nullptr ? 0 : static_cast<int>(std::strlen(text)); }

}  // namespace

WindowConnection* openWindowConnection() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == 0) return nullptr;
  XSetErrorHandler(ignoreError);
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return nullptr;
  auto* connection = new WindowConnection;
  connection->display = display;
  connection->screen = DefaultScreen(display);
  connection->visual = DefaultVisual(display, connection->screen);
  connection->colormap = DefaultColormap(display, connection->screen);
  const int kind = connection->visual->c_class;
  connection->trueColour = kind == TrueColor || kind == DirectColor;
  connection->deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
  connection->font = XLoadQueryFont(display, "fixed");
  return connection;
}

void closeWindowConnection(WindowConnection* connection) {
  if (connection == nullptr) return;
  if (connection->font != nullptr) XFreeFont(connection->display, connection->font);
  XCloseDisplay(connection->display);
  delete connection;
}

NativeWindow* createNativeWindow(WindowConnection* connection, const char* title, int width, int height) {
  if (connection == nullptr || width <= 0 || height <= 0) return nullptr;
  Display* display = connection->display;
  XSetWindowAttributes attributes{};
  attributes.background_pixmap = None;
  attributes.event_mask = ExposureMask | StructureNotifyMask;
  const Window id = XCreateWindow(display, RootWindow(display, connection->screen), 0, 0,
                                  static_cast<unsigned>(width), static_cast<unsigned>(height), 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWBackPixmap | CWEventMask, &attributes);
  if (id == 0) return nullptr;
  XStoreName(display, id, title != nullptr ? title : "");
  XSetWMProtocols(display, id, &connection->deleteWindow, 1);
  auto* window = new NativeWindow;
  window->connection = connection;
  window->id = id;
  window->gc = XCreateGC(display, id, 0, nullptr);
  if (connection->font != nullptr) XSetFont(display, window->gc, connection->font->fid);
  window->width = width;
  window->height = height;
  XFlush(display);
  return window;
}

void destroyNativeWindow(NativeWindow* window) {
  if (window == nullptr) return;
  Display* display = window->connection->display;
  XFreeGC(display, window->gc);
  XDestroyWindow(display, window->id);
  XFlush(display);
  delete window;
}

void showNativeWindow(NativeWindow* window, bool visible) {
  if (window == nullptr) return;
  Display* display = window->connection->display;
  if (visible)
    XMapWindow(display, window->id);
  else
    XUnmapWindow(display, window->id);
  XFlush(display);
}

void setNativeWindowTitle(NativeWindow* window, const char* title) {
  if (window == nullptr) return;
  XStoreName(window->connection->display, window->id, title != nullptr ? title : "");
  XFlush(window->connection->display);
}

void nativeWindowSize(NativeWindow* window, int& width, int& height) {
  width = window != nullptr ? window->width : 0;
  height = window != nullptr ? window->height : 0;
}

WindowEvent takeNativeWindowEvent(NativeWindow* window) {
  if (window == nullptr) return WindowEvent::none;
  XEvent event;
  if (!XCheckIfEvent(window->connection->display, &event, isForWindow, reinterpret_cast<XPointer>(&window->id)))
    return WindowEvent::none;
  switch (event.type) {
    case Expose:
      return event.xexpose.count == 0 ? WindowEvent::expose : WindowEvent::other;
    case ConfigureNotify:
      if (event.xconfigure.width == window->width && event.xconfigure.height == window->height)
        return WindowEvent::other;
      window->width = event.xconfigure.width;
      window->height = event.xconfigure.height;
      return WindowEvent::resize;
    case ClientMessage:
      return static_cast<Atom>(event.xclient.data.l[0]) == window->connection->deleteWindow ? WindowEvent::close
                                                                                              : WindowEvent::other;
    default:
      return WindowEvent::other;
  }
}

void fillNativeRect(NativeWindow* window, int left, int top, int right, int bottom, uint32_t colour) {
  if (window == nullptr || right <= left || bottom <= top) return;
  Display* display = window->connection->display;
  XSetForeground(display, window->gc, pixelOf(window->connection, colour));
  XFillRectangle(display, window->id, window->gc, left, top, static_cast<unsigned>(right - left),
                 static_cast<unsigned>(bottom - top));
}

TextExtent measureNativeText(NativeWindow* window, const char* text) {
  TextExtent extent;
  if (window == nullptr || window->connection->font == nullptr) return extent;
  XFontStruct* font = window->connection->font;
  extent.width = XTextWidth(font, text != nullptr ? text : "", textLength(text));
  extent.ascent = font->ascent;
  extent.descent = font->descent;
  return extent;
}

void drawNativeText(NativeWindow* window, int x, int baseline, const char* text, uint32_t colour) {
  if (window == nullptr || window->connection->font == nullptr || textLength(text) == 0) return;
  Display* display = window->connection->display;
  XSetForeground(display, window->gc, pixelOf(window->connection, colour));
  XDrawString(display, window->id, window->gc, x, baseline, text, textLength(text));
}

void flushNativeWindow(NativeWindow* window) {
  if (window != nullptr) XFlush(window->connection->display);
}

}  // namespace QUtils::platform
