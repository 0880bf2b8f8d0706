// ctest-labels: threads
// The batch run on the thread pool: queueing, the focal lengths it corrects at, cancel, errors,
// progress and the report it leads to.
#include "app/batch/batchrun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <thread>

#include <sys/stat.h>

#include "app/batch/tests/batchfixtures.h"
#include "core/tests/support/scratchfolder.h"
#include "lensengine/distortionmodel.h"
#include "lensengine/imagedistorter.h"
#include "qutils/fileops.h"
#include "qutils/filequery.h"
#include "qutils/image/defaultimagewriter.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/writerinterfaces.h"

using QUtilsTest::ScratchFolder;

namespace {

// Everything one test hands to prepareBatchRun, with a scratch folder of its own so that tests
// cannot see each other's output. The order of the members matters: out is built from t, so t has
// to be declared first.
struct Batch {
  ScratchFolder t;
  std::string out = t / "out";
  BatchSettings settings;
  DistortionProfile profile = batchtest::oneRowProfile(-0.05);
  MissingExifChoice choice;
  bool exifScanned = false;
  std::vector<std::string> without;
  std::vector<std::string> listed;

  Batch() {
    QUtils::makeDir(out.c_str());
    settings.outputDir = out;
    settings.numThreads = 4;
  }
  // Writes the photo and queues it in listed. A name may contain a subfolder, which the test has
  // to create beforehand.
  std::string photo(const std::string& name, int w = 48, int h = 32) {
    const std::string path = t / name;
    batchtest::writePhoto(path, w, h);
    listed.push_back(path);
    return path;
  }
  // Passes the members as they stand at the call, so a test sets its settings, lists and choice
  // first. The settings can come back changed: preparing may lower numThreads.
  std::unique_ptr<BatchRun> prepare() {
    std::string error;
    auto run = prepareBatchRun(listed, settings, profile, {}, choice, exifScanned, without, buildOutputFormatTables(),
                               error);
    EXPECT_TRUE(run) << error;
    return run;
  }
};

TEST(BatchRun, ThreadsFollowThePhotosAndAllAreWritten) {
  Batch b;
  b.photo("a.png");
  b.photo("b.png");
  // The fixture asks for 4 threads, but two photos can keep only two workers busy, so both the
  // settings and the slots end at 2.
  auto run = b.prepare();
  EXPECT_EQ(b.settings.numThreads, 2) << "the program's record is lowered to the list";
  EXPECT_EQ(run->slotCount(), 2);
  EXPECT_EQ(run->progressMessage(0), "Processing images ... 0 of 2");
  run->run();
  EXPECT_TRUE(run->isFinished());
  EXPECT_EQ(run->workersStarted(), 2);
  EXPECT_EQ(run->report(), BatchRun::REPORT_SUCCESS);
  EXPECT_TRUE(QUtils::isRegularFile((b.out + "/a_UnDistorted.png").c_str()));
  EXPECT_TRUE(QUtils::isRegularFile((b.out + "/b_UnDistorted.png").c_str()));
  int done = 0;
  float fraction = 0;
  run->progress(done, fraction);
  EXPECT_EQ(done, 2);
  EXPECT_FLOAT_EQ(fraction, 1.0f);
}

TEST(BatchRun, ProgressBeforeAnyPhotoEnds) {
  Batch b;
  for (int i = 0; i < 5; ++i) b.photo("p" + std::to_string(i) + ".png");
  auto run = b.prepare();
  // Both start at -1, so the checks below pass only if progress really sets them.
  int done = -1;
  float fraction = -1;
  run->progress(done, fraction);
  EXPECT_EQ(run->progressMessage(done), "Processing images ... 0 of 5");
  EXPECT_EQ(fraction, 0.0f);
  // With nothing queued the fraction must still be 0; a plain division by the number of photos
  // would give NaN.
  BatchRun empty(2);
  empty.progress(done, fraction);
  EXPECT_EQ(fraction, 0.0f) << "no photo queued";
}

TEST(BatchRun, SkippedPhotosAreNotQueued) {
  Batch b;
  b.photo("a.png");
  b.photo("b.png");
  b.exifScanned = true;
  // Every photo counts as lacking a focal length, so SKIP leaves an empty queue. Such a run still
  // ends as a success and writes nothing.
  b.without = b.listed;
  b.choice.mode = MissingExifChoice::SKIP;
  auto run = b.prepare();
  EXPECT_TRUE(run->files.empty());
  run->run();
  EXPECT_EQ(run->report(), BatchRun::REPORT_SUCCESS);
  EXPECT_FALSE(QUtils::uniFileExists((b.out + "/a_UnDistorted.png").c_str()));
}

TEST(BatchRun, UnreadableListFileStopsThePreparation) {
  Batch b;
  b.photo("a.png");
  b.exifScanned = true;
  b.without = b.listed;
  b.choice.mode = MissingExifChoice::LIST_FILE;
  b.choice.listFile = b.t / "nothere.txt";
  std::string error;
  // Called directly instead of through prepare, which would report the missing run as a test
  // failure. Here a null run together with the error text is the expected result.
  EXPECT_FALSE(prepareBatchRun(b.listed, b.settings, b.profile, {}, b.choice, true, b.without,
                               buildOutputFormatTables(), error));
  EXPECT_EQ(error, "Cannot load the focal length file!");
}

// A profile of two rows, 20 mm straight and 60 mm bent: the row a photo is corrected with shows
// in its output.
TEST(BatchRun, FocalLengthsOfPhotosWithAndWithoutExif) {
  Batch b;
  b.profile.setCount(2);
  b.profile[0] = CalibrationEntry();
  b.profile[0].focalLength = 20;
  b.profile[0].flags = CalibrationEntry::FLAG_ANALYSED;
  // Copying the first row leaves the focal length and k1 as the only differences, so a difference
  // in the output can come from nothing but the choice of row.
  b.profile[1] = b.profile[0];
  b.profile[1].focalLength = 60;
  b.profile[1].params.k1 = -0.3;
  b.settings.outputFormat = 7;  // EXR keeps the values
  b.settings.exrBits = 32;
  const std::string e60 = b.t / "e60.jpg", zero = b.t / "zero.jpg", none = b.t / "none.jpg";
  batchtest::writeJpegWithExif(e60, 40, 30, {{batchtest::kFocalLengthTag, 60, 1}});
  // The tag is present but holds 0/1. Such a photo is treated like one without Exif data and takes
  // its focal length from the list file.
  batchtest::writeJpegWithExif(zero, 40, 30, {{batchtest::kFocalLengthTag, 0, 1}});
  batchtest::writeJpegWithExif(none, 40, 30, {});
  b.listed = {e60, zero, none};
  b.exifScanned = true;
  b.without = {zero, none};
  const std::string list = b.t / "focal.txt";
  // The list gives bare file names in another order than listed, so the pairs have to be matched
  // by name and not by position.
  ScratchFolder::writeFile(list, "\"none.jpg\" 20\n\"zero.jpg\" 60\n");
  b.choice.mode = MissingExifChoice::LIST_FILE;
  b.choice.listFile = list;
  auto run = b.prepare();
  run->run();
  ASSERT_EQ(run->report(), BatchRun::REPORT_SUCCESS);

  // The reference result: the same source loaded and distorted directly at a given focal length,
  // with no batch run involved.
  auto corrected = [&](const std::string& name, float focal) {
    QUtils::ErrorChain e;
    std::unique_ptr<FPImage> src(loadFPImage(name.c_str(), e));
    FPImage expected;
    DistortSettings s(b.profile, 1, 1, focal, nullptr);
    EXPECT_FALSE(distortImage(*src, s, expected).isError());
    return expected;
  };
  // Compares exactly, without a tolerance, which works because 32-bit EXR stores the floats
  // unrounded. Only the three colour channels are compared, not alpha.
  auto same = [](FPImage& a, FPImage& c) {
    if (a.getWidth() != c.getWidth() || a.getHeight() != c.getHeight()) return false;
    for (int y = 0; y < a.getHeight(); ++y)
      for (int x = 0; x < a.getWidth(); ++x)
        for (int k = 0; k < 3; ++k)
          if (a.getPixel(x, y)[k] != c.getPixel(x, y)[k]) return false;
    return true;
  };
  struct Case {
    const char* output;
    std::string source;
    float focal;
  } cases[] = {{"e60_UnDistorted.exr", e60, 60}, {"zero_UnDistorted.exr", zero, 60}, {"none_UnDistorted.exr", none, 20}};
  for (const Case& c : cases) {
    QUtils::ErrorChain e;
    std::unique_ptr<FPImage> got(loadFPImage((b.out + "/" + c.output).c_str(), e));
    ASSERT_TRUE(got) << c.output;
    FPImage want = corrected(c.source, c.focal);
    // The result at the other row's focal length. Were the two rows to give equal pixels, the
    // match with want would prove nothing, so the output must also differ from this one.
    FPImage other = corrected(c.source, c.focal == 60 ? 20 : 60);
    EXPECT_TRUE(same(*got, want)) << c.output;
    EXPECT_FALSE(same(*got, other)) << c.output;
  }
}

TEST(BatchRun, ListFileMissesGiveTheirCodes) {
  Batch b;
  const std::string a = b.photo("a.png"), c = b.photo("c.png");
  b.exifScanned = true;
  b.without = {a};  // c is not in the list of photos without a focal length
  b.choice.mode = MissingExifChoice::LIST_FILE;
  b.choice.listFile = b.t / "focal.txt";
  ScratchFolder::writeFile(b.choice.listFile, "\"a.png\" 24\n");
  auto run = b.prepare();
  // Now a is known to lack a focal length but has no pair, while c is not known to lack one at
  // all. Both must end as error rows instead of being corrected at some made-up focal length.
  run->focalPairs.clear();  // as if the pair of a went missing
  run->run();
  ASSERT_EQ(run->report(), BatchRun::REPORT_ERRORS);
  auto rows = run->errorRows();
  ASSERT_EQ(rows.size(), 2u);
  // Workers finish in any order, so the rows are told apart by their file and not by their
  // position.
  for (const auto& row : rows) {
    if (row.file == a)
      EXPECT_NE(row.text.find("[WorkerCallback::doSingleImage]"), std::string::npos) << row.text;
    EXPECT_TRUE(row.file == a || row.file == c);
  }
}

TEST(BatchRun, ErrorRowsStayWithTheirPhotos) {
  Batch b;
  b.settings.numThreads = 3;
  b.photo("good.png");
  const std::string bad1 = b.t / "bad1.png", bad2 = b.t / "bad2.png", psd = b.t / "layers.psd";
  ScratchFolder::writeFile(bad1, "not a png");
  ScratchFolder::writeFile(bad2, "not a png either");
  batchtest::writePsd(psd, 20, 10);
  const std::string fifo = b.t / "pipe.png";
  // A plain blocking open of a FIFO that nobody writes to never returns, so the end of this run
  // also shows that the worker does not get stuck on it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  b.listed.insert(b.listed.end(), {bad1, bad2, psd, fifo});
  auto run = b.prepare();
  run->run();
  ASSERT_EQ(run->report(), BatchRun::REPORT_ERRORS);
  auto rows = run->errorRows();
  ASSERT_EQ(rows.size(), 4u);
  const OutputFormatTables formats = buildOutputFormatTables();
  for (const auto& row : rows) {
    // With no output format chosen a photo keeps the format of its source. The PSD can be read but
    // not written, so its row has to name that format, while the other three fail for reasons of
    // their own.
    if (row.file == psd) {
      EXPECT_NE(row.text.find(formats.unwritable[0].description), std::string::npos) << row.text;
      EXPECT_NE(row.text.find("is not supported for writing"), std::string::npos) << row.text;
    } else {
      EXPECT_TRUE(row.file == bad1 || row.file == bad2 || row.file == fifo) << row.file;
    }
  }
  EXPECT_TRUE(QUtils::isRegularFile((b.out + "/good_UnDistorted.png").c_str()));

  // With an explicit format the PSD is converted.
  Batch c;
  c.settings.outputFormat = 1;  // PNG
  batchtest::writePsd(c.t / "layers.psd", 20, 10);
  c.listed = {c.t / "layers.psd"};
  auto converted = c.prepare();
  converted->run();
  EXPECT_EQ(converted->report(), BatchRun::REPORT_SUCCESS);
  EXPECT_TRUE(QUtils::isRegularFile((c.out + "/layers_UnDistorted.png").c_str()));
}

// A file that is no image (text named .jpg) and a FIFO are not photos without Exif data: whatever
// the choice for those, each is logged with the error a run without the Exif scan gives it.
TEST(BatchRun, FilesThatAreNoImagesFailWhateverTheExifChoice) {
  Batch b;
  const std::string plain = b.photo("plain.png"), text = b.t / "notes.jpg", fifo = b.t / "pipe.jpg";
  ScratchFolder::writeFile(text, "these are notes, not a photo\n");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  b.listed.insert(b.listed.end(), {text, fifo});
  // Only the real photo is reported. The text file and the FIFO have to stay out of this list, or
  // a SKIP choice would drop them without an error.
  EXPECT_EQ(photosWithoutFocalLength(b.listed, nullptr), std::vector<std::string>{plain});

  // Runs the batch and keys the error texts by file, so that two runs compare equal whatever order
  // their workers finished in.
  auto errorsOf = [](BatchRun& run) {
    run.run();
    std::map<std::string, std::string> texts;
    for (const auto& row : run.errorRows()) texts[row.file] = row.text;
    return texts;
  };
  // The baseline: exifScanned is still false, so the choice for photos without Exif data plays no
  // part. Its two errors are what each mode below has to reproduce.
  auto unscanned = b.prepare();
  const std::map<std::string, std::string> expected = errorsOf(*unscanned);
  ASSERT_EQ(expected.size(), 2u);
  ASSERT_EQ(expected.count(text), 1u);
  EXPECT_FALSE(expected.at(text).empty());

  const std::string list = b.t / "focal.txt";
  ScratchFolder::writeFile(list, "\"plain.png\" 24\n");
  for (int mode : {MissingExifChoice::SKIP, MissingExifChoice::ASSUMED, MissingExifChoice::LIST_FILE}) {
    SCOPED_TRACE(mode);
    b.exifScanned = true;
    b.without = {plain};
    b.choice.mode = mode;
    b.choice.focalLength = 35;
    b.choice.listFile = list;
    auto run = b.prepare();
    // SKIP takes out plain.png and leaves the two files that are no images; the other modes keep
    // all three.
    EXPECT_EQ(run->files.size(), mode == MissingExifChoice::SKIP ? 2u : 3u);
    EXPECT_EQ(errorsOf(*run), expected);
    EXPECT_EQ(run->report(), BatchRun::REPORT_ERRORS);
  }
}

TEST(BatchRun, OneBaseNameFromTwoFoldersGetsTwoNames) {
  Batch b;
  // Two workers may want the same name at the same moment. One gets the plain name and the other
  // the first counter, _000; which photo gets which is left open, so only the existence of both
  // files is checked.
  b.settings.numThreads = 2;
  QUtils::makeDir((b.t / "x").c_str());
  QUtils::makeDir((b.t / "y").c_str());
  b.photo("x/a.png");
  b.photo("y/a.png");
  auto run = b.prepare();
  run->run();
  EXPECT_EQ(run->report(), BatchRun::REPORT_SUCCESS);
  EXPECT_TRUE(QUtils::isRegularFile((b.out + "/a_UnDistorted.png").c_str()));
  EXPECT_TRUE(QUtils::isRegularFile((b.out + "/a_UnDistorted_000.png").c_str()));
}

TEST(BatchRun, MissingOutputFolderFailsEachPhoto) {
  Batch b;
  b.photo("a.png");
  // This folder is never created. The workers do not make it themselves, so the photo fails with
  // an error row.
  b.settings.outputDir = b.t / "gone";
  auto run = b.prepare();
  run->run();
  auto rows = run->errorRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].text.find("Unable to create folder"), std::string::npos) << rows[0].text;
}

