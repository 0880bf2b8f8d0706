// A 32-bit counter changed only by full-barrier atomic operations.
#pragma once

#include <atomic>

namespace QUtils {

class AtomicInt {
 public:
  AtomicInt() : value_(0) {}
  AtomicInt(const AtomicInt&) = delete;
  AtomicInt& operator=(const AtomicInt&) = delete;

  // Stores v, returns the value before.
  int exchange(int v) { return value_.exchange(v); }
  // Adds delta, returns the value before.
  int fetchAdd(int delta) { return value_.fetch_add(delta); }
  int load() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<int> value_;
};

}  // namespace QUtils
