/*
 * Exercises the fragment side of QLRegionData: value blocks laid out by the channels, built-in
 * values reached by id, accumulation, the choice of the fragments handed to channels for a pixel,
 * the comparison of samples, and the reuse of pool memory. The tests build a region with
 * regionWith and take fragments from it directly or through an InterfaceList tied to it. Channels
 * are registered by raw pointer, so they are declared before the region and outlive it. What the
 * region passes on is read back from the calls that the test channels record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "qutils/chunkedbuffer.h"
#include "qutils/framebuffer/regiondata.h"
#include "testchannel.h"

namespace {

using QUtils::Fragment;
using QUtils::FragmentMergeInterface;
using QUtils::InterfaceList;
using QUtils::QLFragment;
using QUtils::QLRegionData;
using regiontest::TestChannel;

// In a fragment a kVector value takes 12 bytes and a kFloat value 4, which gives the offsets and
// block sizes expected below.
constexpr int kColor = 2, kFloat = 1, kVector = 5;

// A channel with per-fragment values: its initial value is mode + 1 in every float.
class ValueChannel : public TestChannel {
 public:
  using TestChannel::TestChannel;
  // Mode 0 writes 1.0 and mode 1 writes 2.0, so a test can tell which template a value block was
  // copied from and cannot mistake it for zeroed memory. The float count follows from the channel
  // type, three for kVector.
  void resetValue(void* value, int mode) override {
    const int words = QUtils::bytesPerChannelType(getType()) / 4;
    for (int k = 0; k < words; ++k) static_cast<float*>(value)[k] = static_cast<float>(mode + 1);
  }
};

// Channels go in before allocateBuffers, which gives buffers to the channels known at that moment.
// The region keeps the handler pointers without owning them.
std::unique_ptr<QLRegionData> regionWith(std::vector<TestChannel*> handlers, int w = 4, int h = 4) {
  std::unique_ptr<QLRegionData> region(new QLRegionData);
  for (TestChannel* handler : handlers) region->addChannel(handler);
  QUtils::ImageRect rect;
  rect.set(0, 0, w, h);
  region->setRegion(rect);
  region->allocateBuffers();
  return region;
}

// The cast is unchecked; it holds because the fragments here come from a QLRegionData, directly or
// through a list built on one.
QLFragment* fragmentOf(Fragment* f) { return static_cast<QLFragment*>(f); }

TEST(FragmentValues, ValueBlocksFollowTheChannels) {
  ValueChannel color(kColor, 126, "RGB color", QUtils::ChannelFlags::NoFragmentValue);
  ValueChannel normal(kVector, 7, "Normals");
  ValueChannel level(kFloat, 142, "Noise level");
  {
    // A channel without a fragment value adds no bytes, yet the block is still expected to be 8
    // bytes long, so values is not null even here.
    auto region = regionWith({&color});
    EXPECT_EQ(region->templateBytes, 8);
    EXPECT_EQ(region->valuePool.elementSize, 8);
    QLFragment* f = fragmentOf(region->allocFragment());
    EXPECT_NE(f->values, nullptr);
    EXPECT_EQ(f->region, region.get());
  }
  // The colour adds nothing, the normals take bytes 0 to 11 and the level bytes 12 to 15, so the
  // template has 16 bytes.
  auto region = regionWith({&color, &normal, &level});
  EXPECT_EQ(region->templateBytes, 16);
  EXPECT_EQ(region->channels[2].fragmentOffset, 12);
  // There is one template per reset mode. Float 0 belongs to the normals and float 3, at byte 12,
  // to the level, so both channels must have filled their own part.
  for (int m = 0; m < 3; ++m) {
    const float* t = reinterpret_cast<const float*>(region->templates[m]);
    EXPECT_EQ(t[0], m + 1.0f) << m;
    EXPECT_EQ(t[3], m + 1.0f) << m;
  }

  // A new fragment starts as a copy of template 0, so it equals that one and differs from template
  // 1.
  QLFragment* f = fragmentOf(region->allocFragment());
  EXPECT_EQ(f->differsFromInitial(0), 0);
  EXPECT_EQ(f->differsFromInitial(1), 1);
  // This points into the live value block, so the checks through v see later changes without going
  // through a getter.
  const float* v = reinterpret_cast<const float*>(f->values);
  EXPECT_EQ(v[0], 1.0f);
  const float n[3] = {0.5f, 0.25f, 0.125f};
  // The first argument is the channel index, not its id. The normals lie at offset 0, so v[0]
  // changes with them.
  f->setChannelValue(1, n);
  EXPECT_EQ(v[0], 0.5f);
  EXPECT_EQ(f->differsFromInitial(0), 1);
  float out[3] = {};
  f->getChannelValue(1, out);
  EXPECT_EQ(out[2], 0.125f);
  EXPECT_EQ(f->getChannelValuePtr(2), f->values + 12);
  EXPECT_EQ(f->getChannelValuePtr(0), nullptr);  // no per-fragment value
  // Index 3 is one past the last channel and must give null, not an address behind the block.
  EXPECT_EQ(f->getChannelValuePtr(3), nullptr);

  // A reset restores both parts of a fragment: the value block from the template of the given
  // mode, and the built-in fields.
  f->reset(1);
  EXPECT_EQ(v[0], 2.0f);
  EXPECT_EQ(v[3], 2.0f);
  EXPECT_EQ(f->differsFromInitial(1), 0);
  EXPECT_EQ(f->transmission[1], 1.0f);
  EXPECT_EQ(f->depth, -1e18f);
  EXPECT_EQ(f->weight, 1.0f);
}

// The region has no channels, so an id can only reach a field of the fragment itself.
TEST(FragmentValues, BuiltInValuesById) {
  auto region = regionWith({});
  QLFragment* f = fragmentOf(region->allocFragment());
  struct Case {
    int id;
    // Address inside the fragment where the value has to land; words is how many 4-byte units it
    // takes.
    const void* field;
    int words;
  };
  const Case cases[] = {
      {1, f->color, 3},  {2, f->secondColor, 3},        {3, f->transmission, 3}, {4, f->addedColor, 3},
      {5, &f->depth, 1}, {6, &f->objectId, 1},          {7, f->normal, 3},       {8, f->secondTransmission, 3},
      {10, &f->weight, 1}, {11, f->thirdColor, 3},
  };
  const float in[3] = {1.5f, 2.5f, 3.5f};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    f->setValue(c.id, in);
    // Raw bytes are compared, so the value must arrive bit for bit; a conversion to the type of
    // the field would fail here.
    EXPECT_EQ(std::memcmp(c.field, in, 4 * c.words), 0);
    float out[3] = {9.0f, 9.0f, 9.0f};
    f->getValue(c.id, out);
    EXPECT_EQ(std::memcmp(out, in, 4 * c.words), 0);
    // For a one-word value the getter may write only out[0]; the 9.0 after it must survive.
    if (c.words == 1) EXPECT_EQ(out[1], 9.0f);
    EXPECT_EQ(f->getValuePtr(c.id), c.field);
  }
  // Ids with no built-in field and no channel leave the output as it was and have no address.
  for (int id : {9, 12, 0, -1}) {
    SCOPED_TRACE(id);
    float out[3] = {7.0f, 7.0f, 7.0f};
    f->getValue(id, out);
    EXPECT_EQ(out[0], 7.0f);
    EXPECT_EQ(out[2], 7.0f);
    EXPECT_EQ(f->getValuePtr(id), nullptr);
  }
}

TEST(FragmentValues, IdListsReachChannelsById) {
  ValueChannel first(kFloat, 5, "Z 1");
  ValueChannel other(kFloat, 200, "Other");
  ValueChannel second(kFloat, 5, "Z 2");
  ValueChannel plain(kFloat, 5, "No value", QUtils::ChannelFlags::NoFragmentValue);
  // The value offsets are 0 for first, 4 for other and 8 for second; plain has none.
  auto region = regionWith({&first, &other, &second, &plain});

  ASSERT_EQ(region->idLists.count, 158);
  // Nodes hold channel indexes with the latest added first, so id 5 gives 2 and then 0. Channel 3
  // has the same id but no fragment value, so it is not listed.
  const QUtils::IdListNode* head5 = region->idLists[5];
  ASSERT_NE(head5, nullptr);
  EXPECT_EQ(head5->channel, 2);
  ASSERT_NE(head5->next, nullptr);
  EXPECT_EQ(head5->next->channel, 0);
  EXPECT_EQ(head5->next->next, nullptr);
  // Id 200 lies beyond the 158 heads, so its channel is filed under head 0. A search there has to
  // compare the channel's real id.
  ASSERT_NE(region->idLists[0], nullptr);
  EXPECT_EQ(region->idLists[0]->channel, 1);
  EXPECT_EQ(region->idLists[0]->next, nullptr);

  QLFragment* f = fragmentOf(region->allocFragment());
  const float z = 4.0f;
  // Id 5 is a built-in value as well as the id of two channels, and one call must reach the depth
  // and both channel values.
  f->setValue(5, &z);
  EXPECT_EQ(f->depth, 4.0f);
  EXPECT_EQ(first.setValueCalls, std::vector<void*>{f->values + 0});
  EXPECT_EQ(second.setValueCalls, std::vector<void*>{f->values + 8});
  EXPECT_TRUE(other.setValueCalls.empty());
  EXPECT_TRUE(plain.setValueCalls.empty());

  // Clears the 4.0 written above, so the checks in the loop show only what the unmatched ids do.
  f->reset(0);
  for (int id : {0, 158, -5}) {
    f->setValue(id, &z);  // head 0 holds no channel with these ids
    EXPECT_EQ(f->differsFromInitial(0), 0) << id;
  }
  EXPECT_TRUE(other.setValueCalls.empty());
  f->setValue(200, &z);
  EXPECT_EQ(other.setValueCalls, std::vector<void*>{f->values + 4});
  EXPECT_EQ(f->differsFromInitial(0), 1);
  EXPECT_EQ(f->getValuePtr(200), f->values + 4);
  // Id 150 has a head of its own, but no channel is listed there.
  EXPECT_EQ(f->getValuePtr(150), nullptr);
}

TEST(FragmentMath, AddAccumulatesAndComposites) {
  auto region = regionWith({});
  QLFragment* sum = fragmentOf(region->allocFragment());
  QLFragment* a = fragmentOf(region->allocFragment());
  QLFragment* b = fragmentOf(region->allocFragment());
  // The values are sums of powers of two, so the additions are exact and can be compared for
  // equality.
  const float c1[3] = {0.25f, 0.5f, 1.0f}, c2[3] = {2.0f, 4.0f, 8.0f};
  a->setValue(1, c1);
  a->setValue(11, c1);
  a->objectId = 7;
  a->depth = 3.0f;
  b->setValue(1, c2);
  b->objectId = 9;

  const float one[3] = {1.0f, 1.0f, 1.0f};
  // With 0 as the last argument colours are simply summed. The object id comes from the first
  // fragment added and stays 7 when b brings 9; blue becomes 1 + 8 = 9.
  sum->add(a, one, 0);
  EXPECT_EQ(std::memcmp(sum->color, c1, sizeof c1), 0);
  EXPECT_EQ(std::memcmp(sum->thirdColor, c1, sizeof c1), 0);
  EXPECT_EQ(sum->objectId, 7);
  EXPECT_EQ(sum->depth, 3.0f);
  sum->add(b, one, 0);
  EXPECT_EQ(sum->objectId, 7);
  EXPECT_EQ(sum->color[2], 9.0f);

  // Compositing behind a fragment that lets nothing through in red.
  QLFragment* front = fragmentOf(region->allocFragment());
  front->reset(1);
  const float t[3] = {0.0f, 0.5f, 1.0f}, half[3] = {0.5f, 0.5f, 0.5f};
  front->setValue(3, t);
  QLFragment* behind = fragmentOf(region->allocFragment());
  behind->reset(1);
  behind->setValue(1, one);
  behind->setValue(3, half);
  behind->objectId = 4;
  // With 1 as the last argument the added colour is scaled by what the front lets through, giving
  // 0, 0.5 and 1. The front's transmission is then multiplied by that of the fragment behind: 0.5
  // * 0.5 = 0.25 in green.
  front->add(behind, one, 1);
  EXPECT_EQ(front->color[0], 0.0f);
  EXPECT_EQ(front->color[1], 0.5f);
  EXPECT_EQ(front->color[2], 1.0f);
  EXPECT_EQ(front->transmission[0], 0.0f);
  EXPECT_EQ(front->transmission[1], 0.25f);
  EXPECT_EQ(front->transmission[2], 0.5f);
  EXPECT_EQ(front->objectId, 4);
  EXPECT_EQ(front->state & 1, 1);
}

TEST(FragmentResolve, FrontAndBlendChoice) {
  struct Frag {
    int id;
    float weight, depth;
  };
  struct Case {
    const char* what;
    std::vector<Frag> list;
    int byDepth;
    int front, blend;  // positions in the list, -1 none
  };
  // Id -2 marks the blend fragment, and the first in the list stands in when there is none. The
  // front is the heaviest of the others, skipping -3, and the first wins a tie. With byDepth set,
  // depth over weight decides: 2 / 0.5 = 4 beats 2 / 1 = 2, although that fragment is lighter.
  const Case cases[] = {
      {"only a blend fragment", {{-2, 0.5f, 0.0f}}, 0, -1, 0},
      {"equal weights: the first", {{0, 0.5f, 0.0f}, {1, 0.5f, 0.0f}, {-2, 0.0f, 0.0f}}, 0, 0, 2},
      {"heaviest, ignoring -3", {{0, 0.25f, 0.0f}, {-3, 0.9f, 0.0f}, {1, 0.5f, 0.0f}, {-2, 1.0f, 0.0f}}, 0, 2, 3},
      {"no blend: the first", {{4, 0.25f, 0.0f}, {5, 0.5f, 0.0f}}, 0, 1, 0},
      {"depth per weight", {{0, 1.0f, 2.0f}, {1, 0.5f, 2.0f}, {-2, 1.0f, 0.0f}}, 1, 1, 2},
  };
  TestChannel color(kColor, 126, "RGB color");
  TestChannel label(kFloat, 134, "Label", QUtils::ChannelFlags::NoBuffer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The channels outlive the region of each case, so earlier recordings have to be dropped.
    color.writes.clear();
    label.writes.clear();
    auto region = regionWith({&color, &label}, 8, 4);
    region->resolveByDepthPerWeight = c.byDepth;
    InterfaceList list(region.get());
    std::vector<Fragment*> made;
    for (const Frag& f : c.list) {
      // The ids within a case differ, so each call makes a new fragment at the end of the list,
      // and made[i] belongs to c.list[i].
      Fragment* fragment = list.findOrCreate(f.id);
      fragment->setValue(10, &f.weight);
      fragment->setValue(5, &f.depth);
      made.push_back(fragment);
    }
    region->resolveFragments(5, 2, list);
    Fragment* front = c.front >= 0 ? made[c.front] : nullptr;
    ASSERT_EQ(color.writes.size(), 1u);
    ASSERT_EQ(label.writes.size(), 1u);
    const TestChannel::WriteCall& w = color.writes[0];
    EXPECT_EQ(w.x, 5);
    EXPECT_EQ(w.y, 2);
    // In a region 8 pixels wide, pixel (5, 2) has index 5 + 2 * 8 = 21.
    EXPECT_EQ(w.pixel, region->channels[0].buffer->element(5 + 2 * 8));
    EXPECT_EQ(w.front, front);
    EXPECT_EQ(w.blend, made[c.blend]);
    // The weight passed on is that of the front fragment, or 0 when there is none.
    EXPECT_EQ(w.weight, front ? c.list[c.front].weight : 0.0f);
    EXPECT_EQ(w.channel, 0);
    // A channel without a buffer is still called, with a null pixel, so it can handle the
    // fragments itself.
    EXPECT_EQ(label.writes[0].pixel, nullptr);
    EXPECT_EQ(label.writes[0].blend, made[c.blend]);
    EXPECT_EQ(label.writes[0].channel, 1);
    // After this the pointers in made are stale. The count of 0 shows that resolving kept no
    // fragment for itself.
    list.releaseAll();
    EXPECT_EQ(region->fragmentPool.handedOut, 0);
  }
}

// Offers a merge interface that records its arguments and merges nothing, so a test can see
// exactly what the region passes to it.
class MergingChannel : public TestChannel {
 public:
  class Merge : public FragmentMergeInterface {
   public:
    explicit Merge(MergingChannel* owner) : owner_(owner) {}
    int getInterfaceID() override { return QUERY_ID; }
    PluginBase* getPlugin() override { return owner_; }
    void mergeFragments(int x, int y, void* pixel, InterfaceList& list, int count, QUtils::ChannelRecord* records,
                        int channelCount, int pixelIndex) override {
      calls.push_back({x, y, pixel, &list, count, records, channelCount, pixelIndex});
    }
    struct Call {
      int x, y;
      void* pixel;
      InterfaceList* list;
      int count;
      QUtils::ChannelRecord* records;
      int channelCount, pixelIndex;
    };
    std::vector<Call> calls;

   private:
    // Not owned. It points at the channel that contains this object, so a copied MergingChannel
    // would still refer to the original.
    MergingChannel* owner_;
  };

  MergingChannel() : TestChannel(kColor, 126, "RGB color", QUtils::ChannelFlags::NoFragmentValue), merge(this) {}
  PluginInterface* getInterface(int id) override { return id == FragmentMergeInterface::QUERY_ID ? &merge : nullptr; }
  Merge merge;
};

TEST(FragmentResolve, MergeInterfaceTakesThePixel) {
  static_assert(FragmentMergeInterface::QUERY_ID == 386216022);
  MergingChannel merging;
  TestChannel level(kFloat, 142, "Noise level");
  auto region = regionWith({&merging, &level}, 8, 4);
  InterfaceList list(region.get());
  list.findOrCreate(0);
  list.findOrCreate(-2);
  // Pixel (3, 1) in a width of 8 has index 3 + 8 = 11. The merge call replaces the normal write
  // for the merging channel only; the level channel is written as usual.
  region->resolveFragments(3, 1, list);
  EXPECT_TRUE(merging.writes.empty());
  ASSERT_EQ(merging.merge.calls.size(), 1u);
  const auto& call = merging.merge.calls[0];
  EXPECT_EQ(call.x, 3);
  EXPECT_EQ(call.y, 1);
  EXPECT_EQ(call.pixel, region->channels[0].buffer->element(11));
  EXPECT_EQ(call.list, &list);
  EXPECT_EQ(call.count, 2);
  // The merge receives the whole record array of the region, not just its own record, so it can
  // reach the other channels of the pixel.
  EXPECT_EQ(call.records, region->channels.data);
  EXPECT_EQ(call.channelCount, 2);
  EXPECT_EQ(call.pixelIndex, 11);
  EXPECT_EQ(level.writes.size(), 1u);
}

TEST(FragmentResolve, SamplesDiffer) {
  struct Case {
    const char* what;
    int ids, normals, depth;
    float depthA, depthB;
    float normalB[3];
    int objectB;
    int expected;
  };
  // The depth limit is exclusive: 10.5 apart differs, exactly 10 does not. Normals at right angles
  // differ, but a zero normal gives no direction to compare and counts as equal.
  const Case cases[] = {
      {"switches off", 0, 0, 0, 0.0f, 50.0f, {1, 0, 0}, 3, 0},
      {"depth 10.5 apart", 0, 0, 1, 0.0f, 10.5f, {0, 0, 1}, 0, 1},
      {"depth 10 apart", 0, 0, 1, 0.0f, 10.0f, {0, 0, 1}, 0, 0},
      {"other object", 1, 0, 0, 0.0f, 0.0f, {0, 0, 1}, 3, 1},
      {"same object", 1, 0, 0, 0.0f, 0.0f, {0, 0, 1}, 0, 0},
      {"normals at right angles", 0, 1, 0, 0.0f, 0.0f, {1, 0, 0}, 0, 1},
      {"same normals", 0, 1, 0, 0.0f, 0.0f, {0, 0, 1}, 0, 0},
      {"one normal zero", 0, 1, 0, 0.0f, 0.0f, {0, 0, 0}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto region = regionWith({});
    region->compareObjectIds = c.ids;
    region->compareNormals = c.normals;
    region->compareDepth = c.depth;
    InterfaceList a(region.get()), b(region.get());
    a.findOrCreate(0);
    // Values are set on the -2 fragment only, not on the list head, so the expected results
    // require that the blend fragments are compared.
    QLFragment* fa = fragmentOf(a.findOrCreate(-2));
    fa->depth = c.depthA;
    fa->objectId = 0;
    fa->normal[2] = 1.0f;
    // The result is ignored, since b has no values yet.
    region->samplesDiffer(a, nullptr, b, 1.0f);  // makes b's blend fragment
    ASSERT_NE(b.head, nullptr);
    EXPECT_EQ(b.head->getId(), -2);
    EXPECT_EQ(a.head->next, fa);
    QLFragment* fb = fragmentOf(b.head);
    fb->depth = c.depthB;
    fb->objectId = c.objectB;
    std::memcpy(fb->normal, c.normalB, sizeof fb->normal);
    EXPECT_EQ(region->samplesDiffer(a, nullptr, b, 1.0f), c.expected);
    // The second call must find the blend fragment made by the first and not append another.
    EXPECT_EQ(b.head->next, nullptr);
  }
  // Lists built without a region hold no fragments, and comparing them must answer 0.
  InterfaceList detached, other;
  auto region = regionWith({});
  EXPECT_EQ(region->samplesDiffer(detached, nullptr, other, 1.0f), 0);
}

TEST(FragmentPools, BlocksAreReused) {
  ValueChannel level(kFloat, 142, "Noise level");
  auto region = regionWith({&level});
  std::vector<QLFragment*> made;
  // One pool block holds 1000 fragments, so these fill the first block exactly and the next
  // request has to add a second.
  for (int i = 0; i < 1000; ++i) made.push_back(fragmentOf(region->allocFragment()));
  EXPECT_EQ(region->fragmentPool.fragments.firstBlock->next, nullptr);
  made.push_back(fragmentOf(region->allocFragment()));
  ASSERT_NE(region->fragmentPool.fragments.firstBlock->next, nullptr);
  EXPECT_EQ(region->fragmentPool.handedOut, 1001);
  EXPECT_NE(made[999]->values, made[1000]->values);

  // A returned fragment and its value block come back first.
  QLFragment* back = made[500];
  unsigned char* values = back->values;
  // The mark shows later whether the block was reset: 1.0 in its place means the template was
  // copied again.
  reinterpret_cast<float*>(values)[0] = 99.0f;
  // Freeing detaches the fragment from its region and its values, so the block address had to be
  // saved beforehand.
  region->freeFragment(back);
  EXPECT_EQ(back->region, nullptr);
  EXPECT_EQ(back->values, nullptr);
  QLFragment* again = fragmentOf(region->allocFragment());
  EXPECT_EQ(again, back);
  EXPECT_EQ(again->values, values);
  EXPECT_EQ(reinterpret_cast<float*>(values)[0], 1.0f);  // reset from the mode-0 template

  QLFragment* first = made[0];
  unsigned char* firstValues = first->values;
  // Clearing rewinds the pools but keeps their memory, so handing out starts again at the first
  // fragment and value block. Every pointer in made is stale from here on.
  region->clearFragments();
  EXPECT_EQ(region->fragmentPool.handedOut, 0);
  QLFragment* reused = fragmentOf(region->allocFragment());
  EXPECT_EQ(reused, first);
  EXPECT_EQ(reused->values, firstValues);
  EXPECT_EQ(reused->region, region.get());

  // clearPixels empties the pools as well.
  region->allocFragment();
  region->clearPixels();
  EXPECT_EQ(fragmentOf(region->allocFragment()), first);

  // Unlike clearing, this gives up the pool blocks and templates, so first must not be followed
  // any more.
  region->freeChannels();
  EXPECT_EQ(region->fragmentPool.fragments.firstBlock, nullptr);
  EXPECT_EQ(region->templates[0], nullptr);
}

}  // namespace
