/*
 * Checks how a checksum is found after the marker "SHA-1=", first in plain text and then in the
 * comments attribute of OpenEXR files. The text test needs no files; the fixture writes a small
 * image into a scratch directory for the others. Output buffers are filled with '#' beforehand, so
 * a call that finds nothing can be shown to leave them alone. Tagging a file relies on the
 * exrstdattr program, and that test is skipped without it.
 */
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "exrtestfiles.h"
#include "qutils/image/checksum.h"

namespace {

// Forty digits, one more than the 39 that are kept, so the final 7 is cut off in the expected
// results.
const char SUM40[] = "0123456789abcdef0123456789abcdef01234567";

TEST(ChecksumText, LastMarkerWinsAndAtMost39CharactersAreKept) {
  struct Case {
    const char *text;
    int found;
    const char *sum;
  };
  const std::string long40 = std::string("SHA-1=") + SUM40;
  const Case cases[] = {
      {nullptr, 0, nullptr},
      {"SHA-1", 0, nullptr},
      {"sha-1=abc", 0, nullptr},
      {"no marker at all", 0, nullptr},
      {"SHA-1=", 1, ""},
      {"SHA-1=abc", 1, "abc"},
      {"first SHA-1=abc then SHA-1=0123456789", 1, "0123456789"},
      {"SHA-1=ab\ncd", 1, "ab\ncd"},
      {"SHA-1=SHA-1=x", 1, "x"},
      {long40.c_str(), 1, "0123456789abcdef0123456789abcdef0123456"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    char dest[41];
    std::memset(dest, '#', sizeof dest);
    EXPECT_EQ(FindChecksumInText(c.text, dest), c.found);
    if (c.found) {
      // The buffer was full of '#', so this comparison also proves that a terminating zero was
      // written.
      EXPECT_STREQ(dest, c.sum);
    } else {
      EXPECT_EQ(dest[0], '#');
    }
  }
}

class ExrChecksum : public ::testing::Test {
protected:
  void SetUp() override {
    path = dir.file("sum.exr");
    exrtest::writeScanlineFile(path, {{"Y", Imf::HALF, 0}}, 2, 2);
  }
  exrtest::ScratchDir dir;
  std::string path;
};

TEST_F(ExrChecksum, ReadsTheCommentsAttributeSetByExrstdattr) {
  if (!exrtest::haveProgram("exrstdattr")) GTEST_SKIP() << "exrstdattr is not installed";
  char dest[64];
  std::memset(dest, '#', sizeof dest);
  EXPECT_EQ(GetEXRFileChecksum(path.c_str(), dest, 64), 0);  // no comments yet
  EXPECT_EQ(dest[0], '#');

  const std::string tagged = dir.file("tagged.exr");
  int status = -1;
  const std::string comment = std::string("render SHA-1=abc; final SHA-1=") + SUM40;
  const std::string output =
      exrtest::runCommand("exrstdattr -comments '" + comment + "' '" + path + "' '" + tagged + "'", &status);
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(GetEXRFileChecksum(tagged.c_str(), dest, 41), 1);
  EXPECT_STREQ(dest, "0123456789abcdef0123456789abcdef0123456");

  // The successful call left a checksum in dest, so it is refilled. The same file then gives 0
  // with a size of 40, where 41 was enough.
  std::memset(dest, '#', sizeof dest);
  EXPECT_EQ(GetEXRFileChecksum(tagged.c_str(), dest, 40), 0);
  EXPECT_EQ(GetEXRFileChecksum(nullptr, dest, 64), 0);
  EXPECT_EQ(GetEXRFileChecksum(tagged.c_str(), nullptr, 64), 0);
  EXPECT_EQ(dest[0], '#');
}

TEST_F(ExrChecksum, OtherFilesGiveZero) {
  const std::string typed = dir.file("int_comments.exr");
  {
    // The attribute has the right name but holds an int, not a string. The scope closes the file
    // before it is read.
    Imf::Header header(1, 1);
    header.insert("comments", Imf::IntAttribute(5));
    header.channels().insert("Y", Imf::Channel(Imf::HALF));
    Imf::OutputFile file(typed.c_str(), header);
  }
  const std::string notExr = dir.file("text.exr");
  // The marker is there as plain bytes, but the file is no OpenEXR file, so nothing is found.
  exrtest::writeBytes(notExr, {'S', 'H', 'A', '-', '1', '=', 'a', 'b'});
  char dest[41];
  std::memset(dest, '#', sizeof dest);
  for (const std::string &name : {typed, notExr, dir.file("missing.exr")}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(GetEXRFileChecksum(name.c_str(), dest, 41), 0);
    EXPECT_EQ(dest[0], '#');
  }
}

}  // namespace
