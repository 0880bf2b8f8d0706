/*
 * Draws the loaded samples and sets up the view of them. boundingBoxPass puts the scene's box and
 * sample count into viewerState; resetView and its relatives derive eye, target, up and far
 * distance from there, and setLens and aimCamera carry the view into the camera. For a frame,
 * beginSceneFrame updates the far distance and the frustum first, then samples, selection outlines
 * and axes are drawn in that order. Drawing needs a rasterizer in viewerState, and where both
 * kinds of samples are loaded, the light cache is the one used.
 */
#include <GL/gl.h>

#include <cmath>

#include "store/lightmap.h"
#include "viewer/canvas.h"
#include "viewer/drawsamples.h"
#include "viewer/gldispatch.h"
#include "viewer/rasterizer3d.h"
#include "viewer/viewerstate.h"

namespace {

template <class F>
void forEachLightSample(QUtils::LightMap& cache, F f) {
  // Visits samples in storage order. The position in this walk is the index of the selection bits,
  // so walks that use them must keep the same order.
  for (auto* block = cache.tree.samples.firstBlock; block; block = block->next)
    for (int i = 0; i < block->used; ++i) f(block->elements[i]);
}

float sceneExtent() {
  const ViewerState& v = viewerState;
  // In double: the empty scene's box (1e20 to -1e20) would overflow the squares.
  double d[3];
  for (int k = 0; k < 3; ++k) d[k] = double(v.sceneMax[k]) - v.sceneMin[k];
  return static_cast<float>(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]));
}

void setFar(float value) {
  // viewFar keeps the chosen distance, which followFarDistance may exceed in the rasterizer
  // without losing it.
  viewerState.viewFar = value;
  if (viewerState.rasterizer) viewerState.rasterizer->farDistance = value;
}

bool finiteAll(const float* p, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(p[i])) return false;
  return true;
}

class BBoxCb final : public QUtils::EnumIrradianceSamplesCallback {
 public:
  explicit BBoxCb(float* box) : box(box) {}
  int enumSample(QUtils::IrradSample* sample) override {
    // Indexed by enumeration order, so the array, when present, needs room for each sample of the
    // map.
    if (viewerState.samplePointers) viewerState.samplePointers[counter] = sample;
    ++counter;
    for (int k = 0; k < 3; ++k) {
      box[k] = std::fmin(box[k], sample->position[k]);
      box[3 + k] = std::fmax(box[3 + k], sample->position[k]);
    }
    return 1;
  }
  float* box;
  std::int32_t counter = 0;
};

}  // namespace

void outlineSample(const float p[3], const float n[3], float r, float cullRadius) {
  ViewerState& v = viewerState;
  // Skips a sample whose sphere lies wholly outside one of the planes.
  for (const FrustumPlane& plane : v.frustum.planes)
    if (plane.distance(p) < -cullRadius) return;
  float t[3];
  // Pairs x with the larger of n's y and z, which keeps the divisor away from zero: n = (0, 0, 1)
  // gives t = (-1, 0, 0), and n = (1, 0, 0) gives (0, -1, 0). A zero normal leads to NaN and is
  // dropped below.
  if (n[2] * n[2] + n[0] * n[0] > n[0] * n[0] + n[1] * n[1]) {
    float s = 1.0f / std::sqrt(n[0] * n[0] + n[2] * n[2]);
    t[0] = -n[2] * s, t[1] = 0.0f, t[2] = n[0] * s;
  } else {
    float s = 1.0f / std::sqrt(n[0] * n[0] + n[1] * n[1]);
    t[0] = n[1] * s, t[1] = -n[0] * s, t[2] = 0.0f;
  }
  if (!finiteAll(t, 3)) return;
  float b[3] = {n[1] * t[2] - n[2] * t[1], n[2] * t[0] - n[0] * t[2], n[0] * t[1] - n[1] * t[0]};
  // What gets drawn is the axis-aligned box around the square spanned by t and b: flat for a
  // normal along an axis, thick for a slanted one.
  float box[6] = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};
  for (float st : {-r, r})
    for (float sb : {-r, r})
      for (int k = 0; k < 3; ++k) {
        float c = p[k] + t[k] * st + b[k] * sb;
        box[k] = std::fmin(box[k], c);
        box[3 + k] = std::fmax(box[3 + k], c);
      }
  drawBox(*v.rasterizer, box, v.selectionColour);
}

