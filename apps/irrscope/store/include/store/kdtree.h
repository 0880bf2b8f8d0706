// KD tree over cache samples: owns the sample store, the node and leaf pools and a multi-reader
// lock, and answers the k-nearest (plain, scaled, quadrant-balanced) and containing-sphere searches.
// A sample type begins with its position (three floats) and has its size s as its seventh float.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <climits>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <vector>

#include "qutils/aligned.h"
#include "qutils/parallelfor.h"
#include "qutils/processors.h"
#include "qutils/sequence.h"
#include "qutils/slotlock.h"
#include "qutils/threadmanager.h"
#include "store/kdidpaths.h"
#include "store/searchstack.h"

namespace QUtils {

// Accepts or rejects one sample offered by a search.
class KDFilter {
 public:
  virtual ~KDFilter() = default;
  virtual bool accept(void* sample) = 0;
  // True when accept rejects every sample whose id (render id, or a light-cache sample's group id)
  // is not id: a search may then pass by the subtrees that hold no such sample.
  virtual bool requiredId(int& id) { return (void)id, false; }
};

// Receives the samples found by the containing-sphere search.
class KDCallback {
 public:
  virtual ~KDCallback() = default;
  // Not called by any search.
  virtual int prepare() = 0;
  // One found sample with its squared stretched distance; the result is not used.
  virtual int store(void* sample, float distSq) = 0;
};

struct KDCandidate {
  void* sample;
  float distSq;
};

// The search record of every search and both caches.
struct IrradianceQuery {
  float position[3];
  float normal[3];
  int k;
  float metricFactor;  // m of the stretched metric |d + m n (n.d)|^2
  float radiusSq;      // 1e18: no limit
  KDCandidate* candidates;
  int count;
  KDFilter* filter;
  int metricMode;  // 0 plain, 2 divided by the sample's s
  float box[6];    // minimum corner, maximum corner
};

struct KDNode {
  float boxMin[3];
  float boxMax[3];
  std::uint32_t flags;  // bits 0-1 split axis; 0x80 left child is a leaf, 0x40 right child is a leaf
  float split;
  void* left;
  void* right;
  float invSizeBound;  // smallest 1/s below the node for bound type 2, else 1e18
  // The render or group ids of the samples below (trees of samples that carry one), once a search
  // has asked for them: their range and one bit per id hash; a search for an id outside them
  // passes the node by.
  std::int32_t idMin;
  std::int32_t idMax;
  std::uint32_t idMask;
};

template <class T>
struct KDLeaf {
  float boxMin[3];
  float boxMax[3];
  int count;
  float positions[8][3];
  T* samples[8];
};

namespace kd {

constexpr std::uint32_t kLeftLeaf = 0x80;
constexpr std::uint32_t kRightLeaf = 0x40;
// Split by place because its samples share the split coordinate; an insertion at that coordinate
// then goes to the side kTieTurn names and flips it.
constexpr std::uint32_t kHalved = 0x4;
constexpr std::uint32_t kTieTurn = 0x8;
constexpr int kLeafKind = 2;
constexpr int kNodeKind = 0;
constexpr float kUnbounded = 1e20f;

template <class T>
inline const float* position(const T* s) {
  return reinterpret_cast<const float*>(s);
}

inline void emptyIds(KDNode& n) {
  n.idMin = INT32_MAX;
  n.idMax = INT32_MIN;
  n.idMask = 0;
}

inline void addId(KDNode& n, std::int32_t id, std::uint32_t bit) {
  n.idMin = std::min(n.idMin, id);
  n.idMax = std::max(n.idMax, id);
  n.idMask |= bit;
}

// The id the nodes keep of a sample: its render id, or the group id of a light-cache sample.
template <class T>
concept HasRenderId = requires(const T& s) { s.renderId; };
template <class T>
concept HasGroupId = requires(const T& s) { s.groupId; };
template <class T>
inline std::int32_t sampleId(const T& s) {
  if constexpr (HasRenderId<T>)
    return s.renderId;
  else if constexpr (HasGroupId<T>)
    return s.groupId;
  else
    return (void)s, 0;
}

// Whether a node may hold a sample of the id a search needs (always, when it needs none).
struct IdTest {
  bool on = false;
  std::int32_t id = 0;
  std::uint32_t bit = 0;
  // No sample of the tree has the id: a search finds nothing.
  bool none = false;
  // When either is not null, the paths of the leaves of the id's samples (count of them, sorted,
  // flat or in runs), which a walk follows instead of the nodes' summaries.
  const std::uint64_t* paths = nullptr;
  const PathRuns* runs = nullptr;
  std::uint32_t count = 0;
  bool mayHold(const KDNode* n) const { return !on || (n->idMin <= id && id <= n->idMax && (n->idMask & bit)); }
};

// How a walk keeps to an id: not at all, by the nodes' summaries, or along the paths of the id's
// samples. Each walk entry carries a span (empty but for the paths), and a child whose span holds
// nothing is not walked. They hold what they test by value, so that a walk keeps it in registers
// across the filter's calls.
struct NoIds {
  struct Span {};
  Span root() const { return {}; }
  bool mayHold(const KDNode*) const { return true; }
  void split(const Span&, Span&, Span&) const {}
  static bool holds(const Span&) { return true; }
};
struct MaskIds : NoIds {
  explicit MaskIds(const IdTest& t) : id(t.id), bit(t.bit) {}
  bool mayHold(const KDNode* n) const { return n->idMin <= id && id <= n->idMax && (n->idMask & bit); }
  std::int32_t id;
  std::uint32_t bit;
};
struct PathIds {
  explicit PathIds(const IdTest& t) : paths(t.paths), runs(t.runs), count(t.count) {}
  using Span = IdSpan;
  Span root() const { return {0, count, 0, 0}; }
  bool mayHold(const KDNode*) const { return true; }
  void split(const Span& s, Span& left, Span& right) const {
    const std::uint64_t bit = pathBit(s.depth);
    std::uint32_t mid, midRun = 0;
    if (!runs)
      mid = partitionPaths(paths, s.lo, s.hi, bit);
    else if (s.lo < s.hi)
      mid = runs->partition(s.lo, s.hi, s.run, bit, midRun);
    else
      mid = s.lo, midRun = s.run;
    left = {s.lo, mid, s.depth + 1, s.run};
    right = {mid, s.hi, s.depth + 1, midRun};
  }
  static bool holds(const Span& s) { return s.lo < s.hi; }
  const std::uint64_t* paths;
  const PathRuns* runs;
  std::uint32_t count;
};

// f with the way of the test: f(NoIds), f(MaskIds) or f(PathIds).
template <class F>
void withIds(const IdTest& t, F f) {
  if (t.paths || t.runs)
    f(PathIds(t));
  else if (t.on)
    f(MaskIds(t));
  else
    f(NoIds());
}

// Asks for the cache lines of a sample record a filter is about to read.
template <class T>
inline void prefetchSample(const T* s) {
  const char* p = reinterpret_cast<const char*>(s);
  for (std::size_t at = 0; at < sizeof(T); at += 64) __builtin_prefetch(p + at);
  __builtin_prefetch(p + sizeof(T) - 1);
}

template <class T>
inline float size(const T* s) {
  float v;
  std::memcpy(&v, reinterpret_cast<const char*>(s) + 6 * sizeof(float), sizeof v);
  return v;
}

// Squared distance from q to the box, 0 inside; per axis the gap below plus the gap above.
[[gnu::always_inline]] inline float boxDistSq(const float* mn, const float* mx, const float* q) {
  float d[3];
  for (int a = 0; a < 3; ++a) {
    float below = q[a] < mn[a] ? mn[a] - q[a] : 0.0f;
    float above = q[a] > mx[a] ? q[a] - mx[a] : 0.0f;
    d[a] = below + above;
  }
  return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
}

inline bool overlaps(const float* mn, const float* mx, const float* box) {
  for (int a = 0; a < 3; ++a)
    if (mx[a] < box[a] || mn[a] > box[3 + a]) return false;
  return true;
}

inline bool inverted(const float* box) {
  return box[0] > box[3] || box[1] > box[4] || box[2] > box[5];
}

[[gnu::always_inline]] inline bool contains(const float* mn, const float* mx, const float* q) {
  for (int a = 0; a < 3; ++a)
    if (q[a] < mn[a] || q[a] > mx[a]) return false;
  return true;
}

inline void emptyBounds(float b[6]) {
  b[0] = b[1] = b[2] = 1e20f;
  b[3] = b[4] = b[5] = -1e20f;
}

// Bounds of no position yet for the tree's own boxes: any finite position replaces them, so
// that the boxes of samples beyond 1e20 are their own and prune as near ones do.
inline void emptyExtent(float b[6]) {
  b[0] = b[1] = b[2] = std::numeric_limits<float>::infinity();
  b[3] = b[4] = b[5] = -std::numeric_limits<float>::infinity();
}

inline void growBounds(float b[6], float x, float y, float z) {
  if (x < b[0]) b[0] = x;
  if (y < b[1]) b[1] = y;
  if (z < b[2]) b[2] = z;
  if (x > b[3]) b[3] = x;
  if (y > b[4]) b[4] = y;
  if (z > b[5]) b[5] = z;
}

// Adds a candidate to a max-heap of the given capacity; radiusSq follows the top once full.
inline void heapAdd(KDCandidate* c, int& count, int capacity, float& radiusSq, void* sample, float d) {
  if (count < capacity) {
    int i = count++;
    c[i] = {sample, d};
    while (i > 0) {
      int p = (i - 1) / 2;
      if (!(c[p].distSq < c[i].distSq)) break;
      std::swap(c[p], c[i]);
      i = p;
    }
    if (count == capacity) radiusSq = c[0].distSq;
    return;
  }
  c[0] = {sample, d};
  int i = 0;
  for (;;) {
    int l = 2 * i + 1;
    if (l >= count) break;
    int child = l;
    if (l + 1 < count && c[l + 1].distSq > c[l].distSq) child = l + 1;
    if (c[i].distSq >= c[child].distSq) break;
    std::swap(c[i], c[child]);
    i = child;
  }
  radiusSq = c[0].distSq;
}

inline double dot(const float* a, const float* b) {
  return static_cast<double>(a[0]) * b[0] + static_cast<double>(a[1]) * b[1] + static_cast<double>(a[2]) * b[2];
}

// v = d + m (n.d) n for d = p - q, and |v|^2.
inline float stretched(const float* p, const IrradianceQuery& q, float v[3]) {
  float d[3] = {p[0] - q.position[0], p[1] - q.position[1], p[2] - q.position[2]};
  float g = static_cast<float>(q.metricFactor * dot(q.normal, d));
  for (int a = 0; a < 3; ++a) v[a] = d[a] + g * q.normal[a];
  return v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
}

struct QuadrantBasis {
  float u[3];
  float w[3];
};

inline QuadrantBasis quadrantBasis(const float* n) {
  QuadrantBasis b;
  float zx = n[2] * n[2] + n[0] * n[0];
  float xy = n[0] * n[0] + n[1] * n[1];
  if (zx > xy) {
    float r = 1.0f / std::sqrt(zx);
    b.u[0] = -n[2] * r;
    b.u[1] = 0.0f * r;
    b.u[2] = n[0] * r;
  } else {
    float r = 1.0f / std::sqrt(xy);
    b.u[0] = n[1] * r;
    b.u[1] = -n[0] * r;
    b.u[2] = 0.0f * r;
  }
  b.w[0] = n[1] * b.u[2] - n[2] * b.u[1];
  b.w[1] = n[2] * b.u[0] - n[0] * b.u[2];
  b.w[2] = n[0] * b.u[1] - n[1] * b.u[0];
  return b;
}

inline int quadrantOf(const QuadrantBasis& b, const float* v) {
  int q = 0;
  if (static_cast<float>(dot(b.u, v)) < 0.0f) q |= 1;
  if (static_cast<float>(dot(b.w, v)) < 0.0f) q |= 2;
  return q;
}

// The smallest and largest of dir.(p - q) over the box.
[[gnu::always_inline]] inline void boxRange(const float* dir, const float* mn, const float* mx, const float* q, float& lo, float& hi) {
  float cmin[3], cmax[3];
  for (int a = 0; a < 3; ++a) {
    cmin[a] = (dir[a] < 0.0f ? mx[a] : mn[a]) - q[a];
    cmax[a] = (dir[a] < 0.0f ? mn[a] : mx[a]) - q[a];
  }
  lo = static_cast<float>(dot(dir, cmin));
  hi = static_cast<float>(dot(dir, cmax));
}

// An entry of a walk's stack, with the span of its way of keeping to an id.
template <class Span>
struct WalkEntry {
  void* node;
  int kind;
  float bound;
  [[no_unique_address]] Span span;
};

// Grows bounds by the sphere of radius r around p.
inline void growSphere(float* b, const float* p, float r) {
  for (int ax = 0; ax < 3; ++ax) {
    float lo = p[ax] - r, hi = p[ax] + r;
    if (hi < lo) std::swap(lo, hi);
    if (lo < b[ax]) b[ax] = lo;
    if (hi > b[3 + ax]) b[3 + ax] = hi;
  }
}

// One step of an insertion's way down: the slot, the node holding it (null for the start) with
// the slot's leaf bit, the slot's path and depth.
struct Descent {
  void** slot;
  KDNode* parent;
  std::uint32_t bit;
  std::uint64_t path;
  int pathDepth;
  int depth;
};

// Insertions whose leaf lies deeper than this, and deeper than twice the log of the sample count
// and some, rebuild the subtree that has grown too deep for its size.
constexpr int kBalancedDepth = 24;
inline bool tooDeep(int height, double samples) { return height > 2.0 * std::log2(std::max(samples, 1.0)) + 3.0; }

// One sample of a large build: a copy of its position and its place in the build's pointer array.
struct BuildEntry {
  float p[3];
  std::uint32_t id;
};

// Element access of the builds: over sample pointers, and over entries with their pointers.
template <class T>
struct PointerAccess {
  const float* pos(const T* s) const { return position(s); }
  float size(const T* s) const { return kd::size(s); }
};

// The samples of a build's entries: entry id i is the i-th pointer of an array, or the i-th
// element of a run of full blocks of B elements.
template <class T, int B>
class SampleIndex {
 public:
  explicit SampleIndex(T* const* pointers) : pointers_(pointers) {}
  explicit SampleIndex(std::vector<T*> blocks) : blocks_(std::move(blocks)) {}
  T* operator[](std::uint32_t id) const {
    return pointers_ ? pointers_[id] : blocks_[id / static_cast<std::uint32_t>(B)] + id % static_cast<std::uint32_t>(B);
  }

