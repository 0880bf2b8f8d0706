// The map's lookup: find and screen the samples around a shading point, then interpolate them or,
// where the map lacks information in a calculation pass, have the sampler make a new sample.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "store/defirradiancemap.h"
#include "store/irradiancelookup.h"
#include "store/irradinterp.h"
#include "store/quiloncontext.h"
#include "store/scratcharray.h"

namespace QUtils {

namespace {

struct CandidateScratchTag {};

// Bounds the scratch memory of one lookup: interpolate reserves four candidates per requested
// sample, so at most 4096.
constexpr int kMaxK = 1024;

// Screening reads this distance after the search, while another thread may be lowering it under
// the write lock. The atomic read prevents a torn value, and relaxed order is enough because no
// other data is read on the strength of it.
float loadNeighbourDist(IrradSample* s) {
  return std::atomic_ref<float>(s->neighbourDist).load(std::memory_order_relaxed);
}

void black(float* c) {
  if (c) c[0] = c[1] = c[2] = 0.0f;
}

float dotf(const float* a, const float* b) { return static_cast<float>(kd::dot(a, b)); }

float length(const float* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

}  // namespace

int clampLookupCount(int k) { return std::clamp(k, 1, kMaxK); }

// Levels and render ids are tested first because they apply to normal-free samples too, which skip
// both direction tests. A viewCos of zero switches the view test off.
bool ViewFilter::accept(void* p) {
  const auto* s = static_cast<const IrradSample*>(p);
  if (s->level() > level || s->renderId != renderId) return false;
  if (normalFree) return true;
  if (dotf(s->normal, normal) < minNormalCos) return false;
  if (viewCos == 0.0f) return true;
  float d[3];
  s->viewDir(d);
  return !(dotf(d, viewDir) < viewCos);
}

// Returns 1 whether the sample is taken or not. The heap limit of 4 * k has to match the room
// interpolate reserves for candidates, or the heap would run past the array.
int StoreCB::store(void* p, float distSq) {
  const auto* s = static_cast<const IrradSample*>(p);
  if (s->level() > level || s->renderId != renderId) return 1;
  if (!normalFree && dotf(query->normal, s->normal) < minNormalCos) return 1;
  if (!(distSq < query->radiusSq)) return 1;
  kd::heapAdd(query->candidates, query->count, 4 * query->k, query->radiusSq, p, distSq);
  return 1;
}

// The length of the shorter principal axis of the two differentials.
float lookupPixelSize(const float A[3], const float B[3]) {
  const float la = A[0] * A[0] + A[1] * A[1] + A[2] * A[2];
  const float lb = B[0] * B[0] + B[1] * B[1] + B[2] * B[2];
  const double a = static_cast<double>(la - lb);
  const double b = static_cast<double>(A[0] * B[0] + A[1] * B[1] + A[2] * B[2]);
  const double D = 4.0 * b * b + a * a;
  // D is zero when the differentials are equally long and perpendicular, and dividing by its root
  // would then fail. With A = (1,0,0) and B = (0,1,0), a, b and D are all 0 and the result is 1.
  if (D <= std::fabs(b) * 1e-6) return a < 0.0 ? std::sqrt(la) : std::sqrt(lb);
  const double c = std::clamp(2.0 * b / std::sqrt(D), -1.0, 1.0);
  const double t = std::acos(c) / 2.0;
  const float ct = static_cast<float>(std::cos(t)), st = static_cast<float>(std::sin(t));
  float v1[3], v2[3];
  for (int i = 0; i < 3; ++i) {
    v1[i] = A[i] * ct + B[i] * st;
    v2[i] = B[i] * ct - A[i] * st;
  }
  const float l1 = length(v1), l2 = length(v2);
  return l1 < l2 ? l1 : l2;
}

// Builds a minimal context for a lookup without a renderer. Pass 2 avoids the calculation branch,
// flags of 1 leave the bypass bit clear, and the null sampler stands in for a real one.
float* IrradianceMap::interpolateAt(float result[3], int threadIndex, const float position[3],
                                    const float normal[3], const float viewDir[3], float viewCos) {
  QuilonContext2 ctx;
  NullThreadData thread(threadIndex);
  ctx.threadData = &thread;
  ctx.flags = 1;
  ctx.pass = 2;
  // Insertion packs a level into 12 bits, at most 4095, so this bound screens out no sample by
  // level.
  ctx.level = 1000000;
  for (int a = 0; a < 3; ++a) {
    ctx.viewDir[a] = viewDir[a];
    ctx.rayOrigin[a] = position[a];
    ctx.rayDir[a] = viewDir[a];
    ctx.normal[a] = ctx.geomNormal[a] = ctx.origNormal[a] = normal[a];
    ctx.colorMultiplier[a] = 1.0f;
  }
  NullIrradianceSampler sampler;
  static constexpr float kOne[3] = {1.0f, 1.0f, 1.0f};
  return interpolate(result, ctx, &sampler, viewCos, kOne, nullptr);
}

// Searches for candidates, screens them, then decides whether the spot needs a new sample. A
// calculation pass returns the new sample or a preview of the nearest one; other passes
// interpolate, and insert only in insertion mode 1. The returned pointer is result itself.
float* DefIrradianceMap::interpolate(float result[3], QuilonContext& ctx, IrradianceSampler* sampler,
                                     float viewCos, const float multiplier[3], float* second) {
  NullIrradianceSampler nullSampler;
  if (!sampler) sampler = &nullSampler;
  const IrradianceMapParams& h = header;

  // Bypass: the sampler's colour, the map untouched.
  if (ctx.flags & 0x800) {
    IrradSample scratch;
    std::memset(&scratch, 0, sizeof scratch);
    float ignored[3];
    sampler->sample(ignored, ctx, this, scratch);
    if (second) decodeColor(scratch.color2, second);
    decodeColor(scratch.color, result);
    return result;
  }
  const bool calc = ctx.pass == 3;
  // With this option a calculation pass gives black before any search, so the map does not grow.
  if (calc && h.option60) {
    black(result);
    black(second);
    return result;
  }
  const float time = static_cast<float>(ctx.time);

  // Normal-free flag and render id.
  const int normalFree = (ctx.hitKind & 3) == 2 ? 1 : 0;
  int id = 0;
  if (auto* shade = static_cast<QuilonShadeData*>(ctx.hitRecord[3])) {
    // Render ids are shifted by one, so that render id 0 becomes 1 and stays distinct from 0, the
    // value for no id. The unsigned addition avoids signed overflow.
    if (auto* part = static_cast<DefaultQuilonShadeData*>(shade->getInterface(DefaultQuilonShadeData::kInterfaceId)))
      id = h.renderIds == 1 ? static_cast<int>(static_cast<unsigned>(part->getRenderId()) + 1u) : part->getObjectId();
  }
  // The search filter demands equal ids. Giving normal-free points -1 instead of 0 therefore keeps
  // their samples apart from surface samples that carry no id.
  if (h.renderIds == 0)
    id = normalFree ? -1 : 0;
  else if (id == 0 && normalFree)
    id = -1;

  const float* box = h.renderIds != 0 && !calc ? renderIdBox(id) : nullptr;  // null: unbounded

  const float pixel = lookupPixelSize(ctx.hitDifferentials, ctx.hitDifferentials + 3);
  // Spacing limits are set in pixels and converted to scene units here. With a pixel size of 0.5,
  // a maxSpacing of 4 and a minSpacing of 1 give 2 and 0.5.
  const float largest = h.maxSpacing * pixel;
  const float smallest = h.minSpacing * pixel;

  float pos[3];
  for (int a = 0; a < 3; ++a)
    pos[a] = static_cast<float>(ctx.rayOrigin[a]) + ctx.rayDir[a] * static_cast<float>(ctx.hitDist);
  const float* lookupNormal = ctx.geomNormal;
  const float* secondNormal = ctx.origNormal;
  // This normal is packed into a new sample, and it is also the target towards which stored
  // colours are corrected.
  const float* frameNormal = calc ? ctx.origNormal : ctx.normal;

  IrradianceQuery q{};
  std::copy(pos, pos + 3, q.position);
  std::copy(lookupNormal, lookupNormal + 3, q.normal);
  q.metricFactor = 1.0f;
  q.k = clampLookupCount(calc ? h.calcPassInterpSamples : (h.nearestSampleMode ? 1 : h.interpSamples));
  // Nearest-sample mode looks no further than two pixels: a pixel size of 0.5 gives a radius of 1.
  // Otherwise 1e18 stands for no limit.
  q.radiusSq = (h.nearestSampleMode && !calc) ? (2.0f * pixel) * (2.0f * pixel) : 1e18f;
  q.count = 0;
  ScratchArray<KDCandidate, 256, CandidateScratchTag> room(static_cast<std::size_t>(4 * q.k));
  q.candidates = room.data();

  // Zero turns off the view test inside the filter during a calculation pass; the screening loop
  // below applies it instead, together with the stricter normal test.
  const float filterCos = calc ? 0.0f : viewCos;
  ViewFilter filter(ctx.viewDir, ctx.level, lookupNormal, 1e-6f, filterCos, id, normalFree);
  // The slot indexes the tree's lock, so a thread index outside the lock's range falls back to
  // slot 0.
  int slot = ctx.threadData ? ctx.threadData->threadIndex : 0;
  if (slot < 0 || slot >= tree.lock.slotCount) slot = 0;

  const int mode = (calc || h.nearestSampleMode) ? 0 : h.searchMode;
  switch (mode) {
    case 0:
      tree.findNearest(slot, q, &filter, box);
      break;
    case 1:
      tree.findNearestQuadrants(slot, q, &filter);
      break;
    case 3:
      tree.findNearestScaled(slot, q, &filter, box);
      break;
    case 4: {
      const float r = sampler->searchRadius(viewCos);
      q.radiusSq = r * r;
      tree.findNearest(slot, q, &filter, box);
      // Whatever the search left in radiusSq is replaced by the full radius, because the distance
      // weights of this mode are measured against it.
      q.radiusSq = r * r;
      break;
    }
    default: {
      // This mode walks the tree directly, so the read lock has to be taken here. The root may be
      // a single leaf or an inner node, and an empty tree simply leaves the count at zero.
      StoreCB cb(&q, ctx.level, 200.0f * smallest * smallest, 1e-6f, id, normalFree);
      if (tree.lockFlag) tree.lock.beginRead(slot);
      if (tree.rootKind == kd::kLeafKind && tree.root)
        tree.findContainingInLeaf(static_cast<KDTree<IrradSample>::Leaf*>(tree.root), q, &cb);
      else if (tree.root)
        tree.findContaining(static_cast<KDNode*>(tree.root), q, &cb);
      if (tree.lockFlag) tree.lock.endRead(slot);
      break;
    }
  }

  // Screening: a rejected candidate is replaced by the last one.
  auto sampleAt = [&](int i) { return static_cast<IrradSample*>(q.candidates[i].sample); };
  int nearest = -1;
  float nearestD2 = 0.0f, largestD2 = 0.0f, minND = 1e18f;
  for (int i = 0; i < q.count;) {
    IrradSample* s = sampleAt(i);
    bool keep = true;
    if (!normalFree && calc) {
      if (kd::dot(s->normal, lookupNormal) < h.normalThreshold) keep = false;
      if (keep && viewCos != 0.0f) {
        float d[3];
        s->viewDir(d);
        if (kd::dot(d, ctx.viewDir) < viewCos) keep = false;
      }
      if (keep) {
        float d[3];
        for (int a = 0; a < 3; ++a) d[a] = s->position[a] - pos[a];
        const float front = dotf(lookupNormal, d), back = dotf(s->normal, d);
        // Drops a sample that lies clearly on the same side of both tangent planes, such as one on
        // a parallel surface. With equal normals and an offset of length 1, a height of 0.1 gives
        // 0.01 > 0.001 and is rejected, while 0.03 gives 0.0009 and stays.
        if (front * -back < -0.001f * (d[0] * d[0] + d[1] * d[1] + d[2] * d[2])) keep = false;
      }
    }
    if (!keep) {
      // The index does not advance here, since the candidate moved into this place has not been
      // tested yet.
      q.candidates[i] = q.candidates[--q.count];
      continue;
    }
    const float d2 = q.candidates[i].distSq;
    if (nearest < 0 || d2 < nearestD2) {
      nearest = i;
      nearestD2 = d2;
    }
    largestD2 = std::max(largestD2, d2);
    // A new sample's neighbour distance is bounded by the way through an old one: a candidate 2
    // away with a stored 0.5 allows at most 2.5.
    minND = std::min(minND, std::sqrt(d2) + loadNeighbourDist(s));
    ++i;
  }
  const int count = q.count;
  // Shrinking the radius to the farthest kept candidate makes the distance kernel reach zero
  // exactly there. Search mode 4 keeps its own radius.
  if (h.searchMode != 4) q.radiusSq = count ? largestD2 : 0.0f;
  // The nearest sample must come first, because the interpolation routines fall back to candidate
  // 0 when their weights vanish.
  if (nearest > 0) std::swap(q.candidates[0], q.candidates[nearest]);
  IrradSample* near = count ? sampleAt(0) : nullptr;

  // Creation reason.
  int reason = (h.insertMode == 2 && ctx.level == 0) ? 1 : 0;
  // Fewer than half the wanted samples counts as too little information. With 10 wanted, 4
  // candidates give 8 < 10 and reason 2, while 5 are enough. This overrides reason 1.
  if (static_cast<unsigned>(2 * count) < static_cast<unsigned>(h.calcPassInterpSamples) || count == 0) reason = 2;
  InterpolationInput in{ctx.viewDir, frameNormal, lookupNormal, secondNormal, h.searchMode == 2,
                        second,      1.0f - h.normalThreshold,  viewCos,     time,
                        h.timeDependence, normalFree != 0};
  if (calc && reason == 0) {
    // Reason 3 stands for the maximum spacing. Reasons 4 and 5 replace it when the gradient or the
    // neighbour distance asks for a tighter one.
    reason = 3;
    float allowed = largest;
    float mean = 0.0f;
    if (normalFree) {
      for (int i = 0; i < count; ++i) {
        float c[3];
        decodeColor(sampleAt(i)->color, c);
        mean += (c[0] + c[1] + c[2]) / 3.0f;
      }
      mean /= static_cast<float>(count);
    } else {
      float mult[3];
      for (int a = 0; a < 3; ++a) mult[a] = multiplier[a] * ctx.colorMultiplier[a];
      GradientColorMapping mapping(mult, nullptr);
      InterpolationInput gin = in;
      gin.secondResult = nullptr;
      const float g = estimateGradient(q, gin, &mapping, mean);
      if (h.colorThreshold >= 1e-12f) {
        // A steeper gradient or a lower threshold means denser samples. A threshold of 0.2 and g =
        // 0.5 give gp = 0.5 * 4 = 2, so a spacing of 0.5; a threshold of 1 sets no limit.
        const float gp = g * (1.0f / h.colorThreshold - 1.0f);
        const float gradientSpacing = gp >= 1e-12f ? 1.0f / gp : 1e18f;
        if (gradientSpacing < allowed) {
          allowed = gradientSpacing;
          reason = 4;
        }
      } else {
        allowed = 1e-6f;
      }
    }
    if (h.distanceThreshold > 1e-6f && mean > 1e-8f) {
      // Brighter spots near other geometry get denser samples. With a threshold of 0.5, a
      // neighbour distance of 1.5, a pixel of 0.5 and a mean of 1, the spacing is 0.5 * 2 / 1 = 1.
      const float s = (1.0f - h.distanceThreshold) * (loadNeighbourDist(near) + pixel) /
                      (2.0f * h.distanceThreshold * mean);
      if (s < allowed) {
        allowed = s;
        reason = 5;
      }
    }
    // The minimum spacing wins over any tighter demand. With smallest = 0.5 and allowed = 0.2, a
    // sample 0.4 away gives 0.16 < 0.25 and clears the reason.
    const float limit = smallest > allowed ? smallest : allowed;
    if (!(nearestD2 > limit * limit && nearestD2 >= smallest * smallest)) reason = 0;
  }

  // Insertion of a new sample; the neighbours' distances lowered under the same write lock.
  auto insert = [&]() {
    IrradSample rec;
    std::memset(&rec, 0, sizeof rec);
    rec.clearShading();
    std::copy(pos, pos + 3, rec.position);
    std::copy(lookupNormal, lookupNormal + 3, rec.normal);
    rec.radiusSq = 0.0f;
    // The same field holds the view direction for view-dependent lookups and otherwise the raw
    // bits of the pixel size, so a reader must know which kind was stored.
    if (viewCos != 0.0f)
      rec.setViewDir(ctx.viewDir[0], ctx.viewDir[1], ctx.viewDir[2]);
    else
      std::memcpy(&rec.packedDir, &pixel, sizeof pixel);
    rec.packedNormal = packDirection(frameNormal[0], frameNormal[1], frameNormal[2]);
    // Bits 0 to 11 hold the level, bit 12 the normal-free flag and bits 13 to 15 the reason. Level
    // 3, normal-free, reason 2 gives 3 + 4096 + 16384 = 20483.
    rec.flags = (rec.flags & ~0xffffu) | (static_cast<std::uint32_t>(ctx.level) & 0xfffu) |
                (static_cast<std::uint32_t>(normalFree) << 12) | (static_cast<std::uint32_t>(reason) << 13);
    rec.renderId = id;
    rec.time = time;
    rec.neighbourDist = std::min(rec.neighbourDist, minND);
    float ignored[3];
    // Sampling runs before the write lock is taken, so a slow sampler does not hold up other
    // threads' lookups.
    sampler->sample(ignored, ctx, this, rec);
    if (tree.lockFlag) tree.lock.beginWrite(slot);
    IrradSample* added = tree.insertSample(slot, &rec, 0, 1);
    const float nd = added->neighbourDist;
    for (int i = 0; i < count; ++i) {
      const float v = std::sqrt(q.candidates[i].distSq) + nd;
      std::atomic_ref<float> cur(sampleAt(i)->neighbourDist);
      // Load and store need not be one atomic step while locking is on, since writers exclude each
      // other; the atomics are for readers that no longer hold the lock.
      if (v < cur.load(std::memory_order_relaxed)) cur.store(v, std::memory_order_relaxed);
    }
    if (tree.lockFlag) tree.lock.endWrite(slot);
    if (second) decodeColor(rec.color2, second);
    return rec;
  };

  if (calc) {
    // A sample closer than 0.0001 blocks insertion, so repeated hits on one spot do not pile up
    // records.
    if (reason != 0 && ctx.noInsert == 0 && (count == 0 || nearestD2 >= 1e-8f)) {
      const IrradSample rec = insert();
      if (h.debugColorMode == 1) {
        result[0] = 0.0f;
        result[1] = 1e6f;
        result[2] = 0.0f;
      } else {
        decodeColor(rec.color, result);
      }
      return result;
    }
    if (!near) {
      black(second);
      black(result);
      return result;
    }
    if (second) decodeColor(near->color2, second);
    float c[3];
    decodeColor(near->color, c);
    float f = 1.0f;
    if (h.debugColorMode != 1 && h.debugColorMode != 2) {
      const float R = (3.0f * pixel) * (3.0f * pixel);
      float d2 = 0.0f;
      for (int a = 0; a < 3; ++a) d2 += (pos[a] - near->position[a]) * (pos[a] - near->position[a]);
      // The preview fades from full brightness at the sample to half at three pixels, which makes
      // samples visible as dots. With a pixel of 1, R is 9 and d2 = 4.5 gives 1 - 0.5 + 0.25 =
      // 0.75.
      f = R > d2 ? 1.0f - d2 / R + 0.5f * d2 / R : 0.5f;
    }
    for (int a = 0; a < 3; ++a) result[a] = c[a] * f;
    return result;
  }

  // Final pass.
  if (reason != 0 && h.insertMode == 1) {
    const IrradSample rec = insert();
    decodeColor(rec.color, result);
    return result;
  }
  if (!near) {
    black(result);
    black(second);
    return result;
  }
  // One sample cannot be blended. Its colour is still turned to the current normal, and that
  // correction can go below zero, hence the clamp.
  if (h.nearestSampleMode || count == 1) {
    if (second) decodeColor(near->color2, second);
    correctedColor(*near, frameNormal, false, result);
    for (int a = 0; a < 3; ++a) result[a] = std::max(result[a], 0.0f);
    return result;
  }
  if (normalFree) {
    interpolateWeightedAverage(q, in, result);
    return result;
  }
  switch (h.interpolationType) {
    case 1:
      interpolatePlane(q, in, false, result);
      break;
    case 2:
      // The triangle routine uses normalBase as the lowest accepted cosine, whereas the others
      // take one minus the threshold.
      in.normalBase = h.normalThreshold;
      interpolateTriangle(q, in, result);
      break;
    case 3:
      interpolatePlane(q, in, true, result);
      break;
    default:
      interpolateWeightedAverage(q, in, result);
      break;
  }
  return result;
}

}  // namespace QUtils
