// The command line, the About text and the image chooser's file types.
#include "app/doc/startup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tests/support/scratchfolder.h"
#include "lensengine/profilefile.h"
#include "qutils/image/defaultimagewriter.h"
#include "qutils/image/writerinterfaces.h"

using QUtilsTest::ScratchFolder;

namespace {

// The parser starts at index 1, so a program name has to fill index 0.
std::string parse(std::vector<const char*> args, StartupProfile& out) {
  args.insert(args.begin(), "gridcal");
  return parseCommandLine(static_cast<int>(args.size()), args.data(), out);
}

// Saves a real profile file whose entries differ from the defaults only in their photo paths, and
// returns its path for use with "-load".
std::string writeProfile(const ScratchFolder& t, const std::string& name, std::vector<const char*> photos) {
  DistortionProfile p;
  p.setCount(static_cast<int>(photos.size()));
  for (size_t i = 0; i < photos.size(); ++i)
    std::snprintf(p[static_cast<int>(i)].photoFile, CalibrationEntry::PHOTO_FILE_SIZE, "%s", photos[i]);
  const std::string path = t / name;
  EXPECT_FALSE(QUtils::saveDistortionProfile(path.c_str(), p).isError());
  return path;
}

TEST(CommandLine, ArgumentsAndErrors) {
  const std::string usage =
      "\n\nUsage: gridcal [-load <file.qllens>] [OPTIONS...]\n\nAvailable options:\n"
      "  -debug - Emit more debugging stages when analyzing a photo\n";
  StartupProfile out;
  EXPECT_EQ(parse({}, out), "");
  // Without arguments the start-up profile is left as it was, here empty.
  EXPECT_TRUE(out.fileName.empty());
  EXPECT_EQ(out.profile.count, 0);
  EXPECT_EQ(parse({"-load"}, out), "-load switch given without a file name to load!");
  // Switches are compared with regard to case, and the message quotes the argument as typed.
  EXPECT_EQ(parse({"-LOAD"}, out), "Unrecognized argument: `-LOAD'" + usage);
  EXPECT_EQ(parse({"-debug"}, out), "Unrecognized argument: `-debug'" + usage);

  ScratchFolder t;
  const std::string missing = t / "missing.qllens";
  const std::string text = parse({"-load", missing.c_str()}, out);
  // The prefix comes from the parser and the text after it from the loader's error chain, so the
  // file name is searched for rather than expected at a fixed place.
  EXPECT_EQ(text.rfind("Error: ", 0), 0u) << text;
  EXPECT_NE(text.find("Cannot open lens file `" + missing + "'"), std::string::npos) << text;
}

TEST(CommandLine, LastLoadWins) {
  ScratchFolder t;
  // The first file has two entries and the second one, so a count of 1 shows that the later load
  // replaces the earlier entries instead of adding to them.
  const std::string a = writeProfile(t, "a.qllens", {"/p/a1.jpg", "/p/a2.jpg"});
  const std::string b = writeProfile(t, "b.qllens", {"/p/b1.jpg"});
  StartupProfile out;
  ASSERT_EQ(parse({"-load", a.c_str(), "-load", b.c_str()}, out), "");
  EXPECT_EQ(out.fileName, b);
  ASSERT_EQ(out.profile.count, 1);
  EXPECT_STREQ(out.profile[0].photoFile, "/p/b1.jpg");
  // An error after a good load still fails the whole line.
  EXPECT_NE(parse({"-load", a.c_str(), "-x"}, out), "");
}

TEST(About, BuildDateAndAuthors) {
  const std::string text = aboutText("Mar  5 2024");
  // The checks start after the first line, so the product line can change without breaking this
  // test.
  const size_t first = text.find('\n');
  ASSERT_NE(first, std::string::npos);
  const std::string rest = text.substr(first + 1);
  // The build date pads a one-digit day with a space, which must not show up in the text.
  const std::string head = "Version 1.10 (build from: 5 Mar 2024)\n Authors:\n";
  ASSERT_EQ(rest.compare(0, head.size(), head), 0) << rest;
  const std::string authors = rest.substr(head.size());
  ASSERT_FALSE(authors.empty());
  // Walks the author lines without fixing their number: each must end in a newline and be indented
  // by three spaces.
  for (size_t at = 0; at < authors.size();) {
    const size_t end = authors.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(authors.compare(at, 3, "   "), 0);
    at = end + 1;
  }
}

TEST(ImageChooser, WildcardFollowsTheWriter) {
  QUtils::ImageWriterInterface* writer = NewImageWriter();
  ASSERT_NE(writer, nullptr);
  std::string expected;
  ASSERT_EQ(writer->getFormatCount(), 11);
  for (int i = 0; i < writer->getFormatCount(); ++i) {
    QUtils::WriterFormatInfo info;
    ASSERT_EQ(writer->getFormatInfo(i, &info), 1);
    std::string patterns = std::string("*.") + info.extensions;
    // The replacement itself begins with a semicolon, so the search moves on by its three
    // characters; otherwise it would find the same one again and never end.
    for (size_t p = 0; (p = patterns.find(';', p)) != std::string::npos; p += 3) patterns.replace(p, 1, ";*.");
    expected += std::string(info.description) + "|" + patterns + "|";
  }
  const std::string wildcard = imageChooserWildcard(*writer);
  // The wildcard and the expected text are strings of their own, so the writer can go before they
  // are compared.
  DeleteImageWriter(writer);
  EXPECT_EQ(wildcard, expected + "All files (*.*)|*.*");
  // The expected text is built by the same rule as the code under test, so one literal pattern
  // checks the rule itself.
  EXPECT_NE(wildcard.find("|*.jpg;*.jpeg|"), std::string::npos) << wildcard;
}

}  // namespace
