// Reader-writer lock with one 128-byte slot per thread: a first read passes through the
// thread's own slot section, nested reads cost one increment, a writer takes every slot.
// Each thread passes one fixed slot index below the slot count.
#pragma once

#include <atomic>

#include "qutils/criticalsection.h"

namespace QUtils {

class SlotLock {
 public:
  struct alignas(128) Slot {
    CriticalSection section;
    std::atomic<int> readCount{0};  // changed only by the owning thread
    int savedCount = 0;             // the owner's read count set aside while it writes
  };
  static_assert(sizeof(Slot) == 128, "slot cells are one 128-byte line");

  SlotLock();
  ~SlotLock();
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;

  // Replaces the slots by n fresh ones; n, or 0 (no slots) when they cannot be allocated.
  // Not while any slot is in use.
  int setNumSlots(int n);
  void beginRead(int slot);
  // As beginRead; returns the read count the slot had before.
  int beginReadCounted(int slot);
  void endRead(int slot);
  void beginWrite(int slot);
  void endWrite(int slot);

  CriticalSection main;  // held by a writer for the whole write
  int writeDepth = 0;
  int writerSlot = -1;
  int slotCount = 0;
  Slot* slots = nullptr;

 private:
  void freeSlots();
};

}  // namespace QUtils
