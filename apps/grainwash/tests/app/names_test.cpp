// Frame numbers of input names, the frame test, the order of the listed files and the output
// names with their frame offsets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/inputfiles.h"
#include "app/outputname.h"
#include "core/tests/support/scratchfolder.h"
#include "qutils/stringlist.h"

// The number is the last run of digits after the last slash or backslash, so digits in folder
// names do not count and "b12_0007.v3.qlimg" gives 3. A minus sign is not part of it: "-004" gives
// 4. Without digits, or for null, the result is 0. Long runs wrap to a signed 32-bit value, so
// 4294967295 gives -1.
TEST(InputFiles, FrameNumberOfTheFileName) {
  struct Case {
    const char* name;
    int frame;
  } cases[] = {
      {"shots/s2/beauty_0013.exr", 13},
      {"take2/beauty.exr", 0},
      {"take2\\beauty.exr", 0},
      {"beauty.exr", 0},
      {"beauty_-004.exr", 4},
      {"b12_0007.v3.qlimg", 3},
      {"0042", 42},
      {nullptr, 0},
      // Digit runs wrap in 32 bits.
      {"f_000000000000000000000000000001.exr", 1},
      {"f_123456789012345678901234567890.exr", 1312754386},
      {"f_4294967296.exr", 0},
      {"f_4294967295.exr", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(frameNumberFromName(c.name), c.frame) << (c.name ? c.name : "null");
}

TEST(InputFiles, FrameListLookup) {
  const int frames[] = {-5, 0, 3, 4, 9, 100};
  // The result is the position in the list, and 0 is a valid hit, so callers must compare with -1
  // instead of testing for nonzero.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(frameListContains(frames[i], frames, 6), i);
  for (int f : {-6, 1, 5, 101}) EXPECT_EQ(frameListContains(f, frames, 6), -1) << f;
  // The count bounds the search: 0 is in the array but not within the first zero entries.
  EXPECT_EQ(frameListContains(0, frames, 0), -1);
  EXPECT_EQ(frameListContains(3, frames + 2, 1), 0);
}

// Names compare as unsigned bytes: capitals come before small letters, and the UTF-8 name comes
// last. Digits are not read as numbers, so "f_10" sorts before "f_9", and unpadded sequences are
// not listed in frame order.
TEST(InputFiles, ListedFilesSortByBytes) {
  QUtilsTest::ScratchFolder folder;
  for (const char* name : {"f_9", "f_10", "a", "B", "f_1", "f_", "ab", "\xc3\xa9"})
    QUtilsTest::ScratchFolder::writeFile(folder / name, "x");
  QUtils::StringList files;
  // The result tells whether anything matched and is not a count: eight files give 1.
  ASSERT_EQ(files.findFiles((folder / "*").c_str()), 1);
  files.sort();
  std::vector<std::string> names;
  for (int i = 0; i < files.size(); ++i) names.push_back(files.get(i) + folder.path().size() + 1);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "f_", "f_1", "f_10", "f_9", "\xc3\xa9"}));
  EXPECT_EQ(std::string(files.get(0)), folder / "B");

  QUtils::StringList none;
  EXPECT_EQ(none.findFiles((folder / "missing/*.exr").c_str()), 0);
  EXPECT_EQ(none.findFiles((folder / "*.exr").c_str()), 0);
  EXPECT_EQ(none.size(), 0);
}

