/*
 * Builds a repeatable scene of discs and checks that the software and OpenGL rasterizers draw it
 * alike. checkAgainstSoftware makes the map and camera, then runs a display and a pick pass
 * through both rasterizers with drawPass and hands the frames to compareFrames. Differences are
 * tolerated along disc edges, within a budget taken from projectedPerimeter, but not inside
 * uniform areas. Drawing reads the global viewerState, so its settings have to be in place before
 * the first pass.
 */
#include "discscene.h"

#include <stdlib.h>
#include <wx/image.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "viewer/pinholecamera.h"

namespace disctest {

// Mesa reads these variables when it starts up, so this has to run before any GL context is
// created. The last argument replaces values already set in the environment.
void useSoftwareGL() {
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("LP_NUM_THREADS", "1", 1);
}

// Takes the radius as drawn and stores the squared value that the draw code scales back by 0.2:
// radius 1.5 is stored as 7.5 squared, 56.25. The normal may have any length except zero, which
// would divide by zero.
QUtils::IrradSample makeSample(float x, float y, float z, float nx, float ny, float nz, float radius) {
  QUtils::IrradSample s{};
  s.position[0] = x;
  s.position[1] = y;
  s.position[2] = z;
  float len = std::sqrt(nx * nx + ny * ny + nz * nz);
  s.normal[0] = nx / len;
  s.normal[1] = ny / len;
  s.normal[2] = nz / len;
  float r = radius / 0.2f;
  s.radiusSq = r * r;
  return s;
}

// Fills a square grid row by row and stops after n samples: 300 gives a side of 18, with 16 full
// rows and 12 discs in the next. Positions, tilts and colours derive from i and j alone, so each
// run gets the same scene. The caller frees the map with deleteIrradianceMap.
QUtils::IrradianceMap* makeDiscMap(int n) {
  QUtils::IrradianceMap* map = QUtils::newIrradianceMap();
  int side = static_cast<int>(std::ceil(std::sqrt(double(n))));
  int made = 0;
  for (int j = 0; j < side && made < n; ++j)
    for (int i = 0; i < side && made < n; ++i, ++made) {
      // A grid near the plane y = 0 seen from -y, cells of 10 units, discs of radius 1.5 to 3.
      float x = (i - side * 0.5f + 0.5f) * 10.0f;
      float z = (j - side * 0.5f + 0.5f) * 10.0f;
      float y = float((i * 7 + j * 3) % 11) * 0.4f;
      float tilt = float((i + 2 * j) % 5) * 0.15f;
      QUtils::IrradSample s = makeSample(x, y, z, tilt, -1.0f, 0.5f * tilt, 1.5f + 0.75f * float((i + j) % 3));
      float c[3] = {float(i % 7) / 6.0f, float(j % 5) / 4.0f, float((i + j) % 3) / 2.0f};
      s.color = QUtils::encodeColor(c[0], c[1], c[2]);
      map->insertSample(s, 0);
    }
  return map;
}

void setupView(QUtils::PinholeCamera& camera, int size, const float eye[3], const float target[3]) {
  const float up[3] = {0.0f, 0.0f, 1.0f};
  camera.width = float(size);
  camera.height = float(size);
  camera.aperture = 0.0f;
  camera.focusDistance = 1.0f;
  camera.fov = 0.7853982f;
  // Width of one pixel at unit depth, about 0.00162 for a size of 512. scaleY has the same
  // magnitude, for square pixels, and the opposite sign to flip the vertical axis.
  camera.scaleX = 2.0f * std::tan(camera.fov / 2.0f) / camera.width;
  camera.scaleY = -camera.scaleX;
  camera.apertureExponent = 1.0f;
  camera.blades = 0;
  camera.bladeCount = 6;
  camera.bladeRotation = 0.0f;
  camera.anisotropy = 0.0f;
  camera.setView(eye, target, up);
}

namespace {

struct PerimeterCb : QUtils::EnumIrradianceSamplesCallback {
  const QUtils::PinholeCamera* camera = nullptr;
  double total = 0.0;
  int enumSample(QUtils::IrradSample* s) override {
    // The disc's projected size: its radius over the depth in pixels, times 2 pi (an upper bound
    // for the ellipse's perimeter).
    float out[3];
    camera->projectPoint(out, s->position);
    double r = 0.2 * std::sqrt(double(s->radiusSq));
    // out[2] serves as the reciprocal of depth here. A radius of 3 at depth 260 with size 512 is
    // about 7.1 pixels, which adds about 45 to the total.
    total += 2.0 * 3.14159265 * r * out[2] / camera->scaleX;
    // Nonzero asks for the next sample.
    return 1;
  }
};

// Returns the largest difference among the three low bytes and ignores the top one: 0x102030
// against 0x102533 gives 5.
int channelDiff(uint32_t a, uint32_t b) {
  int most = 0;
  for (int s = 0; s < 24; s += 8) most = std::max(most, std::abs(int((a >> s) & 255) - int((b >> s) & 255)));
  return most;
}

}  // namespace

double projectedPerimeter(QUtils::IrradianceMap* map, const QUtils::PinholeCamera& camera) {
  PerimeterCb cb;
  cb.camera = &camera;
  map->enumSamples(0, &cb);
  return cb.total;
}

// Both frames must hold w * h pixels. A pixel is interior when its whole 3 by 3 neighbourhood in
// the software frame has one value, so pixels on the image border never qualify. The two counts
// use separate thresholds: with tolerance 0, an interior difference of 1 is an interiorMismatch
// but not differing.
Comparison compareFrames(const std::vector<uint32_t>& sw, const std::vector<uint32_t>& gl, int w, int h,
                         int channelTolerance, uint32_t mask) {
  Comparison c;
  auto at = [&](const std::vector<uint32_t>& f, int x, int y) { return f[size_t(y) * size_t(w) + size_t(x)] & mask; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint32_t v = at(sw, x, y);
      bool uniform = true;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          int nx = x + dx, ny = y + dy;
          // The bounds tests come first so that at is not called outside the frame.
          if (nx < 0 || ny < 0 || nx >= w || ny >= h || at(sw, nx, ny) != v) uniform = false;
        }
      int diff = channelDiff(v, at(gl, x, y));
      if (uniform) {
        ++c.interior;
        if (diff > channelTolerance) ++c.interiorMismatch;
      }
      if (diff > 1) {
        ++c.differing;
        if (uniform) ++c.farFromEdge;
      }
    }
  return c;
}

