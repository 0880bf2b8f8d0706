// The batch correction run: the boss's job (a thread manager with one worker per pool thread),
// the road of one photo from file to saved result, the shared counters and their locks, the
// error list, the progress the window polls and the decision what the end shows.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/batch/batchsettings.h"
#include "app/batch/missingexif.h"
#include "lensengine/calibrationentry.h"
#include "qutils/criticalsection.h"
#include "qutils/errorchain.h"
#include "qutils/image/color8bit.h"
#include "qutils/image/fpimage.h"

struct DistortSettings;
namespace QUtils {
class ThreadManager;
}

// What a batch worker corrects its photos with: a source and a result image kept from photo to
// photo (rows of the same size are used again instead of new memory for each photo), and the
// threads that share out one photo's rows.
class PhotoCorrector {
 public:
  // A null manager or one thread: the calling thread alone.
  PhotoCorrector(QUtils::ThreadManager* manager, int threads) : manager(manager), threads(threads) {}

  // Loads the photo for a run with these settings: the loader's chain, whose newest code is 0
  // when the pixels are there. A JPEG (by its name) that the run reads a row at a time is kept in
  // its 8-bit samples, any other photo as a float image; the run sees the same values either way.
  QUtils::ErrorChain load(const std::string& path, const DistortSettings& settings);
  // Corrects or distorts the loaded photo into result().
  QUtils::ErrorChain distort(const DistortSettings& settings);

  FPImage& result() { return result_; }

 private:
  // Gives the image rows of this size, first touched by the threads together.
  template <class Image>
  void prepareRows(Image& image, const std::string& path);

  QUtils::ThreadManager* manager;
  int threads;
  FPImage source_;
  Color8Bit bytes_;
  bool useBytes_ = false;
  FPImage result_;
};

class BatchRun {
 public:
  // Thread count: the pool threads of the run and its progress slots.
  explicit BatchRun(int threadCount);
  BatchRun(const BatchRun&) = delete;
  BatchRun& operator=(const BatchRun&) = delete;

  // Written before run() and only read by the workers.
  std::vector<std::string> files;  // full paths in list order
  BatchSettings settings;
  std::string outputDir;
  DistortionProfile entries;
  MissingExifChoice missingExif;
  std::vector<FocalPair> focalPairs;
  bool exifScanned = false;
  std::vector<std::string> namesWithoutExif;
  OutputFormatTables formats;
  // Threads that share out the rows of each photo: the thread count asked for, over the workers
  // the photos leave (at least 1).
  int photoThreads = 1;

  // The boss's job: makes a thread manager and runs the workers on it; sets finished.
  void run();
  // The same on a manager the caller owns; null fails the run at once.
  void runOn(QUtils::ThreadManager* manager);

  // Every worker ends the photo it is on (still written) and takes no new one.
  void cancel() { cancelled.store(1); }
  bool isCancelled() const { return cancelled.load() != 0; }
  bool isFinished() const { return finished.load() != 0; }
  // No thread manager could be made: nothing ran.
  bool hasFailed() const { return failed.load() != 0; }

  // Photos done and the fraction (0 to 1) with the photos in work, read together.
  void progress(int& done, float& fraction);
  // "Processing images ... %d of %d".
  std::string progressMessage(int done) const;

  // The failures in the order recorded: the photo's path and the text.
  struct ErrorRow {
    std::string file;
    std::string text;
  };
  std::vector<ErrorRow> errorRows();

  enum Report { REPORT_NOTHING, REPORT_ERRORS, REPORT_SUCCESS, REPORT_START_FAILED };
  // What the end of a finished run shows.
  Report report();

  int slotCount() const { return static_cast<int>(workerProgress.size()); }
  // Pool threads that took part in the run.
  int workersStarted() const { return started.load(); }

 private:
  friend class WorkerCallback;
  void recordError(int fileIndex, const std::string& text);
  void setWorkerProgress(int worker, float fraction);
  void photoDone(int worker);

  QUtils::CriticalSection errorLock;  // errorTexts and errorFileIndexes
  std::vector<std::string> errorTexts;
  std::vector<int> errorFileIndexes;
  std::atomic<int> nextIndex{0};
  QUtils::CriticalSection progressLock;  // workerProgress and the increments of doneCount
  std::atomic<int> doneCount{0};
  std::vector<float> workerProgress;
  QUtils::CriticalSection nameLock;  // output names are chosen and created one at a time
  std::atomic<int> cancelled{0};
  std::atomic<int> finished{0};
  std::atomic<int> failed{0};
  std::atomic<int> started{0};
  QUtils::ThreadManager* pool = nullptr;  // the run's manager, while it runs
};

// The run a Process step prepares from the dialog's state: the thread count lowered to the listed
// photos (in `settings`, the program's record) with the threads it leaves sharing each photo's
// rows, the list file read, the photos queued (skipped ones left out), the profile rows. Null with
// the message when the list file cannot be loaded.
std::unique_ptr<BatchRun> prepareBatchRun(const std::vector<std::string>& listed, BatchSettings& settings,
                                          const DistortionProfile& profile, const std::vector<int>& selectedRows,
                                          const MissingExifChoice& choice, bool exifScanned,
                                          const std::vector<std::string>& namesWithoutExif,
                                          const OutputFormatTables& formats, std::string& error);

// The listed photos without an Exif focal length, in list order; step(j) after photo j.
std::vector<std::string> photosWithoutFocalLength(const std::vector<std::string>& photos,
                                                  const std::function<void(int)>& step);

// The regular files below the folder (hidden ones too, directory links not followed) whose
// extension the image writer knows, in the order found. At the first one in a sub-folder
// includeSubfolders() is asked once; false leaves all those out.
std::vector<std::string> imagesInDirectory(const std::string& folder, const std::function<bool()>& includeSubfolders);
