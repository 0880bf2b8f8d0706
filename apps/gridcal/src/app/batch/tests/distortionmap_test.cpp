// The distortion map written into "Processed" and its quarter-size preview.
#include "app/batch/distortionmap.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "app/batch/tests/batchfixtures.h"
#include "core/tests/support/scratchfolder.h"
#include "lensengine/lenserrors.h"
#include "qutils/fileops.h"
#include "qutils/filequery.h"
#include "qutils/image/fpimage.h"

using QUtilsTest::ScratchFolder;

namespace {

// Checks the generation of a distortion map file and of its preview, from the names and pixels
// that come out to the errors reported. Each test writes a photo into its own scratch folder,
// hands over a profile, and reads the result back as an image or through exrheader. The two
// questions the generator asks its caller, how to show progress and whether an output folder may
// be used, are answered here by small callbacks. These record what they were given in objects of
// the test, which therefore have to outlive the call.
std::string message(const QUtils::ErrorChain& e) {
  char text[1024];
  e.getErrorMessages(text, sizeof text);
  return text;
}

// Records what the generation reports; answers Cancel when asked to.
struct ProgressLog {
  std::string message, title;
  // Stays at -1 until the factory runs, so a factory that was never called cannot pass for one
  // given 100.
  int maximum = -1;
  std::vector<std::string> reports;
  // Read afresh by each isCancelled call, so a test can set it at any moment before the poll it
  // wants to affect.
  bool cancel = false;
};

// Holds a reference to the log because the generator gets ownership of this object through a
// unique_ptr; the records must still be there once it has been destroyed.
class LoggedProgress : public MapProgress {
 public:
  explicit LoggedProgress(ProgressLog& log) : log(log) {}
  void progress(float) override {}
  bool isCancelled() override { return log.cancel; }
  // The fraction is rounded to two decimals so that a report can be compared as plain text,
  // without a float tolerance: 0.99 with "Clean up..." becomes "0.99 Clean up...".
  void setProgress(float fraction, const char* text) override {
    char line[64];
    std::snprintf(line, sizeof line, "%.2f %s", fraction, text);
    log.reports.push_back(line);
  }

