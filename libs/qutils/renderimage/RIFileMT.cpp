/*
 * Writes and reads compressed .qlimg channel data on several threads, falling back to RIFile for
 * one thread or uncompressed data. For writing, workers pack channels into their own codecs and
 * queue the results, and whichever worker finds no writer active drains the queue into the file.
 * For reading, the calling thread walks the records in file order while workers inflate the
 * channel payloads and pass the pixels to the callback. `lock` guards the file output and the
 * error state, `writeMutex` the write queue, and `writeOrderMutex` the order of overlapping pixel
 * writes. The callback therefore has to accept writePixels calls from several threads at once.
 */
#include "renderimage/RIFileMT.h"

#include <algorithm>
#include <climits>
#include <new>
#include <typeinfo>

#include "qutils/chunkedbuffer.h"
#include "qutils/filestream.h"
#include "qutils/framebuffer/channelrecord.h"
#include "qutils/framebuffer/regiondata.h"
#include "qutils/processors.h"
#include "qutils/threadmanager.h"
#include "qutils/zcodec.h"

using QUtils::ChunkedBuffer;
using QUtils::ErrorChain;
using QUtils::makeError;
using QUtils::makeErrorFrom;

namespace {

constexpr int kBlockBytes = 32 * 1024 * 1024;
// Upper bound on the bytes one deflate byte can expand to. With it a 100-byte payload is allowed
// at most 101 x 1032 = 104232 bytes, which is 26058 pixels of 4 bytes.
constexpr int64_t kInflateRatio = 1032;
// Bytes of a payload read from the file at a time.
constexpr int kPieceBytes = 1 << 20;

}  // namespace

// A null manager makes the object create and own one, and a count below 1 means one thread per
// processor. With exactly one thread no job manager is made, and Read takes that as its sign to
// stay on the calling thread.
RIFileMT::RIFileMT(QUtils::ThreadManager* given, int count) {
  manager = given;
  if (!manager) {
    manager = QUtils::newThreadManager();
    ownsManager = true;
  }
  threadCount = count < 1 ? QUtils::getNumProcessors() : count;
  if (threadCount != 1) jobs = new RIFileJobManager(manager);
}

RIFileMT::~RIFileMT() {
  // The job manager was built on the thread manager, so it has to go first.
  delete jobs;
  if (ownsManager) QUtils::deleteThreadManager(manager);
  freeSlots();
  freeCodecs();
}

void RIFileMT::freeSlots() {
  for (ReadSlot& s : slots) delete[] s.payload;
  slots.clear();
}

void RIFileMT::freeCodecs() {
  for (QUtils::ZCodec* c : codecs) QUtils::ZCodec::destroy(c);
  codecs.clear();
  // A count of 0 no longer matches threadCount, so the next WTRegionMT builds a new set.
  codecCount = 0;
}

// ---- Writing ----

ErrorChain RIFileMT::WTRegionMT(QUtils::QLRegionData* data, int unused, int a1, int a2) {
  // Without the compression flag there is nothing to pack in parallel, so the plain writer does
  // the whole region.
  if (threadCount <= 1 || !(header[20] & 1)) return WTRegion(data, unused, a1, a2);
  const char* context = "RIFileMT::WTRegionMT";
  if (!data) return makeError(context, -1, "No region data.");
  if (!stream) return makeError(context, -1, "No file stream");
  // The workers read these members instead of arguments, so they must be set before the loop
  // starts and stay unchanged until it has ended.
  region = data;
  aux1 = a1;
  aux2 = a2;
  // Two codecs per worker: one is packed while the other's record waits for the file.
  if (codecCount != threadCount) {
    freeCodecs();
    codecs.assign(size_t(2 * threadCount), nullptr);
    for (QUtils::ZCodec*& c : codecs)
      if (!QUtils::ZCodec::create(&c)) {
        freeCodecs();
        return makeError(context, -1, "Error writing channel buffer.");
      }
    codecCount = threadCount;
  }
  codecQueued.assign(codecs.size(), 0);
  codecTurn.assign(size_t(threadCount), 0);
  writeQueue.clear();
  writerBusy = false;
  QUtils::Table<int> numbers;
  numberRegionChannels(data, numbers);
  channelTable.clear();
  // Channels numbered -1 get no record. Numbers 0, -1, 1 give the jobs {0, 0} and {2, 1}: the
  // position in the region's channel list, then the index stored in the file.
  for (int i = 0; i < numbers.count; ++i)
    if (numbers[i] >= 0) channelTable.push_back(ChannelJob{i, numbers[i]});
  jobError = ErrorChain();
  MultiThreadedFor::run(manager, int(channelTable.size()), threadCount, nullptr, 0);
  // Every worker that queued a record with no writer at work wrote the queue empty itself.
  region = nullptr;
  // A failed region also closes the file, so no further records can follow it. The reason is
  // copied out first and becomes the cause of the returned error.
  if (jobError.isError()) {
    ErrorChain first = jobError;
    jobError = ErrorChain();
    Close();
    return makeErrorFrom(first, context, -1, "Error writing channel buffer.");
  }
  return {};
}

