// Point clouds, trees over them and brute-force answers for the KD tree tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "store/irradsample.h"
#include "store/kdtree.h"

namespace kdtest {

using Tree = QUtils::KDTree<QUtils::IrradSample>;
using Sample = QUtils::IrradSample;

struct Point {
  float x, y, z, s;
};

enum class Cloud { Uniform, Planes, Duplicates, Coincident, Collinear };

inline const char* cloudName(Cloud c) {
  switch (c) {
    case Cloud::Uniform: return "uniform";
    case Cloud::Planes: return "planes";
    case Cloud::Duplicates: return "duplicates";
    case Cloud::Coincident: return "coincident";
    default: return "collinear";
  }
}

// n points in the unit cube; Planes puts them on four planes as cache samples lie; Duplicates
// repeats n / 10 positions ten times; Coincident puts all at one position; Collinear puts them
// on a line through the cube at 40 places. s is 1 unless randomSize.
inline std::vector<Point> makeCloud(Cloud kind, int n, unsigned seed, bool randomSize = false) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  std::uniform_real_distribution<float> size(0.5f, 2.0f);
  std::vector<Point> pts;
  pts.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Point p{u(rng), u(rng), u(rng), randomSize ? size(rng) : 1.0f};
    if (kind == Cloud::Planes) {
      switch (i % 4) {
        case 0: p.z = 0.0f; break;
        case 1: p.x = 0.25f; break;
        case 2: p.y = 0.75f; break;
        default: p.z = p.x * 0.5f + 0.2f; break;
      }
    } else if (kind == Cloud::Coincident) {
      p.x = 0.25f;
      p.y = 0.5f;
      p.z = 0.75f;
    } else if (kind == Cloud::Collinear) {
      const float t = static_cast<float>(rng() % 40) / 39.0f;
      p.x = t;
      p.y = 0.5f * t + 0.25f;
      p.z = 0.5f;
    } else if (kind == Cloud::Duplicates && i >= std::max(1, n / 10)) {
      Point& src = pts[static_cast<std::size_t>(i % std::max(1, n / 10))];
      p.x = src.x;
      p.y = src.y;
      p.z = src.z;
    }
    pts.push_back(p);
  }
  return pts;
}

inline Sample makeSample(const Point& p, int id) {
  Sample s;
  std::memset(&s, 0, sizeof s);
  s.position[0] = p.x;
  s.position[1] = p.y;
  s.position[2] = p.z;
  s.normal[2] = 1.0f;
  s.radiusSq = p.s;
  s.renderId = id;
  return s;
}

// Appends the points to the tree's store (ids in renderId) without building.
inline void fill(Tree& tree, const std::vector<Point>& pts) {
  int id = 0;
  for (const Point& p : pts) *tree.samples.newElement() = makeSample(p, id++);
}

inline std::vector<Sample*> storeOrder(Tree& tree) {
  std::vector<Sample*> all;
  for (auto* b = tree.samples.firstBlock; b; b = b->next)
    for (int i = 0; i < b->used; ++i) all.push_back(&b->elements[i]);
  return all;
}

// Query point number qi: odd ones at a stored sample, even ones anywhere in and around the cloud.
template <class Rng, class Dist>
inline void queryPoint(int qi, const std::vector<Sample*>& all, Rng& rng, Dist& u, float q[3]) {
  if (qi % 2) {
    const Sample* s = all[static_cast<std::size_t>(rng() % all.size())];
    std::copy(s->position, s->position + 3, q);
  } else {
    for (int a = 0; a < 3; ++a) q[a] = u(rng);
  }
}

inline float plainDist(const Sample& s, const float* q) {
  float dx = s.position[0] - q[0], dy = s.position[1] - q[1], dz = s.position[2] - q[2];
  return dx * dx + dy * dy + dz * dz;
}

inline float metricDist(const Sample& s, const float* q, int mode) {
  float d = plainDist(s, q);
  return mode == 2 ? d / s.radiusSq : d;
}

// The squared stretched distance as the quadrant and containing searches define it.
inline float stretchedDist(const Sample& s, const float* q, const float* n, float m, float v[3]) {
  float d[3] = {s.position[0] - q[0], s.position[1] - q[1], s.position[2] - q[2]};
  double dot = static_cast<double>(n[0]) * d[0] + static_cast<double>(n[1]) * d[1] + static_cast<double>(n[2]) * d[2];
  float g = static_cast<float>(m * dot);
  for (int a = 0; a < 3; ++a) v[a] = d[a] + g * n[a];
  return v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
}

// Rejects samples with odd ids; optionally checks that nothing outside the query's current
// radius is offered.
class HalfFilter : public QUtils::KDFilter {
 public:
  bool accept(void* p) override {
    auto* s = static_cast<Sample*>(p);
    ++asked;
    if (query) {
      float d = metricDist(*s, query->position, query->metricMode);
      if (!(d < query->radiusSq)) ++outsideRadius;
    }
    return rejectOdd ? (s->renderId % 2) == 0 : true;
  }
  bool rejectOdd = true;
  const QUtils::IrradianceQuery* query = nullptr;
  int asked = 0;
  int outsideRadius = 0;
};

inline QUtils::IrradianceQuery makeQuery(const float* pos, int k, float radiusSq, QUtils::KDCandidate* out) {
  QUtils::IrradianceQuery q;
  std::memset(&q, 0, sizeof q);
  std::copy(pos, pos + 3, q.position);
  q.normal[2] = 1.0f;
  q.k = k;
  q.metricFactor = 1.0f;
  q.radiusSq = radiusSq;
  q.candidates = out;
  return q;
}

inline std::vector<float> sortedDists(const QUtils::IrradianceQuery& q) {
  std::vector<float> d;
  for (int i = 0; i < q.count; ++i) d.push_back(q.candidates[i].distSq);
  std::sort(d.begin(), d.end());
  return d;
}

}  // namespace kdtest
