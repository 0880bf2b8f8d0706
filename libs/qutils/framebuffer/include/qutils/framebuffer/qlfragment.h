// The fragment class of region data, and the pools that hand out fragments and their channel
// value blocks without one allocation per sample.
#pragma once

#include "qutils/criticalsection.h"
#include "qutils/framebuffer/fragment.h"
#include "qutils/sequence.h"

namespace QUtils {

class QLRegionData;

class QLFragment : public Fragment {
 public:
  int getId() override { return id; }
  void setId(int newId) override { id = newId; }
  void add(Fragment* other, const float weight[3], int mode) override;
  void multiply(const float color[3], int mode) override;
  void setColor(const float color[3]) override;
  void getChannelValue(int channel, void* out) override;
  void setChannelValue(int channel, const void* source) override;
  void* getChannelValuePtr(int channel) override;
  void getValue(int valueId, void* out) override;
  void setValue(int valueId, const void* source) override;
  void* getValuePtr(int valueId) override;
  void reset(int mode) override;
  void finish(ShadingContext* context, int mode, double d, void* extra) override;
  void getTotal(float out[4]) override;

  // Leaves the initial state.
  void markChanged() { state &= ~6; }
  // 1 unless the fragment is still in the initial state of that mode.
  int differsFromInitial(int mode) const { return (state & 6) == 2 * mode + 2 ? 0 : 1; }

  int id = -1;  // -2 the blend fragment, -3 ignored when resolving
  int state = 0;  // bit 0: first values taken; bits 1-2: 2m + 2 while in the initial state of mode m
  QLRegionData* region = nullptr;  // null while pooled
  float color[3] = {};
  float secondColor[3] = {};
  float addedColor[3] = {};
  float transmission[3] = {};
  float secondTransmission[3] = {};
  int objectId = -1;
  float normal[3] = {};
  float depth = 0.0f;
  float weight = 0.0f;
  unsigned char* values = nullptr;  // the region's templateBytes per-channel values
  float thirdColor[3] = {};
  QLFragment* poolLink = nullptr;  // free-list link

 private:
  // Address of a built-in value and its 32-bit word count; null for ids without one.
  void* builtIn(int valueId, int& words);
  // Address of a channel's value inside the value block; null when it has none there.
  unsigned char* channelValue(int channel) const;
  // Calls f(handler, value) for every channel with a handler, in index order.
  template <class F>
  void forEachChannel(F f) const;
};

// The region's fragments: 1000 per block, returned ones reused first. Takes no lock.
struct FragmentPool {
  CriticalSection lock;  // constructed with the pool, never taken
  QLFragment* freeList = nullptr;
  int handedOut = 0;
  Sequence<QLFragment> fragments{1000};

  // Raises ExceptionMsg when a block cannot be had.
  QLFragment* take();
  void give(QLFragment* fragment);
  // Hands the blocks out again from the first one.
  void restart();
  void freeMem();
};

// Value blocks of one size: blocks of an 8-byte link and 1000 elements; returned elements are
// linked through their first 8 bytes. Takes no lock.
struct ValueBlockPool {
  ValueBlockPool() = default;
  ~ValueBlockPool() { freeMem(); }
  ValueBlockPool(const ValueBlockPool&) = delete;
  ValueBlockPool& operator=(const ValueBlockPool&) = delete;

  // Null when the element size is 0; raises ExceptionMsg when a block cannot be had.
  unsigned char* take();
  void give(unsigned char* element);
  // Empties the free list; allocation starts again at the first block.
  void restart();
  void freeMem();

  unsigned char* firstBlock = nullptr;
  unsigned char* currentBlock = nullptr;
  int nextSlot = 0;
  int elementSize = 0;
  int elementsPerBlock = 1000;
  unsigned char* freeList = nullptr;
  CriticalSection lock;  // constructed with the pool, never taken
};

}  // namespace QUtils