// Answers 0 even when the job failed: the failure travels through jobError, which WTRegionMT
// checks after the loop.
int RIFileMT::processIndex(int index, std::atomic<int>*, int threadIndex, int) {
  runJob(index, threadIndex);
  return 0;
}

void RIFileMT::keepJobError(const ErrorChain& e) {
  QUtils::CriticalSectionLock hold(&lock);
  // The first error to arrive wins, since later ones are often only its consequences.
  if (!jobError.isError()) jobError = e;
}

// Packs one channel on a worker and queues it for the file. Records reach the file in the order
// packing finishes, not in channel order, so a reader has to go by the index stored in the record.
void RIFileMT::runJob(int jobIndex, int threadIndex) {
  const char* context = "RIFileMT::WTChanMT";
  {
    QUtils::CriticalSectionLock hold(&lock);
    // Once any job has failed, the remaining ones return without packing.
    if (jobError.isError()) return;
  }
  if (jobIndex < 0 || jobIndex >= int(channelTable.size()) || !region) return;
  if (threadIndex < 0 || threadIndex >= threadCount || size_t(threadIndex) >= codecTurn.size()) {
    keepJobError(makeError(context, -1, "Error writing data into compressed memory stream (%i)", -1));
    return;
  }
  const ChannelJob& job = channelTable[size_t(jobIndex)];
  const QUtils::ChannelRecord& record = region->channels[job.record];
  if (!record.buffer || record.buffer->isEmpty()) return;
  uint32_t id = 0;
  int pixelSize = 0;
  if (!channelRecordOf(record.type, id, pixelSize)) {
    keepJobError(makeError(context, -1, "Unknown channel type: Id: %d", record.type));
    return;
  }
  const int64_t n = int64_t(std::max(region->width, 0)) * std::max(region->height, 0);
  // The raw size must fit an int: 20000 x 10000 pixels of 12 bytes are 2.4 billion bytes and are
  // refused.
  if (n * pixelSize > INT_MAX) {
    keepJobError(makeError(context, -1, "Channel data too large"));
    return;
  }
  // With 4 threads, worker 1 alternates between codecs 1 and 5. No other worker packs into these
  // two.
  const size_t c = size_t(threadIndex + threadCount * codecTurn[size_t(threadIndex)]);
  codecTurn[size_t(threadIndex)] ^= 1;
  {
    // The codec's previous record may still be waiting for the file, and packing now would
    // overwrite its bytes. This also limits a worker to two packed records in memory.
    std::unique_lock<std::mutex> hold(writeMutex);
    recordWritten.wait(hold, [&] { return !codecQueued[c]; });
  }
  ErrorChain e = packChannel(codecs[c], record.buffer, int(n));
  if (e.isError()) {
    keepJobError(e);
    return;
  }
  bool write = false;
  {
    // Queuing the record and claiming the writer role happen under one lock. writeQueued gives the
    // role up under the same lock and only when the queue is empty, so no record can be left
    // behind without a writer.
    std::lock_guard<std::mutex> hold(writeMutex);
    writeQueue.push_back(PackedRecord{int(c), id, record.type, job.number});
    codecQueued[c] = 1;
    write = !writerBusy;
    writerBusy = true;
  }
  if (write) writeQueued();
}

