// The console progress printer.
#include <gtest/gtest.h>

#include <string>

#include "viewer/myprogress.h"

namespace {

// Of 1000 steps, every 50th is another 5 percent: step 50 prints 5.00 and the 49 before it print
// nothing. The carriage return rewrites the same console line.
TEST(MyProgress, PrintsEveryFivePercentAndDone) {
  MyProgress p;
  p.setDescription("Adding samples");
  p.setTotal(1000);
  testing::internal::CaptureStdout();
  p.start();
  std::string expected = "Adding samples...";
  for (int n = 1; n <= 1000; ++n) {
    p.setCurrent(n);
    if (n % 50 == 0) expected += "\rAdding samples..." + std::to_string(n / 10) + ".00";
  }
  p.done();
  // The spaces after the word cover what is left of the longer percentage text.
  expected += "\rAdding samples...done      \n";
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  EXPECT_EQ(p.title[0], '\0');
  EXPECT_EQ(p.getCurrent(), 1000);
  EXPECT_EQ(p.getTotal(), 1000);
}

TEST(MyProgress, ZeroTotalPrintsNothing) {
  MyProgress p;
  p.setTotal(0);
  testing::internal::CaptureStdout();
  // There is no percentage of a zero total, so the call must return without output.
  p.setCurrent(10);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(MyProgress, SlotsAnswerAsAConsoleWithoutWindow) {
  MyProgress p;
  // Calls go through the base class, as code that knows only the callback interface would make
  // them.
  QUtils::ProgressCallback& cb = p;
  EXPECT_EQ(cb.spareQueryA(), 1);
  EXPECT_EQ(cb.hideWindow(), 1);
  EXPECT_EQ(cb.getSelf(), &cb);
  EXPECT_EQ(cb.getAbort(), 0);
  EXPECT_EQ(cb.checkAbort(), 0);
  EXPECT_EQ(cb.spareQueryB(), 0);
  EXPECT_EQ(cb.spareQueryC(), 0);
  testing::internal::CaptureStdout();
  cb.setTitle("ignored");
  cb.setAbort(1);
  cb.log(0, 0, "%s", "no message");
  cb.error("error %d", 1);
  cb.warning("warning");
  cb.info("info");
  cb.debug("debug");
  cb.suspendOutput();
  cb.indent();
  cb.flush();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(p.title[0], '\0');
  // The earlier setAbort(1) has no effect: the console printer never reports an abort.
  EXPECT_EQ(cb.getAbort(), 0);
}

TEST(MyProgress, DescriptionIsCutAt1023Bytes) {
  MyProgress p;
  const std::string longText(5000, 'x');
  p.setDescription(longText.c_str());
  // The title keeps 1023 characters and a terminating zero; longer text is cut, not refused.
  EXPECT_EQ(std::string(p.title), std::string(1023, 'x'));
  p.setDescription("short");
  EXPECT_STREQ(p.title, "short");
}

}  // namespace
