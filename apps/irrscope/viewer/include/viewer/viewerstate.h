// The viewer's single state record: the current map and light cache, the per-sample bit arrays,
// the edit stack, the camera with its frustum and every setting of the menus and the command line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/irradiancemap.h"
#include "store/irradsample.h"
#include "store/lightmap.h"
#include "viewer/pinholecamera.h"
#include "viewer/rasterizer3d.h"

namespace QUtils {
class ThreadManager;
}

class EditOp;

// One bit per sample: bit i is bit (i mod 8) of byte i / 8.
class SampleBitArray {
 public:
  SampleBitArray() = default;
  ~SampleBitArray() { release(); }
  SampleBitArray(const SampleBitArray&) = delete;
  SampleBitArray& operator=(const SampleBitArray&) = delete;

  int test(int i) const { return (data[i >> 3] >> (i & 7)) & 1; }
  void set(int i) { data[i >> 3] |= static_cast<unsigned char>(1u << (i & 7)); }
  void clear(int i) { data[i >> 3] &= static_cast<unsigned char>(~(1u << (i & 7))); }
  void clearAll();
  // Holds n bits; new storage of n / 8 + 1 bytes (not cleared) only when that length changes.
  // False, with the array empty, when the storage cannot be had.
  bool resize(int n);
  void release();
  // The set bits among bits 0 to count - 1.
  int countSet() const;

  unsigned char* data = nullptr;
  std::int32_t length = 0;
  std::int32_t count = 0;
};

struct FrustumPlane {
  float normal[3];  // unit length, into the frustum
  float point[3];
  float offset;     // -normal . point

  float distance(const float p[3]) const { return normal[0] * p[0] + normal[1] * p[1] + normal[2] * p[2] + offset; }
};

// The view volume of one drawing pass; planes top, bottom, left, right, near, far; corners
// top-left, top-right, bottom-left, bottom-right.
struct ViewFrustum {
  enum { kTop, kBottom, kLeft, kRight, kNear, kFar };

  // Encloses what either rasterizer shows of a width x height view up to far.
  void update(const QUtils::PinholeCamera& camera, float far, int width, int height);
  // Nonzero when p lies on the inner side of every plane.
  int contains(const float p[3]) const;

  FrustumPlane planes[6] = {};
  float nearCorners[4][3] = {};
  float farCorners[4][3] = {};
  float fov = 0.7853982f;
};

struct ViewerState {
  ViewerState();
  // Frees the map, the light cache, the rasterizer, the sample table and the edit stack.
  ~ViewerState();
  ViewerState(const ViewerState&) = delete;
  ViewerState& operator=(const ViewerState&) = delete;

  QUtils::Rasterizer3D* rasterizer = nullptr;
  QUtils::IrradianceMap* irradianceMap = nullptr;
  QUtils::LightMap* lightCache = nullptr;
  QUtils::IrradSample** samplePointers = nullptr;
  std::int32_t sampleCount = 0;
  SampleBitArray selection;
  SampleBitArray deleted;
  std::vector<std::unique_ptr<EditOp>> editStack;
  std::int64_t editCursor = 0;
  bool edited = false;
  QUtils::ThreadManager* drawThreads = nullptr;
  std::string fileName;  // kept whole
  QUtils::IrradianceMapParams viewParams;
  QUtils::IrradianceMapParams fileParams;
  QUtils::PinholeCamera camera;
  ViewFrustum frustum;
  float eye[3] = {0.0f, -200.0f, 100.0f};
  float target[3] = {0.0f, 0.0f, 0.0f};
  float up[3] = {0.0f, 0.0f, 1.0f};
  float worldUp[3] = {0.0f, 0.0f, 1.0f};
  static constexpr float kStartFieldOfView = 0.7853982f;
  float fieldOfView = kStartFieldOfView;
  bool yUp = false;
  float sceneMin[3] = {0.0f, 0.0f, 0.0f};
  float sceneMax[3] = {0.0f, 0.0f, 0.0f};
  std::int32_t canvasWidth = 800;
  std::int32_t canvasHeight = 600;
  std::int32_t showOpenDialog = 1;
  float brightness = 1.0f;
  float lodMultiplier = 1.0f;
  std::int32_t quality = 6;
  std::int32_t adaptiveQuality = 0;
  bool backfaceCulling = false;
  bool useDisplayLists = false;
  unsigned int sampleLists[2] = {0, 0};
  bool showAxis = false;
  bool useOpenGL = true;
  bool multiThreadedSoftware = true;
  bool resizePending = false;
  bool activateSelection = false;
  bool paintSelection = false;
  bool xorRectangle = false;
  bool similarNormals = false;
  std::int32_t depthMode = 0;
  float selectionDepth = 1.0f;
  std::int32_t brushRadius = 2;
  float selectionColour[3] = {1.0f, 1.0f, 1.0f};
  bool selectionChanged = false;
  std::int32_t rubberBand[4] = {0, 0, 0, 0};
  std::int32_t selectionAnchor[2] = {0, 0};  // the selection rectangle's first corner, the last brush centre
  // What the view draws beside the samples, which keep what was loaded: the map's radiusSq or
  // the light cache's size per sample index, for the map or cache in displayOwner.
  std::vector<float> displayRadii;
  const void* displayOwner = nullptr;
  // The deletion bits as the last load, add or save left them; an add not saved since.
  std::vector<unsigned char> savedDeletions;
  bool unsavedAdd = false;
  // The far distance that the views set (the unit of keyboard moves); the rasterizer's own
  // grows with the camera's distance to the scene.
  float viewFar = 0.0f;
};

extern ViewerState viewerState;

// Gives both bit arrays room for count bits, all clear, and sets sampleCount; the deletions
// count as saved.
void resetSampleBits(int count);
// The display radius of sample index of owner (radiusSq or size), else the sample's own.
float displayRadius(const void* owner, int index, float own);
// The deletions now are those last saved (or loaded), and no add is unsaved.
void markEditsSaved();
// Deletions differ from the saved ones, or an add was not saved.
bool hasUnsavedEdits();
