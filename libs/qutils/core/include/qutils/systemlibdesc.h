// The library descriptor of the descriptors a host registers itself (the built-in plugins).
#pragma once

#include "qutils/pluginmanager.h"
#include "qutils/table.h"

class SystemLibDesc : public PluginLibDesc {
public:
  explicit SystemLibDesc(DefaultPluginManager *manager) : manager_(manager) {}

  const char *getName() override { return "SystemLib"; }
  const char *getDescription() override { return "System plugins"; }
  int enumPluginDescs(EnumPluginDescCallback *cb) override;

  // The built-in descriptors in the order they were added; the manager edits it.
  QUtils::Table<PluginDesc *, 100> &descs() { return descs_; }
  DefaultPluginManager *manager() const { return manager_; }

private:
  QUtils::Table<PluginDesc *, 100> descs_;
  DefaultPluginManager *manager_;
};
