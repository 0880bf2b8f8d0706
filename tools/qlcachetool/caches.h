// Deterministic caches for tests and the demo: samples on a floor, a wall and a sphere.
#pragma once

#include <cstdint>
#include <string>

// The render ids of a map's samples, or the groups of a light cache's.
struct IdLayout {
  enum Kind {
    kSurface,      // the surface's number: 0 floor, 1 wall, 2 sphere
    kRandom,       // random and unique in [1, 2^31)
    kPermutation,  // maps 1 ... n, light caches 0 ... n - 1, in an order of the seed
    kMixed,        // random among `count`: maps 1 ... count, light caches 0 ... count - 1
    kOnly,         // every sample `id`
    kCorner,       // kMixed without `id`, which only the first `rare` samples have, in a floor corner
  };
  Kind kind = kSurface;
  int count = 0;
  int id = 0;
  int rare = 0;
};

// "surface", "random", "permutation", "mixed:K", "only:G" or "corner:G:C:K"; false for any other.
bool parseIdLayout(const char* text, IdLayout& layout);

struct CacheRequest {
  int samples = 0;
  std::uint64_t seed = 1;
  std::uint32_t version = 0;  // 0: the newest
  bool camera = false;        // maps: a camera block in the header
  int channels = 0;           // light caches of version 0xa0000
  IdLayout ids;               // other than kSurface, maps get renderIds 2 in their header
};

// 0, or a message in error.
int writeMapFile(const char* out, const CacheRequest& request, std::string& error);
int writeLightCacheFile(const char* out, const CacheRequest& request, std::string& error);

// Lists a cache file's samples on standard output: a map's positions and colour mantissas, a
// light cache's positions, counts, sizes, groups, masks and channel colours. 0, or 1 when the
// file does not load, with the reader's cause.
int dumpCacheFile(const char* file, bool lightCache, std::string& cause);
