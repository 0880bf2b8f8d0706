// The explicit stack of a tree walk: a fixed array on the call stack, moving to storage of the
// calling thread (kept between walks) when a deep tree needs more.
#pragma once

#include <algorithm>
#include <vector>

namespace QUtils {

template <class E>
struct SearchStackSpill {
  std::vector<E> entries;
  bool busy = false;
};

template <class E, int N = 96>
class SearchStack {
 public:
  explicit SearchStack(int need) { reserve(need); }
  ~SearchStack() {
    if (spill_) spill_->busy = false;
  }
  SearchStack(const SearchStack&) = delete;
  SearchStack& operator=(const SearchStack&) = delete;

  void push(const E& e) {
    if (size_ == capacity_) reserve(capacity_ * 2);
    data_[size_++] = e;
  }
  bool pop(E& e) {
    if (size_ == 0) return false;
    e = data_[--size_];
    return true;
  }

 private:
  static SearchStackSpill<E>& threadSpill() {
    thread_local SearchStackSpill<E> spill;
    return spill;
  }

  void reserve(int need) {
    if (need <= capacity_) return;
    std::vector<E>* store = &own_;
    if (spill_) {
      store = &spill_->entries;
    } else if (own_.empty()) {
      SearchStackSpill<E>& s = threadSpill();
      if (!s.busy) {  // a walk started from inside another walk on this thread gets its own
        s.busy = true;
        spill_ = &s;
        store = &s.entries;
      }
    }
    const bool onArray = data_ == local_;
    if (store->size() < static_cast<std::size_t>(need)) store->resize(static_cast<std::size_t>(need));
    if (onArray) std::copy(local_, local_ + size_, store->data());
    data_ = store->data();
    capacity_ = static_cast<int>(store->size());
  }

  E local_[N];
  E* data_ = local_;
  int size_ = 0;
  int capacity_ = N;
  SearchStackSpill<E>* spill_ = nullptr;
  std::vector<E> own_;
};

}  // namespace QUtils
