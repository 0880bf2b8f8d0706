// Where the samples of each id (render id, or a light-cache sample's group) lie in a KD tree, for
// the searches that keep to one id: per id the count of its samples and the paths of the leaves
// that hold them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace QUtils::kd {

// A leaf's path from the root has the side taken at depth d (1: right) in bit 63 - d, and zeros
// below its depth. Sorted paths run through the tree from left to right, and the paths of the
// leaves below one node are a run of them, those of its left child first.
inline std::uint64_t pathBit(int depth) { return std::uint64_t(1) << (63 - depth); }

// The first place in [lo, hi) of the sorted paths, which share their bits above `bit`, whose path
// has `bit` set; hi when none has.
inline std::uint32_t partitionPaths(const std::uint64_t* paths, std::uint32_t lo, std::uint32_t hi,
                                    std::uint64_t bit) {
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (paths[mid] & bit)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

// The sorted paths of an id with many samples, in runs of at most `run` paths (the caller's, the
// same for every call): an add or a removal moves no more than one run.
class PathRuns {
 public:
  std::uint32_t size() const { return starts_.empty() ? 0 : starts_.back(); }

  // Takes sorted paths.
  void assign(const std::vector<std::uint64_t>& sorted, std::uint32_t run) {
    clear();
    for (std::size_t at = 0; at < sorted.size(); at += run / 2) {
      const std::size_t end = std::min(sorted.size(), at + run / 2);
      runs_.emplace_back(sorted.begin() + static_cast<std::ptrdiff_t>(at),
                         sorted.begin() + static_cast<std::ptrdiff_t>(end));
      starts_.push_back(static_cast<std::uint32_t>(at));
    }
    starts_.push_back(static_cast<std::uint32_t>(sorted.size()));
  }

  void clear() {
    runs_.clear();
    starts_.clear();
  }

  void add(std::uint64_t path, std::uint32_t run) {
    if (runs_.empty()) {
      runs_.push_back({path});
      starts_ = {0, 1};
      return;
    }
    // After every other, as the paths of a whole tree come.
    if (path >= runs_.back().back() && runs_.back().size() < run) {
      runs_.back().push_back(path);
      ++starts_.back();
      return;
    }
    // Into the last run whose first path is at most this one (the first run when none is).
    std::size_t r = static_cast<std::size_t>(
        std::upper_bound(runs_.begin(), runs_.end(), path,
                         [](std::uint64_t p, const std::vector<std::uint64_t>& x) { return p < x.front(); }) -
        runs_.begin());
    if (r > 0) --r;
    std::vector<std::uint64_t>& into = runs_[r];
    if (path >= into.back())
      into.push_back(path);
    else
      into.insert(std::upper_bound(into.begin(), into.end(), path), path);
    for (std::size_t k = r + 1; k < starts_.size(); ++k) ++starts_[k];
    if (into.size() > run) {
      const std::size_t half = into.size() / 2;
      std::vector<std::uint64_t> upper(into.begin() + static_cast<std::ptrdiff_t>(half), into.end());
      into.resize(half);
      runs_.insert(runs_.begin() + static_cast<std::ptrdiff_t>(r + 1), std::move(upper));
      starts_.insert(starts_.begin() + static_cast<std::ptrdiff_t>(r + 1),
                     starts_[r] + static_cast<std::uint32_t>(half));
    }
  }

  // False when the path is not there.
  bool remove(std::uint64_t path) {
    // The first run whose last path is at least this one.
    const std::size_t r = static_cast<std::size_t>(
        std::lower_bound(runs_.begin(), runs_.end(), path,
                         [](const std::vector<std::uint64_t>& run, std::uint64_t p) { return run.back() < p; }) -
        runs_.begin());
    if (r == runs_.size()) return false;
    std::vector<std::uint64_t>& run = runs_[r];
    const auto at = std::lower_bound(run.begin(), run.end(), path);
    if (at == run.end() || *at != path) return false;
    run.erase(at);
    for (std::size_t k = r + 1; k < starts_.size(); ++k) --starts_[k];
    if (run.empty()) {
      runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(r));
      starts_.erase(starts_.begin() + static_cast<std::ptrdiff_t>(r + 1));
    }
    return true;
  }

  // As partitionPaths, over the places of every run.
  std::uint32_t partition(std::uint32_t lo, std::uint32_t hi, std::uint64_t bit) const {
    std::uint32_t midRun;
    return lo >= hi ? lo : partition(lo, hi, static_cast<std::uint32_t>(runOf(lo)), bit, midRun);
  }
  // The same, given the run of place lo (lo < hi); midRun becomes the run of the place found
  // (the run after the last when that is the end).
  std::uint32_t partition(std::uint32_t lo, std::uint32_t hi, std::uint32_t loRun, std::uint64_t bit,
                          std::uint32_t& midRun) const {
    const std::size_t r0 = loRun;
    const std::size_t r1 = hi <= starts_[r0 + 1] ? r0 : runOf(hi - 1);
    // The first run after r0 (up to r1) that starts with the bit set.
    std::size_t a = r0 + 1, b = r1 + 1;
    while (a < b) {
      const std::size_t m = a + (b - a) / 2;
      if (runs_[m].front() & bit)
        b = m;
      else
        a = m + 1;
    }
    // The place is in the run before it, or that run's first.
    const std::size_t r = a - 1;
    const std::uint32_t from = r == r0 ? lo - starts_[r] : 0;
    const std::uint32_t to = r == r1 ? hi - starts_[r] : static_cast<std::uint32_t>(runs_[r].size());
    const std::uint32_t at = partitionPaths(runs_[r].data(), from, to, bit);
    midRun = static_cast<std::uint32_t>(at < runs_[r].size() ? r : r + 1);
    return starts_[r] + at;
  }

 private:
  std::size_t runOf(std::uint32_t place) const {
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end() - 1, place) - starts_.begin()) - 1;
  }

  std::vector<std::vector<std::uint64_t>> runs_;  // each sorted and not empty, in order
  std::vector<std::uint32_t> starts_;             // the paths before each run, then all of them
};

