/*
 * Creates OpenGL contexts through EGL or GLX and hides the choice behind GLSurfaceContext, whose
 * offscreen flag selects the branch in the calls that follow creation. Both creators take a
 * display opened once per process, pick a configuration, make the context current and only then
 * allocate the struct, so a non-null result is fully set up. A failing step releases what was made
 * before it. Destruction leaves the display open because other contexts may share it.
 */
#include "core/platform/gl/glcontext.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

#include <mutex>
#include <vector>

namespace QUtils::platform {

// Only the group of handles matching offscreen is filled; the other keeps its empty values. The X
// window belongs to the caller and outlives the struct.
struct GLSurfaceContext {
  bool offscreen = false;
  int width = 0;
  int height = 0;
  // offscreen
  EGLDisplay eglDisplay = EGL_NO_DISPLAY;
  EGLSurface eglSurface = EGL_NO_SURFACE;
  EGLContext eglContext = EGL_NO_CONTEXT;
  // window
  Display* display = nullptr;
  Window window = 0;
  GLXContext glxContext = nullptr;
};

namespace {

// The surfaceless display, initialised once and kept for the process (terminating it would take
// every other context of the process with it).
EGLDisplay surfacelessDisplay() {
  static EGLDisplay display = EGL_NO_DISPLAY;
  static std::once_flag once;
  // A failed first attempt is final: the lambda returns normally, so later calls skip it and keep
  // getting EGL_NO_DISPLAY.
  std::call_once(once, [] {
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getPlatformDisplay) return;
    EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (d == EGL_NO_DISPLAY) return;
    EGLint major = 0, minor = 0;
    if (eglInitialize(d, &major, &minor)) display = d;
  });
  return display;
}

// The X connection of every window context, opened once and kept: closing it would unload the
// driver while it still holds allocations of its own.
Display* windowDisplay() {
  static Display* display = nullptr;
  static std::once_flag once;
  std::call_once(once, [] { display = XOpenDisplay(nullptr); });
  return display;
}

const EGLint kPbufferConfig[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                 EGL_RED_SIZE,     8,               EGL_GREEN_SIZE,      8,
                                 EGL_BLUE_SIZE,    8,               EGL_ALPHA_SIZE,      8,
                                 EGL_DEPTH_SIZE,   24,              EGL_STENCIL_SIZE,    8,
                                 EGL_NONE};

// No alpha size is listed, so configurations without alpha bits pass too; the window's visual
// makes the final choice.
const int kWindowConfig[] = {GLX_X_RENDERABLE, True, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT,
                             GLX_DOUBLEBUFFER, True, GLX_RED_SIZE,      8,              GLX_GREEN_SIZE,  8,
                             GLX_BLUE_SIZE,    8,    GLX_DEPTH_SIZE,    24,             GLX_STENCIL_SIZE, 8,
                             None};

}  // namespace

