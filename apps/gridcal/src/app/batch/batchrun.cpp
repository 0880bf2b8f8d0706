/*
 * Corrects the lens distortion of a list of photos on a thread pool, with progress and errors that
 * can be read during the run. prepareBatchRun fills a BatchRun with settings, profile rows and
 * files; runOn gives the pool one job, and each pool thread builds its own worker with its own
 * writer and images. Workers draw file indexes from a shared atomic counter, then find the focal
 * length, load, distort, pick a name and write. Error lists and progress slots have a lock each.
 * Photos without Exif data are looked up by exact path, so the lists must use the same spelling.
 */
#include "app/batch/batchrun.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

#include <wx/dir.h>
#include <wx/filename.h>

#include "app/batch/outputnaming.h"
#include "lensengine/imagedistorter.h"
#include "lensengine/lenserrors.h"
#include "qutils/fileops.h"
#include "qutils/filequery.h"
#include "qutils/image/fpimage.h"
#include "qutils/image/jpeg.h"
#include "qutils/image/loaders.h"
#include "qutils/image/writerinterfaces.h"
#include "qutils/image/writerqueries.h"
#include "qutils/imagestatus.h"
#include "qutils/multithreaded.h"
#include "qutils/parallelfor.h"
#include "qutils/threadmanager.h"

namespace {

constexpr const char* kPhotoRoad = "WorkerCallback::doSingleImage";

// Writes a byte in every page of a block, a share per worker.
class PageToucher final : public QUtils::MultiThreadedFor {
 public:
  PageToucher(unsigned char* block, std::size_t bytes) : block(block), bytes(bytes) {}
  // Share k covers the bytes from bytes * k / shares up to bytes * (k + 1) / shares, so neighbours
  // meet without gap or overlap: 10000 bytes in 3 shares split at 3333 and 6666. The products are
  // formed in 64 bits because they can exceed a 32-bit size.
  int processIndex(int share, std::atomic<int>*, int, int shares) override {
    constexpr std::size_t kPage = 4096;
    const std::size_t end = std::size_t(std::uint64_t(bytes) * std::uint64_t(share + 1) / std::uint64_t(shares));
    for (std::size_t i = std::size_t(std::uint64_t(bytes) * std::uint64_t(share) / std::uint64_t(shares)); i < end;
         i += kPage)
      block[i] = 0;
    return 0;
  }

 private:
  unsigned char* block;
  std::size_t bytes;
};

// Bytes of pixel rows touched ahead of the decoder per byte of the file: a damaged file that
// claims a huge image costs no more than this.
constexpr std::int64_t kTouchedBytesPerFileByte = 256;

// Four floats make 16 bytes a pixel. Each factor is widened before multiplying, as 24000 x 16000
// pixels already take 6,144,000,000 bytes, more than an int holds.
unsigned char* rowBlock(FPImage& image, std::size_t& bytes) {
  bytes = std::size_t(image.getWidth()) * std::size_t(image.getHeight()) * 4 * sizeof(float);
  // The rows of an allocated float image follow each other in one block.
  return reinterpret_cast<unsigned char*>(const_cast<float*>(image.getPixel(0, 0)));
}

unsigned char* rowBlock(Color8Bit& image, std::size_t& bytes) {
  bytes = std::size_t(image.width) * std::size_t(image.height) * 3;
  return image.data;
}

// True when the image kept from the previous photo already has this size and its pixels;
// prepareRows then has no new pages to touch.
bool sameSize(FPImage& image, const IMGINFO& info) {
  return image.hasPixels() && image.getWidth() == info.width && image.getHeight() == info.height;
}

bool sameSize(const Color8Bit& image, const IMGINFO& info) {
  return image.data && image.width == info.width && image.height == info.height;
}

// Whether the loader table takes the file by its name for a JPEG.
bool namedAsJpeg(const std::string& path) {
  // The first row whose pattern matches decides, so the order of the table counts; a name that
  // matches no row is not taken for a JPEG.
  for (const ImageLoaderEntry& row : kImageLoaders)
    if (MatchImageExtension(path.c_str(), row.pattern)) return row.formatId == IMAGE_FORMAT_JPEG;
  return false;
}

}  // namespace

