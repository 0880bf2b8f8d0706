// Scratch memory of one call: a fixed array on the call stack for small counts, storage of the
// calling thread (kept between calls) beyond that. Counts come from files, so nothing is sized on
// the stack from a count.
#pragma once

#include <cstddef>
#include <vector>

namespace QUtils {

template <class T>
struct ScratchSpill {
  std::vector<T> items;
  bool busy = false;
};

// Tag tells apart the scratch arrays of one element type that can be alive at the same time.
template <class T, std::size_t N, class Tag>
class ScratchArray {
 public:
  explicit ScratchArray(std::size_t n) {
    if (n <= N) return;
    ScratchSpill<T>& s = threadSpill();
    std::vector<T>* store = &own_;
    if (!s.busy) {
      s.busy = true;
      spill_ = &s;
      store = &s.items;
    }
    if (store->size() < n) store->resize(n);
    data_ = store->data();
  }
  ~ScratchArray() {
    if (spill_) spill_->busy = false;
  }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;

  T* data() { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }

 private:
  static ScratchSpill<T>& threadSpill() {
    thread_local ScratchSpill<T> spill;
    return spill;
  }

  T local_[N];
  T* data_ = local_;
  ScratchSpill<T>* spill_ = nullptr;
  std::vector<T> own_;
};

}  // namespace QUtils
