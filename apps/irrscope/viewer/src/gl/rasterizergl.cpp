/*
 * Draws scenes in immediate mode and picks objects with GL's selection buffer, sending its GL
 * calls through the gl table. A frame runs from beginFrame, which sets projection, view and
 * lights, through the draw methods to present. A pick runs from beginSelect, which narrows the
 * projection to a rectangle, through drawing with names to endSelect, which restores the matrices
 * and reports hits. Both passes share loadView and farDistance, so picking sees the geometry from
 * the same camera as drawing.
 */
#include "viewer/rasterizergl.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/platform/gl/glcontext.h"
#include "viewer/gldispatch.h"

namespace QUtils {

uint32_t depthWindowToUnits(float window) {
  if (std::isnan(window)) return 0;
  double magnitude = std::fabs(double(window));
  if (magnitude >= 1.0) return UINT32_MAX;
  return static_cast<uint32_t>(static_cast<uint64_t>(magnitude * 4294967296.0));
}

RasterizerGL::~RasterizerGL() {
  delete[] selectBuffer;
  holder.release();
}

double RasterizerGL::verticalFov(int w, int h) const { return viewVerticalFov(camera ? camera->fov : 0.0f, w, h); }

void RasterizerGL::setFillMode(int mode) {
  if (mode == fillMode) return;
  fillMode = mode;
  gl.PolygonMode(GL_FRONT_AND_BACK, mode == 0 ? GL_LINE : GL_FILL);
}

void RasterizerGL::setDepthTest(bool on) {
  if (on)
    gl.Enable(GL_DEPTH_TEST);
  else
    gl.Disable(GL_DEPTH_TEST);
}

void RasterizerGL::resize(int w, int h, int) {
  holder.createOffscreen(w, h);
  // The near plane is derived from this as 0.001 * farDistance, so 1000 puts it at 1.
  farDistance = 1000.0f;
}

void RasterizerGL::setClearColor(const float color[3]) {
  gl.ClearColor(color[0], color[1], color[2], 1.0f);
  // GL clamps the clear depth to 1, the far end of the depth range.
  gl.ClearDepth(10000.0);
}

void RasterizerGL::setViewportSize(int w, int h) {
  width = w;
  height = h;
  // Only a window context follows this size; the offscreen viewport is set when the holder creates
  // its context.
  if (windowContext) gl.Viewport(0, 0, w, h);
}

// Loads the camera transform, or the identity without a camera, and leaves the modelview matrix
// current. The look-at target is the eye plus the forward vector.
void RasterizerGL::loadView() {
  gl.MatrixMode(GL_MODELVIEW);
  gl.LoadIdentity();
  if (!camera) return;
  float eye[3];
  for (int i = 0; i < 3; ++i) eye[i] = static_cast<float>(camera->position[i]);
  gl.LookAt(eye[0], eye[1], eye[2], eye[0] + camera->forward[0], eye[1] + camera->forward[1],
            eye[2] + camera->forward[2], camera->up[0], camera->up[1], camera->up[2]);
}

void RasterizerGL::beginFrame() {
  gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  int w = windowContext ? width : holder.width;
  int h = windowContext ? height : holder.height;
  gl.MatrixMode(GL_PROJECTION);
  gl.LoadIdentity();
  gl.Perspective(verticalFov(w, h), h > 0 ? double(w) / double(h) : 1.0, 0.001 * farDistance, farDistance);
  loadView();
  gl.DepthFunc(GL_LEQUAL);
  gl.Enable(GL_DEPTH_TEST);

  gl.Enable(GL_LIGHTING);
  gl.LightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, 1);
  gl.LightModeli(GL_LIGHT_MODEL_TWO_SIDE, 1);
  const float ambient[4] = {0.2f, 0.2f, 0.2f, 1.0f};
  gl.LightModelfv(GL_LIGHT_MODEL_AMBIENT, ambient);
  gl.Enable(GL_LIGHT0);
  gl.Enable(GL_LIGHT1);
  if (camera) {
    float light0[4], light1[4];
    for (int i = 0; i < 3; ++i) {
      float eye = static_cast<float>(camera->position[i]);
      float common = -camera->forward[i] + camera->up[i];
      // Both lights sit behind and above the eye, one to each side. With the eye at the origin,
      // forward (0,0,-1), up (0,1,0) and right (1,0,0), light0 is at (1,1,1) and light1 at
      // (-1,1,1).
      light0[i] = eye + camera->right[i] + common;
      light1[i] = eye - camera->right[i] + common;
    }
    light0[3] = light1[3] = 1.0f;
    const float colour0[4] = {0.5f, 0.5f, 0.4f, 1.0f};
    const float colour1[4] = {0.4f, 0.4f, 0.5f, 1.0f};
    gl.Lightfv(GL_LIGHT0, GL_POSITION, light0);
    gl.Lightfv(GL_LIGHT0, GL_DIFFUSE, colour0);
    gl.Lightfv(GL_LIGHT0, GL_SPECULAR, colour0);
    gl.Lightfv(GL_LIGHT1, GL_POSITION, light1);
    gl.Lightfv(GL_LIGHT1, GL_DIFFUSE, colour1);
    gl.Lightfv(GL_LIGHT1, GL_SPECULAR, colour1);
  }

