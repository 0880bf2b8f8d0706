// Hash table keyed by 64-bit integers with plain pointer values that the table does not own;
// the same ladder and rules as the string tables. Not synchronised.
#pragma once

#include "qutils/hash.h"
#include "qutils/hashchains.h"

namespace QUtils {

struct Int64HashKeys {
  using Key = uint64_t;
  using Stored = uint64_t;
  static uint32_t hash(uint64_t key) { return hashInt64(&key); }
  static bool equal(uint64_t stored, uint64_t key) { return stored == key; }
  static bool isNull(uint64_t) { return false; }
  static uint64_t store(uint64_t key) { return key; }
  static void release(uint64_t &) {}
  static uint64_t keyOf(uint64_t stored) { return stored; }
};

class Int64HashTable {
public:
  // Adds the pair when the key is absent; a present key keeps its value.
  void insert(uint64_t key, void *value) { table_.insert(key, value); }
  // The value stored under the key, or null.
  void *find(uint64_t key) const {
    auto it = table_.find(key);
    return it != table_.end() ? it.value() : nullptr;
  }
  void remove(uint64_t key) { table_.remove(key); }

  int32_t size() const { return table_.size(); }
  int32_t bucketCount() const { return table_.bucketCount(); }

private:
  HashChains<Int64HashKeys, void *> table_;
};

} // namespace QUtils
