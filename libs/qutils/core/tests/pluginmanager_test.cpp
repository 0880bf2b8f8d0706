/*
 * Drives the plugin manager with real shared libraries, copied into a temporary folder for each
 * test, and with descriptors defined here. Results are observed in three ways: log lines kept by
 * RecordingSink, attach and detach events kept by Events, and the dynamic loader itself through
 * isLoaded. Loaded libraries are listed beside a permanent entry named "SystemLib", which holds
 * the host's own descriptors. Several tests check the order of that list, because removal moves
 * the last entry into the gap.
 */
#include "qutils/pluginmanager.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/testpluginapi.h"
#include "qutils/defaultpluginmanager.h"
#include "qutils/interfaces/progress.h"

namespace fs = std::filesystem;

namespace {

using Level = QUtils::ProgressCallback;

// One log call. Comparison covers level and text, so whole logs can be matched in order.
struct Line {
  int level;
  std::string text;
  bool operator==(const Line &o) const { return level == o.level && text == o.text; }
};

// Lets gtest print readable lines when two logs differ.
std::ostream &operator<<(std::ostream &os, const Line &l) { return os << l.level << " " << l.text; }

// Pseudo level for a flush, so that one list can keep log calls and flushes in their common order.
constexpr int kFlush = -1;

// Keeps every line and flush in order.
class RecordingSink : public QUtils::ProgressCallback {
public:
  // The text must be formatted here, because the variable arguments are gone once the call
  // returns. Anything beyond 1023 characters is cut, which matters for tests that compare long
  // paths.
  void log(int, int level, const char *format, ...) override {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    lines.push_back({level, text});
  }
  void flush() override { lines.push_back({kFlush, ""}); }

  // Keeps the logged order, so tests can compare one level as a sequence and ignore the rest.
  std::vector<std::string> textsAt(int level) const {
    std::vector<std::string> out;
    for (const Line &l : lines)
      if (l.level == level) out.push_back(l.text);
    return out;
  }

