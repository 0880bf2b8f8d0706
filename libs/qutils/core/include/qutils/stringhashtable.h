// String-keyed hash table (lookup3 hash, keys copied into the table). StringHashTable holds shared
// string values, e.g. the render information of an image; StringHashTableOf<T*> holds plain pointers
// that the table does not own. Not synchronised: one thread at a time.
#pragma once

#include <cstring>

#include "qutils/charstring.h"
#include "qutils/hash.h"
#include "qutils/hashchains.h"

namespace QUtils {

// Key policy of the string tables: zero-terminated text, compared byte for byte.
struct StringHashKeys {
  using Key = const char *;
  using Stored = char *;
  static uint32_t hash(const char *key) { return hashString(key); }
  static bool equal(const char *stored, const char *key) { return stored[0] == key[0] && std::strcmp(stored, key) == 0; }
  static bool isNull(const char *key) { return key == nullptr; }
  static char *store(const char *key) {
    size_t n = std::strlen(key) + 1;
    char *copy = new char[n];
    std::memcpy(copy, key, n);
    return copy;
  }
  static void release(char *&stored) {
    delete[] stored;
    stored = nullptr;
  }
  static const char *keyOf(const char *stored) { return stored; }
};

template <class V> using StringHashTableOf = HashChains<StringHashKeys, V>;

class StringHashTable : public StringHashTableOf<CharString> {
public:
  using StringHashTableOf<CharString>::StringHashTableOf;
};

} // namespace QUtils
