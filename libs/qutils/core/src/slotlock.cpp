/*
 * Implements a read-write lock split into slots: a reader touches only its own slot, while a
 * writer enters main and then the section of every other slot. Slots must be created with
 * setNumSlots() before use, and each begin needs its end on the same slot. A count leaving or
 * returning to zero passes through the section, so a writer holding that section keeps new readers
 * out.
 */
#include "qutils/slotlock.h"

#include <new>

#include "core/platform/threads.h"
#include "qutils/aligned.h"

namespace QUtils {

SlotLock::SlotLock() = default;

SlotLock::~SlotLock() { freeSlots(); }

void SlotLock::freeSlots() {
  for (int i = 0; i < slotCount && slots; ++i) slots[i].~Slot();
  alignedFree(slots);
  slots = nullptr;
  slotCount = 0;
}

int SlotLock::setNumSlots(int n) {
  freeSlots();
  if (n <= 0) return 0;
  void* block = alignedAlloc(static_cast<std::uint64_t>(n) * sizeof(Slot));
  if (!block) return 0;
  slots = static_cast<Slot*>(block);
  for (int i = 0; i < n; ++i) new (&slots[i]) Slot;
  slotCount = n;
  return n;
}

void SlotLock::beginRead(int slot) { beginReadCounted(slot); }

int SlotLock::beginReadCounted(int slot) {
  Slot& s = slots[slot];
  int before = s.readCount.load(std::memory_order_relaxed);
  if (before <= 0) {
    s.section.enter();
    s.readCount.store(s.readCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    s.section.leave();
  } else {
    // A nested read skips the section because a count above zero already holds writers back. The
    // separate load and store rely on one thread at a time using a slot.
    s.readCount.store(before + 1, std::memory_order_relaxed);
  }
  return before;
}

void SlotLock::endRead(int slot) {
  Slot& s = slots[slot];
  int count = s.readCount.load(std::memory_order_relaxed);
  if (count < 2) {
    s.section.enter();
    s.readCount.store(s.readCount.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    s.section.leave();
  } else {
    s.readCount.store(count - 1, std::memory_order_relaxed);
  }
}

void SlotLock::beginWrite(int slot) {
  Slot& own = slots[slot];
  int remembered = own.readCount.load(std::memory_order_relaxed);
  own.section.enter();
  // The writer gives up its own reads before waiting; otherwise two readers turning into writers
  // would wait for each other forever. Another writer may therefore run first.
  own.readCount.store(0, std::memory_order_relaxed);
  own.section.leave();

  main.enter();
  // A nested write only deepens the count, as the other sections are already held.
  if (writerSlot == slot) {
    ++writeDepth;
    return;
  }
  own.savedCount = remembered;
  for (int j = 0; j < slotCount; ++j) {
    if (j == slot) continue;
    for (;;) {
      slots[j].section.enter();
      if (slots[j].readCount.load(std::memory_order_relaxed) == 0) break;  // keep it held
      slots[j].section.leave();
      platform::yieldThread();
    }
  }
  ++writeDepth;
  writerSlot = slot;
}

void SlotLock::endWrite(int slot) {
  if (writeDepth-- == 1) {
    writerSlot = -1;
    // Restores the reads held before the outermost write, so their endRead() calls still balance.
    slots[slot].readCount.store(slots[slot].savedCount, std::memory_order_relaxed);
    for (int j = 0; j < slotCount; ++j)
      if (j != slot) slots[j].section.leave();
  }
  main.leave();
}

}  // namespace QUtils
