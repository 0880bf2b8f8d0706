// Chained hash table shared by the string-keyed and the 64-bit-keyed tables: prime bucket counts
// from a fixed ladder, head insertion, nodes from a block pool with a free list. Takes no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "qutils/sequence.h"
#include "qutils/table.h"

namespace QUtils {

namespace hashladder {

// Bucket count of a new table, the first size of the ladder.
constexpr int32_t kSmallest = 13;

// The bucket count one ladder step away from current: +1 grows, -1 shrinks. Returns current when
// there is no such step (past the largest size, below the smallest, or current not on the ladder).
int32_t step(int32_t current, int direction);

// What the resize rule asks for a table of `entries` in `buckets`: +1 grow, -1 shrink, 0 nothing.
int resizeDirection(int32_t entries, int32_t buckets);

} // namespace hashladder

// Keys is a policy: Key (what callers pass), Stored (what a node keeps), hash(Key), equal(Stored, Key),
// isNull(Key), store(Key) -> Stored (may throw), release(Stored&), keyOf(Stored) -> Key.
template <class Keys, class V> class HashChains {
public:
  using Key = typename Keys::Key;
  using Stored = typename Keys::Stored;

  struct Node {
    Stored key{};
    V value{};
    Node *next = nullptr;
  };

  // Position in a table: {table, bucket index, node}; the end is {table, bucket count, null}.
  class Iterator {
  public:
    Iterator() = default;
    Iterator(const HashChains *table, int32_t bucket, Node *node) : table_(table), bucket_(bucket), node_(node) {}

    // Advances in place (staying at the end) and returns the new position.
    Iterator next() {
      if (!node_) return *this;
      if (node_->next) {
        node_ = node_->next;
        return *this;
      }
      int32_t n = table_->bucketCount();
      for (int32_t b = bucket_ + 1; b < n; ++b) {
        if (Node *head = table_->head(b)) {
          bucket_ = b;
          node_ = head;
          return *this;
        }
      }
      bucket_ = n;
      node_ = nullptr;
      return *this;
    }

    // The entry's key; null (or the null key) at the end.
    Key key() const { return node_ ? Keys::keyOf(node_->key) : Key{}; }
    // The stored value; not valid at the end.
    V &value() const { return node_->value; }

    // Tables are not compared: every end position equals every other.
    bool operator!=(const Iterator &o) const {
      if (!node_ && !o.node_) return false;
      return !(bucket_ == o.bucket_ && node_ == o.node_);
    }

    int32_t bucket() const { return bucket_; }

  private:
    const HashChains *table_ = nullptr;
    int32_t bucket_ = 0;
    Node *node_ = nullptr;
  };

  HashChains() : pool_(kPoolBlock) { resetBuckets(hashladder::kSmallest); }

  HashChains(const HashChains &src) : pool_(kPoolBlock) { copyFrom(src); }

  HashChains &operator=(const HashChains &src) {
    if (this == &src) return *this;
    releaseAll();
    copyFrom(src);
    return *this;
  }

  ~HashChains() { releaseAll(); }

  // Adds the pair unless the key is present; a present key keeps its value.
  void set(Key key, const V &value) { insert(key, value); }

  // The entry holding the key afterwards: the new one, or the present one unchanged.
  Iterator insert(Key key, const V &value) {
    if (Keys::isNull(key)) return end();
    applyResizeRule();
    int32_t b = bucketOf(key);
    for (Node *n = head(b); n; n = n->next)
      if (Keys::equal(n->key, key)) return Iterator(this, b, n);
    Node *n = makeNode(key, value);
    n->next = head(b);
    head(b) = n;
    ++entries_;
    return Iterator(this, b, n);
  }

  // set of every pair of other, in its iteration order.
  void insertAll(const HashChains &other) {
    if (&other == this) return;
    for (Iterator it = other.begin(); it != other.end(); it.next()) set(it.key(), it.value());
  }

  Iterator find(Key key) const {
    if (Keys::isNull(key)) return end();
    int32_t b = bucketOf(key);
    for (Node *n = head(b); n; n = n->next)
      if (Keys::equal(n->key, key)) return Iterator(this, b, n);
    return end();
  }

  // Removes the entry with the key, if any.
  void remove(Key key) {
    if (Keys::isNull(key)) return;
    int32_t b = bucketOf(key);
    for (Node **link = &head(b); *link; link = &(*link)->next) {
      Node *n = *link;
      if (!Keys::equal(n->key, key)) continue;
      *link = n->next;
      releaseNode(n);
      --entries_;
      applyResizeRule();
      return;
    }
  }

  // Releases every entry and goes back to the smallest bucket count.
  void removeAll() {
    releaseAll();
    resetBuckets(hashladder::kSmallest);
  }

  Iterator begin() const {
    for (int32_t b = 0; b < bucketCount(); ++b)
      if (Node *n = head(b)) return Iterator(this, b, n);
    return end();
  }
  Iterator end() const { return Iterator(this, bucketCount(), nullptr); }

  int32_t size() const { return entries_; }
  int32_t bucketCount() const { return buckets_.count; }

private:
  static constexpr int kPoolBlock = 1000;

  Node *&head(int32_t b) { return buckets_[b]; }
  Node *head(int32_t b) const { return buckets_[b]; }

  int32_t bucketOf(Key key) const { return int32_t(Keys::hash(key) % uint32_t(bucketCount())); }

  void resetBuckets(int32_t n) {
    BucketTable fresh;
    fresh.reserve(n, true);
    for (int32_t i = 0; i < n; ++i) fresh[i] = nullptr;
    buckets_.swap(fresh);
  }

  void applyResizeRule() {
    int dir = hashladder::resizeDirection(entries_, bucketCount());
    if (dir == 0) return;
    int32_t n = hashladder::step(bucketCount(), dir);
    if (n != bucketCount()) rehash(n);
  }

  // Moves every node into a new array of n buckets, old buckets in ascending order, chains head
  // to tail, each node linked at the head of its new chain.
  void rehash(int32_t n) {
    BucketTable fresh;
    fresh.reserve(n, true);
    for (int32_t i = 0; i < n; ++i) fresh[i] = nullptr;
    int32_t old = bucketCount();
    for (int32_t b = 0; b < old; ++b) {
      Node *node = head(b);
      while (node) {
        Node *following = node->next;
        int32_t nb = int32_t(Keys::hash(Keys::keyOf(node->key)) % uint32_t(n));
        node->next = fresh[nb];
        fresh[nb] = node;
        node = following;
      }
      head(b) = nullptr;
    }
    buckets_.swap(fresh);
  }

  // A node holding a copy of key and value: from the free list first, else from the pool.
  Node *makeNode(Key key, const V &value) {
    Stored stored = Keys::store(key);
    Node *n = free_;
    if (n) {
      free_ = n->next;
    } else {
      try {
        n = pool_.newElement();
      } catch (...) {
        Keys::release(stored);
        throw;
      }
    }
    n->key = stored;
    n->value = value;
    n->next = nullptr;
    return n;
  }

  void releaseNode(Node *n) {
    Keys::release(n->key);
    n->value = V{};
    n->next = free_;
    free_ = n;
  }

  // Releases every entry onto the free list; the buckets stay, all empty.
  void releaseAll() {
    for (int32_t b = 0; b < bucketCount(); ++b) {
      Node *n = head(b);
      head(b) = nullptr;
      while (n) {
        Node *following = n->next;
        releaseNode(n);
        n = following;
      }
    }
    entries_ = 0;
  }

  // Takes src's bucket count and copies each chain node by node in its order (this table is empty).
  void copyFrom(const HashChains &src) {
    resetBuckets(src.bucketCount());
    for (int32_t b = 0; b < src.bucketCount(); ++b) {
      Node **tail = &head(b);
      for (Node *s = src.head(b); s; s = s->next) {
        Node *n = makeNode(Keys::keyOf(s->key), s->value);
        *tail = n;
        tail = &n->next;
        ++entries_;
      }
    }
  }

  using BucketTable = Table<Node *, 0>;

  BucketTable buckets_;
  int32_t entries_ = 0;
  Sequence<Node> pool_;
  Node *free_ = nullptr;
};

} // namespace QUtils
