/*
 * Checks error chains, which are handles to reference-counted records linked from the newest to
 * the oldest. Adding an error puts a record in front of the handle's chain, and copied handles
 * share the records behind them. The text form walks the links and joins "[function] message"
 * parts with " | ". Several tests read refCount and next directly, so that sharing and release are
 * checked as well as the text.
 */
#include "qutils/errorchain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace QUtils;

namespace {

// The buffer starts out full of '#', so bytes that were not written can be told apart. For a size
// of zero or less it still has one byte, while the call gets the original size.
std::string messages(const ErrorChain& chain, int size) {
  std::string buf(size > 0 ? size : 1, '#');
  chain.getErrorMessages(buf.data(), size);
  return buf;
}

// Passes a variable argument list on to addErrorV, as a wrapper with its own "..." would do.
ErrorChain forwarded(const char* fn, int code, const char* format, ...) {
  ErrorChain chain;
  va_list args;
  va_start(args, format);
  chain.addErrorV(fn, code, format, args);
  va_end(args);
  return chain;
}

}  // namespace

TEST(ErrorChain, SuccessChain) {
  ErrorChain ok;
  EXPECT_FALSE(ok.isError());
  EXPECT_EQ(ok.getErrorCode(0), 0);
  EXPECT_STREQ(errorToString(ok).ptr(), "No error");
  // Five bytes hold four characters and the terminator, hence "No e".
  EXPECT_EQ(std::string(messages(ok, 5).c_str()), "No e");
  EXPECT_EQ(std::string(messages(ok, 20).c_str()), "No error");
  EXPECT_EQ(messages(ok, 1)[0], '\0');
  EXPECT_EQ(messages(ok, 0), "#");   // nothing written
  EXPECT_EQ(messages(ok, -3), "#");
}

TEST(ErrorChain, TextAndCodesNewestFirst) {
  ErrorChain chain = makeError(nullptr, 7, "root %d", 1);
  chain.addError("Mid", 8, "middle %s", "part");
  chain.addError("Top", -1, "top");
  EXPECT_TRUE(chain.isError());
  EXPECT_STREQ(errorToString(chain).ptr(), "[Top] top | [Mid] middle part | root 1");
  EXPECT_EQ(chain.getErrorCode(0), -1);
  EXPECT_EQ(chain.getErrorCode(1), 8);
  EXPECT_EQ(chain.getErrorCode(2), 7);
  // An index past the oldest record gives 0, the same as a success chain.
  EXPECT_EQ(chain.getErrorCode(3), 0);

  ErrorChain two = makeError(nullptr, 1, "N");
  two.addError("F", 2, "M");
  EXPECT_STREQ(errorToString(two).ptr(), "[F] M | N");
  // An empty function name still prints its brackets; only a null one leaves them out, as "root 1"
  // above shows.
  EXPECT_STREQ(errorToString(makeError("", 1, "x")).ptr(), "[] x");
  EXPECT_STREQ(errorToString(forwarded("Fw", 3, "%s-%d", "a", 9)).ptr(), "[Fw] a-9");
}

TEST(ErrorChain, GetErrorMessagesIsAlwaysATerminatedPrefix) {
  ErrorChain chain = makeError("Inner", 1, "disk full");
  chain.addError("Outer", 2, "save failed");
  const std::string full = errorToString(chain).ptr();
  // The full text has 39 characters, so the sizes run from 1 to 42. Size 10 must give 9
  // characters, size 40 is the exact fit, and larger ones give the same 39.
  for (int size = 1; size <= static_cast<int>(full.size()) + 3; size++) {
    std::string buf = messages(chain, size);
    size_t expected = std::min<size_t>(full.size(), size - 1);
    ASSERT_EQ(std::strlen(buf.c_str()), expected) << "size " << size;
    EXPECT_EQ(full.compare(0, expected, buf.c_str()), 0) << "size " << size;
  }
}

