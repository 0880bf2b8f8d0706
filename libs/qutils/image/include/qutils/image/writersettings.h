// The process-wide format settings that the single-image savers read when they run. Numbers are
// plain atomics; the texts, the camera record, the raw image description and the render-info table
// sit under one lock and are handed out as copies.
#pragma once

#include <functional>

#include "qutils/charstring.h"
#include "renderimage/RIFileBase.h"

namespace QUtils {

// Camera attributes written into OpenEXR headers when valid.
struct ExrCameraAttributes {
  bool valid = false;
  float transform[16] = {};
  int projection = 0;
  float aperture = 0, fov = 0, targetDistance = 0, nearRange = 0, farRange = 0;
  float nearClip = 0, farClip = 0, focalLength = 0, fNumber = 0;
};

// What the multi-channel savers write: the description of a render image.
struct RawImageDescription {
  int headerFlags = 0;
  int width = 0;
  int height = 0;
  float pixelAspect = 1.0f;
  RenderRegion renderRegion = {};
  int tileWidth = 0;
  int tileHeight = 0;
  int tileExtra = 0;
  RegionChannelList channels;  // the caller's channel handlers, not owned
  CameraInfo camera = {};
  QLRegionData* regionData = nullptr;  // not owned; null: no channel data
  SceneInfo scene;
};

class ImageWriterSettings {
 public:
  static int exrCompression();
  static void setExrCompression(int value);
  static int exrBitsPerChannel();
  static void setExrBitsPerChannel(int value);
  static CharString exrExtraAttributes();
  static void setExrExtraAttributes(const CharString& text);
  static ExrCameraAttributes exrCameraAttributes();
  static void setExrCameraAttributes(const ExrCameraAttributes& camera);

  static int pngCompressionLevel();
  static void setPngCompressionLevel(int value);
  static int pngBitsPerChannel();
  static void setPngBitsPerChannel(int value);

  static int jpegQuality();
  static void setJpegQuality(int value);

  static int tiffBitsPerChannel();
  static void setTiffBitsPerChannel(int value);
  static int tiffInterleaved();
  static void setTiffInterleaved(int value);

  static int sgiBitsPerChannel();
  static void setSgiBitsPerChannel(int value);

  static int tgaImageType();
  static void setTgaImageType(int value);

  // A copy of the raw image description, taken in one step.
  static RawImageDescription rawImage();
  // Reads or changes the description under the lock; the functions must not call back into the store.
  static void readRawImage(const std::function<void(const RawImageDescription&)>& read);
  static void updateRawImage(const std::function<void(RawImageDescription&)>& change);

  // The render-info table, copied in and out entry by entry (texts duplicated).
  static void setRenderInfo(const StringHashTable& table);
  static void getRenderInfo(StringHashTable& table);

  // Back to the start values (tests).
  static void reset();
};

}  // namespace QUtils
