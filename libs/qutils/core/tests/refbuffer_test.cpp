/*
 * Checks how a RefBuffer shares an array through a counted owner and lets go of it. Releasing
 * clears the holder's fields, and the array goes when the last counted holder releases it; a
 * holder without an owner merely forgets its pointer.
 */
#include "qutils/refbuffer.h"

#include <gtest/gtest.h>

#include "qutils/dvector2.h"
#include "qutils/table.h"

using namespace QUtils;

TEST(RefBuffer, AllocateAndRelease) {
  RefBuffer<int> buf;
  int* data = buf.allocate(16);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(buf.data, data);
  EXPECT_EQ(buf.count, 16);
  ASSERT_NE(buf.owner, nullptr);
  EXPECT_EQ(buf.owner->refCount, 1);
  for (int i = 0; i < 16; i++) data[i] = i;
  buf.release();
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(buf.owner, nullptr);
  EXPECT_EQ(buf.count, 0);
  buf.release();  // no owner left: harmless

  RefBuffer<unsigned char> empty;
  // Zero elements still give a real pointer and an owner, so the holder needs a release like any
  // other.
  EXPECT_NE(empty.allocate(0), nullptr);
  EXPECT_NE(empty.owner, nullptr);
  empty.release();  // frees the empty array and its owner (leak-checked)
  EXPECT_EQ(empty.owner, nullptr);
}

TEST(RefBuffer, HolderWithoutOwnerLeavesMemoryAlone) {
  float memory[4] = {1, 2, 3, 4};
  RefBuffer<float> view;
  view.data = memory;
  view.count = 4;
  view.release();
  EXPECT_EQ(view.data, nullptr);
  EXPECT_EQ(view.count, 0);
  EXPECT_EQ(memory[3], 4.0f);
}

TEST(RefBuffer, LastHolderFreesSharedArray) {
  using Points = Table<DVector2, 100>;
  RefBuffer<Points> first;
  Points* lines = first.allocate(3);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(lines[i].count, 0);
    EXPECT_EQ(lines[i].step, 100);
    lines[i].reserve(150, false);  // point storage freed with the array
  }
  RefBuffer<Points> second = first;
  // Copying a holder does not raise the count, so it is done by hand. Without this,
  // first.release() would free the array that second still points to.
  ++second.owner->refCount;
  first.release();
  EXPECT_EQ(second.owner->refCount, 1);
  // Capacity grows in steps of 100, so the 150 reserved become 200.
  EXPECT_EQ(second.data[2].capacity, 200);
  second.release();
  EXPECT_EQ(second.owner, nullptr);
}
