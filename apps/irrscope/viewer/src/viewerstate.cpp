/*
 * Holds the one global viewer state and the helpers that keep it consistent: bit arrays with one
 * bit per sample, the record of which deletions are already saved, and the view frustum for
 * culling. Loading samples goes through resetSampleBits, which sizes and clears the selection and
 * deletion bits and then makes the empty deletions the saved baseline. hasUnsavedEdits later
 * compares against that baseline. The frustum is rebuilt from the camera by update() before
 * contains() can give a meaningful answer.
 */
#include "viewer/viewerstate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "viewer/editstack.h"

ViewerState viewerState;

// ---- bit arrays ----

void SampleBitArray::clearAll() {
  if (data) std::memset(data, 0, static_cast<std::size_t>(length));
}

bool SampleBitArray::resize(int n) {
  if (n < 0) n = 0;
  // There is at least one byte, even for n = 0, and a multiple of 8 gets a spare one: 16 bits take
  // 3 bytes.
  const std::int32_t bytes = n / 8 + 1;
  if (bytes != length) {
    delete[] data;
    // The new bytes are uninitialised, and an unchanged byte count keeps the old bits, so callers
    // clear after resizing.
    data = new (std::nothrow) unsigned char[static_cast<std::size_t>(bytes)];
    if (!data) {
      length = count = 0;
      return false;
    }
    length = bytes;
  }
  count = n;
  return true;
}

void SampleBitArray::release() {
  delete[] data;
  data = nullptr;
  length = count = 0;
}

int SampleBitArray::countSet() const {
  if (!data || length <= 0) return 0;
  int set = 0;
  for (std::int32_t i = 0; i < length - 1; ++i) set += std::popcount(static_cast<unsigned>(data[i]));
  // The last byte is counted bit by bit up to count, so stray bits beyond it are ignored: for 20
  // bits, two bytes are popcounted and bits 16 to 19 tested.
  for (std::int32_t i = 8 * (length - 1); i < count; ++i) set += test(i);
  return set;
}

void resetSampleBits(int count) {
  viewerState.sampleCount = count;
  for (SampleBitArray* bits : {&viewerState.selection, &viewerState.deleted}) {
    bits->resize(count);
    bits->clearAll();
  }
  markEditsSaved();
}

float displayRadius(const void* owner, int index, float own) {
  const ViewerState& v = viewerState;
  // The stored radii apply only to the owner they were computed for; other owners and indices out
  // of range keep their own radius.
  if (owner == nullptr || owner != v.displayOwner || index < 0 || std::size_t(index) >= v.displayRadii.size())
    return own;
  return v.displayRadii[std::size_t(index)];
}

void markEditsSaved() {
  ViewerState& v = viewerState;
  const SampleBitArray& d = v.deleted;
  v.savedDeletions.assign(d.data, d.data + (d.data ? d.length : 0));
  v.unsavedAdd = false;
}

bool hasUnsavedEdits() {
  const ViewerState& v = viewerState;
  if (v.unsavedAdd) return true;
  const SampleBitArray& d = v.deleted;
  const std::size_t length = d.data ? std::size_t(d.length) : 0;
  // Snapshots of different length cannot be compared bit by bit, so then any deletion counts as
  // unsaved.
  if (length != v.savedDeletions.size()) return d.countSet() > 0;
  // Sample 13 is bit 5 of byte 1. An undone deletion that was already saved differs too and counts
  // as an edit.
  for (int i = 0; i < d.count; ++i)
    if (d.test(i) != ((v.savedDeletions[std::size_t(i) >> 3] >> (i & 7)) & 1)) return true;
  return false;
}

// ---- frustum ----

