// ctest-labels: gridcal
// The don't-show-again notice without a window: the remembered answer and the label list.
#include <gtest/gtest.h>

#include <vector>

#include "app/notice.h"
#include "persist/persistent.h"

namespace {

// A key that was never stored reads as 0 and therefore counts as not remembered, as do an empty
// text and one that is not a number. Negative values count as remembered: -3 gives -4.
TEST(Notice, StoredValueVAnswersVMinusOne) {
  Persistent store;
  int answer = -9;
  EXPECT_FALSE(rememberedNoticeAnswer(store, "dlg.addimages", answer));
  EXPECT_EQ(store.count(), 1) << "reading adds the key";
  const struct {
    const char* stored;
    bool remembered;
    int answer;
  } cases[] = {{"7", true, 6}, {"1", true, 0}, {"-3", true, -4}, {"0", false, 0}, {"", false, 0},
               {"x", false, 0}};
  for (const auto& c : cases) {
    store["csp_ok"] = wxString::FromUTF8(c.stored);
    // Reset for each case, so the 0 expected in the rows that are not remembered shows that answer
    // was left alone. For "1" the answer is 0 as well, and just the return value tells the two
    // apart.
    answer = 0;
    EXPECT_EQ(rememberedNoticeAnswer(store, "csp_ok", answer), c.remembered) << c.stored;
    EXPECT_EQ(answer, c.answer) << c.stored;
  }
}

TEST(Notice, LabelsAreCutAtEachBar) {
  using Labels = std::vector<wxString>;
  EXPECT_EQ(splitButtonLabels(wxT("OK")), Labels{wxT("OK")});
  EXPECT_EQ(splitButtonLabels(wxT("Yes|No")), (Labels{wxT("Yes"), wxT("No")}));
  EXPECT_EQ(splitButtonLabels(wxT("")), Labels{});
  EXPECT_EQ(splitButtonLabels(wxT("Yes|")), Labels{wxT("Yes")});
  EXPECT_EQ(splitButtonLabels(wxT("|No")), (Labels{wxT(""), wxT("No")}));
  EXPECT_EQ(splitButtonLabels(wxT("a||b")), (Labels{wxT("a"), wxT(""), wxT("b")}));
}

// Checks both sides of the limit: 20 passes through, 21 becomes 0.
TEST(Notice, CloseBoxResultCountsAsTheFirstButton) {
  EXPECT_EQ(noticeAnswer(0), 0);
  EXPECT_EQ(noticeAnswer(3), 3);
  EXPECT_EQ(noticeAnswer(20), 20);
  EXPECT_EQ(noticeAnswer(21), 0);
  EXPECT_EQ(noticeAnswer(5101), 0);  // wxID_CANCEL
}

}  // namespace
