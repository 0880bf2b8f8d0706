/*
 * Implements rectangle arithmetic, ownership of channel samples and layer masks, and mask lookup.
 * Channels and layers can be moved but not copied, because each frees what its raw pointer holds;
 * a move releases the target's old memory, takes the pointer and nulls the source.
 */
#include "image/codecs/psd/psdlayer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

// {0,0,10,10} and {20,20,30,30} give {20,20,10,10}, whose height is -10, so the zero rectangle is
// returned instead.
PsdRect PsdRect::intersect(const PsdRect &o) const {
  PsdRect r{std::max(top, o.top), std::max(left, o.left), std::min(bottom, o.bottom), std::min(right, o.right)};
  return r.empty() ? PsdRect{} : r;
}

PsdRect PsdRect::unite(const PsdRect &o) const {
  if (o.empty()) return *this;
  if (empty()) return o;
  return {std::min(top, o.top), std::min(left, o.left), std::max(bottom, o.bottom), std::max(right, o.right)};
}

PsdChannel::PsdChannel(PsdChannel &&o) noexcept { *this = std::move(o); }

PsdChannel &PsdChannel::operator=(PsdChannel &&o) noexcept {
  if (this == &o) return *this;
  freeData();
  id = o.id;
  rect = o.rect;
  compression = o.compression;
  size = o.size;
  data = o.data;
  filePos = o.filePos;
  o.data = nullptr;
  o.size = 0;
  return *this;
}

PsdChannel::~PsdChannel() { freeData(); }

bool PsdChannel::allocate(uint64_t n) {
  freeData();
  if (n > UINT32_MAX) return false;
  // A request for zero bytes still asks for one, so null means failure alone; size stays 0.
  data = static_cast<uint8_t *>(calloc(n ? n : 1, 1));
  if (!data) return false;
  size = uint32_t(n);
  return true;
}

void PsdChannel::freeData() {
  free(data);
  data = nullptr;
  size = 0;
}

PsdLayer::PsdLayer(PsdLayer &&o) noexcept { *this = std::move(o); }

PsdLayer &PsdLayer::operator=(PsdLayer &&o) noexcept {
  if (this == &o) return *this;
  removeMask();
  channels = std::move(o.channels);
  rect = o.rect;
  bounds = o.bounds;
  memcpy(blendKey, o.blendKey, 4);
  opacity = o.opacity;
  visible = o.visible;
  clipping = o.clipping;
  name = o.name;
  layerId = o.layerId;
  sectionType = o.sectionType;
  parent = o.parent;
  // Only this layer's own links move. Pointers that other layers hold to the old address are not
  // updated, so link layers once they have their final place.
  children = std::move(o.children);
  mask = o.mask;
  o.mask = nullptr;
  return *this;
}

PsdLayer::~PsdLayer() { removeMask(); }

PsdChannel *PsdLayer::findChannel(int id) {
  for (auto &c : channels)
    if (c.id == id) return &c;
  return nullptr;
}

bool PsdLayer::hasBlendKey(const char *key) const { return memcmp(blendKey, key, 4) == 0; }

void PsdLayer::setBlendKey(const char *key) { memcpy(blendKey, key, 4); }

void PsdLayer::removeMask() {
  delete mask;
  mask = nullptr;
}

void PsdLayer::unionBounds(const PsdRect &r) {
  if (r.empty()) return;
  bounds = bounds.area() == 0 ? r : bounds.unite(r);
}

void PsdLayer::freeChannelData() {
  for (auto &c : channels) c.freeData();
}

// A mask sample of 51 gives 0.2, or 0.8 inverted. A place inside the mask rectangle where the
// channel has no sample counts as 0 before inversion.
float PsdLayer::maskValue(int64_t row, int64_t col) const {
  if (!hasUsableMask()) return 1.0f;
  float v;
  if (mask->rect.contains(row, col))
    v = channels[size_t(mask->channel)].sample(row, col) / 255.0f;
  else
    v = mask->defaultColor / 255.0f;
  return mask->invert ? 1.0f - v : v;
}
