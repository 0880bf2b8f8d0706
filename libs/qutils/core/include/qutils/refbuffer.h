// Scratch arrays of run-time size: RefBuffer holds an array, its element count and
// the array's reference-counted owner (RefCounter). A holder without an owner points
// at memory managed elsewhere.
#pragma once

namespace QUtils {

template <class T>
struct RefCounter {
  int refCount = 1;

  RefCounter() = default;
  RefCounter(const RefCounter&) = delete;
  RefCounter& operator=(const RefCounter&) = delete;

  // A new array of n constructed elements.
  virtual T* allocate(int n) { return new T[n > 0 ? n : 0]; }
  // Frees an array made by allocate(); null is ignored.
  virtual void freeArray(T* array) { delete[] array; }
  // Deletes this owner.
  virtual void destroy() { delete this; }

protected:
  virtual ~RefCounter() = default;
};

template <class T>
struct RefBuffer {
  T* data = nullptr;
  RefCounter<T>* owner = nullptr;
  int count = 0;

  // A new owned array of n elements; does not release what the holder held before.
  // On allocation failure throws std::bad_alloc and leaves the holder empty.
  T* allocate(int n) {
    data = nullptr;
    owner = nullptr;
    count = 0;
    RefCounter<T>* made = new RefCounter<T>;
    try {
      data = made->allocate(n);
    } catch (...) {
      made->destroy();
      throw;
    }
    owner = made;
    count = n > 0 ? n : 0;
    return data;
  }

  // Drops this holder's reference (the last one frees the array and the owner) and empties it.
  void release() {
    if (owner && --owner->refCount <= 0) {
      owner->freeArray(data);
      owner->destroy();
    }
    data = nullptr;
    owner = nullptr;
    count = 0;
  }
};

extern template struct RefBuffer<int>;
extern template struct RefBuffer<float>;
extern template struct RefBuffer<char>;
extern template struct RefBuffer<unsigned char>;

}  // namespace QUtils