  // Lets the colour given by the draw methods act as ambient and diffuse material, so they need no
  // material calls of their own.
  gl.Enable(GL_COLOR_MATERIAL);
  gl.ColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);
  const float specular[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  gl.Materialfv(GL_FRONT_AND_BACK, GL_SPECULAR, specular);
  gl.Materialf(GL_FRONT_AND_BACK, GL_SHININESS, 50.0f);

  if (backfaceCulling) {
    gl.Enable(GL_CULL_FACE);
    gl.CullFace(GL_BACK);
  } else {
    gl.Disable(GL_CULL_FACE);
  }
}

// Opens a pick pass over the rectangle; endSelect must follow to pop the two matrices pushed here.
// A depthWindow of 0 sets up the narrowed view without entering selection mode, a negative one
// asks for all hits, and a positive one limits hits by depth behind the nearest.
bool RasterizerGL::beginSelect(int x0, int y0, int x1, int y1, float depthWindow) {
  GLint vp[4] = {0, 0, 0, 0};
  gl.GetIntegerv(GL_VIEWPORT, vp);
  if (depthWindow != 0.0f) {
    if (!selectBuffer) selectBuffer = new uint32_t[kSelectBufferWords];
    // Words the pass does not write read as records of no names.
    std::memset(selectBuffer, 0, kSelectBufferWords * sizeof(uint32_t));
    // GL requires the buffer to be set before selection mode is entered.
    gl.SelectBuffer(GLsizei(kSelectBufferWords), selectBuffer);
    gl.RenderMode(GL_SELECT);
  }
  // Widening to 64 bits keeps the subtraction from overflowing. The result is at least 1, since a
  // pick region needs a positive size: 10 to 30 gives 20, while 10 to 10 or 30 to 10 gives 1.
  int w = static_cast<int>(std::clamp<int64_t>(int64_t(x1) - x0, 1, INT32_MAX));
  int h = static_cast<int>(std::clamp<int64_t>(int64_t(y1) - y0, 1, INT32_MAX));
  if (depthWindow != 0.0f) {
    gl.InitNames();
    // Loading a name replaces the top of the name stack and fails on an empty one, so a
    // placeholder is pushed. Name calls are ignored outside selection mode, hence the order.
    gl.PushName(0xFFFFFFFFu);
  }
  gl.Viewport(0, 0, w, h);
  gl.MatrixMode(GL_PROJECTION);
  gl.PushMatrix();
  gl.LoadIdentity();
  // The pick matrix must be multiplied in before the perspective. Window y runs down and GL y runs
  // up: in a viewport 480 high, y0 = y1 = 100 gives a centre of 479 - 100 = 379.
  gl.PickMatrix((double(x0) + x1) * 0.5, (vp[3] - 1.0) - (double(y0) + y1) * 0.5, w, h, vp);
  gl.Perspective(verticalFov(width, height), vp[3] > 0 ? double(vp[2]) / double(vp[3]) : 1.0,
                 0.001 * farDistance, farDistance);
  gl.MatrixMode(GL_MODELVIEW);
  gl.PushMatrix();
  loadView();
  allHits = depthWindow < 0.0f;
  depthWindowUnits = depthWindowToUnits(depthWindow);
  pointPick = x0 == x1 && y0 == y1;
  selectEnded = false;
  return true;
}