TEST(BatchRun, CancelWhileBusyWritesThePhotosInWork) {
  Batch b;
  b.settings.numThreads = 2;
  // Wide photos: the distorter reports progress every 250000 / width rows.
  for (int i = 0; i < 6; ++i) b.photo("c" + std::to_string(i) + ".png", 5000, 240);
  auto run = b.prepare();
  std::thread boss([&] { run->run(); });
  // Cancel once both workers report progress on a photo.
  for (int spins = 0; spins < 20000; ++spins) {
    int done = 0;
    float fraction = 0;
    run->progress(done, fraction);
    // Finished photos alone give done / 6, so anything above that comes from photos still in work.
    // With none done, 0.01 is passed once about 6% of one photo is through, as 0.01 * 6 = 0.06.
    if (fraction > float(done) / 6.0f + 0.01f && run->workersStarted() == 2) break;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  run->cancel();
  // The report and the error rows are read only after the join, when the run has ended.
  boss.join();
  EXPECT_EQ(run->report(), BatchRun::REPORT_NOTHING);
  EXPECT_TRUE(run->errorRows().empty());
  int written = 0;
  for (int i = 0; i < 6; ++i)
    written += QUtils::isRegularFile((b.out + "/c" + std::to_string(i) + "_UnDistorted.png").c_str());
  // A cancel does not break off a photo already in work: it is finished and written, hence at
  // least one file, and no error rows.
  EXPECT_GE(written, 1);
  EXPECT_LT(written, 6) << "no new photo is taken after the cancel";
}

std::uint64_t fnv1a(const std::string& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  // The bytes are taken as unsigned: a signed char above 127 would be sign-extended and flip the
  // upper bits of h. The product wraps modulo 2^64, which unsigned arithmetic allows.
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The bytes of one photo's result as the batch wrote them before a photo's rows went to several
// threads: each resampling in both directions (float EXR), the map, and the formats with their
// settings; on one thread and on four (one photo: the rows are shared).
TEST(BatchRun, OutputBytesStayTheKnownOnes) {
  struct Case {
    int direction, quality, map;
    const char* format;
    int bits;
    std::uint64_t hash;
  };
  // Each hash covers the whole output file, so a change in the encoder's bytes or settings breaks
  // a row just as changed pixels do. The float EXR rows show a change in the resampling most
  // directly, since no rounding to 8 or 16 bits hides it.
  const Case cases[] = {
      {1, 0, 0, "exr", 32, 9946087556501866120ull},  {1, 1, 0, "exr", 32, 3462901152490612885ull},
      {1, 2, 0, "exr", 32, 16660357152303269839ull}, {0, 0, 0, "exr", 32, 12931929082531971148ull},
      {0, 1, 0, "exr", 32, 14368871206046737083ull}, {0, 2, 0, "exr", 32, 6363043151459339831ull},
      {1, 1, 1, "exr", 32, 12697508935298351635ull}, {1, 1, 0, "jpg", 8, 14177785364875156861ull},
      {1, 1, 0, "png", 8, 16314839581966361755ull},  {1, 1, 0, "png", 16, 3772804269399698914ull},
      {1, 1, 0, "tif", 8, 2679051445444843996ull},   {1, 0, 0, "exr", 16, 16476031392681424214ull},
  };
  const OutputFormatTables formats = buildOutputFormatTables();
  // Both thread counts are held against the same hashes, so splitting the rows must not alter a
  // single bit.
  for (int threads : {1, 4}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(threads) + " threads, direction " + std::to_string(c.direction) + " quality " +
                   std::to_string(c.quality) + " map " + std::to_string(c.map) + " " + c.format +
                   std::to_string(c.bits));
      Batch b;
      b.profile = batchtest::oneRowProfile(-0.08);
      b.settings.numThreads = threads;
      b.settings.direction = c.direction;
      b.settings.quality = c.quality;
      b.settings.distortionMapOnly = c.map;
      b.settings.pngBits = b.settings.tiffBits = b.settings.exrBits = c.bits;
      // outputFormat counts from 1, as 0 stands for no explicit format: jpg at index 5 of the
      // table becomes 6.
      for (std::size_t k = 0; k < formats.writable.size(); ++k)
        if (formats.writable[k].extensions.front() == c.format) b.settings.outputFormat = int(k) + 1;
      ASSERT_NE(b.settings.outputFormat, 0);
      b.photo("k.jpg", 301, 203);
      auto run = b.prepare();
      // A single photo needs one slot only, so the threads asked for go to its rows through
      // photoThreads.
      EXPECT_EQ(run->slotCount(), 1);
      EXPECT_EQ(run->photoThreads, threads);
      run->run();
      ASSERT_EQ(run->report(), BatchRun::REPORT_SUCCESS);
      // The map suffix takes precedence, whatever the direction is.
      const std::string suffix = c.map ? "_DistortionMap." : c.direction ? "_UnDistorted." : "_Distorted.";
      const OutputFormatEntry& written = formats.writable[std::size_t(b.settings.outputFormat - 1)];
      const std::string bytes = ScratchFolder::readFile(b.out + "/k" + suffix + written.firstExtension);
      ASSERT_FALSE(bytes.empty());
      EXPECT_EQ(fnv1a(bytes), c.hash);
    }
  }
}

