// The .qlimg file with channel compression and inflation spread over worker threads. Writing
// compresses every channel of a region in its own job and queues the record; one worker at a time
// writes the queue, in the order the jobs finish, while the others compress on. Reading walks the
// records on the reading thread and inflates each channel record on a worker (which also loads
// the payload itself when the stream is a plain file), which hands the pixels to the callback's
// writePixels; records of one channel whose rectangles overlap are handed over in file order, as
// the sequential reader does. Every other callback operation runs on the reading thread, while no
// decoding job is pending.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "qutils/criticalsection.h"
#include "qutils/parallelfor.h"
#include "renderimage/JobQueue.h"
#include "renderimage/RIFile.h"

class PFileStream;

namespace QUtils {
class ChunkedBuffer;
class ThreadManager;
class ZCodec;
}  // namespace QUtils

class RIFileMT : public RIFile, public QUtils::MultiThreadedFor {
 public:
  // Decodes slot `slot` of the RIFileMT given as the job's data.
  class RIFileJobManager : public JobQueue {
   public:
    using JobQueue::JobQueue;
    ~RIFileJobManager() override { end(); }
    void runJob(int threadIndex, int slot, void* data) override;
  };

  // A null manager makes an owned one; a count below 1 is the processor count.
  explicit RIFileMT(QUtils::ThreadManager* manager = nullptr, int threadCount = 0);
  ~RIFileMT() override;

  // Reads with threadCount decoding workers; with one thread, or a file whose channel data is not
  // compressed, it is RIFile::Read. A failing read answers the code (and reason) RIFile::Read gives
  // for the file: that of the first failing record in file order.
  int Read(RIFileCallback& callback) override;
  // WTRegion with one compression job per channel.
  QUtils::ErrorChain WTRegionMT(QUtils::QLRegionData* region, int unused, int aux1, int aux2);
  // One channel record compressed with the worker's own codec.
  QUtils::ErrorChain WTChanMT(int threadIndex, const QUtils::ChunkedBuffer* pixels, int index, int type, int x0,
                              int y0, int width, int height, int aux1, int aux2);
  // The job body of WTRegionMT: channel jobIndex of the region's table.
  void runJob(int jobIndex, int threadIndex);
  int processIndex(int index, std::atomic<int>* abort, int threadIndex, int threadCount) override;

  int getThreadCount() const { return threadCount; }

 private:
  struct ReadSlot {
    RITagHeader tag;
    unsigned char* payload = nullptr;  // grows, kept between records and reads
    size_t capacity = 0;
    int64_t offset = -1;  // the payload's position for the worker to read it, or -1 when it is loaded
    int64_t at = 0;       // the record header's position
  };
  // The failure of a read at the record whose header lies at `at`.
  struct ReadFailure {
    int code = 0;
    int64_t at = 0;
    bool hasTag = false;
    RITagHeader tag;
  };
  struct ChannelJob {
    int record;  // index in the region's channel table
    int number;  // running index of its data record
  };
  // A packed channel waiting in its codec to be written.
  struct PackedRecord {
    int codec = 0;
    uint32_t id = 0;
    int type = 0;
    int number = 0;
  };

  QUtils::ErrorChain packChannel(QUtils::ZCodec* codec, const QUtils::ChunkedBuffer* pixels, int n);
  // The record header and the codec's bytes, under the lock.
  QUtils::ErrorChain writePacked(QUtils::ZCodec* codec, uint32_t id, int type, int x0, int y0, int width, int height,
                                 int a1, int a2, int index);
  void writeQueued();
  void keepJobError(const QUtils::ErrorChain& e);

  // Decodes a loaded slot on worker threadIndex: 0 or its failure code.
  int decodeSlot(int slot, int threadIndex);
  // The worker's pixel buffer for pixels of pixelSize bytes, kept for the rest of the read.
  QUtils::ChunkedBuffer* workerPixels(int threadIndex, int pixelSize);
  // The worker's buffer for payload pieces; null when it cannot be had.
  unsigned char* workerInput(int threadIndex);
  // Keeps the failure when no record before `at` has failed.
  void failRecord(int64_t at, int code, const RITagHeader* tag);
  // A channel record on its way to the callback, known from its submission on.
  struct PendingWrite {
    int64_t at;
    int index;
    int64_t x0, y0, x1, y1;
  };
  static PendingWrite pendingOf(const ReadSlot& s);
  // Waits until no earlier record that writes pixels this one writes is still on its way.
  void awaitEarlierWrites(const PendingWrite& w);
  // The record is through (written or failed): later ones may write.
  void writeDone(int64_t at);
  void freeSlots();
  void freeCodecs();
  int readThreaded(RIFileCallback& callback);

  bool ownsManager = false;
  QUtils::ThreadManager* manager = nullptr;
  RIFileJobManager* jobs = nullptr;
  std::vector<ReadSlot> slots;
  // Per worker, one buffer per pixel size met, kept between reads like the slots.
  std::vector<std::vector<std::unique_ptr<QUtils::ChunkedBuffer>>> pixelBuffers;
  // Per worker, the piece of a payload read from the file last.
  std::vector<std::unique_ptr<unsigned char[]>> inputBuffers;
  int threadCount = 1;
  RIFileCallback* readCallback = nullptr;
  PFileStream* positional = nullptr;
  std::mutex writeOrderMutex;
  std::condition_variable writeOrderChanged;
  std::vector<PendingWrite> pendingWrites;
  QUtils::QLRegionData* region = nullptr;
  int aux1 = 0;
  int aux2 = 0;
  int codecCount = 0;
  std::vector<QUtils::ZCodec*> codecs;
  std::vector<ChannelJob> channelTable;
  // WTRegionMT's write queue: the codecs whose records wait, and whether a worker writes them.
  std::mutex writeMutex;
  std::condition_variable recordWritten;
  std::deque<PackedRecord> writeQueue;
  std::vector<char> codecQueued;
  std::vector<int> codecTurn;
  bool writerBusy = false;
  QUtils::ErrorChain jobError;
  // The read's failure at the smallest offset, under the lock.
  ReadFailure firstFailure;
  QUtils::CriticalSection lock;
};
