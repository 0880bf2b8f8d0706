// The plugin manager: libraries in a table (entry 0 the built-in descriptors), descriptors by name
// and by id in hash tables, the plugins it made by instance id. One thread at a time.
#pragma once

#include "qutils/int64hashtable.h"
#include "qutils/pluginmanager.h"
#include "qutils/stringhashtable.h"
#include "qutils/systemlibdesc.h"
#include "qutils/table.h"

// One loaded library; entry 0 is the built-in one (empty path, no module).
struct PluginLibEntry {
  char path[512];
  PluginLibDesc *libDesc;
  void *module;
};

class DefaultPluginManager : public PluginManager {
public:
  DefaultPluginManager();
  ~DefaultPluginManager() override;
  DefaultPluginManager(const DefaultPluginManager &) = delete;
  DefaultPluginManager &operator=(const DefaultPluginManager &) = delete;

  PluginLibDesc *loadLibrary(const char *pattern, void *hostArg, QUtils::ProgressCallback *log) override;
  bool unloadLibrary(PluginLibDesc *lib, void *hostArg) override;
  bool unloadAllLibraries(void *hostArg) override;
  bool addSystemPlugin(PluginDesc *desc, void *hostArg) override;
  bool removeSystemPlugin(PluginDesc *desc, void *hostArg) override;
  bool removeAllSystemPlugins(void *hostArg) override;
  int enumLibraries(EnumLibDescCallback *cb) override;
  int enumPluginDescs(EnumPluginDescCallback *cb) override;
  PluginDesc *findPluginDescByName(const char *name) override;
  PluginDesc *findPluginDesc(uint64_t pluginId) override;
  Plugin *newPlugin(uint64_t pluginId, void *pluginArg, uint64_t instanceId) override;
  int deletePlugin(Plugin *plugin) override;
  void deleteAllPlugins() override;
  int enumPlugins(EnumPluginCallback *cb) override;
  Plugin *findPlugin(uint64_t instanceId) override;
  bool saveState(PStream *stream) override;
  bool loadState(PStream *stream) override;
  void setPluginInstanceID(Plugin *plugin, uint64_t instanceId) override;
  bool getPluginFileName(Plugin *plugin, char *buffer, int size) override;
  void setLastInstanceID(uint64_t instanceId) override;
  void *getLibraryProcAddress(const char *libraryName, const char *symbol) override;

  // Deletes this manager.
  virtual void destroy();

  // Unloads the library of entry index (1 to count - 1); false as unloadLibrary.
  bool unloadLibraryAt(int index, void *hostArg);

  // Descriptor registry, used while attaching and detaching.
  void registerDesc(PluginDesc *desc);
  void unregisterDesc(PluginDesc *desc);

private:
  PluginLibDesc *loadOne(const char *path, void *hostArg, QUtils::ProgressCallback *log);
  bool unloadEntry(int index, void *hostArg);
  bool pluginsAlive(PluginLibDesc *lib) const;

  SystemLibDesc system_;
  QUtils::Table<PluginLibEntry, 100> libraries_;
  PluginInstanceMap instances_;
  QUtils::StringHashTableOf<PluginDesc *> names_;
  QUtils::Int64HashTable ids_;
};
