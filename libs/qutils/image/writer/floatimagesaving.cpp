/*
 * Saves four floats per pixel in the form the file name asks for: EXR receives the floats as they
 * are, HDR loses the fourth value, and other names get packed bytes. SaveFloatImageFile checks the
 * arguments and chooses; the helpers convert into a temporary buffer that lives until the save
 * returns.
 */
#include "qutils/image/floatimagesaving.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "qutils/image/exrsave.h"
#include "qutils/image/hdr.h"
#include "qutils/image/savers.h"
#include "qutils/imagestatus.h"

using QUtils::ErrorChain;

namespace {

bool endsWithIgnoringCase(const char* name, const char* tail) {
  size_t n = std::strlen(name), m = std::strlen(tail);
  if (n < m) return false;
  // Only the name is raised to upper case, so tail must already be in upper case to match.
  for (size_t i = 0; i < m; ++i)
    if (std::toupper(static_cast<unsigned char>(name[n - m + i])) != tail[i]) return false;
  return true;
}

uint32_t toByte(float value) {
  // The fraction is dropped: 0.5 becomes 127.5 and then 127, and 2.0 is clamped to 255. The
  // argument order matters, since max and min return their first argument when a comparison with
  // NaN is false, which lets NaN reach the test below.
  float v = std::min(std::max(value * 255.0f, 0.0f), 255.0f);
  return v == v ? uint32_t(v) : 0;  // NaN gives 0
}

ErrorChain saveHDR(const char* name, const IMGINFO* info, const float* pixels, size_t count) {
  std::unique_ptr<float[]> rgb(new (std::nothrow) float[count * 3]);
  if (!rgb) return QUtils::makeImageErrorCode(QUtils::ImgNoMemory);
  for (size_t i = 0; i < count; ++i) std::memcpy(&rgb[3 * i], &pixels[4 * i], 3 * sizeof(float));
  return SaveHDRFile(name, info, rgb.get());
}

ErrorChain savePacked(const char* name, const IMGINFO* info, const float* pixels, size_t count) {
  std::unique_ptr<uint32_t[]> packed(new (std::nothrow) uint32_t[count]);
  if (!packed) return QUtils::makeImageErrorCode(QUtils::ImgNoMemory);
  for (size_t i = 0; i < count; ++i) {
    const float* p = pixels + 4 * i;
    // Alpha takes the top byte, so opaque red (1, 0, 0, 1) becomes 0xFFFF0000.
    packed[i] = toByte(p[3]) << 24 | toByte(p[0]) << 16 | toByte(p[1]) << 8 | toByte(p[2]);
  }
  // The layout is changed in a copy because the caller's info still describes the floats.
  IMGINFO packedInfo = *info;
  packedInfo.bits = 32;
  packedInfo.channels = 4;
  packedInfo.bytesPerPixel = 4;
  return SaveByteImageFile(name, &packedInfo, packed.get());
}

}  // namespace

ErrorChain SaveFloatImageFile(const char* fileName, const IMGINFO* info, const float* pixels) {
  if (!fileName || !info || !pixels || info->width < 0 || info->height < 0)
    return QUtils::makeImageErrorCode(QUtils::ImgInternalError);
  // Widening before the product keeps large sizes from overflowing int.
  const size_t count = size_t(info->width) * size_t(info->height);
  if (endsWithIgnoringCase(fileName, ".EXR")) return SaveFloatEXRFile(fileName, info, pixels);
  if (endsWithIgnoringCase(fileName, ".HDR")) return saveHDR(fileName, info, pixels, count);
  return savePacked(fileName, info, pixels, count);
}
