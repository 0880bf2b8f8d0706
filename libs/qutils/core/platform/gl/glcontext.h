// OpenGL contexts for the viewer: an EGL pbuffer on Mesa's surfaceless platform offscreen, GLX on
// an X window, and entry points by name. A context is current on the thread that made it.
#pragma once

namespace QUtils::platform {

struct GLSurfaceContext;

// A compatibility-profile context with RGBA 8-8-8-8, depth 24 and stencil 8 on a width x height
// pbuffer, made current. Null when any step fails.
GLSurfaceContext* createOffscreenGLContext(int width, int height);
// A double-buffered context of the same format on the X window (on the display named by DISPLAY),
// made current; the configuration follows the window's visual. Null when any step fails.
GLSurfaceContext* createWindowGLContext(unsigned long window);
// Unbinds it when current, then frees the context and its surface (the display connections stay
// open for the process).
// Null does nothing.
void destroyGLContext(GLSurfaceContext* context);
void makeGLContextCurrent(GLSurfaceContext* context);
// The window's size; the pbuffer's offscreen.
void glContextSize(GLSurfaceContext* context, int& width, int& height);
// Shows the back buffer of a window context; nothing offscreen.
void swapGLBuffers(GLSurfaceContext* context);
bool isOffscreenGLContext(GLSurfaceContext* context);

// Walks every configuration offered for pbuffers (offscreen) or windows and describes each;
// the number walked, 0 when the platform cannot be reached.
int walkGLConfigs(bool offscreen);

// The entry point of that name from the platform of the current context (GLX when a GLX context
// is current, else EGL); null when none.
void* glProcAddress(const char* name);

}  // namespace QUtils::platform