// Only a speed-up: each early return is silent, and load() goes on to the real loader, whose error
// is the one reported. The rowBlock and sameSize overloads let it serve both float and 8-bit
// images.
template <class Image>
void PhotoCorrector::prepareRows(Image& image, const std::string& path) {
  // New rows are first touched by the threads together rather than by the decoder alone: the
  // kernel's zeroing of fresh pages is most of what a large photo's first load costs.
  IMGINFO info{};
  // The order matters: the header is read only when there are threads to share the work, and the
  // size tests after it need the info it fills.
  if (!manager || threads <= 1 || LoadImageHeader(path.c_str(), &info).isError() || info.width <= 0 ||
      info.height <= 0 || sameSize(image, info))
    return;
  image.setSize(info.width, info.height);
  if (!image.allocate()) return;
  std::size_t bytes = 0;
  unsigned char* block = rowBlock(image, bytes);
  // A file of 1,000,000 bytes allows 256,000,000 touched bytes, so a 6000 x 4000 float image of
  // 384,000,000 bytes gets only its first two thirds touched. A size of zero or less touches
  // nothing.
  const std::int64_t most = QUtils::getFileSize(path.c_str()) * kTouchedBytesPerFileByte;
  if (std::int64_t(bytes) > most) bytes = most > 0 ? std::size_t(most) : 0;
  PageToucher touch(block, bytes);
  if (bytes > 0) touch.run(manager, threads, threads, nullptr, 0);
}

// Must succeed before distort(), which picks the source by the useBytes_ set here. A JPEG is tried
// as 8-bit data first when the settings allow it; the rest goes into the float image.
QUtils::ErrorChain PhotoCorrector::load(const std::string& path, const DistortSettings& settings) {
  // Only one kind of source is kept, so that a worker holds no more than one photo's.
  if (ImageDistorter::readsBytesDirectly(settings) && namedAsJpeg(path) && QUtils::uniFileExists(path.c_str())) {
    source_.release();
    prepareRows(bytes_, path);
    QUtils::ErrorChain e = LoadJPGFile(path.c_str(), &bytes_, nullptr);
    // Any first code but 0 drops this error and falls through to the float loader, which reports
    // its own.
    useBytes_ = e.getErrorCode(0) == 0;
    if (useBytes_) return e;
    // Then the loader table's own way, content sniffing included, into a float image.
  }
  // Clears what a failed JPEG attempt or an earlier photo left in the 8-bit image before the float
  // image is allocated.
  bytes_.release();
  useBytes_ = false;
  prepareRows(source_, path);
  return LoadImageFileSimple(path.c_str(), &source_, nullptr);
}

QUtils::ErrorChain PhotoCorrector::distort(const DistortSettings& settings) {
  if (useBytes_) return distortImage(bytes_, settings, result_, manager, threads);
  return distortImage(source_, settings, result_, manager, threads);
}

// One pool thread's part of a run: its own distort settings (with its own profile copy), its own
// writer and its own images, kept for every photo it takes.
class WorkerCallback : public ImageProgressCallback {
 public:
  // Needs boss.pool and boss.photoThreads already set, since the corrector takes both here. The
  // pool is the one the worker itself runs on.
  WorkerCallback(BatchRun& boss, int workerIndex)
      : boss(boss), workerIndex(workerIndex), photos(boss.pool, boss.photoThreads) {
    distortSettings = DistortSettings(boss.entries, boss.settings.direction, boss.settings.quality, 0.0f, nullptr);
    configureImageWriter(writer, boss.settings);
    boss.started.fetch_add(1);
  }
  ~WorkerCallback() override { releaseImageWriter(writer); }

  void progress(float fraction) override { boss.setWorkerProgress(workerIndex, fraction); }

  void runJobs();
  QUtils::ErrorChain doSingleImage(const std::string& path);

 private:
  bool focalLengthFor(const std::string& path, QUtils::ErrorChain& error, bool& skip);

  BatchRun& boss;
  int workerIndex;
  DistortSettings distortSettings;
  QUtils::ImageWriterInterface* writer = nullptr;
  PhotoCorrector photos;
};