// A photo named as a JPEG that holds a PNG with transparency is read as the loader table reads it
// (its content found out, alpha kept): its output is the one of the same photo named as a PNG.
TEST(BatchRun, APngNamedAsAJpegKeepsItsAlpha) {
  Batch b;
  b.settings.numThreads = 2;
  b.settings.outputFormat = 0;
  const OutputFormatTables formats = buildOutputFormatTables();
  // Both photos are written as PNG. If each kept the format of its name, named.jpg would become a
  // JPEG, which has no alpha to compare.
  for (std::size_t k = 0; k < formats.writable.size(); ++k)
    if (formats.writable[k].extensions.front() == "png") b.settings.outputFormat = int(k) + 1;
  FPImage photo;
  ASSERT_TRUE(photo.resize(40, 30));
  // Alpha cycles through 0, 0.5 and 1: at x = 2, y = 3 it is 5 % 3 / 2 = 1. A lost alpha channel
  // therefore shows in the output.
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) photo.setPixel(x, y, x / 40.0f, y / 30.0f, 0.5f, (x + y) % 3 / 2.0f);
  QUtils::ImageWriterInterface* writer = NewImageWriter();
  ASSERT_NE(writer, nullptr);
  // The flags are 0 here, where writePhoto passes IMAGE_WRITE_NO_ALPHA_CHANNELS, so the alpha
  // reaches the file.
  ASSERT_FALSE(writer->write((b.t / "alpha.png").c_str(), -1, &photo, 0, 0).isError());
  DeleteImageWriter(writer);
  const std::string bytes = ScratchFolder::readFile(b.t / "alpha.png");
  ASSERT_GT(bytes.size(), 25u);
  // Byte 25 is the colour type: 8 bytes of signature, 8 of chunk length and name, 4 each for width
  // and height and 1 for the bit depth come before it.
  ASSERT_EQ(bytes[25], 6) << "an RGBA PNG";
  ScratchFolder::writeFile(b.t / "named.jpg", bytes);
  b.listed = {b.t / "alpha.png", b.t / "named.jpg"};
  auto run = b.prepare();
  run->run();
  ASSERT_EQ(run->report(), BatchRun::REPORT_SUCCESS);
  const std::string png = ScratchFolder::readFile(b.out + "/alpha_UnDistorted.png");
  ASSERT_FALSE(png.empty());
  EXPECT_EQ(png, ScratchFolder::readFile(b.out + "/named_UnDistorted.png"));
}

