// The view camera: a position, three axes, a field of view and an image size, with an optional
// thin lens. The rasterizers, the canvas and the frustum read its members directly.
#pragma once

#include <cstdint>

namespace QUtils {

struct CameraRay {
  double origin[3];
  float dir[3];
};

struct RayDerivatives {
  float dOriginDx[3];
  float dOriginDy[3];
  float dDirDx[3];
  float dDirDy[3];
};

struct RayBundle {
  static constexpr int maxRays = 64;
  int32_t count = 0;
  int32_t flag = 0;
  double originX[maxRays], originY[maxRays], originZ[maxRays];
  float dirX[maxRays], dirY[maxRays], dirZ[maxRays];
  // The RayDerivatives components, in that record's order.
  float deriv[12][maxRays];
};

class Camera {
 public:
  virtual ~Camera() = default;
  virtual bool getRay(double x, double y, float u, float v, CameraRay& ray, RayDerivatives* derivs) const = 0;
  virtual bool getRays(RayBundle& bundle, const double* xs, const double* ys, const float* us, const float* vs,
                       unsigned char* results, bool withDerivatives) const = 0;
  virtual bool mapToScreen(const double point[3], float& x, float& y, float u, float v) const = 0;
  virtual void configure(const void* settings) = 0;
};

class PinholeCamera : public Camera {
 public:
  double position[3] = {0.0, 0.0, 0.0};
  float right[3] = {1.0f, 0.0f, 0.0f};
  float up[3] = {0.0f, 0.0f, 1.0f};
  float forward[3] = {0.0f, 1.0f, 0.0f};
  float inverseAxes[3][3] = {};
  uint8_t lensFlag = 0;
  float lensValues[2] = {0.0f, 0.0f};
  float fov = 0.7853982f;  // horizontal, radians
  float scaleX = 0.0f;
  float scaleY = 0.0f;
  float width = 320.0f;
  float height = 400.0f;
  float aperture = 0.0f;
  float focusDistance = 0.0f;
  float apertureExponent = 1.0f;
  int blades = 0;
  int bladeCount = 0;
  float bladeRotation = 0.0f;
  float anisotropy = 0.0f;

  bool getRay(double x, double y, float u, float v, CameraRay& ray, RayDerivatives* derivs) const override;
  bool getRays(RayBundle& bundle, const double* xs, const double* ys, const float* us, const float* vs,
               unsigned char* results, bool withDerivatives) const override;
  bool mapToScreen(const double point[3], float& x, float& y, float u, float v) const override;
  void configure(const void*) override {}
  // Looks from eye towards target; eye == target leaves the camera as it was.
  virtual void setView(const float eye[3], const float target[3], const float upHint[3]);
  virtual void init(const float pos[3], const float fwd[3], const float upAxis[3], const float rightAxis[3]);
  virtual void setLensParams(int flag, float a, float b);
  virtual double getDepth(const float point[3]) const;
  virtual float* projectPoint(float out[3], const float point[3]) const;

 private:
  void lensOffset(float u, float v, float& cx, float& cy) const;
  void updateInverseAxes();
};

}  // namespace QUtils
