// Interface lists of interface-carrying objects, and plugins with their names.
#include "qutils/plugin.h"

#include <cstring>
#include <new>

// Keeps the interfaces an object carries in a singly linked list, newest first, and gives plugins
// a name of their own plus answers fetched from their descriptor. Adding puts an entry at the
// head, lookup walks from there, and destruction releases the owned interfaces oldest first. An
// interface's release() goes back to its carrier, whose base version does nothing.
const char *PluginInterface::getInterfaceName() { return nullptr; }

void PluginInterface::release() {
  if (PluginBase *carrier = getPlugin()) carrier->releaseInterface(this);
}

PluginBase::~PluginBase() {
  // Reverse the newest-first list so that entries go oldest first.
  InterfaceEntry *oldest = nullptr;
  InterfaceEntry *entry = interfaces;
  // The list is detached before anything is released, so a lookup made during a release finds no
  // entries.
  interfaces = nullptr;
  while (entry) {
    InterfaceEntry *next = entry->next;
    entry->next = oldest;
    oldest = entry;
    entry = next;
  }
  while (oldest) {
    InterfaceEntry *next = oldest->next;
    // Entries added without the owned flag are dropped from the list, but their interface is left
    // alone.
    if (oldest->iface && oldest->owned) oldest->iface->release();
    delete oldest;
    oldest = next;
  }
}

// The newest entry wins when several interfaces share an id, because the walk starts at the head.
PluginInterface *PluginBase::getInterface(int id) {
  for (InterfaceEntry *entry = interfaces; entry; entry = entry->next) {
    if (entry->iface && entry->iface->getInterfaceID() == id) return entry->iface;
  }
  return nullptr;
}

void PluginBase::releaseInterface(PluginInterface *) {}

bool PluginBase::addInterface(PluginInterface *iface, int32_t owned) {
  auto *entry = new (std::nothrow) InterfaceEntry{iface, owned, interfaces};
  if (!entry) return false;
  interfaces = entry;
  return true;
}

// Unlinks the newest entry for this pointer without releasing the interface, even an owned one;
// false means it was not listed.
bool PluginBase::removeInterface(PluginInterface *iface) {
  // Walking the links rather than the entries lets the head be removed like any other entry.
  for (InterfaceEntry **link = &interfaces; *link; link = &(*link)->next) {
    if ((*link)->iface == iface) {
      InterfaceEntry *entry = *link;
      *link = entry->next;
      delete entry;
      return true;
    }
  }
  return false;
}

Plugin::~Plugin() { delete[] name; }

PluginDesc *Plugin::getPluginDesc() { return nullptr; }

void Plugin::setName(const char *text) {
  if (text == name) return;
  // Copy before freeing: the text may lie inside the held name.
  char *copy = nullptr;
  if (text) {
    const size_t length = std::strlen(text);
    copy = new char[length + 1];
    std::memcpy(copy, text, length + 1);
  }
  delete[] name;
  name = copy;
}

uint64_t Plugin::getPluginID() {
  PluginDesc *desc = getPluginDesc();
  return desc ? desc->getPluginID() : 0;
}

const char *Plugin::getPluginName() {
  PluginDesc *desc = getPluginDesc();
  return desc ? desc->getName() : nullptr;
}

int Plugin::deletePlugin() {
  PluginDesc *desc = getPluginDesc();
  return desc ? desc->deletePlugin(this) : 0;
}
