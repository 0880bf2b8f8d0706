#include <gtest/gtest.h>

#include "app/manual/edgetools.h"
#include "manualfixtures.h"

namespace {

// 1600 x 1200, dark below row 600: one long horizontal edge.
ManualScene edgeScene() {
  // The scene is built directly in the caller's variable, which matters because the model holds
  // the addresses of the scene's photo and gradient.
  return ManualScene(1600, 1200, [](int, int y) { return y >= 600; });
}

// A line traced along the edge of the scene through the selector.
void traceEdge(ManualScene& scene, float x0 = 700, float x1 = 800) {
  // A failed ASSERT leaves only this helper, and the calling test runs on.
  SelectorStroke stroke;
  ASSERT_TRUE(stroke.press(*scene.model, {x0, 600}));
  ASSERT_TRUE(stroke.release(*scene.model, {x1, 600}));
}

TEST(EdgeSelector, PressesSnapOntoMarksOrStartNothing) {
  ManualScene scene = edgeScene();
  ManualPanelModel& model = *scene.model;
  SelectorStroke stroke;
  // Plain paper: no mark within 1 % of the larger side (16 pixels).
  EXPECT_FALSE(stroke.press(model, {800, 300}));
  // A start of -1 means no stroke is under way, so the release below has nothing to finish.
  EXPECT_EQ(stroke.start.x, -1.0f);
  EXPECT_FALSE(stroke.release(model, {900, 300}));
  // Outside the photo.
  EXPECT_FALSE(stroke.press(model, {-3, 600}));
  // Near the edge the press snaps onto it; on a mark pixel it stays where it is.
  ASSERT_TRUE(stroke.press(model, {800, 590}));
  EXPECT_TRUE(model.isMark(int(stroke.start.x), int(stroke.start.y)));
  // Row 590 is paper; the search goes out at most 15 pixels and reaches the marks around row 600.
  EXPECT_GT(stroke.start.y, 590.0f);
  const Point2f onMark = stroke.start;
  // snap tests the point itself before any square, so a point it returned comes back unchanged.
  ASSERT_TRUE(stroke.press(model, onMark));
  EXPECT_EQ(stroke.start.x, onMark.x);
  EXPECT_EQ(stroke.start.y, onMark.y);

  // A 1 x 1 and a 3 x 2 photo: no stroke can start.
  for (int w : {1, 3}) {
    // One per cent of 3 pixels is 0.03, so no square is searched and only a mark under the press
    // itself could start a stroke.
    ManualScene tiny(w, w == 1 ? 1 : 2, [](int x, int) { return x == 0; });
    SelectorStroke s;
    EXPECT_FALSE(s.press(*tiny.model, {0.5f, 0.5f}));
  }
}

TEST(EdgeSelector, StrokesLongerThan35PixelsAddAnUndoableLine) {
  ManualScene scene = edgeScene();
  ManualPanelModel& model = *scene.model;
  SelectorStroke stroke;
  ASSERT_TRUE(stroke.press(model, {700, 600}));
  const Point2f s = stroke.start;
  ASSERT_TRUE(model.isMark(int(s.x), int(s.y)));
  // The length limit is strict: 35 pixels is refused and 36, below, is accepted. The refused
  // release also ends the stroke, hence the second press.
  EXPECT_FALSE(stroke.release(model, {s.x + 35, s.y}));
  EXPECT_EQ(model.record.lines.count, 0);
  EXPECT_EQ(stroke.start.x, -1.0f);

  ASSERT_TRUE(stroke.press(model, s));
  EXPECT_TRUE(stroke.release(model, {s.x + 36, s.y}));
  ASSERT_EQ(model.record.lines.count, 1);
  EXPECT_EQ(model.historySize, 1);
  // The stroke is only 36 pixels long; the trace runs on along the edge well past both of its
  // ends.
  EXPECT_GT(model.record.lines[0].tracedPoints.count, 1000);
  // Undoing an added line clears its valid flag and leaves the line in the record, so indices held
  // by the history stay right.
  model.undo();
  EXPECT_FALSE(model.record.lines[0].valid);
  model.redo();
  EXPECT_TRUE(model.record.lines[0].valid);

  // A release outside the shown photo cancels.
  ASSERT_TRUE(stroke.press(model, s));
  EXPECT_FALSE(stroke.release(model, {1700, s.y}));
  EXPECT_EQ(stroke.start.x, -1.0f);
  EXPECT_EQ(model.record.lines.count, 1);
}

TEST(Eraser, RadiusAndStrokes) {
  ManualScene scene = edgeScene();
  traceEdge(scene);
  ManualPanelModel& model = *scene.model;
  const TracedLine& line = model.record.lines[0];
  const int historyBefore = model.historySize;

  EraserStrokes eraser;
  // A stroke far from every point leaves no history.
  eraser.press(model, {800, 100});
  eraser.motion(model, {810, 100}, true);
  eraser.release(model);
  // A marker left behind by an empty stroke would cost the user an undo that changes nothing.
  EXPECT_EQ(model.historySize, historyBefore);
  EXPECT_EQ(model.historyPosition, historyBefore);

  // Fifty notches down stop at radius 1; 240 is two notches up, giving 3. The minus key can go
  // further, to 0.
  eraser.wheel(-120 * 50);
  EXPECT_EQ(eraser.radius, 1.0f);
  eraser.wheel(240);
  EXPECT_EQ(eraser.radius, 3.0f);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(eraser.key('-'));
  EXPECT_EQ(eraser.radius, 0.0f);
  EXPECT_FALSE(eraser.key('x'));
  const Point2f p = line.tracedPoints[line.tracedPoints.count / 2];
  // Even centred exactly on a traced point, radius 0 takes nothing.
  EXPECT_EQ(eraser.eraseAt(model, p), 0);
  eraser.key('-');
  EXPECT_EQ(eraser.eraseAt(model, p), 0);

  // A radius of 2.5 around a point on a one-pixel-spaced trace takes five points; one undo
  // brings all back, one redo takes them again.
  eraser.radius = 2.5f;
  eraser.press(model, p);
  eraser.release(model);
  int erased = 0;
  for (int i = 0; i < line.pointFlags.count; ++i) erased += line.pointFlags[i] == 0;
  EXPECT_EQ(erased, 5);
  // One STROKE marker and five POINT entries.
  EXPECT_EQ(model.historySize, historyBefore + 6);
  model.undo();
  for (int i = 0; i < line.pointFlags.count; ++i) ASSERT_EQ(line.pointFlags[i], 1);
  // Undo has to stop at the marker; running on into the LINE entry before it would remove the
  // line.
  EXPECT_TRUE(line.valid);
  EXPECT_EQ(model.historyPosition, historyBefore);
  model.redo();
  erased = 0;
  for (int i = 0; i < line.pointFlags.count; ++i) erased += line.pointFlags[i] == 0;
  EXPECT_EQ(erased, 5);
}

TEST(ManualPanel, FitsThePhotoIntoThePanel) {
  ManualPanelModel model{ManualAnalysisRecord()};
  Color8Bit photo;
  photo.setSize(1600, 1200);
  model.setImages(&photo, nullptr);
  EXPECT_EQ(model.record.width, 1600.0f);
  const struct {
    int w, h;
    float dw, dh, ox, oy;
  } cases[] = {{1000, 1000, 1000, 750, 0, 125}, {2000, 1000, 1333.333f, 1000, 333.333f, 0}, {1600, 1200, 1600, 1200, 0, 0}};
  for (const auto& c : cases) {
    model.fitInto(c.w, c.h);
    EXPECT_NEAR(model.displayWidth, c.dw, 0.01) << c.w << "x" << c.h;
    EXPECT_NEAR(model.displayHeight, c.dh, 0.01);
    EXPECT_NEAR(model.offsetX, c.ox, 0.01);
    EXPECT_NEAR(model.offsetY, c.oy, 0.01);
    // In the first case (400, 300) maps to photo point (640, 280) and back.
    const Point2f back = model.toPanel(model.toPhoto({400, 300}));
    EXPECT_NEAR(back.x, 400, 1e-3);
    EXPECT_NEAR(back.y, 300, 1e-3);
  }
  photo.data = nullptr;
}

TEST(ManualPanel, RemovalUndoRedo) {
  ManualScene scene = edgeScene();
  traceEdge(scene);
  ManualPanelModel& model = *scene.model;
  ASSERT_EQ(model.historySize, 1);

  // The point is about 500 pixels from a line about 100 long, far beyond the 1.1 lengths allowed
  // from either end.
  EXPECT_FALSE(model.selectLineAt({800, 100}));
  EXPECT_EQ(model.record.selectedLine, -1);
  ASSERT_TRUE(model.selectLineAt({750, 602}));
  EXPECT_EQ(model.record.selectedLine, 0);
  model.removeSelectedLine();
  EXPECT_FALSE(model.record.lines[0].valid);
  EXPECT_EQ(model.record.selectedLine, -1);
  model.undo();
  EXPECT_TRUE(model.record.lines[0].valid);
  model.redo();
  EXPECT_FALSE(model.record.lines[0].valid);
  // A removed line cannot be picked.
  EXPECT_FALSE(model.selectLineAt({750, 602}));

  // After an undo a new removal drops the undone actions: redo then does nothing.
  model.undo();
  ASSERT_TRUE(model.record.lines[0].valid);
  ASSERT_TRUE(model.selectLineAt({750, 601}));
  model.removeSelectedLine();
  // The undo left the position at 1, so the new removal overwrote entry 1 instead of becoming a
  // third.
  EXPECT_EQ(model.historySize, 2);
  model.redo();
  EXPECT_FALSE(model.record.lines[0].valid);
  EXPECT_EQ(model.historyPosition, 2);
}

TEST(ManualPanel, RecordCopies) {
  ManualScene scene = edgeScene();
  traceEdge(scene);
  ManualAnalysisRecord& source = scene.model->record;
  // Gives the source fit points, so that their absence from the copy means something.
  source.lines[0].resample(100);
  ASSERT_GT(source.lines[0].fitPoints.count, 0);
  source.selectedLine = 0;
  ManualAnalysisRecord copy(source);
  EXPECT_EQ(copy.photo, source.photo);
  EXPECT_EQ(copy.marks, source.marks);
  EXPECT_TRUE(copy.marksValid);
  EXPECT_EQ(copy.selectedLine, 0);
  EXPECT_EQ(copy.width, -1.0f);
  EXPECT_EQ(copy.height, -1.0f);
  ASSERT_EQ(copy.lines.count, 1);
  EXPECT_EQ(copy.lines[0].fitPoints.count, 0);
  // A copied line still points at the record it was traced in, not at the copy.
  EXPECT_EQ(copy.lines[0].record, &source);
  ASSERT_EQ(copy.lines[0].tracedPoints.count, source.lines[0].tracedPoints.count);
  EXPECT_NE(copy.lines[0].tracedPoints.data, source.lines[0].tracedPoints.data);
  // The flags are copied by value, so erasing in the copy must not reach the source.
  copy.lines[0].pointFlags[0] = 0;
  EXPECT_EQ(source.lines[0].pointFlags[0], 1);
}

}  // namespace