bool writePng(const std::string& name, const std::vector<uint32_t>& frame, int w, int h) {
  // wxImage takes ownership of the handler, and the lookup avoids registering it twice.
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  // The pixels are left uncleared because the loop overwrites them all.
  wxImage image(w, h, false);
  unsigned char* rgb = image.GetData();
  for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
    rgb[3 * i] = static_cast<unsigned char>(frame[i] >> 16);
    rgb[3 * i + 1] = static_cast<unsigned char>(frame[i] >> 8);
    rgb[3 * i + 2] = static_cast<unsigned char>(frame[i]);
  }
  return image.SaveFile(wxString::FromUTF8(name.c_str()), wxBITMAP_TYPE_PNG);
}

}  // namespace disctest

#include <gtest/gtest.h>

#include "viewer/drawsamples.h"
#include "viewer/rasterizergl.h"
#include "viewer/rasterizersw.h"
#include "viewer/viewerstate.h"

namespace disctest {

namespace {

// Draws one pass of the map through r as the scene display does.
void drawPass(QUtils::Rasterizer3D& r, QUtils::IrradianceMap* map, int pass, bool openGL) {
  viewerState.rasterizer = &r;
  viewerState.useOpenGL = openGL;
  const float grey[3] = {0.25f, 0.25f, 0.25f}, white[3] = {1.0f, 1.0f, 1.0f};
  // The pick background is white because its bytes are equal, so it survives the channel swap in
  // glIds.
  r.setClearColor(pass ? white : grey);
  r.setBackfaceCulling(false);
  r.beginFrame();
  viewerState.frustum.fov = viewerState.fieldOfView;
  // drawDisc culls against these planes, so they must match this camera before any sample is
  // drawn.
  viewerState.frustum.update(*r.camera, r.farDistance, r.width, r.height);
  r.setDepthTest(true);
  r.setFillMode(1);
  unsigned count = unsigned(map->enumSamples(0, nullptr));
  if (pass)
    drawIrradianceSamples<1>(map, count);
  else
    drawIrradianceSamples<0>(map, count);
  // Clears the global pointer, since r belongs to the caller and may not outlive it.
  viewerState.rasterizer = nullptr;
}

// GL's pick colours (red the id's low byte) as software ids.
std::vector<uint32_t> glIds(const std::vector<uint32_t>& frame) {
  std::vector<uint32_t> out(frame.size());
  for (size_t i = 0; i < frame.size(); ++i) {
    uint32_t p = frame[i];
    // Swaps the high and low bytes and keeps the middle: id 0x000105 reads back from GL as
    // 0x050100 and becomes 0x000105 again.
    out[i] = ((p >> 16) & 255) | (p & 0xFF00u) | ((p & 255) << 16);
  }
  return out;
}

}  // namespace

void checkAgainstSoftware(QUtils::RasterizerGL& gl, int size, std::vector<uint32_t> (*readGL)(QUtils::RasterizerGL&),
                          const std::string& tag) {
  QUtils::IrradianceMap* map = makeDiscMap(300);
  QUtils::PinholeCamera camera;
  const float eye[3] = {3.0f, -260.0f, 2.0f}, target[3] = {3.0f, 0.0f, 2.0f};
  setupView(camera, size, eye, target);
  // With adaptive quality off, both rasterizers get 16 corners per disc. The 300 samples would be
  // enough to split over workers, so threading is turned off explicitly.
  viewerState.multiThreadedSoftware = false;
  viewerState.useDisplayLists = false;
  viewerState.adaptiveQuality = 0;
  viewerState.quality = 16;
  viewerState.brightness = 1.0f;
  viewerState.deleted.release();

  QUtils::RasterizerSW sw;
  sw.setCamera(&camera);
  sw.resize(size, size, 1);
  sw.farDistance = 1000.0f;
  gl.setCamera(&camera);
  gl.farDistance = 1000.0f;
  double perimeter = projectedPerimeter(map, camera);

  for (int pass = 0; pass < 2; ++pass) {
    drawPass(sw, map, pass, false);
    std::vector<uint32_t> swFrame(sw.colorBuffer, sw.colorBuffer + size_t(size) * size_t(size));
    drawPass(gl, map, pass, true);
    std::vector<uint32_t> glFrame = readGL(gl);
    // A size mismatch ends the function here, before compareFrames indexes both frames with the
    // same offsets.
    ASSERT_EQ(glFrame.size(), swFrame.size());
    if (pass) glFrame = glIds(glFrame);
    // Display colours may differ by one step of rounding, but an id that is off by one names
    // another sample, so the pick pass allows none.
    Comparison c = compareFrames(swFrame, glFrame, size, size, pass ? 0 : 1, 0xFFFFFFu);
    SCOPED_TRACE(tag + (pass ? " pick" : " display"));
    // Guards against a comparison with little to compare: over half the frame must be interior.
    // The last bound allows two differing pixels for each pixel of projected perimeter.
    EXPECT_GT(c.interior, size * size / 2);
    EXPECT_EQ(c.interiorMismatch, 0);
    EXPECT_EQ(c.farFromEdge, 0);
    EXPECT_LE(double(c.differing), 2.0 * perimeter);
    std::printf("%s pass %d: %d interior, %d differing, perimeter %.0f\n", tag.c_str(), pass, c.interior,
                c.differing, perimeter);
    if (!pass) {
      EXPECT_TRUE(writePng(tag + "_sw.png", swFrame, size, size));
      EXPECT_TRUE(writePng(tag + "_gl.png", glFrame, size, size));
    }
  }
  QUtils::deleteIrradianceMap(map);
}

}  // namespace disctest
