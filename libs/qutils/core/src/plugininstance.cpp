/*
 * Maps instance ids to plugins, hands out new ids and stores the id counter in a stream. A caller
 * claims an id first and then passes the plugin to keep(), which records it under that id;
 * claiming alone reserves nothing in the map. Plugins are destroyed through their descriptor, and
 * one without a descriptor is merely forgotten. Saving covers the counter only, not the plugins.
 */
#include "qutils/plugininstance.h"

#include <vector>

#include "qutils/stream.h"

namespace {

constexpr uint32_t kStateMarker = 256;

// Writes all n bytes or reports failure.
bool writeAll(PStream *s, const unsigned char *bytes, int n) {
  int done = 0;
  return s->write(bytes, n, done) == 0 && done == n;
}

bool readAll(PStream *s, unsigned char *bytes, int n) {
  int done = 0;
  return s->read(bytes, n, done) == 0 && done == n;
}

} // namespace

bool PluginInstanceMap::claimId(uint64_t &instanceId) {
  if (instanceId != 0) {
    if (find(instanceId)) return false;
    // Raises the counter so that automatic ids follow explicit ones: with a counter of 5, claiming
    // 9 makes the next automatic id 10. The signed comparison means an id with its top bit set
    // does not move it.
    if (int64_t(instanceId) > int64_t(lastId_)) lastId_ = instanceId;
    return true;
  }
  do {
    ++lastId_;
  } while (find(lastId_));
  instanceId = lastId_;
  return true;
}

Plugin *PluginInstanceMap::keep(Plugin *plugin, uint64_t instanceId) {
  if (!plugin) return nullptr;
  plugin->instanceID = instanceId;
  plugins_[instanceId] = plugin;
  return plugin;
}

int PluginInstanceMap::remove(Plugin *plugin) {
  if (!plugin) return 0;
  // Erased before the descriptor runs, since the id is read from the plugin, which may be gone
  // afterwards.
  plugins_.erase(plugin->instanceID);
  PluginDesc *desc = plugin->getPluginDesc();
  return desc ? desc->deletePlugin(plugin) : 0;
}

void PluginInstanceMap::removeAll() {
  // Taken out first, so a descriptor that calls back into the manager sees an empty map.
  std::map<uint64_t, Plugin *> doomed;
  doomed.swap(plugins_);
  for (auto &entry : doomed)
    if (PluginDesc *desc = entry.second->getPluginDesc()) desc->deletePlugin(entry.second);
  lastId_ = 0;
}

int PluginInstanceMap::enumerate(EnumPluginCallback *cb) {
  // Counted before the callbacks run, so the result is the full number even if a callback stops
  // the walk early.
  int n = int(plugins_.size());
  if (!cb) return n;
  // A snapshot, so a callback may create or delete plugins.
  std::vector<Plugin *> order;
  order.reserve(plugins_.size());
  for (auto &entry : plugins_) order.push_back(entry.second);
  for (Plugin *p : order)
    if (!cb->onPlugin(p)) break;
  return n;
}

Plugin *PluginInstanceMap::find(uint64_t instanceId) const {
  auto it = plugins_.find(instanceId);
  return it != plugins_.end() ? it->second : nullptr;
}

void PluginInstanceMap::move(Plugin *plugin, uint64_t instanceId) {
  if (!plugin) return;
  // Relies on the plugin still carrying the id it is stored under; a different plugin already at
  // the new id loses its entry without being deleted.
  plugins_.erase(plugin->instanceID);
  plugin->instanceID = instanceId;
  plugins_[instanceId] = plugin;
}

bool PluginInstanceMap::save(PStream *stream) const {
  if (!stream) return false;
  unsigned char record[12];
  // Bytes go out lowest first whatever the machine's byte order, so the marker 256 is written as
  // 0, 1, 0, 0.
  for (int i = 0; i < 4; ++i) record[i] = (unsigned char)(kStateMarker >> (8 * i));
  for (int i = 0; i < 8; ++i) record[4 + i] = (unsigned char)(lastId_ >> (8 * i));
  return writeAll(stream, record, 4) && writeAll(stream, record + 4, 8);
}

bool PluginInstanceMap::load(PStream *stream) {
  if (!stream) return false;
  unsigned char marker[4];
  if (!readAll(stream, marker, 4)) return false;
  uint32_t m = uint32_t(marker[0]) | uint32_t(marker[1]) << 8 | uint32_t(marker[2]) << 16 | uint32_t(marker[3]) << 24;
  if (m != kStateMarker) return false;
  unsigned char value[8];
  if (!readAll(stream, value, 8)) return false;
  uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = id << 8 | value[i];
  // Assigned only after the marker and all eight bytes were read, so a failed load leaves the
  // counter unchanged.
  lastId_ = id;
  return true;
}
