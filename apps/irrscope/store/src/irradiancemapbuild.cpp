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

struct BuildScratchTag {};

// Beyond this many boxes the map keeps none and lookups search unbounded.
constexpr std::int64_t kMaxRenderIdBoxes = std::int64_t{1} << 24;

template <class F>
void forEachSample(KDTree<IrradSample>& tree, F f) {
  for (auto* block = tree.samples.firstBlock; block; block = block->next)
    for (int i = 0; i < block->used; ++i) f(block->elements[i]);
}

}  // namespace

void DefIrradianceMap::build(int flags) {
  tree.rebuildTree(0, 0, 0);

  if (header.renderIds != 0) {
    int first = INT_MAX, last = 0;
    bool any = false;
    forEachSample(tree, [&](const IrradSample& s) {
      if (s.renderId >= 1) {
        any = true;
        first = std::min(first, s.renderId);
        last = std::max(last, s.renderId);
      }
    });
    if (!any) first = last = 0;
    firstRenderId = first;
    endRenderId = static_cast<std::int64_t>(last) + 1;
    std::free(renderIdBoxes);
    renderIdBoxes = nullptr;
    const std::int64_t n = endRenderId - firstRenderId;
    if (n <= kMaxRenderIdBoxes)
      renderIdBoxes = static_cast<float*>(std::malloc(static_cast<std::size_t>(n) * 6 * sizeof(float)));
    if (renderIdBoxes) {
      for (std::int64_t i = 0; i < n; ++i) kd::emptyBounds(renderIdBoxes + 6 * i);
      forEachSample(tree, [&](const IrradSample& s) {
        if (s.renderId >= firstRenderId && s.renderId < endRenderId)
          kd::growBounds(renderIdBoxes + 6 * (static_cast<std::int64_t>(s.renderId) - firstRenderId),
                         s.position[0], s.position[1], s.position[2]);
      });
    }
  } else {
    forEachSample(tree, [](IrradSample& s) { s.renderId = std::clamp(s.renderId, -1, 0); });
  }

  const int mode = header.searchMode;
  if (flags != 0x7fff || (mode != 2 && mode != 3)) return;

  const int k = clampLookupCount(header.calcPassInterpSamples);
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
    q.radiusSq = 1e18f;
    q.count = 0;
    ViewFilter filter(x.normal, x.level(), x.normal, minCos, 0.0f, x.renderId, x.isNormalFree());
    if (mode == 2) {
      tree.findNearestQuadrants(0, q, &filter);
      if (q.count != 0) x.radiusSq = factor * q.radiusSq / static_cast<float>(q.count);
    } else {
      const float* box = nullptr;
      if (header.renderIds != 0 && renderIdBoxes && x.renderId >= firstRenderId && x.renderId < endRenderId)
        box = renderIdBoxes + 6 * (static_cast<std::int64_t>(x.renderId) - firstRenderId);
      tree.findNearest(0, q, &filter, box);
      if (q.count != 0) x.radiusSq = std::sqrt(q.radiusSq / static_cast<float>(q.count));
    }
  });
  tree.rebuildTree(0, mode == 2 ? 1 : 2, 0);
}

}  // namespace QUtils
