// Growable array with a grow step, and the in-place sorts used on number tables.
// Growing to n takes exactly n when asked; else, with a step s > 0, the multiple of s
// next above n; else n when nothing is allocated; else the capacity doubles until it holds n.
#pragma once

#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace QUtils {

template <class T, int STEP = 100>
class Table {
public:
  // Fields in this order; callers read them directly.
  int count;
  int step;
  int capacity;
  T* data;

  explicit Table(int step = STEP) : count(0), step(step), capacity(0), data(nullptr) {}
  Table(const Table& other) : Table(other.step) { *this = other; }
  ~Table() { freeMem(); }

  Table& operator=(const Table& other) {
    if (this == &other) return *this;
    count = 0;
    reserve(other.count, false);
    for (int i = 0; i < other.count; i++) data[i] = other.data[i];
    return *this;
  }

  // Sets the count to n, first growing the array when n exceeds the capacity.
  // Lowering the count destroys and releases nothing.
  void reserve(int n, bool exact) {
    if (n < 0) n = 0;
    if (n > capacity) grow(newCapacity(n, exact));
    count = n;
  }
  void setCount(int n) { reserve(n, false); }

  // Destroys the elements and frees the array; the step stays.
  void freeMem() {
    delete[] data;
    data = nullptr;
    count = 0;
    capacity = 0;
  }

  void swap(Table& other) {
    std::swap(count, other.count);
    std::swap(step, other.step);
    std::swap(capacity, other.capacity);
    std::swap(data, other.data);
  }

  T& operator[](int index) { return data[index]; }
  const T& operator[](int index) const { return data[index]; }

private:
  long long newCapacity(int n, bool exact) const {
    if (exact) return n;
    if (step > 0) return static_cast<long long>(n) + step - n % step;
    if (capacity <= 0) return n;
    long long c = capacity;
    while (c < n) c *= 2;
    return c;
  }

  void grow(long long newCap) {
    if (newCap > 0x7fffffff) throw std::bad_alloc();
    T* fresh = new T[static_cast<size_t>(newCap)];
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (count > 0) std::memcpy(static_cast<void*>(fresh), static_cast<const void*>(data), sizeof(T) * count);
    } else {
      try {
        for (int i = 0; i < count; i++) fresh[i] = std::move_if_noexcept(data[i]);
      } catch (...) {
        delete[] fresh;
        throw;
      }
    }
    delete[] data;
    data = fresh;
    capacity = static_cast<int>(newCap);
  }
};

// Ascending in-place sorts: quicksort on the middle element, selection sort for
// ranges of at most 10 elements.
void sortInts(int* values, int n);
void sortDoubles(double* values, int n);
// Sorts values[first..last] (inclusive).
void sortDoublesRange(double* values, int first, int last);

}  // namespace QUtils