 private:
  T* const* pointers_ = nullptr;
  std::vector<T*> blocks_;
};

template <class T, int B>
struct EntryAccess {
  const SampleIndex<T, B>* samples;
  const float* pos(const BuildEntry& e) const { return e.p; }
  float size(const BuildEntry& e) const { return kd::size((*samples)[e.id]); }
};

// Splits the elements a[0..count) of an internal node (reordered in place): sets the node's box,
// flags (the split axis, no leaf bits), split value and inverse size bound, and the bounds of both
// children; returns the number of elements that go left.
template <class E, class A>
int splitNode(E* a, int count, const float* bounds, int median, int boundType, const A& acc, KDNode& node, float* lb,
              float* rb) {
  node.flags = 0;
  float pos[6];
  std::copy(bounds, bounds + 6, pos);
  float largestRadius = -1.0f;
  if (boundType == 1) {
    float sph[6];
    emptyExtent(pos);
    emptyExtent(sph);
    for (int i = 0; i < count; ++i) {
      const float* p = acc.pos(a[i]);
      float r = std::sqrt(acc.size(a[i]));
      if (r > largestRadius) largestRadius = r;
      growBounds(pos, p[0], p[1], p[2]);
      growSphere(sph, p, r);
    }
    std::copy(sph, sph + 3, node.boxMin);
    std::copy(sph + 3, sph + 6, node.boxMax);
  } else {
    std::copy(bounds, bounds + 3, node.boxMin);
    std::copy(bounds + 3, bounds + 6, node.boxMax);
  }
  float inv = 1e18f;
  if (boundType == 2)
    for (int i = 0; i < count; ++i) {
      float v = 1.0f / acc.size(a[i]);
      if (v < inv) inv = v;
    }
  node.invSizeBound = inv;

  if (boundType == 1) {
    // A sphere spans twice its radius on every axis, so few reach 0.999 of the box; the largest
    // radius tells whether any sample can.
    bool anyOversized = false;
    for (int ax = 0; ax < 3; ++ax)
      if (largestRadius >= 0.999f * (node.boxMax[ax] - node.boxMin[ax])) anyOversized = true;
    for (int i = 0; anyOversized && i < count; ++i) {
      float r = std::sqrt(acc.size(a[i]));
      // A point is never oversized: on an axis where every sample shares its coordinate the box
      // is flat, and peeling points off it one by one would make the tree as deep as the count.
      bool oversized = false;
      for (int ax = 0; ax < 3; ++ax)
        if (r > 0.0f && r >= 0.999f * (node.boxMax[ax] - node.boxMin[ax])) oversized = true;
      if (oversized) {
        std::swap(a[0], a[i]);
        node.split = -1e18f;
        std::copy(bounds, bounds + 6, lb);
        std::copy(bounds, bounds + 6, rb);
        return 1;
      }
    }
  }

  float ext[3];
  for (int ax = 0; ax < 3; ++ax) ext[ax] = std::fabs(pos[3 + ax] - pos[ax]);
  int axis = 0;
  if (ext[1] > ext[axis]) axis = 1;
  if (ext[2] > ext[axis]) axis = 2;
  auto coord = [&acc, axis](const E& e) { return acc.pos(e)[axis]; };

  // Child bounds: sphere bounds for type 1, position bounds otherwise.
  emptyExtent(lb);
  emptyExtent(rb);
  auto grow = [&acc, boundType](float* b, const E& e) {
    const float* p = acc.pos(e);
    if (boundType == 1)
      growSphere(b, p, std::sqrt(acc.size(e)));
    else
      growBounds(b, p[0], p[1], p[2]);
  };
  bool boundsKnown = false;
  bool halved = false;

  // Ties or a NaN: a[m] in an order that puts NaN last, the smaller coordinates before it and the
  // larger after it; the split value is its coordinate (+inf when it is NaN).
  const int m = (count + 1) / 2;
  auto medianPlace = [&](int lo, int hi) {
    std::nth_element(a + lo, a + m, a + hi + 1, [&](const E& x, const E& y) {
      const float cx = coord(x), cy = coord(y);
      return cx < cy || (!std::isnan(cx) && std::isnan(cy));
    });
    const float c = coord(a[m]);
    halved = true;
    return std::isnan(c) ? std::numeric_limits<float>::infinity() : c;
  };

  int n;
  float split;
  if (median) {
    int lo = 0, hi = count - 1;
    for (;;) {
      std::swap(a[(lo + hi) / 2], a[hi]);
      const float pivot = coord(a[hi]);
      int p = lo;
      bool tied = std::isnan(pivot);
      for (int i = lo; i < hi; ++i) {
        const float c = coord(a[i]);
        tied = tied || c == pivot || std::isnan(c);
        if (c <= pivot) std::swap(a[i], a[p++]);
      }
      std::swap(a[p], a[hi]);
      // Equal coordinates can move the pivot by one place a round.
      if (tied && p != m) {
        split = medianPlace(lo, hi);
        break;
      }
      if (p == m) {
        split = coord(a[m]);
        break;
      }
      if (m < p)
        hi = p - 1;
      else
        lo = p + 1;
    }
    n = m;
  } else {
    double sum = 0.0;
    for (int i = 0; i < count; ++i) sum += coord(a[i]);
    const float mean = static_cast<float>(sum / count);
    // Each element is placed once: it stays on the left, or goes to the back and is final there.
    int i = 0, j = count - 1;
    n = 0;
    while (i <= j) {
      if (coord(a[i]) <= mean) {
        grow(lb, a[i]);
        ++i;
        ++n;
      } else {
        grow(rb, a[i]);
        std::swap(a[i], a[j]);
        --j;
      }
    }
    boundsKnown = true;
    if (std::isnan(mean)) {
      // A NaN coordinate: the mean means nothing.
      split = medianPlace(0, count - 1);
      n = m;
      boundsKnown = false;
    } else if (n == 0) {
      int best = 0;
      for (int k = 1; k < count; ++k)
        if (coord(a[k]) < coord(a[best])) best = k;
      std::swap(a[0], a[best]);
      n = 1;
      split = coord(a[0]);
      boundsKnown = false;
    } else if (n == count) {
      int best = count - 1;
      float least = coord(a[count - 1]);
      for (int k = 0; k < count - 1; ++k) {
        if (coord(a[k]) > coord(a[best])) best = k;
        least = std::min(least, coord(a[k]));
      }
      if (least == coord(a[best])) {
        // Every coordinate is the same: halves by place, not one sample off.
        n = m;
        split = least;
        halved = true;
      } else {
        std::swap(a[count - 1], a[best]);
        n = count - 1;
        split = coord(a[count - 1]);
      }
      boundsKnown = false;
    } else {
      split = mean;
    }
  }
  node.flags |= static_cast<std::uint32_t>(axis) | (halved ? kHalved : 0u);
  node.split = split;

  if (!boundsKnown) {
    emptyExtent(lb);
    emptyExtent(rb);
    for (int i = 0; i < count; ++i) grow(i < n ? lb : rb, a[i]);
  }
  return n;
}

// The workers of one large build: a thread manager of its own when more than one thread is wanted,
// else the calling thread.
class BuildWorkers {
 public:
  explicit BuildWorkers(int threads) {
    if (threads > 1) manager_ = newThreadManager();
    threads_ = manager_ ? threads : 1;
  }
  ~BuildWorkers() { deleteThreadManager(manager_); }
  BuildWorkers(const BuildWorkers&) = delete;
  BuildWorkers& operator=(const BuildWorkers&) = delete;

