/*
 * Owns one GL context that draws either to an X window or to an offscreen buffer, and replaces it
 * whenever the target changes. attachWindow and createOffscreen both release the old context,
 * record the new target and then let setupPixelFormat create the context from those fields.
 * Offscreen frames leave through present, which reads the pixels back into frame.
 */
#include "viewer/glcontextholder.h"

#include <cstring>

#include "core/platform/gl/glcontext.h"
#include "viewer/framepresenter.h"
#include "viewer/gldispatch.h"

namespace QUtils {

namespace {

bool softwareRenderer() {
  const char* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  if (!renderer) return false;
  for (const char* name : {"llvmpipe", "softpipe", "swrast"})
    if (std::strstr(renderer, name)) return true;
  return false;
}

}  // namespace

void GLContextHolder::setupPixelFormat() {
  if (context) {
    platform::destroyGLContext(context);
    context = nullptr;
  }
  context = offscreen ? platform::createOffscreenGLContext(width, height) : platform::createWindowGLContext(window);
  // glGetString needs a current context, so the renderer is queried only once creation has
  // succeeded.
  genericFormat = context && softwareRenderer();
}

void GLContextHolder::attachWindow(unsigned long xWindow) {
  release();
  window = xWindow;
  offscreen = false;
  setupPixelFormat();
  platform::glContextSize(context, width, height);
}

void GLContextHolder::createOffscreen(int w, int h) {
  release();
  width = w;
  height = h;
  offscreen = true;
  setupPixelFormat();
  if (context) gl.Viewport(0, 0, width, height);
}

void GLContextHolder::resizeToWindow() {
  if (!context || offscreen) return;
  platform::glContextSize(context, width, height);
  gl.Viewport(0, 0, width, height);
}

void GLContextHolder::present(wxDC* dc) {
  if (!offscreen || !context || width <= 0 || height <= 0) return;
  gl.Finish();
  size_t w = size_t(width), h = size_t(height);
  std::vector<uint32_t> rows(w * h);
  gl.ReadPixels(0, 0, width, height, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, rows.data());
  frame.resize(w * h);
  for (size_t y = 0; y < h; ++y) {
    // GL rows run upwards, so with h = 48 row 0 of the frame comes from read row 47. The mask
    // below drops alpha, turning 0xFF000080 into 0x000080.
    const uint32_t* src = rows.data() + (h - 1 - y) * w;
    uint32_t* dst = frame.data() + y * w;
    for (size_t x = 0; x < w; ++x) dst[x] = src[x] & 0xFFFFFFu;
  }
  if (dc) presentFrame(*dc, frame.data(), width, height);
}

void GLContextHolder::release() {
  if (context) {
    platform::destroyGLContext(context);
    context = nullptr;
  }
  window = 0;
}

int GLContextHolder::listPixelFormats() {
  platform::walkGLConfigs(offscreen || !window);
  return 0;
}

}  // namespace QUtils
