// The nanoflann peer of the cache benchmarks: a flat xyz point list and its k-d tree index.
#pragma once

#include <cstddef>
#include <nanoflann.hpp>
#include <vector>

namespace irrbench {

struct Points {
  std::vector<float> xyz;
  std::size_t kdtree_get_point_count() const { return xyz.size() / 3; }
  float kdtree_get_pt(std::size_t i, std::size_t d) const { return xyz[3 * i + d]; }
  template <class B>
  bool kdtree_get_bbox(B&) const {
    return false;
  }
};

using Peer = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Points>, Points, 3, unsigned>;

}  // namespace irrbench