  int threads() const { return threads_; }

  // f(i) for every i in [0, count); f must not throw.
  template <class F>
  void forEach(int count, F f) {
    if (!manager_ || count < 2) {
      for (int i = 0; i < count; ++i) f(i);
      return;
    }
    ForEach<F> job(f);
    job.run(manager_, count, threads_, nullptr, 0);
  }

  // The job's worker loop on every worker, or once on this thread.
  void run(MultiThreaded& job) {
    if (manager_) {
      manager_->run(threads_, &job, nullptr, 0);
    } else {
      std::atomic<int> abort{0}, progress{0};
      job.workerLoop(&abort, &progress, 0, 1);
    }
  }

 private:
  template <class F>
  class ForEach final : public MultiThreadedFor {
   public:
    explicit ForEach(F& f) : f_(f) {}
    int processIndex(int index, std::atomic<int>*, int, int) override {
      f_(index);
      return 0;
    }
    const char* getThreadName() override { return "kd_build"; }

   private:
    F& f_;
  };

  ThreadManager* manager_ = nullptr;
  int threads_ = 1;
};

// The splitting of a large build over entries: pieces above the grain are split into two pieces
// each, the others are built whole by one worker into records of their own; the records are
// placed in the pools afterwards, in the order a depth-first build would have made them.
template <class T, int B>
class PieceBuild final : public MultiThreaded {
 public:
  enum Kind { kPieceNode, kPieceLeaf, kPieceSubtree };

  struct LocalNode {
    KDNode node;
    int child[2];  // indices among the piece's nodes or leaves, as the flag bits say
  };
  struct LocalLeaf {
    int start, count;
  };
  struct Piece {
    int start = 0, count = 0, depth = 0;
    float bounds[6];
    int kind = kPieceLeaf;
    KDNode node{};     // kPieceNode: the node, its children being pieces
    int child[2] = {-1, -1};
    std::vector<LocalNode> nodes;  // kPieceSubtree: its records, depth first
    std::vector<LocalLeaf> leaves;
    int maxDepth = 0;
    int nodeBase = 0, leafBase = 0;  // the first pool places of its records
  };

  PieceBuild(BuildEntry* entries, const SampleIndex<T, B>& samples, int median, int boundType, int grain)
      : entries_(entries), access_{&samples}, median_(median), boundType_(boundType), grain_(grain) {}

  // Splits the whole of entries[0..count) on the workers.
  void build(BuildWorkers& workers, int count, int depth, const float* bounds) {
    Piece& root = pieces.emplace_back();
    root.count = count;
    root.depth = depth;
    std::copy(bounds, bounds + 6, root.bounds);
    queue_.push_back(&root);
    workers.run(*this);
    if (failure_) std::rethrow_exception(failure_);
  }

  int workerLoop(std::atomic<int>*, std::atomic<int>*, int, int) override {
    for (;;) {
      Piece* p;
      {
        std::unique_lock<std::mutex> guard(mutex_);
        ready_.wait(guard, [this] { return !queue_.empty() || busy_ == 0 || failure_; });
        if (queue_.empty() || failure_) return 0;
        p = queue_.back();
        queue_.pop_back();
        ++busy_;
      }
      try {
        while (p) p = process(*p);
      } catch (...) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      std::lock_guard<std::mutex> guard(mutex_);
      if (--busy_ == 0 || failure_) ready_.notify_all();
    }
  }
  const char* getThreadName() override { return "kd_build"; }

  // Numbers the records depth first from the root piece; the totals and the deepest record.
  void place(int& nodeTotal, int& leafTotal, int& maxDepth) {
    nodeTotal = leafTotal = 0;
    maxDepth = 0;
    std::vector<Piece*> stack{&pieces[0]};
    while (!stack.empty()) {
      Piece& p = *stack.back();
      stack.pop_back();
      maxDepth = std::max(maxDepth, p.maxDepth);
      p.nodeBase = nodeTotal;
      p.leafBase = leafTotal;
      if (p.kind == kPieceNode) {
        ++nodeTotal;
        stack.push_back(&pieces[static_cast<std::size_t>(p.child[1])]);
        stack.push_back(&pieces[static_cast<std::size_t>(p.child[0])]);
      } else if (p.kind == kPieceLeaf) {
        ++leafTotal;
      } else {
        nodeTotal += static_cast<int>(p.nodes.size());
        leafTotal += static_cast<int>(p.leaves.size());
      }
    }
  }

  std::deque<Piece> pieces;  // the root first; grows under the lock while the workers split

 private:
  // Works on one piece; the child to go on with, or null.
  Piece* process(Piece& p) {
    p.maxDepth = p.depth;
    if (p.count <= 8) {
      p.kind = kPieceLeaf;
      return nullptr;
    }
    if (p.count <= grain_) {
      p.kind = kPieceSubtree;
      buildWhole(p);
      return nullptr;
    }
    p.kind = kPieceNode;
    float lb[6], rb[6];
    const int n = splitNode(entries_ + p.start, p.count, p.bounds, median_, boundType_, access_, p.node, lb, rb);
    Piece *left, *right;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      p.child[0] = static_cast<int>(pieces.size());
      left = &pieces.emplace_back();
      p.child[1] = static_cast<int>(pieces.size());
      right = &pieces.emplace_back();
    }
    left->start = p.start;
    left->count = n;
    right->start = p.start + n;
    right->count = p.count - n;
    left->depth = right->depth = p.depth + 1;
    std::copy(lb, lb + 6, left->bounds);
    std::copy(rb, rb + 6, right->bounds);
    // The larger part stays with this worker; the other goes to whoever is free.
    Piece* keep = left->count >= right->count ? left : right;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      queue_.push_back(keep == left ? right : left);
    }
    ready_.notify_one();
    return keep;
  }

  // The records of a piece's whole subtree, in the order of the depth-first build.
  void buildWhole(Piece& p) {
    struct Task {
      int start, count, depth;
      float bounds[6];
      int parent, side;
    };
    std::vector<Task> stack;
    Task first{p.start, p.count, p.depth, {}, -1, 0};
    std::copy(p.bounds, p.bounds + 6, first.bounds);
    stack.push_back(first);
    p.nodes.reserve(static_cast<std::size_t>(p.count / 4));
    p.leaves.reserve(static_cast<std::size_t>(p.count / 4));
    while (!stack.empty()) {
      const Task t = stack.back();
      stack.pop_back();
      p.maxDepth = std::max(p.maxDepth, t.depth);
      int index;
      bool leaf = t.count <= 8;
      if (leaf) {
        index = static_cast<int>(p.leaves.size());
        p.leaves.push_back({t.start, t.count});
      } else {
        index = static_cast<int>(p.nodes.size());
        LocalNode& made = p.nodes.emplace_back();
        made.child[0] = made.child[1] = -1;
        Task left{t.start, 0, t.depth + 1, {}, index, 0};
        Task right{t.start, 0, t.depth + 1, {}, index, 1};
        const int n =
            splitNode(entries_ + t.start, t.count, t.bounds, median_, boundType_, access_, made.node, left.bounds,
                      right.bounds);
        left.count = n;
        right.start = t.start + n;
        right.count = t.count - n;
        stack.push_back(right);
        stack.push_back(left);
      }
      if (t.parent >= 0) {
        LocalNode& parent = p.nodes[static_cast<std::size_t>(t.parent)];
        parent.child[t.side] = index;
        if (leaf) parent.node.flags |= t.side ? kRightLeaf : kLeftLeaf;
      }
    }
  }

  BuildEntry* entries_;
  EntryAccess<T, B> access_;
  int median_, boundType_, grain_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Piece*> queue_;
  int busy_ = 0;
  std::exception_ptr failure_;
};

// The next slots of a sequence of blocks of B elements: slot i is the i-th taken after the
// elements it held.
template <class X, int B>
class SlotTable {
 public:
  // Takes n slots at the end of seq, under its lock.
  SlotTable(Sequence<X>& seq, int n) {
    CriticalSectionLock guard(&seq.lock);
    base_ = static_cast<std::uint32_t>(seq.count());
    for (int i = 0; i < n; ++i) seq.newElement();
    for (auto* b = seq.firstBlock; b; b = b->next) blocks_.push_back(b->elements);
  }
  X* operator[](std::int64_t i) const {
    const std::uint32_t at = base_ + static_cast<std::uint32_t>(i);
    return blocks_[at / static_cast<std::uint32_t>(B)] + at % static_cast<std::uint32_t>(B);
  }

 private:
  std::vector<X*> blocks_;
  std::uint32_t base_ = 0;
};

}  // namespace kd

template <class T>
class KDTree : public CacheLineAligned {
 public:
  using Leaf = KDLeaf<T>;
  static constexpr int kBlockSize = 20000;
  // Samples with a render or group id: the nodes then keep the ids below them.
  static constexpr bool kHasIds = kd::HasRenderId<T> || kd::HasGroupId<T>;

  KDTree() { lock.setNumSlots(1); }
  KDTree(const KDTree&) = delete;
  KDTree& operator=(const KDTree&) = delete;

  // Builds the subtree over a[0..count) (reordered in place) into slot; kind gets 0 or 2.
  // bounds: the position bounds of the array's samples.
  void buildTree(T** a, int count, void** slot, int* kind, int median, int boundType, int depth,
                 const float bounds[6]);
  // Inserts one sample below the subtree in slot. From the root, a subtree on the way down that
  // has grown too deep for its size is built anew, balanced, so that the depth stays within about
  // twice the log of the sample count whatever the order of the insertions.
  void insertIntoTree(void** slot, int* kind, T* sample, int depth, int boundType);
  // Builds the tree anew over every stored sample (nothing with fewer than 2); reorder 1 then
  // reorders the store.
  void rebuildTree(int median, int boundType, int reorder);
  // Rewrites the store in leaf order; only right after a rebuild.
  void reorderSamples();
  // Under the write lock: copies the sample into the store when copy is 1, inserts it into the tree
  // and rebuilds periodically. Returns the inserted sample.
  T* insertSample(int slot, T* sample, int boundType, int copy);

  // The k nearest accepted samples in the plain or the scaled metric; box null means unbounded.
  void findNearest(int slot, IrradianceQuery& q, KDFilter* filter, const float* box) {
    nearest(slot, q, filter, box, 0);
  }
  void findNearestScaled(int slot, IrradianceQuery& q, KDFilter* filter, const float* box) {
    nearest(slot, q, filter, box, 2);
  }
  // The k-nearest walk from an internal node, with the query's filter, metric mode and box.
  void nearestFromNode(IrradianceQuery& q, KDNode* node);
  // Scans one leaf for the k-nearest searches.
  void scanLeaf(IrradianceQuery& q, Leaf* leaf);