GLSurfaceContext* createOffscreenGLContext(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  EGLDisplay display = surfacelessDisplay();
  if (display == EGL_NO_DISPLAY) return nullptr;
  EGLConfig config = nullptr;
  EGLint found = 0;
  // The call can succeed with no match, leaving found at 0, so both are tested.
  if (!eglChooseConfig(display, kPbufferConfig, &config, 1, &found) || found < 1) return nullptr;
  const EGLint size[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
  EGLSurface surface = eglCreatePbufferSurface(display, config, size);
  if (surface == EGL_NO_SURFACE) return nullptr;
  const EGLint profile[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
  EGLContext context = EGL_NO_CONTEXT;
  // The bound API is per-thread state that starts as OpenGL ES, so desktop OpenGL must be bound
  // before the context is created. A failed bind leaves context empty and ends in the cleanup
  // below.
  if (eglBindAPI(EGL_OPENGL_API)) context = eglCreateContext(display, config, EGL_NO_CONTEXT, profile);
  if (context == EGL_NO_CONTEXT || !eglMakeCurrent(display, surface, surface, context)) {
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    eglDestroySurface(display, surface);
    return nullptr;
  }
  auto* c = new GLSurfaceContext;
  c->offscreen = true;
  c->width = width;
  c->height = height;
  c->eglDisplay = display;
  c->eglSurface = surface;
  c->eglContext = context;
  return c;
}

GLSurfaceContext* createWindowGLContext(unsigned long window) {
  if (!window) return nullptr;
  Display* display = windowDisplay();
  if (!display) return nullptr;
  XWindowAttributes attributes;
  GLXContext context = nullptr;
  // When this fails, attributes stays unset, but context stays null too and the function returns
  // before reading the size.
  if (XGetWindowAttributes(display, window, &attributes)) {
    int count = 0;
    GLXFBConfig* configs = glXChooseFBConfig(display, XScreenNumberOfScreen(attributes.screen), kWindowConfig, &count);
    VisualID visual = XVisualIDFromVisual(attributes.visual);
    // A context whose configuration has another visual than the window cannot be made current on
    // it. With window visual 0x21 and configurations of 0x2b, 0x21 and 0x21, the first is skipped
    // and the second used; the third is tried only if creation on the second gave null.
    for (int i = 0; i < count && !context; ++i) {
      int id = 0;
      if (glXGetFBConfigAttrib(display, configs[i], GLX_VISUAL_ID, &id) == Success && VisualID(id) == visual)
        context = glXCreateNewContext(display, configs[i], GLX_RGBA_TYPE, nullptr, True);
    }
    if (configs) XFree(configs);
  }
  if (!context || !glXMakeCurrent(display, window, context)) {
    if (context) glXDestroyContext(display, context);
    return nullptr;
  }
  auto* c = new GLSurfaceContext;
  c->display = display;
  c->window = window;
  c->glxContext = context;
  c->width = attributes.width;
  c->height = attributes.height;
  return c;
}

void destroyGLContext(GLSurfaceContext* c) {
  if (!c) return;
  if (c->offscreen) {
    // Only the calling thread's binding can be undone here. EGL keeps a context that is current on
    // another thread alive until that thread releases it.
    if (eglGetCurrentContext() == c->eglContext)
      eglMakeCurrent(c->eglDisplay, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(c->eglDisplay, c->eglContext);
    eglDestroySurface(c->eglDisplay, c->eglSurface);
    // Lets the driver drop what the thread held for the context.
    if (eglGetCurrentContext() == EGL_NO_CONTEXT) eglReleaseThread();
  } else {
    if (glXGetCurrentContext() == c->glxContext) glXMakeCurrent(c->display, None, nullptr);
    glXDestroyContext(c->display, c->glxContext);
  }
  delete c;
}

void makeGLContextCurrent(GLSurfaceContext* c) {
  if (!c) return;
  if (c->offscreen)
    eglMakeCurrent(c->eglDisplay, c->eglSurface, c->eglSurface, c->eglContext);
  else
    glXMakeCurrent(c->display, c->window, c->glxContext);
}

void glContextSize(GLSurfaceContext* c, int& width, int& height) {
  width = height = 0;
  if (!c) return;
  // A window can be resized at any time, so its size is queried on each call; if the query fails,
  // the last known size is returned.
  if (!c->offscreen) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(c->display, c->window, &attributes)) {
      c->width = attributes.width;
      c->height = attributes.height;
    }
  }
  width = c->width;
  height = c->height;
}

void swapGLBuffers(GLSurfaceContext* c) {
  if (c && !c->offscreen) glXSwapBuffers(c->display, c->window);
}

bool isOffscreenGLContext(GLSurfaceContext* c) { return c && c->offscreen; }

int walkGLConfigs(bool offscreen) {
  if (offscreen) {
    EGLDisplay display = surfacelessDisplay();
    EGLint n = 0;
    if (display == EGL_NO_DISPLAY || !eglGetConfigs(display, nullptr, 0, &n) || n <= 0) return 0;
    std::vector<EGLConfig> configs(static_cast<size_t>(n));
    // This call rewrites n with the number of handles written, at most the vector's size, so the
    // loop stays within the filled part.
    if (!eglGetConfigs(display, configs.data(), n, &n)) return 0;
    const EGLint keys[] = {EGL_RED_SIZE, EGL_GREEN_SIZE, EGL_BLUE_SIZE, EGL_ALPHA_SIZE,
                           EGL_DEPTH_SIZE, EGL_STENCIL_SIZE, EGL_SURFACE_TYPE, EGL_RENDERABLE_TYPE};
    EGLint scratch = 0;
    for (EGLint i = 0; i < n; ++i)
      for (EGLint key : keys) eglGetConfigAttrib(display, configs[size_t(i)], key, &scratch);
    return n;
  }
  Display* display = windowDisplay();
  if (!display) return 0;
  int n = 0;
  GLXFBConfig* configs = glXGetFBConfigs(display, DefaultScreen(display), &n);
  const int keys[] = {GLX_RED_SIZE,  GLX_GREEN_SIZE,   GLX_BLUE_SIZE,     GLX_ALPHA_SIZE,
                      GLX_DEPTH_SIZE, GLX_STENCIL_SIZE, GLX_DRAWABLE_TYPE, GLX_DOUBLEBUFFER};
  int scratch = 0;
  for (int i = 0; i < n; ++i)
    for (int key : keys) glXGetFBConfigAttrib(display, configs[i], key, &scratch);
  if (configs) XFree(configs);
  return n;
}

void* glProcAddress(const char* name) {
  if (!name) return nullptr;
  // The answer depends on the calling thread's current context, so make the context current first.
  // A non-null pointer does not prove that the driver supports the function.
  if (glXGetCurrentContext())
    return reinterpret_cast<void*>(glXGetProcAddress(reinterpret_cast<const GLubyte*>(name)));
  return reinterpret_cast<void*>(eglGetProcAddress(name));
}

}  // namespace QUtils::platform
