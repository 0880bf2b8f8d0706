// The view camera: a position and three axes, read directly by the frustum and the drawing code.
#pragma once

namespace QUtils {

struct PinholeCamera {
  double position[3] = {0.0, 0.0, 0.0};
  float right[3] = {1.0f, 0.0f, 0.0f};
  float up[3] = {0.0f, 0.0f, 1.0f};
  float forward[3] = {0.0f, 1.0f, 0.0f};
  float fov = 0.7853982f;  // horizontal, radians
  float width = 320.0f;
  float height = 400.0f;
};

}  // namespace QUtils
