// The k-nearest search against an independent KD tree library on a large random cloud.
#include "store/kdtree.h"

#include <gtest/gtest.h>

#include <nanoflann.hpp>

#include "kdfixtures.h"

namespace {

using namespace kdtest;

// Gives the peer library indexed access to the points. The library's adaptor keeps a reference to
// this object, so it has to outlive the index built over it.
struct Cloudset {
  std::vector<Point> pts;
  std::size_t kdtree_get_point_count() const { return pts.size(); }
  float kdtree_get_pt(std::size_t i, std::size_t dim) const {
    const Point& p = pts[i];
    return dim == 0 ? p.x : dim == 1 ? p.y : p.z;
  }
  template <class B>
  bool kdtree_get_bbox(B&) const {
    // False tells the library to work out the bounding box itself from the points.
    return false;
  }
};

using Peer = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloudset>, Cloudset, 3>;

TEST(KDTreePeer, NearestDistancesMatch) {
  for (Cloud cloud : {Cloud::Uniform, Cloud::Planes}) {
    Cloudset data{makeCloud(cloud, 100000, 77)};
    Peer peer(3, data, nanoflann::KDTreeSingleIndexAdaptorParams(8));
    peer.buildIndex();
    Tree tree;
    fill(tree, data.pts);
    tree.rebuildTree(0, 0, 0);

    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int k : {15, 20}) {
      std::vector<QUtils::KDCandidate> out(static_cast<std::size_t>(k));
      std::vector<unsigned> index(static_cast<std::size_t>(k));
      std::vector<float> dist(static_cast<std::size_t>(k));
      for (int i = 0; i < 2000; ++i) {
        float q[3];
        // Odd queries sit exactly on a stored sample, so their nearest distance is 0; even ones
        // fall anywhere in the unit cube.
        if (i % 2) {
          const Point& p = data.pts[rng() % data.pts.size()];
          q[0] = p.x;
          q[1] = p.y;
          q[2] = p.z;
        } else {
          for (float& c : q) c = u(rng);
        }
        QUtils::IrradianceQuery query = makeQuery(q, k, 1e18f, out.data());
        tree.findNearest(0, query, nullptr, nullptr);
        // The peer fills squared distances and returns how many it found, which is what the
        // query's count and distances are held against.
        std::size_t n = peer.knnSearch(q, static_cast<unsigned>(k), index.data(), dist.data());
        ASSERT_EQ(static_cast<std::size_t>(query.count), n);
        std::vector<float> ours = sortedDists(query);
        std::vector<float> theirs(dist.begin(), dist.begin() + static_cast<std::ptrdiff_t>(n));
        // Both lists are compared by rank, so the order in which either search stores its results
        // has no effect. The tolerance is relative: a squared distance of 0.01 may differ by 1e-8.
        std::sort(theirs.begin(), theirs.end());
        for (std::size_t j = 0; j < n; ++j)
          ASSERT_NEAR(ours[j], theirs[j], 1e-6f * std::max(theirs[j], 1e-30f))
              << cloudName(cloud) << " k=" << k << " query " << i << " rank " << j;
      }
    }
  }
}

}  // namespace