TEST(ErrorChain, MessageLimitsAndNullFormat) {
  std::string longText(600, 'x');
  ErrorChain chain = makeError("F", 1, "%s", longText.c_str());
  // A message keeps at most 511 characters of the formatted text.
  EXPECT_EQ(std::strlen(chain.getRecord()->message), 511u);

  // A null format still makes a real error with its code; only the message is empty.
  ErrorChain empty = makeError(nullptr, 5, nullptr);
  ASSERT_TRUE(empty.isError());
  EXPECT_EQ(empty.getErrorCode(), 5);
  EXPECT_STREQ(empty.getRecord()->message, "");
  EXPECT_STREQ(errorToString(empty).ptr(), "");
  empty.addError(nullptr, 6, nullptr);
  // Two records without name or text leave just the separator between them.
  EXPECT_STREQ(errorToString(empty).ptr(), " | ");
}

TEST(ErrorChain, CopiesShareTailsAndStayIndependent) {
  ErrorChain first = makeError("A", 1, "first");
  const ErrorRecord* root = first.getRecord();
  {
    ErrorChain copy(first);
    EXPECT_EQ(root->refCount, 2);
    copy.addError("B", 2, "second");
    EXPECT_EQ(root->refCount, 2);  // the handle's reference moved into the new record
    EXPECT_STREQ(errorToString(copy).ptr(), "[B] second | [A] first");
    ErrorChain assigned;
    assigned = copy;
    // Adding through one handle changes that handle alone; the records it shared with copy stay as
    // they were.
    assigned.addError("C", 3, "third");
    EXPECT_STREQ(errorToString(copy).ptr(), "[B] second | [A] first");
  }
  // The handles of the block are gone, and the records they alone held gave up their reference to
  // root.
  EXPECT_EQ(root->refCount, 1);
  EXPECT_STREQ(errorToString(first).ptr(), "[A] first");

  ErrorChain& alias = first;
  first = alias;  // self-assignment keeps the chain
  EXPECT_EQ(first.getRecord(), root);
  EXPECT_EQ(root->refCount, 1);

  ErrorChain other = makeError("X", 9, "x");
  first = other;  // releases the old chain (leak-checked)
  EXPECT_EQ(first.getErrorCode(), 9);
  EXPECT_EQ(other.getRecord()->refCount, 2);
}

TEST(ErrorChain, MakeErrorFromTakesOverThePrevious) {
  ErrorChain cause = makeError("Read", 5, "short read");
  const ErrorRecord* causeRecord = cause.getRecord();
  ErrorChain chain = makeErrorFrom(cause, "Load", 6, "cannot load %s", "a.png");
  EXPECT_FALSE(cause.isError());
  EXPECT_EQ(chain.getRecord()->next, causeRecord);
  // The count stays at 1 because the reference moved from cause into the new record; a copied one
  // would make it 2 while cause still held its own.
  EXPECT_EQ(causeRecord->refCount, 1);
  EXPECT_STREQ(errorToString(chain).ptr(), "[Load] cannot load a.png | [Read] short read");

  // With nothing to take over, the new record is simply the end of its chain.
  ErrorChain none;
  ErrorChain single = makeErrorFrom(none, "Only", 1, "alone");
  EXPECT_EQ(single.getRecord()->next, nullptr);
  EXPECT_STREQ(errorToString(single).ptr(), "[Only] alone");
}

TEST(ErrorChain, LongChainIsReleased) {
  ErrorChain chain;
  // The chain is long enough that a release calling itself for each record would be likely to
  // exhaust the stack.
  for (int i = 0; i < 200000; i++) chain.addError(nullptr, i, nullptr);
  EXPECT_EQ(chain.getErrorCode(0), 199999);
  // Assigning an empty chain drops the last reference, so all 200000 records are released here.
  chain = ErrorChain();
  EXPECT_FALSE(chain.isError());
}
