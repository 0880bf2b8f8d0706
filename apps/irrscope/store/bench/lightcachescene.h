// A light cache of a small scene for the benchmarks: samples spread over a floor, a wall and a
// sphere in file order (spatially unsorted), as a renderer leaves them; no channel colours.
#pragma once

#include <cmath>
#include <cstdint>

#include "store/lightmap.h"

namespace irrbench {

// splitmix64 numbers in [0, 1).
class Numbers {
 public:
  explicit Numbers(std::uint64_t seed) : state(seed) {}
  float next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return static_cast<float>(z >> 40) / static_cast<float>(1ull << 24);
  }

 private:
  std::uint64_t state;
};

inline void fillScene(QUtils::LightMap& map, int samples, std::uint64_t seed = 1) {
  Numbers rnd(seed);
  for (int i = 0; i < samples; ++i) {
    QUtils::LightMapSample s{};
    const float a = rnd.next(), b = rnd.next();
    switch (i % 3) {
      case 0:
        s.position[0] = -50.0f + 100.0f * a;
        s.position[1] = -50.0f + 100.0f * b;
        s.normal[2] = 1.0f;
        break;
      case 1:
        s.position[0] = -50.0f + 100.0f * a;
        s.position[1] = 50.0f;
        s.position[2] = 60.0f * b;
        s.normal[1] = -1.0f;
        break;
      default: {
        const float z = 2.0f * a - 1.0f, phi = 6.2831853f * b;
        const float r = std::sqrt(std::fmax(0.0f, 1.0f - z * z));
        const float n[3] = {r * std::cos(phi), r * std::sin(phi), z};
        for (int k = 0; k < 3; ++k) {
          s.normal[k] = n[k];
          s.position[k] = 15.0f * n[k] + (k == 2 ? 20.0f : 0.0f);
        }
      }
    }
    s.size = 1.0f;
    for (int k = 0; k < 3; ++k) {
      s.colour[k] = s.auxColour[k] = 0.2f + 0.8f * rnd.next();
      s.direction[k] = s.direction2[k] = s.normal[k];
    }
    s.count = s.auxCount = 100 + i % 50;
    s.groupId = i % 3;
    map.addSample(0, s);
  }
}

}  // namespace irrbench
