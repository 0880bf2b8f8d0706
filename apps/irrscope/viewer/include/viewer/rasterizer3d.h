// The drawing back end of the view; ViewerState owns the one in use.
#pragma once

namespace QUtils {

class Rasterizer3D {
 public:
  virtual ~Rasterizer3D() = default;
};

}  // namespace QUtils
