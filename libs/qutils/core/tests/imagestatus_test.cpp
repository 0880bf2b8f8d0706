/*
 * Checks the helpers that build an ErrorChain from an image error code, a function name and a
 * formatted message, and those that turn a code or a whole chain back into text. A new record goes
 * in front of the chain, so index 0 is the latest error and higher indexes lead to its causes; an
 * index past the last record reads as 0. A table of pixel format sizes is checked as well.
 */
#include "qutils/imagestatus.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string chainText(const QUtils::ErrorChain &chain) {
  char buffer[2048];
  QUtils::getImageErrorMessages(chain, buffer, sizeof buffer);
  return buffer;
}

TEST(ImageStatus, TextsOfEveryCode) {
  struct Case {
    int code;
    const char *text;
  };
  const Case cases[] = {
      {0, "no error"},
      {1, "cannot open file"},
      {2, "error reading file"},
      {3, "error in file format"},
      {4, "cannot allocate memory"},
      {5, "format is not supported"},
      {6, "internal error"},
      {7, "error writing file"},
      {8, "unknown error"},
      {-1, "unknown error"},
      {-3, "unknown error"},
  };
  for (const auto &c : cases) EXPECT_STREQ(QUtils::getImageErrorText(c.code), c.text) << c.code;
}

TEST(ImageStatus, MakeImageErrorCode) {
  // Here code 0 makes no record at all, while makeImageError further down makes one even for code
  // 0.
  EXPECT_FALSE(QUtils::makeImageErrorCode(0).isError());

  const QUtils::ErrorChain chain = QUtils::makeImageErrorCode(QUtils::ImgInternalError);
  ASSERT_TRUE(chain.isError());
  EXPECT_EQ(chain.getErrorCode(0), 6);
  EXPECT_EQ(chain.getErrorCode(1), 0);
  EXPECT_EQ(chainText(chain), "internal error");
  EXPECT_STREQ(QUtils::getImageErrorCodeText(chain), "internal error");
}

TEST(ImageStatus, MakeImageErrorKeepsMessageLiterally) {
  const QUtils::ErrorChain open =
      QUtils::makeImageError("LoadImageFile", 1, "Failed to open file: no such file");
  EXPECT_EQ(chainText(open), "[LoadImageFile] Failed to open file: no such file");
  EXPECT_EQ(open.getErrorCode(0), 1);
  EXPECT_EQ(open.getErrorCode(1), 0);

  // A '%' that arrives through an argument is never formatted again.
  const QUtils::ErrorChain named = QUtils::makeImageError("LoadPNG", 2, "Cannot read %s", "100%sure%n.png");
  EXPECT_EQ(chainText(named), "[LoadPNG] Cannot read 100%sure%n.png");

  // Code 0 with a null format still makes a record.
  const QUtils::ErrorChain empty = QUtils::makeImageError(nullptr, 0, nullptr);
  // Whether a chain is an error depends on its having a record, not on the code: this one reports
  // code 0 and is still an error.
  ASSERT_TRUE(empty.isError());
  EXPECT_EQ(empty.getErrorCode(0), 0);
  EXPECT_EQ(chainText(empty), "");
  ASSERT_NE(empty.getRecord(), nullptr);
  EXPECT_EQ(empty.getRecord()->functionName, nullptr);

  // A foreign code keeps its own message but reads as unknown.
  const QUtils::ErrorChain saver = QUtils::makeImageError("SaveQLIMGFile", -5, "Could not write %i channels", 3);
  EXPECT_EQ(chainText(saver), "[SaveQLIMGFile] Could not write 3 channels");
  // The text is looked up from the code alone, so the stored message plays no part in it.
  EXPECT_STREQ(QUtils::getImageErrorCodeText(saver), "unknown error");
}

TEST(ImageStatus, MakeImageErrorCutsLongMessages) {
  const std::string longText(600, 'x');
  // With no function name the chain's text is the message alone, which shows the limit directly:
  // 600 characters go in and the first 511 are kept.
  const QUtils::ErrorChain chain = QUtils::makeImageError(nullptr, 3, "%s", longText.c_str());
  EXPECT_EQ(chainText(chain), std::string(511, 'x'));
}

TEST(ImageStatus, MakeImageErrorEmptyPutsRecordInFront) {
  QUtils::ErrorChain chain;
  QUtils::makeImageErrorEmpty(chain, 3);
  ASSERT_TRUE(chain.isError());
  EXPECT_EQ(chain.getErrorCode(0), 3);
  EXPECT_EQ(chain.getErrorCode(1), 0);
  EXPECT_EQ(chainText(chain), "");

  QUtils::ErrorChain cause = QUtils::makeImageError("writeRow", 2, "short write");
  // The copy is taken before a record is put in front of the original. It must still read as the
  // one old record afterwards, so adding to one chain may not change another that shares its past.
  const QUtils::ErrorChain kept = cause;
  QUtils::makeImageErrorEmpty(cause, 7);
  EXPECT_EQ(cause.getErrorCode(0), 7);
  EXPECT_EQ(cause.getErrorCode(1), 2);
  // The new front record has neither name nor message and adds no text, yet the separator before
  // the next record is still written.
  EXPECT_EQ(chainText(cause), " | [writeRow] short write");
  EXPECT_EQ(chainText(kept), "[writeRow] short write");
}

TEST(ImageStatus, ErrorCodeTextAndMessagesOfSuccess) {
  const QUtils::ErrorChain success;
  EXPECT_STREQ(QUtils::getImageErrorCodeText(success), "no error");
  // Four characters and the terminator fit. The capital letter shows that a chain without errors
  // has its own wording here, different from the "no error" given for code 0.
  char buffer[5];
  QUtils::getImageErrorMessages(success, buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "No e");
}

TEST(ImageStatus, PixelFormatSizes) {
  struct Case {
    int format;
    int size;
  };
  // The numbers just past the known ones, 105, 204 and 304, give 0 like 0 and -100 do, so a size
  // of 0 marks a format that is not known.
  const Case cases[] = {
      {100, 1}, {101, 2}, {102, 4}, {103, 2}, {104, 4}, {200, 3}, {201, 6}, {202, 6}, {203, 12},
      {300, 4}, {301, 8}, {302, 8}, {303, 16}, {0, 0},  {105, 0}, {204, 0}, {304, 0}, {-100, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(QUtils::getPixelFormatSize(c.format), c.size) << c.format;
}

}  // namespace
