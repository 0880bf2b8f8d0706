// Where the samples of each id (render id, or a light-cache sample's group) lie in a KD tree, for
// the searches that keep to one id: per id its count of samples in the tree and, while that is
// small, the paths of the leaves that hold them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace QUtils::kd {

// A leaf's path from the root has the side taken at depth d (1: right) in bit 63 - d, and zeros
// below its depth. Sorted paths run through the tree from left to right, and the paths of the
// leaves below one node are a run of them, those of its left child first.
inline std::uint64_t pathBit(int depth) { return std::uint64_t(1) << (63 - depth); }

class IdPaths {
 public:
  // Leaves deeper than this have no path.
  static constexpr int kMaxDepth = 64;
  // An id with more samples keeps only its count.
  static constexpr std::uint32_t kListed = 512;

  struct Ids {
    const std::uint64_t* paths = nullptr;  // one per sample, sorted; null when not listed
    std::uint32_t count = 0;               // 0: no sample of the tree has the id
  };

  Ids find(std::int32_t id) const {
    const Slot* s = lookup(id);
    if (!s || s->count() == 0) return {};
    if (s->state & kUnlisted) return {nullptr, s->count()};
    return {s->count() == 1 ? &s->value : lists_[s->value].data(), s->count()};
  }

  // Asks for the memory an add or find of the id reads first.
  void prefetch(std::int32_t id) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[start(id)]);
  }

  void add(std::int32_t id, std::uint64_t path) {
    Slot& s = make(id);
    const std::uint32_t n = s.count();
    if (s.state & kUnlisted) {
      // counted only
    } else if (n == 0) {
      s.value = path;
    } else if (n == 1) {
      const std::uint64_t one = s.value;
      s.value = takeList();
      std::vector<std::uint64_t>& v = lists_[s.value];
      v.push_back(std::min(one, path));
      v.push_back(std::max(one, path));
    } else if (n + 1 > kListed) {
      dropList(s.value);
      s.state |= kUnlisted;
    } else {
      std::vector<std::uint64_t>& v = lists_[s.value];
      if (path >= v.back())
        v.push_back(path);
      else
        v.insert(std::upper_bound(v.begin(), v.end(), path), path);
    }
    ++s.state;
  }

  // False when the id has no sample at that path.
  bool remove(std::int32_t id, std::uint64_t path) {
    Slot* s = lookup(id);
    if (!s || s->count() == 0) return false;
    if (s->state & kUnlisted) {
      --s->state;
      return true;
    }
    if (s->count() == 1) {
      if (s->value != path) return false;
      --s->state;
      return true;
    }
    std::vector<std::uint64_t>& v = lists_[s->value];
    const auto at = std::lower_bound(v.begin(), v.end(), path);
    if (at == v.end() || *at != path) return false;
    v.erase(at);
    --s->state;
    if (s->count() == 1) {
      const std::uint64_t last = v[0];
      dropList(s->value);
      s->value = last;
    }
    return true;
  }

  // Forgets every id; the room stays for the next paths.
  void reset() {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    used_ = 0;
    freeLists_.clear();
    for (std::uint32_t i = 0; i < lists_.size(); ++i) {
      lists_[i].clear();
      freeLists_.push_back(i);
    }
  }

  // Forgets every id and frees the room.
  void clear() {
    std::vector<Slot>().swap(slots_);
    std::vector<std::vector<std::uint64_t>>().swap(lists_);
    std::vector<std::uint32_t>().swap(freeLists_);
    used_ = 0;
    shift_ = 64;
  }

 private:
  static constexpr std::uint32_t kUsed = 0x80000000u;
  static constexpr std::uint32_t kUnlisted = 0x40000000u;  // more than kListed once
  static constexpr std::uint32_t kCount = 0x3fffffffu;

  struct Slot {
    std::int32_t id = 0;
    std::uint32_t state = 0;  // kUsed, kUnlisted and the count of samples
    // Listed: the one sample's path, or with two or more the index of their list in lists_.
    std::uint64_t value = 0;
    std::uint32_t count() const { return state & kCount; }
  };

  // The slot an id's probe starts at: the top bits of a multiplicative hash.
  std::size_t start(std::int32_t id) const {
    return static_cast<std::size_t>((static_cast<std::uint32_t>(id) * 0x9e3779b97f4a7c15ull) >> shift_);
  }

  const Slot* lookup(std::int32_t id) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = start(id);; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!(s.state & kUsed)) return nullptr;
      if (s.id == id) return &s;
    }
  }
  Slot* lookup(std::int32_t id) { return const_cast<Slot*>(static_cast<const IdPaths*>(this)->lookup(id)); }

  Slot& make(std::int32_t id) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = start(id);; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!(s.state & kUsed)) {
        s = {id, kUsed, 0};
        ++used_;
        return s;
      }
      if (s.id == id) return s;
    }
  }

  void grow() {
    std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots_.size()));
    old.swap(slots_);
    shift_ = 64;
    for (std::size_t n = slots_.size(); n > 1; n /= 2) --shift_;
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (!(s.state & kUsed)) continue;
      std::size_t i = start(s.id);
      while (slots_[i].state & kUsed) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::uint32_t takeList() {
    if (!freeLists_.empty()) {
      const std::uint32_t at = freeLists_.back();
      freeLists_.pop_back();
      return at;
    }
    lists_.emplace_back();
    return static_cast<std::uint32_t>(lists_.size() - 1);
  }
  void dropList(std::uint64_t at) {
    lists_[at].clear();
    freeLists_.push_back(static_cast<std::uint32_t>(at));
  }

  std::vector<Slot> slots_;  // open addressing, a power of two, at most half used
  int shift_ = 64;           // 64 - log2 of the slot count
  std::uint32_t used_ = 0;
  std::vector<std::vector<std::uint64_t>> lists_;
  std::vector<std::uint32_t> freeLists_;
};

// The paths of an id's samples below one node of a walk: [lo, hi) of the id's sorted paths, and
// the node's depth (the root's is 0).
struct IdSpan {
  std::uint32_t lo, hi;
  std::int32_t depth;
};

// The spans of a node's children: the paths with the node's bit clear go left.
inline void splitSpan(const std::uint64_t* paths, const IdSpan& s, IdSpan& left, IdSpan& right) {
  const std::uint64_t bit = pathBit(s.depth);
  std::uint32_t lo = s.lo, hi = s.hi;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (paths[mid] & bit)
      hi = mid;
    else
      lo = mid + 1;
  }
  left = {s.lo, lo, s.depth + 1};
  right = {lo, s.hi, s.depth + 1};
}

}  // namespace QUtils::kd
