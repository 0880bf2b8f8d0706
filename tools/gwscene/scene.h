// The synthetic scene of gwscene: a lit floor with a checker texture, two spheres and a striped
// wall under a sky, seen by a camera that moves slowly from frame to frame.
#pragma once

#include <cstdint>
#include <memory>

namespace QUtils {
class QLRegionData;
}

namespace gwscene {

// What one camera ray sees, split as the render elements split the colour.
struct Shade {
  float position[3] = {0, 0, 0};
  float normal[3] = {0, 0, 1};
  float diffuseFilter[3] = {0, 0, 0};
  float reflectionFilter[3] = {0, 0, 0};
  float lighting[3] = {0, 0, 0};            // direct light times the albedo
  float globalIllumination[3] = {0, 0, 0};  // ambient light times the albedo
  float specular[3] = {0, 0, 0};
  float background[3] = {0, 0, 0};
};

// The scene through image point (px, py) (pixel units, 0 at the top-left corner) of a
// width x height frame. directNoise and ambientNoise scale the two light terms (1: noise-free).
Shade shadePoint(double px, double py, int width, int height, int frame, float directNoise, float ambientNoise);

// Counter-based random numbers: the same arguments give the same value in [0, 1).
double random01(uint64_t seed, uint64_t a, uint64_t b, uint64_t c);

// Frame f of the scene: the noisy image with its render elements (the lighting elements and the
// background too with elements) and the clean reference; false when memory runs out.
bool makeFrame(int width, int height, int frame, int spp, int seed, bool elements,
               std::unique_ptr<QUtils::QLRegionData>& noisy, std::unique_ptr<QUtils::QLRegionData>& clean);

// PSNR of the colours of two images of one size: linear (peak 1) and of 8-bit sRGB of the values
// clamped to [0, 1] (peak 255); false when either lacks a colour or the sizes differ.
bool colourPsnr(QUtils::QLRegionData& a, QUtils::QLRegionData& b, double& linearDb, double& srgbDb);

// The share of pixels of a whose colour components are all within tolerance of b's (relative,
// or 1e-6 absolute) and the largest relative difference (against at least 1e-4); false as for
// colourPsnr.
bool colourCloseness(QUtils::QLRegionData& a, QUtils::QLRegionData& b, double tolerance, double& share,
                     double& largest);

}  // namespace gwscene
