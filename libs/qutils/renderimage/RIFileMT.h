// The .qlimg file with channel compression and inflation spread over worker threads. Writing
// compresses every channel of a region in its own job and writes the records under a lock, in
// the order the jobs finish; reading loads each channel record on the reading thread and inflates
// it on a worker, which hands the pixels to the callback's writePixels. Every other callback
// operation runs on the reading thread, while no decoding job is pending.
#pragma once

#include <memory>
#include <vector>

#include "qutils/criticalsection.h"
#include "qutils/parallelfor.h"
#include "renderimage/JobQueue.h"
#include "renderimage/RIFile.h"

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
  // compressed, it is RIFile::Read.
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
    QUtils::ZCodec* codec = nullptr;
  };
  struct ChannelJob {
    int record;  // index in the region's channel table
    int number;  // running index of its data record
  };

  // Decodes a loaded slot on worker threadIndex: 0 or its failure code.
  int decodeSlot(int slot, int threadIndex);
  // The worker's pixel buffer for pixels of pixelSize bytes, kept for the rest of the read.
  QUtils::ChunkedBuffer* workerPixels(int threadIndex, int pixelSize);
  void failJob(int code);
  void freeSlots();
  void freeCodecs();
  int readThreaded(RIFileCallback& callback);

  bool ownsManager = false;
  QUtils::ThreadManager* manager = nullptr;
  RIFileJobManager* jobs = nullptr;
  std::vector<ReadSlot> slots;
  // Per worker, one buffer per pixel size met during a read.
  std::vector<std::vector<std::unique_ptr<QUtils::ChunkedBuffer>>> pixelBuffers;
  int threadCount = 1;
  RIFileCallback* readCallback = nullptr;
  QUtils::QLRegionData* region = nullptr;
  int aux1 = 0;
  int aux2 = 0;
  int codecCount = 0;
  std::vector<QUtils::ZCodec*> codecs;
  std::vector<ChannelJob> channelTable;
  QUtils::ErrorChain jobError;
  int readJobError = 0;
  QUtils::CriticalSection lock;
};
