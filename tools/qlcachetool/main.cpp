// qlcachetool make-map OUT --samples N --seed S [--version V] [--camera] [--ids LAYOUT]
// qlcachetool make-lightcache OUT --samples N --seed S [--version V] [--channels C] [--groups LAYOUT]
// LAYOUT: surface, random, permutation, mixed:K, only:G or corner:G:C:K (see caches.h)
// qlcachetool dump-map FILE | dump-lightcache FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "caches.h"

namespace {

// Turns a command line into either the dump of a cache file or a CacheRequest for one of the two
// writers. main handles the dumps first, then fills the request option by option, with numbers
// passing a range check. The writer runs only once the whole command line has been accepted and a
// sample count given. Wrong usage returns 2; otherwise the exit code is that of the called
// function.
int usage() {
  std::fprintf(stderr,
               "usage: qlcachetool make-map OUT --samples N --seed S [--version V] [--camera] [--ids LAYOUT]\n"
               "       qlcachetool make-lightcache OUT --samples N --seed S [--version V] [--channels C]"
               " [--groups LAYOUT]\n"
               "       LAYOUT: surface, random, permutation, mixed:K, only:G or corner:G:C:K\n"
               "       qlcachetool dump-map FILE | dump-lightcache FILE\n");
  return 2;
}

// Base 0 lets strtoll take decimal, 0x and leading-zero octal, so "0xa0000" works for --version.
// `out` is written only on success.
bool number(const char* text, long long lo, long long hi, long long& out) {
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 0);
  if (!*text || *end || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  if (argc == 3 && (std::strcmp(argv[1], "dump-map") == 0 || std::strcmp(argv[1], "dump-lightcache") == 0)) {
    std::string cause;
    // The sixth character tells the commands apart: 'l' in "dump-lightcache", 'm' in "dump-map".
    const int rc = dumpCacheFile(argv[2], argv[1][5] == 'l', cause);
    if (rc != 0) std::fprintf(stderr, "qlcachetool: %s does not load: %s\n", argv[2], cause.c_str());
    return rc;
  }
  const bool map = std::strcmp(argv[1], "make-map") == 0;
  if (!map && std::strcmp(argv[1], "make-lightcache") != 0) return usage();
  CacheRequest req;
  bool haveSamples = false;
  for (int i = 3; i < argc; ++i) {
    const char* a = argv[i];
    long long v = 0;
    // Options with a value test this before they touch argv[i + 1]; a missing or refused value
    // ends in the bad-option branch.
    const bool value = i + 1 < argc;
    if (std::strcmp(a, "--samples") == 0 && value && number(argv[i + 1], 0, 100000000, v)) {
      req.samples = static_cast<int>(v);
      haveSamples = true;
    } else if (std::strcmp(a, "--seed") == 0 && value && number(argv[i + 1], 0, INT64_MAX, v)) {
      req.seed = static_cast<std::uint64_t>(v);
    } else if (std::strcmp(a, "--version") == 0 && value && number(argv[i + 1], 1, 0xd0000, v)) {
      req.version = static_cast<std::uint32_t>(v);
    } else if (!map && std::strcmp(a, "--channels") == 0 && value && number(argv[i + 1], 0, 64, v)) {
      req.channels = static_cast<int>(v);
    } else if (std::strcmp(a, map ? "--ids" : "--groups") == 0 && value && parseIdLayout(argv[i + 1], req.ids)) {
      // read into the request
    } else if (map && std::strcmp(a, "--camera") == 0) {
      req.camera = true;
      continue;
    } else {
      std::fprintf(stderr, "qlcachetool: bad option \"%s\"\n", a);
      return usage();
    }
    // Steps over the value just used; --camera has none and bypasses this with its `continue`.
    ++i;
  }
  if (!haveSamples) return usage();
  std::string error;
  const int rc = map ? writeMapFile(argv[2], req, error) : writeLightCacheFile(argv[2], req, error);
  if (rc != 0) std::fprintf(stderr, "qlcachetool: %s: %s\n", argv[2], error.c_str());
  return rc;
}