 private:
  ProgressLog& log;
};

// Captures the log by reference, so the log must live as long as the factory and the progress
// object it makes.
MapProgressFactory loggedFactory(ProgressLog& log) {
  return [&log](const char* text, const char* title, int maximum) -> std::unique_ptr<MapProgress> {
    log.message = text;
    log.title = title;
    log.maximum = maximum;
    return std::make_unique<LoggedProgress>(log);
  };
}

// Plays the user who is asked about an output folder. Yes creates the folder if needed; no leaves
// the answer to existingDirectoryOnly, so it is a refusal to create. The list of asked folders is
// optional, and since only its pointer is captured it must outlive the returned check.
OutputDirCheck createAnswer(bool yes, std::vector<std::string>* asked = nullptr) {
  return [yes, asked](const std::string& dir) {
    if (asked) asked->push_back(dir);
    if (!yes) return existingDirectoryOnly(dir);
    // mkdir makes one level, so the parent has to exist. Its result is not looked at: the
    // isDirectory call below decides, which also covers a folder that was there already.
    if (!QUtils::isDirectory(dir.c_str())) ::mkdir(dir.c_str(), 0755);
    return QUtils::isDirectory(dir.c_str());
  };
}

// A failed load is recorded without ending the test and the image may then be null, so callers
// assert on the pointer before they use it.
std::unique_ptr<FPImage> load(const std::string& path) {
  QUtils::ErrorChain error;
  std::unique_ptr<FPImage> image(loadFPImage(path.c_str(), error));
  EXPECT_FALSE(error.isError()) << message(error);
  return image;
}

bool samePixels(FPImage& a, FPImage& b) {
  // The sizes are compared first, because the loops run over the first image's range and index the
  // second with it.
  if (a.getWidth() != b.getWidth() || a.getHeight() != b.getHeight()) return false;
  for (int y = 0; y < a.getHeight(); ++y)
    for (int x = 0; x < a.getWidth(); ++x)
      for (int c = 0; c < 4; ++c)
        if (a.getPixel(x, y)[c] != b.getPixel(x, y)[c]) return false;
  // The values are compared exactly, with no tolerance, so true means that both maps hold the same
  // floats in all four channels.
  return true;
}

// A folder that was never created counts as empty. Otherwise ls -A counts hidden entries too, so a
// leftover placeholder of any name is noticed.
bool processedIsEmpty(const ScratchFolder& t) {
  const std::string dir = t / "Processed";
  return !QUtils::isDirectory(dir.c_str()) ||
         batchtest::commandOutput("ls -A '" + dir + "' | wc -l") == "0";
}

TEST(DistortionMap, WritesFloatMapIntoProcessedWithFreshNames) {
  ScratchFolder t;
  const std::string photo = t / "img.png";
  batchtest::writePhoto(photo, 64, 48);
  const DistortionProfile profile = batchtest::oneRowProfile(0.0);

  ProgressLog log;
  std::vector<std::string> asked;
  std::string first, second;
  QUtils::ErrorChain e = generateDistortionMap(photo, profile, loggedFactory(log), createAnswer(true, &asked), &first);
  ASSERT_FALSE(e.isError()) << message(e);
  EXPECT_EQ(first, t / "Processed/img_DistortionMap.exr");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), t / "Processed");
  EXPECT_EQ(log.message, "Generating Distortion Map...\n");
  EXPECT_EQ(log.title, "Processing...");
  EXPECT_EQ(log.maximum, 100);
  ASSERT_FALSE(log.reports.empty());
  EXPECT_EQ(log.reports.back(), "0.99 Clean up...");

  // The same photo and folder again: the first file holds the plain name, so this run has to move
  // on to the suffix _000 instead of overwriting it.
  e = generateDistortionMap(photo, profile, loggedFactory(log), createAnswer(true), &second);
  ASSERT_FALSE(e.isError()) << message(e);
  EXPECT_EQ(second, t / "Processed/img_DistortionMap_000.exr");

  const std::string header = batchtest::commandOutput("exrheader '" + first + "'");
  for (const char* channel : {"A, 32-bit floating-point", "B, 32-bit floating-point", "G, 32-bit floating-point",
                              "R, 32-bit floating-point"})
    EXPECT_NE(header.find(channel), std::string::npos) << header;
  EXPECT_NE(header.find("compression (type compression): none"), std::string::npos) << header;
  // exrheader prints windows by their inclusive corners, so 64 by 48 pixels read as (0 0) - (63
  // 47).
  EXPECT_NE(header.find("(0 0) - (63 47)"), std::string::npos) << header;

  std::unique_ptr<FPImage> map = load(first);
  ASSERT_TRUE(map);
  ASSERT_EQ(map->getWidth(), 64);
  ASSERT_EQ(map->getHeight(), 48);
  const float* topLeft = map->getPixel(0, 0);
  const float* bottomRight = map->getPixel(63, 47);
  // Channel 0 runs from 0 at the left to 1 at the right, channel 1 from 1 at the top to 0 at the
  // bottom. One pixel is about 0.016 across and 0.021 down, so the tolerance of 0.05 leaves room
  // for a pixel-centre offset but not for a flipped axis.
  EXPECT_NEAR(topLeft[0], 0.0f, 0.05f);
  EXPECT_NEAR(bottomRight[0], 1.0f, 0.05f);
  EXPECT_NEAR(topLeft[1], 1.0f, 0.05f);
  EXPECT_NEAR(bottomRight[1], 0.0f, 0.05f);
  // Samples every seventh row and fifth column. x starts at 1 so that a left neighbour exists; the
  // row above is compared from the second sampled row on.
  for (int y = 0; y < 48; y += 7)
    for (int x = 1; x < 64; x += 5) {
      const float* p = map->getPixel(x, y);
      EXPECT_GT(p[0], map->getPixel(x - 1, y)[0]) << x << "," << y;
      if (y > 0) EXPECT_LT(p[1], map->getPixel(x, y - 1)[1]) << x << "," << y;
      EXPECT_EQ(p[2], 0.0f);
      EXPECT_EQ(p[3], 1.0f);
    }
}

TEST(DistortionMap, MapComesFromTheRowAtZeroElseTheSmallestAnalysedFocalLength) {
  ScratchFolder t;
  const std::string photo = t / "img.png";
  batchtest::writePhoto(photo, 48, 32);
  // Generates and reloads a map without any progress display. Repeated calls use the same photo,
  // so each gets a fresh name and the earlier files stay untouched.
  auto mapOf = [&](const DistortionProfile& profile) {
    std::string name;
    QUtils::ErrorChain e = generateDistortionMap(photo, profile, nullptr, createAnswer(true), &name);
    EXPECT_FALSE(e.isError()) << message(e);
    return load(name);
  };
  std::unique_ptr<FPImage> at35 = mapOf(batchtest::oneRowProfile(-0.1, 35.0f));
  std::unique_ptr<FPImage> atZero = mapOf(batchtest::oneRowProfile(0.08, 0.0f));
  ASSERT_TRUE(at35 && atZero);
  // The two reference maps must differ, or the comparisons below would succeed whichever row had
  // been used.
  ASSERT_FALSE(samePixels(*at35, *atZero));

  // Only the 35 mm row is analysed; the 50 mm row's photo gets the 35 mm map all the same.
  DistortionProfile onlyAt35;
  onlyAt35.setCount(2);
  onlyAt35[0].focalLength = 50.0f;
  // A k1 unlike that of the other row makes a map wrongly taken from this row differ from at35.
  onlyAt35[0].params.k1 = 0.2;
  onlyAt35[1] = batchtest::oneRowProfile(-0.1, 35.0f)[0];
  std::unique_ptr<FPImage> map = mapOf(onlyAt35);
  ASSERT_TRUE(map);
  EXPECT_TRUE(samePixels(*map, *at35));

  // A row at focal length 0 wins over the analysed 35 mm row.
  DistortionProfile withZero = onlyAt35;
  withZero.setCount(3);
  // The row is put last, so it can win by its focal length but not by coming first.
  withZero[2] = batchtest::oneRowProfile(0.08, 0.0f)[0];
  map = mapOf(withZero);
  ASSERT_TRUE(map);
  EXPECT_TRUE(samePixels(*map, *atZero));
}

