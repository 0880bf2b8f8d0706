/*
 * Supports the canvas with scene passes for viewing and selecting, an overlay drawn straight into
 * the front buffer, small text scanners and pixel packing. beginFrontOverlay and endFrontOverlay
 * work as a pair around the drawing, as in drawBrushSquare, because the second pops the matrices
 * and attributes that the first pushed.
 */
#include "viewer/canvasextras.h"

#include <GL/gl.h>

#include <cmath>

#include "viewer/canvas.h"
#include "viewer/gldispatch.h"
#include "viewer/viewerstate.h"

void boundsAndViewFromFile() {
  boundingBoxPass();
  viewFromFile();
}

void drawSceneForPass(bool selecting) {
  ViewerState& v = viewerState;
  beginSceneFrame();
  drawSamplesThroughList(selecting && v.depthMode == 0 ? 1 : 0);
}

void beginFrontOverlay(int width, int height) {
  glDrawBuffer(GL_FRONT);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glOrtho(0.0, double(width), 0.0, double(height), -1.0, 1.0);
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_LIGHTING_BIT);
  QUtils::gl.Disable(GL_DEPTH_TEST);
  QUtils::gl.Disable(GL_LIGHTING);
  QUtils::gl.Disable(GL_CULL_FACE);
  QUtils::gl.Enable(GL_COLOR_LOGIC_OP);
  // With XOR a second identical draw erases the first, so the scene need not be drawn again.
  glLogicOp(GL_XOR);
}

void endFrontOverlay() {
  glPopAttrib();
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  glMatrixMode(GL_MODELVIEW);
  glFlush();
  // The attributes were saved after the switch to the front buffer, so popping them does not bring
  // the back buffer back.
  glDrawBuffer(GL_BACK);
}

void drawBrushSquare(int x, int y, int r, int width, int height) {
  beginFrontOverlay(width, height);
  // Window y counts downwards and GL's upwards; the half puts the lines on pixel centres. For
  // height 100, y = 10 and r = 3, the square runs from 86.5 to 92.5 in GL's y.
  const float x0 = float(x - r) + 0.5f, x1 = float(x + r) + 0.5f;
  const float y0 = float(height - y - r - 1) + 0.5f, y1 = float(height - y + r - 1) + 0.5f;
  glColor3f(1.0f, 1.0f, 1.0f);
  QUtils::gl.Begin(GL_LINE_LOOP);
  glVertex2f(x0, y0);
  glVertex2f(x1, y0);
  glVertex2f(x1, y1);
  glVertex2f(x0, y1);
  QUtils::gl.End();
  endFrontOverlay();
}

const char* skipLiteral(const char* text, const char* literal) {
  while (*literal)
    if (*text++ != *literal++) return nullptr;
  return text;
}

const char* skipBlanks(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  return text;
}

bool copyQuotedString(const char* text, std::string& out, const char** end) {
  out.clear();
  if (*text != '"') {
    *end = text;
    return false;
  }
  // There are no escapes: the next quote ends the string. Without one, out keeps the text read,
  // end stops at the final zero and the result is false.
  const char* p = text + 1;
  while (*p && *p != '"') out.push_back(*p++);
  const bool closed = *p == '"';
  *end = closed ? p + 1 : p;
  return closed;
}

namespace {

std::uint32_t channelByte(float c) {
  const float s = c * 256.0f;
  // NaN and negative values give 0; 0.5 gives 128, and 1.0, scaled to 256, is held at 255.
  if (!(s > 0.0f)) return 0;
  return s >= 255.0f ? 255u : std::uint32_t(s);
}

}  // namespace

void packRgbPixels(const float* rgb, int width, int height, std::uint32_t* out, bool byColumns) {
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const float* c = rgb + 3 * (std::size_t(y) * std::size_t(width) + std::size_t(x));
      const std::uint32_t pixel = channelByte(c[0]) << 16 | channelByte(c[1]) << 8 | channelByte(c[2]);
      // With 3 columns and 2 rows, the pixel at x = 1, y = 0 goes to index 1 by rows and to 2 by
      // columns.
      out[byColumns ? std::size_t(x) * std::size_t(height) + std::size_t(y)
                    : std::size_t(y) * std::size_t(width) + std::size_t(x)] = pixel;
    }
}
