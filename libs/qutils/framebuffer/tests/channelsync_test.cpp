/*
 * Each test builds a small region whose channels have names but no handlers, hands it a list of
 * handlers and checks which channels are left, in what order, and what they are bound to. The
 * fixture owns the handlers, while the region and the lists refer to them by plain pointer. Later
 * steps of a test often work on the channels that earlier steps left behind, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qutils/framebuffer/regiondata.h"
#include "testchannel.h"

namespace {

using QUtils::ChannelHandlerList;
using QUtils::ImageRect;
using QUtils::QLRegionData;
using regiontest::TestChannel;

constexpr int kColor = 2, kFloat = 1;

struct Fixture {
  // Declared before the region so that the region is destroyed first, while the handlers it may
  // point to still exist. Growth of the vector moves the owning pointers, not the handlers, so
  // addresses already given out stay valid.
  std::vector<std::unique_ptr<TestChannel>> owned;
  std::unique_ptr<QLRegionData> region{new QLRegionData};

  TestChannel* handler(const char* name, int type = kColor, int flags = 0) {
    // The id is taken before the push, so handlers get 300, 301 and so on. A handler made later
    // under the same name therefore has another id, and a match between the two cannot rest on the
    // id.
    owned.push_back(std::make_unique<TestChannel>(type, 300 + static_cast<int>(owned.size()), name, flags));
    return owned.back().get();
  }
  ChannelHandlerList list(const std::vector<TestChannel*>& handlers) {
    ChannelHandlerList l;
    for (TestChannel* h : handlers) {
      // The list has to grow before its last slot is written. A null handler takes a slot like any
      // other.
      l.setCount(l.count + 1);
      l[l.count - 1] = h;
    }
    return l;
  }
  // A sized 4 x 4 region with a channel per name.
  void table(const std::vector<const char*>& names) {
    for (const char* n : names) region->addChannel(handler(n));
    ImageRect r;
    r.set(0, 0, 4, 4);
    region->setRegion(r);
    region->allocateBuffers();
    // Leaves the handler pointers null, so that a test can tell whether a later call has bound
    // them.
    region->detachHandlers();
  }
  std::vector<std::string> names() {
    std::vector<std::string> v;
    for (int i = 0; i < region->channels.count; ++i) v.push_back(region->channels[i].name);
    return v;
  }
};

using Names = std::vector<std::string>;

TEST(ChannelSync, UpdateChannels) {
  {
    SCOPED_TRACE("equal list");
    Fixture f;
    f.table({"RGB color", "Alpha", "A"});
    // Taken before the update to show that a channel that stays keeps its storage.
    auto* buffer2 = f.region->channels[2].buffer;
    auto l = f.list({f.handler("RGB color"), f.handler("Alpha"), f.handler("A")});
    EXPECT_EQ(f.region->updateChannels(l), 0);
    EXPECT_EQ(f.names(), (Names{"RGB color", "Alpha", "A"}));
    EXPECT_EQ(f.region->channels[2].buffer, buffer2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.region->channels[i].handler, l[i]);
  }
  {
    SCOPED_TRACE("one removed, one added");
    Fixture f;
    f.table({"RGB color", "Alpha", "A", "B"});
    auto l = f.list({f.handler("RGB color"), f.handler("Alpha"), f.handler("B"), f.handler("C")});
    EXPECT_EQ(f.region->updateChannels(l), 0);
    EXPECT_EQ(f.names(), (Names{"RGB color", "Alpha", "B", "C"}));
    // C is new at index 3 and has storage without another allocateBuffers call, because the region
    // already has a size.
    EXPECT_NE(f.region->channels[3].buffer, nullptr);
  }
  {
    SCOPED_TRACE("reordered; a name differing in case is a new channel");
    Fixture f;
    f.table({"RGB color", "Alpha", "A", "B"});
    auto l = f.list({f.handler("RGB color"), f.handler("Alpha"), f.handler("B"), f.handler("A")});
    EXPECT_EQ(f.region->updateChannels(l), 0);
    EXPECT_EQ(f.names(), (Names{"RGB color", "Alpha", "B", "A"}));
    auto cased = f.list({f.handler("RGB color"), f.handler("Alpha"), f.handler("b"), f.handler("A")});
    EXPECT_EQ(f.region->updateChannels(cased), 0);
    EXPECT_EQ(f.names(), (Names{"RGB color", "Alpha", "b", "A"}));
  }
  {
    SCOPED_TRACE("a type difference answers 1 and binds nothing");
    Fixture f;
    f.table({"RGB color", "Alpha"});
    auto l = f.list({f.handler("RGB color"), f.handler("Alpha", kFloat)});
    EXPECT_EQ(f.region->updateChannels(l), 1);
    // Channel 0 agrees in both name and type, so its null handler shows that the mismatch in
    // channel 1 keeps even matching channels unbound.
    EXPECT_EQ(f.region->channels[0].handler, nullptr);
  }
}

TEST(ChannelSync, AddRemoveAndSurplus) {
  Fixture f;
  f.table({"RGB color", "Alpha", "X"});
  auto twoX = f.list({f.handler("X"), nullptr, f.handler("X")});
  // Two entries named X against one channel leave a surplus of 1, and the null entry is passed
  // over. Adding the list then appends one X, not two.
  EXPECT_EQ(QUtils::countNameSurplus("X", twoX, *f.region), 1);
  EXPECT_EQ(QUtils::countNameSurplus("x", twoX, *f.region), 0);
  f.region->addChannels(twoX);
  EXPECT_EQ(f.names(), (Names{"RGB color", "Alpha", "X", "X"}));

  // Records 0 and 1 stay even when unlisted; the rest need an exact name.
  auto l = f.list({f.handler("X")});
  f.region->removeUnlistedChannels(l);
  EXPECT_EQ(f.names(), (Names{"RGB color", "Alpha"}));

  f.region->removeChannel(5);
  f.region->removeChannel(-1);
  EXPECT_EQ(f.region->getChannelCount(), 2);
}

TEST(ChannelSync, MatchOrderRename) {
  Fixture f;
  f.table({"RGB color", "Alpha", "Depth"});
  auto cased = f.list({f.handler("RGB color"), f.handler("Alpha"), f.handler("depth")});
  EXPECT_EQ(f.region->channelsMatch(cased), 0);
  // The next list shows that a null entry is accepted, so the 0 here comes from the flags of
  // Alpha, 0x10 against 0.
  auto flagged = f.list({f.handler("RGB color"), f.handler("Alpha", kColor, 0x10), nullptr});
  EXPECT_EQ(f.region->channelsMatch(flagged), 0);
  auto withNull = f.list({f.handler("RGB color"), nullptr, f.handler("Depth")});
  EXPECT_EQ(f.region->channelsMatch(withNull), 1);

  auto reversed = f.list({f.handler("depth"), f.handler("ALPHA"), f.handler("rgb color")});
  // Matching ignores case here, and the channels keep their own spelling.
  EXPECT_EQ(f.region->orderChannelsLike(reversed), 0);
  EXPECT_EQ(f.names(), (Names{"Depth", "Alpha", "RGB color"}));
  auto four = f.list({f.handler("a"), f.handler("b"), f.handler("c"), f.handler("d")});
  EXPECT_EQ(f.region->orderChannelsLike(four), 1);
  EXPECT_EQ(f.names(), (Names{"Depth", "Alpha", "RGB color"}));

  EXPECT_EQ(f.region->findChannelByNameFrom("rgb COLOR", 1), -1);
  EXPECT_EQ(f.region->findChannelByNameFrom("rgb COLOR", 2), 2);
  EXPECT_EQ(f.region->findChannelByNameFrom(nullptr, 2), -1);
  EXPECT_EQ(f.region->findChannelByNameFrom("Depth", -1), -1);

  auto renamed = f.list({f.handler("one"), nullptr, f.handler(nullptr)});
  // The answer counts the null entry as well.
  EXPECT_EQ(f.region->renameChannels(renamed), 3);
  EXPECT_EQ(f.names(), (Names{"one", "Unknown channel", ""}));

  auto fresh = f.list({f.handler("P"), nullptr, f.handler("Q")});
  // The answer is again the length of the list, 3, though the null entry yields no channel. The
  // new channels have no pixel storage yet.
  EXPECT_EQ(f.region->setChannelHandlers(fresh), 3);
  EXPECT_EQ(f.names(), (Names{"P", "Q"}));
  EXPECT_EQ(f.region->pixelCapacity, 0);
  EXPECT_EQ(f.region->channels[1].buffer, nullptr);
}

}  // namespace
