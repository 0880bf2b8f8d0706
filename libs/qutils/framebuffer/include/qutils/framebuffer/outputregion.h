// A region that turns per-pixel fragment lists into channel pixels.
#pragma once

#include "qutils/framebuffer/fragment.h"
#include "qutils/interfaces/pixelbuffer.h"

namespace QUtils {

class OutputRegion : public FragmentManager {
 public:
  // Writes x0, y0, x1, y1, width and height.
  virtual void getRegion(ImageRect& rect) = 0;
  // Takes x0, y0, x1, y1; no checks, no buffer is touched.
  virtual void setRegion(const ImageRect& rect) = 0;
  // Writes pixel (x, y) of every channel from the pixel's fragments.
  virtual void resolveFragments(int x, int y, InterfaceList& list) = 0;
  // Refills every channel with its initial value and empties the fragment pools.
  virtual void clearPixels() = 0;
  // Empties the fragment pools without touching pixels; answers 0.
  virtual int clearFragments() = 0;
  // 1 when the two pixels' blend fragments differ; 0 here.
  virtual int samplesDiffer(InterfaceList& a, void* unused, InterfaceList& b, float w);
  // The region as one byte buffer (null: the size it needs); 0 here.
  virtual int getBuffer(void* buffer, int size);
  // Rebuilds the region from such a buffer; nothing here.
  virtual void setBuffer(const void* buffer, int size);
};

}  // namespace QUtils
