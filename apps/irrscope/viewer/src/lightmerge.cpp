/*
 * Merges a loaded light cache into the one held in viewerState and derives a size for a sample
 * from its neighbours there. mergeLightMaps either adopts the loaded cache or walks its samples,
 * sizing each against the target and then folding it into the nearest accepted sample of its group
 * or inserting a copy. filterLightMapSamples rebuilds the display radii and resets the sample bits
 * for the current cache. The merge touches neither, so filterLightMapSamples has to run after it
 * for them to match the samples.
 */
#include "viewer/lightmerge.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "viewer/viewerstate.h"

using QUtils::KDNode;
using QUtils::LightMap;
using QUtils::LightMapSample;

namespace {

constexpr int kNeighbours = 15;

// A zero-filled colour array of the cache's channel count, or null when it has none.
float* zeroChannels(LightMap& cache) {
  float* colours = cache.newChannelArray(0);
  if (colours) std::memset(colours, 0, sizeof(float) * 3 * static_cast<std::size_t>(cache.channelCount));
  return colours;
}

// Gives the target at least `channels` channels; existing arrays are copied into wider ones.
void growChannels(LightMap& target, int channels) {
  if (channels <= target.channelCount) return;
  const int old = target.channelCount;
  // Raised before the loop, because zeroChannels clears new arrays by this count. Going from 2 to
  // 5 channels, an array keeps its first 6 floats and gains 9 zeros.
  target.channelCount = channels;
  for (auto* block = target.tree.samples.firstBlock; block; block = block->next)
    for (int i = 0; i < block->used; ++i) {
      LightMapSample& s = block->elements[i];
      if (!s.channelColours) continue;
      float* wider = zeroChannels(target);
      if (old > 0) std::memcpy(wider, s.channelColours, sizeof(float) * 3 * static_cast<std::size_t>(old));
      s.channelColours = wider;
    }
}

// Channel b of a sample with count channels, or null when it has no array or no such channel.
float* channel(const LightMapSample& s, int count, int b) {
  return s.channelColours && b < count ? s.channelColours + 3 * b : nullptr;
}

// Largest difference along one axis: (0,0,0) to (1,-3,2) gives 3. This suits the axis-by-axis box
// test in findNearestStored.
float maxNorm(const float* a, const float* b) {
  return std::max({std::fabs(a[0] - b[0]), std::fabs(a[1] - b[1]), std::fabs(a[2] - b[2])});
}

}  // namespace

// Box around the four corners of a square centred at p, reaching h either way along the basis
// vectors u and w. The minima go to bounds[0..2] and the maxima to bounds[3..5].
void squareBounds(const float p[3], const float n[3], float h, float bounds[6]) {
  const QUtils::kd::QuadrantBasis basis = QUtils::kd::quadrantBasis(n);
  QUtils::kd::emptyBounds(bounds);
  for (float su : {-1.0f, 1.0f})
    for (float sw : {-1.0f, 1.0f}) {
      float c[3];
      for (int a = 0; a < 3; ++a) c[a] = p[a] + su * h * basis.u[a] + sw * h * basis.w[a];
      QUtils::kd::growBounds(bounds, c[0], c[1], c[2]);
    }
}

// Overwrites the sample's size and count, so a caller that still needs the loaded values passes a
// copy. The filter gathers the box, the radius sum and the running number across calls, so one
// filter serves a whole walk.
int estimateLightSampleSize(QUtils::LightMapSampleFilter& filter, LightMapSample& sample) {
  std::copy(sample.normal, sample.normal + 3, filter.direction);
  QUtils::KDCandidate pairs[kNeighbours];
  QUtils::IrradianceQuery q{};
  std::copy(sample.position, sample.position + 3, q.position);
  std::copy(sample.normal, sample.normal + 3, q.normal);
  q.k = kNeighbours;
  q.metricFactor = 1.0f;
  q.radiusSq = 1e18f;
  q.candidates = pairs;
  q.count = 0;
  q.filter = &filter;
  q.metricMode = 0;
  for (int a = 0; a < 3; ++a) {
    q.box[a] = -QUtils::kd::kUnbounded;
    q.box[3 + a] = QUtils::kd::kUnbounded;
  }
  if (LightMap* cache = viewerState.lightCache) {
    auto& tree = cache->tree;
    if (tree.lockFlag) tree.lock.beginRead(0);
    if (tree.root) {
      // The root can itself be a leaf, so rootKind has to decide the cast.
      if (tree.rootKind == QUtils::kd::kLeafKind)
        tree.scanLeaf(q, static_cast<QUtils::KDLeaf<LightMapSample>*>(tree.root));
      else
        tree.nearestFromNode(q, static_cast<KDNode*>(tree.root));
    }
    if (tree.lockFlag) tree.lock.endRead(0);
  }
  // With no neighbour the size and the statistics stay; the count still steps.
  if (q.count > 0) {
    const float n = static_cast<float>(q.count);
    // Equals sqrt(n · distSq): 4 neighbours and a distSq of 1 in the first slot give 4 · sqrt(1/4)
    // = 2. The square added to the filter's box then has half side sqrt(2), about 1.41.
    sample.size = n * std::sqrt(pairs[0].distSq / n);
    const float h = std::sqrt(sample.size);
    float box[6];
    squareBounds(sample.position, sample.normal, h, box);
    for (int a = 0; a < 3; ++a) {
      filter.boxMin[a] = std::min(filter.boxMin[a], box[a]);
      filter.boxMax[a] = std::max(filter.boxMax[a], box[3 + a]);
    }
    filter.radiusSum += static_cast<double>(h);
  }
  ++filter.counter;
  sample.count = filter.counter;
  return 1;
}