// In a sequence the suffix goes before the frame number and its separator, otherwise before the
// extension. A sequence name without a number falls back to the second rule. Dots and digits in
// folder names are ignored, so "shots/s.2/beauty" simply gets the suffix at its end.
TEST(OutputNames, SuffixPlace) {
  struct Case {
    const char* input;
    int sequence;
    const char* output;
  } cases[] = {
      {"beauty_0012.exr", 1, "beauty_denoised_0012.exr"},
      {"beauty.0012.exr", 1, "beauty_denoised.0012.exr"},
      {"beauty0012.exr", 1, "beauty_denoised0012.exr"},
      {"0012.exr", 1, "_denoised0012.exr"},
      {"beauty_0012.exr", 0, "beauty_0012_denoised.exr"},
      {"beauty.qlimg", 1, "beauty_denoised.qlimg"},
      {"beauty", 0, "beauty_denoised"},
      {"beauty", 1, "beauty_denoised"},
      {"a.b", 0, "a_denoised.b"},
      {"shots/s.2/beauty", 0, "shots/s.2/beauty_denoised"},
      {"take2/beauty.exr", 1, "take2/beauty_denoised.exr"},
      {"take2/0001.exr", 1, "take2/_denoised0001.exr"},
      {"v1.2/seq_0003.qlimg", 1, "v1.2/seq_denoised_0003.qlimg"},
  };
  for (const Case& c : cases) {
    char out[512];
    ASSERT_TRUE(makeOutputFileName(c.input, out, 512, c.sequence, 0, "_denoised")) << c.input;
    EXPECT_STREQ(out, c.output) << c.input << " sequence " << c.sequence;
  }
  char out[512];
  ASSERT_TRUE(makeOutputFileName("beauty_0012.exr", out, 512, 1, 0, "_denoised_ocl"));
  EXPECT_STREQ(out, "beauty_denoised_ocl_0012.exr");
}

// The sign counts towards the field width, so 0000 minus 4 becomes "-004". Digits that do not fit
// are dropped from the left: 9999 plus 1 gives 0000, and 5 minus 6 leaves only "-" in a field of
// one. Here "-004" is read as minus 4, unlike in frameNumberFromName. Sums go beyond 32 bits, as
// in 6442450942.
TEST(OutputNames, FrameOffsetKeepsTheFieldWidth) {
  struct Case {
    const char* name;
    int offset;
    const char* result;
  } cases[] = {
      {"f_0000.exr", 10, "f_0010.exr"},   {"f_0000.exr", -4, "f_-004.exr"},  {"f_0020.exr", -4, "f_0016.exr"},
      {"f_0002.exr", -4, "f_-002.exr"},   {"f_9999.exr", 1, "f_0000.exr"},   {"f_-004.exr", -1, "f_-005.exr"},
      {"f_-004.exr", 5, "f_0001.exr"},    {"f_+004.exr", -9, "f_-005.exr"},  {"f_+004.exr", 1, "f_+005.exr"},
      {"f_5.exr", -6, "f_-.exr"},         {"f.exr", 3, "f.exr"},             {"take2/f.exr", 3, "take2/f.exr"},
      {"f_0000000000000000000000000000.exr", -2147483647 - 1, "f_-000000000000000002147483648.exr"},
      {"f_4294967295.exr", 2147483647, "f_6442450942.exr"},
  };
  for (const Case& c : cases) {
    char name[64];
    // applyFrameOffset edits the name in place, so it needs a writable copy.
    std::snprintf(name, sizeof name, "%s", c.name);
    applyFrameOffset(name, c.offset);
    EXPECT_STREQ(name, c.result) << c.name << " + " << c.offset;
  }
  char out[512];
  ASSERT_TRUE(makeOutputFileName("seq/beauty_0002.exr", out, 512, 1, -4, "_denoised"));
  EXPECT_STREQ(out, "seq/beauty_denoised_-002.exr");
  ASSERT_TRUE(makeOutputFileName("beauty_0002.exr", out, 512, 0, 10, "_denoised"));
  EXPECT_STREQ(out, "beauty_0012_denoised.exr");
}

TEST(OutputNames, NamesThatDoNotFitAreRefused) {
  // The suffix has 9 characters: 502 plus 9 gives 511, which with the terminator fills the 512
  // bytes exactly. One character more is refused.
  const std::string fits(511 - 9, 'a'), tooLong(511 - 8, 'a');
  char out[512];
  ASSERT_TRUE(makeOutputFileName(fits.c_str(), out, 512, 0, 0, "_denoised"));
  EXPECT_EQ(std::string(out).size(), 511u);
  // Old text in the buffer shows that a refusal empties it.
  std::snprintf(out, sizeof out, "old");
  EXPECT_FALSE(makeOutputFileName(tooLong.c_str(), out, 512, 0, 0, "_denoised"));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(makeOutputFileName(nullptr, out, 512, 0, 0, "_denoised"));
  EXPECT_STREQ(out, "");
  EXPECT_FALSE(makeOutputFileName("a", nullptr, 512, 0, 0, "_denoised"));
}