void outlineLightSample(const QUtils::LightMapSample& s, int index) {
  const float r = std::sqrt(displayRadius(viewerState.lightCache, index, s.size));
  outlineSample(s.position, s.normal, r, r);
}

void outlineIrradianceSample(const QUtils::IrradSample& s, int index) {
  const float r = std::sqrt(displayRadius(viewerState.irradianceMap, index, s.radiusSq));
  // Drawn at a fifth of the radius but culled with all of it.
  outlineSample(s.position, s.normal, 0.2f * r, r);
}

// Outlines the selected map samples (half-size 0.2 sqrt(radiusSq)) from counter up to limit.
class DrawSelectedSamplesCb final : public QUtils::EnumIrradianceSamplesCallback {
 public:
  int enumSample(QUtils::IrradSample* sample) override {
    const int i = counter++;
    const SampleBitArray& sel = viewerState.selection;
    if (i >= 0 && i < sel.count && sel.test(i)) outlineIrradianceSample(*sample, i);
    return std::uint32_t(counter) < limit ? 1 : 0;
  }
  int counter = 0;
  std::uint32_t limit = 0xFFFFFFFFu;
};

void boundingBoxPass() {
  ViewerState& v = viewerState;
  float box[6] = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};
  // With neither a light cache nor a map, the box stays inverted and sampleCount keeps its old
  // value.
  if (v.lightCache) {
    std::int32_t n = 0;
    forEachLightSample(*v.lightCache, [&](const QUtils::LightMapSample& s) {
      for (int k = 0; k < 3; ++k) {
        box[k] = std::fmin(box[k], s.position[k]);
        box[3 + k] = std::fmax(box[3 + k], s.position[k]);
      }
      ++n;
    });
    v.sampleCount = n;
  } else if (v.irradianceMap) {
    BBoxCb cb(box);
    v.sampleCount = v.irradianceMap->enumSamples(0, &cb);
  }
  for (int k = 0; k < 3; ++k) {
    v.sceneMin[k] = box[k];
    v.sceneMax[k] = box[3 + k];
  }
}

namespace {

// The pinhole lens of fieldOfView on the canvas's size, with the focus distance given. Its pixel
// is the OpenGL view's: the height spans the vertical field of view that the OpenGL rasterizer
// takes, so that both draw the scene at the same size and place.
void setLens(float focusDistance) {
  ViewerState& v = viewerState;
  QUtils::PinholeCamera& c = v.camera;
  const int w = v.canvasWidth, h = v.canvasHeight;
  c.fov = v.fieldOfView;
  c.focusDistance = focusDistance;
  c.width = float(w);
  c.height = float(h);
  c.aperture = 0.0f;
  const double fovy = QUtils::viewVerticalFov(c.fov, w, h) * 3.14159265358979323846 / 180.0;
  // The same step on both axes makes the pixels square: a vertical angle of 90 degrees over 480
  // rows gives 2 / 480, about 0.00417. A height of zero counts as 1 to avoid the division by zero.
  c.scaleX = static_cast<float>(2.0 * std::tan(fovy / 2.0) / double(h > 0 ? h : 1));
  c.scaleY = -c.scaleX;
  c.apertureExponent = 1.0f;
  c.blades = 0;
  c.bladeCount = 6;
  c.bladeRotation = 0.0f;
  c.anisotropy = 0.0f;
}

}  // namespace

void lensSetup() { setLens(1.0f); }

