// Small hand-made maps and contexts for the lookup, build and add tests.
#pragma once

#include <cstring>
#include <memory>

#include "store/defirradiancemap.h"
#include "store/irradiancelookup.h"
#include "store/quiloncontext.h"

namespace lookupfix {

using QUtils::DefIrradianceMap;
using QUtils::IrradSample;

// A sample facing +z (normal and packed normal) with a grey colour and a pixel size in packedDir.
inline IrradSample sampleAt(float x, float y, float z, float grey = 0.5f, int renderId = 0, float pixel = 1.0f) {
  IrradSample s;
  std::memset(&s, 0, sizeof s);
  s.position[0] = x;
  s.position[1] = y;
  s.position[2] = z;
  s.normal[2] = 1.0f;
  s.packedNormal = QUtils::packDirection(0.0f, 0.0f, 1.0f);
  std::memcpy(&s.packedDir, &pixel, sizeof pixel);
  s.color = QUtils::encodeColor(grey, grey, grey);
  s.color2 = QUtils::encodeColor(grey / 2, grey / 2, grey / 2);
  s.renderId = renderId;
  s.neighbourDist = 1e18f;
  return s;
}

// A map in its working form with one lock slot; tweak header fields afterwards.
inline std::unique_ptr<DefIrradianceMap> newMap() {
  auto map = std::make_unique<DefIrradianceMap>();
  QUtils::IrradianceMapParams p;
  QUtils::initIrradianceMapParams(p);
  map->init(0, p, 1);
  map->header.searchMode = 0;
  return map;
}

inline void addAll(DefIrradianceMap& map, std::initializer_list<IrradSample> samples) {
  // Inserted one by one, so that a single sample has its leaf too.
  for (IrradSample s : samples) map.tree.insertSample(0, &s, 0, 1);
  map.build(0);
}

// A context at p facing +z, with perpendicular differentials of the given length.
struct Lookup {
  QUtils::QuilonContext2 ctx;
  QUtils::NullThreadData thread{0};
  explicit Lookup(float x, float y, float z, int pass, float pixel = 1.0f) {
    ctx.init(0, 0, nullptr, 0, nullptr);
    ctx.threadData = &thread;
    ctx.flags = 1;
    ctx.pass = pass;
    ctx.rayOrigin[0] = x;
    ctx.rayOrigin[1] = y;
    ctx.rayOrigin[2] = z;
    for (float* n : {ctx.normal, ctx.geomNormal, ctx.origNormal, ctx.viewDir, ctx.rayDir}) {
      n[0] = n[1] = 0.0f;
      n[2] = 1.0f;
    }
    ctx.hitDifferentials[0] = pixel;
    ctx.hitDifferentials[4] = pixel;
  }
  float* run(DefIrradianceMap& map, float out[3], QUtils::IrradianceSampler* sampler = nullptr, float viewCos = 0.0f,
             float* second = nullptr) {
    static constexpr float kOne[3] = {1.0f, 1.0f, 1.0f};
    return map.interpolate(out, ctx, sampler, viewCos, kOne, second);
  }
};

// The map's samples in store order.
inline std::vector<IrradSample> samplesOf(DefIrradianceMap& map) {
  std::vector<IrradSample> out;
  for (auto* b = map.tree.samples.firstBlock; b; b = b->next)
    for (int i = 0; i < b->used; ++i) out.push_back(b->elements[i]);
  return out;
}

inline int reasonOf(const IrradSample& s) { return static_cast<int>((s.flags >> 13) & 7u); }

}  // namespace lookupfix
