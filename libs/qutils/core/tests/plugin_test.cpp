#include "qutils/plugin.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Carrier that records every interface handed back to it.
class RecordingCarrier : public PluginBase {
public:
  void releaseInterface(PluginInterface *iface) override { released.push_back(iface); }
  std::vector<PluginInterface *> released;
};

class FakeInterface : public PluginInterface {
public:
  FakeInterface(int id, PluginBase *carrier) : id(id), carrier(carrier) {}
  int getInterfaceID() override { return id; }
  PluginBase *getPlugin() override { return carrier; }

  int id;
  PluginBase *carrier;
};

TEST(PluginBase, LookupFindsNewestNonNullEntryWithTheId) {
  RecordingCarrier carrier;
  FakeInterface a(2005120901, &carrier), b(2005120901, &carrier), c(2010111001, &carrier);
  {
    PluginBase base;
    EXPECT_EQ(base.getInterface(2005120901), nullptr);

    EXPECT_TRUE(base.addInterface(&a, 0));
    EXPECT_TRUE(base.addInterface(nullptr, 1));  // never returned, freed without calls
    EXPECT_TRUE(base.addInterface(&c, 0));
    EXPECT_TRUE(base.addInterface(&b, 0));
    EXPECT_EQ(base.getInterface(2005120901), &b);
    EXPECT_EQ(base.getInterface(2010111001), &c);
    EXPECT_EQ(base.getInterface(0), nullptr);
    EXPECT_EQ(base.getInterface(42), nullptr);

    EXPECT_TRUE(base.removeInterface(&b));
    EXPECT_EQ(base.getInterface(2005120901), &a);
  }
  EXPECT_TRUE(carrier.released.empty());
}

TEST(PluginBase, RemoveUnlinksOnlyTheNewestEntryOfAPointer) {
  RecordingCarrier carrier;
  FakeInterface a(1, &carrier), other(2, &carrier), stranger(1, &carrier);
  {
    PluginBase base;
    base.addInterface(&a, 1);
    base.addInterface(&other, 0);
    base.addInterface(&a, 1);

    EXPECT_FALSE(base.removeInterface(&stranger));
    EXPECT_EQ(base.getInterface(1), &a);

    EXPECT_TRUE(base.removeInterface(&a));
    EXPECT_EQ(base.getInterface(1), &a);  // the older entry is still there
    EXPECT_TRUE(base.removeInterface(&a));
    EXPECT_EQ(base.getInterface(1), nullptr);
    EXPECT_FALSE(base.removeInterface(&a));
    EXPECT_EQ(base.getInterface(2), &other);
  }
  // Removing owned interfaces did not release them, and the list held no owned one at the end.
  EXPECT_TRUE(carrier.released.empty());
}

TEST(PluginBase, DestructionReleasesOwnedInterfacesOldestFirst) {
  RecordingCarrier carrier;
  FakeInterface a(1, &carrier), unowned(2, &carrier), b(3, &carrier);
  {
    PluginBase base;
    base.addInterface(&a, 1);
    base.addInterface(&unowned, 0);
    base.addInterface(&b, 7);
  }
  ASSERT_EQ(carrier.released.size(), 2u);
  EXPECT_EQ(carrier.released[0], &a);
  EXPECT_EQ(carrier.released[1], &b);
}

TEST(PluginBase, ReleaseGoesToTheCarrierOrNowhere) {
  RecordingCarrier carrier;
  FakeInterface carried(1, &carrier), orphan(1, nullptr);
  carried.release();
  orphan.release();
  ASSERT_EQ(carrier.released.size(), 1u);
  EXPECT_EQ(carrier.released[0], &carried);
  EXPECT_EQ(orphan.getInterfaceName(), nullptr);

  // The base carrier does nothing with a handed-back interface.
  PluginBase base;
  FakeInterface onBase(1, &base);
  onBase.release();
}

// An interface owned by the object that lists it: destruction hands it back to the
// object, which by then is a plain PluginBase and does nothing.
class SelfCarrier : public PluginBase {
public:
  SelfCarrier() : own(5, this) { addInterface(&own, 1); }
  void releaseInterface(PluginInterface *) override { ++releases; }
  FakeInterface own;
  int releases = 0;
};

TEST(PluginBase, ReleaseDuringDestructionReachesTheBase) {
  auto *object = new SelfCarrier;
  EXPECT_EQ(object->getInterface(5), &object->own);
  object->own.release();
  EXPECT_EQ(object->releases, 1);
  delete object;  // must not call the derived releaseInterface of a destroyed object
}

class FakeDesc : public PluginDesc {
public:
  uint64_t getPluginID() override { return 0x1234567890ull; }
  Plugin *newPlugin(void *) override { return nullptr; }
  int deletePlugin(Plugin *plugin) override {
    deleted = plugin;
    return 17;
  }
  const char *getName() override { return "fake plugin"; }
  Plugin *deleted = nullptr;
};

class DescribedPlugin : public Plugin {
public:
  explicit DescribedPlugin(PluginDesc *desc) : desc(desc) {}
  PluginDesc *getPluginDesc() override { return desc; }
  PluginDesc *desc;
};

TEST(Plugin, DescriptorQueries) {
  Plugin plain;
  EXPECT_EQ(plain.instanceID, 0u);
  EXPECT_EQ(plain.getPluginDesc(), nullptr);
  EXPECT_EQ(plain.getPluginID(), 0u);
  EXPECT_EQ(plain.getPluginName(), nullptr);
  EXPECT_EQ(plain.deletePlugin(), 0);

  FakeDesc desc;
  DescribedPlugin made(&desc);
  EXPECT_EQ(made.getPluginID(), 0x1234567890ull);
  EXPECT_STREQ(made.getPluginName(), "fake plugin");
  EXPECT_EQ(made.deletePlugin(), 17);
  EXPECT_EQ(desc.deleted, &made);
  // The spare slot and the attach/detach hooks do nothing by default.
  EXPECT_EQ(desc.spareQuery(), nullptr);
  desc.attach(nullptr);
  desc.detach(&desc);
}

TEST(Plugin, NameIsAnOwnedCopy) {
  Plugin plugin;
  EXPECT_EQ(plugin.getName(), nullptr);

  char text[] = "denoiser";
  plugin.setName(text);
  std::strcpy(text, "changed!");
  EXPECT_STREQ(plugin.getName(), "denoiser");
  EXPECT_NE(plugin.getName(), text);

  const char *held = plugin.getName();
  plugin.setName(held);  // the text it already holds
  EXPECT_EQ(plugin.getName(), held);
  EXPECT_STREQ(plugin.getName(), "denoiser");

  plugin.setName(plugin.getName() + 3);  // text inside the held name
  EXPECT_STREQ(plugin.getName(), "oiser");

  plugin.setName("");
  ASSERT_NE(plugin.getName(), nullptr);
  EXPECT_STREQ(plugin.getName(), "");

  plugin.setName(nullptr);
  EXPECT_EQ(plugin.getName(), nullptr);
  plugin.setName("kept until destruction");
}

}  // namespace
