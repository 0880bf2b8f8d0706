// Per-call scratch of a count taken from a file: N elements on the call stack, beyond that the
// calling thread's storage, kept between calls (its own vector when that storage is in use).
#pragma once

#include <cstddef>
#include <vector>

#include "store/searchstack.h"

namespace QUtils {

// Tag tells apart the scratch arrays of one element type that can be alive at the same time.
template <class T, std::size_t N, class Tag>
class ScratchArray {
 public:
  explicit ScratchArray(std::size_t n) {
    if (n <= N) return;
    SearchStackSpill<T>& s = threadSpill();
    std::vector<T>* store = &own_;
    if (!s.busy) {
      s.busy = true;
      spill_ = &s;
      store = &s.entries;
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
  static SearchStackSpill<T>& threadSpill() {
    thread_local SearchStackSpill<T> spill;
    return spill;
  }

  T local_[N];
  T* data_ = local_;
  SearchStackSpill<T>* spill_ = nullptr;
  std::vector<T> own_;
};

}  // namespace QUtils