void aimCamera() {
  ViewerState& v = viewerState;
  v.camera.setView(v.eye, v.target, v.up);
  auto along = [&](float sign) {
    for (int k = 0; k < 3; ++k)
      if (!(std::fabs(v.camera.forward[k] + sign * v.up[k]) < 1e-8f)) return false;
    return true;
  };
  // setView copes with an up along the view by itself but leaves v.up as it was; for a view
  // straight along z this stores x there instead.
  if (along(-1.0f) || along(1.0f)) {
    v.up[0] = 1.0f, v.up[1] = 0.0f, v.up[2] = 0.0f;
    v.camera.setView(v.eye, v.target, v.up);
  }
}

void resetView() {
  ViewerState& v = viewerState;
  const float e = sceneExtent();
  for (int k = 0; k < 3; ++k) v.target[k] = (v.sceneMin[k] + v.sceneMax[k]) / 2.0f;
  float a[3] = {v.worldUp[0], v.worldUp[1], v.worldUp[2]};
  const float len = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  for (float& c : a) c /= len;
  // w and the factor on a are the cosine and sine of 22.5 degrees, a quaternion for a turn of 45
  // degrees about worldUp. r1 and r2 are the y and z axes turned that way: for worldUp = (0, 0,
  // 1), r1 is (0.707, 0.707, 0) and r2 stays (0, 0, 1), so the scene is seen along a diagonal.
  // worldUp must not be zero.
  const float w = 0.9238795f, x = a[0] * 0.38268346f, y = a[1] * 0.38268346f, z = a[2] * 0.38268346f;
  const float r1[3] = {2 * x * y + 2 * z * w, 1 - 2 * x * x - 2 * z * z, 2 * y * z - 2 * x * w};
  const float r2[3] = {2 * x * z - 2 * y * w, 2 * y * z + 2 * x * w, 1 - 2 * x * x - 2 * y * y};
  const float* dir = v.yUp ? r2 : r1;
  const float* up = v.yUp ? r1 : r2;
  for (int k = 0; k < 3; ++k) {
    v.eye[k] = v.target[k] - e * dir[k];
    v.up[k] = up[k];
  }
  setFar(4.0f * e);
  aimCamera();
}

// The file's camera is used only when it is finite and well formed; otherwise the reset view.
void viewFromFile() {
  ViewerState& v = viewerState;
  if (!v.irradianceMap) return;
  // Without a camera of the file shown, the view is the one a start with that file gets: the
  // reset view with the start's field of view (not that of a camera shown before).
  auto startView = [&] {
    v.fieldOfView = ViewerState::kStartFieldOfView;
    lensSetup();
    resetView();
  };
  // A shown light cache has no camera of its own; the map's belongs to another file.
  if (v.lightCache) {
    startView();
    return;
  }
  const int n = v.irradianceMap->enumSamples(0, nullptr);
  const QUtils::IrradianceMapParams h = *v.irradianceMap->getHeader();
  const float(*m)[3] = h.cameraMatrix;
  auto length = [](const float* r) { return std::sqrt(double(r[0]) * r[0] + double(r[1]) * r[1] + double(r[2]) * r[2]); };
  bool usable = n != 0 && (h.cameraFlags & 1) && finiteAll(&m[0][0], 9) && std::isfinite(h.cameraFov) &&
                std::isfinite(h.cameraTarget) && h.cameraFov > 1e-6f && h.cameraFov < 3.14159265f - 1e-6f;
  // Checked as a float as well, since a position of 1e40 is finite only as a double.
  for (int k = 0; k < 3 && usable; ++k) usable = std::isfinite(h.cameraPosition[k]) && std::isfinite(float(h.cameraPosition[k]));
  for (int r = 0; r < 3 && usable; ++r) usable = length(m[r]) > 1e-6;
  // Neighbouring rows count as parallel when the sine of their angle is at most 1e-6; the lengths
  // on the right make the test independent of scale.
  for (int r = 0; r < 3 && usable; ++r) {
    const float* p = m[r];
    const float* q = m[(r + 1) % 3];
    double c[3] = {double(p[1]) * q[2] - double(p[2]) * q[1], double(p[2]) * q[0] - double(p[0]) * q[2],
                   double(p[0]) * q[1] - double(p[1]) * q[0]};
    usable = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]) > 1e-6 * length(p) * length(q);
  }
  if (!usable) {
    startView();
    return;
  }
  float d = h.cameraTarget;
  // Without a usable target distance the current one is kept, which has to be measured before eye
  // and target are overwritten.
  if (d <= 1e-6f) {
    float t[3] = {v.target[0] - v.eye[0], v.target[1] - v.eye[1], v.target[2] - v.eye[2]};
    d = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
  }
  for (int k = 0; k < 3; ++k) {
    v.eye[k] = float(h.cameraPosition[k]);
    v.target[k] = v.eye[k] - d * m[2][k];
    v.up[k] = m[1][k];
  }
  // Must precede setLens, which reads fieldOfView.
  v.fieldOfView = h.cameraFov;
  setLens(h.cameraTarget);
  setFar(4.0f * sceneExtent());
  // The axes as the OpenGL view takes them, from forward and up alone: the rows of a matrix that
  // is no rotation (scaled, skewed or mirrored) would stretch or mirror the software view. Taken
  // about the origin, so that a target too close to a far eye to differ from it in floats counts.
  QUtils::PinholeCamera& c = v.camera;
  const float origin[3] = {0.0f, 0.0f, 0.0f}, ahead[3] = {-m[2][0], -m[2][1], -m[2][2]};
  c.setView(origin, ahead, m[1]);
  // inverseAxes does not depend on the position, so the eye can be put back without another
  // update.
  for (int k = 0; k < 3; ++k) c.position[k] = v.eye[k];
}

