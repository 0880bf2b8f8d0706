/*
 * Pins down the exact behaviour of chained hash tables keyed by text or by 64-bit integers: bucket
 * positions, iteration order, resizing and ownership of values. Inserting checks the load before
 * the key is searched, and removing checks it afterwards; either can move the bucket count along a
 * fixed ladder starting at 13. An insert for a present key keeps the old value. Several tests
 * compare whole iteration orders, so a change to the hash, the ladder or the insertion side fails
 * here. Reference counts of CharString values show when a table takes or drops its share.
 */
#include "qutils/stringhashtable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qutils/int64hashtable.h"

namespace {

using QUtils::CharString;
using QUtils::StringHashTable;

std::string order(const StringHashTable &t) {
  std::string s;
  for (auto it = t.begin(); it != t.end(); it.next()) {
    if (!s.empty()) s += ',';
    s += it.key();
  }
  return s;
}

// Keeps a missing key apart from a present key whose value is a null string. Iterators are
// compared through != here, hence the negated test.
std::string valueOf(const StringHashTable &t, const char *key) {
  auto it = t.find(key);
  if (!(it != t.end())) return "<absent>";
  const char *p = it.value().ptr();
  return p ? p : "<null>";
}

// Sets one entry per letter, last included: key "a" gets "va", so a value reveals which key it was
// stored under.
void setLetters(StringHashTable &t, char first, char last) {
  for (char c = first; c <= last; ++c) {
    char key[2] = {c, 0};
    char value[3] = {'v', c, 0};
    t.set(key, CharString(value));
  }
}

TEST(StringHashTable, IterationFollowsBucketsAndHeadInsertion) {
  StringHashTable t;
  EXPECT_EQ(t.bucketCount(), 13);
  t.set("a", CharString("1"));
  t.set("b", CharString("2"));
  t.set("c", CharString("3"));
  EXPECT_EQ(t.find("a").bucket(), 3);
  EXPECT_EQ(t.find("b").bucket(), 10);
  EXPECT_EQ(t.find("c").bucket(), 1);
  // Iteration goes by ascending bucket, 1, 3 and 10 here, regardless of insertion order.
  EXPECT_EQ(order(t), "c,a,b");
}

TEST(StringHashTable, GrowsAtTheTenthEntryAndRehashesInBucketOrder) {
  StringHashTable t;
  setLetters(t, 'a', 'j');
  // Ten entries still fit because the tenth insert saw nine, 900 / 13 = 69. The next one sees 1000
  // / 13 = 76, above the limit of 75, and grows the table first.
  EXPECT_EQ(t.bucketCount(), 13);
  EXPECT_EQ(t.size(), 10);
  EXPECT_EQ(order(t), "i,c,j,a,e,f,b,h,g,d");

  // The resize runs before the key is searched, so a present key also triggers it.
  StringHashTable again(t);
  again.set("a", CharString("other"));
  EXPECT_EQ(again.bucketCount(), 29);
  EXPECT_EQ(valueOf(again, "a"), "va");

  t.set("k", CharString("vk"));
  EXPECT_EQ(t.bucketCount(), 29);
  EXPECT_EQ(order(t), "k,h,g,a,f,b,d,i,e,c,j");
  // With 11 entries in 29 buckets the load is 37, so this set neither resizes nor reorders.
  t.set("a", CharString("changed"));
  EXPECT_EQ(order(t), "k,h,g,a,f,b,d,i,e,c,j");
  EXPECT_EQ(valueOf(t, "a"), "va");
  for (char c = 'a'; c <= 'k'; ++c) {
    char key[2] = {c, 0};
    char value[3] = {'v', c, 0};
    EXPECT_EQ(valueOf(t, key), value);
  }
}

TEST(StringHashTable, SetOfPresentKeyKeepsFirstValueAndLeavesSecondAlone) {
  StringHashTable t;
  CharString first("first");
  CharString second("second");
  t.set("k", first);
  // One reference is held by the local variable and one by the table.
  EXPECT_EQ(first.refCount(), 2);
  t.set("k", second);
  EXPECT_EQ(second.refCount(), 1);
  EXPECT_EQ(t.find("k").value().ptr(), first.ptr());
  EXPECT_EQ(t.size(), 1);

  auto existing = t.find("k");
  // Inserting a present key returns the position of the existing entry, and the rejected value
  // gains no reference.
  auto inserted = t.insert("k", second);
  EXPECT_FALSE(inserted != existing);
  EXPECT_EQ(second.refCount(), 1);

  // An empty value stays empty; removing releases the table's reference.
  t.set("empty", CharString());
  EXPECT_EQ(valueOf(t, "empty"), "<null>");
  t.remove("k");
  EXPECT_EQ(first.refCount(), 1);
  EXPECT_EQ(valueOf(t, "k"), "<absent>");
}

TEST(StringHashTable, ShrinksOneStepBelowTwentyPercentNeverBelowThirteen) {
  StringHashTable t;
  setLetters(t, 'a', 'k'); // 11 entries in 29 buckets
  ASSERT_EQ(t.bucketCount(), 29);
  for (char c = 'a'; c <= 'e'; ++c) {
    char key[2] = {c, 0};
    t.remove(key);
  }
  EXPECT_EQ(t.size(), 6); // 600 / 29 = 20: not below 20 %
  EXPECT_EQ(t.bucketCount(), 29);
  t.remove("absent");
  EXPECT_EQ(t.bucketCount(), 29);
  // Removal happens before the load check: with six entries nothing shrinks, and the five left
  // afterwards do it.
  t.remove("f");
  EXPECT_EQ(t.size(), 5); // 500 / 29 = 17
  EXPECT_EQ(t.bucketCount(), 13);
  // Shrinking redistributes the entries, so the order changes although the remaining keys do not.
  EXPECT_EQ(order(t), "i,j,k,h,g");
  for (char c = 'g'; c <= 'k'; ++c) {
    char key[2] = {c, 0};
    t.remove(key);
  }
  EXPECT_EQ(t.size(), 0);
  EXPECT_EQ(t.bucketCount(), 13);
  EXPECT_FALSE(t.begin() != t.end());
}

TEST(StringHashTable, GrowthKeepsEveryEntryThroughManyLadderSteps) {
  StringHashTable t;
  const int n = 5000;
  for (int i = 0; i < n; ++i) t.set(("key" + std::to_string(i)).c_str(), CharString(std::to_string(i).c_str()));
  EXPECT_EQ(t.size(), n);
  EXPECT_EQ(t.bucketCount(), 8419); // 5000 * 100 / 4201 = 119 grows; / 8419 = 59 holds
  int seen = 0;
  for (auto it = t.begin(); it != t.end(); it.next()) ++seen;
  EXPECT_EQ(seen, n);
  // The 2500 entries left give 250000 / 8419 = 29, which is not below 20, so the bucket count
  // holds.
  for (int i = 0; i < n; i += 2) t.remove(("key" + std::to_string(i)).c_str());
  for (int i = 0; i < n; ++i) {
    std::string expected = i % 2 ? std::to_string(i) : "<absent>";
    ASSERT_EQ(valueOf(t, ("key" + std::to_string(i)).c_str()), expected);
  }
  // Freed nodes are reused: filling again keeps all entries findable.
  for (int i = 0; i < n; i += 2) t.set(("key" + std::to_string(i)).c_str(), CharString("again"));
  EXPECT_EQ(t.size(), n);
  EXPECT_EQ(valueOf(t, "key0"), "again");
}

TEST(StringHashTable, CopiesIterateLikeTheirSourceAndShareValues) {
  StringHashTable src;
  setLetters(src, 'a', 'k');
  // A removal followed by a new key gives chains that plain reinsertion need not reproduce, yet
  // copies must match them.
  src.remove("b");
  CharString shared("shared");
  src.set("s", shared);

  StringHashTable copy(src);
  EXPECT_EQ(order(copy), order(src));
  EXPECT_EQ(copy.bucketCount(), src.bucketCount());
  // The local variable, src and copy each hold one reference; the assignment below adds a fourth.
  EXPECT_EQ(shared.refCount(), 3);
  EXPECT_EQ(copy.find("s").value().ptr(), shared.ptr());

  StringHashTable assigned;
  setLetters(assigned, 'm', 'p');
  assigned = src;
  EXPECT_EQ(order(assigned), order(src));
  EXPECT_EQ(valueOf(assigned, "m"), "<absent>");
  EXPECT_EQ(shared.refCount(), 4);

  std::string before = order(assigned);
  StringHashTable &self = assigned;
  // Self-assignment must keep the entries and leave the count at 4, neither releasing nor adding a
  // share.
  assigned = self;
  EXPECT_EQ(order(assigned), before);
  EXPECT_EQ(shared.refCount(), 4);

  // Keys are the tables' own copies.
  char key[] = "temp";
  src.set(key, CharString("t"));
  key[0] = 'x';
  EXPECT_EQ(valueOf(src, "temp"), "t");
  EXPECT_EQ(valueOf(src, "xemp"), "<absent>");
}

TEST(StringHashTable, InsertAllSetsEachPairWithoutReplacing) {
  StringHashTable a, b;
  a.set("x", CharString("a-x"));
  b.set("x", CharString("b-x"));
  b.set("y", CharString("b-y"));
  a.insertAll(b);
  EXPECT_EQ(valueOf(a, "x"), "a-x");
  EXPECT_EQ(valueOf(a, "y"), "b-y");
  EXPECT_EQ(a.find("y").value().ptr(), b.find("y").value().ptr());
  // Inserting a table into itself finds each key present, so nothing is added while it is being
  // walked.
  a.insertAll(a);
  EXPECT_EQ(a.size(), 2);
}

TEST(StringHashTable, RemoveAllEmptiesAndReturnsToThirteenBuckets) {
  StringHashTable t;
  CharString v("v");
  setLetters(t, 'a', 'k');
  t.set("v", v);
  t.removeAll();
  EXPECT_EQ(t.size(), 0);
  EXPECT_EQ(t.bucketCount(), 13);
  EXPECT_EQ(v.refCount(), 1);
  setLetters(t, 'a', 'c');
  // The order equals that of a new table, so no trace of the larger size remains.
  EXPECT_EQ(order(t), "c,a,b");
}

TEST(StringHashTable, IteratorEndPositions) {
  StringHashTable a, b;
  a.set("a", CharString("1"));
  auto end = a.end();
  EXPECT_EQ(end.key(), nullptr);
  // The end position has a bucket index equal to the bucket count. Advancing it stays there, and
  // the ends of two tables compare equal.
  EXPECT_EQ(end.bucket(), 13);
  end.next();
  EXPECT_FALSE(end != a.end());
  EXPECT_FALSE(a.end() != b.end());
  EXPECT_FALSE(b.begin() != b.end());

  auto it = a.begin();
  EXPECT_STREQ(it.key(), "a");
  // next() moves the iterator itself and returns the new position, so both variables are at the
  // end.
  auto after = it.next();
  EXPECT_FALSE(after != a.end());
  EXPECT_FALSE(it != a.end());
  EXPECT_TRUE(a.begin() != a.end());
}

TEST(StringHashTable, EmptyKeyIsAKeyAndNullKeysChangeNothing) {
  StringHashTable t;
  t.set("", CharString("empty"));
  t.set("x", CharString("x"));
  EXPECT_EQ(t.find("").bucket(), 12);
  EXPECT_EQ(valueOf(t, ""), "empty");
  EXPECT_EQ(t.size(), 2);

  // For a null key set and remove do nothing, while insert and find return the end position.
  t.set(nullptr, CharString("n"));
  EXPECT_FALSE(t.insert(nullptr, CharString("n")) != t.end());
  EXPECT_FALSE(t.find(nullptr) != t.end());
  t.remove(nullptr);
  EXPECT_EQ(t.size(), 2);

  t.remove("");
  EXPECT_EQ(valueOf(t, ""), "<absent>");
  EXPECT_EQ(valueOf(t, "x"), "x");
}

TEST(StringHashTable, KeysAreCaseSensitiveBytes) {
  StringHashTable t;
  t.set("Key", CharString("upper"));
  t.set("key", CharString("lower"));
  // Bytes above 0x7F take part in hashing and comparison, so this key differs from "key", its
  // prefix.
  t.set("key\xc3\xa9", CharString("utf8"));
  EXPECT_EQ(t.size(), 3);
  EXPECT_EQ(valueOf(t, "Key"), "upper");
  EXPECT_EQ(valueOf(t, "key"), "lower");
  EXPECT_EQ(valueOf(t, "KEY"), "<absent>");
  EXPECT_EQ(valueOf(t, "key\xc3\xa9"), "utf8");
}

TEST(StringHashTable, PointerValuesAreStoredUnchanged) {
  QUtils::StringHashTableOf<int *> t;
  int x = 1, y = 2;
  t.insert("x", &x);
  t.insert("x", &y);
  EXPECT_EQ(t.find("x").value(), &x);
  // The table does not own raw pointers: removing the entry must not delete x, which lives on the
  // stack.
  t.remove("x");
  EXPECT_EQ(x, 1);
  EXPECT_FALSE(t.find("x") != t.end());
}

TEST(HashLadder, ResizeRuleAtTheEdges) {
  using QUtils::hashladder::resizeDirection;
  using QUtils::hashladder::step;
  // The load is entries * 100 / buckets in whole numbers. Above 75 the answer is 1, below 20 it is
  // -1, otherwise 0: 22 in 29 is 75 and holds, 23 is 79 and grows. At 13 buckets there is no
  // shrinking, even when empty. For 22000000 entries the product is 2200000000, beyond a signed
  // 32-bit integer, so it needs wider arithmetic.
  struct Case {
    int32_t entries, buckets;
    int expected;
  } cases[] = {
      {9, 13, 0},   {10, 13, 1},  {0, 13, 0},    {6, 29, 0},
      {5, 29, -1},  {21, 29, 0},  {22, 29, 0},   {23, 29, 1},
      // Loads above 21 million entries stay exact.
      {22000000, 34521589, 0},    {30000000, 34521589, 1}, {1000000, 34521589, -1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(resizeDirection(c.entries, c.buckets), c.expected) << c.entries << " in " << c.buckets;
  EXPECT_EQ(step(13, 1), 29);
  // Both ends of the ladder return themselves when asked to step further.
  EXPECT_EQ(step(13, -1), 13);
  EXPECT_EQ(step(552345671, 1), 1104691373);
  EXPECT_EQ(step(1104691373, 1), 1104691373);
  EXPECT_EQ(step(1104691373, -1), 552345671);
}

TEST(Int64HashTable, InsertFindRemove) {
  QUtils::Int64HashTable t;
  int a = 0, b = 0;
  const uint64_t big = 0xffffffffffffffffull;
  t.insert(7, &a);
  t.insert(7, &b);
  // Zero and the all-ones value are ordinary keys, so neither can serve as a marker for a free
  // slot.
  t.insert(big, &b);
  t.insert(0, &b);
  EXPECT_EQ(t.find(7), &a);
  EXPECT_EQ(t.find(big), &b);
  EXPECT_EQ(t.find(0), &b);
  EXPECT_EQ(t.find(8), nullptr);
  EXPECT_EQ(t.size(), 3);
  t.remove(7);
  t.remove(12345);
  EXPECT_EQ(t.find(7), nullptr);
  EXPECT_EQ(t.size(), 2);

  // The low 32 bits of these keys are zero, so a hash that ignored the upper half would put them
  // in one bucket. The 1002 entries load 2099 buckets to 47.
  for (uint64_t k = 100; k < 1100; ++k) t.insert(k << 32, &a);
  EXPECT_EQ(t.bucketCount(), 2099);
  for (uint64_t k = 100; k < 1100; ++k) ASSERT_EQ(t.find(k << 32), &a);
  for (uint64_t k = 100; k < 1100; ++k) t.remove(k << 32);
  EXPECT_EQ(t.size(), 2);
  EXPECT_EQ(t.bucketCount(), 13);
}

} // namespace
