/*
 * Checks the default behaviour of the progress callback through sinks that override a few virtual
 * methods. The formatting calls build their text first and hand it to log() with a level, where
 * RecordingSink stores it for the tests to compare. The remaining operations are called through a
 * base reference or pointer, to show that they do nothing by default and that some of them forward
 * to overridable methods.
 */
#include "qutils/interfaces/progress.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct LogCall {
  int flags;
  int level;
  std::string format;
  std::string text;
};

// Sink that implements only log() and records what reaches it.
class RecordingSink : public QUtils::ProgressCallback {
public:
  // Expands the arguments as a real sink would, keeping the raw format beside the result. The
  // buffer is far larger than the 511 characters the tests expect at most, so a cut seen in the
  // text comes from the callback and not from here.
  void log(int flags, int level, const char *format, ...) override {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    calls.push_back({flags, level, format, text});
  }
  std::vector<LogCall> calls;
};

TEST(ProgressCallback, FormattingOperationsLogAtTheirLevels) {
  RecordingSink sink;
  sink.debug("d%i", 1);
  sink.warning("w%s", "2");
  sink.error("e%c", '3');
  sink.info("i%.1f", 4.0);
  // The %d must survive: the text travels as an argument of "%s" and is never used as a format
  // itself.
  sink.logText("plain %d text");

  struct Expected {
    int level;
    const char *text;
  };
  // Expected results in call order; info and logText share level 20000.
  const Expected expected[] = {{39998, "d1"}, {19998, "w2"}, {9998, "e3"}, {20000, "i4.0"}, {20000, "plain %d text"}};
  ASSERT_EQ(sink.calls.size(), std::size(expected));
  for (size_t i = 0; i < sink.calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sink.calls[i].flags, 0);
    EXPECT_EQ(sink.calls[i].level, expected[i].level);
    EXPECT_EQ(sink.calls[i].format, "%s");
    EXPECT_EQ(sink.calls[i].text, expected[i].text);
  }
}

// The limit is 511 characters. Exactly 511 pass, while 512 b's, 511 plus "x", and a "y" padded to
// 600 are dropped whole, not shortened. An empty message still counts as one, so two calls remain.
TEST(ProgressCallback, MessagesOf512CharactersOrMoreAreDropped) {
  RecordingSink sink;
  const std::string fits(511, 'a');
  const std::string tooLong(512, 'b');
  sink.info("%s", fits.c_str());
  sink.info("%s", tooLong.c_str());
  sink.warning("%s%s", fits.c_str(), "x");
  sink.debug("%600s", "y");
  sink.error("%s", "");
  ASSERT_EQ(sink.calls.size(), 2u);
  EXPECT_EQ(sink.calls[0].text, fits);
  // Level 9998 proves that the second recorded call is the empty error and not one of the long
  // messages.
  EXPECT_EQ(sink.calls[1].level, 9998);
  EXPECT_EQ(sink.calls[1].text, "");
}

// Unlike the formatted messages, an overlong chain is cut and still logged. The full text is 500 +
// 3 + 25 = 528 characters, so the last 17 are lost and it ends in "[Loader:".
TEST(ProgressCallback, ErrorTextLogsTheChainCutTo511) {
  RecordingSink sink;
  sink.errorText(QUtils::ErrorChain());
  QUtils::ErrorChain chain = QUtils::makeError("Loader::read", 2, "short read");
  chain.addError(nullptr, 3, "%s", std::string(500, 'z').c_str());
  sink.errorText(chain);

  ASSERT_EQ(sink.calls.size(), 2u);
  EXPECT_EQ(sink.calls[0].level, 0);
  EXPECT_EQ(sink.calls[0].format, "%s");
  EXPECT_EQ(sink.calls[0].text, "No error");
  // The error added last comes first, and its null origin leaves out the bracketed prefix.
  const std::string full = std::string(500, 'z') + " | [Loader::read] short read";
  EXPECT_EQ(sink.calls[1].level, 0);
  EXPECT_EQ(sink.calls[1].text, full.substr(0, 511));
}

TEST(ProgressCallback, DefaultsAreNeutralAndLogTextChains) {
  RecordingSink sink;
  QUtils::ProgressCallback &base = sink;
  base.setTotal(10);
  base.setCurrent(5);
  base.setTitle("t");
  base.setDescription("d");
  base.setAbort(1);
  base.start();
  base.done();
  base.suspendOutput();
  base.resumeOutput();
  base.beginParallel();
  base.endParallel();
  base.processMessages();
  base.flush();
  base.spareHookB();
  base.spareHookC();
  base.spareHookD();
  base.spareHookE();
  base.spareHookF();
  EXPECT_EQ(base.spareQueryA(), 0);
  EXPECT_EQ(base.hideWindow(), 0);
  EXPECT_EQ(base.getTotal(), 0);
  EXPECT_EQ(base.getCurrent(), 0);
  EXPECT_EQ(base.getAbort(), 0);
  EXPECT_EQ(base.checkAbort(), 0);
  EXPECT_EQ(base.needsMessages(), 0);
  EXPECT_EQ(base.spareQueryC(), 0);
  EXPECT_EQ(base.getSelf(), &base);
  // None of the neutral operations above may produce a log call.
  EXPECT_TRUE(sink.calls.empty());

  EXPECT_EQ(base.logText("a")->logText("b"), &base);
  ASSERT_EQ(sink.calls.size(), 2u);
  EXPECT_EQ(sink.calls[1].text, "b");
}

// A sink that answers the message and parallel-run operations under the thread manager's names.
class WindowSink : public RecordingSink {
public:
  // The flag belongs to the caller and must outlive the sink, since the destructor writes to it.
  explicit WindowSink(bool *destroyed) : destroyed(destroyed) {}
  ~WindowSink() override { *destroyed = true; }
  int spareQueryB() override { return 1; }
  void spareHookA() override { ++pumps; }
  void indent() override { ++depth; }
  void unindent() override { --depth; }

  bool *destroyed;
  int pumps = 0;
  int depth = 0;
};

TEST(ProgressCallback, ThreadManagerNamesReachTheSameOperations) {
  bool destroyed = false;
  QUtils::ProgressCallback *sink = new WindowSink(&destroyed);
  auto *window = static_cast<WindowSink *>(sink);
  // The sink overrides none of the names called here. The overrides answer instead: needsMessages
  // through spareQueryB, processMessages through spareHookA, and the parallel pair through indent
  // and unindent.
  EXPECT_EQ(sink->needsMessages(), 1);
  sink->processMessages();
  sink->beginParallel();
  sink->beginParallel();
  EXPECT_EQ(window->depth, 2);
  sink->endParallel();
  EXPECT_EQ(window->depth, 1);
  EXPECT_EQ(window->pumps, 1);
  // Deleting through the base pointer has to run the derived destructor. After this, window
  // dangles and just the flag may be read.
  delete sink;
  EXPECT_TRUE(destroyed);
}

}  // namespace
