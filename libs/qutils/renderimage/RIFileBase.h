// The abstract render image file: one rendered frame as many named channels, written record by
// record and read through a callback. The .qlimg and multi-channel OpenEXR files implement it.
#pragma once

#include <cstdint>
#include <cstring>

#include "qutils/errorchain.h"
#include "qutils/table.h"

class PStream;
class PBufStream;

namespace QUtils {
class ChunkedBuffer;
class QLRegionData;
class RegionChannelCallback;
class StringHashTable;
}  // namespace QUtils

class RIFileCallback;

// The 40-byte header of a .qlimg record: id, size (40 plus the payload) and eight parameters.
struct RITagHeader {
  uint32_t id = 0;
  uint32_t size = 0;
  uint32_t p[8] = {};
};
static_assert(sizeof(RITagHeader) == 40, "a record header is 40 bytes");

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

// The 12-float transform (rows a, b, c, d) as the 4x4 camera matrix: rows (a, 0), (c, 0), (-b, 0),
// (d, 1).
inline void transformToMatrix44(const float transform[12], float matrix[16]) {
  const float* a = transform;
  const float* b = transform + 3;
  const float* c = transform + 6;
  const float* d = transform + 9;
  for (int i = 0; i < 3; ++i) {
    matrix[i] = a[i];
    matrix[4 + i] = c[i];
    matrix[8 + i] = -b[i];
    matrix[12 + i] = d[i];
  }
  matrix[3] = matrix[7] = matrix[11] = 0.0f;
  matrix[15] = 1.0f;
}

// The inverse: a = row 0, b = -(row 2), c = row 1, d = row 3; the fourth column is dropped.
inline void matrix44ToTransform(const float matrix[16], float transform[12]) {
  for (int i = 0; i < 3; ++i) {
    transform[i] = matrix[i];
    transform[3 + i] = -matrix[8 + i];
    transform[6 + i] = matrix[4 + i];
    transform[9 + i] = matrix[12 + i];
  }
}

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

  // Why the last Read answered non-zero (the reader's reason, with its code); null after a good
  // read or before any.
  virtual QUtils::ErrorChain lastReadError() const { return readError; }

 protected:
  QUtils::ErrorChain readError;
};

// The reader's sink, one call per record. A false (0) answer stops the read. The memory streams
// hold exactly the record's payload, positioned at 0, and live only for the call.
class RIFileCallback {
 public:
  // 1 processes the record, -1 skips it, 0 aborts the read.
  virtual int filterTag(const RITagHeader& header) {
    (void)header;
    return 1;
  }
  virtual int setImageSize(int width, int height, float pixelAspect) = 0;
  virtual int setChannelCount(int count) = 0;
  virtual int addChannel(int index, int type, int id, const char* name) = 0;
  virtual int writePixels(QUtils::ChunkedBuffer* pixels, int pixelCount, int index, int x0, int y0, int width,
                          int height, int aux1, int aux2) = 0;
  virtual bool setCameraInfo(const CameraInfo& camera) {
    (void)camera;
    return true;
  }
  virtual bool setQuilonInfo(QUtils::StringHashTable& info) {
    (void)info;
    return true;
  }
  virtual bool setRenderRegion(const RenderRegion& region) {
    (void)region;
    return true;
  }
  // 3-byte RGB pixels.
  virtual bool setPreview(QUtils::ChunkedBuffer* pixels, int pixelCount, int width, int height) {
    (void)pixels, (void)pixelCount, (void)width, (void)height;
    return true;
  }
  // The callee takes the scene over and frees its text.
  virtual bool setSceneInfo(SceneInfo& scene) {
    delete[] scene.text;
    scene.text = nullptr;
    return true;
  }
  virtual void* getPixels() { return nullptr; }
  virtual bool setStamp(PBufStream& stamp) { return accept(stamp); }
  // Null asks whether the note is to be read (false: replace it with getNoteText).
  virtual bool readNote(const char* text) {
    (void)text;
    return true;
  }
  virtual const char* getNoteText() { return nullptr; }
  virtual bool setOverlayTexts(PBufStream& texts) { return accept(texts); }
  virtual bool setQuilonSettings(PBufStream& settings) { return accept(settings); }
  virtual bool setColorCorrections(PBufStream& corrections) { return accept(corrections); }
  virtual bool setQuilonRTSettings(PBufStream& settings) { return accept(settings); }
  virtual bool setLightCache(PBufStream& cache) { return accept(cache); }
  virtual bool setMarker(int marker) {
    (void)marker;
    return true;
  }
  // After the numbered operations, the OpenEXR reader's way round writePixels: the store that
  // channel index's pixels go to directly, width x height elements of bytesPerPixel (element
  // x + y x width holds pixel (x, y)), or null (the default) to take them by writePixels. The
  // reader uses the stores only when every channel has one; it then clears only bytes it does not
  // read and calls storeFilled instead of writePixels once a store holds all its pixels. After a
  // failed read the stores hold what the read reached; bytes it never reached are undefined.
  virtual QUtils::ChunkedBuffer* channelStore(int index, int width, int height, int bytesPerPixel) {
    (void)index, (void)width, (void)height, (void)bytesPerPixel;
    return nullptr;
  }
  virtual void storeFilled(int index) { (void)index; }

 protected:
  // Readers never own their callback.
  ~RIFileCallback() = default;

 private:
  static bool accept(PBufStream&) { return true; }
};
