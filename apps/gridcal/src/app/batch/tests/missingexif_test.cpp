// The missing-Exif question, its validation, the Exif rule and the focal-length list file.
#include "app/batch/missingexif.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/batch/tests/batchfixtures.h"
#include "core/tests/support/scratchfolder.h"

using QUtilsTest::ScratchFolder;

namespace {

// Checks what happens to photos without a focal length: the question's wording, the list of
// profile rows offered, the validity of an answer, the reading of Exif values and the parsing of a
// focal-length list file. The text and validation tests are plain comparisons of input and output.
// The Exif and list tests write small files into a scratch folder and read them back through the
// code under test, mostly driven by tables of cases.
TEST(MissingExif, QuestionText) {
  EXPECT_EQ(missingExifQuestion(2, 5),
            "Some (2 of 5) of the input images lack Exif metadata and their focal lengths\n"
            "cannot be determined. They cannot be corrected using this zoom lens profile.\n\n"
            "How do you want to process them?");
  // With 3 of 3 photos affected, the "Some (n of m) of" opening gives way to this one; its 21
  // characters are all that is compared.
  EXPECT_EQ(missingExifQuestion(3, 3).substr(0, 21), "The input images lack");
}

TEST(MissingExif, ProfileRowItems) {
  DistortionProfile p;
  p.setCount(3);
  p[0].focalLength = 24;
  // 35.25 is exact in binary, so one decimal is a true tie; the expected label has the even digit,
  // 35.2. Labels count rows from 1, so index 1 reads "2 -".
  p[1].focalLength = 35.25f;
  p[1].flags = CalibrationEntry::FLAG_ANALYSED;
  p[2].focalLength = 70;
  p[2].flags = CalibrationEntry::FLAG_ANALYSED;
  EXPECT_EQ(analysedRows(p), (std::vector<int>{1, 2}));
  EXPECT_EQ(profileRowItems(p, analysedRows(p)), (std::vector<std::string>{"2 - 35.2 mm", "3 - 70.0 mm"}));
  // Without analysed rows the index list is empty, yet one placeholder item comes back, so the
  // result cannot be taken as one item per index.
  p[1].flags = p[2].flags = 0;
  EXPECT_EQ(profileRowItems(p, analysedRows(p)), (std::vector<std::string>{"Disabled (No focal lenght available)"}));
}

TEST(MissingExif, ChoiceValidation) {
  ScratchFolder t;
  ScratchFolder::writeFile(t / "list.txt", "\"a.jpg\" 35\n");
  // Choices 0 and 1 need no text, 2 needs a number above 0 and below a million, and 3 needs a file
  // that exists. The edges are tried from both sides: 0 fails and 0.001 passes, 999999.9 passes
  // and 1000000 fails. " 35 mm" shows that a leading space and a trailing unit are accepted.
  struct Case {
    int choice;
    std::string text;
    bool valid;
  } cases[] = {
      {-1, "", false},       {0, "", true},          {1, "", true},
      {2, "", false},        {2, "0", false},        {2, "0.001", true},
      {2, "999999.9", true}, {2, "1000000", false},  {2, "-3", false},
      {2, "abc", false},     {2, " 35 mm", true},    {3, "", false},
      {3, t / "none.txt", false}, {3, t / "list.txt", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(missingExifChoiceValid(c.choice, c.text), c.valid) << c.choice << " '" << c.text << "'";
}

TEST(MissingExif, ExifRuleNeedsAValueAboveZero) {
  ScratchFolder t;
  const std::string png = t / "plain.png";
  batchtest::writePhoto(png, 8, 8);
  struct Case {
    const char* name;
    // An empty list means no focal-length tags, and 0/1 is present but counts as not found. With
    // both tags the kFocal35Tag value wins: 75, not 50.
    std::vector<batchtest::ExifRational> tags;
    bool found;
    float focal;
  } cases[] = {
      {"none.jpg", {}, false, 0},
      {"zero.jpg", {{batchtest::kFocalLengthTag, 0, 1}}, false, 0},
      {"fifty.jpg", {{batchtest::kFocalLengthTag, 50, 1}}, true, 50},
      {"equiv.jpg", {{batchtest::kFocalLengthTag, 50, 1}, {batchtest::kFocal35Tag, 75, 0}}, true, 75},
  };
  float focal = -1;
  EXPECT_FALSE(exifFocalLength(png.c_str(), focal));
  // The .jpg name makes sure that the refusal cannot be put down to the extension.
  const std::string fifo = t / "pipe.jpg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(exifFocalLength(fifo.c_str(), focal)) << "a FIFO is never opened";
  for (const Case& c : cases) {
    const std::string path = t / c.name;
    batchtest::writeJpegWithExif(path, 16, 16, c.tags);
    // Reset so that a value left by the previous case cannot pass for this one's.
    focal = 0;
    EXPECT_EQ(exifFocalLength(path.c_str(), focal), c.found) << c.name;
    if (c.found) EXPECT_FLOAT_EQ(focal, c.focal) << c.name;
  }
}

TEST(FocalLengthFile, Lines) {
  const std::vector<std::string> twoNames = {"/p/a.jpg", "/q/b.JPG"};
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> names;
    bool ok;
    std::string message;
    // What has to be in the list afterwards, also on failure: pairs read before the faulty line
    // stay. nameIndex points into names, and a name listed twice fills its matches in order, 10
    // for /x/a.jpg and then 20 for /y/a.jpg. Matching is case-sensitive, so "b.jpg" does not serve
    // b.JPG and 1 of 2 is reported.
    std::vector<FocalPair> pairs;
  } cases[] = {
      {"full path and file name", "\"/p/a.jpg\" 24\n\"b.JPG\" 35.5\n", twoNames, true, "", {{0, 24}, {1, 35.5f}}},
      {"CRLF lines", "\"a.jpg\" 24\r\n\"b.JPG\"\t35\r\n", twoNames, true, "", {{0, 24}, {1, 35}}},
      {"trailing empty line", "\"a.jpg\" 24\n\"b.JPG\" 35\n\n", twoNames, false, "Bad syntax", {{0, 24}, {1, 35}}},
      {"other letter case", "\"a.jpg\" 24\n\"b.jpg\" 35\n", twoNames, false,
       "Insufficient data in file. There are 2 unknown images,\nbut only data for 1 of them is present", {{0, 24}}},
      {"one name twice", "\"a.jpg\" 10\n\"a.jpg\" 20\n", {"/x/a.jpg", "/y/a.jpg"}, true, "", {{0, 10}, {1, 20}}},
      {"zero", "\"a.jpg\" 0\n", {"a.jpg"}, false, "Bad syntax", {}},
      {"a million", "\"a.jpg\" 1000000\n", {"a.jpg"}, false, "Bad syntax", {}},
      {"half", "\"a.jpg\" 0.5\n", {"a.jpg"}, true, "", {{0, 0.5f}}},
      {"just below a million", "\"a.jpg\" 999999.9 mm\n", {"a.jpg"}, true, "", {{0, 999999.9f}}},
      {"no closing quote", "\"a.jpg 24\n", {"a.jpg"}, false, "Bad syntax", {}},
      {"no number", "\"a.jpg\" mm\n", {"a.jpg"}, false, "Bad syntax", {}},
      {"syntax stops the reading", "x\n\"a.jpg\" 5\n", {"a.jpg"}, false, "Bad syntax", {}},
      {"extra names ignored", "\"z.jpg\" 5\n\"a.jpg\" 6", {"a.jpg"}, true, "", {{0, 6}}},
      {"three photos, two lines", "\"a\" 1\n\"b\" 2\n", {"a", "b", "c"}, false,
       "Insufficient data in file. There are 3 unknown images,\nbut only data for 2 of them is present",
       {{0, 1}, {1, 2}}},
  };
  ScratchFolder t;
  for (const Case& c : cases) {
    const std::string path = t / "list.txt";
    ScratchFolder::writeFile(path, c.text);
    // The stale pair and the old message must both be gone after parsing, even where the expected
    // result is empty.
    std::vector<FocalPair> pairs = {{9, 9}};
    std::string message = "old";
    EXPECT_EQ(parseFocalLengthFile(path.c_str(), c.names, pairs, &message), c.ok) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
    // Ends the test on a size mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(pairs.size(), c.pairs.size()) << c.what;
    for (size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(pairs[i].nameIndex, c.pairs[i].nameIndex) << c.what;
      EXPECT_FLOAT_EQ(pairs[i].focalLength, c.pairs[i].focalLength) << c.what;
    }
  }
  std::string message = "kept";
  std::vector<FocalPair> pairs;
  EXPECT_FALSE(parseFocalLengthFile((t / "missing.txt").c_str(), {"a"}, pairs, &message));
  // A file that cannot be opened leaves the message alone, unlike a parsed one, which replaces it;
  // callers cannot rely on a fresh text here.
  EXPECT_EQ(message, "kept");
}

}  // namespace
