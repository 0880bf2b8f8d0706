// A plugin library for the plugin manager tests; the TEST_PLUGIN_* definition picks what it offers.
#include <cstdint>
#include <stdexcept>

#include "qutils/pluginmanager.h"
#include "testpluginapi.h"

namespace {

// Identity of one descriptor. The variants overlap on purpose: alpha and beta share id 7 under
// different names, alpha appears with both 7 and 9, and the twins share id 8 inside one library.
struct DescSpec {
  uint64_t id;
  const char *name;
};

#if defined(TEST_PLUGIN_ALPHA7)
const DescSpec kDescs[] = {{7, "alpha"}};
#elif defined(TEST_PLUGIN_BETA7)
const DescSpec kDescs[] = {{7, "beta"}};
#elif defined(TEST_PLUGIN_TWINS)
const DescSpec kDescs[] = {{8, "twin1"}, {8, "twin2"}};
#elif defined(TEST_PLUGIN_ALPHA9)
const DescSpec kDescs[] = {{9, "alpha"}};
#else
const DescSpec kDescs[] = {{10, "gamma"}, {11, "gamma2"}};
#endif
constexpr int kDescCount = int(sizeof(kDescs) / sizeof(kDescs[0]));

class TestPlugin : public Plugin {
public:
  explicit TestPlugin(PluginDesc *desc) : desc_(desc) {}
  PluginDesc *getPluginDesc() override { return desc_; }

private:
  // Borrowed: the descriptor belongs to the library object and must outlive the plugin.
  PluginDesc *desc_;
};

class TestDesc : public PluginDesc {
public:
  void init(const DescSpec &spec) { spec_ = spec; }
  uint64_t getPluginID() override { return spec_.id; }
  Plugin *newPlugin(void *) override { return new TestPlugin(this); }
  int deletePlugin(Plugin *plugin) override {
    delete plugin;
    return kTestDeleteResult;
  }
  const char *getName() override { return spec_.name; }
  void attach(void *host) override {
    // The host arrives as void*, so the cast is only valid if the caller passed an EventLog
    // pointer. A null host skips the report.
    if (host) static_cast<EventLog *>(host)->event("attach", spec_.name);
  }
  void detach(void *host) override {
    if (host) static_cast<EventLog *>(host)->event("detach", spec_.name);
  }

private:
  DescSpec spec_{};
};

class TestLib : public PluginLibDesc {
public:
  TestLib() {
    // Array elements are default-constructed, so their specs are filled in afterwards.
    for (int i = 0; i < kDescCount; ++i) descs_[i].init(kDescs[i]);
  }
  const char *getName() override { return "test library"; }
  const char *getDescription() override { return "plugins for the manager tests"; }
  // Without a callback this only counts. Otherwise a false answer stops the walk and its index is
  // returned: refusing the second of two descriptors gives 1, accepting both gives 2.
  int enumPluginDescs(EnumPluginDescCallback *cb) override {
    if (!cb) return kDescCount;
    for (int i = 0; i < kDescCount; ++i)
      if (!cb->onPluginDesc(&descs_[i])) return i;
    return kDescCount;
  }

private:
  TestDesc descs_[kDescCount];
};

} // namespace

// C linkage keeps the plain name for look-up by string, and default visibility exports it even in
// a build that hides symbols.
#define TEST_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// Which library this is, for look-ups of an export by library name.
TEST_PLUGIN_EXPORT const char *testPluginFirstName() { return kDescs[0].name; }

#if defined(TEST_PLUGIN_NULLDESC)
TEST_PLUGIN_EXPORT PluginLibDesc *getLibDesc() { return nullptr; }
#elif defined(TEST_PLUGIN_THROWS)
TEST_PLUGIN_EXPORT PluginLibDesc *getLibDesc() { throw std::runtime_error("no descriptor"); }
#elif !defined(TEST_PLUGIN_NODESC)
TEST_PLUGIN_EXPORT PluginLibDesc *getLibDesc() {
  // Built on the first call and shared by later ones. The library owns it, so callers must not
  // delete it or use it after unloading.
  static TestLib lib;
  return &lib;
}
#endif