  // k nearest accepted samples, k/4 in each quadrant around the query normal; returns the count.
  int findNearestQuadrants(int slot, IrradianceQuery& q, KDFilter* filter);
  // Every sample below node whose s exceeds its squared stretched distance to the query.
  void findContaining(KDNode* node, IrradianceQuery& q, KDCallback* callback);
  void findContainingInLeaf(Leaf* leaf, IrradianceQuery& q, KDCallback* callback);

  // n lock slots (the lock used from 2 on, when the slots exist); clears everything first when asked.
  // Returns the slot count made.
  int setupThreads(int n, int clearFirst);
  // Frees every sample and pool block; no root.
  void clear();
  // The render ids kept in the nodes, and the paths of each id's samples, are made by the first
  // search that names an id, after each build, and kept up by insertions from then on. Call after
  // samples in the tree changed their ids. Nothing for samples without ids.
  void idsChanged() { idsKept.store(false, std::memory_order_release); }
  // Depth first from the root, the near child (the right one when nearRight(node)) after a far
  // leaf and before a far subtree: a node is walked unless ids passes it by or skip(node); every
  // leaf reached goes to scan; the walk ends when stop() holds after a node. ids is one of the
  // ways of kd::withIds.
  template <class Ids, class Skip, class NearRight, class Scan, class Stop>
  void nearFirstWalk(const Ids& ids, Skip skip, NearRight nearRight, Scan scan, Stop stop);
  // The id test of a walk of the caller's own from the root that keeps to samples of this id
  // (under a read lock).
  kd::IdTest idTestFor(std::int32_t id) {
    kd::IdTest t;
    if constexpr (kHasIds) {
      if (idPruning && root && rootKind != kd::kLeafKind) {
        keepIds();
        t.on = true;
        t.id = id;
        t.bit = idBits.bit(id);
        if (pathsKept) {
          // An id without paths has a summary bit of its own.
          const kd::IdPaths::Ids found = idIndex.find(id);
          t.none = found.count == 0;
          t.paths = found.paths;
          t.runs = found.runs;
          t.count = found.count;
        }
      }
    }
    return t;
  }

  int count() {
    CriticalSectionLock guard(&samples.lock);
    return samples.count();
  }

  // Copies the record to the end of the store under the write lock (when on); the tree itself is
  // not changed.
  T* appendSample(int slot, const T& record) {
    if (lockFlag) lock.beginWrite(slot);
    T* fresh;
    try {
      CriticalSectionLock guard(&samples.lock);
      fresh = samples.newElement();
    } catch (...) {
      if (lockFlag) lock.endWrite(slot);
      throw;
    }
    *fresh = record;
    if (lockFlag) lock.endWrite(slot);
    return fresh;
  }

  int rootKind = 0;
  void* root = nullptr;
  int depth = 1;
  Sequence<T> samples{kBlockSize};
  Sequence<KDNode> nodes{kBlockSize};
  Sequence<Leaf> leaves{kBlockSize};
  SlotLock lock;
  int lockFlag = 0;
  int rebuildThreshold = 500;
  // Kept for the owners, which empty them on clear.
  Sequence<T> smallPool{100};
  int smallCount0 = 0;
  int smallCount1 = 0;

  // Builds of largeBuild samples or more work on copies of the positions; rebuilds of parallelBuild
  // or more on `threads` workers (0: the processor count), in pieces of `grain` samples (0: chosen
  // from the count and the threads). The tree is the same whatever these are.
  struct BuildSettings {
    int largeBuild = 4096;
    int parallelBuild = 65536;
    int threads = 0;
    int grain = 0;
  };
  BuildSettings buildSettings;
  // Searches whose filter names a render id pass by the nodes without it; the answers are the
  // same either way.
  bool idPruning = true;
  // And those for an id of at most an idShare-th of the samples follow the paths to its samples
  // alone (with idPruning). For ids of more, whose searches pass little by, the summaries cost
  // less; a build keeps only their counts and gives each a summary bit of its own. An id of more
  // than idRun samples keeps its paths in runs of at most idRun.
  bool idPaths = true;
  int idShare = 8;
  std::uint32_t idRun = 4096;

