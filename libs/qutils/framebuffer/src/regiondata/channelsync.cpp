// Bringing a region's channel table in line with a list of channel handlers.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"
#include "regionnames.h"

namespace QUtils {

namespace {

const char* nameOf(RegionChannelCallback* handler) {
  const char* name = handler->getName();
  return name ? name : "";
}

}  // namespace

// Handlers in the list with this name minus channels with it. A positive result means the region
// still lacks channels of that name, a negative one that it has too many: two "a" handlers against
// one "a" channel give 1.
int countNameSurplus(const char* name, const ChannelHandlerList& list, const QLRegionData& region) {
  if (!name) name = "";
  int surplus = 0;
  for (int i = 0; i < list.count; ++i)
    if (list[i] && std::strcmp(nameOf(list[i]), name) == 0) ++surplus;
  for (int i = 0; i < region.channels.count; ++i)
    if (std::strcmp(region.channels[i].name, name) == 0) --surplus;
  return surplus;
}

int QLRegionData::setChannelHandlers(const ChannelHandlerList& list) {
  // The owned buffers go first, while the records that point at them still exist.
  deleteOwnedBuffers();
  freeIdLists();
  pixelCapacity.store(0, std::memory_order_relaxed);
  channels.freeMem();
  fragmentBytes = 0;
  for (int i = 0; i < list.count; ++i)
    if (list[i]) addChannel(list[i]);
  return list.count;
}

void QLRegionData::addChannels(const ChannelHandlerList& list) {
  for (int i = list.count - 1; i >= 0; --i) {
    RegionChannelCallback* handler = list[i];
    if (!handler) continue;
    const char* name = nameOf(handler);
    // A name already present is added again only while the list holds more of it. Two "a" handlers
    // against one "a" channel add one and skip the other, whose surplus is then 0.
    if (findChannelByName(name) != -1 && countNameSurplus(name, list, *this) < 1) continue;
    const int index = addChannel(handler);
    allocateChannelBuffer(index);
  }
}

void QLRegionData::removeChannel(int index) {
  if (index < 0 || index >= channels.count) return;
  ChannelRecord& r = channels[index];
  if (!(r.flags & ChannelFlags::ForeignBuffer)) delete r.buffer;
  r.buffer = nullptr;
  if (r.id >= 0 && r.id < idLists.count) idLists[r.id] = nullptr;
  // After the first step r refers to the next channel's data, so the buffer and the id entry have
  // to be dealt with before the shift.
  for (int i = index; i + 1 < channels.count; ++i) channels[i] = channels[i + 1];
  channels.count -= 1;
}

void QLRegionData::removeUnlistedChannels(const ChannelHandlerList& list) {
  // null entries never match a record
  std::vector<const char*> names;
  for (int i = 0; i < list.count; ++i) names.push_back(list[i] ? nameOf(list[i]) : nullptr);
  // Channels 0 and 1 stay whatever the list says. A match is swapped to position i in names and
  // later searches start behind it, so one entry keeps only one channel: with a single "a" entry a
  // second "a" channel is removed.
  for (int i = 2; i < channels.count;) {
    std::size_t found = names.size();
    for (std::size_t j = static_cast<std::size_t>(i); j < names.size(); ++j)
      if (names[j] && std::strcmp(names[j], channels[i].name) == 0) {
        found = j;
        break;
      }
    if (found == names.size()) {
      removeChannel(i);
      continue;
    }
    if (found != static_cast<std::size_t>(i)) std::swap(names[found], names[i]);
    ++i;
  }
}

int QLRegionData::orderChannelsLike(const ChannelHandlerList& list) {
  if (list.count != channels.count) return 1;
  // Works from the end down and searches only at or below i, so places already settled above are
  // not disturbed. A name that is not found is no error here; channelsMatch rejects the result
  // later.
  for (int i = channels.count - 1; i >= 0; --i) {
    if (!list[i]) continue;
    const char* name = list[i]->getName();
    if (!name) continue;
    const int j = findChannelByNameFrom(name, i);
    if (j >= 0 && j != i) std::swap(channels[i], channels[j]);
  }
  return 0;
}

int QLRegionData::findChannelByNameFrom(const char* name, int start) {
  if (!name || start < 0) return -1;
  for (int i = std::min(start, channels.count - 1); i >= 0; --i)
    if (namesMatch(channels[i].name, name)) return i;
  return -1;
}

void QLRegionData::bindHandlers(const ChannelHandlerList& list) {
  for (int i = 0; i < list.count && i < channels.count; ++i) channels[i].handler = list[i];
}

void QLRegionData::detachHandlers() {
  for (int i = 0; i < channels.count; ++i) channels[i].handler = nullptr;
}

int QLRegionData::renameChannels(const ChannelHandlerList& list) {
  if (list.count == channels.count)
    for (int i = 0; i < list.count; ++i) copyName(channels[i].name, list[i] ? nameOf(list[i]) : "Unknown channel");
  return list.count;
}

int QLRegionData::channelsMatch(const ChannelHandlerList& list) {
  if (list.count != channels.count) return 0;
  // The XOR leaves a 1 where record and handler differ, and this mask keeps just the two flags
  // that must agree.
  constexpr int compared = ChannelFlags::RawValues | ChannelFlags::NoBuffer;
  for (int i = 0; i < list.count; ++i) {
    RegionChannelCallback* handler = list[i];
    if (!handler) continue;
    const ChannelRecord& r = channels[i];
    if (std::strcmp(r.name, nameOf(handler)) != 0 || r.type != handler->getType() ||
        ((r.flags ^ handler->getFlags()) & compared) != 0)
      return 0;
  }
  return 1;
}

int QLRegionData::updateChannels(const ChannelHandlerList& list) {
  removeUnlistedChannels(list);
  addChannels(list);
  if (list.count == channels.count) orderChannelsLike(list);
  // Handlers are bound by position, so this waits until count, order, names and types agree. On a
  // result of 1 neither the handlers are bound nor the id lists rebuilt, though channels may
  // already have been removed or added.
  if (list.count != channels.count || !channelsMatch(list)) return 1;
  bindHandlers(list);
  buildIdLists();
  return 0;
}

}  // namespace QUtils
