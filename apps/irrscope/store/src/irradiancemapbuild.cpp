// Makes the map ready for lookups after samples were loaded or added without the tree: the tree,
// the render-id boxes, and for search modes 2 and 3 the radii the lookups' searches need.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "store/defirradiancemap.h"
#include "store/irradiancelookup.h"
#include "store/scratcharray.h"

namespace QUtils {

namespace {

// Rebuilds the tree, then gathers a bounding box of sample positions for the render ids, either in
// a dense array indexed from firstRenderId or in a sorted id list with boxes in the same order.
// renderIdBox reads whichever form is there. Last, for search modes 2 and 3, a nearest-neighbour
// search around each sample gives it a new radius, which is why the tree and the boxes must be
// ready first.
struct BuildScratchTag {};

// One box per id up to eight a sample (and 4096) and 2^24 boxes; beyond, where nearly every box
// would stay empty, only the ids present get one.
constexpr std::int64_t kMaxRenderIdBoxes = std::int64_t{1} << 24;
constexpr std::int64_t kBoxesPerSample = 8, kFewRenderIdBoxes = 4096;

// The minimum lies above the maximum, so no point is inside.
constexpr float kEmptyBox[6] = {1e20f, 1e20f, 1e20f, -1e20f, -1e20f, -1e20f};

template <class F>
void forEachSample(KDTree<IrradSample>& tree, F f) {
  for (auto* block = tree.samples.firstBlock; block; block = block->next)
    for (int i = 0; i < block->used; ++i) f(block->elements[i]);
}

}  // namespace

// Null means that there is no box to restrict a search with; an id inside the range that no sample
// has gets the empty box when the sparse form is in use.
const float* DefIrradianceMap::renderIdBox(int id) const {
  if (id < firstRenderId || id >= endRenderId) return nullptr;
  if (renderIdBoxes) return renderIdBoxes + 6 * (static_cast<std::int64_t>(id) - firstRenderId);
  if (sparseRenderIds.empty()) return nullptr;  // the box array could not be had
  const auto at = std::lower_bound(sparseRenderIds.begin(), sparseRenderIds.end(), id);
  if (at == sparseRenderIds.end() || *at != id) return kEmptyBox;
  return &sparseRenderIdBoxes[6 * static_cast<std::size_t>(at - sparseRenderIds.begin())];
}

void DefIrradianceMap::build(int flags) {
  tree.rebuildTree(0, 0, 0);

  if (header.renderIds != 0) {
    int first = INT_MAX, last = 0;
    bool any = false;
    std::int64_t samples = 0;
    forEachSample(tree, [&](const IrradSample& s) {
      ++samples;
      if (s.renderId >= 1) {
        any = true;
        first = std::min(first, s.renderId);
        last = std::max(last, s.renderId);
      }
    });
    if (!any) first = last = 0;
    firstRenderId = first;
    // Widened before adding 1, so the largest int id does not overflow. Ids 5 and 9 give the range
    // 5 to 10, five boxes.
    endRenderId = static_cast<std::int64_t>(last) + 1;
    std::free(renderIdBoxes);
    renderIdBoxes = nullptr;
    sparseRenderIds.clear();
    sparseRenderIdBoxes.clear();
    const std::int64_t n = endRenderId - firstRenderId;
    const auto inRange = [&](const IrradSample& s) { return s.renderId >= firstRenderId && s.renderId < endRenderId; };
    // With 1000 samples the dense array may hold 8000 boxes: ids 1 to 8000 still get it, 1 to 8001
    // go to the sparse form.
    if (n <= kMaxRenderIdBoxes && n <= std::max(kFewRenderIdBoxes, kBoxesPerSample * samples)) {
      renderIdBoxes = static_cast<float*>(std::malloc(static_cast<std::size_t>(n) * 6 * sizeof(float)));
      if (renderIdBoxes) {
        for (std::int64_t i = 0; i < n; ++i) kd::emptyBounds(renderIdBoxes + 6 * i);
        forEachSample(tree, [&](const IrradSample& s) {
          if (inRange(s))
            kd::growBounds(renderIdBoxes + 6 * (static_cast<std::int64_t>(s.renderId) - firstRenderId),
                           s.position[0], s.position[1], s.position[2]);
        });
      }
    } else {
      forEachSample(tree, [&](const IrradSample& s) {
        if (inRange(s)) sparseRenderIds.push_back(s.renderId);
      });
      // Ids were pushed once a sample; 7, 3, 7 becomes 3, 7, and the lower_bound below then finds
      // an exact match for each id in range.
      std::sort(sparseRenderIds.begin(), sparseRenderIds.end());
      sparseRenderIds.erase(std::unique(sparseRenderIds.begin(), sparseRenderIds.end()), sparseRenderIds.end());
      sparseRenderIdBoxes.resize(6 * sparseRenderIds.size());
      for (std::size_t i = 0; i < sparseRenderIds.size(); ++i) kd::emptyBounds(&sparseRenderIdBoxes[6 * i]);
      forEachSample(tree, [&](const IrradSample& s) {
        if (!inRange(s)) return;
        const auto at = std::lower_bound(sparseRenderIds.begin(), sparseRenderIds.end(), s.renderId);
        kd::growBounds(&sparseRenderIdBoxes[6 * static_cast<std::size_t>(at - sparseRenderIds.begin())],
                       s.position[0], s.position[1], s.position[2]);
      });
    }
  } else {
    // Without render ids the stored ones are reduced to two values: 12 becomes 0 and -5 becomes
    // -1.
    forEachSample(tree, [](IrradSample& s) { s.renderId = std::clamp(s.renderId, -1, 0); });
    tree.idsChanged();
  }

  const int mode = header.searchMode;
  if (flags != 0x7fff || (mode != 2 && mode != 3)) return;

  const int k = clampLookupCount(header.calcPassInterpSamples);
  // Room is rounded up to a multiple of four: 10 candidates get 12 places.
  ScratchArray<KDCandidate, 256, BuildScratchTag> room(static_cast<std::size_t>((k + 3) & ~3));
  IrradianceQuery q{};
  q.k = k;
  q.metricFactor = 1.0f;
  q.candidates = room.data();
  const float factor = static_cast<float>(static_cast<unsigned>(header.interpSamples));
  const float minCos = mode == 2 ? 1e-6f : -2.0f;
  forEachSample(tree, [&](IrradSample& x) {
    std::copy(x.position, x.position + 3, q.position);
    std::copy(x.normal, x.normal + 3, q.normal);
    // The search writes its results into the same query, so both are reset for each sample.
    q.radiusSq = 1e18f;
    q.count = 0;
    ViewFilter filter(x.normal, x.level(), x.normal, minCos, 0.0f, x.renderId, x.isNormalFree());
    if (mode == 2) {
      tree.findNearestQuadrants(0, q, &filter);
      // With interpSamples 20, ten samples found and a squared search radius of 4, this stores 20
      // * 4 / 10 = 8. When nothing is found the sample keeps its radius.
      if (q.count != 0) x.radiusSq = factor * q.radiusSq / static_cast<float>(q.count);
    } else {
      const float* box = header.renderIds != 0 ? renderIdBox(x.renderId) : nullptr;
      tree.findNearest(0, q, &filter, box);
      // This mode stores a root instead: a squared search radius of 40 with ten samples found
      // gives 2.
      if (q.count != 0) x.radiusSq = std::sqrt(q.radiusSq / static_cast<float>(q.count));
    }
  });
  // The radii have changed since the first rebuild, so the tree is made again, now with the mode's
  // own second argument.
  tree.rebuildTree(0, mode == 2 ? 1 : 2, 0);
}

}  // namespace QUtils