// Writes queued records until the queue is empty; one worker at a time does it.
void RIFileMT::writeQueued() {
  for (;;) {
    PackedRecord next;
    {
      std::lock_guard<std::mutex> hold(writeMutex);
      if (writeQueue.empty()) {
        writerBusy = false;
        return;
      }
      next = writeQueue.front();
      writeQueue.pop_front();
    }
    // After an error the queue is still drained, only without writing. Otherwise workers waiting
    // for their codec would never wake.
    bool failed = false;
    {
      QUtils::CriticalSectionLock hold(&lock);
      failed = jobError.isError();
    }
    if (!failed) {
      ErrorChain e = writePacked(codecs[size_t(next.codec)], next.id, next.type, region->x0, region->y0, region->width,
                                 region->height, aux1, aux2, next.number);
      if (e.isError()) keepJobError(e);
    }
    {
      // The flag changes under the mutex the waiting worker checks it with, so the wake-up cannot
      // slip in between its check and its sleep.
      std::lock_guard<std::mutex> hold(writeMutex);
      codecQueued[size_t(next.codec)] = 0;
    }
    recordWritten.notify_all();
  }
}

// Compresses n pixels into the codec's memory stream without touching the file, so it needs no
// lock as long as each thread has its own codec.
ErrorChain RIFileMT::packChannel(QUtils::ZCodec* codec, const ChunkedBuffer* pixels, int n) {
  const char* context = "RIFileMT::WTChanMT";
  if (!codec) return makeError(context, -1, "Error writing data into compressed memory stream (%i)", -1);
  ZStream* packer = codec->getZStream();
  packer->open();
  int written = 0;
  int e = pixels->writeToStream(packer, 0, n, &written);
  if (e != 0 || written < n) {
    packer->close();
    return makeError(context, -1, "Error writing data into compressed memory stream (%i)", e != 0 ? e : -1);
  }
  // Closing the packer finishes the compressed stream, so its error counts as much as one from
  // writing.
  if (int c = packer->close())
    return makeError(context, -1, "Error writing data into compressed memory stream (%i)", c);
  return {};
}

ErrorChain RIFileMT::writePacked(QUtils::ZCodec* codec, uint32_t id, int type, int x0, int y0, int width, int height,
                                 int a1, int a2, int index) {
  const char* context = "RIFileMT::WTChanMT";
  MemoryStream* raw = codec->getMemoryStream();
  raw->open();
  const int64_t length = raw->getSize();
  ErrorChain result;
  {
    // One lock spans header and payload, because a record from another thread in between would
    // separate this header from its data. The compressed length is already known, so the header
    // never has to be patched.
    QUtils::CriticalSectionLock hold(&lock);
    ErrorChain h = WriteTagHeader(id, length, uint32_t(type), uint32_t(x0), uint32_t(y0), uint32_t(width),
                                  uint32_t(height), uint32_t(a1), uint32_t(a2), uint32_t(index));
    if (h.isError()) {
      result = makeErrorFrom(h, context, -1, "Error writing tag header.");
    } else {
      int64_t moved = 0;
      // The length passed on is capped at what an int holds; a longer stream then shows up as
      // moved != length and fails.
      int s = codec->saveToStream(stream, std::min<int64_t>(length, 0x7FFFFFFF), moved);
      if (s != 0 || moved != length) result = makeError(context, -1, "Error writing data buffer (%i)", -1);
    }
    lastError = result.getErrorCode();
  }
  raw->close();
  return result;
}

