// The plugin-library manager interface: finds and loads plugin libraries, registers the plugin
// descriptors they offer (and built-in ones), looks them up by name or id and makes plugins.
#pragma once

#include <cstdint>

#include "qutils/plugin.h"
#include "qutils/plugininstance.h"

namespace QUtils {
class ProgressCallback;
}
class PStream;

// Called with each plugin descriptor; non-zero goes on, 0 stops.
class EnumPluginDescCallback {
public:
  virtual int onPluginDesc(PluginDesc *desc) = 0;

protected:
  ~EnumPluginDescCallback() = default;
};

// Descriptor of one plugin library, what its exported "getLibDesc" returns. Owned by the library.
class PluginLibDesc : public PluginBase {
public:
  virtual const char *getName() = 0;
  virtual const char *getDescription() = 0;
  // With null: the number of descriptors. Otherwise calls cb with each descriptor until a call
  // returns 0 and returns the number of calls that went on (all descriptors when none stopped).
  virtual int enumPluginDescs(EnumPluginDescCallback *cb) = 0;
};

// Called with each library descriptor; non-zero goes on, 0 stops.
class EnumLibDescCallback {
public:
  virtual int onLibDesc(PluginLibDesc *lib) = 0;

protected:
  ~EnumLibDescCallback() = default;
};

// Signature of a plugin library's "getLibDesc" export.
extern "C" {
typedef PluginLibDesc *(*GetLibDescFunc)();
}

class PluginManager : public PluginBase {
public:
  // Loads every library that the absolute file pattern matches; the descriptor of the last library
  // that loaded, or null.
  virtual PluginLibDesc *loadLibrary(const char *pattern, void *hostArg, QUtils::ProgressCallback *log) = 0;
  // Detaches the library's descriptors and releases it. False for the built-in library, one that
  // is not loaded, one whose plugins are still alive, or when the release failed.
  virtual bool unloadLibrary(PluginLibDesc *lib, void *hostArg) = 0;
  // Unloads every library it can; false when one stayed loaded or a release failed.
  virtual bool unloadAllLibraries(void *hostArg) = 0;
  virtual bool addSystemPlugin(PluginDesc *desc, void *hostArg) = 0;
  virtual bool removeSystemPlugin(PluginDesc *desc, void *hostArg) = 0;
  virtual bool removeAllSystemPlugins(void *hostArg) = 0;
  // Visits the libraries newest first, the built-in one last; returns the number of libraries.
  virtual int enumLibraries(EnumLibDescCallback *cb) = 0;
  // Visits every library's descriptors, newest library first; returns the number of calls made.
  virtual int enumPluginDescs(EnumPluginDescCallback *cb) = 0;
  virtual PluginDesc *findPluginDescByName(const char *name) = 0;
  virtual PluginDesc *findPluginDesc(uint64_t pluginId) = 0;

  // The plugin made by the descriptor of that name (see newPlugin).
  virtual Plugin *newPluginByName(const char *name, void *pluginArg, uint64_t instanceId);
  // A new plugin under instanceId (0: the next free id), or null.
  virtual Plugin *newPlugin(uint64_t pluginId, void *pluginArg, uint64_t instanceId) = 0;
  virtual int deletePlugin(Plugin *plugin) = 0;
  virtual void deleteAllPlugins() = 0;
  virtual int enumPlugins(EnumPluginCallback *cb) = 0;
  virtual Plugin *findPlugin(uint64_t instanceId) = 0;
  virtual bool saveState(PStream *stream) = 0;
  virtual bool loadState(PStream *stream) = 0;
  virtual void setPluginInstanceID(Plugin *plugin, uint64_t instanceId) = 0;
  // The path of the library whose descriptor made the plugin, cut to size - 1 characters.
  virtual bool getPluginFileName(Plugin *plugin, char *buffer, int size) = 0;
  virtual void setLastInstanceID(uint64_t instanceId) = 0;
  // An export of the loaded library whose file name (without folder) is exactly libraryName.
  virtual void *getLibraryProcAddress(const char *libraryName, const char *symbol) = 0;
};

class DefaultPluginManager;

// Loads every library that each ';'-separated pattern finds in each ';'-separated folder, folder by
// folder. False when a load failed with an exception.
bool loadPlugins(PluginManager *manager, const char *folders, const char *patterns, void *hostArg,
                 QUtils::ProgressCallback *log);

// A new manager, or null when there is no memory for one.
DefaultPluginManager *newDefaultPluginManager();
void deletePluginManager(DefaultPluginManager *manager);