TEST(BatchRun, NoThreadManagerFailsTheRun) {
  Batch b;
  b.photo("a.png");
  auto run = b.prepare();
  // Without a manager no worker can start. The run must still count as finished, or a caller
  // polling isFinished would wait forever.
  run->runOn(nullptr);
  EXPECT_TRUE(run->isFinished());
  EXPECT_TRUE(run->hasFailed());
  EXPECT_EQ(run->report(), BatchRun::REPORT_START_FAILED);
  EXPECT_FALSE(QUtils::uniFileExists((b.out + "/a_UnDistorted.png").c_str()));
}

TEST(BatchRun, EightWorkersOverSixteenPhotos) {
  Batch b;
  b.settings.numThreads = 8;
  b.settings.direction = 0;
  for (int i = 0; i < 16; ++i) b.photo("s" + std::to_string(i % 4) + "_" + std::to_string(i) + ".png", 24, 16);
  // The one broken file makes 17 in the queue, and its error must not disturb the sixteen good
  // photos.
  ScratchFolder::writeFile(b.t / "broken.png", "x");
  b.listed.push_back(b.t / "broken.png");
  auto run = b.prepare();
  EXPECT_EQ(run->slotCount(), 8);
  std::thread boss([&] { run->run(); });
  while (!run->isFinished()) {
    int done = 0;
    float fraction = 0;
    run->progress(done, fraction);
    // The fraction is read while the workers change it. It may pass 1 by a rounding error of the
    // float sum, but not by a photo counted twice.
    EXPECT_LE(fraction, 1.0f + 1e-5f);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  boss.join();
  auto rows = run->errorRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].file, b.t / "broken.png");
  for (int i = 0; i < 16; ++i)
    EXPECT_TRUE(QUtils::isRegularFile(
        (b.out + "/s" + std::to_string(i % 4) + "_" + std::to_string(i) + "_Distorted.png").c_str()));
}

}  // namespace
