/*
 * Tests how the manager numbers, finds, enumerates and deletes plugin instances, and how it stores
 * its id counter in a stream. The fixture registers two built-in descriptors that record what they
 * are asked to do, and the tests create instances through the manager and compare their ids. A
 * single counter feeds the automatic ids, so many expectations depend on the exact order of the
 * calls before them.
 */
#include "qutils/plugininstance.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qutils/defaultpluginmanager.h"
#include "qutils/bufstream.h"
#include "qutils/memstream.h"

namespace {

// Its descriptor pointer is what leads a deletion back to CountingDesc; it is not owned.
class CountingPlugin : public Plugin {
public:
  explicit CountingPlugin(PluginDesc *desc) : desc_(desc) {}
  PluginDesc *getPluginDesc() override { return desc_; }

private:
  PluginDesc *desc_;
};

// Makes and frees the instances itself, so new and delete stay paired here. The 42 lets a test see
// that the manager passes on the descriptor's own result.
class CountingDesc : public PluginDesc {
public:
  CountingDesc(uint64_t id, const char *name) : id_(id), name_(name) {}
  uint64_t getPluginID() override { return id_; }
  Plugin *newPlugin(void *arg) override {
    ++made;
    lastArg = arg;
    return makesNone ? nullptr : new CountingPlugin(this);
  }
  int deletePlugin(Plugin *p) override {
    // The id has to be read before the delete.
    deleted.push_back(p->instanceID);
    delete p;
    return 42;
  }
  const char *getName() override { return name_; }

  int made = 0;
  void *lastArg = nullptr;
  // Simulates a descriptor that fails to create; the attempt is still counted in made.
  bool makesNone = false;
  std::vector<uint64_t> deleted;

private:
  uint64_t id_;
  const char *name_;
};

class Instances : public ::testing::Test {
protected:
  void SetUp() override {
    manager = newDefaultPluginManager();
    ASSERT_NE(manager, nullptr);
    // The manager keeps pointers to these members, so it must be deleted in TearDown, before the
    // fixture's members are destroyed.
    manager->addSystemPlugin(&desc, nullptr);
    manager->addSystemPlugin(&empty, nullptr);
  }
  void TearDown() override {
    // Instances go first, while the descriptors that free them are still registered.
    manager->deleteAllPlugins();
    deletePluginManager(manager);
  }

  // Uses up one automatic id and returns it, with 0 for failure. Tests call it to see where the
  // counter stands.
  uint64_t autoId() {
    Plugin *p = manager->newPlugin(5, nullptr, 0);
    return p ? p->instanceID : 0;
  }

