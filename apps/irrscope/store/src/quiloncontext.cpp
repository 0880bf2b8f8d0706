// Set-up of a shading context without a renderer, and the counting thread data.
#include "store/quiloncontext.h"

#include <cmath>
#include <cstring>

namespace QUtils {

// Ownership passes to the caller, who must hand the object back through deleteContext so that this
// new meets its delete.
QuilonContext* NullThreadData::newContext() { return new QuilonContext2; }

void NullThreadData::deleteContext(QuilonContext* context) { delete context; }

QuilonRay sampleToRay(const IrradSample& sample, const float dir[3]) {
  QuilonRay ray;
  for (int a = 0; a < 3; ++a) {
    ray.origin[a] = sample.position[a];
    ray.dir[a] = dir[a];
  }
  return ray;
}

void QuilonContext::setThreadData(QuilonThreadData* data, void* renderHost) {
  threadData = data;
  host = renderHost;
}

// Leaves threadData and host alone, so setThreadData has to run first if the setHit call inside
// initCommon is to be counted.
void QuilonContext::init(int flagsValue, int trace, void* lights, int passValue, const int* sampler) {
  flags = flagsValue;
  traceFlags = trace ? 1 : 0;
  lightList = lights;
  pass = passValue;
  static constexpr int kDefaultSampler[10] = {1, 0, 0, 0, 0, 1, 0, 0, 2, 0};
  // A null sampler selects the default table; otherwise the pointer must supply as many bytes as
  // samplerState holds.
  std::memcpy(samplerState, sampler ? sampler : kDefaultSampler, sizeof samplerState);
  for (float& m : colorMultiplier) m = 1.0f;
  // Ray, view direction, bookkeeping and differentials must be cleared before initCommon, because
  // its setHit call reads them.
  for (int a = 0; a < 3; ++a) {
    rayOrigin[a] = 0.0;
    rayDir[a] = 0.0f;
    viewDir[a] = 0.0f;
  }
  rayBookkeepingWord = 0;
  for (double& d : rayBookkeeping) d = 0.0;
  rayBookkeeping2 = 0.0;
  for (double& d : rayBookkeeping3) d = 0.0;
  for (float& d : rayDifferentials) d = 0.0f;
  initCommon();
}

void QuilonContext::initCommon() {
  // Must be null before setHit runs, which would otherwise add the root's rayIndex to this one.
  rootContext = nullptr;
  rendererWord = 0;
  level = 0;
  noInsert = 0;
  time = 0.0;
  rendererRay[0] = rendererRay[1] = 0.0;
  rendererFloats[0] = 0.0f;
  rendererFloats[2] = 1e18f;
  rendererFloats[3] = 1.0f;
  rendererPair[0] = 1.0f;
  rendererPair[1] = -1.0f;
  for (float& t : rendererTriple) t = 1.0f;
  self = this;
  rendererWords[0] = rendererWords[1] = 0;
  rendererMark = static_cast<std::int32_t>(0x80000000u);
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 3; ++c) {
      lighting[i][c] = (i & 1) ? 1.0f : 0.0f;
      lighting2[i][c] = (i & 1) ? 1.0f : 0.0f;
    }
  lightingWord = 0;
  // Records a miss. With thread data this raises rayCounter by one and gives an odd rayId; the
  // next line puts the id back to 0, but the count stays.
  setHit(0, nullptr, 0);
  rayId = 0;
  rendererTail = nullptr;
  rendererTailWords[0] = rendererTailWords[1] = rendererTailWords[2] = 0;
}

namespace {

// Normalises v when its length is above 1e-12.
bool normalise(float v[3]) {
  const double len = std::sqrt(static_cast<double>(v[0]) * v[0] + static_cast<double>(v[1]) * v[1] +
                               static_cast<double>(v[2]) * v[2]);
  // The negated test also turns away a NaN length. On false, v is unchanged.
  if (!(len > 1e-12)) return false;
  for (int a = 0; a < 3; ++a) v[a] = static_cast<float>(v[a] / len);
  return true;
}

float dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

}  // namespace

void QuilonContext::setHit(int kind, const QuilonHit* hit, int index) {
  // Drops the top bit, so a kind of 0x80000000 becomes 0 and takes the miss path even with a hit
  // record.
  hitKind = static_cast<std::int32_t>(static_cast<std::uint32_t>(kind) & 0x7fffffffu);
  rayIndex = index + (rootContext ? rootContext->rayIndex : 0);
  if (threadData) {
    ++threadData->rayCounter;
    // The id is odd and so differs from the 0 used without thread data: counter 5 gives 11.
    // Unsigned arithmetic lets it wrap without signed overflow.
    rayId = static_cast<std::int32_t>(static_cast<std::uint32_t>(threadData->rayCounter) * 2u + 1u);
  } else {
    rayId = 0;
  }
  if (!hit || hitKind == 0) {
    // On a miss, the first bookkeeping value is the ray's end distance, and both normals face back
    // along viewDir.
    const double end = rayBookkeeping[0];
    for (int a = 0; a < 3; ++a) {
      hitPoint[a] = rayOrigin[a] + rayDir[a] * end;
      hitPointCopy[a] = hitPoint[a];
      normal[a] = -viewDir[a];
      geomNormal[a] = -viewDir[a];
    }
    hitDist = end;
    for (void*& r : hitRecord) r = nullptr;
    std::memcpy(hitDifferentials, rayDifferentials, sizeof hitDifferentials);
    backSide = 0;
    farDist = 1e18f;
    return;
  }
  std::memcpy(hitRecord, hit->record, sizeof hitRecord);
  hitDist = hit->dist;
  for (int a = 0; a < 3; ++a) {
    hitPoint[a] = rayOrigin[a] + rayDir[a] * hit->dist;
    hitPointCopy[a] = hitPoint[a];
    normal[a] = hit->normal[a];
    geomNormal[a] = hit->geomNormal[a];
  }
  std::memcpy(hitDifferentials, hit->differentials, sizeof hitDifferentials);
  normalise(geomNormal);  // the warning for a degenerate normal needs a host
  backSide = dot(geomNormal, viewDir) > 0.0f ? 1 : 0;
  // Keep the shading normal on the visible side.
  const float s = 1e-6f * std::sqrt(dot(normal, normal));
  const float c = dot(viewDir, normal);
  // With a unit viewDir this leaves the dot product at exactly -s in front and +s behind, up to
  // rounding. For viewDir (0, 0, -1) and normal (0.995, 0, -0.1), c is 0.1, s is about 1e-6, and z
  // becomes about +1e-6.
  if (!backSide && c > -s) {
    for (int a = 0; a < 3; ++a) normal[a] -= viewDir[a] * (c + s);
  } else if (backSide && c < s) {
    for (int a = 0; a < 3; ++a) normal[a] -= viewDir[a] * (c - s);
  }
  // A zero shading normal gives c = s = 0, passes both branches unchanged, fails here and is
  // replaced by geomNormal.
  if (!normalise(normal)) std::memcpy(normal, geomNormal, sizeof normal);
  std::memcpy(origNormal, normal, sizeof origNormal);
}

// backSide flips along with the three normals so that they keep agreeing; a second call restores
// the state.
void QuilonContext::flipNormals() {
  for (int a = 0; a < 3; ++a) {
    normal[a] = -normal[a];
    geomNormal[a] = -geomNormal[a];
    origNormal[a] = -origNormal[a];
  }
  backSide = !backSide;
}

}  // namespace QUtils