// Writes a single channel for callers running their own threads. threadIndex picks the codec
// directly, so calls running at the same time need different indices. Only the file write is
// serialized; packing runs in parallel.
ErrorChain RIFileMT::WTChanMT(int threadIndex, const ChunkedBuffer* pixels, int index, int type, int x0, int y0,
                              int width, int height, int a1, int a2) {
  const char* context = "RIFileMT::WTChanMT";
  if (!(header[20] & 1)) {
    // Uncompressed data goes straight to the file, so the entire call has to hold the lock.
    QUtils::CriticalSectionLock hold(&lock);
    return WTChan(pixels, index, type, x0, y0, width, height, a1, a2);
  }
  if (!pixels || pixels->isEmpty()) return makeError(context, -1, "No buffer channel.");
  uint32_t id = 0;
  int pixelSize = 0;
  if (!channelRecordOf(type, id, pixelSize)) return makeError(context, -1, "Unknown channel type: Id: %d", type);
  if (!stream) return makeError(context, -1, "No file stream");
  if (threadIndex < 0 || threadIndex >= int(codecs.size()) || !codecs[size_t(threadIndex)])
    return makeError(context, -1, "Error writing data into compressed memory stream (%i)", -1);
  int64_t n = int64_t(std::max(width, 0)) * std::max(height, 0);
  if (n * pixelSize > INT_MAX) return makeError(context, -1, "Channel data too large");
  QUtils::ZCodec* codec = codecs[size_t(threadIndex)];
  ErrorChain packed = packChannel(codec, pixels, int(n));
  if (packed.isError()) return packed;
  return writePacked(codec, id, type, x0, y0, width, height, a1, a2, index);
}

// ---- Reading ----

int RIFileMT::Read(RIFileCallback& callback) {
  if (threadCount == 1 || !jobs) return RIFile::Read(callback);
  readError = ErrorChain();
  if (!stream || !stream->isOpen()) {
    readError = readFailure("RIFileMT::Read", -1, nullptr, -1);
    return -1;
  }
  if (int e = readFileHeader()) {
    stream->seekEnd(0);
    readError = readFailure("RIFileMT::Read", e, nullptr, -1);
    return e;
  }
  // Only compressed channel data is decoded on the workers.
  if (!(header[20] & 1)) return RIFile::Read(callback);
  return readThreaded(callback);
}

// Walks the headers on this thread and gives each accepted channel record to a worker through a
// slot, which holds the record's tag and the place of its payload until the job is done.
int RIFileMT::readThreaded(RIFileCallback& callback) {
  jobs->begin(threadCount, threadCount + 1);
  if (jobs->getActiveWorkers() == 0) {
    jobs->end();
    return RIFile::Read(callback);
  }
  // Slot numbers from the job manager index this vector directly, so the sizes have to match.
  if (int(slots.size()) != jobs->getSlotCount()) {
    freeSlots();
    slots.resize(size_t(jobs->getSlotCount()));
  }
  if (int(pixelBuffers.size()) != threadCount) {
    pixelBuffers.clear();
    pixelBuffers.resize(size_t(threadCount));
    inputBuffers.clear();
    inputBuffers.resize(size_t(threadCount));
  }
  // A plain file lets every worker read its own payload; other streams are read here.
  positional = typeid(*stream) == typeid(PFileStream) ? static_cast<PFileStream*>(stream) : nullptr;
  readCallback = &callback;
  {
    QUtils::CriticalSectionLock hold(&lock);
    firstFailure = ReadFailure();
  }
  pendingWrites.clear();
  // The write is registered before the job is submitted. A later record's job can then always see
  // the earlier writes it may have to wait for.
  auto submit = [&](int slot) {
    {
      std::lock_guard<std::mutex> hold(writeOrderMutex);
      pendingWrites.push_back(pendingOf(slots[size_t(slot)]));
    }
    jobs->submit(nullptr, slot, this);
  };
  // A failing channel job does not stop the walk; a failure of the walk itself ends it. Either way
  // the failure of the earliest record is the read's.
  for (RITagHeader tag;;) {
    // The header's offset identifies the record from here on: it orders overlapping writes and
    // decides which failure is reported.
    const int64_t at = stream->tell();
    int64_t end = 0;
    bool inside = false;
    int next = nextRecord(tag, end, inside);
    if (next == 0) break;
    if (next < 0) {
      failRecord(at, next, next == -4 ? nullptr : &tag);
      break;
    }
    const int64_t payload = int64_t(tag.size) - 40;
    if (!isChannelData(tag.id)) {
      // Other records are handled on this thread only after all running channel jobs end, so the
      // callback gets them in file order relative to the pixels.
      if (jobs->getPending(nullptr) > 0) jobs->waitAll(nullptr);
      int e = readTag(tag, callback);
      if (e == 0 && (!inside || stream->seekSet(end) != 0)) e = -5;
      if (e != 0) {
        failRecord(at, e, &tag);
        break;
      }
      continue;
    }
    int filter = callback.filterTag(tag);
    if (filter == 0) {
      failRecord(at, -9, &tag);
    } else if (filter != 2) {
      if (int e = checkChannelData(tag)) {
        failRecord(at, e, &tag);
        if (!inside) break;
      } else {
        int slot = jobs->acquireSlot();
        ReadSlot& s = slots[size_t(slot)];
        s.tag = tag;
        s.at = at;
        // A negative offset tells decodeSlot that the payload is in the slot's memory; otherwise
        // it is the file position to read from.
        s.offset = -1;
        if (positional) {
          // The walk moves on to the next header at once, while the worker fetches the payload by
          // offset.
          if (stream->seekSet(end) != 0) {
            jobs->releaseSlot(slot);
            failRecord(at, -5, &tag);
            break;
          }
          // A record at 4000 with size 1040 ends at 5040, so its 1000 payload bytes start at 4040.
          s.offset = end - payload;
          submit(slot);
          continue;
        }
        // The slot keeps its buffer for later records, so it only has to grow. An empty payload
        // still asks for one byte.
        if (!growBuffer(s.payload, s.capacity, size_t(std::max<int64_t>(payload, 1))) ||
            readBytes(s.payload, payload) != 0) {
          jobs->releaseSlot(slot);
          failRecord(at, -13, &tag);
          break;
        }
        submit(slot);
        continue;
      }
    }
    if (!inside || stream->seekSet(end) != 0) {
      failRecord(at, -5, &tag);
      break;
    }
  }
  // Workers use the callback, the slots and the file, so all of them must finish before these are
  // let go and the failure is read.
  if (jobs->getPending(nullptr) > 0) jobs->waitAll(nullptr);
  jobs->end();
  readCallback = nullptr;
  positional = nullptr;
  ReadFailure first;
  {
    QUtils::CriticalSectionLock hold(&lock);
    first = firstFailure;
  }
  if (first.code != 0) {
    stream->seekEnd(0);
    readError = failureOf("RIFileMT::Read", first.code, first.hasTag ? &first.tag : nullptr, first.at);
  }
  return first.code;
}

