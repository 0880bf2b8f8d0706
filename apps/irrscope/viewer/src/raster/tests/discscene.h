// Random disc scenes for the rasterizer's tests and benchmarks: discs in the plane of their normal
// with corners built as the sample drawing builds them, and a camera at the origin looking along +y.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "viewer/pinholecamera.h"

namespace discscene {

struct Disc {
  float center[3];
  float normal[3];
  float radius;
  float color[3];
};

// Corners i = 0 .. count - 1 of a disc: center + t·r·cos a + b·r·sin a, a = i·2π/count, with the
// tangent t and b = n × t taken from the normal.
inline void corners(const Disc& d, int count, float (*out)[3]) {
  const float* n = d.normal;
  float t[3];
  if (n[2] * n[2] + n[0] * n[0] > n[0] * n[0] + n[1] * n[1]) {
    float s = 1.0f / std::sqrt(n[0] * n[0] + n[2] * n[2]);
    t[0] = -n[2] * s, t[1] = 0.0f, t[2] = n[0] * s;
  } else {
    float s = 1.0f / std::sqrt(n[0] * n[0] + n[1] * n[1]);
    t[0] = n[1] * s, t[1] = -n[0] * s, t[2] = 0.0f;
  }
  const float b[3] = {n[1] * t[2] - n[2] * t[1], n[2] * t[0] - n[0] * t[2], n[0] * t[1] - n[1] * t[0]};
  for (int i = 0; i < count; ++i) {
    float a = float(i) * 2.0f * 3.1415927f / float(count);
    float c = d.radius * std::cos(a), s = d.radius * std::sin(a);
    for (int k = 0; k < 3; ++k) out[i][k] = d.center[k] + t[k] * c + b[k] * s;
  }
}

// n discs in the box x, z in ±spread·depth, y (depth) in [nearY, farY], normals turned towards the
// camera with some scatter, radii in [rMin, rMax].
inline std::vector<Disc> scene(int n, unsigned seed, float nearY, float farY, float rMin, float rMax,
                               float spread = 0.4f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::vector<Disc> discs(static_cast<size_t>(n));
  for (Disc& d : discs) {
    float y = nearY + (farY - nearY) * u(rng);
    d.center[0] = (2.0f * u(rng) - 1.0f) * spread * y;
    d.center[1] = y;
    d.center[2] = (2.0f * u(rng) - 1.0f) * spread * y;
    float nx = 2.0f * u(rng) - 1.0f, ny = -1.0f - u(rng), nz = 2.0f * u(rng) - 1.0f;
    float len = std::sqrt(nx * nx + ny * ny + nz * nz);
    d.normal[0] = nx / len, d.normal[1] = ny / len, d.normal[2] = nz / len;
    d.radius = rMin + (rMax - rMin) * u(rng);
    for (float& c : d.color) c = u(rng);
  }
  return discs;
}

// w × h pixels, 45° across, at the origin looking along +y with z up.
inline QUtils::PinholeCamera camera(int w, int h) {
  QUtils::PinholeCamera c;
  c.width = float(w);
  c.height = float(h);
  c.scaleX = 2.0f * std::tan(c.fov / 2.0f) / float(w);
  c.scaleY = -c.scaleX;
  const float eye[3] = {0, 0, 0}, target[3] = {0, 1, 0}, up[3] = {0, 0, 1};
  c.setView(eye, target, up);
  return c;
}

}  // namespace discscene