namespace {

// The box starts inside out, so the first sample with a neighbour sets all its bounds.
QUtils::LightMapSampleFilter freshFilter() {
  QUtils::LightMapSampleFilter f;
  for (int a = 0; a < 3; ++a) {
    f.boxMin[a] = 1e20f;
    f.boxMax[a] = -1e20f;
  }
  f.counter = 0;
  f.radiusSum = 0.0;
  return f;
}

}  // namespace

// The radii follow block order, one per sample, so a reader pairs them by walking the blocks the
// same way. Without a cache the list is empty and the owner null.
void prepareLightCacheDisplay() {
  ViewerState& v = viewerState;
  LightMap* cache = v.lightCache;
  v.displayRadii.clear();
  v.displayOwner = cache;
  if (!cache) return;
  v.displayRadii.reserve(static_cast<std::size_t>(cache->tree.count()));
  QUtils::LightMapSampleFilter filter = freshFilter();
  // The estimate works on a copy: the samples keep the size and count they were loaded with.
  for (auto* block = cache->tree.samples.firstBlock; block; block = block->next)
    for (int i = 0; i < block->used; ++i) {
      LightMapSample shown = block->elements[i];
      estimateLightSampleSize(filter, shown);
      v.displayRadii.push_back(shown.size);
    }
}

void filterLightMapSamples() {
  LightMap* cache = viewerState.lightCache;
  prepareLightCacheDisplay();
  resetSampleBits(cache ? cache->tree.count() : 0);
}

// Returns the closest sample by maxNorm that the filter accepts, or null. Each hit shrinks r,
// which rules out more subtrees.
LightMapSample* findNearestStored(LightMap& cache, const LightMapSample& sample) {
  auto& tree = cache.tree;
  QUtils::LightMapFilter_store filter;
  filter.position = sample.position;
  filter.normal = sample.normal;
  filter.direction = sample.direction;
  filter.groupId = sample.groupId;
  const float* p = sample.position;
  float r = 1e18f;
  LightMapSample* best = nullptr;
  // Inlined into each walk: it keeps r and best in registers there.
  auto examine = [&](QUtils::KDLeaf<LightMapSample>* leaf) __attribute__((always_inline)) {
    for (int i = 0; i < leaf->count; ++i) {
      LightMapSample* c = leaf->samples[i];
      const float d = maxNorm(p, c->position);
      // The distance comes first, so the filter runs only on samples that could win. On a tie the
      // later sample replaces the earlier one.
      if (d <= r && filter.accept(c)) {
        best = c;
        r = d;
      }
    }
  };
  if (tree.lockFlag) tree.lock.beginRead(0);
  if (tree.root && tree.rootKind == QUtils::kd::kLeafKind) {
    examine(static_cast<QUtils::KDLeaf<LightMapSample>*>(tree.root));
  } else if (tree.root) {
    // Only samples of its own group are taken: subtrees without one are passed by.
    const QUtils::kd::IdTest group = tree.idTestFor(sample.groupId);
    if (!group.none)
      QUtils::kd::withIds(group, [&](const auto& ids) {
        tree.nearFirstWalk(
            ids,
            [&](const KDNode* node) {
              // With p at 5, r = 2 and a box from 8 to 10, 7 < 8 skips the subtree. A box that
              // just touches the range is still walked, matching the <= in examine.
              for (int a = 0; a < 3; ++a)
                if (p[a] + r < node->boxMin[a] || p[a] - r > node->boxMax[a]) return true;
              return false;
            },
            [&](const KDNode* node) { return !(p[node->flags & 3] <= node->split); }, examine,
            // Nothing is nearer than a sample at the same place.
            [&] { return best && r == 0.0f; });
      });
  }
  if (tree.lockFlag) tree.lock.endRead(0);
  return best;
}

