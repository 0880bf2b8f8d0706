/*
 * Checks the tuning state and the viewer-geometry text without opening a window. Each tuning test
 * wraps a local entry, feeds box texts or direct edits to the state, and compares the texts, spin
 * positions and parameters that come back. The entry is read again after edits to show that it
 * changes at accept and not before. The geometry test runs a table of stored texts through the
 * parser and formats one rectangle back.
 */
#include "app/view/tuningstate.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

void textsOf(const TuningState& t, wxString texts[6]) {
  for (int i = 0; i < 6; ++i) texts[i] = t.boxText(i);
}

TEST(TuningState, UnreadableBoxCountsAsTheDefaultUntilTheNextSpin) {
  CalibrationEntry entry;
  entry.params = {1.02, 0.15, -0.03, 0.98, 0.01, 0.02};
  TuningState t(&entry);
  wxString texts[6];
  textsOf(t, texts);
  EXPECT_EQ(texts[1], wxT("0.1500"));
  for (const wxChar* bad : {wxT("abc"), wxT(""), wxT("nan"), wxT("-inf"), wxT("1e999")}) {
    texts[1] = bad;
    t.readTexts(texts);
    EXPECT_EQ(t.edited.params.k1, 0.0) << wxString(bad);
    EXPECT_EQ(t.edited.params.k0, 1.02);
  }
  wxString written;
  ASSERT_TRUE(t.spinTo(1, 5001, wxT("abc"), 1, written));
  EXPECT_EQ(written, wxT("0.0000"));
  EXPECT_EQ(t.spin[1], 5000);  // the spin position is kept
  // The text is readable now, so the move counts from the kept 5000: two steps of 0.1 on 0.0000
  // give 0.2000. One string serves as input and output, which works because spinTo scans it before
  // writing.
  ASSERT_TRUE(t.spinTo(1, 5002, written, 1, written));
  EXPECT_EQ(written, wxT("0.2000"));
  EXPECT_EQ(t.spin[1], 5002);
  texts[3] = wxT("nan");
  ASSERT_TRUE(t.spinTo(3, 4999, texts[3], 2, written));
  EXPECT_EQ(written, wxT("1.0000"));  // squeeze's default
  EXPECT_EQ(entry.params.k1, 0.15);  // the entry is written only by accept
}

TEST(TuningState, SpinStepsByThePrecisionAndStopsAtTheEnds) {
  CalibrationEntry entry;
  TuningState t(&entry);
  const struct {
    int slider, position;
    const char* before;
    const char* after;
  } cases[] = {{3, 5001, "1.0000", "1.0010"}, {1, 4999, "1.0000", "0.9000"}, {2, 5001, "0.5", "0.5100"},
               {4, 5001, "  -0.25xyz", "-0.2499"}};
  for (const auto& c : cases) {
    // A fresh state for each row starts at 5000; with a shared one, the second row's 4999 would
    // count two steps down from 5001 and give 0.8000.
    TuningState s(&entry);
    wxString written;
    ASSERT_TRUE(s.spinTo(0, c.position, c.before, c.slider, written));
    EXPECT_EQ(written, wxString(c.after)) << c.before << " slider " << c.slider;
  }
  wxString written;
  EXPECT_FALSE(t.spinTo(0, 5001, wxT("1"), 0, written));
  EXPECT_FALSE(t.spinTo(0, 5001, wxT("1"), 5, written));
  EXPECT_EQ(t.spin[0], 5000);
  // 20000 is cut to 10000, so 5000 steps of 0.0001 add 0.5. Below, 10001 is cut to the same end
  // and adds nothing, and -5 is cut to 0, which takes 10000 steps off 1.5000.
  ASSERT_TRUE(t.spinTo(0, 20000, wxT("1.0000"), 4, written));
  EXPECT_EQ(written, wxT("1.5000"));
  EXPECT_EQ(t.spin[0], 10000);
  ASSERT_TRUE(t.spinTo(0, 10001, written, 4, written));
  EXPECT_EQ(written, wxT("1.5000"));
  ASSERT_TRUE(t.spinTo(0, -5, written, 4, written));
  EXPECT_EQ(written, wxT("0.5000"));
  EXPECT_EQ(t.spin[0], 0);
  EXPECT_EQ(TuningState::precisionLabel(3), wxT("0.001"));
}

TEST(TuningState, RevertDefaultsAndAccept) {
  CalibrationEntry entry;
  entry.params = {1.1, 0.2, 0.3, 0.9, 0.05, 0.06};
  std::strcpy(entry.photoFile, "a.jpg");
  entry.focalLength = 35;
  entry.flags = 3;
  TuningState t(&entry);
  t.defaults();
  EXPECT_EQ(t.edited.params.k0, 1.0);
  EXPECT_EQ(t.edited.params.squeeze, 1.0);
  EXPECT_EQ(t.edited.params.lambda_y, 0.0);
  EXPECT_EQ(t.edited.focalLength, 35.0f);
  EXPECT_EQ(t.edited.flags, 3);
  EXPECT_STREQ(t.edited.photoFile, "a.jpg");
  EXPECT_EQ(entry.params.k1, 0.2);
  t.revert();
  EXPECT_EQ(t.edited.params.k1, 0.2);
  t.edited.params.k2 = -0.5;
  t.edited.focalLength = 50;
  t.accept();
  EXPECT_EQ(entry.params.k2, -0.5);
  EXPECT_EQ(entry.focalLength, 50.0f);
  TuningState none(nullptr);  // nothing to tune: harmless
  none.revert();
  none.accept();
}

TEST(ViewerGeometry, StoredTexts) {
  // A text is refused as a whole: "10 20" gives -1 for x and y, not 10 and 20. Anything after the
  // fourth number is ignored, and 99999999999 is refused because it does not fit an int.
  const struct {
    const char* text;
    int x, y, w, h;
  } cases[] = {
      {"10 20 800 600", 10, 20, 800, 600}, {"10 20", -1, -1, 680, 520},  {"-1 -1 800 600", -1, -1, 800, 600},
      {"x", -1, -1, 680, 520},             {"1 2 0 0", -1, -1, 680, 520}, {"", -1, -1, 680, 520},
      {" 5\t6 7 8 junk", 5, 6, 7, 8},       {"1 2 3 99999999999", -1, -1, 680, 520},
      {"1 2 -800 600", -1, -1, 680, 520},
  };
  for (const auto& c : cases) {
    const ViewerGeometry g = parseViewerGeometry(c.text);
    EXPECT_EQ(g.x, c.x) << c.text;
    EXPECT_EQ(g.y, c.y) << c.text;
    EXPECT_EQ(g.width, c.w) << c.text;
    EXPECT_EQ(g.height, c.h) << c.text;
  }
  EXPECT_EQ(formatViewerGeometry(10, -3, 800, 600), wxT("10 -3 800 600"));
}

}  // namespace
