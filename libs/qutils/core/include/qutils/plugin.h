// Interface objects found by numeric id, and the objects that carry them.
// An object with optional capabilities derives from PluginBase and hands out
// PluginInterface objects by id; every interface names its carrier and goes back to it
// through release(). Plugin and PluginDesc are what plugin libraries provide.
#pragma once

#include <cstdint>

class PluginBase;

class PluginInterface {
public:
  PluginInterface() = default;
  virtual ~PluginInterface() = default;

  virtual int getInterfaceID() = 0;
  // The object that carries this interface.
  virtual PluginBase *getPlugin() = 0;
  // The interface's fixed name; null in the base.
  virtual const char *getInterfaceName();
  // Hands the interface back to its carrier's releaseInterface (nothing without a carrier).
  virtual void release();
};

class PluginBase {
public:
  PluginBase() = default;
  PluginBase(const PluginBase &) = delete;
  PluginBase &operator=(const PluginBase &) = delete;
  // Frees the interface list oldest first, releasing the owned interfaces.
  virtual ~PluginBase();

  // The newest listed non-null interface with that id, or null.
  virtual PluginInterface *getInterface(int id);
  // What releasing an interface means is up to the carrier; does nothing here.
  virtual void releaseInterface(PluginInterface *iface);
  // Lists the interface (null allowed) as the newest entry; false when out of memory.
  virtual bool addInterface(PluginInterface *iface, int32_t owned);
  // Unlinks the newest entry holding exactly this pointer, without releasing it.
  virtual bool removeInterface(PluginInterface *iface);

private:
  struct InterfaceEntry {
    PluginInterface *iface;
    int32_t owned;
    InterfaceEntry *next;  // next older entry
  };
  InterfaceEntry *interfaces = nullptr;  // newest entry
};

class PluginDesc;

class Plugin : public PluginBase {
public:
  Plugin() = default;
  ~Plugin() override;

  // The descriptor that made this plugin; null for a plain plugin.
  virtual PluginDesc *getPluginDesc();
  // Holds a copy of the text (null: no name).
  virtual void setName(const char *text);

  const char *getName() const { return name; }
  // Id and name of the descriptor; 0 and null without one.
  uint64_t getPluginID();
  const char *getPluginName();
  // Asks the descriptor to delete this plugin and returns its result; 0 without one.
  int deletePlugin();

  // Number under which the plugin manager keeps this instance; 0 until assigned.
  uint64_t instanceID = 0;

private:
  char *name = nullptr;
};

// Abstract descriptor of one kind of plugin.
class PluginDesc : public PluginBase {
public:
  virtual uint64_t getPluginID() = 0;
  // A new plugin, or null; the argument passes through from the manager's caller.
  virtual Plugin *newPlugin(void *arg) = 0;
  virtual int deletePlugin(Plugin *plugin) = 0;
  // Keeps its place in the operation order; unused.
  virtual void *spareQuery() { return nullptr; }
  virtual const char *getName() = 0;
  // Called when the manager registers and when it drops the descriptor.
  virtual void attach(void *host) { (void)host; }
  virtual void detach(void *host) { (void)host; }
};