// Settings that hold for the whole run are set once; only the focal length changes from photo to
// photo. Pointing progress at this worker routes the distorter's fractions to the worker's own
// slot.
void WorkerCallback::runJobs() {
  const int n = static_cast<int>(boss.files.size());
  distortSettings.direction = boss.settings.direction;
  distortSettings.profile = boss.entries;
  distortSettings.resampling = boss.settings.quality;
  distortSettings.progress = this;
  distortSettings.distortionMap = boss.settings.distortionMapOnly;
  distortSettings.mapScale = boss.settings.mapScale;
  distortSettings.slowAlgorithm = 0;
  for (;;) {
    // fetch_add gives each index to one worker only. Every worker that runs out of files raises
    // the counter once more, so it can end above n and is no count of photos.
    const int i = boss.nextIndex.fetch_add(1);
    if (i >= n) break;
    QUtils::ErrorChain result = doSingleImage(boss.files[i]);
    // After a cancel the result of the photo in hand is neither recorded nor counted.
    if (boss.isCancelled()) break;
    if (result.isError()) {
      char text[512];
      result.getErrorMessages(text, sizeof text);
      // A chain without text would leave an empty row in the error list, so the code stands in for
      // it.
      if (text[0] == '\0') std::snprintf(text, sizeof text, " (error code %d)", result.getErrorCode(0));
      boss.recordError(i, text);
    }
    // Failed and skipped photos count as well, so an uncancelled run ends with the done count
    // equal to the number of files.
    boss.photoDone(workerIndex);
  }
}

// Exif data wins over the user's choice. False means that error is set; true with skip set means
// the photo is left out on purpose; true without skip means the focal length is ready, possibly
// still the caller's 0.
bool WorkerCallback::focalLengthFor(const std::string& path, QUtils::ErrorChain& error, bool& skip) {
  float focal = 0.0f;
  if (exifFocalLength(path.c_str(), focal)) {
    distortSettings.focalLength = focal;
    return true;
  }
  if (!boss.exifScanned) return true;  // one analysed row, or one row chosen: focal length 0
  const MissingExifChoice& choice = boss.missingExif;
  switch (choice.mode) {
    // prepareBatchRun has already removed the listed photos. Files that could not be read during
    // the scan are not in that list, so they arrive here and doSingleImage reports their load
    // error.
    case MissingExifChoice::SKIP:
      skip = true;
      return true;
    case MissingExifChoice::PROFILE_ROW:
    case MissingExifChoice::ASSUMED:
      distortSettings.focalLength = choice.focalLength;
      return true;
    // Two steps lead to the value: the path's position j in namesWithoutExif, then the pair whose
    // nameIndex is j. The third name, for instance, has j = 2 and takes the focal length of the
    // pair with nameIndex 2.
    default: {
      int j = -1;
      // Searched from the end, so the last of several equal paths gives the index.
      for (int k = static_cast<int>(boss.namesWithoutExif.size()) - 1; k >= 0; --k)
        if (boss.namesWithoutExif[k] == path) {
          j = k;
          break;
        }
      if (j < 0) {
        makeErrorFromCode(error, kPhotoRoad, LENS_NOT_IN_MISSING_LIST, path.c_str());
        return false;
      }
      float value = -1.0f;
      for (const FocalPair& pair : boss.focalPairs)
        if (pair.nameIndex == j) {
          value = pair.focalLength;
          break;
        }
      // -1 marks that no pair was found. It is assigned and never computed, so the exact
      // comparison holds; a pair that carries -1 itself reads as missing.
      if (value == -1.0f) {
        makeErrorFromCode(error, kPhotoRoad, LENS_NOT_IN_FOCAL_MAP, path.c_str());
        return false;
      }
      distortSettings.focalLength = value;
      return true;
    }
  }
}

