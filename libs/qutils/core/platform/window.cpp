// Top-level windows on Xlib.
#include "core/platform/window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace QUtils::platform {

// The windows made on a connection keep a plain pointer to it and reach the display, visual and
// font through it, so it must outlive them.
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
  Cursor cursor = 0;
  // The last size known here: set at creation and changed when classify takes a ConfigureNotify
  // with another size, not by a resize request.
  int width = 0;
  int height = 0;
};

struct WakeUp {
  int fd = -1;
};

namespace {

// Xlib's default handler ends the process on any protocol error; a failed request here only
// leaves a window unpainted.
int ignoreError(Display*, XErrorEvent*) { return 0; }

// Scales a component of 0 to 255 to the width of the mask, rounding to nearest, and shifts it into
// place. For 128 and mask 0xF800 the shift is 11 and top is 31, so (3968 + 127) / 255 gives 16 and
// the result is 0x8000. A zero mask must leave early, since the shift loop would never meet a set
// bit.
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
  // XColor takes 16-bit components; the factor 257 maps 0 to 0 and 255 to 65535, so both ends of
  // the range are exact.
  entry.red = static_cast<unsigned short>(red * 257);
  entry.green = static_cast<unsigned short>(green * 257);
  entry.blue = static_cast<unsigned short>(blue * 257);
  entry.flags = DoRed | DoGreen | DoBlue;
  // When the colormap yields no entry, black stays black and any other colour becomes white, which
  // keeps black apart from the rest.
  if (XAllocColor(connection->display, connection->colormap, &entry) == 0)
    return colour == 0 ? BlackPixel(connection->display, connection->screen)
                       : WhitePixel(connection->display, connection->screen);
  return entry.pixel;
}

// Predicate for XCheckIfEvent, which forbids Xlib calls inside it; events it rejects stay queued
// for their own windows.
Bool isForWindow(Display*, XEvent* event, XPointer window) {
  return event->xany.window == *reinterpret_cast<Window*>(window) ? True : False;
}

int textLength(const char* text) { return text == nullptr ? 0 : static_cast<int>(std::strlen(text)); }

// Besides naming the event, this updates the cached size that nativeWindowSize reports.
WindowEvent classify(NativeWindow* window, const XEvent& event) {
  switch (event.type) {
    case Expose:
      // One exposure can arrive as several events whose count falls to 0; reporting the last one
      // gives a single repaint. Counts 2, 1, 0 answer other, other, expose.
      return event.xexpose.count == 0 ? WindowEvent::expose : WindowEvent::other;
    case ConfigureNotify:
      // Moving a window also sends ConfigureNotify; with the size unchanged there is nothing to
      // lay out again.
      if (event.xconfigure.width == window->width && event.xconfigure.height == window->height)
        return WindowEvent::other;
      window->width = event.xconfigure.width;
      window->height = event.xconfigure.height;
      return WindowEvent::resize;
    case ClientMessage:
      return static_cast<Atom>(event.xclient.data.l[0]) == window->connection->deleteWindow ? WindowEvent::close
                                                                                              : WindowEvent::other;
    case DestroyNotify:
      return event.xdestroywindow.window == window->id ? WindowEvent::destroyed : WindowEvent::other;
    default:
      return WindowEvent::other;
  }
}

void setTitleProperties(Display* display, Window id, const char* title) {
  const char* text = title != nullptr ? title : "";
  XStoreName(display, id, text);
  const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, id, netName, utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(text),
                  textLength(text));
}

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

