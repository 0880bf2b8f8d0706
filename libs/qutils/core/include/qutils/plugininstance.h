// The plugins a plugin manager made, by instance id, and the counter that automatic ids come from.
#pragma once

#include <cstdint>
#include <map>

#include "qutils/plugin.h"

class PStream;

// Called with each plugin; non-zero goes on, 0 stops.
class EnumPluginCallback {
public:
  virtual int onPlugin(Plugin *plugin) = 0;

protected:
  ~EnumPluginCallback() = default;
};

class PluginInstanceMap {
public:
  // A plugin made by desc under instanceId (0: the next id the counter gives that is free), or null
  // when the explicit id is taken, desc is null or it makes none. The counter is not taken back.
  template <class FindDesc> Plugin *create(uint64_t instanceId, FindDesc findDesc, void *pluginArg) {
    if (!claimId(instanceId)) return nullptr;
    PluginDesc *desc = findDesc();
    if (!desc) return nullptr;
    return keep(desc->newPlugin(pluginArg), instanceId);
  }

  // Drops the entry under the plugin's id and has its descriptor delete it; 0 without descriptor.
  int remove(Plugin *plugin);
  // Deletes every plugin through its descriptor, empties the map and restarts the counter at 0.
  void removeAll();
  // Calls cb in ascending id order until it returns 0; returns the number of plugins.
  int enumerate(EnumPluginCallback *cb);
  Plugin *find(uint64_t instanceId) const;
  // Moves the plugin to instanceId, replacing whatever plugin was kept there.
  void move(Plugin *plugin, uint64_t instanceId);
  void setLastId(uint64_t instanceId) { lastId_ = instanceId; }
  uint64_t lastId() const { return lastId_; }

  // True when any kept plugin's descriptor satisfies pred.
  template <class Pred> bool anyDesc(Pred pred) const {
    for (const auto &entry : plugins_)
      if (PluginDesc *d = entry.second->getPluginDesc(); d && pred(d)) return true;
    return false;
  }

  // The 12-byte state record: marker 256, then the counter; false when the stream fails or is short.
  bool save(PStream *stream) const;
  // Reads the record back; the counter is unchanged unless the whole record was read and valid.
  bool load(PStream *stream);

private:
  // Resolves 0 to the next free id, refuses an explicit id in use; advances the counter.
  bool claimId(uint64_t &instanceId);
  Plugin *keep(Plugin *plugin, uint64_t instanceId);

  std::map<uint64_t, Plugin *> plugins_; // not owned
  uint64_t lastId_ = 0;
};
