// Memory blocks on 128-byte boundaries, and a base class whose objects are allocated in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace QUtils {

constexpr std::size_t kCacheLineAlignment = 128;

// A block of at least size bytes starting on a 128-byte boundary; null when memory runs out.
void* alignedAlloc(std::uint64_t size);
// Frees a block of alignedAlloc; null does nothing.
void alignedFree(void* block);

class CacheLineAligned {
 public:
  static void* operator new(std::size_t size) {
    void* p = alignedAlloc(size);
    if (!p) throw std::bad_alloc();
    return p;
  }
  static void* operator new[](std::size_t size) {
    void* p = alignedAlloc(size);
    if (!p) throw std::bad_alloc();
    return p;
  }
  static void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return alignedAlloc(size); }
  static void* operator new(std::size_t, void* place) noexcept { return place; }
  static void operator delete(void* p) noexcept { alignedFree(p); }
  static void operator delete[](void* p) noexcept { alignedFree(p); }
  static void operator delete(void* p, const std::nothrow_t&) noexcept { alignedFree(p); }
  static void operator delete(void*, void*) noexcept {}
};

}  // namespace QUtils