// Blends n into s by their counts: with 3 and 1, t is 0.75 and u 0.25, so colours 0.4 and 0.8 give
// 0.5. A sum of zero or less weighs both equally. The position and group of s stay, so its place
// in the tree remains valid.
void foldLightSample(LightMap& cache, LightMapSample& s, const LightMapSample& n, int loadedChannels) {
  const long long sum = static_cast<long long>(s.count) + n.count;
  const float t = sum > 0 ? static_cast<float>(s.count) / static_cast<float>(sum) : 0.5f;
  const float u = 1.0f - t;
  for (int a = 0; a < 3; ++a) {
    s.colour[a] = s.colour[a] * t + n.colour[a] * u;
    s.colour2[a] = s.colour2[a] * t + n.colour2[a] * u;
  }
  const int channels = cache.channelCount;
  // A channel that n lacks still fades, as if n were black there: 2.0 becomes 1.5 at t = 0.75.
  for (int b = 0; b < 64; ++b) {
    if (!((s.channelMask >> b) & 1u)) continue;
    if (float* c = channel(s, channels, b))
      for (int a = 0; a < 3; ++a) c[a] *= t;
  }
  for (int b = 0; b < 64 && b < loadedChannels && b < channels; ++b) {
    const float* v = channel(n, loadedChannels, b);
    if (!((n.channelMask >> b) & 1u) || !v) continue;
    if (!s.channelColours) s.channelColours = zeroChannels(cache);
    float* c = s.channelColours + 3 * b;
    // Read before the bit is set below. A channel new to s takes v · u alone, whatever its array
    // held under the clear bit.
    const bool both = (s.channelMask >> b) & 1u;
    for (int a = 0; a < 3; ++a) c[a] = both ? c[a] + v[a] * u : v[a] * u;
    s.channelMask |= std::uint64_t(1) << b;
  }
  s.count = static_cast<std::int32_t>(std::clamp<long long>(sum, INT32_MIN, INT32_MAX));
  // Keeps the smaller size; a NaN in s gives way to the size of n.
  if (!(s.size < n.size)) s.size = n.size;
}

// Takes ownership of loaded, which either becomes the viewer's cache or is deleted at the end.
// With incremental 0 the samples are inserted without a search.
void mergeLightMaps(LightMap* loaded, int incremental) {
  if (!loaded) return;
  LightMap* target = viewerState.lightCache;
  if (!target) {
    viewerState.lightCache = loaded;
    return;
  }
  growChannels(*target, loaded->channelCount);
  const int loadedChannels = loaded->channelCount;
  // A sample folds only into one of its own group: a group the target lacks needs no search.
  std::unordered_set<std::int32_t> groups;
  if (incremental)
    for (auto* block = target->tree.samples.firstBlock; block; block = block->next)
      for (int i = 0; i < block->used; ++i) groups.insert(block->elements[i].groupId);
  QUtils::LightMapSampleFilter filter = freshFilter();
  for (auto* block = loaded->tree.samples.firstBlock; block; block = block->next)
    for (int i = 0; i < block->used; ++i) {
      LightMapSample& n = block->elements[i];
      // Changes n in place, so the fold and the copy below both see the new size and count.
      estimateLightSampleSize(filter, n);
      if (incremental && groups.count(n.groupId)) {
        if (LightMapSample* s = findNearestStored(*target, n)) {
          foldLightSample(*target, *s, n, loadedChannels);
          continue;
        }
      }
      // Lets later samples of the same loaded cache fold into this one.
      if (incremental) groups.insert(n.groupId);
      LightMapSample copy = n;
      // The array of n belongs to the cache deleted below, so the copy gets its own, as wide as
      // the target's.
      copy.channelColours = nullptr;
      if (n.channelColours && loadedChannels > 0 && target->channelCount > 0) {
        copy.channelColours = zeroChannels(*target);
        std::memcpy(copy.channelColours, n.channelColours,
                    sizeof(float) * 3 * static_cast<std::size_t>(std::min(loadedChannels, target->channelCount)));
      }
      target->tree.insertSample(0, &copy, 0, 1);
    }
  QUtils::deleteLightMap(loaded);
}
