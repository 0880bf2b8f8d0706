// Deleting with undo and redo, the Edit menu's state and the filters that leave deleted samples out.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/tests/support/scratchfolder.h"
#include "qutils/interfaces/progress.h"
#include "viewer/editstack.h"

namespace {

// Exercises deletion, undo and redo on the process-wide viewerState, then the callbacks that skip
// deleted samples on save and transfer. Each test marks indices in viewerState.selection and
// creates an EditOpDelete, whose constructor does the deletion, clears the selection and puts the
// operation on viewerState.editStack, so a bare new is enough. undoEdit and redoEdit then move
// editCursor and change viewerState.deleted, the bits the callbacks follow. SetUp gives ten clear
// bits, so a test with more samples must call resetSampleBits before it selects.
class EditStack : public ::testing::Test {
 protected:
  void SetUp() override {
    clearEditStack();
    viewerState.edited = false;
    resetSampleBits(10);
  }
  void TearDown() override {
    clearEditStack();
    resetSampleBits(0);
    QUtils::deleteLightMap(viewerState.lightCache);
    // Cleared so that the next TearDown does not hand the same cache to deleteLightMap again.
    viewerState.lightCache = nullptr;
  }
  static void select(std::initializer_list<int> samples) {
    for (int i : samples) viewerState.selection.set(i);
  }
  // Indices come out ascending whatever order they were deleted in, so tests can compare with a
  // plain sorted list.
  static std::vector<int> deletedSamples() {
    std::vector<int> out;
    for (int i = 0; i < viewerState.deleted.count; ++i)
      if (viewerState.deleted.test(i)) out.push_back(i);
    return out;
  }
};

using Ints = std::vector<int>;

TEST_F(EditStack, NewDeletionDropsTheUndoneOperations) {
  select({0, 1});
  new EditOpDelete;  // A
  EXPECT_EQ(viewerState.selection.countSet(), 0);
  select({2, 3});
  new EditOpDelete;  // B
  undoEdit();
  EXPECT_EQ(deletedSamples(), (Ints{0, 1}));
  select({4});
  new EditOpDelete;  // C
  ASSERT_EQ(viewerState.editStack.size(), 2u);
  // The cursor is the index of the last applied operation: the stack holds A and C, B having been
  // dropped, so C is at 1.
  EXPECT_EQ(viewerState.editCursor, 1);
  EXPECT_EQ(deletedSamples(), (Ints{0, 1, 4}));
  EXPECT_FALSE(editMenuState().canRedo);
  redoEdit();  // nothing to redo
  EXPECT_EQ(deletedSamples(), (Ints{0, 1, 4}));
  undoEdit();
  EXPECT_EQ(deletedSamples(), (Ints{0, 1}));
  undoEdit();
  EXPECT_EQ(deletedSamples(), Ints{});
  undoEdit();  // nothing left to undo
  // With every operation undone the cursor is -1, and the redo below steps to index 0 and applies
  // A again.
  EXPECT_EQ(viewerState.editCursor, -1);
  redoEdit();
  EXPECT_EQ(deletedSamples(), (Ints{0, 1}));
  EXPECT_TRUE(viewerState.edited);
}

TEST_F(EditStack, DeletionRecordsOnlyNewlyDeletedSamples) {
  select({0, 1});
  new EditOpDelete;
  select({0, 1, 2, 3});
  new EditOpDelete;
  EXPECT_EQ(viewerState.editStack[1]->getName(), std::string("Delete"));
  // The second deletion selected 0 to 3 but owns only 2 and 3. Had it recorded 0 and 1 too, this
  // undo would bring them back although the first deletion still stands.
  undoEdit();
  EXPECT_EQ(deletedSamples(), (Ints{0, 1}));
}

TEST_F(EditStack, MenuFollowsTheCursor) {
  struct Expect {
    bool undo, redo;
    const char* undoLabel;
    const char* redoLabel;
  };
  // The operation's name goes between "Undo " or "Redo " and the tab before the shortcut; with
  // nothing to undo or redo the name is empty and the space stays.
  auto check = [](const Expect& e, const char* when) {
    const EditMenuState s = editMenuState();
    EXPECT_EQ(s.canUndo, e.undo) << when;
    EXPECT_EQ(s.canRedo, e.redo) << when;
    EXPECT_EQ(s.undoLabel, e.undoLabel) << when;
    EXPECT_EQ(s.redoLabel, e.redoLabel) << when;
  };
  check({false, false, "Undo \tCtrl+z", "Redo \tCtrl+y"}, "empty stack");
  new EditOpDelete;  // an empty selection still makes an operation
  check({true, false, "Undo Delete\tCtrl+z", "Redo \tCtrl+y"}, "after an empty deletion");
  undoEdit();
  EXPECT_EQ(deletedSamples(), Ints{});
  check({false, true, "Undo \tCtrl+z", "Redo Delete\tCtrl+y"}, "all undone");
  clearEditStack();
  check({false, false, "Undo \tCtrl+z", "Redo \tCtrl+y"}, "after a load");
  // An empty stack has cursor 0, the same value as one applied operation, so the cursor alone
  // cannot tell whether undo is possible.
  EXPECT_EQ(viewerState.editCursor, 0);
}

struct Points final : QUtils::EnumIrradianceSamplesCallback {
  std::vector<float> xs;
  int enumSample(QUtils::IrradSample* s) override {
    xs.push_back(s->position[0]);
    return 1;
  }
};

// The index is stored as x, so a sample can still be recognised after a save or a copy has left
// others out.
QUtils::IrradSample mapSample(int i) {
  QUtils::IrradSample s{};
  s.position[0] = static_cast<float>(i);
  s.normal[2] = 1.0f;
  s.radiusSq = 1.0f;
  return s;
}

std::vector<float> expectedXs(int n, std::initializer_list<int> gone) {
  std::vector<float> xs;
  for (int i = 0; i < n; ++i)
    if (std::find(gone.begin(), gone.end(), i) == gone.end()) xs.push_back(static_cast<float>(i));
  return xs;
}

TEST_F(EditStack, SavingLeavesDeletedSamplesOut) {
  QUtilsTest::ScratchFolder dir;
  QUtils::IrradianceMap* map = QUtils::newIrradianceMap();
  auto* cache = new QUtils::LightMap;
  for (int i = 0; i < 1000; ++i) {
    QUtils::IrradSample s = mapSample(i);
    map->insertSample(s, 0);
    QUtils::LightMapSample l{};
    l.position[0] = static_cast<float>(i);
    l.normal[2] = 1.0f;
    l.count = i;
    cache->addSample(0, l);
  }
  resetSampleBits(1000);
  select({5, 500, 999});
  new EditOpDelete;

  // The order matters: the first pass saves with three samples deleted (997 left), the second
  // undoes that and expects all 1000.
  for (bool undone : {false, true}) {
    if (undone) undoEdit();
    const int n = undone ? 1000 : 997;
    const std::vector<float> xs = undone ? expectedXs(1000, {}) : expectedXs(1000, {5, 500, 999});
    {
      SaveMapCb filter;
      ASSERT_EQ(map->saveToFile((dir / "m.qlmap").c_str(), &filter), 0);
      QUtils::IrradianceMap* back = QUtils::newIrradianceMap();
      ASSERT_EQ(back->loadFromFile((dir / "m.qlmap").c_str(), 0, 0.0f), 0);
      Points points;
      back->enumSamples(0, &points);
      EXPECT_EQ(points.xs, xs) << "map, undone " << undone;
      QUtils::deleteIrradianceMap(back);
    }
    {
      SaveMapCb filter;
      ASSERT_EQ(cache->save((dir / "c.qllmap").c_str(), &filter), 0);
      QUtils::LightMap back;
      ASSERT_EQ(back.load((dir / "c.qllmap").c_str()), 0);
      std::vector<float> got;
      for (auto* b = back.tree.samples.firstBlock; b; b = b->next)
        for (int i = 0; i < b->used; ++i) got.push_back(b->elements[i].position[0]);
      // Sorted because the check is about which samples survive, not their order in the blocks;
      // the map's order above is compared as it is.
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got.size(), static_cast<std::size_t>(n));
      EXPECT_EQ(got, xs) << "light cache, undone " << undone;
    }
  }
  // Saving changed neither the stack nor the bits: redo deletes the samples again.
  redoEdit();
  EXPECT_EQ(deletedSamples(), (Ints{5, 500, 999}));
  // Neither object was put in viewerState, so TearDown does not free them.
  QUtils::deleteIrradianceMap(map);
  delete cache;
}

