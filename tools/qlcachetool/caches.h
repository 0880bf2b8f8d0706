// Deterministic caches for tests and the demo: samples on a floor, a wall and a sphere.
#pragma once

#include <cstdint>
#include <string>

struct CacheRequest {
  int samples = 0;
  std::uint64_t seed = 1;
  std::uint32_t version = 0;  // 0: the newest
  bool camera = false;        // maps: a camera block in the header
  int channels = 0;           // light caches of version 0xa0000
};

// 0, or a message in error.
int writeMapFile(const char* out, const CacheRequest& request, std::string& error);
int writeLightCacheFile(const char* out, const CacheRequest& request, std::string& error);

// Lists a cache file's samples on standard output: a map's positions and colour mantissas, a
// light cache's positions, counts, sizes, groups, masks and channel colours. 0, or 1 when the
// file does not load, with the reader's cause.
int dumpCacheFile(const char* file, bool lightCache, std::string& cause);