QUtils::ErrorChain WorkerCallback::doSingleImage(const std::string& path) {
  QUtils::ErrorChain error;
  const BatchSettings& settings = boss.settings;
  // Format 0 keeps the photo's own format, so an extension that cannot be written is refused here,
  // before the costly decoding. Only the path's extension is lowered; the table's have to be lower
  // case already.
  if (settings.outputFormat == 0) {
    const size_t dot = path.rfind('.');
    std::string ext = dot == std::string::npos ? path : path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const OutputFormatEntry& entry : boss.formats.unwritable)
      for (const std::string& piece : entry.extensions)
        if (piece == ext) {
          char description[256];
          std::snprintf(description, sizeof description, "%s", entry.description.c_str());
          return makeErrorFromCode(error, kPhotoRoad, LENS_NOT_WRITABLE_FORMAT, description);
        }
  }

  // Only regular files are opened: a FIFO or device would block the worker.
  if (!QUtils::isRegularFile(path.c_str()))
    return QUtils::makeImageError(kPhotoRoad, QUtils::ImgCannotOpenFile, "%s: %s",
                                  QUtils::getImageErrorText(QUtils::ImgCannotOpenFile), path.c_str());

  // The settings are kept between photos. Without this reset, a photo without Exif data in a run
  // without a scan would inherit the previous photo's focal length.
  distortSettings.focalLength = 0.0f;
  bool skip = false;
  const bool focalKnown = focalLengthFor(path, error, skip);
  if (!focalKnown || skip) {
    // The choice for photos without Exif data does not apply to a file that fails to load.
    if (!readableImage(path.c_str())) {
      // Loaded only to obtain the loader's error. If the load succeeds after all, the result is
      // the lookup error, or an empty chain for a skipped photo.
      QUtils::ErrorChain loadError = photos.load(path, distortSettings);
      if (loadError.getErrorCode(0) != 0) return loadError;
    }
    return error;
  }

  error = photos.load(path, distortSettings);
  if (error.isError()) return error;
  error = photos.distort(distortSettings);
  if (error.isError()) return error;

  int writerIndex = -1;
  const char* extension = "";
  if (settings.outputFormat >= 1) {
    // Formats count from 1 into the writable list, so 1 means writable[0]; for format 0 the writer
    // index stays -1 and the extension empty.
    const int k = settings.outputFormat - 1;
    if (k >= static_cast<int>(boss.formats.writable.size()))
      return makeErrorFromCode(error, kPhotoRoad, LENS_BAD_FORMAT_INDEX, settings.outputFormat);
    writerIndex = boss.formats.writable[k].writerIndex;
    extension = boss.formats.writable[k].firstExtension;
  }
  std::string name;
  // All workers pass the same nameLock, as photos from different folders may lead to the same
  // output name.
  error = generateProcessedFilename(path.c_str(), boss.outputDir.c_str(), distortSettings, name,
                                    settings.outputFormat >= 1, extension, existingDirectoryOnly, &boss.nameLock);
  if (error.isError() && error.getErrorCode(0) != 0) return error;
  // A missing writer sets an error rather than returning, so that the name is released on this
  // path too.
  if (!writer) error = QUtils::makeImageError(kPhotoRoad, QUtils::ImgNoMemory, "%s", "No image writer");
  else error = ImageWriterWrapper::saveImage(writer, name.c_str(), writerIndex, &photos.result());
  releaseProcessedFilename(name);
  return error;
}

namespace {

class WorkerThread : public QUtils::MultiThreaded {
 public:
  explicit WorkerThread(BatchRun& boss) : boss(boss) {}
  // The worker lives on the pool thread's stack, so its images and writer last as long as the
  // loop. The thread index is also its progress slot.
  int workerLoop(std::atomic<int>*, std::atomic<int>*, int threadIndex, int) override {
    WorkerCallback worker(boss, threadIndex);
    worker.runJobs();
    return 0;
  }
  const char* getThreadName() override { return "batch_worker"; }

 private:
  BatchRun& boss;
};

}  // namespace

// A negative count becomes 0, for the slots and the setting alike.
BatchRun::BatchRun(int threadCount) : workerProgress(std::max(threadCount, 0), 0.0f) {
  settings.numThreads = std::max(threadCount, 0);
}

void BatchRun::run() {
  QUtils::ThreadManager* manager = QUtils::newThreadManager();
  runOn(manager);
  QUtils::deleteThreadManager(manager);
}