 private:
  // Whether the nodes' render ids are those of the samples below them.
  std::atomic<bool> idsKept{false};
  std::mutex idsMutex;
  // With idsKept: whether idIndex holds the path of every sample's leaf.
  bool pathsKept = false;
  kd::IdPaths idIndex;
  // The summary bit of each id.
  kd::IdBits idBits;
  void summarizeIds(void* subtree, int kind);
  // The way down of the last insertion from the root.
  std::vector<kd::Descent> descent;
  // Rebuilds, balanced, the lowest subtree on the last insertion's way down that has grown too
  // deep for its size, when the leaf it made at depth `height` lies too deep for the tree.
  void rebalance(int height, int boundType);
  // The samples below a subtree: counted, or appended to all.
  static int countSamples(void* subtree, int kind);
  static void collectSamples(void* subtree, int kind, std::vector<T*>& all);
  // Calls onLeaf(leaf) for the leaves below the subtree, left before right.
  template <class OnLeaf>
  [[gnu::always_inline]] static void forEachLeaf(void* subtree, int kind, OnLeaf&& onLeaf);
  // Removes the paths of the samples below the subtree (as addPaths adds them); false when one
  // is not there.
  bool removePaths(void* subtree, int kind, std::uint64_t path, int at);
  // Adds the paths of the samples below the subtree, whose own path is `path` at `at` edges
  // below the root; false when a leaf lies too deep for one or an id has too many samples.
  bool addPaths(void* subtree, int kind, std::uint64_t path, int at);
  // Calls onLeaf(leaf, path, depth) for the leaves below the subtree, left before right, until it
  // returns false; false then or when a node lies too deep for a path.
  template <class OnLeaf>
  [[gnu::always_inline]] bool walkPaths(void* subtree, int kind, std::uint64_t path, int at, OnLeaf&& onLeaf);
  // Makes the nodes' render ids and the paths once; searches that name an id may run side by side.
  void keepIds() {
    if (idsKept.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> guard(idsMutex);
    if (idsKept.load(std::memory_order_relaxed)) return;
    if constexpr (kHasIds) {
      idIndex.reset();
      idIndex.setRunSize(idRun);
      idBits.clear();
      pathsKept = false;
      if (idPaths && root) {
        try {
          pathsKept = addPaths(root, rootKind, 0, 0);
          if (pathsKept) {
            std::vector<std::int32_t> dense;
            idIndex.dropDense(static_cast<std::uint32_t>(std::max(idShare, 1)), kd::IdBits::kOwn, dense);
            idBits.assign(dense);
          }
        } catch (const std::bad_alloc&) {
          pathsKept = false;  // the searches keep to the summaries
        }
        if (!pathsKept) {
          idIndex.clear();
          idBits.clear();
        }
      }
    }
    summarizeIds(root, rootKind);
    idsKept.store(true, std::memory_order_release);
  }
  // Gives up the paths until the next build (the walks keep to the summaries).
  void dropPaths() {
    pathsKept = false;
    idIndex.clear();
  }
  struct QuadrantState {
    KDCandidate* pairs[4];
    int count[4];
    float radius[4];
    int capacity;
    kd::QuadrantBasis basis;
  };

  Leaf* newLeaf() {
    CriticalSectionLock guard(&leaves.lock);
    return leaves.newElement();
  }
  KDNode* newNode() {
    CriticalSectionLock guard(&nodes.lock);
    return nodes.newElement();
  }
  void resetPools() {
    {
      CriticalSectionLock guard(&nodes.lock);
      nodes.reset();
    }
    CriticalSectionLock guard(&leaves.lock);
    leaves.reset();
  }
  void rebuildAll(int median, int boundType, kd::BuildWorkers& workers);
  // buildTree, the samples' paths left to the caller.
  void buildAt(T** a, int count, void** slot, int* kind, int median, int boundType, int depth, const float bounds[6]);
  // The build over sample pointers, record by record from the pools.
  void buildPointers(T** a, int count, void** slot, int* kind, int median, int boundType, int depth,
                     const float bounds[6]);
  // The build over entries, samples[e.id] being an entry's sample; e is reordered in place.
  void buildEntries(kd::BuildEntry* e, const kd::SampleIndex<T, kBlockSize>& samples, int count, void** slot,
                    int* kind, int median, int boundType, int depth, const float bounds[6], kd::BuildWorkers& workers);
  void reorderSamples(kd::BuildWorkers& workers);
  int buildThreads(int count) const {
    if (count < buildSettings.parallelBuild) return 1;
    return buildSettings.threads > 0 ? buildSettings.threads : getNumProcessors();
  }
  void nearest(int slot, IrradianceQuery& q, KDFilter* filter, const float* box, int metricMode);
  template <class Ids>
  void boxWalk(IrradianceQuery& q, const Ids& ids);
  // One loop per metric and way of keeping to an id, so that neither is asked per node.
  template <class Ids>
  void splitWalk(IrradianceQuery& q, const Ids& ids) {
    if (q.metricMode == 2)
      splitWalkWith<true>(q, ids);
    else
      splitWalkWith<false>(q, ids);
  }
  template <bool kScaled, class Ids>
  void splitWalkWith(IrradianceQuery& q, const Ids& ids);
  // Whether the node's subtree can hold no candidate of the k-nearest search (its id aside).
  bool pruned(const IrradianceQuery& q, const KDNode* node, bool boxInverted) const;
  void quadrantScan(IrradianceQuery& q, QuadrantState& st, Leaf* leaf);
  // One function for each way of keeping to an id: inlined side by side, the three walks made
  // the plain one a tenth slower.
  template <class Ids>
  [[gnu::noinline]] void quadrantWalk(IrradianceQuery& q, QuadrantState& st, KDNode* node, const Ids& ids);
  // The render-id test of a search with this filter.
  kd::IdTest idTest(KDFilter* filter) {
    kd::IdTest t;
    if constexpr (kHasIds) {
      int id = 0;
      if (filter && filter->requiredId(id)) t = idTestFor(id);
    }
    return t;
  }
  // Depth first below start (the root, when ids follows paths): a node is walked when ids and
  // enter(node) let it, leftFirst(node) says which child goes first; every leaf reached goes to
  // scan.
  template <class Ids, class Scan, class Enter, class LeftFirst>
  [[gnu::noinline]] void walk(KDNode* start, const Ids& ids, Scan scan, Enter enter, LeftFirst leftFirst);
};

// ---- building ----

template <class T>
void KDTree<T>::buildTree(T** a, int count, void** slot, int* kind, int median, int boundType, int depth,
                          const float bounds[6]) {
  // The paths of the samples of a subtree built in place are not known.
  if constexpr (kHasIds)
    if (count > 0 && idsKept.load(std::memory_order_relaxed) && pathsKept) dropPaths();
  buildAt(a, count, slot, kind, median, boundType, depth, bounds);
}

template <class T>
void KDTree<T>::buildAt(T** a, int count, void** slot, int* kind, int median, int boundType, int depth,
                        const float bounds[6]) {
  if (count < 1) return;
  if (count < buildSettings.largeBuild) {
    buildPointers(a, count, slot, kind, median, boundType, depth, bounds);
    if constexpr (kHasIds)
      if (idsKept.load(std::memory_order_relaxed)) summarizeIds(*slot, kind ? *kind : kd::kNodeKind);
    return;
  }
  std::unique_ptr<T*[]> samples(new T*[static_cast<std::size_t>(count)]);
  std::unique_ptr<kd::BuildEntry[]> e(new kd::BuildEntry[static_cast<std::size_t>(count)]);
  for (int i = 0; i < count; ++i) {
    samples[i] = a[i];
    const float* p = kd::position(a[i]);
    e[i] = {{p[0], p[1], p[2]}, static_cast<std::uint32_t>(i)};
  }
  kd::BuildWorkers workers(buildThreads(count));
  buildEntries(e.get(), kd::SampleIndex<T, kBlockSize>(samples.get()), count, slot, kind, median, boundType, depth,
               bounds, workers);
  for (int i = 0; i < count; ++i) a[i] = samples[e[i].id];
  if constexpr (kHasIds)
    if (idsKept.load(std::memory_order_relaxed)) summarizeIds(*slot, kind ? *kind : kd::kNodeKind);
}

// Records are made depth first, left before right: a node or leaf when its task is taken, its
// children go on the stack right below left.
template <class T>
void KDTree<T>::buildPointers(T** a, int count, void** slot, int* kind, int median, int boundType, int depth,
                              const float bounds[6]) {
  struct Task {
    T** a;
    int count;
    void** slot;
    int* kind;       // the caller's kind slot, or null for a child
    KDNode* parent;  // a child's node, whose flag bit records the kind
    std::uint32_t leafBit;
    int depth;
    float bounds[6];
  };
  std::vector<Task> stack;
  Task first{a, count, slot, kind, nullptr, 0, depth, {}};
  std::copy(bounds, bounds + 6, first.bounds);
  stack.push_back(first);
  const kd::PointerAccess<T> access;
  while (!stack.empty()) {
    const Task t = stack.back();
    stack.pop_back();
    this->depth = std::max(this->depth, t.depth);
    auto setKind = [&](int k) {
      if (t.kind) *t.kind = k;
      if (t.parent) {
        if (k == kd::kLeafKind)
          t.parent->flags |= t.leafBit;
        else
          t.parent->flags &= ~t.leafBit;
      }
    };
    if (t.count <= 8) {
      Leaf* leaf = newLeaf();
      leaf->count = t.count;
      float b[6];
      kd::emptyExtent(b);
      for (int i = 0; i < t.count; ++i) {
        const float* p = kd::position(t.a[i]);
        leaf->samples[i] = t.a[i];
        std::copy(p, p + 3, leaf->positions[i]);
        kd::growBounds(b, p[0], p[1], p[2]);
      }
      std::copy(b, b + 3, leaf->boxMin);
      std::copy(b + 3, b + 6, leaf->boxMax);
      *t.slot = leaf;
      setKind(kd::kLeafKind);
      continue;
    }
    KDNode* node = newNode();
    node->left = node->right = nullptr;
    *t.slot = node;
    setKind(kd::kNodeKind);
    Task left{t.a, 0, &node->left, nullptr, node, kd::kLeftLeaf, t.depth + 1, {}};
    Task right{t.a, 0, &node->right, nullptr, node, kd::kRightLeaf, t.depth + 1, {}};
    const int n = kd::splitNode(t.a, t.count, t.bounds, median, boundType, access, *node, left.bounds, right.bounds);
    left.count = n;
    right.a = t.a + n;
    right.count = t.count - n;
    stack.push_back(right);
    stack.push_back(left);
  }
}

template <class T>
void KDTree<T>::buildEntries(kd::BuildEntry* e, const kd::SampleIndex<T, kBlockSize>& samples, int count,
                             void** slot, int* kind, int median, int boundType, int depth, const float bounds[6],
                             kd::BuildWorkers& workers) {
  const int threads = workers.threads();
  int grain = buildSettings.grain;
  if (grain <= 0) grain = threads > 1 ? std::max(2048, count / (threads * 16)) : count;
  kd::PieceBuild<T, kBlockSize> build(e, samples, median, boundType, grain);
  build.build(workers, count, depth, bounds);
  int nodeTotal, leafTotal, maxDepth;
  build.place(nodeTotal, leafTotal, maxDepth);
  const kd::SlotTable<KDNode, kBlockSize> nodeAt(nodes, nodeTotal);
  const kd::SlotTable<Leaf, kBlockSize> leafAt(leaves, leafTotal);
  using Piece = typename kd::PieceBuild<T, kBlockSize>::Piece;

  auto writeLeaf = [&](Leaf* leaf, int start, int n) {
    leaf->count = n;
    float b[6];
    kd::emptyExtent(b);
    for (int i = 0; i < n; ++i) {
      const kd::BuildEntry& x = e[start + i];
      leaf->samples[i] = samples[x.id];
      std::copy(x.p, x.p + 3, leaf->positions[i]);
      kd::growBounds(b, x.p[0], x.p[1], x.p[2]);
    }
    std::copy(b, b + 3, leaf->boxMin);
    std::copy(b + 3, b + 6, leaf->boxMax);
  };
  // A piece's first record: its node (a piece made a node, or a subtree's first) or its leaf.
  auto head = [&](const Piece& p) -> void* {
    return p.kind == kd::PieceBuild<T, kBlockSize>::kPieceLeaf ? static_cast<void*>(leafAt[p.leafBase])
                                                    : static_cast<void*>(nodeAt[p.nodeBase]);
  };
  auto& pieces = build.pieces;
  workers.forEach(static_cast<int>(pieces.size()), [&](int index) {
    const Piece& p = pieces[static_cast<std::size_t>(index)];
    if (p.kind == kd::PieceBuild<T, kBlockSize>::kPieceLeaf) {
      writeLeaf(leafAt[p.leafBase], p.start, p.count);
    } else if (p.kind == kd::PieceBuild<T, kBlockSize>::kPieceNode) {
      KDNode* node = nodeAt[p.nodeBase];
      *node = p.node;
      for (int side = 0; side < 2; ++side) {
        const Piece& c = pieces[static_cast<std::size_t>(p.child[side])];
        (side ? node->right : node->left) = head(c);
        if (c.kind == kd::PieceBuild<T, kBlockSize>::kPieceLeaf) node->flags |= side ? kd::kRightLeaf : kd::kLeftLeaf;
      }
    } else {
      for (std::size_t i = 0; i < p.nodes.size(); ++i) {
        const auto& local = p.nodes[i];
        KDNode* node = nodeAt[p.nodeBase + static_cast<std::int64_t>(i)];
        *node = local.node;
        for (int side = 0; side < 2; ++side) {
          const bool leaf = local.node.flags & (side ? kd::kRightLeaf : kd::kLeftLeaf);
          (side ? node->right : node->left) = leaf ? static_cast<void*>(leafAt[p.leafBase + local.child[side]])
                                                   : static_cast<void*>(nodeAt[p.nodeBase + local.child[side]]);
        }
      }
      for (std::size_t i = 0; i < p.leaves.size(); ++i)
        writeLeaf(leafAt[p.leafBase + static_cast<std::int64_t>(i)], p.leaves[i].start, p.leaves[i].count);
    }
  });
  this->depth = std::max(this->depth, maxDepth);
  *slot = head(pieces[0]);
  if (kind) *kind = pieces[0].kind == kd::PieceBuild<T, kBlockSize>::kPieceLeaf ? kd::kLeafKind : kd::kNodeKind;
}

template <class T>
void KDTree<T>::insertIntoTree(void** slot, int* kind, T* sample, int d, int boundType) {
  const float* p = kd::position(sample);
  KDNode* parent = nullptr;
  std::uint32_t bit = 0;
  int childKind = kind ? *kind : 0;
  int* kindSlot = kind;
  [[maybe_unused]] const bool keptIds = idsKept.load(std::memory_order_relaxed);
  // The path of the slot, while the samples' paths are kept: from the root only.
  [[maybe_unused]] bool paths = false;
  [[maybe_unused]] std::uint64_t path = 0;
  [[maybe_unused]] int pathDepth = 0;
  [[maybe_unused]] const std::uint32_t sampleBit = kHasIds && keptIds ? idBits.bit(kd::sampleId(*sample)) : 0;
  const bool fromRoot = slot == &root;
  if (fromRoot) descent.clear();
  if constexpr (kHasIds) {
    if (keptIds && pathsKept) {
      paths = slot == &root;
      if (!paths) dropPaths();
    }
  }
  // The index follows the tree, or is given up (the searches then keep to the summaries).
  [[maybe_unused]] auto index = [&](auto change) {
    if constexpr (kHasIds) {
      if (!paths) return;
      bool ok;
      try {
        ok = change();
      } catch (const std::bad_alloc&) {
        ok = false;
      }
      if (!ok) {
        dropPaths();
        paths = false;
      }
    }
  };
  for (;;) {
    depth = std::max(depth, d);
    if (fromRoot) descent.push_back({slot, parent, bit, path, pathDepth, d});
    if (!*slot) {
      Leaf* leaf = newLeaf();
      leaf->count = 1;
      leaf->samples[0] = sample;
      std::copy(p, p + 3, leaf->positions[0]);
      std::copy(p, p + 3, leaf->boxMin);
      std::copy(p, p + 3, leaf->boxMax);
      *slot = leaf;
      childKind = kd::kLeafKind;
      index([&] { return addPaths(leaf, kd::kLeafKind, path, pathDepth); });
      break;
    }
    if (childKind == kd::kLeafKind) {
      Leaf* leaf = static_cast<Leaf*>(*slot);
      if (leaf->count < 8) {
        int i = leaf->count++;
        leaf->samples[i] = sample;
        std::copy(p, p + 3, leaf->positions[i]);
        for (int ax = 0; ax < 3; ++ax) {
          if (p[ax] < leaf->boxMin[ax]) leaf->boxMin[ax] = p[ax];
          if (p[ax] > leaf->boxMax[ax]) leaf->boxMax[ax] = p[ax];
        }
        index([&] { return idIndex.add(kd::sampleId(*sample), path); });
        break;
      }
      T* all[9];
      std::copy(leaf->samples, leaf->samples + 8, all);
      all[8] = sample;
      float b[6];
      kd::emptyExtent(b);
      for (T* s : all) {
        const float* q = kd::position(s);
        kd::growBounds(b, q[0], q[1], q[2]);
      }
      int built = kd::kNodeKind;
      try {
        buildAt(all, 9, slot, &built, 0, boundType, d + 1, b);
      } catch (...) {
        if constexpr (kHasIds)
          if (paths) dropPaths();
        throw;
      }
      childKind = built;
      index([&] {
        bool ok = true;
        // The build reordered them: the old leaf's are those other than the new sample.
        for (T* x : all)
          if (x != sample) ok = idIndex.remove(kd::sampleId(*x), path) && ok;
        return ok && addPaths(*slot, built, path, pathDepth);
      });
      break;
    }
    KDNode* node = static_cast<KDNode*>(*slot);
    if constexpr (kHasIds)
      if (keptIds) kd::addId(*node, kd::sampleId(*sample), sampleBit);
    float r = boundType != 0 ? std::sqrt(kd::size(sample)) : 0.0f;
    for (int ax = 0; ax < 3; ++ax) {
      float lo = boundType != 0 ? p[ax] - r : p[ax];
      float hi = boundType != 0 ? p[ax] + r : p[ax];
      if (lo < node->boxMin[ax]) node->boxMin[ax] = lo;
      if (hi > node->boxMax[ax]) node->boxMax[ax] = hi;
    }
    const int axis = node->flags & 3;
    bool left = node->split > p[axis];
    if ((node->flags & kd::kHalved) && node->split == p[axis]) {
      // Both sides hold this coordinate: taking them in turn keeps a growing cluster balanced.
      node->flags ^= kd::kTieTurn;
      left = node->flags & kd::kTieTurn;
    }
    if (left) {
      slot = &node->left;
      bit = kd::kLeftLeaf;
    } else {
      slot = &node->right;
      bit = kd::kRightLeaf;
    }
    if constexpr (kHasIds) {
      if (paths && pathDepth >= kd::IdPaths::kMaxDepth) {
        dropPaths();
        paths = false;
      }
      if (paths) {
        if (!left) path |= kd::pathBit(pathDepth);
        ++pathDepth;
      }
    }
    childKind = (node->flags & bit) ? kd::kLeafKind : kd::kNodeKind;
    parent = node;
    kindSlot = nullptr;
    ++d;
  }
  if (kindSlot) *kindSlot = childKind;
  if (parent) {
    if (childKind == kd::kLeafKind)
      parent->flags |= bit;
    else
      parent->flags &= ~bit;
  }
  // A split leaf became a node over two leaves.
  const int height = childKind == kd::kLeafKind ? d : d + 1;
  if (fromRoot && height > kd::kBalancedDepth) rebalance(height, boundType);
}

template <class T>
void KDTree<T>::rebalance(int height, int boundType) {
  if (!kd::tooDeep(height - 1, static_cast<double>(count()))) return;
  // Up from the new leaf: the lowest subtree too deep for its size. The root is one, its samples
  // being at most the store's.
  int at = static_cast<int>(descent.size()) - 1;
  const auto kindOf = [&](int k) {
    const kd::Descent& e = descent[static_cast<std::size_t>(k)];
    if (!e.parent) return rootKind;
    return (e.parent->flags & e.bit) ? kd::kLeafKind : kd::kNodeKind;
  };
  double size = countSamples(*descent[static_cast<std::size_t>(at)].slot, kindOf(at));
  while (at > 0 && !kd::tooDeep(height - descent[static_cast<std::size_t>(at)].depth, size)) {
    const kd::Descent& child = descent[static_cast<std::size_t>(at)];
    KDNode* node = child.parent;
    const bool left = child.slot == &node->left;
    size += countSamples(left ? node->right : node->left,
                         (node->flags & (left ? kd::kRightLeaf : kd::kLeftLeaf)) ? kd::kLeafKind : kd::kNodeKind);
    --at;
  }
  const kd::Descent& top = descent[static_cast<std::size_t>(at)];
  const int oldKind = kindOf(at);
  if (oldKind == kd::kLeafKind || !*top.slot) return;
  std::vector<T*> all;
  all.reserve(static_cast<std::size_t>(size));
  collectSamples(*top.slot, oldKind, all);
  float b[6];
  kd::emptyExtent(b);
  for (T* x : all) {
    const float* q = kd::position(x);
    kd::growBounds(b, q[0], q[1], q[2]);
  }
  [[maybe_unused]] bool paths = false;
  if constexpr (kHasIds) {
    paths = idsKept.load(std::memory_order_relaxed) && pathsKept;
    if (paths && !removePaths(*top.slot, oldKind, top.path, top.pathDepth)) {
      dropPaths();
      paths = false;
    }
  }
  int built = kd::kNodeKind;
  try {
    // The median split: balanced whatever the spread of the coordinates.
    buildAt(all.data(), static_cast<int>(all.size()), top.slot, &built, 1, boundType, top.depth, b);
  } catch (...) {
    if constexpr (kHasIds)
      if (paths) dropPaths();
    throw;
  }
  if (top.parent) {
    if (built == kd::kLeafKind)
      top.parent->flags |= top.bit;
    else
      top.parent->flags &= ~top.bit;
  } else {
    rootKind = built;
  }
  if constexpr (kHasIds) {
    if (paths) {
      bool ok;
      try {
        ok = addPaths(*top.slot, built, top.path, top.pathDepth);
      } catch (const std::bad_alloc&) {
        ok = false;
      }
      if (!ok) dropPaths();
    }
  }
}

template <class T>
template <class OnLeaf>
inline void KDTree<T>::forEachLeaf(void* subtree, int kind, OnLeaf&& onLeaf) {
  std::vector<std::pair<void*, int>> stack{{subtree, kind}};
  while (!stack.empty()) {
    const auto [node, k] = stack.back();
    stack.pop_back();
    if (!node) continue;
    if (k == kd::kLeafKind) {
      onLeaf(static_cast<const Leaf*>(node));
      continue;
    }
    const KDNode* x = static_cast<const KDNode*>(node);
    stack.push_back({x->right, (x->flags & kd::kRightLeaf) ? kd::kLeafKind : kd::kNodeKind});
    stack.push_back({x->left, (x->flags & kd::kLeftLeaf) ? kd::kLeafKind : kd::kNodeKind});
  }
}

template <class T>
int KDTree<T>::countSamples(void* subtree, int kind) {
  int n = 0;
  forEachLeaf(subtree, kind, [&](const Leaf* leaf) { n += leaf->count; });
  return n;
}

template <class T>
void KDTree<T>::collectSamples(void* subtree, int kind, std::vector<T*>& all) {
  forEachLeaf(subtree, kind,
              [&](const Leaf* leaf) { all.insert(all.end(), leaf->samples, leaf->samples + leaf->count); });
}

template <class T>
void KDTree<T>::rebuildAll(int median, int boundType, kd::BuildWorkers& workers) {
  idsChanged();
  resetPools();
  depth = 0;
  rootKind = kd::kNodeKind;
  root = nullptr;
  const int n = samples.count();
  if (n < buildSettings.largeBuild) {
    std::vector<T*> all;
    all.reserve(static_cast<std::size_t>(n));
    float b[6];
    kd::emptyExtent(b);
    for (auto* blk = samples.firstBlock; blk; blk = blk->next)
      for (int i = 0; i < blk->used; ++i) {
        T* s = &blk->elements[i];
        const float* p = kd::position(s);
        kd::growBounds(b, p[0], p[1], p[2]);
        all.push_back(s);
      }
    buildPointers(all.data(), static_cast<int>(all.size()), &root, &rootKind, median, boundType, 1, b);
    return;
  }
  // The entries of each store block, with the block's bounds; the bounds of the blocks taken in
  // store order grow as one pass over the samples would. Entry ids are store places.
  std::vector<typename Sequence<T>::Block*> blocks;
  std::vector<T*> elements;
  std::vector<int> first{0};
  bool full = true;  // the samples fill blocks of kBlockSize, all but the last used one wholly
  bool gap = false;
  for (auto* blk = samples.firstBlock; blk; blk = blk->next) {
    if (blk->used > 0 && (gap || blk->capacity != kBlockSize)) full = false;
    if (blk->used < kBlockSize) gap = true;
    blocks.push_back(blk);
    elements.push_back(blk->elements);
    first.push_back(first.back() + blk->used);
  }
  std::unique_ptr<T*[]> pointers(full ? nullptr : new T*[static_cast<std::size_t>(n)]);
  std::unique_ptr<kd::BuildEntry[]> e(new kd::BuildEntry[static_cast<std::size_t>(n)]);
  std::vector<float> blockBounds(blocks.size() * 6);
  workers.forEach(static_cast<int>(blocks.size()), [&](int k) {
    float* b = &blockBounds[static_cast<std::size_t>(k) * 6];
    kd::emptyExtent(b);
    auto* blk = blocks[static_cast<std::size_t>(k)];
    for (int i = 0, at = first[static_cast<std::size_t>(k)]; i < blk->used; ++i, ++at) {
      T* s = &blk->elements[i];
      const float* p = kd::position(s);
      if (pointers) pointers[at] = s;
      e[at] = {{p[0], p[1], p[2]}, static_cast<std::uint32_t>(at)};
      kd::growBounds(b, p[0], p[1], p[2]);
    }
  });
  float b[6];
  kd::emptyExtent(b);
  for (std::size_t k = 0; k < blocks.size(); ++k)
    for (int a = 0; a < 3; ++a) {
      const float lo = blockBounds[k * 6 + a], hi = blockBounds[k * 6 + 3 + a];
      if (lo < b[a]) b[a] = lo;
      if (hi > b[3 + a]) b[3 + a] = hi;
    }
  const kd::SampleIndex<T, kBlockSize> index =
      pointers ? kd::SampleIndex<T, kBlockSize>(pointers.get()) : kd::SampleIndex<T, kBlockSize>(std::move(elements));
  buildEntries(e.get(), index, n, &root, &rootKind, median, boundType, 1, b, workers);
}

template <class T>
void KDTree<T>::rebuildTree(int median, int boundType, int reorder) {
  const int n = count();
  if (n < 2) return;
  kd::BuildWorkers workers(buildThreads(n));
  rebuildAll(median, boundType, workers);
  if (reorder == 1) reorderSamples(workers);
}

template <class T>
void KDTree<T>::reorderSamples() {
  kd::BuildWorkers workers(buildThreads(count()));
  reorderSamples(workers);
}

template <class T>
void KDTree<T>::reorderSamples(kd::BuildWorkers& workers) {
  // The leaves in pool order, in runs of up to kRun, and the store place of each run's first sample.
  constexpr int kRun = 2000;
  struct Run {
    Leaf* leaves;
    int count;
    std::int64_t first;
  };
  std::vector<Run> runs;
  for (auto* blk = leaves.firstBlock; blk; blk = blk->next)
    for (int i = 0; i < blk->used; i += kRun) runs.push_back({blk->elements + i, std::min(kRun, blk->used - i), 0});
  workers.forEach(static_cast<int>(runs.size()), [&](int r) {
    Run& run = runs[static_cast<std::size_t>(r)];
    std::int64_t slots = 0;
    for (int i = 0; i < run.count; ++i) slots += run.leaves[i].count;
    run.first = slots;
  });
  std::int64_t slots = 0;
  for (Run& run : runs) {
    const std::int64_t n = run.first;
    run.first = slots;
    slots += n;
  }
  const int n = count();
  // Leaves left over from insertions would place samples twice.
  if (slots != n) return;
  // The samples go to fresh blocks in leaf order; the old blocks are freed once the leaves point
  // at their copies.
  Sequence<T> fresh(kBlockSize);
  const kd::SlotTable<T, kBlockSize> at(fresh, n);
  workers.forEach(static_cast<int>(runs.size()), [&](int r) {
    const Run& run = runs[static_cast<std::size_t>(r)];
    std::int64_t next = run.first;
    for (int i = 0; i < run.count; ++i) {
      Leaf& leaf = run.leaves[i];
      for (int j = 0; j < leaf.count; ++j) {
        T* copy = at[next++];
        *copy = *leaf.samples[j];
        leaf.samples[j] = copy;
      }
    }
  });
  {
    CriticalSectionLock guard(&samples.lock);
    std::swap(samples.firstBlock, fresh.firstBlock);
    std::swap(samples.currentBlock, fresh.currentBlock);
    std::swap(samples.cursorBlock, fresh.cursorBlock);
    std::swap(samples.cursorIndex, fresh.cursorIndex);
    std::swap(samples.elementCount, fresh.elementCount);
    std::swap(samples.memory, fresh.memory);
  }
  fresh.freeMem();
}

template <class T>
T* KDTree<T>::insertSample(int slot, T* sample, int boundType, int copy) {
  if (lockFlag) lock.beginWrite(slot);
  if (copy == 1) {
    T* fresh;
    {
      CriticalSectionLock guard(&samples.lock);
      fresh = samples.newElement();
    }
    *fresh = *sample;
    sample = fresh;
  }
  depth = std::max(depth, 1);
  insertIntoTree(&root, &rootKind, sample, 1, boundType);
  const int n = count();
  if (rebuildThreshold > 0 && n % rebuildThreshold == 1) {
    if (n > 1) {
      kd::BuildWorkers here(1);
      rebuildAll(0, 0, here);
    }
    if (rebuildThreshold <= (1 << 29)) rebuildThreshold *= 2;
  }
  if (lockFlag) lock.endWrite(slot);
  return sample;
}

// ---- k-nearest searches ----

template <class T>
void KDTree<T>::scanLeaf(IrradianceQuery& q, Leaf* leaf) {
  // The records the scan reads (every one for the scaled metric's s, else those within the
  // radius, for the filter) are asked for first, so that their misses overlap; the radius only
  // shrinks during the scan.
  if (q.metricMode == 2)
    for (int i = 0; i < leaf->count; ++i) kd::prefetchSample(leaf->samples[i]);
  else if (q.filter)
    for (int i = 0; i < leaf->count; ++i) {
      const float* p = leaf->positions[i];
      float dx = p[0] - q.position[0], dy = p[1] - q.position[1], dz = p[2] - q.position[2];
      if (dx * dx + dy * dy + dz * dz < q.radiusSq) kd::prefetchSample(leaf->samples[i]);
    }
  for (int i = 0; i < leaf->count; ++i) {
    const float* p = leaf->positions[i];
    float dx = p[0] - q.position[0], dy = p[1] - q.position[1], dz = p[2] - q.position[2];
    float d = dx * dx + dy * dy + dz * dz;
    T* s = leaf->samples[i];
    if (q.metricMode == 2) d = d / kd::size(s);
    if (!(d < q.radiusSq)) continue;
    if (q.filter && !q.filter->accept(s)) continue;
    kd::heapAdd(q.candidates, q.count, q.k, q.radiusSq, s, d);
  }
}

// Inlined into every walk, whatever the walk's other code.
template <class T>
[[gnu::always_inline]] inline bool KDTree<T>::pruned(const IrradianceQuery& q, const KDNode* node,
                                                     bool boxInverted) const {
  if (boxInverted || !kd::overlaps(node->boxMin, node->boxMax, q.box)) return true;
  const float d = kd::boxDistSq(node->boxMin, node->boxMax, q.position);
  if (q.metricMode == 2) return d * node->invSizeBound > q.radiusSq;
  // No sample of a box at the radius or beyond lies strictly within it.
  return d >= q.radiusSq;
}

template <class T>
void KDTree<T>::nearest(int slot, IrradianceQuery& q, KDFilter* filter, const float* box, int metricMode) {
  q.count = 0;
  q.metricMode = metricMode;
  q.filter = filter;
  static const float unbounded[6] = {-kd::kUnbounded, -kd::kUnbounded, -kd::kUnbounded,
                                     kd::kUnbounded,  kd::kUnbounded,  kd::kUnbounded};
  std::copy(box ? box : unbounded, (box ? box : unbounded) + 6, q.box);
  if (q.k <= 0 || !q.candidates) return;
  if (lockFlag) lock.beginRead(slot);
  if (root) {
    const kd::IdTest ids = idTest(filter);
    const bool whole = std::equal(q.box, q.box + 6, unbounded);
    if (rootKind == kd::kLeafKind)
      scanLeaf(q, static_cast<Leaf*>(root));
    else if (!ids.none)  // with none there is nothing to find
      kd::withIds(ids, [&](const auto& way) { whole ? splitWalk(q, way) : boxWalk(q, way); });
  }
  if (lockFlag) lock.endRead(slot);
  if (q.count > 0) q.radiusSq = q.candidates[0].distSq;
}

template <class T>
template <class Ids>
void KDTree<T>::boxWalk(IrradianceQuery& q, const Ids& ids) {
  const bool inv = kd::inverted(q.box);
  nearFirstWalk(
      ids, [&](const KDNode* node) { return pruned(q, node, inv); },
      [&](const KDNode* node) { return q.position[node->flags & 3] > node->split; },
      [&](Leaf* leaf) { scanLeaf(q, leaf); }, [] { return false; });
}

template <class T>
template <class Ids, class Skip, class NearRight, class Scan, class Stop>
void KDTree<T>::nearFirstWalk(const Ids& ids, Skip skip, NearRight nearRight, Scan scan, Stop stop) {
  using Span = typename Ids::Span;
  struct Entry {
    KDNode* node;
    [[no_unique_address]] Span span;
  };
  SearchStack<Entry> stack(depth + 5);
  Entry cur{static_cast<KDNode*>(root), ids.root()};
  for (;;) {
    KDNode* node = cur.node;
    if (ids.mayHold(node) && !skip(node)) {
      const bool right = nearRight(node);
      void* nearChild = right ? node->right : node->left;
      void* farChild = right ? node->left : node->right;
      const bool nearLeaf = node->flags & (right ? kd::kRightLeaf : kd::kLeftLeaf);
      const bool farLeaf = node->flags & (right ? kd::kLeftLeaf : kd::kRightLeaf);
      Span leftSpan, rightSpan;
      ids.split(cur.span, leftSpan, rightSpan);
      const Span& nearSpan = right ? rightSpan : leftSpan;
      const Span& farSpan = right ? leftSpan : rightSpan;
      if (Ids::holds(farSpan)) {
        if (farLeaf)
          scan(static_cast<Leaf*>(farChild));
        else if (farChild)
          stack.push({static_cast<KDNode*>(farChild), farSpan});
      }
      if (Ids::holds(nearSpan)) {
        if (!nearLeaf && nearChild) {
          cur = {static_cast<KDNode*>(nearChild), nearSpan};
          continue;
        }
        if (nearLeaf) scan(static_cast<Leaf*>(nearChild));
      }
    }
    if (stop()) break;
    if (!stack.pop(cur)) break;
  }
}

template <class T>
template <bool kScaled, class Ids>
void KDTree<T>::splitWalkWith(IrradianceQuery& q, const Ids& ids) {
  using Span = typename Ids::Span;
  using Entry = kd::WalkEntry<Span>;
  const float rootBound = kScaled ? static_cast<KDNode*>(root)->invSizeBound : 1.0f;
  SearchStack<Entry> stack(depth + 5);
  Entry cur{root, kd::kNodeKind, 0.0f, ids.root()};
  for (;;) {
    const bool isLeaf = cur.kind == kd::kLeafKind;
    const bool bounded = q.radiusSq < 5e17f;
    // Plain distances are never below either bound, so a bound at the radius excludes as one
    // beyond it does. The entry's own bound first: it needs no load of the node.
    bool skip = bounded && (kScaled ? cur.bound > q.radiusSq : cur.bound >= q.radiusSq);
    if (!skip && !isLeaf) skip = !ids.mayHold(static_cast<KDNode*>(cur.node));
    if (!skip && bounded) {
      const float* mn = isLeaf ? static_cast<Leaf*>(cur.node)->boxMin : static_cast<KDNode*>(cur.node)->boxMin;
      const float* mx = isLeaf ? static_cast<Leaf*>(cur.node)->boxMax : static_cast<KDNode*>(cur.node)->boxMax;
      const float box = kd::boxDistSq(mn, mx, q.position) * rootBound;
      skip = kScaled ? box > q.radiusSq : box >= q.radiusSq;
    }
    if (!skip) {
      if (!isLeaf) {
        KDNode* node = static_cast<KDNode*>(cur.node);
        const int axis = node->flags & 3;
        const float t = q.position[axis] - node->split;
        const bool farLeft = t >= 0.0f;
        const float tt = t * t;
        Span left, right;
        ids.split(cur.span, left, right);
        if (Ids::holds(farLeft ? left : right))
          stack.push({farLeft ? node->left : node->right,
                      (node->flags & (farLeft ? kd::kLeftLeaf : kd::kRightLeaf)) ? kd::kLeafKind : kd::kNodeKind,
                      kScaled ? tt * node->invSizeBound : tt, farLeft ? left : right});
        if (Ids::holds(farLeft ? right : left)) {
          cur = {farLeft ? node->right : node->left,
                 (node->flags & (farLeft ? kd::kRightLeaf : kd::kLeftLeaf)) ? kd::kLeafKind : kd::kNodeKind, 0.0f,
                 farLeft ? right : left};
          continue;
        }
      } else {
        scanLeaf(q, static_cast<Leaf*>(cur.node));
      }
    }
    if (!stack.pop(cur)) break;
  }
}

template <class T>
template <class Ids, class Scan, class Enter, class LeftFirst>
void KDTree<T>::walk(KDNode* start, const Ids& ids, Scan scan, Enter enter, LeftFirst leftFirst) {
  using Span = typename Ids::Span;
  using Entry = kd::WalkEntry<Span>;
  SearchStack<Entry> stack(depth + 5);
  Entry cur{start, kd::kNodeKind, 0.0f, ids.root()};
  for (;;) {
    if (cur.kind == kd::kLeafKind) {
      scan(static_cast<Leaf*>(cur.node));
    } else {
      KDNode* node = static_cast<KDNode*>(cur.node);
      if (ids.mayHold(node) && enter(node)) {
        const bool left = leftFirst(node);
        const int leftKind = (node->flags & kd::kLeftLeaf) ? kd::kLeafKind : kd::kNodeKind;
        const int rightKind = (node->flags & kd::kRightLeaf) ? kd::kLeafKind : kd::kNodeKind;
        Span leftSpan, rightSpan;
        ids.split(cur.span, leftSpan, rightSpan);
        if (Ids::holds(left ? rightSpan : leftSpan))
          stack.push({left ? node->right : node->left, left ? rightKind : leftKind, 0.0f, left ? rightSpan : leftSpan});
        if (Ids::holds(left ? leftSpan : rightSpan)) {
          cur = {left ? node->left : node->right, left ? leftKind : rightKind, 0.0f, left ? leftSpan : rightSpan};
          continue;
        }
      }
    }
    if (!stack.pop(cur)) break;
  }
}

template <class T>
void KDTree<T>::nearestFromNode(IrradianceQuery& q, KDNode* start) {
  if (!start || q.k <= 0 || !q.candidates) return;
  const bool inv = kd::inverted(q.box);
  kd::IdTest ids = idTest(q.filter);
  if (ids.none) return;
  // The paths are those from the root.
  if (start != root) ids.paths = nullptr;
  kd::withIds(ids, [&](const auto& way) {
    walk(
        start, way, [&](Leaf* leaf) { scanLeaf(q, leaf); }, [&](KDNode* node) { return !pruned(q, node, inv); },
        [&](KDNode* node) { return node->split > q.position[node->flags & 3]; });
  });
}

// ---- quadrant and containing-sphere searches ----

template <class T>
void KDTree<T>::quadrantScan(IrradianceQuery& q, QuadrantState& st, Leaf* leaf) {
  for (int i = 0; i < leaf->count; ++i) kd::prefetchSample(leaf->samples[i]);
  for (int i = 0; i < leaf->count; ++i) {
    T* s = leaf->samples[i];
    if (q.filter && !q.filter->accept(s)) continue;
    float v[3];
    const float d = kd::stretched(kd::position(s), q, v);
    const int j = kd::quadrantOf(st.basis, v);
    if (!(d < st.radius[j])) continue;
    float ignored = 0.0f;
    kd::heapAdd(st.pairs[j], st.count[j], st.capacity, ignored, s, d);
    if (st.count[j] == st.capacity) {
      const float r = std::min(st.radius[j], st.pairs[j][0].distSq);
      st.radius[j] = r;
      for (int o = 0; o < 4; ++o)
        if (o != j) st.radius[o] = std::min(st.radius[o], 5.0f * r);
    }
  }
}

template <class T>
template <class Ids>
void KDTree<T>::quadrantWalk(IrradianceQuery& q, QuadrantState& st, KDNode* start, const Ids& ids) {
  auto enter = [&](KDNode* node) {
    // Distances are never negative: with every radius at 0 nothing can enter a heap.
    const float widest = std::max(std::max(st.radius[0], st.radius[1]), std::max(st.radius[2], st.radius[3]));
    if (!(widest > 0.0f)) return false;
    float umin, umax, wmin, wmax;
    kd::boxRange(st.basis.u, node->boxMin, node->boxMax, q.position, umin, umax);
    kd::boxRange(st.basis.w, node->boxMin, node->boxMax, q.position, wmin, wmax);
    const bool reached[4] = {umax > 0 && wmax > 0, umin < 0 && wmax > 0, umax > 0 && wmin < 0,
                             umin < 0 && wmin < 0};
    float r = 0.0f;
    for (int j = 0; j < 4; ++j)
      if (reached[j] && st.radius[j] > r) r = st.radius[j];
    return kd::contains(node->boxMin, node->boxMax, q.position) ||
           !(kd::boxDistSq(node->boxMin, node->boxMax, q.position) > r);
  };
  walk(
      start, ids, [&](Leaf* leaf) { quadrantScan(q, st, leaf); }, enter,
      [&](KDNode* node) { return node->split > q.position[node->flags & 3]; });
}

template <class T>
int KDTree<T>::findNearestQuadrants(int slot, IrradianceQuery& q, KDFilter* filter) {
  q.count = 0;
  q.filter = filter;
  if (q.k <= 0 || !q.candidates) return 0;
  if (q.k % 4 != 0) q.k = (q.k / 4 + 1) * 4;
  QuadrantState st;
  st.capacity = q.k / 4;
  for (int j = 0; j < 4; ++j) {
    st.pairs[j] = q.candidates + j * st.capacity;
    st.count[j] = 0;
    st.radius[j] = q.radiusSq;
  }
  st.basis = kd::quadrantBasis(q.normal);
  if (lockFlag) lock.beginRead(slot);
  if (root) {
    if (rootKind == kd::kLeafKind) {
      quadrantScan(q, st, static_cast<Leaf*>(root));
    } else {
      const kd::IdTest ids = idTest(filter);
      if (!ids.none)
        kd::withIds(ids, [&](const auto& way) { quadrantWalk(q, st, static_cast<KDNode*>(root), way); });
    }
  }
  if (lockFlag) lock.endRead(slot);
  q.radiusSq = std::max(std::max(st.radius[0], st.radius[1]), std::max(st.radius[2], st.radius[3]));
  int total = st.count[0];
  for (int j = 1; j < 4; ++j) {
    std::copy(st.pairs[j], st.pairs[j] + st.count[j], q.candidates + total);
    total += st.count[j];
  }
  q.count = total;
  return total;
}

template <class T>
void KDTree<T>::findContainingInLeaf(Leaf* leaf, IrradianceQuery& q, KDCallback* callback) {
  for (int i = 0; i < leaf->count; ++i) {
    T* s = leaf->samples[i];
    float v[3];
    const float d = kd::stretched(kd::position(s), q, v);
    if (kd::size(s) > d) callback->store(s, d);
  }
}

template <class T>
void KDTree<T>::findContaining(KDNode* start, IrradianceQuery& q, KDCallback* callback) {
  if (!start) return;
  walk(
      start, kd::NoIds(), [&](Leaf* leaf) { findContainingInLeaf(leaf, q, callback); },
      [&](KDNode* node) { return kd::contains(node->boxMin, node->boxMax, q.position); },
      [](KDNode*) { return true; });
}

template <class T>
template <class OnLeaf>
inline bool KDTree<T>::walkPaths(void* subtree, int kind, std::uint64_t path, int at, OnLeaf&& onLeaf) {
  struct Visit {
    void* node;
    int kind;
    std::uint64_t path;
    int depth;
  };
  SearchStack<Visit> stack(depth + 2);
  Visit cur{subtree, kind, path, at};
  for (;;) {
    if (cur.kind == kd::kLeafKind) {
      if (!onLeaf(static_cast<const Leaf*>(cur.node), cur.path, cur.depth)) return false;
    } else if (cur.node) {
      if (cur.depth >= kd::IdPaths::kMaxDepth) return false;
      const KDNode* n = static_cast<const KDNode*>(cur.node);
      // Left before right: the paths come in their order.
      stack.push({n->right, (n->flags & kd::kRightLeaf) ? kd::kLeafKind : kd::kNodeKind,
                  cur.path | kd::pathBit(cur.depth), cur.depth + 1});
      cur = {n->left, (n->flags & kd::kLeftLeaf) ? kd::kLeafKind : kd::kNodeKind, cur.path, cur.depth + 1};
      continue;
    }
    if (!stack.pop(cur)) return true;
  }
}

template <class T>
bool KDTree<T>::addPaths(void* subtree, int kind, std::uint64_t path, int at) {
  if constexpr (kHasIds) {
    return walkPaths(subtree, kind, path, at, [&](const Leaf* leaf, std::uint64_t leafPath, int leafDepth) {
      if (leafDepth > kd::IdPaths::kMaxDepth) return false;
      std::int32_t ids[8];
      for (int i = 0; i < leaf->count; ++i) {
        ids[i] = kd::sampleId(*leaf->samples[i]);
        idIndex.prefetch(ids[i]);
      }
      for (int i = 0; i < leaf->count; ++i)
        if (!idIndex.add(ids[i], leafPath)) return false;
      return true;
    });
  } else {
    (void)subtree;
    (void)kind;
    (void)path;
    (void)at;
    return true;
  }
}

template <class T>
bool KDTree<T>::removePaths(void* subtree, int kind, std::uint64_t path, int at) {
  if constexpr (kHasIds) {
    // Every path is removed, also after one that was not there.
    bool ok = true;
    const bool walked = walkPaths(subtree, kind, path, at, [&](const Leaf* leaf, std::uint64_t leafPath, int) {
      for (int i = 0; i < leaf->count; ++i) ok = idIndex.remove(kd::sampleId(*leaf->samples[i]), leafPath) && ok;
      return true;
    });
    return walked && ok;
  } else {
    (void)subtree;
    (void)kind;
    (void)path;
    (void)at;
    return true;
  }
}

template <class T>
void KDTree<T>::summarizeIds(void* subtree, int kind) {
  if constexpr (kHasIds) {
    if (!subtree || kind == kd::kLeafKind) return;
    // Children before their parent.
    struct Visit {
      KDNode* node;
      bool childrenDone;
    };
    std::vector<Visit> stack{{static_cast<KDNode*>(subtree), false}};
    while (!stack.empty()) {
      const Visit v = stack.back();
      stack.pop_back();
      KDNode* n = v.node;
      if (!v.childrenDone) {
        stack.push_back({n, true});
        if (!(n->flags & kd::kLeftLeaf)) stack.push_back({static_cast<KDNode*>(n->left), false});
        if (!(n->flags & kd::kRightLeaf)) stack.push_back({static_cast<KDNode*>(n->right), false});
        continue;
      }
      kd::emptyIds(*n);
      for (int side = 0; side < 2; ++side) {
        void* child = side ? n->right : n->left;
        if (n->flags & (side ? kd::kRightLeaf : kd::kLeftLeaf)) {
          const Leaf* leaf = static_cast<const Leaf*>(child);
          for (int i = 0; i < leaf->count; ++i) {
            const std::int32_t id = kd::sampleId(*leaf->samples[i]);
            kd::addId(*n, id, idBits.bit(id));
          }
        } else {
          const KDNode* c = static_cast<const KDNode*>(child);
          n->idMin = std::min(n->idMin, c->idMin);
          n->idMax = std::max(n->idMax, c->idMax);
          n->idMask |= c->idMask;
        }
      }
    }
  } else {
    (void)subtree;
    (void)kind;
  }
}

// ---- set-up ----

template <class T>
int KDTree<T>::setupThreads(int n, int clearFirst) {
  if (clearFirst) clear();
  const int made = lock.setNumSlots(n);
  lockFlag = (n >= 2 && made == n) ? 1 : 0;
  return made;
}

template <class T>
void KDTree<T>::clear() {
  {
    CriticalSectionLock guard(&samples.lock);
    samples.freeMem();
  }
  {
    CriticalSectionLock guard(&nodes.lock);
    nodes.freeMem();
  }
  {
    CriticalSectionLock guard(&leaves.lock);
    leaves.freeMem();
  }
  root = nullptr;
  rootKind = 0;
  idsChanged();
  rebuildThreshold = 500;
  depth = 1;
}

}  // namespace QUtils