namespace {

// Cardinal n of the root window's property; false when it has fewer.
bool rootCardinal(Display* display, const char* name, long n, long& value) {
  // True looks up an existing atom without making one: if the name was never interned, no window
  // manager has set the property.
  const Atom property = XInternAtom(display, name, True);
  if (property == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const int got = XGetWindowProperty(display, DefaultRootWindow(display), property, n, 1, False, XA_CARDINAL,
                                     &type, &format, &count, &after, &data);
  const bool ok = got == Success && type == XA_CARDINAL && format == 32 && count == 1 && data != nullptr;
  // Xlib hands back format 32 items as an array of long, even where long has 64 bits, so the cast
  // must not be to a 32-bit type.
  if (ok) value = reinterpret_cast<long*>(data)[0];
  if (data != nullptr) XFree(data);
  return ok;
}

}  // namespace

bool nativeWorkArea(WindowConnection* connection, int& left, int& top, int& width, int& height) {
  if (connection == nullptr) return false;
  Display* display = connection->display;
  const int screenWidth = DisplayWidth(display, connection->screen);
  const int screenHeight = DisplayHeight(display, connection->screen);
  // The whole screen is the answer from here on; the later returns leave it as it is unless a
  // full, plausible work area was read.
  left = top = 0;
  width = screenWidth;
  height = screenHeight;
  long desktop = 0;
  if (!rootCardinal(display, "_NET_CURRENT_DESKTOP", 0, desktop) || desktop < 0) desktop = 0;
  long area[4];
  // The property holds left, top, width and height per desktop, one desktop after another: desktop
  // 2 is read from cardinals 8 to 11. They go to a local array so that a failure halfway leaves
  // the outputs untouched.
  for (long i = 0; i < 4; ++i)
    if (!rootCardinal(display, "_NET_WORKAREA", 4 * desktop + i, area[i])) return true;
  // Only an area inside the screen is taken.
  if (area[0] < 0 || area[1] < 0 || area[2] <= 0 || area[3] <= 0 || area[0] + area[2] > screenWidth ||
      area[1] + area[3] > screenHeight)
    return true;
  left = static_cast<int>(area[0]);
  top = static_cast<int>(area[1]);
  width = static_cast<int>(area[2]);
  height = static_cast<int>(area[3]);
  return true;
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
  // Without a background the server leaves exposed areas alone instead of clearing them, which
  // avoids a flash before the repaint.
  attributes.background_pixmap = None;
  attributes.event_mask = ExposureMask | StructureNotifyMask;
  const Window id = XCreateWindow(display, RootWindow(display, connection->screen), 0, 0,
                                  static_cast<unsigned>(width), static_cast<unsigned>(height), 0, CopyFromParent,
                                  InputOutput, CopyFromParent, CWBackPixmap | CWEventMask, &attributes);
  if (id == 0) return nullptr;
  setTitleProperties(display, id, title);
  // Signing up for WM_DELETE_WINDOW makes the window manager send a message on close, which
  // classify answers with close; otherwise it would typically cut the client's connection.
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
  if (window->cursor != 0) XFreeCursor(display, window->cursor);
  // After an outside destroy this fails with BadWindow, which the error handler ignores.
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
  setTitleProperties(window->connection->display, window->id, title);
  XFlush(window->connection->display);
}

void nativeWindowSize(NativeWindow* window, int& width, int& height) {
  width = window != nullptr ? window->width : 0;
  height = window != nullptr ? window->height : 0;
}

// Takes the first queued event that isForWindow accepts, after Xlib has read in what the
// connection has ready. Events for other windows keep their place, unlike in
// waitNativeWindowEvent, which removes whatever is first.
WindowEvent takeNativeWindowEvent(NativeWindow* window) {
  if (window == nullptr) return WindowEvent::none;
  XEvent event;
  if (!XCheckIfEvent(window->connection->display, &event, isForWindow, reinterpret_cast<XPointer>(&window->id)))
    return WindowEvent::none;
  return classify(window, event);
}

// The request stays in Xlib's buffer until something flushes, so a whole frame can be painted and
// then sent with one flushNativeWindow. The early return also keeps the differences positive, as
// the unsigned casts need.
void fillNativeRect(NativeWindow* window, int left, int top, int right, int bottom, uint32_t colour) {
  if (window == nullptr || right <= left || bottom <= top) return;
  Display* display = window->connection->display;
  XSetForeground(display, window->gc, pixelOf(window->connection, colour));
  XFillRectangle(display, window->id, window->gc, left, top, static_cast<unsigned>(right - left),
                 static_cast<unsigned>(bottom - top));
}

// Works from the metrics loaded with the font, so it costs no exchange with the server. Ascent and
// descent are those of the font, not of the given letters, so lines of text share one height.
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

void setNativeWindowFixedSize(NativeWindow* window, int width, int height) {
  if (window == nullptr || width <= 0 || height <= 0) return;
  Display* display = window->connection->display;
  XSizeHints* hints = XAllocSizeHints();
  if (hints != nullptr) {
    // Equal minimum and maximum leave the window manager no other size to offer. The hints go
    // first so that the resize is not held against limits from an earlier call.
    hints->flags = PMinSize | PMaxSize;
    hints->min_width = hints->max_width = width;
    hints->min_height = hints->max_height = height;
    XSetWMNormalHints(display, window->id, hints);
    XFree(hints);
  }
  XResizeWindow(display, window->id, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFlush(display);
}

void setNativeWindowArrowCursor(NativeWindow* window) {
  if (window == nullptr) return;
  Display* display = window->connection->display;
  // Made on the first call and reused; destroyNativeWindow frees it.
  if (window->cursor == 0) window->cursor = XCreateFontCursor(display, XC_left_ptr);
  if (window->cursor != 0) XDefineCursor(display, window->id, window->cursor);
}

void putNativeImage(NativeWindow* window, const uint32_t* pixels, int width, int height) {
  if (window == nullptr || pixels == nullptr || width <= 0 || height <= 0) return;
  WindowConnection* connection = window->connection;
  Display* display = connection->display;
  Visual* visual = connection->visual;
  const int depth = DefaultDepth(display, connection->screen);
  XImage* image = XCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                               static_cast<unsigned>(width), static_cast<unsigned>(height), 32, 0);
  if (image == nullptr) return;
  // The caller's words can be sent without conversion when the visual's pixels have the same
  // 0xRRGGBB layout in 32 bits.
  const bool direct = connection->trueColour && image->bits_per_pixel == 32 && visual->red_mask == 0xFF0000 &&
                      visual->green_mask == 0xFF00 && visual->blue_mask == 0xFF;
  if (direct) {
    // The words as they lie in memory; Xlib swaps them when the server's order differs.
    image->data = reinterpret_cast<char*>(const_cast<uint32_t*>(pixels));
    image->byte_order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? LSBFirst : MSBFirst;
    image->bytes_per_line = width * 4;
    // Refreshes the image's internal functions after its fields were changed by hand.
    XInitImage(image);
  } else {
    // XCreateImage has worked out bytes_per_line with the padding to 32 bits. The buffer comes
    // from malloc because XDestroyImage releases it with free.
    image->data = static_cast<char*>(std::malloc(static_cast<size_t>(image->bytes_per_line) * height));
    if (image->data == nullptr) {
      XDestroyImage(image);
      return;
    }
    // Runs of one colour are converted once, which matters where pixelOf has to ask the server
    // through XAllocColor. The start value pairs colour 0 with its pixel, so a first black pixel
    // is already right.
    uint32_t lastColour = 0;
    unsigned long lastPixel = pixelOf(connection, 0);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const uint32_t colour = pixels[static_cast<size_t>(y) * width + x] & 0xFFFFFF;
        if (colour != lastColour) {
          lastColour = colour;
          lastPixel = pixelOf(connection, colour);
        }
        XPutPixel(image, x, y, lastPixel);
      }
  }
  XPutImage(display, window->id, window->gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  // XDestroyImage frees data, and in the direct case that is the caller's memory.
  if (direct) image->data = nullptr;
  XDestroyImage(image);
  XFlush(display);
}

WakeUp* createWakeUp() {
  // Non-blocking, so neither a signal nor the read in the wait can stall a thread; close-on-exec
  // keeps the descriptor out of started programs.
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return nullptr;
  auto* wake = new WakeUp;
  wake->fd = fd;
  return wake;
}

void destroyWakeUp(WakeUp* wake) {
  if (wake == nullptr) return;
  close(wake->fd);
  delete wake;
}

void signalWakeUp(WakeUp* wake) {
  if (wake == nullptr) return;
  const uint64_t one = 1;
  // Fails only when the counter is full, which still wakes the waiter.
  ssize_t written;
  do written = write(wake->fd, &one, sizeof one);
  while (written < 0 && errno == EINTR);
}

// Queued X events go before a wake: as long as XPending finds some, poll is not reached and the
// signal stays in the counter. XPending also sends buffered output, so paint requests do not sit
// unsent during the wait.
WindowEvent waitNativeWindowEvent(NativeWindow* window, WakeUp* wake, int timeoutMs) {
  if (window == nullptr) return WindowEvent::none;
  Display* display = window->connection->display;
  for (;;) {
    // Reads what the socket holds into Xlib's queue; poll would miss events already queued.
    if (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      return event.xany.window == window->id ? classify(window, event) : WindowEvent::other;
    }
    // poll skips a negative descriptor, so a null wake needs no case of its own.
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake != nullptr ? wake->fd : -1, POLLIN, 0}};
    const int ready = poll(fds, 2, timeoutMs < 0 ? -1 : timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return WindowEvent::none;
    }
    if (ready == 0) return WindowEvent::none;
    if (fds[1].revents & POLLIN) {
      // One read returns the count and resets it to zero, so three signals before it give a single
      // wake.
      uint64_t count;
      while (read(wake->fd, &count, sizeof count) < 0 && errno == EINTR) {
      }
      return WindowEvent::wake;
    }
    // The server went away: nothing is left to paint into.
    if ((fds[0].revents & (POLLHUP | POLLERR)) != 0 && (fds[0].revents & POLLIN) == 0) return WindowEvent::destroyed;
  }
}

}  // namespace QUtils::platform