// Keeps the failure with the lowest offset, whatever order the threads report in. If the record at
// 5000 fails first and the one at 900 later, the read answers with the code of the one at 900.
void RIFileMT::failRecord(int64_t at, int code, const RITagHeader* tag) {
  QUtils::CriticalSectionLock hold(&lock);
  if (firstFailure.code != 0 && firstFailure.at <= at) return;
  firstFailure.code = code;
  firstFailure.at = at;
  firstFailure.hasTag = tag != nullptr;
  if (tag) firstFailure.tag = *tag;
}

void RIFileMT::RIFileJobManager::runJob(int threadIndex, int slot, void* data) {
  RIFileMT* file = static_cast<RIFileMT*>(data);
  const ReadSlot& s = file->slots[size_t(slot)];
  const int64_t at = s.at;
  if (int code = file->decodeSlot(slot, threadIndex)) file->failRecord(at, code, &s.tag);
  // Runs after a failure too, since a later overlapping record would otherwise wait forever for
  // this write.
  file->writeDone(at);
}

RIFileMT::PendingWrite RIFileMT::pendingOf(const ReadSlot& s) {
  const RITagHeader& t = s.tag;
  // The offsets are signed and may be negative. In 64 bits the far edge cannot overflow: x0 = -8
  // with width 64 covers -8 up to, but not including, 56.
  const int64_t x0 = int32_t(t.p[1]), y0 = int32_t(t.p[2]);
  return {s.at, int(t.p[7]), x0, y0, x0 + int64_t(t.p[3]), y0 + int64_t(t.p[4])};
}

// Jobs start in submission order, so the earliest record on its way never waits.
void RIFileMT::awaitEarlierWrites(const PendingWrite& w) {
  std::unique_lock<std::mutex> hold(writeOrderMutex);
  // Waits only for earlier records of the same channel whose rectangle overlaps, so the later
  // record wins as in a sequential read. Spans 0 to 64 and 64 to 128 only touch and do not wait.
  writeOrderChanged.wait(hold, [&] {
    for (const PendingWrite& p : pendingWrites)
      if (p.at < w.at && p.index == w.index && p.x0 < w.x1 && w.x0 < p.x1 && p.y0 < w.y1 && w.y0 < p.y1)
        return false;
    return true;
  });
}