void RasterizerGL::endSelect(SelectionCb& cb) {
  // Runs once per pass; further calls report the same hits to another callback without popping the
  // matrices again.
  if (!selectEnded) {
    gl.MatrixMode(GL_MODELVIEW);
    gl.PopMatrix();
    gl.MatrixMode(GL_PROJECTION);
    gl.PopMatrix();
    gl.MatrixMode(GL_MODELVIEW);
    gl.Flush();
    gl.Viewport(0, 0, width, height);
    // Leaving selection mode returns the number of records, or -1 on overflow. A pass that never
    // entered it gets 0 and so reports nothing.
    hitCount = gl.RenderMode(GL_RENDER);
    selectEnded = true;
  }
  if (hitCount == 0 || !selectBuffer || !cb.wantsHits()) return;

  // The complete records: after an overflow (-1) those lying wholly inside the buffer, up to the
  // first one of no names.
  const uint32_t* buf = selectBuffer;
  const size_t size = kSelectBufferWords;
  // Walks records laid out as name count, minimum depth, maximum depth, then the names. After an
  // overflow the count is unknown, so the buffer's end or a zero name count stops the walk.
  auto forEachRecord = [&](auto&& visit) {
    size_t p = 0;
    for (int64_t r = 0; hitCount < 0 || r < hitCount; ++r) {
      if (p + 3 > size) break;
      uint32_t names = buf[p];
      if (hitCount < 0 && names == 0) break;
      // Subtracting from the size avoids overflow on a huge count. With 100 words and p = 10, 87
      // remain for names, so a count of 88 ends the walk.
      if (names > size - p - 3) break;
      visit(p, names);
      p += 3 + size_t(names);
    }
  };

  bool haveNearest = false;
  size_t nearest = 0;
  uint32_t nearestDepth = 0;
  forEachRecord([&](size_t p, uint32_t) {
    // Compares minimum depths; on a tie the earlier record stays nearest.
    if (!haveNearest || buf[p + 1] < nearestDepth) {
      haveNearest = true;
      nearest = p;
      nearestDepth = buf[p + 1];
    }
  });
  if (!haveNearest) return;
  // Passes the outermost name of the nearest record. When all hits are wanted, the callback has to
  // ask for this as well.
  if ((!allHits || cb.wantsNearestHit()) && buf[nearest] > 0) cb.nearestHit(buf[nearest + 3]);

  auto report = [&](size_t p) {
    for (uint32_t i = 0; i < buf[p]; ++i) cb.hit(buf[p + 3 + i]);
  };
  if (allHits) {
    forEachRecord([&](size_t p, uint32_t) { report(p); });
  } else if (pointPick) {
    report(nearest);
  } else {
    forEachRecord([&](size_t p, uint32_t) {
      uint32_t d = buf[p + 1];
      uint32_t diff = d > nearestDepth ? d - nearestDepth : nearestDepth - d;
      // The comparison is strict: with a window of 0.25, or 1073741824 units, a record exactly
      // that far behind the nearest is left out.
      if (diff < depthWindowUnits) report(p);
    });
  }
}

void RasterizerGL::drawLine(const float a[3], const float b[3], const float color[3]) {
  gl.Disable(GL_LIGHTING);
  gl.Begin(GL_LINES);
  gl.Color3fv(color);
  gl.Vertex3fv(a);
  gl.Vertex3fv(b);
  gl.End();
}

void RasterizerGL::drawShadedLine(const float a[3], const float b[3], const float na[3], const float nb[3],
                                  const float color[3]) {
  // The unlit draw methods leave lighting off, so shaded ones must turn it on again.
  gl.Enable(GL_LIGHTING);
  gl.Begin(GL_LINES);
  gl.Color3fv(color);
  gl.Normal3fv(na);
  gl.Vertex3fv(a);
  gl.Normal3fv(nb);
  gl.Vertex3fv(b);
  gl.End();
}

