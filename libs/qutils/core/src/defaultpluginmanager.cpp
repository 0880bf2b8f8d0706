/*
 * Loads plugin libraries, files their descriptors by name and id, and leaves the handling of
 * plugin instances to instances_. Entry 0 of libraries_ stands for the system plugins and has no
 * module; loaded libraries follow from index 1. Loading goes from a path pattern through loadOne()
 * to AttachDescCb, which attaches and registers the descriptors. Unloading is refused while an
 * instance uses one of the library's descriptors, and detaches them before the module is freed.
 * Descriptor callbacks return nonzero to go on and 0 to stop.
 */
#include "qutils/defaultpluginmanager.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "core/platform/fs.h"
#include "qutils/charstring.h"
#include "qutils/dynlib.h"
#include "qutils/errorchain.h"
#include "qutils/interfaces/progress.h"
#include "qutils/paths.h"
#include "qutils/stringlist.h"
#include "qutils/tokenizer.h"

namespace {

// Also the limit for copies into PluginLibEntry::path, so that array must be at least this large.
constexpr int kPathSize = 512;
constexpr int kJoinedSize = 1024;

const char *nameText(PluginDesc *d) {
  const char *n = d ? d->getName() : nullptr;
  return n ? n : "(null)";
}

// First descriptor other than `excluded` that reports the wanted id.
class FindPluginDescCb : public EnumPluginDescCallback {
public:
  FindPluginDescCb(PluginDesc *excluded, uint64_t id) : excluded_(excluded), id_(id) {}
  int onPluginDesc(PluginDesc *d) override {
    if (!d || d == excluded_) return 1;
    if (d->getPluginID() != id_) return 1;
    found = d;
    return 0;
  }
  PluginDesc *found = nullptr;

private:
  PluginDesc *excluded_;
  uint64_t id_;
};

// Attaches and registers each descriptor of a library unless another descriptor has its id.
class AttachDescCb : public EnumPluginDescCallback {
public:
  AttachDescCb(DefaultPluginManager *m, QUtils::ProgressCallback *log, void *host) : m_(m), log_(log), host_(host) {}
  int onPluginDesc(PluginDesc *d) override {
    if (!d) return 1;
    // The library being loaded is already listed when this search runs, so d has to be excluded or
    // it would be found as its own duplicate.
    FindPluginDescCb same(d, d->getPluginID());
    m_->enumPluginDescs(&same);
    if (same.found) {
      if (log_) log_->warning("Duplicate plugin IDs: %s and %s", nameText(same.found), nameText(d));
      return 1;
    }
    if (log_) log_->debug("Found plugin \"%s\"", nameText(d));
    d->attach(host_);
    m_->registerDesc(d);
    return 1;
  }

private:
  DefaultPluginManager *m_;
  QUtils::ProgressCallback *log_;
  void *host_;
};

class DetachDescCb : public EnumPluginDescCallback {
public:
  DetachDescCb(void *host, DefaultPluginManager *m) : host_(host), m_(m) {}
  int onPluginDesc(PluginDesc *d) override {
    if (!d) return 1;
    // Unregistered first, so that a lookup made during detach() no longer finds the descriptor.
    m_->unregisterDesc(d);
    d->detach(host_);
    return 1;
  }

private:
  void *host_;
  DefaultPluginManager *m_;
};

// Counts the calls into the user's callback, including the one that stopped it.
class EnumDescs : public EnumPluginDescCallback {
public:
  explicit EnumDescs(EnumPluginDescCallback *user) : user_(user) {}
  int onPluginDesc(PluginDesc *d) override {
    ++calls;
    // Without a user callback the descriptors are merely counted.
    if (!user_ || user_->onPluginDesc(d)) return 1;
    stopped = 1;
    return 0;
  }
  int calls = 0;
  int stopped = 0;

private:
  EnumPluginDescCallback *user_;
};

class EnumThisLibraryPlugins : public EnumPluginDescCallback {
public:
  explicit EnumThisLibraryPlugins(uint64_t id) : id_(id) {}
  int onPluginDesc(PluginDesc *d) override {
    if (d && d->getPluginID() == id_) found = true;
    return 1;
  }
  bool found = false;

private:
  uint64_t id_;
};

// True for any descriptor that the set contains.
class ContainsDescCb : public EnumPluginDescCallback {
public:
  explicit ContainsDescCb(PluginDesc *wanted) : wanted_(wanted) {}
  int onPluginDesc(PluginDesc *d) override {
    // Compares addresses, not ids, so a descriptor with the same id in another library does not
    // match.
    if (d != wanted_) return 1;
    found = true;
    return 0;
  }
  bool found = false;

private:
  PluginDesc *wanted_;
};

// Keeps at most size - 1 characters and terminates them, so size must be at least 1: "abcdef" with
// size 4 becomes "abc".
void copyCut(char *dst, const char *src, int size) {
  size_t n = std::strlen(src);
  if (n > size_t(size - 1)) n = size_t(size - 1);
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

// The last "/" or "\\" of a text, or null.
const char *lastSeparator(const char *text) {
  const char *found = nullptr;
  for (const char *p = text; *p; ++p)
    if (*p == '/' || *p == '\\') found = p;
  return found;
}

// Appends text behind the text in out, cut so that out keeps at most size - 1 characters.
void appendCut(char *out, const char *text, int size) {
  size_t have = std::strlen(out);
  if (have + 1 >= size_t(size)) return;
  // The rest of the buffer is the limit: size 8 with "/lib" already in it leaves room for 3 more
  // characters and the terminator.
  copyCut(out + have, text, size - int(have));
}


} // namespace

// Returns the number of descriptors, or the index of the one at which the callback stopped. The
// count is read once, so the callback must not shrink the list.
int SystemLibDesc::enumPluginDescs(EnumPluginDescCallback *cb) {
  int n = descs_.count;
  if (!cb) return n;
  for (int i = 0; i < n; ++i)
    if (!cb->onPluginDesc(descs_[i])) return i;
  return n;
}

Plugin *PluginManager::newPluginByName(const char *name, void *pluginArg, uint64_t instanceId) {
  PluginDesc *desc = findPluginDescByName(name);
  if (!desc) return nullptr;
  // Goes on by id, so newPlugin() looks the descriptor up again under that id.
  return newPlugin(desc->getPluginID(), pluginArg, instanceId);
}

DefaultPluginManager::DefaultPluginManager() : system_(this) {
  // Sets up entry 0 for the system plugins. Its null module must not be freed, which is why the
  // unloading methods start at index 1.
  libraries_.reserve(1, false);
  PluginLibEntry &e = libraries_[0];
  e.path[0] = 0;
  e.libDesc = &system_;
  e.module = nullptr;
}

DefaultPluginManager::~DefaultPluginManager() {
  // Libraries whose plugins are still in use are passed over here, so plugins have to be deleted
  // beforehand if their libraries are to go. Descriptors are detached with a null host argument.
  unloadAllLibraries(nullptr);
  removeAllSystemPlugins(nullptr);
}

void DefaultPluginManager::destroy() { delete this; }

void DefaultPluginManager::registerDesc(PluginDesc *d) {
  // A descriptor without a name can be found by its id only.
  if (const char *name = d->getName()) names_.insert(name, d);
  ids_.insert(d->getPluginID(), d);
}

void DefaultPluginManager::unregisterDesc(PluginDesc *d) {
  if (const char *name = d->getName()) names_.remove(name);
  ids_.remove(d->getPluginID());
}

// Loads the files that match the pattern and returns the last library loaded, or null if there was
// none. The folder is resolved once and the matching file names are put behind it: if "/opt/link/"
// resolves to "/data/plugins", the match "/opt/link/a.so" is loaded as "/data/plugins/a.so".
PluginLibDesc *DefaultPluginManager::loadLibrary(const char *pattern, void *hostArg, QUtils::ProgressCallback *log) {
  // Only absolute patterns: the loader never searches its own path or the current folder.
  if (!pattern || pattern[0] != '/') return nullptr;
  // Cannot be null, because the pattern starts with "/".
  const char *slash = lastSeparator(pattern);
  std::string folderPart(pattern, size_t(slash - pattern) + 1);
  std::replace(folderPart.begin(), folderPart.end(), '\\', '/');
  std::string real;
  // A folder too long for the path buffer is refused here, since cutting it would name a different
  // folder.
  if (QUtils::platform::fsRealPath(folderPart.c_str(), real) != 0 || real.size() >= size_t(kPathSize)) return nullptr;
  // The root becomes empty text, as a "/" is added behind the folder below.
  const char *folder = real == "/" ? "" : real.c_str();

  if (log) log->debug("loadLibrary(%s)", pattern);

  QUtils::StringList matches;
  if (!matches.listFiles(pattern)) return nullptr;
  size_t prefix = size_t(slash - pattern) + 1;
  PluginLibDesc *last = nullptr;
  int loaded = 0;
  for (int i = 0; i < matches.size(); ++i) {
    const char *match = matches.get(i);
    // A shorter match would put match + prefix beyond its terminator.
    if (!match || std::strlen(match) < prefix) continue;
    char path[kPathSize];
    copyCut(path, folder, kPathSize);
    appendCut(path, "/", kPathSize);
    appendCut(path, match + prefix, kPathSize);
    if (PluginLibDesc *lib = loadOne(path, hostArg, log)) {
      ++loaded;
      last = lib;
    }
  }
  if (log) {
    log->info("%d plugin(s) loaded successfully", loaded);
    log->flush();
  }
  return last;
}

PluginLibDesc *DefaultPluginManager::loadOne(const char *path, void *hostArg, QUtils::ProgressCallback *log) {
  if (!path) return nullptr;
  if (log) log->debug("Loading plugin \"%s\"", path);
  QUtils::ErrorChain err;
  void *module = QUtils::loadLibrary(path, err);
  if (!module) {
    if (log) log->error("Error loading plugin library \"%s\": %s", path, err.getRecord()->message);
    return nullptr;
  }
  // A plugin library has to export this function; its result lists the library's descriptors.
  auto getLibDesc = reinterpret_cast<GetLibDescFunc>(QUtils::getProcAddress(module, "getLibDesc"));
  if (!getLibDesc) {
    if (log) log->error("Error getting library description \"%s\"", path);
    return nullptr;
  }
  int index = libraries_.count;
  libraries_.reserve(index + 1, false);
  PluginLibEntry &e = libraries_[index];
  copyCut(e.path, path, kPathSize);
  e.libDesc = nullptr;
  e.module = module;

  PluginLibDesc *lib = nullptr;
  bool failed = false;
  try {
    lib = getLibDesc();
    // Stored before the enumeration, so that the duplicate search in AttachDescCb covers this
    // library's own descriptors as well.
    libraries_[index].libDesc = lib;
    if (lib) {
      AttachDescCb attach(this, log, hostArg);
      lib->enumPluginDescs(&attach);
    }
  } catch (...) {
    failed = true;
  }
  if (failed || !lib) {
    if (log) log->error("Error loading plugin library \"%s\"", path);
    int last = libraries_.count - 1;
    // Closes the gap with the last entry, so the order of the list is not kept.
    if (index != last) libraries_[index] = libraries_[last];
    libraries_.reserve(last, false);
    return nullptr;
  }
  if (log) log->debug("Plugin library \"%s\" loaded", path);
  return lib;
}

// Tells whether a plugin instance still uses a descriptor of lib. Unloading then would leave that
// instance with code that is no longer in memory.
bool DefaultPluginManager::pluginsAlive(PluginLibDesc *lib) const {
  return instances_.anyDesc([lib](PluginDesc *d) {
    ContainsDescCb contains(d);
    lib->enumPluginDescs(&contains);
    return contains.found;
  });
}

// Callers make sure that index is at least 1, that the entry has a description and that none of
// its plugins is alive. The entry leaves the list even if freeing the module fails; the result
// reports just the freeing.
bool DefaultPluginManager::unloadEntry(int index, void *hostArg) {
  PluginLibEntry entry = libraries_[index];
  DetachDescCb detach(hostArg, this);
  // Has to come before freeLibrary(), as the descriptors and their detach() belong to the module.
  entry.libDesc->enumPluginDescs(&detach);
  bool freed = QUtils::freeLibrary(entry.module);
  int last = libraries_.count - 1;
  if (index != last) libraries_[index] = libraries_[last];
  libraries_.reserve(last, false);
  return freed;
}

bool DefaultPluginManager::unloadLibrary(PluginLibDesc *lib, void *hostArg) {
  if (!lib || libraries_.count < 2) return false;
  for (int i = libraries_.count - 1; i >= 1; --i) {
    if (libraries_[i].libDesc != lib) continue;
    if (pluginsAlive(lib)) return false;
    return unloadEntry(i, hostArg);
  }
  return false;
}

bool DefaultPluginManager::unloadLibraryAt(int index, void *hostArg) {
  if (index < 1 || index >= libraries_.count) return false;
  PluginLibDesc *lib = libraries_[index].libDesc;
  if (!lib || pluginsAlive(lib)) return false;
  return unloadEntry(index, hostArg);
}

bool DefaultPluginManager::unloadAllLibraries(void *hostArg) {
  bool all = true;
  // Runs from the end because unloadEntry() moves the last entry into the freed slot. That entry
  // has already been visited: if 3 stays and 2 is unloaded, 3 moves to slot 2 and the loop goes on
  // with 1.
  for (int i = libraries_.count - 1; i >= 1; --i) {
    PluginLibDesc *lib = libraries_[i].libDesc;
    if (!lib || pluginsAlive(lib)) {
      all = false;
      continue;
    }
    if (!unloadEntry(i, hostArg)) all = false;
  }
  return all;
}

bool DefaultPluginManager::addSystemPlugin(PluginDesc *desc, void *hostArg) {
  if (!desc) return true;
  auto &list = system_.descs();
  for (int i = list.count - 1; i >= 0; --i) {
    if (list[i] == desc) {
      // Adding a descriptor again detaches it first, so it ends up listed once and attached with
      // the new hostArg.
      removeSystemPlugin(desc, hostArg);
      break;
    }
  }
  // Read after the possible removal, which shortens the list.
  int n = list.count;
  list.reserve(n + 1, false);
  list[n] = desc;
  registerDesc(desc);
  desc->attach(hostArg);
  return true;
}

bool DefaultPluginManager::removeSystemPlugin(PluginDesc *desc, void *hostArg) {
  auto &list = system_.descs();
  for (int i = list.count - 1; i >= 0; --i) {
    if (list[i] != desc) continue;
    unregisterDesc(desc);
    int last = list.count - 1;
    // The last descriptor takes the free place. A descriptor that is not in the list changes
    // nothing, and the result is still true.
    list[i] = list[last];
    list.reserve(last, false);
    desc->detach(hostArg);
    break;
  }
  return true;
}

bool DefaultPluginManager::removeAllSystemPlugins(void *hostArg) {
  auto &list = system_.descs();
  for (int i = list.count - 1; i >= 0; --i) {
    PluginDesc *d = list[i];
    unregisterDesc(d);
    d->detach(hostArg);
  }
  // Emptied only after the loop, so the indices stay valid while descriptors are detached.
  list.freeMem();
  return true;
}

int DefaultPluginManager::enumLibraries(EnumLibDescCallback *cb) {
  int n = libraries_.count;
  if (!cb) return n;
  // Going backwards lets the callback unload the library it is given, since the entry moved into
  // its slot has been seen already. The result is the full count even after an early stop.
  for (int i = n - 1; i >= 0; --i)
    if (!cb->onLibDesc(libraries_[i].libDesc)) break;
  return n;
}

// Visits the newest entries first and the system plugins last. Returns how many descriptors were
// passed on, including the one that stopped it: 3 in the first library and a stop at the second of
// the next give 5.
int DefaultPluginManager::enumPluginDescs(EnumPluginDescCallback *cb) {
  int total = 0;
  for (int i = libraries_.count - 1; i >= 0; --i) {
    PluginLibDesc *lib = libraries_[i].libDesc;
    // An entry has no description while its getLibDesc() is still running.
    if (!lib) continue;
    // Counted here because a library's own return value does not tell a stop from a complete run.
    EnumDescs counter(cb);
    lib->enumPluginDescs(&counter);
    total += counter.calls;
    if (counter.stopped) break;
  }
  return total;
}

PluginDesc *DefaultPluginManager::findPluginDescByName(const char *name) {
  if (!name) return nullptr;
  auto it = names_.find(name);
  return it != names_.end() ? it.value() : nullptr;
}

PluginDesc *DefaultPluginManager::findPluginDesc(uint64_t pluginId) {
  return static_cast<PluginDesc *>(ids_.find(pluginId));
}

Plugin *DefaultPluginManager::newPlugin(uint64_t pluginId, void *pluginArg, uint64_t instanceId) {
  // The lookup is passed as a function, so create() decides whether and when it runs.
  return instances_.create(instanceId, [&] { return findPluginDesc(pluginId); }, pluginArg);
}

int DefaultPluginManager::deletePlugin(Plugin *plugin) { return instances_.remove(plugin); }

void DefaultPluginManager::deleteAllPlugins() { instances_.removeAll(); }

int DefaultPluginManager::enumPlugins(EnumPluginCallback *cb) { return instances_.enumerate(cb); }

Plugin *DefaultPluginManager::findPlugin(uint64_t instanceId) { return instances_.find(instanceId); }

bool DefaultPluginManager::saveState(PStream *stream) { return instances_.save(stream); }

bool DefaultPluginManager::loadState(PStream *stream) { return instances_.load(stream); }

void DefaultPluginManager::setPluginInstanceID(Plugin *plugin, uint64_t instanceId) {
  instances_.move(plugin, instanceId);
}

void DefaultPluginManager::setLastInstanceID(uint64_t instanceId) { instances_.setLastId(instanceId); }

// Finds the library by the plugin's id and copies its path, cut to size. A system plugin matches
// entry 0, which gives an empty path and still true. With a null buffer the call only tells
// whether a library was found.
bool DefaultPluginManager::getPluginFileName(Plugin *plugin, char *buffer, int size) {
  if (!plugin) return false;
  PluginDesc *desc = plugin->getPluginDesc();
  uint64_t id = desc ? desc->getPluginID() : 0;
  for (int i = 0; i < libraries_.count; ++i) {
    PluginLibDesc *lib = libraries_[i].libDesc;
    if (!lib) continue;
    EnumThisLibraryPlugins match(id);
    lib->enumPluginDescs(&match);
    if (!match.found) continue;
    if (buffer && size > 0) copyCut(buffer, libraries_[i].path, size);
    return true;
  }
  return false;
}

void *DefaultPluginManager::getLibraryProcAddress(const char *libraryName, const char *symbol) {
  if (!libraryName || !symbol) return nullptr;
  for (int i = 0; i < libraries_.count; ++i) {
    const PluginLibEntry &e = libraries_[i];
    const char *slash = lastSeparator(e.path);
    const char *file = slash ? slash + 1 : e.path;
    // Compares the file name without its folder, so the first of two libraries with the same file
    // name wins.
    if (std::strncmp(file, libraryName, kPathSize) != 0) continue;
    return e.module ? QUtils::getProcAddress(e.module, symbol) : nullptr;
  }
  return nullptr;
}

DefaultPluginManager *newDefaultPluginManager() {
  try {
    return new DefaultPluginManager();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

void deletePluginManager(DefaultPluginManager *manager) {
  if (manager) manager->destroy();
}

// Tries every pattern in every folder, so 2 folders and 3 patterns make 6 loadLibrary() calls. The
// result turns false only when an exception was caught; a pattern that loads nothing does not
// count as an error.
bool loadPlugins(PluginManager *manager, const char *folders, const char *patterns, void *hostArg,
                 QUtils::ProgressCallback *log) {
  if (!manager) return false;
  bool ok = true;
  QUtils::Tokenizer folderList;
  for (const char *folderItem = folderList.begin(folders); folderItem; folderItem = folderList.next()) {
    // The token buffer is reused by next(): keep the folder.
    char folder[kJoinedSize];
    copyCut(folder, folderItem, kJoinedSize);
    QUtils::Tokenizer patternList;
    for (const char *patternItem = patternList.begin(patterns); patternItem; patternItem = patternList.next()) {
      try {
        char joined[kJoinedSize];
        copyCut(joined, folder, kJoinedSize);
        QUtils::appendPath(joined, patternItem, kJoinedSize);
        // Leading blanks are skipped because loadLibrary() accepts only a pattern whose first
        // character is "/".
        char *path = joined;
        while (*path == ' ' || *path == '\t') ++path;
        bool networkPair = (path[0] == '/' || path[0] == '\\') && (path[1] == '/' || path[1] == '\\');
        // Starting one character later leaves a leading pair of separators intact, as in
        // "//srv//a".
        QUtils::collapseSeparators(networkPair ? path + 1 : path);
        if (log) log->info("Loading plugins from \"%s\"", path);
        manager->loadLibrary(path, hostArg, log);
      } catch (...) {
        // The loops carry on with the next pattern after a failure.
        if (log) log->error("Fatal error loading plugins.");
        ok = false;
      }
    }
  }
  if (log) log->info("Finished loading plugins.");
  return ok;
}
