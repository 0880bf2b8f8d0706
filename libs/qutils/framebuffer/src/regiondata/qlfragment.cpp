/*
 * Implements a fragment that holds fixed built-in values, such as colours, transmissions and
 * depth, beside a block of bytes laid out by the region's channel records. Operations first let
 * each channel's handler work on its part of the block and then treat the built-in values
 * themselves. A fragment is normally reset, filled by add or the setters, finished and then read.
 * Bit 0 of state tells whether something has been added, and the two bits above it which reset the
 * block reflects. The pools at the end recycle fragments and value blocks through free lists.
 */
#include "qutils/framebuffer/qlfragment.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "qutils/exception.h"
#include "qutils/framebuffer/regiondata.h"

namespace QUtils {

namespace {

constexpr float kThird = 0.33333334f;

void addScaled(float (&to)[3], const float (&from)[3], const float w[3]) {
  for (int k = 0; k < 3; ++k) to[k] += w[k] * from[k];
}

void addScaled(float (&to)[3], const float (&from)[3], float w) {
  for (int k = 0; k < 3; ++k) to[k] += w * from[k];
}

void addFiltered(float (&to)[3], const float (&from)[3], const float (&filter)[3]) {
  for (int k = 0; k < 3; ++k) to[k] += from[k] * filter[k];
}

void scale(float (&v)[3], const float c[3]) {
  for (int k = 0; k < 3; ++k) v[k] *= c[k];
}

void copy3(float (&to)[3], const float (&from)[3]) { std::memcpy(to, from, sizeof to); }

}  // namespace

// Null for a missing region or block, a bad index or a range outside the block; the sum is formed
// in 64 bits so that it cannot overflow. A channel of size 0 can still get a pointer, so whoever
// reads or writes bytes has to check fragmentSize.
unsigned char* QLFragment::channelValue(int channel) const {
  if (!region || !values || channel < 0 || channel >= region->channels.count) return nullptr;
  const ChannelRecord& r = region->channels[channel];
  if (r.fragmentOffset < 0 || static_cast<long long>(r.fragmentOffset) + r.fragmentSize > region->templateBytes)
    return nullptr;
  return values + r.fragmentOffset;
}

// Skips channels without a handler or a value. The region is not tested here, so callers must have
// done that.
template <class F>
void QLFragment::forEachChannel(F f) const {
  for (int i = 0; i < region->channels.count; ++i) {
    RegionChannelCallback* handler = region->channels[i].handler;
    unsigned char* value = channelValue(i);
    if (handler && value) f(handler, value, i);
  }
}

// Mode 0 adds a weighted sum. Other modes lay the other fragment behind this one and ignore w for
// the built-in values: with transmission 0.25, a colour of 0.8 adds 0.2, and the other's
// transmission of 0.5 leaves 0.125.
void QLFragment::add(Fragment* other, const float w[3], int mode) {
  QLFragment* o = dynamic_cast<QLFragment*>(other);
  if (!o) return;
  if (region && region->fragmentBytes != 0) {
    if (o->values)
      forEachChannel([&](RegionChannelCallback* h, unsigned char* value, int i) {
        const ChannelRecord& r = region->channels[i];
        // The other block is read at this region's offsets, so both fragments must share one
        // channel layout. Handlers learn from state & 1 whether something was added before, which
        // is why that bit is set only afterwards.
        h->addValue(value, o->values + r.fragmentOffset, w, state & 1, mode);
      });
    markChanged();
  }
  if (mode == 0) {
    addScaled(color, o->color, w);
    addScaled(secondColor, o->secondColor, w);
    addScaled(addedColor, o->addedColor, w);
    addScaled(transmission, o->transmission, w);
    addScaled(secondTransmission, o->secondTransmission, w);
    addScaled(thirdColor, o->thirdColor, w);
    const float a = (w[0] + w[1] + w[2]) * kThird;
    // An id cannot be averaged, so the first fragment added decides it.
    if (!(state & 1)) objectId = o->objectId;
    addScaled(normal, o->normal, a);
    depth += a * o->depth;
    weight += a * o->weight;
    state |= 1;
    return;
  }
  float t[3], s[3];
  // The incoming colours are filtered by the transmission as it was before the other fragment's
  // share is multiplied in.
  copy3(t, transmission);
  copy3(s, secondTransmission);
  addFiltered(color, o->color, t);
  addFiltered(addedColor, o->addedColor, t);
  addFiltered(thirdColor, o->thirdColor, t);
  addFiltered(secondColor, o->secondColor, s);
  scale(transmission, o->transmission);
  scale(secondTransmission, o->secondTransmission);
  // In mode 1 the first fragment added supplies id, normal, depth and weight, and later ones leave
  // them alone.
  if (mode == 1 && !(state & 1)) {
    objectId = o->objectId;
    copy3(normal, o->normal);
    depth = o->depth;
    weight = o->weight;
    state |= 1;
  }
}

void QLFragment::multiply(const float c[3], int mode) {
  if (region && region->fragmentBytes != 0)
    forEachChannel([&](RegionChannelCallback* h, unsigned char* value, int) { h->multiplyValue(value, c, mode); });
  scale(color, c);
  scale(secondColor, c);
  scale(addedColor, c);
  scale(transmission, c);
  scale(secondTransmission, c);
  scale(thirdColor, c);
  // Values that are not colours are scaled by the mean of the three factors.
  const float a = (c[0] + c[1] + c[2]) * kThird;
  for (float& n : normal) n *= a;
  depth *= a;
  weight *= a;
}

void QLFragment::setColor(const float c[3]) {
  if (region && region->fragmentBytes != 0)
    forEachChannel([&](RegionChannelCallback* h, unsigned char* value, int) { h->setColorValue(value, c); });
  std::memcpy(color, c, sizeof color);
  weight = 1.0f;
  thirdColor[0] = thirdColor[1] = thirdColor[2] = 1.0f;
}

void QLFragment::getChannelValue(int channel, void* out) {
  unsigned char* value = channelValue(channel);
  if (!value) return;
  // A channel without a per-fragment value has no bytes of its own in the block.
  std::memcpy(out, value, static_cast<std::size_t>(region->channels[channel].fragmentSize));
}

// Ids 5 and 6 go to the built-in depth and objectId; any other channel is written by its handler
// into the block, and only if it has bytes there.
void QLFragment::setChannelValue(int channel, const void* source) {
  if (!region || channel < 0 || channel >= region->channels.count) return;
  const ChannelRecord& r = region->channels[channel];
  if (r.id == 6) {
    std::memcpy(&objectId, source, sizeof objectId);
  } else if (r.id == 5) {
    std::memcpy(&depth, source, sizeof depth);
  } else {
    unsigned char* value = channelValue(channel);
    if (r.handler && value && r.fragmentSize > 0) r.handler->setValue(value, source);
  }
  markChanged();
}

void* QLFragment::getChannelValuePtr(int channel) {
  unsigned char* value = channelValue(channel);
  if (!value || region->channels[channel].fragmentSize == 0) return nullptr;
  // The caller may write through the pointer, so the fragment is marked as changed in advance.
  markChanged();
  return value;
}

// Finds a built-in value and its length in 4-byte words, 3 for colours and the normal, 1 for
// depth, id and weight. Other ids give null and 0 words, so getValue then leaves its output
// untouched.
void* QLFragment::builtIn(int valueId, int& words) {
  words = 3;
  switch (valueId) {
    case 1: return color;
    case 2: return secondColor;
    case 3: return transmission;
    case 4: return addedColor;
    case 7: return normal;
    case 8: return secondTransmission;
    case 11: return thirdColor;
    case 5: words = 1; return &depth;
    case 6: words = 1; return &objectId;
    case 10: words = 1; return &weight;
    default: words = 0; return nullptr;
  }
}

void QLFragment::getValue(int valueId, void* out) {
  int words = 0;
  if (void* v = builtIn(valueId, words)) std::memcpy(out, v, static_cast<std::size_t>(words) * 4);
}

void QLFragment::setValue(int valueId, const void* source) {
  int words = 0;
  if (void* v = builtIn(valueId, words)) std::memcpy(v, source, static_cast<std::size_t>(words) * 4);
  // Besides the built-in value, each channel with this id gets the value too. Ids from 1 up to the
  // number of heads have a list of their own; all others share list 0, where the id has to be
  // compared.
  if (!region || region->idLists.count < QLRegionData::ID_LIST_HEADS) return;
  const bool listed = valueId >= 1 && valueId < QLRegionData::ID_LIST_HEADS;
  bool reached = false;
  for (IdListNode* node = region->idLists[listed ? valueId : 0]; node; node = node->next) {
    if (node->channel < 0 || node->channel >= region->channels.count) continue;
    const ChannelRecord& r = region->channels[node->channel];
    if (!listed && r.id != valueId) continue;
    reached = true;
    unsigned char* value = channelValue(node->channel);
    if (r.handler && value) r.handler->setValue(value, source);
  }
  if (reached) markChanged();
}

// Ids 1 to 11 are answered from the built-in values alone, null where there is none. For other ids
// the first channel found decides, even if it has no value in the block.
void* QLFragment::getValuePtr(int valueId) {
  if (valueId >= 1 && valueId <= 11) {
    int words = 0;
    return builtIn(valueId, words);
  }
  if (!region || region->idLists.count < QLRegionData::ID_LIST_HEADS) return nullptr;
  const bool listed = valueId >= 12 && valueId < QLRegionData::ID_LIST_HEADS;
  for (IdListNode* node = region->idLists[listed ? valueId : 0]; node; node = node->next) {
    if (node->channel < 0 || node->channel >= region->channels.count) continue;
    if (!listed && region->channels[node->channel].id != valueId) continue;
    markChanged();
    return channelValue(node->channel);
  }
  return nullptr;
}

void QLFragment::reset(int mode) {
  // Modes 0, 1 and 2 are kept as 2, 4 and 6 in these bits, so a block that still stands as this
  // mode left it is not filled again. Mode 3 would need 8, which the mask cannot yield, so there
  // the handlers always run.
  if ((state & 6) != 2 * mode + 2 && region && values) {
    if (mode >= 0 && mode <= 2) {
      // The templates hold a ready block for each of the three modes, so one copy replaces a call
      // per channel.
      if (region->templates[mode] && region->templateBytes > 0)
        std::memcpy(values, region->templates[mode], static_cast<std::size_t>(region->templateBytes));
    } else {
      for (int i = region->channels.count - 1; i >= 0; --i) {
        RegionChannelCallback* handler = region->channels[i].handler;
        unsigned char* value = channelValue(i);
        if (handler && value) handler->resetValue(value, mode);
      }
    }
  }
  // This also clears bit 0, so the next add counts as the first.
  state = 2 * mode + 2;
  // Mode 0 starts from zero for weighted sums. The other modes start fully transmitting, so that
  // the first fragment laid behind is not dimmed.
  const float t = mode == 0 ? 0.0f : 1.0f;
  for (int k = 0; k < 3; ++k) {
    color[k] = secondColor[k] = addedColor[k] = normal[k] = thirdColor[k] = 0.0f;
    transmission[k] = secondTransmission[k] = t;
  }
  objectId = -1;
  depth = mode == 0 ? 0.0f : -1e18f;
  weight = mode == 0 ? 0.0f : 1.0f;
}

void QLFragment::finish(ShadingContext* context, int mode, double d, void* extra) {
  if (region && region->fragmentBytes != 0)
    forEachChannel([&](RegionChannelCallback* h, unsigned char* value, int) {
      // Handlers get this fragment, so they run before its colours are mapped below.
      h->finishValue(value, this, context, mode, d, extra);
    });
  if (!context) return;
  float t[3];
  for (int k = 0; k < 3; ++k) t[k] = std::clamp(transmission[k], 0.0f, 1.0f);
  if (context->mapsAddedColor() && mode != 1) {
    float sum[3];
    for (int k = 0; k < 3; ++k) sum[k] = color[k] + addedColor[k];
    context->mapColor(color, sum, d, extra, 0);
    // Its share is now part of color, and getTotal would otherwise count it twice.
    addedColor[0] = addedColor[1] = addedColor[2] = 0.0f;
    return;
  }
  // Maps a value divided by a per-component factor and multiplies the factor back.
  auto mapScaled = [&](float (&v)[3], const float (&f)[3]) {
    float in[3], out[3];
    // With t = 0.5 a colour of 0.3 is mapped as 0.6 and the result halved again. A factor of
    // nearly 0 is left out of both steps to avoid dividing by it.
    for (int k = 0; k < 3; ++k) in[k] = std::fabs(f[k]) > 1e-6f ? v[k] / f[k] : v[k];
    context->mapColor(out, in, d, extra, 0);
    for (int k = 0; k < 3; ++k) v[k] = std::fabs(f[k]) > 1e-6f ? out[k] * f[k] : out[k];
  };
  float a[3];
  for (int k = 0; k < 3; ++k) a[k] = std::max(0.0f, 1.0f - t[k]);
  mapScaled(color, a);
  if (!context->mapsAddedColor()) return;
  mapScaled(addedColor, t);
}

// The first three values are color plus addedColor. The fourth is the mean of secondColor plus the
// largest component of every channel that has bytes of its own.
void QLFragment::getTotal(float out[4]) {
  for (int k = 0; k < 3; ++k) out[k] = color[k] + addedColor[k];
  float total = (secondColor[0] + secondColor[1] + secondColor[2]) * kThird;
  if (region)
    forEachChannel([&](RegionChannelCallback* h, unsigned char* value, int i) {
      if (region->channels[i].fragmentSize <= 0) return;
      float c[3] = {0.0f, 0.0f, 0.0f};
      h->getValueColor(c, value);
      total += std::max({c[0], c[1], c[2]});
    });
  out[3] = total;
}

// Prefers returned fragments, which come back with their old contents, so the caller has to reset
// them. The count rises only after success, so an exception leaves it correct.
QLFragment* FragmentPool::take() {
  QLFragment* f = freeList;
  if (f) {
    freeList = f->poolLink;
    f->poolLink = nullptr;
  } else {
    try {
      f = fragments.newElement();
    } catch (const std::bad_alloc&) {
      throw ExceptionMsg("[_SequenceBlock] Could not allocate memory");
    }
  }
  ++handedOut;
  return f;
}

// The fragment must come from this pool and be given back once; a second time would link the free
// list into a loop.
void FragmentPool::give(QLFragment* fragment) {
  --handedOut;
  fragment->poolLink = freeList;
  freeList = fragment;
}

void FragmentPool::restart() {
  fragments.reset();
  // The free list links fragments inside the chunks just reset, so it must not outlive them.
  freeList = nullptr;
  handedOut = 0;
}

void FragmentPool::freeMem() {
  fragments.freeMem();
  freeList = nullptr;
  handedOut = 0;
}

namespace {

// Each block starts with the pointer to the next one, and its elements follow.
constexpr std::size_t kLinkBytes = 8;

unsigned char* linkOf(const unsigned char* block) {
  unsigned char* next;
  // memcpy is used because a block of bytes need not be aligned for a pointer.
  std::memcpy(&next, block, sizeof next);
  return next;
}

void setLink(unsigned char* block, unsigned char* next) { std::memcpy(block, &next, sizeof next); }

}  // namespace

// Tries the free list, then the current block, then a block kept by restart, and allocates only
// after that. With 4 elements of 16 bytes a block takes 8 + 64 = 72 bytes, and its third element
// starts at byte 40. An element size of 0 gives null.
unsigned char* ValueBlockPool::take() {
  if (elementSize == 0) return nullptr;
  if (freeList) {
    unsigned char* element = freeList;
    freeList = linkOf(element);
    return element;
  }
  if (!currentBlock || nextSlot >= elementsPerBlock) {
    unsigned char* next = currentBlock ? linkOf(currentBlock) : firstBlock;
    if (!next) {
      const std::size_t bytes = kLinkBytes + static_cast<std::size_t>(elementsPerBlock) * elementSize;
      next = new (std::nothrow) unsigned char[bytes];
      if (!next) throw ExceptionMsg("[_SequenceBlock] Could not allocate memory");
      setLink(next, nullptr);
      if (currentBlock)
        setLink(currentBlock, next);
      else
        firstBlock = next;
    }
    currentBlock = next;
    nextSlot = 0;
  }
  return currentBlock + kLinkBytes + static_cast<std::size_t>(nextSlot++) * elementSize;
}

// The link is stored in the element itself, overwriting its first bytes, so elements must be at
// least as large as a pointer.
void ValueBlockPool::give(unsigned char* element) {
  setLink(element, freeList);
  freeList = element;
}

void ValueBlockPool::restart() {
  freeList = nullptr;
  // The blocks stay linked, and take walks through them again before it allocates. Elements handed
  // out earlier must no longer be used, as their places are given out anew.
  currentBlock = firstBlock;
  nextSlot = 0;
}

void ValueBlockPool::freeMem() {
  for (unsigned char* b = firstBlock; b;) {
    // The link lies inside the block, so it is read before the block is deleted.
    unsigned char* next = linkOf(b);
    delete[] b;
    b = next;
  }
  firstBlock = currentBlock = freeList = nullptr;
  nextSlot = 0;
}

}  // namespace QUtils
