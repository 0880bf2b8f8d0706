// What a producer may set as a region's coverage source: how mergeRegion takes the region's
// pixels into another one.
#pragma once

namespace QUtils {

class CoverageSource {
 public:
  // 1: pixels whose coverage is above 1e-6 are copied; 2: the region is composited over the
  // destination by its Alpha channel; any other mode merges nothing.
  virtual int mergeMode() = 0;
  virtual void reserved1() {}
  virtual void reserved2() {}
  virtual void reserved3() {}
  // Coverage of the pixel at image position (x, y).
  virtual float coverageAt(int x, int y) = 0;

 protected:
  ~CoverageSource() = default;
};

}  // namespace QUtils
