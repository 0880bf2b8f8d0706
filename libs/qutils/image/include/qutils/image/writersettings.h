// The process-wide format settings that the single-image savers read when they run. Numbers are
// plain atomics; the texts, the camera record and the render-info table sit under one lock and are
// handed out as copies.
#pragma once

#include "qutils/charstring.h"
#include "qutils/stringhashtable.h"

namespace QUtils {

// Camera attributes written into OpenEXR headers when valid.
struct ExrCameraAttributes {
  bool valid = false;
  float transform[16] = {};
  int projection = 0;
  float aperture = 0, fov = 0, targetDistance = 0, nearRange = 0, farRange = 0;
  float nearClip = 0, farClip = 0, focalLength = 0, fNumber = 0;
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
  // The render information written as "quilonInfo/" attributes: copies in both directions.
  static void exrRenderInfo(StringHashTable& out);
  static void setExrRenderInfo(const StringHashTable& info);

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

  // Back to the start values (tests).
  static void reset();
};

}  // namespace QUtils