// Each step reads what an earlier one left: the bounds place the view, whose field of view shapes
// the lens and whose eye and target aim the camera. The last two calls set the focus distance to 1
// and rebuild the axes, even after a file's camera was taken.
void fitView() {
  boundingBoxPass();
  viewFromFile();
  lensSetup();
  aimCamera();
}

void viewAlong(const float d[3]) {
  ViewerState& v = viewerState;
  for (int k = 0; k < 3; ++k) v.up[k] = v.worldUp[k];
  // Measured before the target moves to the centre of the box. The distance is kept only when d
  // has unit length.
  float t[3] = {v.eye[0] - v.target[0], v.eye[1] - v.target[1], v.eye[2] - v.target[2]};
  const float dist = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
  for (int k = 0; k < 3; ++k) v.target[k] = (v.sceneMin[k] + v.sceneMax[k]) / 2.0f;
  for (int k = 0; k < 3; ++k) v.eye[k] = v.target[k] - d[k] * dist;
  aimCamera();
}

void resizeSampleBitArrays() { resetSampleBits(viewerState.sampleCount); }

void drawBox(QUtils::Rasterizer3D& rasterizer, const float box[6], const float colour[3]) {
  // Bit k of a corner number picks the maximum on axis k: corner 5 is binary 101, so maximum x and
  // z with minimum y. Seen from outside, the corners of each face run counter-clockwise, giving
  // back-face culling a consistent order.
  static const int kFaces[6][4] = {{0, 2, 3, 1}, {0, 1, 5, 4}, {0, 4, 6, 2}, {3, 7, 5, 1}, {3, 2, 6, 7}, {4, 5, 7, 6}};
  for (const auto& face : kFaces) {
    float corners[4][3];
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 3; ++k) corners[i][k] = box[((face[i] >> k) & 1) ? 3 + k : k];
    rasterizer.drawQuads(corners, 4, colour);
  }
}

namespace {

template <int K>
void drawCurrentSamples() {
  ViewerState& v = viewerState;
  if (v.lightCache)
    drawLightMapSamples<K>(v.lightCache, unsigned(v.lightCache->tree.count()));
  else if (v.irradianceMap)
    drawIrradianceSamples<K>(v.irradianceMap, unsigned(v.irradianceMap->enumSamples(0, nullptr)));
}

}  // namespace