void BatchRun::runOn(QUtils::ThreadManager* manager) {
  if (!manager) {
    // Stored before finished, so whoever sees the run finished can already see that it failed.
    failed.store(1);
    finished.store(1);
    return;
  }
  manager->setLowPriority(settings.lowPriority != 0);
  // Set before the job starts, because each worker hands the pool to its corrector on
  // construction.
  pool = manager;
  WorkerThread job(*this);
  // The job is a local object, so this relies on run() returning only after the last worker has
  // ended; finished is stored after that.
  manager->run(slotCount(), &job, nullptr, 0);
  pool = nullptr;
  finished.store(1);
}

// Text and index share one position in two lists, so both are added under one lock. The order is
// that of the failures, not of the files.
void BatchRun::recordError(int fileIndex, const std::string& text) {
  QUtils::CriticalSectionLock lock(&errorLock);
  errorTexts.push_back(text);
  errorFileIndexes.push_back(fileIndex);
}

void BatchRun::setWorkerProgress(int worker, float fraction) {
  QUtils::CriticalSectionLock lock(&progressLock);
  if (worker >= 0 && worker < slotCount()) workerProgress[worker] = fraction;
}

// Clearing the slot and raising the count happen under one lock; otherwise progress() could count
// a finished photo twice or miss it for a moment.
void BatchRun::photoDone(int worker) {
  QUtils::CriticalSectionLock lock(&progressLock);
  if (worker >= 0 && worker < slotCount()) workerProgress[worker] = 0.0f;
  doneCount.fetch_add(1);
}

// Photos under way count by their fraction: with 10 files, 3 done and two workers at 0.5 and 0.25,
// the result is 3.75 / 10 = 0.375. An empty list gives 0 and avoids the division.
void BatchRun::progress(int& done, float& fraction) {
  float sum = 0.0f;
  {
    QUtils::CriticalSectionLock lock(&progressLock);
    done = doneCount.load();
    const int n = std::min(settings.numThreads, slotCount());
    for (int i = 0; i < n; ++i) sum += workerProgress[i];
  }
  fraction = files.empty() ? 0.0f : (float(done) + sum) / float(files.size());
}

std::string BatchRun::progressMessage(int done) const {
  char text[96];
  std::snprintf(text, sizeof text, "Processing images ... %d of %d", done, static_cast<int>(files.size()));
  return text;
}

std::vector<BatchRun::ErrorRow> BatchRun::errorRows() {
  QUtils::CriticalSectionLock lock(&errorLock);
  std::vector<ErrorRow> rows;
  for (size_t i = 0; i < errorTexts.size(); ++i) rows.push_back({files[errorFileIndexes[i]], errorTexts[i]});
  return rows;
}

// The order sets the priority: a failed start comes first, and a cancelled run reports nothing
// even when errors were recorded.
BatchRun::Report BatchRun::report() {
  if (hasFailed()) return REPORT_START_FAILED;
  if (isCancelled()) return REPORT_NOTHING;
  QUtils::CriticalSectionLock lock(&errorLock);
  return errorTexts.empty() ? REPORT_SUCCESS : REPORT_ERRORS;
}

