// Adding the samples of another map: all of them, or only where a calculation-pass lookup of this
// map would have made a new sample.
#include <cmath>
#include <cstring>

#include "qutils/interfaces/progress.h"
#include "store/defirradiancemap.h"
#include "store/irradiancelookup.h"
#include "store/quiloncontext.h"

namespace QUtils {

namespace {

// Feeds the samples of a source map into a target through a callback that the source's enumSamples
// drives. In the plain case each sample is appended to the target's store without entering the
// tree, so build() has to run before lookups can find it. In the incremental case the sample is
// turned into a shading context and run through the target's interpolate, with a sampler that
// reports whether the sample was used.
class AddCb final : public EnumIrradianceSamplesCallback {
 public:
  AddCb(DefIrradianceMap* t, ProgressCallback* p, int inc, int total)
      : target(t), progress(p), incremental(inc), limit(total) {}

  // Stops after the count taken at the start, so a map added to itself ends.
  int enumSample(IrradSample* sample) override {
    if (incremental)
      addSampleIncrementally(*target, *sample);
    else
      target->tree.appendSample(0, *sample);
    ++count;
    if (progress) progress->setCurrent(count);
    return count < limit ? 1 : 0;
  }

  DefIrradianceMap* target;
  ProgressCallback* progress;
  int count = 0;
  int incremental;
  int limit;
};

}  // namespace

int addSampleIncrementally(DefIrradianceMap& target, const IrradSample& s) {
  QuilonContext2 ctx;
  ctx.init(0, 0, nullptr, 0, nullptr);
  NullThreadData thread(0);
  InsertShadeData shade(s.renderId);
  ctx.threadData = &thread;
  ctx.flags = 1;
  ctx.pass = 3;
  ctx.level = s.level();
  ctx.noInsert = 0;
  ctx.time = 0.0;
  float n[3];
  unpackDirection(s.packedNormal, n);
  const QuilonRay ray = sampleToRay(s, n);
  std::memcpy(ctx.rayOrigin, ray.origin, sizeof ray.origin);
  std::memcpy(ctx.rayDir, ray.dir, sizeof ray.dir);
  ctx.hitDist = 0.0;
  // The view direction and shading normals come from the unpacked packedNormal, the geometric
  // normal from the sample's full-precision one.
  for (int a = 0; a < 3; ++a) {
    ctx.viewDir[a] = n[a];
    ctx.normal[a] = ctx.origNormal[a] = n[a];
    ctx.geomNormal[a] = s.normal[a];
    ctx.colorMultiplier[a] = target.header.exposure[a];
  }
  ctx.hitRecord[2] = nullptr;
  ctx.hitRecord[3] = static_cast<QuilonShadeData*>(&shade);

  // Two perpendicular differentials of the length the sample keeps in packedDir.
  float t1[3];
  const float zx = n[0] * n[0] + n[2] * n[2], xy = n[0] * n[0] + n[1] * n[1];
  // Divides by the larger of the two lengths: for a unit normal their squares add up to at least
  // 1, so the larger is at least 0.5. The normal (0, 1, 0) has zx 0 and xy 1, giving t1 (1, 0, 0)
  // and t2 (0, 0, -1).
  if (zx > xy) {
    const float r = 1.0f / std::sqrt(zx);
    t1[0] = -n[2] * r;
    t1[1] = 0.0f;
    t1[2] = n[0] * r;
  } else {
    const float r = 1.0f / std::sqrt(xy);
    t1[0] = n[1] * r;
    t1[1] = -n[0] * r;
    t1[2] = 0.0f;
  }
  const float t2[3] = {n[1] * t1[2] - n[2] * t1[1], n[2] * t1[0] - n[0] * t1[2], n[0] * t1[1] - n[1] * t1[0]};
  float pixel;
  // The field holds the bits of a float here, so they are copied, not converted as an integer.
  std::memcpy(&pixel, &s.packedDir, sizeof pixel);
  for (int a = 0; a < 3; ++a) {
    ctx.hitDifferentials[a] = t1[a] * pixel;
    ctx.hitDifferentials[3 + a] = t2[a] * pixel;
  }

  InsertSampleCallback sampler(&s);
  static constexpr float kOne[3] = {1.0f, 1.0f, 1.0f};
  float result[3];
  target.interpolate(result, ctx, &sampler, 0.0f, kOne, nullptr);
  return sampler.used;
}

int DefIrradianceMap::addSamples(IrradianceMap* source, ProgressCallback* progress, int incremental) {
  if (!source) return 0;
  const int n = source->enumSamples(0, nullptr);
  if (n <= 0) return 0;
  AddCb cb(this, progress, incremental, n);
  if (progress) {
    progress->setTotal(n);
    progress->setCurrent(0);
    progress->start();
  }
  source->enumSamples(0, &cb);
  if (progress) progress->done();
  return 0;
}

int DefIrradianceMap::addSamplesFromFile(const char* fileName, float timeOffset) {
  // Loaded without a tree, since its samples are only enumerated. A failed load returns before
  // this map is touched.
  DefIrradianceMap temp;
  const int rc = temp.loadFromFile(fileName, 0, timeOffset);
  if (rc != 0) return rc;
  addSamples(&temp, nullptr, 0);
  return 0;
}

}  // namespace QUtils
