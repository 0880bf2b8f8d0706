// Result names, the writer set-up from the batch settings and the two save forms.
#include "app/batch/outputnaming.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "app/batch/batchsettings.h"
#include "app/batch/tests/batchfixtures.h"
#include "core/tests/support/scratchfolder.h"
#include "lensengine/imagedistorter.h"
#include "qutils/criticalsection.h"
#include "qutils/fileops.h"
#include "qutils/filequery.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/writerinterfaces.h"

using QUtilsTest::ScratchFolder;

namespace {

// Checks how result files get their names and how the batch settings reach the files written. A
// name is handed out before any file exists and stays reserved until it is released, so the tests
// look at both the reservations and the files on disk. The writer tests follow one order:
// configure a writer from settings, save an image by format index or extension, release the
// writer, then inspect the file with outside tools. Errors are checked by code and by the text in
// the chain.
QUtils::ErrorChain name(const std::string& source, const std::string& dir, std::string& out, int direction = 1,
                        int map = 0, bool given = false, const char* ext = "") {
  DistortSettings s;
  s.direction = direction;
  s.distortionMap = map;
  return generateProcessedFilename(source.c_str(), dir.c_str(), s, out, given, ext, existingDirectoryOnly, nullptr);
}

std::string message(const QUtils::ErrorChain& e) {
  char text[1024];
  e.getErrorMessages(text, sizeof text);
  return text;
}

TEST(OutputNaming, NamesAreNeverReused) {
  ScratchFolder t;
  std::string out;
  const std::string src = "/photos/a.jpg";
  std::vector<std::string> held;
  // No file is written between the calls, so it is the reservation alone that pushes the second
  // and third caller on to _000 and _001.
  for (const char* expected : {"a_UnDistorted.jpg", "a_UnDistorted_000.jpg", "a_UnDistorted_001.jpg"}) {
    ASSERT_FALSE(name(src, t.path(), out).isError());
    EXPECT_EQ(out, t / expected);
    EXPECT_FALSE(QUtils::uniFileExists(out.c_str())) << "nothing appears under the name before the image";
    held.push_back(out);
  }
  // A name given back without a file is free again; one whose image was written is not.
  ScratchFolder::writeFile(held[0], "image");
  releaseProcessedFilename(held[0]);
  releaseProcessedFilename(held[1]);
  ASSERT_FALSE(name(src, t.path(), out).isError());
  EXPECT_EQ(out, t / "a_UnDistorted_000.jpg");
  // At this point _000 has been handed out again, _001 is still reserved and the dangling link
  // sits on _002, so the next free name is _003. A check that followed the link would find nothing
  // there and give out _002.
  std::filesystem::create_symlink(t / "nowhere", t / "a_UnDistorted_002.jpg");
  ASSERT_FALSE(name(src, t.path(), out).isError());
  EXPECT_EQ(out, t / "a_UnDistorted_003.jpg") << "a link to nothing holds its name";
  for (const std::string& n : held) releaseProcessedFilename(n);
  // A map takes its own suffix whichever direction is set. The replacement extension counts when
  // given is true; otherwise the source's is kept, split at the last dot, so x.tar.gz becomes
  // x.tar_UnDistorted.gz.
  struct Case {
    const char* source;
    int direction, map;
    bool given;
    const char* ext;
    const char* expected;
  } cases[] = {
      {"/p/a.jpg", 1, 0, true, "png", "a_UnDistorted.png"},
      {"/p/a.jpg", 0, 0, false, "", "a_Distorted.jpg"},
      {"/p/a.jpg", 0, 1, false, "", "a_DistortionMap.jpg"},
      {"/p/a.jpg", 1, 1, true, "exr", "a_DistortionMap.exr"},
      {"/p/noext", 1, 0, false, "", "noext_UnDistorted"},
      {"/p/x.tar.gz", 1, 0, false, "", "x.tar_UnDistorted.gz"},
  };
  for (const Case& c : cases) {
    // A new folder for each case keeps names taken earlier from adding a number to the expected
    // one.
    ScratchFolder d;
    ASSERT_FALSE(name(c.source, d.path(), out, c.direction, c.map, c.given, c.ext).isError()) << c.source;
    EXPECT_EQ(out, d / c.expected) << c.source;
  }
}

TEST(OutputNaming, Failures) {
  ScratchFolder t;
  std::string out = "unchanged";
  ScratchFolder::writeFile(t / "a_UnDistorted.jpg", "");
  // Together with the plain name this fills 1,000 names, _000 to _998. The search then gives up
  // with an error that quotes the last of them.
  for (int i = 0; i < 999; ++i) {
    char n[64];
    std::snprintf(n, sizeof n, "a_UnDistorted_%03d.jpg", i);
    ScratchFolder::writeFile(t / n, "");
  }
  QUtils::ErrorChain e = name("/p/a.jpg", t.path(), out);
  EXPECT_EQ(e.getErrorCode(), 25);
  EXPECT_NE(message(e).find("Unable to save because the target file already exists : a_UnDistorted_998"),
            std::string::npos)
      << message(e);
  // On failure the output string keeps its old value, so a caller has to look at the error and not
  // at the name.
  EXPECT_EQ(out, "unchanged");

  e = name("/p/a.jpg", t / "missing", out);
  EXPECT_EQ(e.getErrorCode(), 24);
  EXPECT_NE(message(e).find("Unable to create folder : " + (t / "missing")), std::string::npos) << message(e);
  EXPECT_FALSE(QUtils::uniFileExists((t / "missing").c_str())) << "a worker creates no folder";

  // A check that refuses (the GUI's No) gives 24 as well.
  DistortSettings s;
  e = generateProcessedFilename("/p/a.jpg", t.path().c_str(), s, out, false, "",
                                [](const std::string&) { return false; }, nullptr);
  EXPECT_EQ(e.getErrorCode(), 24);
}

TEST(OutputNaming, ConcurrentCallersGetDistinctNames) {
  ScratchFolder t;
  QUtils::CriticalSection lock;
  // 8 threads with 6 calls each have to end up with 48 different names.
  constexpr int kThreads = 8, kEach = 6;
  // Sized before the threads start and not resized while they run. Each thread appends to its own
  // element, so the results need no lock.
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      DistortSettings s;
      for (int k = 0; k < kEach; ++k) {
        std::string out;
        // The folders differ but the file name is the same, so all threads compete for
        // a_UnDistorted.png and its numbered variants in one output folder.
        const std::string src = "/dir" + std::to_string(i) + "/a.png";
        if (!generateProcessedFilename(src.c_str(), t.path().c_str(), s, out, false, "", existingDirectoryOnly, &lock)
                 .isError())
          names[i].push_back(out);
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (auto& v : names) all.insert(v.begin(), v.end());
  // A duplicate shrinks the set, and a failed call adds nothing to it, so either one makes the
  // count fall short of 48.
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
}

TEST(ImageWriterWrapper, FindAndSaveErrors) {
  // configureImageWriter takes the pointer by reference and fills it in; releaseImageWriter sets
  // it back to null.
  QUtils::ImageWriterInterface* writer = nullptr;
  configureImageWriter(writer, BatchSettings());
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(findWriterFormat(writer, "exr"), 6);
  EXPECT_EQ(findWriterFormat(writer, "EXR"), -1);
  EXPECT_EQ(findWriterFormat(writer, "jpg"), -1) << "the whole extension text must match";
  FPImage image;
  ASSERT_TRUE(image.resize(4, 4));
  ScratchFolder t;
  // The third argument picks the form of the save: a number is a format index and gives error 23
  // when unknown, a string is an extension and gives 22.
  QUtils::ErrorChain e = ImageWriterWrapper::saveImage(writer, (t / "a.png").c_str(), 99, &image);
  EXPECT_EQ(e.getErrorCode(), 23);
  EXPECT_NE(message(e).find("Unsupported file format index : 99"), std::string::npos);
  e = ImageWriterWrapper::saveImage(writer, (t / "a.xyz").c_str(), "xyz", &image);
  EXPECT_EQ(e.getErrorCode(), 22);
  EXPECT_NE(message(e).find("xyz is not supported for writing"), std::string::npos);
  // The unsupported extension has to be noticed before a file is created under that name.
  EXPECT_FALSE(QUtils::uniFileExists((t / "a.xyz").c_str()));
  releaseImageWriter(writer);
  EXPECT_EQ(writer, nullptr);
}

// The files the configured writer produces, as ImageMagick and OpenEXR's tools read them.
TEST(ImageWriterWrapper, SettingsReachTheFiles) {
  ScratchFolder t;
  FPImage image;
  ASSERT_TRUE(image.resize(6, 4));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) image.setPixel(x, y, x / 6.0f, y / 4.0f, 0.5f, 1.0f);
  // The PNG and TIFF depths are set to different values in b.png and c.tif, so a mix-up of the two
  // settings would show as a wrong depth. The expected text is width, height, depth and, for JPEG,
  // quality.
  struct Case {
    const char* file;
    int pngBits, tiffBits, jpegQuality;
    const char* identify;
  } cases[] = {
      {"a.png", 8, 8, 85, "6 4 8 "}, {"b.png", 16, 8, 85, "6 4 16 "}, {"c.tif", 8, 16, 85, "6 4 16 "},
      {"d.tif", 8, 8, 85, "6 4 8 "}, {"e.jpg", 8, 8, 85, "6 4 8 85"}, {"f.jpg", 8, 8, 40, "6 4 8 40"},
  };
  for (const Case& c : cases) {
    BatchSettings s;
    s.pngBits = c.pngBits;
    s.tiffBits = c.tiffBits;
    s.jpegQuality = c.jpegQuality;
    QUtils::ImageWriterInterface* writer = nullptr;
    configureImageWriter(writer, s);
    const std::string path = t / c.file;
    // With -1 as the index, the extension in the path is all that tells the writer which format is
    // wanted.
    ASSERT_FALSE(ImageWriterWrapper::saveImage(writer, path.c_str(), -1, &image).isError()) << c.file;
    releaseImageWriter(writer);
    std::string got = batchtest::commandOutput("identify -format '%w %h %z %Q' '" + path + "' 2>/dev/null");
    // The quality figure means something here for JPEG only, so for other files it is cut off
    // behind the last space: "6 4 16 92" would become "6 4 16 ", which is why those expected texts
    // end in a space.
    if (std::string(c.file).find(".jpg") == std::string::npos) got = got.substr(0, got.rfind(' ') + 1);
    EXPECT_EQ(got, c.identify) << c.file;
  }
  struct ExrCase {
    int compression;
    const char* text;
  } exrCases[] = {{1, "compression): none"}, {5, "compression): piz"}, {3, "compression): zip, individual scanlines"}};
  for (const ExrCase& c : exrCases) {
    BatchSettings s;
    s.exrBits = 32;
    s.exrCompression = c.compression;
    QUtils::ImageWriterInterface* writer = nullptr;
    configureImageWriter(writer, s);
    // The setting is part of the name, as in m5.exr, so each case reads its own file.
    const std::string path = t / ("m" + std::to_string(c.compression) + ".exr");
    ASSERT_FALSE(ImageWriterWrapper::saveImage(writer, path.c_str(), "exr", &image).isError());
    releaseImageWriter(writer);
    const std::string header = batchtest::commandOutput("exrheader '" + path + "'");
    EXPECT_NE(header.find("32-bit floating-point"), std::string::npos) << header;
    // One 32-bit channel is enough for the check above, so the absence of any 16-bit channel is
    // checked as well.
    EXPECT_EQ(header.find("16-bit floating-point"), std::string::npos) << header;
    EXPECT_NE(header.find(c.text), std::string::npos) << header;
  }
}

}  // namespace