// Changes the caller's settings too: numThreads is lowered to the number of listed photos. Null
// comes back, with error set, only when the focal length file cannot be parsed.
std::unique_ptr<BatchRun> prepareBatchRun(const std::vector<std::string>& listed, BatchSettings& settings,
                                          const DistortionProfile& profile, const std::vector<int>& selectedRows,
                                          const MissingExifChoice& choice, bool exifScanned,
                                          const std::vector<std::string>& namesWithoutExif,
                                          const OutputFormatTables& formats, std::string& error) {
  const int asked = settings.numThreads;
  if (static_cast<int>(listed.size()) < settings.numThreads) settings.numThreads = static_cast<int>(listed.size());
  auto run = std::make_unique<BatchRun>(settings.numThreads);
  // Threads left over by a short list go to the single photos: 8 asked for 3 photos gives 3
  // workers with 8 / 3 = 2 threads each, while 100 photos get 1 each. The test for zero guards the
  // division when the list is empty.
  run->photoThreads = settings.numThreads > 0 ? std::max(1, asked / settings.numThreads) : 1;
  if (exifScanned && choice.mode == MissingExifChoice::LIST_FILE &&
      !parseFocalLengthFile(choice.listFile.c_str(), namesWithoutExif, run->focalPairs)) {
    error = "Cannot load the focal length file!";
    return nullptr;
  }
  run->settings = settings;
  run->missingExif = choice;
  run->files.clear();
  for (const std::string& photo : listed) {
    // Skipped photos are removed up front, so the progress total counts only files that will be
    // worked on.
    const bool skipped = exifScanned && choice.mode == MissingExifChoice::SKIP &&
                         std::find(namesWithoutExif.begin(), namesWithoutExif.end(), photo) != namesWithoutExif.end();
    if (!skipped) run->files.push_back(photo);
  }
  run->outputDir = settings.outputDir;
  run->exifScanned = exifScanned;
  run->namesWithoutExif = namesWithoutExif;
  run->entries.setCount(0);
  // Only the first selected row is used. A row outside the profile leaves the entries empty; with
  // no row selected the whole profile applies.
  if (settings.useSelectedEntry && !selectedRows.empty()) {
    const int row = selectedRows.front();
    if (row >= 0 && row < profile.count) {
      run->entries.setCount(1);
      run->entries[0] = profile[row];
    }
  } else {
    run->entries = profile;
  }
  run->formats = formats;
  return run;
}

std::vector<std::string> photosWithoutFocalLength(const std::vector<std::string>& photos,
                                                  const std::function<void(int)>& step) {
  std::vector<std::string> lacking;
  for (size_t j = 0; j < photos.size(); ++j) {
    float focal = 0.0f;
    // The file is tried as an image only when the focal length is missing. Unreadable photos stay
    // off the list and are left for the run to report.
    if (!exifFocalLength(photos[j].c_str(), focal) && readableImage(photos[j].c_str())) lacking.push_back(photos[j]);
    if (step) step(static_cast<int>(j));
  }
  return lacking;
}

namespace {

class ImageCollector : public wxDirTraverser {
 public:
  ImageCollector(const wxString& root, const std::function<bool()>& ask) : root(root), ask(ask) {}

  wxDirTraverseResult OnFile(const wxString& name) override {
    const std::string path = name.utf8_string();
    if (!QUtils::isRegularFile(path.c_str()) || !IsWritableImageExtension(path.c_str())) return wxDIR_CONTINUE;
    // The question waits for the first image below the root, so a folder without such images never
    // asks. It comes once, and an empty function counts as yes. After a no the traversal goes on,
    // but images in subfolders are dropped.
    if (wxFileName(name).GetPath() != root) {
      if (!asked) {
        asked = true;
        includeSub = ask ? ask() : true;
      }
      if (!includeSub) return wxDIR_CONTINUE;
    }
    found.push_back(path);
    return wxDIR_CONTINUE;
  }
  wxDirTraverseResult OnDir(const wxString&) override { return wxDIR_CONTINUE; }

  std::vector<std::string> found;

 private:
  wxString root;
  // Kept by reference, so the caller's function has to outlive the collector.
  const std::function<bool()>& ask;
  bool asked = false;
  bool includeSub = true;
};

}  // namespace

std::vector<std::string> imagesInDirectory(const std::string& folder, const std::function<bool()>& includeSubfolders) {
  // Trailing slashes are cut, "/photos//" becoming "/photos", while a lone "/" is kept.
  wxString root = wxString::FromUTF8(folder.c_str());
  while (root.length() > 1 && root.EndsWith(wxT("/"))) root.RemoveLast();
  wxDir dir(root);
  if (!dir.IsOpened()) return {};
  // The root goes through wxFileName so that it has the same form as the paths OnFile compares
  // with it; a different spelling would make its own files look like those of a subfolder.
  ImageCollector collector(wxFileName::DirName(root).GetPath(), includeSubfolders);
  dir.Traverse(collector, wxEmptyString, wxDIR_FILES | wxDIR_DIRS | wxDIR_HIDDEN | wxDIR_NO_FOLLOW);
  // found is a member and not a local variable, so without std::move the list would be copied.
  return std::move(collector.found);
}