class IdPaths {
 public:
  // Leaves deeper than this have no path.
  static constexpr int kMaxDepth = 64;
  // An id with more paths than this keeps them in runs of at most as many.
  std::uint32_t runSize() const { return run_; }
  void setRunSize(std::uint32_t n) { run_ = std::max<std::uint32_t>(n, 2); }

  struct Ids {
    const std::uint64_t* paths = nullptr;  // one per sample, sorted, or
    const PathRuns* runs = nullptr;        // the same in runs
    std::uint32_t count = 0;               // 0: no sample of the tree has the id
  };

  Ids find(std::int32_t id) const {
    const Slot* s = lookup(id);
    if (!s || s->count() == 0) return {};
    if (s->state & kUnlisted) return {nullptr, nullptr, s->count()};
    if (s->state & kRuns) return {nullptr, &runs_[s->value], s->count()};
    return {s->count() == 1 ? &s->value : flats_[s->value].data(), nullptr, s->count()};
  }

  // The paths of all ids: the samples in the tree.
  std::uint64_t total() const { return total_; }

  // Asks for the memory an add or find of the id reads first.
  void prefetch(std::int32_t id) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[start(id)]);
  }

  // False when the id has as many samples as a slot can count.
  bool add(std::int32_t id, std::uint64_t path) {
    Slot& s = make(id);
    const std::uint32_t n = s.count();
    if (n == kCount) return false;
    if (s.state & kUnlisted) {
      // counted only
    } else if (s.state & kRuns) {
      runs_[s.value].add(path, run_);
    } else if (n == 0) {
      s.value = path;
    } else if (n == 1) {
      const std::uint64_t one = s.value;
      s.value = take(flats_, freeFlats_);
      std::vector<std::uint64_t>& v = flats_[s.value];
      v.push_back(std::min(one, path));
      v.push_back(std::max(one, path));
    } else {
      std::vector<std::uint64_t>& v = flats_[s.value];
      if (path >= v.back())
        v.push_back(path);
      else
        v.insert(std::upper_bound(v.begin(), v.end(), path), path);
      if (v.size() > run_) {
        const std::uint64_t at = take(runs_, freeRuns_);
        runs_[at].assign(v, run_);
        v.clear();
        freeFlats_.push_back(static_cast<std::uint32_t>(s.value));
        s.value = at;
        s.state |= kRuns;
      }
    }
    ++s.state;
    ++total_;
    return true;
  }

  // False when the id has no sample at that path.
  bool remove(std::int32_t id, std::uint64_t path) {
    Slot* s = lookup(id);
    if (!s || s->count() == 0) return false;
    if (s->state & kUnlisted) {
      // counted only
    } else if (s->state & kRuns) {
      if (!runs_[s->value].remove(path)) return false;
    } else if (s->count() == 1) {
      if (s->value != path) return false;
    } else {
      std::vector<std::uint64_t>& v = flats_[s->value];
      const auto at = std::lower_bound(v.begin(), v.end(), path);
      if (at == v.end() || *at != path) return false;
      v.erase(at);
      if (v.size() == 1) {
        const std::uint64_t last = v[0];
        v.clear();
        freeFlats_.push_back(static_cast<std::uint32_t>(s->value));
        s->value = last;
      }
    }
    --s->state;
    --total_;
    return true;
  }

  // Keeps only the count of each id with more than a share-th of all paths (a walk for it would
  // pass little by), of at most `most` such ids, which go to `dropped`; the others keep their paths.
  void dropDense(std::uint32_t share, std::size_t most, std::vector<std::int32_t>& dropped) {
    dropped.clear();
    for (Slot& s : slots_) {
      if (!(s.state & kUsed) || s.state & kUnlisted || static_cast<std::uint64_t>(s.count()) * share <= total_)
        continue;
      if (dropped.size() == most) break;
      dropped.push_back(s.id);
      if (s.state & kRuns) {
        runs_[s.value].clear();
        freeRuns_.push_back(static_cast<std::uint32_t>(s.value));
      } else if (s.count() > 1) {
        flats_[s.value].clear();
        freeFlats_.push_back(static_cast<std::uint32_t>(s.value));
      }
      s.state = (s.state & ~kRuns) | kUnlisted;
    }
  }

  // Forgets every id; the room stays for the next paths.
  void reset() {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    used_ = 0;
    total_ = 0;
    freeFlats_.clear();
    for (std::uint32_t i = 0; i < flats_.size(); ++i) {
      flats_[i].clear();
      freeFlats_.push_back(i);
    }
    freeRuns_.clear();
    for (std::uint32_t i = 0; i < runs_.size(); ++i) {
      runs_[i].clear();
      freeRuns_.push_back(i);
    }
  }

  // Forgets every id and frees the room.
  void clear() {
    std::vector<Slot>().swap(slots_);
    std::vector<std::vector<std::uint64_t>>().swap(flats_);
    std::vector<std::uint32_t>().swap(freeFlats_);
    std::vector<PathRuns>().swap(runs_);
    std::vector<std::uint32_t>().swap(freeRuns_);
    used_ = 0;
    total_ = 0;
    shift_ = 64;
  }

 private:
  static constexpr std::uint32_t kUsed = 0x80000000u;
  static constexpr std::uint32_t kRuns = 0x40000000u;
  static constexpr std::uint32_t kUnlisted = 0x20000000u;  // counted only
  static constexpr std::uint32_t kCount = 0x1fffffffu;

  struct Slot {
    std::int32_t id = 0;
    std::uint32_t state = 0;  // kUsed, kRuns or kUnlisted, and the count of samples
    // The one sample's path; with more the index of their paths in flats_, or with kRuns in runs_.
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

  // A free place of the table: one given back, else a new one.
  template <class X>
  static std::uint64_t take(std::vector<X>& table, std::vector<std::uint32_t>& free) {
    if (!free.empty()) {
      const std::uint32_t at = free.back();
      free.pop_back();
      return at;
    }
    table.emplace_back();
    return table.size() - 1;
  }

  std::vector<Slot> slots_;  // open addressing, a power of two, at most half used
  int shift_ = 64;           // 64 - log2 of the slot count
  std::uint32_t used_ = 0;
  std::uint64_t total_ = 0;
  std::uint32_t run_ = 4096;
  std::vector<std::vector<std::uint64_t>> flats_;  // the paths of ids of 2 to run_ samples
  std::vector<std::uint32_t> freeFlats_;
  std::vector<PathRuns> runs_;  // those of ids with more
  std::vector<std::uint32_t> freeRuns_;
};