void drawSamplesThroughList(int pass) {
  ViewerState& v = viewerState;
  unsigned& list = v.sampleLists[pass ? 1 : 0];
  // A compiled list is replayed as it is, so changed samples show only after its entry in
  // sampleLists has gone back to 0.
  if (v.useOpenGL && list != 0) {
    glCallList(list);
    return;
  }
  bool compiling = false;
  if (v.useOpenGL && v.adaptiveQuality == 0 && v.useDisplayLists) {
    list = glGenLists(1);
    glNewList(list, GL_COMPILE);
    compiling = true;
  }
  if (pass)
    drawCurrentSamples<1>();
  else
    drawCurrentSamples<0>();
  if (compiling) {
    glEndList();
    glCallList(list);
  }
}

void followFarDistance() {
  ViewerState& v = viewerState;
  if (!v.rasterizer || !(v.viewFar > 0.0f)) return;
  double d[3];
  for (int k = 0; k < 3; ++k) d[k] = double(v.eye[k]) - (double(v.sceneMin[k]) + v.sceneMax[k]) / 2.0;
  // Every sample lies within the box's diagonal of its centre.
  const double reach = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) + double(sceneExtent());
  // Only the rasterizer's value grows. With viewFar 40, an eye 100 from the centre and a diagonal
  // of 10, farDistance becomes 110; the cap keeps the conversion to float from overflowing.
  const float far = reach < 3.0e38 ? static_cast<float>(reach) : 3.0e38f;
  v.rasterizer->farDistance = std::fmax(v.viewFar, far);
}

void beginSceneFrame() {
  ViewerState& v = viewerState;
  // Has to come before frustum.update, which takes the far distance; outlineSample later culls
  // against those planes.
  followFarDistance();
  QUtils::Rasterizer3D& r = *v.rasterizer;
  const float grey[3] = {0.25f, 0.25f, 0.25f};
  r.setClearColor(grey);
  r.setBackfaceCulling(v.backfaceCulling);
  r.beginFrame();
  v.frustum.fov = v.fieldOfView;
  v.frustum.update(v.camera, r.farDistance, r.width, r.height);
  r.setDepthTest(true);
  r.setFillMode(1);
}

void drawSceneFrame() {
  ViewerState& v = viewerState;
  QUtils::Rasterizer3D& r = *v.rasterizer;
  beginSceneFrame();

  drawSamplesThroughList(0);

  if (v.selectionChanged) {
    r.setFillMode(0);
    if (v.useOpenGL) {
      QUtils::gl.Enable(GL_POLYGON_OFFSET_LINE);
      // Pulls the outlines towards the viewer so that the surfaces they lie on do not hide them.
      glPolygonOffset(0.0f, -200.0f);
      r.setDepthTest(true);
    } else {
      r.setDepthTest(false);
    }
    if (v.lightCache) {
      // Counts unselected samples too, to stay in step with the selection bits.
      int i = 0;
      forEachLightSample(*v.lightCache, [&](const QUtils::LightMapSample& s) {
        if (i < v.selection.count && v.selection.test(i)) outlineLightSample(s, i);
        ++i;
      });
    } else if (v.irradianceMap) {
      DrawSelectedSamplesCb cb;
      v.irradianceMap->enumSamples(0, &cb);
    }
    if (v.useOpenGL) QUtils::gl.Disable(GL_POLYGON_OFFSET_LINE);
  }

  if (v.showAxis) {
    if (v.useOpenGL) glLineWidth(2.0f);
    r.setFillMode(0);
    // Without the depth test the axes show through the samples. The fill mode stays changed until
    // beginSceneFrame sets it again.
    r.setDepthTest(false);
    const float l = sceneExtent() / 10.0f;
    const float o[3] = {0.0f, 0.0f, 0.0f};
    const float ends[3][3] = {{l, 0.0f, 0.0f}, {0.0f, l, 0.0f}, {0.0f, 0.0f, l}};
    const float colours[3][3] = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
    for (int i = 0; i < 3; ++i) r.drawLine(o, ends[i], colours[i]);
    r.setDepthTest(true);
  }
}
