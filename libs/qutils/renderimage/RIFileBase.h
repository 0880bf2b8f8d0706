// The abstract render image file: one rendered frame as many named channels, written record by
// record and read through a callback. The .qlimg and multi-channel OpenEXR files implement it.
#pragma once

#include <cstring>

#include "qutils/errorchain.h"
#include "qutils/table.h"

class PStream;

namespace QUtils {
class QLRegionData;
class RegionChannelCallback;
class StringHashTable;
}  // namespace QUtils

class RIFileCallback;

// The camera of a render image: 26 words.
struct CameraInfo {
  float cameraTransform[16];
  int cameraProjection;
  float cameraAperture;
  float cameraFov;
  float cameraTargetDistance;
  float cameraNearRange;
  float cameraFarRange;
  float cameraNearClip;
  float cameraFarClip;
  float cameraFocalLength;
  float cameraFNumber;
};
static_assert(sizeof(CameraInfo) == 104, "the camera block is 104 bytes");

struct RenderRegion {
  int values[5];
};

// Scene record; the text is owned and duplicated on copy (null: none).
struct SceneInfo {
  int value = 0;
  char* text = nullptr;

  SceneInfo() = default;
  SceneInfo(int v, const char* t) : value(v), text(duplicate(t)) {}
  SceneInfo(const SceneInfo& other) : value(other.value), text(duplicate(other.text)) {}
  SceneInfo& operator=(const SceneInfo& other) {
    if (this != &other) {
      char* copy = duplicate(other.text);
      delete[] text;
      text = copy;
      value = other.value;
    }
    return *this;
  }
  ~SceneInfo() { delete[] text; }

  static char* duplicate(const char* t) {
    if (!t) return nullptr;
    size_t n = std::strlen(t) + 1;
    char* copy = new char[n];
    std::memcpy(copy, t, n);
    return copy;
  }
};

using RegionChannelList = QUtils::Table<QUtils::RegionChannelCallback*>;

class RIFileBase {
 public:
  virtual ~RIFileBase() = default;

  // Creates the file for writing; a null stream makes the file open its own.
  virtual QUtils::ErrorChain Create(const char* path, PStream* stream) = 0;
  virtual QUtils::ErrorChain Open(const char* path, PStream* stream) = 0;
  virtual QUtils::ErrorChain Close() = 0;
  // 0, or a negative code of the implementation.
  virtual int Read(RIFileCallback& callback) = 0;
  virtual QUtils::ErrorChain WriteHeader(int flags) = 0;
  virtual QUtils::ErrorChain WTResolution(int width, int height, float pixelAspect) = 0;
  virtual QUtils::ErrorChain WTTileInfo(int tileWidth, int tileHeight, int tileExtra) = 0;
  virtual QUtils::ErrorChain WTRegion(QUtils::QLRegionData* region, int unused, int aux1, int aux2) = 0;
  virtual QUtils::ErrorChain WTChannelInfo(const RegionChannelList& channels) = 0;
  virtual QUtils::ErrorChain WTChannelInfo(QUtils::QLRegionData* region) = 0;
  virtual QUtils::ErrorChain WTCameraInfo(const CameraInfo& camera) = 0;
  virtual QUtils::ErrorChain WTQuilonInfo(const QUtils::StringHashTable& info) = 0;
  virtual QUtils::ErrorChain WTRenderRegion(const RenderRegion& region) = 0;
  virtual QUtils::ErrorChain WTExtraAttributes(const char* text) = 0;
  virtual QUtils::ErrorChain WTSceneInfo(const SceneInfo& scene) = 0;
  virtual QUtils::ErrorChain WTStampText(const char* text) = 0;
  virtual QUtils::ErrorChain WTMarker(int marker) = 0;
};
