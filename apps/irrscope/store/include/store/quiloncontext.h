// The shading context that a lookup takes, built by hand here: thread data that only counts, shade
// data that only supplies a render id, and the set-up of a context without a renderer behind it.
#pragma once

#include <cstdint>

#include "qutils/aligned.h"
#include "qutils/plugin.h"
#include "store/irradsample.h"

namespace QUtils {

class QuilonContext;

// Per-thread data of a renderer; only the ray counter and the thread index are used here.
class QuilonThreadData : public CacheLineAligned {
 public:
  virtual ~QuilonThreadData() = default;
  virtual QuilonContext* newContext() = 0;
  virtual void deleteContext(QuilonContext* context) = 0;
  virtual int query() = 0;
  virtual void hookA() = 0;
  virtual void hookB() = 0;
  virtual std::intptr_t* memberWord() = 0;

  std::intptr_t rayCounter = 0;  // grown by every hit set-up
  int threadIndex = 0;           // the lookup's lock slot
};

class NullThreadData final : public QuilonThreadData {
 public:
  explicit NullThreadData(int index) { threadIndex = index; }
  QuilonContext* newContext() override;
  void deleteContext(QuilonContext* context) override;
  int query() override { return 0; }
  void hookA() override {}
  void hookB() override {}
  std::intptr_t* memberWord() override { return &word; }
  virtual int firstNumber() { return first * 2 + 1; }
  virtual void nextFirst() { ++first; }
  virtual int reserveFirst(int n) { return (first += n) - n + 1; }
  virtual int secondNumber() { return second * 2 + 1; }
  virtual void nextSecond() { ++second; }
  virtual int reserveSecond(int n) { return (second += n) - n + 1; }

 private:
  std::intptr_t word = 0;
  int first = 1;
  int second = 1;
};

class QuilonShadeData : public PluginBase {};

// Interface 0xffff0002 of an object's shade data.
class DefaultQuilonShadeData : public PluginInterface {
 public:
  static constexpr int kInterfaceId = static_cast<int>(0xffff0002u);
  int getInterfaceID() override { return kInterfaceId; }
  virtual int getRenderId() = 0;
  virtual int query() = 0;
  virtual int queryA() { return 0; }
  virtual int queryB() { return 1; }
  virtual int queryC() { return 0; }
  virtual int getObjectId() { return getRenderId(); }
};

// Shade data holding one render id, for the lookups of an incremental add.
class InsertShadeData final : public QuilonShadeData, public DefaultQuilonShadeData {
 public:
  explicit InsertShadeData(int id) : renderId(id) {}
  PluginInterface* getInterface(int id) override {
    return id == kInterfaceId ? static_cast<DefaultQuilonShadeData*>(this) : nullptr;
  }
  PluginBase* getPlugin() override { return this; }
  int getRenderId() override { return renderId; }
  int query() override { return 0; }

 private:
  int renderId;
};

// A ray made from a sample's position and a direction.
struct QuilonRay {
  double origin[3];
  float dir[3];
};
QuilonRay sampleToRay(const IrradSample& sample, const float dir[3]);

// What a renderer's hit carries into setHit.
struct QuilonHit {
  void* record[7];  // object, naming interface, point data, shade data, three more
  double dist;
  float normal[3];
  float geomNormal[3];
  float differentials[6];
};

class QuilonContext {
 public:
  QuilonContext() = default;
  virtual ~QuilonContext() = default;

  virtual void setThreadData(QuilonThreadData* data, void* renderHost);
  // Hit kind, the hit (null: none) and the ray index.
  virtual void setHit(int kind, const QuilonHit* hit, int index);
  virtual void release() {}
  virtual void init(int flagsValue, int trace, void* lights, int passValue, const int* sampler);
  virtual void setRay() {}
  virtual void spawn() {}
  virtual void spawnRay() {}
  virtual void shadeBothSides() {}
  virtual void getLight() {}
  virtual void pushMedium() {}
  virtual void currentMedium() {}
  virtual void mediumAttenuation() {}
  virtual void visibilityMask() {}
  virtual void flipNormals();
  virtual void fillChild() {}
  virtual void setNearest() {}
  virtual void shade() {}

  QuilonThreadData* threadData = nullptr;
  void* host = nullptr;
  QuilonContext* rootContext = nullptr;
  std::intptr_t rendererWord = 0;
  void* lightList = nullptr;
  std::int32_t traceFlags = 0;
  float viewDir[3] = {};
  double rayOrigin[3] = {};
  float rayDir[3] = {};
  double rendererRay[2] = {};
  double time = 0.0;
  std::int32_t flags = 0;
  std::int32_t level = 0;
  std::int32_t noInsert = 0;
  std::int32_t rayBookkeepingWord = 0;
  double rayBookkeeping[3] = {};  // the ray's end distance is the first
  double rayBookkeeping2 = 0.0;
  double rayBookkeeping3[2] = {};
  float rayDifferentials[12] = {};
  float rendererFloats[4] = {};
  std::int32_t pass = 0;
  std::int32_t samplerState[10] = {};
  float colorMultiplier[3] = {};
  float rendererTriple[3] = {};
  float rendererPair[2] = {};
  float inheritedTriple[3] = {};
  QuilonContext* self = nullptr;
  std::intptr_t rendererWords[2] = {};
  std::int32_t rendererMark = 0;
  void* hitRecord[7] = {};  // [2] point data, [3] shade data
  double hitDist = 0.0;
  double hitPoint[3] = {};
  float normal[3] = {};
  float geomNormal[3] = {};
  float hitData[8] = {};
  std::int32_t backSide = 0;
  float origNormal[3] = {};
  double hitPointCopy[3] = {};
  std::int32_t rendererInts[2] = {};
  float hitDifferentials[6] = {};
  float farDist = 0.0f;
  std::int32_t rayIndex = 0;
  std::int32_t rayId = 0;
  std::int32_t unsetWord = 0;
  std::int32_t hitKind = 0;
  float lighting[4][3] = {};
  std::int32_t lightingWord = 0;
  float lighting2[4][3] = {};
  void* rendererTail = nullptr;
  std::intptr_t rendererTailWords[3] = {};

 private:
  // The part of init shared with the ray set-up.
  void initCommon();
};

class QuilonContext2 final : public QuilonContext {
 public:
  std::intptr_t extra[6] = {};
};

}  // namespace QUtils
