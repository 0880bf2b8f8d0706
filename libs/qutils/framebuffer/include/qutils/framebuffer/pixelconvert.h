// Run converters of the channel pixel conversion: count source pixels of one kind become
// count output pixels of a pixel format, from output pixel index first on.
#pragma once

namespace QUtils {

enum class PixelFormat : int {
  Gray8 = 100,
  Gray16 = 101,
  Gray32 = 102,
  GrayHalf = 103,
  GrayFloat = 104,
  RGB8 = 200,
  RGB16 = 201,
  RGBHalf = 202,
  RGBFloat = 203,
  RGBA8 = 300,
  RGBA16 = 301,
  RGBAHalf = 302,
  RGBAFloat = 303,
};

namespace pixelconvert {

// How a source pixel is read.
enum class SourceKind { Float, Color, RawVector2, DisplayVector2, Int, RawVector, DisplayVector };

// alpha: null or three floats per pixel. vectorPath false keeps to the per-pixel rules.
void convertRun(SourceKind kind, const void* source, const float* alpha, void* buffer, int format, int first,
                int count, bool blueFirst, bool vectorPath = true);

}  // namespace pixelconvert
}  // namespace QUtils