void RIFileMT::writeDone(int64_t at) {
  {
    std::lock_guard<std::mutex> hold(writeOrderMutex);
    for (size_t i = 0; i < pendingWrites.size(); ++i)
      if (pendingWrites[i].at == at) {
        // The list needs no order, because waiting jobs compare offsets, so the last entry can
        // fill the gap.
        pendingWrites[i] = pendingWrites.back();
        pendingWrites.pop_back();
        break;
      }
  }
  writeOrderChanged.notify_all();
}

// Fresh memory for every channel costs page faults and clearing by the kernel, so each worker
// inflates into buffers it keeps, also for later reads of this object.
ChunkedBuffer* RIFileMT::workerPixels(int threadIndex, int pixelSize) {
  if (threadIndex < 0 || threadIndex >= int(pixelBuffers.size())) return nullptr;
  auto& own = pixelBuffers[size_t(threadIndex)];
  for (auto& b : own)
    if (b->bytesPerPixel == pixelSize) return b.get();
  // One buffer per pixel size and worker. The unique_ptr keeps earlier buffers at their address
  // when the vector grows.
  own.push_back(std::make_unique<ChunkedBuffer>(pixelSize, kBlockBytes));
  return own.back().get();
}

unsigned char* RIFileMT::workerInput(int threadIndex) {
  if (threadIndex < 0 || threadIndex >= int(inputBuffers.size())) return nullptr;
  auto& own = inputBuffers[size_t(threadIndex)];
  // Allocated on first use. A failed allocation gives null, which decodeSlot turns into -13.
  if (!own) own.reset(new (std::nothrow) unsigned char[kPieceBytes]);
  return own.get();
}

int RIFileMT::decodeSlot(int slot, int threadIndex) {
  ReadSlot& s = slots[size_t(slot)];
  const RITagHeader& tag = s.tag;
  const int pixelSize = channelPixelSize(tag.id);
  const int64_t n = pixelCount(tag.p[3], tag.p[4]);
  const int64_t payload = int64_t(tag.size) - 40;
  // Pixels the payload cannot hold are refused before anything is allocated.
  if (n > INT_MAX || n * pixelSize > (payload + 1) * kInflateRatio) return -15;
  // Stands in when the record has no pixels, so inflation and the callback still get a valid
  // buffer.
  ChunkedBuffer empty(pixelSize, kBlockBytes);
  ChunkedBuffer* kept = n > 0 ? workerPixels(threadIndex, pixelSize) : nullptr;
  ChunkedBuffer& pixels = kept ? *kept : empty;
  if (n > 0 && !pixels.allocate(int(n), pixelSize, kBlockBytes, int(tag.p[3]))) return -15;
  // A kept buffer may hold more elements than this record.
  pixels.pixelCount = int(n);
  if (s.offset < 0) {
    if (int e = inflatePixels(s.payload, payload, pixels, int(n))) return e;
  } else {
    // The payload streams from the file through the worker's own small buffer: no copy of it
    // waits in memory.
    unsigned char* piece = workerInput(threadIndex);
    if (!piece) return -13;
    // Each piece moves these two on. A payload of 2500000 bytes comes as 1048576, 1048576 and
    // 402848, and a count of 0 then marks the end.
    int64_t at = s.offset, left = payload;
    int e = inflatePixels(
        [&](const unsigned char*& bytes, int64_t& count) {
          count = std::min<int64_t>(left, kPieceBytes);
          bytes = piece;
          int got = 0;
          if (positional->readAt(at, piece, int(count), got) != 0 || got != count) return -13;
          at += count;
          left -= count;
          return 0;
        },
        pixels, int(n));
    if (e) return e;
  }
  // Waiting only now lets overlapping records inflate in parallel; just the hand-over is ordered.
  // The callback must not hold on to the buffer, because the worker's next record reuses it.
  awaitEarlierWrites(pendingOf(s));
  return readCallback->writePixels(&pixels, int(n), int(tag.p[7]), int(tag.p[1]), int(tag.p[2]), int(tag.p[3]),
                                   int(tag.p[4]), int(tag.p[5]), int(tag.p[6]))
             ? 0
             : -17;
}
