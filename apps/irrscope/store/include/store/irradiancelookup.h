// The samplers a lookup asks for new samples, and the filter and callback it hands the searches.
#pragma once

#include <cstring>

#include "store/irradsample.h"
#include "store/kdtree.h"

namespace QUtils {

class QuilonContext;
class IrradianceMap;

class IrradianceSampler {
 public:
  virtual ~IrradianceSampler() = default;
  // Fills the record the lookup started (at least color and color2) and a colour the lookup ignores.
  virtual void sample(float result[3], QuilonContext& context, IrradianceMap* map, IrradSample& record) = 0;
  // The radius of search mode 4.
  virtual float searchRadius(float viewCos) {
    (void)viewCos;
    return 0.0f;
  }
};

class NullIrradianceSampler final : public IrradianceSampler {
 public:
  void sample(float result[3], QuilonContext&, IrradianceMap*, IrradSample&) override {
    result[0] = result[1] = result[2] = 0.0f;
  }
};

// Copies one given sample wherever the lookup inserts.
class InsertSampleCallback final : public IrradianceSampler {
 public:
  explicit InsertSampleCallback(const IrradSample* s) : source(s) {}
  void sample(float result[3], QuilonContext&, IrradianceMap*, IrradSample& record) override {
    std::memcpy(&record, source, sizeof record);
    used = 1;
    decodeColor(source->color, result);
  }

  const IrradSample* source;
  int used = 0;
};

class ViewFilter final : public KDFilter {
 public:
  ViewFilter(const float* view, int lvl, const float* lookupNormal, float minCos, float viewCosine, int id,
             int normalFreeFlag)
      : viewDir(view), normal(lookupNormal), level(lvl), minNormalCos(minCos), viewCos(viewCosine),
        renderId(id), normalFree(normalFreeFlag) {}
  bool accept(void* sample) override;
  bool requiredId(int& id) override {
    id = renderId;
    return true;
  }

  const float* viewDir;
  const float* normal;
  int level;
  float minNormalCos;
  float viewCos;
  int renderId;
  int normalFree;
};

// Collects, for the containing-sphere search, up to four times k candidates in a max-heap.
class StoreCB final : public KDCallback {
 public:
  StoreCB(IrradianceQuery* q, int lvl, float spacing, float minCos, int id, int normalFreeFlag)
      : query(q), level(lvl), unusedSpacing(spacing), minNormalCos(minCos), renderId(id),
        normalFree(normalFreeFlag) {}
  int prepare() override { return 1; }
  int store(void* sample, float distSq) override;

  IrradianceQuery* query;
  int level;
  float unusedSpacing;
  float minNormalCos;
  int renderId;
  int normalFree;
};

// A count of lookup neighbours taken from a header, as used: 1 to 1024.
int clampLookupCount(int k);
// The lookup's pixel size from two ray differentials: the shorter principal axis.
float lookupPixelSize(const float a[3], const float b[3]);

}  // namespace QUtils
