/*
 * Checks a sequence that stores its elements in linked blocks of fixed size, and the node list
 * built on it. New elements take the next free slot and open a block when none is left, so their
 * addresses stay valid while the sequence grows. The tests follow the block chain, the memory
 * count and the element lifetimes through growth, reset, freeMem and a failed allocation.
 * Iterators and lists are rewound before each walk from the start.
 */
#include "qutils/sequence.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "qutils/nodelist.h"

namespace {

using QUtils::Sequence;
using QUtils::SequenceIterator;

// Collects the values by a full walk from the first element; a null pointer marks the end.
std::vector<int> walk(Sequence<int>& s) {
  std::vector<int> out;
  SequenceIterator<int> it(s);
  it.reset();
  while (int* p = it.next()) out.push_back(*p);
  return out;
}

// What one block adds to the memory count: its elements plus the block header, however few slots
// are in use.
constexpr std::int64_t blockMemory(int blockSize) {
  return static_cast<std::int64_t>(sizeof(int)) * blockSize + static_cast<std::int64_t>(sizeof(QUtils::_SequenceBlock<int>));
}

TEST(Sequence, EleventhElementOpensABlockAndTheWalkKeepsOrder) {
  Sequence<int> s(10);
  std::vector<int*> slots;
  for (int i = 0; i < 11; ++i) {
    slots.push_back(s.newElement());
    *slots.back() = i * 3;
  }
  EXPECT_EQ(s.count(), 11);
  ASSERT_NE(s.firstBlock, nullptr);
  ASSERT_NE(s.firstBlock->next, nullptr);
  EXPECT_EQ(s.firstBlock->used, 10);
  EXPECT_EQ(s.firstBlock->next->used, 1);
  EXPECT_EQ(s.firstBlock->next->previous, s.firstBlock);
  EXPECT_EQ(s.firstBlock->next->next, nullptr);
  EXPECT_EQ(s.memory, 2 * blockMemory(10));
  EXPECT_EQ(walk(s), (std::vector<int>{0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30}));
  // Growing never moved an element.
  for (int i = 0; i < 11; ++i) EXPECT_EQ(*slots[i], i * 3);
}

// Reaching the end is not final: next() returns null, then continues with whatever was added
// since. With blocks of two, the value 3 lies in the second block.
TEST(Sequence, WalkOfAnEmptySequenceEndsAtOnceAndReachesLaterElements) {
  Sequence<int> s(2);
  SequenceIterator<int> it(s);
  it.reset();
  EXPECT_EQ(it.next(), nullptr);
  s.add(1);
  EXPECT_EQ(*it.next(), 1);
  EXPECT_EQ(it.next(), nullptr);
  // Elements added during a walk are reached by it, across blocks.
  s.add(2);
  s.add(3);
  EXPECT_EQ(*it.next(), 2);
  EXPECT_EQ(*it.next(), 3);
  EXPECT_EQ(it.next(), nullptr);
}

TEST(Sequence, FreeMemThenNewElementsRestartsTheMemoryCount) {
  Sequence<int> s(10);
  for (int i = 0; i < 25; ++i) s.add(i);
  // 25 elements in blocks of 10 need three blocks, and the half-empty last one counts in full.
  EXPECT_EQ(s.memory, 3 * blockMemory(10));
  s.freeMem();
  EXPECT_EQ(s.count(), 0);
  EXPECT_EQ(s.memory, 0);
  EXPECT_EQ(s.firstBlock, nullptr);
  EXPECT_TRUE(walk(s).empty());
  s.add(99);
  EXPECT_EQ(s.memory, blockMemory(10));
  EXPECT_EQ(s.blockSize, 10);
  EXPECT_EQ(walk(s), std::vector<int>{99});
}

TEST(Sequence, ResetKeepsTheBlocksAndHandsTheirSlotsOutAgain) {
  Sequence<int> s(4);
  std::vector<int*> first;
  for (int i = 0; i < 12; ++i) {
    first.push_back(s.newElement());
    *first.back() = i;
  }
  std::int64_t memory = s.memory;
  s.reset();
  EXPECT_EQ(s.count(), 0);
  // The blocks stay linked and only their fill counts drop to zero, which is why the walk finds
  // nothing.
  for (auto* b = s.firstBlock; b; b = b->next) EXPECT_EQ(b->used, 0);
  EXPECT_TRUE(walk(s).empty());
  // The same 12 addresses come back in the same order, so pointers kept from before the reset now
  // alias the new elements.
  for (int i = 0; i < 12; ++i) EXPECT_EQ(s.newElement(), first[i]);
  EXPECT_EQ(s.memory, memory);
  EXPECT_EQ(s.count(), 12);
  s.add(12);  // past the old blocks: a new one
  EXPECT_EQ(s.memory, memory + blockMemory(4));
}

// Counts constructions and live objects, and can raise at a chosen construction. The throw comes
// before both counters change, so a failed object is not counted, matching the destructor that
// won't run for it.
struct Counted {
  static int alive;
  static int constructions;
  static int failAt;  // construction number that raises, 0 for none
  Counted() {
    if (failAt && constructions + 1 == failAt) throw std::bad_alloc();
    ++constructions;
    ++alive;
  }
  ~Counted() { --alive; }
  int value = 7;
};
int Counted::alive = 0;
int Counted::constructions = 0;
int Counted::failAt = 0;

TEST(Sequence, ElementsAreConstructedWithTheirBlockAndDestroyedWithIt) {
  // The counters are static and shared between tests, so each test sets them before use.
  Counted::alive = Counted::constructions = Counted::failAt = 0;
  {
    Sequence<Counted> s(5);
    EXPECT_EQ(s.newElement()->value, 7);
    EXPECT_EQ(Counted::alive, 5);
    // One element plus five makes six, which needs a second block of five. All ten objects exist
    // at once, used or not.
    for (int i = 0; i < 5; ++i) s.newElement();
    EXPECT_EQ(Counted::alive, 10);
    s.freeMem();
    EXPECT_EQ(Counted::alive, 0);
    // Leaves a fresh block behind for the sequence's destructor to free at the end of the scope.
    s.newElement();
  }
  EXPECT_EQ(Counted::alive, 0);
}

TEST(Sequence, AFailedBlockRaisesBadAllocAndKeepsWhatWasThere) {
  Counted::alive = Counted::constructions = 0;
  // The first block takes constructions 1 to 4, so number 5 is the first object of the second
  // block.
  Counted::failAt = 5;  // the second block of four fails
  Sequence<Counted> s(4);
  for (int i = 0; i < 4; ++i) s.newElement()->value = i;
  EXPECT_THROW(s.newElement(), std::bad_alloc);
  // The failed block leaves no trace: the count, the chain and the memory total still describe one
  // block.
  EXPECT_EQ(s.count(), 4);
  EXPECT_EQ(s.firstBlock->next, nullptr);
  EXPECT_EQ(s.memory, static_cast<std::int64_t>(4 * sizeof(Counted) + sizeof(QUtils::_SequenceBlock<Counted>)));
  // The failed attempt left the construction count at 4, so without this the next try would raise
  // again.
  Counted::failAt = 0;
  s.newElement()->value = 4;
  SequenceIterator<Counted> it(s);
  it.reset();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(it.next()->value, i);
  EXPECT_EQ(it.next(), nullptr);
}

struct TestNode {
  std::string name;
  TestNode* next = nullptr;
};

// Each new node goes to the head of the list, so adding A, B, C walks as CBA. The nodes live in a
// sequence with blocks of 1000.
TEST(NodeList, NodesWalkNewestFirst) {
  QUtils::NodeList<TestNode> list;
  list.rewind();
  EXPECT_EQ(list.next(), nullptr);
  for (const char* name : {"A", "B", "C"}) list.newNode()->name = name;
  EXPECT_EQ(list.count, 3);
  EXPECT_EQ(list.storage.blockSize, 1000);
  std::string order;
  list.rewind();
  while (TestNode* n = list.next()) order += n->name;
  EXPECT_EQ(order, "CBA");
  // A second walk starts again at the head.
  list.rewind();
  EXPECT_EQ(list.next()->name, "C");
}

}  // namespace