void RasterizerGL::drawShadedTriangle(const float a[3], const float b[3], const float c[3], const float na[3],
                                      const float nb[3], const float nc[3], const float color[3]) {
  gl.Enable(GL_LIGHTING);
  gl.Begin(GL_TRIANGLES);
  gl.Color3fv(color);
  gl.Normal3fv(na);
  gl.Vertex3fv(a);
  gl.Normal3fv(nb);
  gl.Vertex3fv(b);
  gl.Normal3fv(nc);
  gl.Vertex3fv(c);
  gl.End();
}

void RasterizerGL::drawTriangle(const float a[3], const float b[3], const float c[3], const float color[3]) {
  gl.Disable(GL_LIGHTING);
  gl.Begin(GL_TRIANGLES);
  gl.Color3fv(color);
  gl.Vertex3fv(a);
  gl.Vertex3fv(b);
  gl.Vertex3fv(c);
  gl.End();
}

// Vertex 0 is shared by every triangle of the fan, so the outline should be convex; n vertices
// give n - 2 triangles.
void RasterizerGL::drawPolygon(const float (*vertices)[3], unsigned count, const float color[3]) {
  if (count < 3) return;
  gl.Disable(GL_LIGHTING);
  gl.Begin(GL_TRIANGLE_FAN);
  gl.Color3fv(color);
  for (unsigned i = 0; i < count; ++i) gl.Vertex3fv(vertices[i]);
  gl.End();
}

namespace {

// Puts the lowest byte in red: 0x00010203 becomes 3, 2, 1, 0.
void idBytes(uint32_t id, GLubyte out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<GLubyte>(id >> (8 * i));
}

}  // namespace

void RasterizerGL::drawPickPolygon(const float (*vertices)[3], unsigned count, uint32_t id) {
  if (count == 4) {
    GLubyte bytes[4];
    idBytes(id, bytes);
    gl.Color4ubv(bytes);
    // Lighting would alter the colour, and with it the id it encodes.
    gl.Disable(GL_LIGHTING);
    gl.Begin(GL_QUADS);
    for (unsigned i = 0; i < 4; ++i) gl.Vertex3fv(vertices[i]);
    gl.End();
    return;
  }
  drawPickFan(vertices, count, id);
}

void RasterizerGL::drawPickFan(const float (*vertices)[3], unsigned count, uint32_t id) {
  if (count < 3) return;
  GLubyte bytes[4];
  idBytes(id, bytes);
  gl.Disable(GL_LIGHTING);
  gl.Begin(GL_TRIANGLE_FAN);
  gl.Color4ubv(bytes);
  for (unsigned i = 0; i < count; ++i) gl.Vertex3fv(vertices[i]);
  gl.End();
}

void RasterizerGL::drawQuads(const float (*vertices)[3], unsigned count, const float color[3]) {
  if (count != 4) {
    drawPolygon(vertices, count, color);
    return;
  }
  gl.Color3fv(color);
  gl.Disable(GL_LIGHTING);
  gl.Begin(GL_QUADS);
  for (unsigned i = 0; i < 4; ++i) gl.Vertex3fv(vertices[i]);
  gl.End();
}

// Leaves lighting and texture state as the caller set them.
void RasterizerGL::drawTexturedTriangle(const float (*vertices)[3], const float (*normals)[3],
                                        const float (*texCoords)[3]) {
  gl.Begin(GL_TRIANGLES);
  for (int i = 0; i < 3; ++i) {
    gl.TexCoord3fv(texCoords[i]);
    gl.Normal3fv(normals[i]);
    gl.Vertex3fv(vertices[i]);
  }
  gl.End();
}

// An offscreen frame is read back and handed to dc; a window frame is shown by swapping buffers,
// and dc is not used.
void RasterizerGL::present(wxDC* dc) {
  gl.Finish();
  if (holder.offscreen)
    holder.present(dc);
  else
    platform::swapGLBuffers(holder.context);
}

}  // namespace QUtils