namespace {

void normalise(float v[3]) {
  const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  // A zero vector stays as it is instead of becoming NaN.
  if (l > 0.0f)
    for (int a = 0; a < 3; ++a) v[a] /= l;
}

void cross(const float a[3], const float b[3], float out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// The order of the points decides which way the normal faces, and contains() needs it inward. For
// the near plane with right +x, up +z and forward +y, a = +x and b = +x - z, whose cross product
// is +y, into the view.
void setPlane(FrustumPlane& plane, const float* p0, const float* p1, const float* p2, const float* point) {
  float a[3], b[3];
  for (int i = 0; i < 3; ++i) {
    a[i] = p0[i] - p1[i];
    b[i] = p2[i] - p1[i];
  }
  cross(a, b, plane.normal);
  normalise(plane.normal);
  std::copy(point, point + 3, plane.point);
  plane.offset = -(plane.normal[0] * point[0] + plane.normal[1] * point[1] + plane.normal[2] * point[2]);
}

}  // namespace

void ViewFrustum::update(const QUtils::PinholeCamera& camera, float far, int width, int height) {
  float r[3], u[3], f[3];
  std::copy(camera.right, camera.right + 3, r);
  std::copy(camera.up, camera.up + 3, u);
  std::copy(camera.forward, camera.forward + 3, f);
  normalise(r);
  normalise(u);
  normalise(f);
  const float w = static_cast<float>(width > 0 ? width : 1);
  const float h = static_cast<float>(height > 0 ? height : 1);
  // Both views take fov * h / w (at most 179 degrees) up; the volume also holds a view that takes
  // fov across through the tangent, a little more, and in a tall window at least tan(fov / 2) up.
  const float base = std::tan(fov / 2.0f);
  const float glFovy = std::min(fov * h / w, 179.0f * 3.14159265f / 180.0f);
  // A 200 by 400 window at 45 degrees gives 0.41, 0.83 and tan(45 degrees) = 1, so vertical is 1
  // and horizontal 0.5. At 400 by 200 base wins: 0.41 up and 0.83 across.
  const float vertical = std::max({base, base * h / w, std::tan(glFovy / 2.0f)});
  const float horizontal = vertical * w / h;

  float cn[3], cf[3];
  for (int a = 0; a < 3; ++a) {
    cn[a] = static_cast<float>(camera.position[a] + static_cast<double>(f[a] * 0.01f));
    cf[a] = static_cast<float>(camera.position[a] + static_cast<double>(f[a] * far));
  }
  auto corners = [&](const float* c, float d, float out[4][3]) {
    // The half-sizes grow with the distance d, so near and far corners lie on the same rays from
    // the eye.
    const float hv = d * vertical, hh = d * horizontal;
    for (int a = 0; a < 3; ++a) {
      out[0][a] = c[a] + u[a] * hv - r[a] * hh;
      out[1][a] = c[a] + u[a] * hv + r[a] * hh;
      out[2][a] = c[a] - u[a] * hv - r[a] * hh;
      out[3][a] = c[a] - u[a] * hv + r[a] * hh;
    }
  };
  corners(cn, 0.01f, nearCorners);
  corners(cf, far, farCorners);
  const float(*n)[3] = nearCorners;
  const float(*fc)[3] = farCorners;
  // This has to match the order in which corners() fills its rows.
  enum { TL, TR, BL, BR };
  setPlane(planes[kTop], n[TL], n[TR], fc[TL], n[TR]);
  setPlane(planes[kBottom], n[BR], n[BL], fc[BR], n[BL]);
  setPlane(planes[kLeft], n[BL], n[TL], fc[BL], n[TL]);
  setPlane(planes[kRight], n[TR], n[BR], fc[BR], n[BR]);
  setPlane(planes[kNear], n[TR], n[TL], n[BR], n[TL]);
  setPlane(planes[kFar], fc[TL], fc[TR], fc[BL], fc[TR]);
}

int ViewFrustum::contains(const float p[3]) const {
  for (const FrustumPlane& plane : planes)
    if (plane.distance(p) < 0.0f) return 0;
  return 1;
}

// ---- the record ----

ViewerState::ViewerState() {
  QUtils::initIrradianceMapParams(viewParams);
  viewParams.deriveSpacing();
  QUtils::initIrradianceMapParams(fileParams);
  fileParams.deriveSpacing();
}

// The state owns what it points to, so code that lends it an object has to clear the pointer
// before exit.
ViewerState::~ViewerState() {
  editStack.clear();
  delete rasterizer;
  QUtils::deleteIrradianceMap(irradianceMap);
  QUtils::deleteLightMap(lightCache);
  delete[] samplePointers;
}