TEST(DistortionMap, FailuresLeaveNoFile) {
  ScratchFolder t;
  const std::string photo = t / "img.png";
  batchtest::writePhoto(photo, 32, 24);
  const DistortionProfile profile = batchtest::oneRowProfile(-0.05);

  // The "Processed" folder declined.
  QUtils::ErrorChain e = generateDistortionMap(photo, profile, nullptr, createAnswer(false));
  ASSERT_TRUE(e.isError());
  EXPECT_EQ(e.getErrorCode(0), LENS_CANNOT_CREATE_FOLDER);
  // This case has to come before the others: they answer yes and may create the folder, after
  // which neither this check nor the refusal would hold.
  EXPECT_FALSE(QUtils::isDirectory((t / "Processed").c_str()));

  // Cancel: the distorter stops, error 19 with its "Aborted", the reserved name goes.
  ProgressLog log;
  // Set before the call, so the first poll already sees the cancellation.
  log.cancel = true;
  e = generateDistortionMap(photo, profile, loggedFactory(log), createAnswer(true));
  ASSERT_TRUE(e.isError());
  EXPECT_EQ(e.getErrorCode(0), LENS_CANNOT_PROCESS_IMAGE);
  EXPECT_NE(message(e).find("Aborted"), std::string::npos) << message(e);
  // Asks for an empty folder, not a missing one, since the answer was yes and the folder itself
  // may stay.
  EXPECT_TRUE(processedIsEmpty(t));

  // Unreadable photos: garbage, missing, a FIFO (must not block).
  const std::string garbage = t / "bad.png";
  std::ofstream(garbage) << "not a picture";
  const std::string fifo = t / "pipe.png";
  // Nobody opens the write end, so an ordinary blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {garbage, t / "missing.png", fifo}) {
    e = generateDistortionMap(path, profile, nullptr, createAnswer(true));
    ASSERT_TRUE(e.isError()) << path;
    EXPECT_EQ(e.getErrorCode(0), LENS_CANNOT_LOAD_IMAGE) << path;
    EXPECT_NE(message(e).find("Unable to load the image\n Error: "), std::string::npos) << message(e);
    EXPECT_TRUE(processedIsEmpty(t)) << path;
  }
}

TEST(DistortionMapPreview, QuarterSizeMapOrTheErrorBox) {
  ScratchFolder t;
  const std::string photo = t / "big.png";
  batchtest::writePhoto(photo, 400, 300);
  const DistortionProfile profile = batchtest::oneRowProfile(-0.05);

  std::string text, caption, title;
  int width = 0, height = 0;
  // Both outlets write into the locals above, which lets the test see which of the two was used.
  // Inside the lambdas t is the text passed in and hides the scratch folder.
  MapPreviewOutlets outlets{[&](const std::string& t, const std::string& c) { text = t, caption = c; },
                            [&](const std::string& t, FPImage& map) {
                              title = t;
                              width = map.getWidth();
                              height = map.getHeight();
                            }};
  previewDistortionMap(photo, profile, outlets);
  EXPECT_EQ(title, "Distortion Map Preview - " + photo);
  // A quarter of each side: 400 / 4 = 100 and 300 / 4 = 75.
  EXPECT_EQ(width, 100);
  EXPECT_EQ(height, 75);
  EXPECT_TRUE(caption.empty());

  // Cleared so that an empty title at the end of this step shows that the map outlet was not
  // called again.
  title.clear();
  const std::string missing = t / "gone.png";
  previewDistortionMap(missing, profile, outlets);
  EXPECT_EQ(caption, "Loading image failed");
  // A position of 0 means the text begins with this wording; the description after it depends on
  // the loader and is left open.
  EXPECT_EQ(text.find("An error has occured while attempting to load the file:\n" + missing + "\n\nError description: "),
            0u)
      << text;
  EXPECT_TRUE(title.empty());

  // The distorter cannot get its destination.
  caption.clear();
  // The hook refuses every size, so the photo still loads but the processing fails, which leads to
  // the other caption.
  setDistorterAllocationHook([](std::size_t) { return false; });
  previewDistortionMap(photo, profile, outlets);
  // The hook outlasts the call it was set for, so it is taken off before anything else needs the
  // distorter.
  setDistorterAllocationHook(nullptr);
  EXPECT_EQ(caption, "Unable to process the image");
  EXPECT_EQ(text.find("An error has occured while attempting to process the preview.\n\nError description:\n"), 0u)
      << text;
  EXPECT_TRUE(title.empty());
}

}  // namespace