struct Recorder final : QUtils::ProgressCallback {
  // Starts at -1 so that a total that was never set differs from a total of 0.
  int total = -1;
  std::vector<int> currents;
  void setTotal(int n) override { total = n; }
  void setCurrent(int n) override { currents.push_back(n); }
  void log(int, int, const char*, ...) override {}
};

TEST_F(EditStack, TransferCopiesOnlyTheSamplesLeft) {
  QUtils::IrradianceMap* source = QUtils::newIrradianceMap();
  QUtils::IrradianceMap* target = QUtils::newIrradianceMap();
  for (int i = 0; i < 10; ++i) {
    QUtils::IrradSample s = mapSample(i);
    source->insertSample(s, 0);
  }
  select({2, 7});
  new EditOpDelete;
  Recorder progress;
  TransferNotDeletedCb copy(source, target, &progress);
  // The total is already set by the constructor, before any sample is visited.
  EXPECT_EQ(progress.total, 10);
  EXPECT_EQ(source->enumSamples(0, &copy), 10);
  Points points;
  target->enumSamples(0, &points);
  EXPECT_EQ(points.xs, expectedXs(10, {2, 7}));
  // Progress counts visited samples, so the deleted 2 and 7 are reported too although only eight
  // are copied.
  EXPECT_EQ(progress.currents, (Ints{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  QUtils::deleteIrradianceMap(source);
  QUtils::deleteIrradianceMap(target);
}

}  // namespace