  DefaultPluginManager *manager = nullptr;
  CountingDesc desc{5, "counting"};
  CountingDesc empty{6, "empty"};
};

TEST_F(Instances, AutomaticAndExplicitIds) {
  int arg = 0;
  Plugin *first = manager->newPlugin(5, &arg, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->instanceID, 1u);
  EXPECT_EQ(desc.lastArg, &arg);
  EXPECT_EQ(autoId(), 2u);

  Plugin *ten = manager->newPlugin(5, nullptr, 10);
  ASSERT_NE(ten, nullptr);
  EXPECT_EQ(ten->instanceID, 10u);
  // An explicit id above the counter raises it: after 10 comes 11.
  EXPECT_EQ(autoId(), 11u);

  // Below the counter: kept, counter unchanged.
  Plugin *four = manager->newPlugin(5, nullptr, 4);
  ASSERT_NE(four, nullptr);
  EXPECT_EQ(autoId(), 12u);

  // An id in use: null, and the descriptor is not asked.
  int made = desc.made;
  EXPECT_EQ(manager->newPlugin(5, nullptr, 10), nullptr);
  // An unchanged count shows that the id is checked before anything is created.
  EXPECT_EQ(desc.made, made);
  EXPECT_EQ(manager->findPlugin(10), ten);
  EXPECT_EQ(manager->findPlugin(4), four);
  EXPECT_EQ(manager->findPlugin(3), nullptr);
}

TEST_F(Instances, CounterSkipsIdsInUseAndIsNotTakenBack) {
  EXPECT_EQ(autoId(), 1u);
  EXPECT_EQ(autoId(), 2u);
  // With the counter back at 0, ids 1 and 2 are still in use, so the next free one is 3.
  manager->setLastInstanceID(0);
  EXPECT_EQ(autoId(), 3u);

  // No descriptor with the id, or a descriptor that makes nothing: null, counter still advanced.
  EXPECT_EQ(manager->newPlugin(99, nullptr, 0), nullptr);
  empty.makesNone = true;
  EXPECT_EQ(manager->newPlugin(6, nullptr, 0), nullptr);
  EXPECT_EQ(manager->newPlugin(99, nullptr, 20), nullptr);
  // The two failed automatic attempts used up 4 and 5, and the failed explicit one moved the
  // counter to 20.
  EXPECT_EQ(autoId(), 21u);
}

TEST_F(Instances, ByName) {
  Plugin *p = manager->newPluginByName("counting", nullptr, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->getPluginDesc(), &desc);
  EXPECT_EQ(manager->newPluginByName("nothing", nullptr, 0), nullptr);
  EXPECT_EQ(manager->newPluginByName(nullptr, nullptr, 0), nullptr);
  // Unlike an unknown id, an unknown or null name leaves the counter alone, so 2 follows 1.
  EXPECT_EQ(autoId(), 2u);
}

TEST_F(Instances, DeletingGoesThroughTheDescriptor) {
  Plugin *a = manager->newPlugin(5, nullptr, 0);
  manager->newPlugin(5, nullptr, 7);
  manager->newPlugin(5, nullptr, 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(manager->deletePlugin(a), 42);
  EXPECT_EQ(manager->findPlugin(1), nullptr);
  EXPECT_EQ(manager->deletePlugin(nullptr), 0);

  // A plugin without a descriptor is only dropped.
  Plugin plain;
  // Giving an id to a plugin the manager does not know also registers it. This one is on the
  // stack, so it must be dropped again before the test ends.
  manager->setPluginInstanceID(&plain, 50);
  EXPECT_EQ(manager->findPlugin(50), &plain);
  EXPECT_EQ(manager->deletePlugin(&plain), 0);
  EXPECT_EQ(manager->findPlugin(50), nullptr);

  manager->deleteAllPlugins();
  // 1 was deleted singly; the rest follow in ascending id order, not in the creation order 7, 3.
  EXPECT_EQ(desc.deleted, (std::vector<uint64_t>{1, 3, 7}));
  EXPECT_EQ(manager->enumPlugins(nullptr), 0);
  // Deleting all plugins also starts the counter over.
  EXPECT_EQ(autoId(), 1u);
}

class Collect : public EnumPluginCallback {
public:
  explicit Collect(int stopAfter) : stopAfter_(stopAfter) {}
  int onPlugin(Plugin *p) override {
    ids.push_back(p->instanceID);
    // Zero ends the enumeration: with stopAfter_ 1, the first call gives 1 < 1, which is false.
    return int(ids.size()) < stopAfter_;
  }
  std::vector<uint64_t> ids;

private:
  int stopAfter_;
};

TEST_F(Instances, EnumerationIsAscendingAndCountsAll) {
  for (uint64_t id : {30, 10, 20}) manager->newPlugin(5, nullptr, id);
  Collect all(100);
  EXPECT_EQ(manager->enumPlugins(&all), 3);
  EXPECT_EQ(all.ids, (std::vector<uint64_t>{10, 20, 30}));
  Collect once(1);
  // The result is the number of plugins held, even if the callback stopped after the first.
  EXPECT_EQ(manager->enumPlugins(&once), 3);
  EXPECT_EQ(once.ids, (std::vector<uint64_t>{10}));
  EXPECT_EQ(manager->enumPlugins(nullptr), 3);
}

TEST_F(Instances, MovingOntoAnotherPluginsId) {
  Plugin *a = manager->newPlugin(5, nullptr, 0);
  Plugin *b = manager->newPlugin(5, nullptr, 0);
  ASSERT_TRUE(a && b);
  // Takes id 2 from b, which the manager then forgets without deleting it.
  manager->setPluginInstanceID(a, 2);
  EXPECT_EQ(a->instanceID, 2u);
  EXPECT_EQ(manager->findPlugin(2), a);
  EXPECT_EQ(manager->findPlugin(1), nullptr);
  Collect all(100);
  EXPECT_EQ(manager->enumPlugins(&all), 1);
  EXPECT_EQ(b->instanceID, 2u); // keeps its own id, no longer kept by the manager
  // The counter is unchanged; automatic ids skip what is in use.
  EXPECT_EQ(autoId(), 3u);
  // The manager no longer holds b, so TearDown would not free it.
  b->deletePlugin();
}

TEST_F(Instances, StateRecordRoundTrip) {
  manager->setLastInstanceID(5);
  unsigned char bytes[12];
  // Prefilled so that bytes left unwritten would show up in the comparison.
  std::memset(bytes, 0xee, sizeof(bytes));
  PBufStream out;
  out.setBuffer(bytes, sizeof(bytes));
  ASSERT_TRUE(manager->saveState(&out));
  // A four-byte marker, then the counter in eight bytes with the lowest first.
  const unsigned char expected[12] = {0x00, 0x01, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes, expected, 12), 0);

  manager->setLastInstanceID(0);
  PBufStream in;
  in.setBuffer(bytes, sizeof(bytes));
  EXPECT_TRUE(manager->loadState(&in));
  EXPECT_EQ(autoId(), 6u);

  // A counter above 32 bits goes out and back whole.
  manager->setLastInstanceID(0x0102030405060708ull);
  PMemStream memory(4);
  ASSERT_TRUE(manager->saveState(&memory));
  EXPECT_EQ(memory.getSize(), 12);
  manager->setLastInstanceID(0);
  // Saving left the position at the end, so it must go back before loading.
  memory.seekSet(0);
  EXPECT_TRUE(manager->loadState(&memory));
  // The saved value has eight different bytes, so a lost or swapped one would show here.
  EXPECT_EQ(autoId(), 0x0102030405060709ull);
}

TEST_F(Instances, BadStateRecordsLeaveTheCounter) {
  manager->setLastInstanceID(9);
  struct Case {
    std::vector<unsigned char> bytes;
    const char *what;
  } cases[] = {
      {{0x01, 0x01, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}, "other marker"},
      {{0x00, 0x00, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}, "zero marker"},
      {{0x00, 0x01, 0, 0, 5, 0, 0}, "short counter"},
      {{0x00, 0x01}, "short marker"},
      {{}, "empty"},
  };
  for (Case &c : cases) {
    PBufStream in;
    in.setBuffer(c.bytes.data(), int64_t(c.bytes.size()));
    EXPECT_FALSE(manager->loadState(&in)) << c.what;
  }
  EXPECT_FALSE(manager->loadState(nullptr));
  // Still 9 after each rejected record, so the next id is 10.
  EXPECT_EQ(autoId(), 10u);

  // Writes that do not fit are reported.
  for (int room : {0, 3, 4, 11}) {
    // The extra byte keeps the vector non-empty for room 0. The sizes stop inside the marker,
    // right after it, and one byte short of the full 12.
    std::vector<unsigned char> bytes(size_t(room) + 1);
    PBufStream out;
    out.setBuffer(bytes.data(), room);
    EXPECT_FALSE(manager->saveState(&out)) << room;
  }
  EXPECT_FALSE(manager->saveState(nullptr));
}

} // namespace