  std::vector<Line> lines;
};

class Events : public EventLog {
public:
  // Joins both parts into entries such as "attach:alpha", the form the expected lists use.
  void event(const char *what, const char *name) override { list.push_back(std::string(what) + ":" + name); }
  std::vector<std::string> list;
};

// A descriptor of the host's own, for the built-in library; notes a null host argument.
class HostDesc : public PluginDesc {
public:
  HostDesc(uint64_t id, const char *name, Events &log) : id_(id), name_(name), log_(log) {}
  uint64_t getPluginID() override { return id_; }
  Plugin *newPlugin(void *) override { return nullptr; }
  int deletePlugin(Plugin *) override { return 0; }
  const char *getName() override { return name_; }
  // A null host gets its own spelling, so a test can see whether the manager passed its host
  // argument on. The entry goes to log_, not to the host.
  void attach(void *host) override { log_.event(host ? "attach" : "attach(null)", name_); }
  void detach(void *host) override { log_.event(host ? "detach" : "detach(null)", name_); }

private:
  uint64_t id_;
  const char *name_;
  // The log must outlive the manager, whose destruction still detaches listed descriptors.
  Events &log_;
};

class DescNames : public EnumPluginDescCallback {
public:
  // The default limit is far above the number of descriptors in these tests, so such an
  // enumeration runs to its end.
  explicit DescNames(int stopAfter = 1000) : stopAfter_(stopAfter) {}
  int onPluginDesc(PluginDesc *d) override {
    names.push_back(d->getName());
    return int(names.size()) < stopAfter_;
  }
  std::vector<std::string> names;

private:
  int stopAfter_;
};

// Describes each library by its descriptor names joined with '+', as in "gamma+gamma2". A library
// without descriptors appears under its own name, which is how "SystemLib" shows up while the host
// has registered nothing.
class LibNames : public EnumLibDescCallback {
public:
  int onLibDesc(PluginLibDesc *lib) override {
    DescNames descs;
    lib->enumPluginDescs(&descs);
    std::string s;
    for (auto &n : descs.names) s += (s.empty() ? "" : "+") + n;
    names.push_back(s.empty() ? std::string(lib->getName()) : s);
    return 1;
  }
  std::vector<std::string> names;
};

bool isLoaded(const fs::path &p) {
  // RTLD_NOLOAD gives a handle only if the library is already in the process and does not load it.
  // Success still adds a reference, so without the dlclose this check would itself keep the
  // library loaded.
  void *h = dlopen(p.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

class PluginManagerTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The test name in the folder name keeps tests from sharing files.
    root = fs::temp_directory_path() / ("qutils_plugins_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted earlier run may have left, since stray files could match the
    // patterns.
    fs::remove_all(root);
    fs::create_directories(root);
    // Resolves symbolic links in the temporary path, so the texts expected in logs are built from
    // the real path.
    root = fs::canonical(root);
    manager = newDefaultPluginManager();
    ASSERT_NE(manager, nullptr);
  }
  void TearDown() override {
    // Plugins go first because their code lives in the libraries; then the manager, and the files
    // last.
    manager->deleteAllPlugins();
    deletePluginManager(manager);
    fs::remove_all(root);
  }

  // Copies the test library `variant` to dir/name and returns its path.
  fs::path place(const char *variant, const fs::path &dir, const std::string &name) {
    fs::create_directories(dir);
    fs::path to = dir / name;
    // A copy lets each test choose the folder and file name that its patterns should match. The
    // source folder comes from a macro set by the build.
    fs::copy_file(fs::path(QUTILS_TEST_MODULE_DIR) / ("libtp_" + std::string(variant) + ".so"), to,
                  fs::copy_options::overwrite_existing);
    return to;
  }

  // Passes the event list as the host argument and the recorder as the log. The path may contain
  // wildcards.
  PluginLibDesc *load(const fs::path &pattern) { return manager->loadLibrary(pattern.c_str(), &events, &sink); }

  std::vector<std::string> libraryOrder() {
    LibNames names;
    manager->enumLibraries(&names);
    return names.names;
  }

  fs::path root;
  DefaultPluginManager *manager = nullptr;
  // The manager is deleted in TearDown, so both recorders outlive it and can take its last events.
  RecordingSink sink;
  Events events;
};

using Strings = std::vector<std::string>;

TEST_F(PluginManagerTest, LoadLogsEachStepAndRefusesADuplicateId) {
  fs::path a = place("alpha7", root, "a.so");
  fs::path b = place("beta7", root, "b.so");
  PluginLibDesc *libA = load(a);
  ASSERT_NE(libA, nullptr);
  PluginLibDesc *libB = load(b);
  ASSERT_NE(libB, nullptr);

  // The whole log of both calls, flushes included. Beta carries the id that alpha already holds:
  // its library still loads and counts as a success, but a warning takes the place of the "Found
  // plugin" line.
  std::vector<Line> expected = {
      {Level::LEVEL_DEBUG, "loadLibrary(" + a.string() + ")"},
      {Level::LEVEL_DEBUG, "Loading plugin \"" + a.string() + "\""},
      {Level::LEVEL_DEBUG, "Found plugin \"alpha\""},
      {Level::LEVEL_DEBUG, "Plugin library \"" + a.string() + "\" loaded"},
      {Level::LEVEL_INFO, "1 plugin(s) loaded successfully"},
      {kFlush, ""},
      {Level::LEVEL_DEBUG, "loadLibrary(" + b.string() + ")"},
      {Level::LEVEL_DEBUG, "Loading plugin \"" + b.string() + "\""},
      {Level::LEVEL_WARNING, "Duplicate plugin IDs: alpha and beta"},
      {Level::LEVEL_DEBUG, "Plugin library \"" + b.string() + "\" loaded"},
      {Level::LEVEL_INFO, "1 plugin(s) loaded successfully"},
      {kFlush, ""},
  };
  EXPECT_EQ(sink.lines, expected);
  // The refused descriptor was never attached, although a later unload does detach it.
  EXPECT_EQ(events.list, Strings{"attach:alpha"});

  PluginDesc *alpha = manager->findPluginDesc(7);
  ASSERT_NE(alpha, nullptr);
  EXPECT_STREQ(alpha->getName(), "alpha");
  EXPECT_EQ(manager->findPluginDescByName("alpha"), alpha);
  EXPECT_EQ(manager->findPluginDescByName("beta"), nullptr);
  EXPECT_EQ(manager->findPluginDescByName(nullptr), nullptr);

  // The refused descriptor is detached with its library and takes the id entry with it.
  events.list.clear();
  EXPECT_TRUE(manager->unloadLibrary(libB, &events));
  EXPECT_EQ(events.list, Strings{"detach:beta"});
  EXPECT_EQ(manager->findPluginDesc(7), nullptr);
  // Lookup by id and by name are kept apart: the entry for 7 is gone, while the name still leads
  // to alpha.
  EXPECT_EQ(manager->findPluginDescByName("alpha"), alpha);
  EXPECT_FALSE(isLoaded(b));
  EXPECT_TRUE(isLoaded(a));
}

TEST_F(PluginManagerTest, TwoDescriptorsOfOneLibraryWithOneIdAreBothRefused) {
  // The library itself loads, even though neither of its descriptors is accepted.
  ASSERT_NE(load(place("twins", root, "t.so")), nullptr);
  // Each twin is reported against the other, hence two warnings with the names swapped.
  EXPECT_EQ(sink.textsAt(Level::LEVEL_WARNING),
            (Strings{"Duplicate plugin IDs: twin2 and twin1", "Duplicate plugin IDs: twin1 and twin2"}));
  EXPECT_TRUE(events.list.empty());
  EXPECT_EQ(manager->findPluginDesc(8), nullptr);
  EXPECT_EQ(manager->findPluginDescByName("twin1"), nullptr);
}

TEST_F(PluginManagerTest, LibrariesThatFailToLoad) {
  fs::path noDesc = place("nodesc", root / "n", "x.so");
  fs::path nullDesc = place("nulldesc", root / "z", "x.so");
  fs::path throws = place("throws", root / "t", "x.so");
  fs::path junk = root / "j" / "x.so";
  fs::create_directories(junk.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // loaded.
  std::ofstream(junk) << "not a library\n";

  // The first three files can be opened and fail at a later step, after which they stay in the
  // process. The text file is turned down by the loader and never gets in.
  struct Case {
    fs::path path;
    std::string error;
    bool staysLoaded;
  } cases[] = {
      {noDesc, "Error getting library description \"" + noDesc.string() + "\"", true},
      {nullDesc, "Error loading plugin library \"" + nullDesc.string() + "\"", true},
      {throws, "Error loading plugin library \"" + throws.string() + "\"", true},
      {junk, "Error loading plugin library \"" + junk.string() + "\": LoadLibrary failed (", false},
  };
  for (const Case &c : cases) {
    sink.lines.clear();
    EXPECT_EQ(load(c.path), nullptr) << c.path;
    Strings errors = sink.textsAt(Level::LEVEL_ERROR);
    ASSERT_EQ(errors.size(), 1u) << c.path;
    // Only the beginning is compared, because the detail after the parenthesis comes from the
    // loader.
    EXPECT_EQ(errors[0].substr(0, c.error.size()), c.error);
    EXPECT_EQ(sink.textsAt(Level::LEVEL_INFO), Strings{"0 plugin(s) loaded successfully"});
    // The 1 is "SystemLib": a failed library leaves no entry.
    EXPECT_EQ(manager->enumLibraries(nullptr), 1) << c.path;
    EXPECT_EQ(isLoaded(c.path), c.staysLoaded) << c.path;
  }
}

TEST_F(PluginManagerTest, PatternsThatFindNothingOrOneOfTwo) {
  fs::path good = place("alpha7", root, "p1.so");
  std::ofstream(root / "p2.so") << "junk";

  // Null, relative, unresolvable: null and nothing logged.
  EXPECT_EQ(manager->loadLibrary(nullptr, &events, &sink), nullptr);
  EXPECT_EQ(manager->loadLibrary("p*.so", &events, &sink), nullptr);
  EXPECT_EQ(manager->loadLibrary("./p1.so", &events, &sink), nullptr);
  EXPECT_EQ(load(root / "missing" / "p*.so"), nullptr);
  EXPECT_TRUE(sink.lines.empty());

  // The folder exists but nothing in it matches, so the call is logged once, without a summary or
  // a flush. The missing folder above logs nothing at all.
  EXPECT_EQ(load(root / "q*.so"), nullptr);
  EXPECT_EQ(sink.lines, (std::vector<Line>{{Level::LEVEL_DEBUG, "loadLibrary(" + (root / "q*.so").string() + ")"}}));

  sink.lines.clear();
  // Matches both files. The junk one costs an error line, but the good library is still loaded and
  // returned, in whichever order the two are visited.
  PluginLibDesc *lib = load(root / "p?.so");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(sink.textsAt(Level::LEVEL_INFO), Strings{"1 plugin(s) loaded successfully"});
  EXPECT_EQ(sink.textsAt(Level::LEVEL_ERROR).size(), 1u);
  EXPECT_EQ(manager->enumLibraries(nullptr), 2);
  char path[600];
  Plugin *p = manager->newPlugin(7, nullptr, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(manager->getPluginFileName(p, path, sizeof(path)));
  // The path shows which of the two files the plugin's descriptor came from.
  EXPECT_EQ(path, good.string());
}

TEST_F(PluginManagerTest, LoadPluginsWalksFoldersThenPatterns) {
  fs::path d1 = root / "d1", d2 = root / "d2";
  place("alpha7", d1, "a.so");
  place("gamma", d1, "b.so");
  place("alpha9", d2, "a.so");
  place("beta7", d2, "b.so");
  // The doubled and the final ';' produce empty entries, which must be skipped.
  std::string folders = d1.string() + ";;" + d2.string() + ";";
  EXPECT_TRUE(loadPlugins(manager, folders.c_str(), "a*.so;b*.so", &events, &sink));

  // Folders form the outer loop and patterns the inner one, so d1 is finished before d2 begins.
  // Every combination has its own summary line.
  EXPECT_EQ(sink.textsAt(Level::LEVEL_INFO),
            (Strings{"Loading plugins from \"" + (d1 / "a*.so").string() + "\"", "1 plugin(s) loaded successfully",
                     "Loading plugins from \"" + (d1 / "b*.so").string() + "\"", "1 plugin(s) loaded successfully",
                     "Loading plugins from \"" + (d2 / "a*.so").string() + "\"", "1 plugin(s) loaded successfully",
                     "Loading plugins from \"" + (d2 / "b*.so").string() + "\"", "1 plugin(s) loaded successfully",
                     "Finished loading plugins."}));
  // Newest first, the reverse of the load order. Beta's library is listed although its descriptor
  // was refused.
  EXPECT_EQ(libraryOrder(), (Strings{"beta", "alpha", "gamma+gamma2", "alpha", "SystemLib"}));
  // Beta is absent because alpha already holds its id. The second alpha has a different id, and an
  // equal name does not prevent attaching.
  EXPECT_EQ(events.list, (Strings{"attach:alpha", "attach:gamma", "attach:gamma2", "attach:alpha"}));
}

TEST_F(PluginManagerTest, LoadPluginsCollapsesDoubledSeparators) {
  fs::path d = root / "d";
  place("alpha7", d, "a.so");
  // Without the leading '/', putting "//" in front gives exactly two separators, not three.
  std::string rel = d.string().substr(1); // without its leading '/'
  // The rows cover a doubled separator at the end, leading blanks with a doubled one inside, and a
  // leading pair. Only the leading pair is kept.
  struct Case {
    std::string folder, logged;
  } cases[] = {
      {d.string() + "//", d.string() + "/a.so"},
      {" \t" + root.string() + "//d", d.string() + "/a.so"},
      {"//" + rel, "//" + rel + "/a.so"},
  };
  for (const Case &c : cases) {
    sink.lines.clear();
    EXPECT_TRUE(loadPlugins(manager, c.folder.c_str(), "a.so", &events, &sink));
    EXPECT_EQ(sink.textsAt(Level::LEVEL_INFO)[0], "Loading plugins from \"" + c.logged + "\"") << c.folder;
  }
  // "SystemLib" plus three: loading the same file again adds another entry.
  EXPECT_EQ(manager->enumLibraries(nullptr), 4);
}

TEST_F(PluginManagerTest, LoadPluginsGoesOnAfterAnException) {
  // Throws for one pattern and passes the others to the real loader. This works because
  // loadPlugins reaches loadLibrary through a virtual call.
  struct ThrowingManager : DefaultPluginManager {
    PluginLibDesc *loadLibrary(const char *pattern, void *host, QUtils::ProgressCallback *log) override {
      if (std::strstr(pattern, "bad")) throw std::runtime_error("bad pattern");
      return DefaultPluginManager::loadLibrary(pattern, host, log);
    }
  } throwing;
  place("alpha7", root, "a.so");
  // One failing pattern makes the whole result false, yet the next pattern is still tried and its
  // library loaded.
  EXPECT_FALSE(loadPlugins(&throwing, root.c_str(), "bad*.so;a.so", &events, &sink));
  Strings errors = sink.textsAt(Level::LEVEL_ERROR);
  EXPECT_EQ(errors, Strings{"Fatal error loading plugins."});
  EXPECT_NE(throwing.findPluginDesc(7), nullptr);
  EXPECT_EQ(sink.textsAt(Level::LEVEL_INFO).back(), "Finished loading plugins.");
  EXPECT_FALSE(loadPlugins(nullptr, root.c_str(), "a.so", &events, &sink));
  // A null folder list is no error, just nothing to load, and the log may be null as well.
  EXPECT_TRUE(loadPlugins(manager, nullptr, "a.so", &events, nullptr));
}

TEST_F(PluginManagerTest, EnumerationNewestFirstAndUnloadMovesTheLastIntoTheGap) {
  PluginLibDesc *first = load(place("alpha7", root, "1.so"));
  load(place("gamma", root, "2.so"));
  load(place("alpha9", root, "3.so"));
  EXPECT_EQ(libraryOrder(), (Strings{"alpha", "gamma+gamma2", "alpha", "SystemLib"}));
  EXPECT_EQ(manager->enumLibraries(nullptr), 4);

  DescNames all;
  EXPECT_EQ(manager->enumPluginDescs(&all), 4);
  EXPECT_EQ(all.names, (Strings{"alpha", "gamma", "gamma2", "alpha"}));
  DescNames once(1);
  // Here the result is the number of descriptors visited, so stopping after the first gives 1.
  // Without a callback all are counted.
  EXPECT_EQ(manager->enumPluginDescs(&once), 1);
  EXPECT_EQ(manager->enumPluginDescs(nullptr), 4);

  ASSERT_TRUE(manager->unloadLibrary(first, nullptr));
  // The list was system, alpha7, gamma, alpha9. Removing alpha7 moves alpha9 into its place, and
  // reading from the end then gives gamma, alpha9, system.
  EXPECT_EQ(libraryOrder(), (Strings{"gamma+gamma2", "alpha", "SystemLib"}));
  // The moved library must still be found through the id of its descriptor.
  PluginDesc *alpha9 = manager->findPluginDesc(9);
  ASSERT_NE(alpha9, nullptr);
  EXPECT_EQ(manager->findPluginDesc(7), nullptr);
}

TEST_F(PluginManagerTest, TwoDescriptorsSharingAName) {
  load(place("alpha7", root, "1.so"));
  PluginLibDesc *second = load(place("alpha9", root, "2.so"));
  EXPECT_EQ(events.list, (Strings{"attach:alpha", "attach:alpha"}));
  PluginDesc *alpha7 = manager->findPluginDesc(7);
  ASSERT_NE(alpha7, nullptr);
  ASSERT_NE(manager->findPluginDesc(9), nullptr);
  // The first descriptor to register a name keeps it.
  EXPECT_EQ(manager->findPluginDescByName("alpha"), alpha7);

  ASSERT_TRUE(manager->unloadLibrary(second, nullptr));
  // Unloading the second library removes the shared name entry, though it led to the first one's
  // descriptor. By id that descriptor is still found.
  EXPECT_EQ(manager->findPluginDescByName("alpha"), nullptr);
  EXPECT_EQ(manager->findPluginDesc(7), alpha7);
}

TEST_F(PluginManagerTest, UnloadRefusals) {
  PluginLibDesc *lib = load(place("alpha7", root, "a.so"));
  ASSERT_NE(lib, nullptr);
  PluginLibDesc *system = nullptr;
  // Enumeration ends with the oldest entry, so the last library seen is the system one.
  struct Last : EnumLibDescCallback {
    PluginLibDesc *last = nullptr;
    int onLibDesc(PluginLibDesc *l) override {
      last = l;
      return 1;
    }
  } finder;
  manager->enumLibraries(&finder);
  system = finder.last;
  ASSERT_STREQ(system->getName(), "SystemLib");

  int unknown = 0;
  EXPECT_FALSE(manager->unloadLibrary(system, nullptr));
  // An int lies behind this pointer, so it has to be refused by comparing addresses, without
  // reading through it.
  EXPECT_FALSE(manager->unloadLibrary(reinterpret_cast<PluginLibDesc *>(&unknown), nullptr));
  EXPECT_FALSE(manager->unloadLibrary(nullptr, nullptr));
  // With two entries, 0 is the system library and 2 is one past the end.
  for (int index : {0, -1, 2, 100}) EXPECT_FALSE(manager->unloadLibraryAt(index, nullptr)) << index;
  EXPECT_EQ(manager->enumLibraries(nullptr), 2);

  // While a plugin of the library lives, nothing unloads it.
  Plugin *p = manager->newPlugin(7, nullptr, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(manager->unloadLibrary(lib, nullptr));
  EXPECT_FALSE(manager->unloadLibraryAt(1, nullptr));
  // With its only loaded library in use, the call reports failure and leaves the list as it was.
  EXPECT_FALSE(manager->unloadAllLibraries(nullptr));
  EXPECT_EQ(manager->enumLibraries(nullptr), 2);
  EXPECT_NE(manager->findPluginDesc(7), nullptr);
  EXPECT_TRUE(isLoaded(root / "a.so"));

  // The value comes from the library's own descriptor, so the deletion ran there. With the plugin
  // gone, the same unload now succeeds.
  EXPECT_EQ(manager->deletePlugin(p), kTestDeleteResult);
  EXPECT_TRUE(manager->unloadLibraryAt(1, nullptr));
  EXPECT_EQ(manager->enumLibraries(nullptr), 1);
  // Having only the system library left counts as success.
  EXPECT_TRUE(manager->unloadAllLibraries(nullptr));
  EXPECT_FALSE(isLoaded(root / "a.so"));
}

TEST_F(PluginManagerTest, DestroyingLeavesALibraryWithLivePluginsLoaded) {
  fs::path path = place("alpha7", root, "a.so");
  ASSERT_NE(load(path), nullptr);
  Plugin *p = manager->newPlugin(7, nullptr, 0);
  ASSERT_NE(p, nullptr);
  // The code of p lives in the library, so destroying the manager must leave it loaded; otherwise
  // the deletePlugin call below would jump into unmapped memory.
  deletePluginManager(manager);
  // TearDown needs a valid manager.
  manager = newDefaultPluginManager();
  EXPECT_TRUE(isLoaded(path));
  // The new manager does not know p, so p is deleted through its own descriptor.
  EXPECT_EQ(p->deletePlugin(), kTestDeleteResult);
}

TEST_F(PluginManagerTest, ProcAddressByExactFileName) {
  fs::path path = place("alpha7", root, "Alpha.so");
  ASSERT_NE(load(path), nullptr);
  using NameFn = const char *(*)();
  // Nothing checks this cast: NameFn must match the signature of the exported function.
  auto fn = reinterpret_cast<NameFn>(manager->getLibraryProcAddress("Alpha.so", "testPluginFirstName"));
  ASSERT_NE(fn, nullptr);
  EXPECT_STREQ(fn(), "alpha");
  // The name is compared with case, and a full path is not accepted in its place.
  EXPECT_EQ(manager->getLibraryProcAddress("alpha.so", "testPluginFirstName"), nullptr);
  EXPECT_EQ(manager->getLibraryProcAddress(path.c_str(), "testPluginFirstName"), nullptr);
  EXPECT_EQ(manager->getLibraryProcAddress("Alpha.so", "noSuchSymbol"), nullptr);
  EXPECT_EQ(manager->getLibraryProcAddress("", "testPluginFirstName"), nullptr);
  EXPECT_EQ(manager->getLibraryProcAddress(nullptr, "testPluginFirstName"), nullptr);
  EXPECT_EQ(manager->getLibraryProcAddress("Alpha.so", nullptr), nullptr);
}

TEST_F(PluginManagerTest, PluginFileName) {
  fs::path path = place("alpha7", root, "a.so");
  ASSERT_NE(manager->loadLibrary(path.c_str(), &events, nullptr), nullptr); // no sink: nothing logged
  Plugin *p = manager->newPlugin(7, nullptr, 0);
  ASSERT_NE(p, nullptr);

  char buf[8];
  std::memset(buf, 'x', sizeof(buf));
  // Size 1 has room for the terminator alone; the untouched 'x' behind it shows that nothing was
  // written past the size.
  EXPECT_TRUE(manager->getPluginFileName(p, buf, 1));
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 'x');
  std::memset(buf, 'x', sizeof(buf));
  // Size 0 writes nothing and still returns true: the result says that the plugin's library was
  // found, not that the path fitted.
  EXPECT_TRUE(manager->getPluginFileName(p, buf, 0));
  EXPECT_EQ(buf[0], 'x');
  EXPECT_TRUE(manager->getPluginFileName(p, buf, sizeof(buf)));
  // Eight bytes hold seven characters and the terminator.
  EXPECT_EQ(std::string(buf), path.string().substr(0, 7));

  // A built-in descriptor's plugin gets the empty path; unknown ones get nothing.
  Plugin plain;
  EXPECT_FALSE(manager->getPluginFileName(&plain, buf, sizeof(buf)));
  EXPECT_FALSE(manager->getPluginFileName(nullptr, buf, sizeof(buf)));
  // A plugin without a descriptor reports plugin id 0, so listing a descriptor with that id makes
  // the lookup succeed for it.
  HostDesc zero(0, "zero", events);
  manager->addSystemPlugin(&zero, &events);
  std::memset(buf, 'x', sizeof(buf));
  EXPECT_TRUE(manager->getPluginFileName(&plain, buf, sizeof(buf)));
  EXPECT_EQ(buf[0], 0);
  // The descriptor is local, so it must leave the manager before the test returns.
  manager->removeSystemPlugin(&zero, &events);
}

TEST_F(PluginManagerTest, SystemPlugins) {
  HostDesc a(1, "a", events), b(2, "b", events), c(3, "c", events);
  for (HostDesc *d : {&a, &b, &c}) EXPECT_TRUE(manager->addSystemPlugin(d, &events));
  // Null is accepted without adding anything, as the orders below confirm.
  EXPECT_TRUE(manager->addSystemPlugin(nullptr, &events));
  EXPECT_EQ(manager->findPluginDescByName("b"), &b);
  EXPECT_EQ(manager->findPluginDesc(3), &c);

  // Adding a listed descriptor detaches it and appends it again.
  events.list.clear();
  // From a, b, c, taking a out moves c to the front, leaving c, b; a is then appended, giving c,
  // b, a.
  manager->addSystemPlugin(&a, &events);
  EXPECT_EQ(events.list, (Strings{"detach:a", "attach:a"}));
  EXPECT_EQ(libraryOrder(), Strings{"c+b+a"});

  // Removal moves the last descriptor into the gap.
  events.list.clear();
  EXPECT_TRUE(manager->removeSystemPlugin(&c, &events));
  // Removing a descriptor that is no longer listed returns true and detaches nothing.
  EXPECT_TRUE(manager->removeSystemPlugin(&c, &events));
  EXPECT_EQ(events.list, Strings{"detach:c"});
  EXPECT_EQ(libraryOrder(), Strings{"a+b"});
  EXPECT_EQ(manager->findPluginDesc(3), nullptr);
  manager->addSystemPlugin(&c, &events);

  events.list.clear();
  EXPECT_TRUE(manager->removeAllSystemPlugins(&events));
  // The list was a, b, c again, so all are detached from the end backwards.
  EXPECT_EQ(events.list, (Strings{"detach:c", "detach:b", "detach:a"}));
  for (HostDesc *d : {&a, &b, &c}) {
    EXPECT_EQ(manager->findPluginDescByName(d->getName()), nullptr);
    EXPECT_EQ(manager->findPluginDesc(d->getPluginID()), nullptr);
  }
  EXPECT_EQ(libraryOrder(), Strings{"SystemLib"});
}

TEST_F(PluginManagerTest, ManagerDestructionDetachesWithoutHostArgument) {
  HostDesc a(1, "a", events);
  EXPECT_TRUE(manager->addSystemPlugin(&a, &events));
  ASSERT_NE(load(place("alpha7", root, "a.so")), nullptr);
  // Drops the attach events, so only those from the destruction remain.
  events.list.clear();
  deletePluginManager(manager);
  manager = newDefaultPluginManager();
  // The destructor has no host argument to hand on. HostDesc still records the call because it
  // keeps its own log; the loaded library's descriptor adds no entry.
  EXPECT_EQ(events.list, Strings{"detach(null):a"});
  EXPECT_FALSE(isLoaded(root / "a.so"));
  // Deleting a null manager must be harmless.
  deletePluginManager(nullptr);
}

} // namespace