// The bit of an id in the nodes' summaries: ids without paths have one of their own, so that the
// summaries pass by exactly the subtrees without them; the others share the rest by a hash.
class IdBits {
 public:
  static constexpr std::size_t kOwn = 8;
  void assign(const std::vector<std::int32_t>& own) {
    count_ = static_cast<int>(std::min(own.size(), kOwn));
    std::copy(own.begin(), own.begin() + count_, own_);
  }
  void clear() { count_ = 0; }
  std::uint32_t bit(std::int32_t id) const {
    for (int i = 0; i < count_; ++i)
      if (own_[i] == id) return std::uint32_t(1) << i;
    const std::uint32_t h = static_cast<std::uint32_t>(id) * 0x9e3779b1u;
    const std::uint32_t shared = 32 - static_cast<std::uint32_t>(count_);
    return std::uint32_t(1) << (count_ + static_cast<int>((static_cast<std::uint64_t>(h) * shared) >> 32));
  }

 private:
  std::int32_t own_[kOwn] = {};
  int count_ = 0;
};

// The paths of an id's samples below one node of a walk: [lo, hi) of the id's sorted paths, the
// node's depth (the root's is 0), and with runs the run of place lo.
struct IdSpan {
  std::uint32_t lo, hi;
  std::int32_t depth;
  std::uint32_t run;
};

}  // namespace QUtils::kd
