// .qlmap files: every version from 0x10000 to 0xd0000 is read, 0xd0000 is written.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cachefileio.h"
#include "qutils/bufferedstream.h"
#include "qutils/fileops.h"
#include "qutils/filestream.h"
#include "store/defirradiancemap.h"

namespace QUtils {

namespace {

// Reads and writes the map's binary form. loadFile opens and buffers the file, and loadFromStream
// checks the version and sends the records either to readRecords, which fills the tree's store, or
// to streamRecords, which hands them to a sink and keeps none. Both convert old layouts, reject
// non-finite positions and leave the cause of a failure in loadFault. Saving runs from saveToFile
// to writeToStream, and the functions at the end read only a file's leading fields to judge its
// size or animation blending.
constexpr std::uint32_t kFirstVersion = 0x10000;
constexpr std::uint32_t kLastVersion = 0xd0000;
constexpr std::uint32_t kHeaderVersion = 0xb0000;
constexpr int kHeaderBytes = 160;
// Records are stored as the struct lies in memory, so changing IrradSample changes the file
// format.
constexpr int kRecordBytes = static_cast<int>(sizeof(IrradSample));
constexpr int kReadBuffer = CacheFile::kBufferBytes;
// Streaming keeps its buffers small enough to stay in the cache and costs few fresh pages.
constexpr int kStreamBuffer = 128 * 1024;
using CacheFile::kAccessRead;
using CacheFile::kShareRead;
using CacheFile::readExactly;
using CacheFile::readField;
using CacheFile::writeExactly;
constexpr float kNoBound = 1e18f;

// One header field: its file offset and width, and where it lives in the parameter block.
struct HeaderField {
  // Compared with the header size to see whether a field is covered; reading and writing go one
  // field after another and do not seek to it.
  int offset;
  int width;
  std::size_t member;
};

#define FIELD(o, w, m) {o, w, offsetof(IrradianceMapParams, m)}
// The order is the file's order, without gaps, since the fields are written back to back. The
// first 19 entries, 76 bytes, are also the whole header of the older versions, so a new field
// belongs at the end.
constexpr HeaderField kHeader[] = {
    FIELD(0, 4, colorThreshold),   FIELD(4, 4, normalThreshold),   FIELD(8, 4, distanceThreshold),
    FIELD(12, 4, timeDependence),  FIELD(16, 4, nearestSampleMode), FIELD(20, 4, interpSamples),
    FIELD(24, 4, calcPassInterpSamples), FIELD(28, 4, option28),   FIELD(32, 4, option32),
    FIELD(36, 4, searchMode),      FIELD(40, 4, interpolationType), FIELD(44, 4, option44),
    FIELD(48, 4, option48),        FIELD(52, 4, minRate),           FIELD(56, 4, maxRate),
    FIELD(60, 4, option60),        FIELD(64, 4, debugColorMode),    FIELD(68, 4, renderIds),
    FIELD(72, 4, animationBlending), FIELD(76, 12, exposure),       FIELD(88, 4, cameraFlags),
    FIELD(92, 36, cameraMatrix),   FIELD(128, 24, cameraPosition),  FIELD(152, 4, cameraFov),
    FIELD(156, 4, cameraTarget),
};
#undef FIELD
// The last field ends at 156 + 4 = 160.
static_assert(kHeader[std::size(kHeader) - 1].offset + kHeader[std::size(kHeader) - 1].width == kHeaderBytes);
// Versions before 0xd0000 end their header after animationBlending.
constexpr int kOlderHeaderFields = 19;

// Record size of the versions up to 0xa0000, 0 for every other value.
int oldRecordSize(std::uint32_t version) {
  // Indexed by the upper half of the version less one: 0x50000 gives entry 4, 112 bytes. Callers
  // also use a result other than 0 as the test for a file without a header size.
  static const int sizes[10] = {56, 92, 96, 100, 112, 148, 148, 76, 80, 84};
  if (version < kFirstVersion || version > 0xa0000 || (version & 0xffff) != 0) return 0;
  return sizes[(version >> 16) - 1];
}

bool readsNewRecords(std::uint32_t version) { return version >= kHeaderVersion && version <= kLastVersion && (version & 0xffff) == 0; }

bool readU32(PStream& s, std::uint32_t& v) { return readExactly(s, &v, 4); }

// The cause of a failed read of records: the system's, or the records short of their count.
std::string recordsFault(PStream& s, int result, std::uint32_t count, int size, std::int64_t present) {
  return result != 0 ? CacheFile::systemText("reading failed", result)
                     : CacheFile::recordsShortText(count, size, present, s.tell());
}

// The header fields that headerSize covers, in order, stopping at the first one not read.
void readHeader(PStream& s, std::uint32_t version, std::uint32_t headerSize, IrradianceMapParams& params) {
  const int fields = version < kLastVersion ? kOlderHeaderFields : static_cast<int>(std::size(kHeader));
  auto* base = reinterpret_cast<unsigned char*>(&params);
  for (int i = 0; i < fields; ++i) {
    const HeaderField& f = kHeader[i];
    // A field counts only when it fits as a whole: with a header size of 80, exposure would need
    // 88, so reading stops there and the parameters from it on keep the defaults the caller set.
    if (headerSize < static_cast<std::uint32_t>(f.offset + f.width)) return;
    // As large as the widest field, the camera matrix. Reading here first keeps a field that is
    // cut short from overwriting part of its default.
    unsigned char bytes[36];
    if (!readExactly(s, bytes, f.width)) return;
    std::memcpy(base + f.member, bytes, static_cast<std::size_t>(f.width));
  }
}

// Copied bytewise, because a float inside a packed record need not be aligned.
void floats(const unsigned char* at, float v[3]) { std::memcpy(v, at, 12); }

ColorCode colorAt(const unsigned char* at) {
  float v[3];
  floats(at, v);
  return encodeColor(v[0], v[1], v[2]);
}

DirectionCode directionAt(const unsigned char* at) {
  float v[3];
  floats(at, v);
  return packDirection(v[0], v[1], v[2]);
}

// An old record as a sample; fields the version lacks are 0, neighbourDist 1e18 unless stored.
void convertOldRecord(std::uint32_t version, const unsigned char* r, IrradSample& s) {
  std::memset(&s, 0, sizeof s);
  s.neighbourDist = kNoBound;
  // Relies on these three members lying next to each other at the start of IrradSample.
  std::memcpy(s.position, r, 28);  // position, normal, radiusSq
  const int major = static_cast<int>(version >> 16);
  // Record sizes decide what may be read: version 1 ends at byte 56, so the gradients at 56 to 91
  // exist from version 2, and the flags at 92 from version 3.
  if (major <= 4) {
    s.color = colorAt(r + 28);
    s.packedDir = directionAt(r + 40);
    if (major >= 2)
      for (int c = 0; c < 3; ++c) s.gradient[c] = colorAt(r + 56 + 12 * c);
    if (major >= 3) std::memcpy(&s.flags, r + 92, 4);
  } else if (major <= 7) {
    // From version 5 a second color sits at 40, which moves the direction to 52 and the gradients
    // to 68.
    s.color = colorAt(r + 28);
    s.color2 = colorAt(r + 40);
    s.packedDir = directionAt(r + 52);
    for (int c = 0; c < 3; ++c) s.gradient[c] = colorAt(r + 68 + 12 * c);
    if (major == 5) {
      std::memcpy(&s.flags, r + 104, 4);
    } else {
      // Versions 6 and 7 put the second gradients where version 5 has its flags, so the flags
      // follow at 140 and the distance ends the record at 148.
      for (int c = 0; c < 3; ++c) s.gradient2[c] = colorAt(r + 104 + 12 * c);
      std::memcpy(&s.flags, r + 140, 4);
      std::memcpy(&s.neighbourDist, r + 144, 4);
    }
  } else if (major <= 9) {
    // From version 8 colors and gradients are stored already encoded, four bytes each, so they are
    // copied instead of encoded.
    std::memcpy(&s.color, r + 28, 8);  // color, color2
    std::memcpy(&s.packedDir, r + 36, 4);
    std::memcpy(s.gradient, r + 44, 24);  // gradient, gradient2
    std::memcpy(&s.flags, r + 68, 4);
    std::memcpy(&s.neighbourDist, r + 72, 4);
  } else {
    std::memcpy(&s, r, sizeof s);
    s.renderId = 0;
    s.time = 0.0f;
  }
  // Computed from the full normal for every old version, since none of the layouts above supplies
  // it.
  s.packedNormal = packDirection(s.normal[0], s.normal[1], s.normal[2]);
}

// Hands out up to want contiguous slots at the end of the store (at least one); got says how many.
IrradSample* takeSlots(Sequence<IrradSample>& store, std::uint32_t want, int& got) {
  CriticalSectionLock guard(&store.lock);
  // Takes the first slot the ordinary way, which leaves currentBlock with at least this one
  // element; the room is read only afterwards.
  IrradSample* first = store.newElement();
  auto* block = store.currentBlock;
  const std::uint32_t room = static_cast<std::uint32_t>(block->capacity - block->used);
  // want must be at least 1, or the unsigned subtraction wraps. Asked for 10 when 4 places remain
  // after the first, it hands out 5, and the caller comes back for the rest.
  const int more = static_cast<int>(std::min(want - 1, room));
  block->used += more;
  store.elementCount += more;
  got = 1 + more;
  return first;
}

// Gives back the last n slots of takeSlots.
void returnSlots(Sequence<IrradSample>& store, int n) {
  if (n <= 0) return;
  CriticalSectionLock guard(&store.lock);
  // Right only while the block the slots came from is still the current one, so nothing else may
  // be added between taking and returning.
  store.currentBlock->used -= n;
  store.elementCount -= n;
}

// What a load does to records read as they stand: 0xa0000 lacks the packed normal, render id
// and time; newer ones get the time offset.
void finishRecords(IrradSample* run, int n, bool old, float timeOffset) {
  for (int i = 0; i < n; ++i) {
    if (old) {
      run[i].packedNormal = packDirection(run[i].normal[0], run[i].normal[1], run[i].normal[2]);
      run[i].renderId = 0;
      run[i].time = 0.0f;
    } else {
      run[i].time += timeOffset;
    }
  }
}

// The first of n records whose position has a NaN or an infinite coordinate, else -1.
int firstNonFinite(const IrradSample* run, int n) {
  // Only positions are looked at. A NaN compares false with everything, so a tree split by
  // coordinates could not place it.
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(run[i].position[0]) || !std::isfinite(run[i].position[1]) ||
        !std::isfinite(run[i].position[2]))
      return i;
  return -1;
}

// Holds the tree's write lock for a scope when the tree uses locking. lockFlag must not change
// within that scope, or begin and end would no longer pair up.
class WriteLock {
 public:
  explicit WriteLock(KDTree<IrradSample>& tree) : tree_(tree) {
    if (tree_.lockFlag) tree_.lock.beginWrite(0);
  }
  ~WriteLock() {
    if (tree_.lockFlag) tree_.lock.endWrite(0);
  }

 private:
  KDTree<IrradSample>& tree_;
};

}  // namespace

// Appends count records to the store. On failure the complete records before the fault stay there,
// so a caller that gets an error may find a partly filled map.
int DefIrradianceMap::readRecords(PStream& s, std::uint32_t version, std::uint32_t count, float timeOffset) {
  auto& store = tree.samples;
  const std::uint32_t total = count;
  if (readsNewRecords(version) || version == 0xa0000) {
    // Whole runs of records go straight into the store's blocks.
    const bool old = version == 0xa0000;
    std::int64_t done = 0;
    while (count > 0) {
      // Taken anew for each run, so others can get at the tree between runs.
      WriteLock guard(tree);
      int got = 0;
      IrradSample* run = takeSlots(store, std::min<std::uint32_t>(count, kReadBuffer / kRecordBytes), got);
      int bytes = 0;
      const int result = s.read(run, got * kRecordBytes, bytes);
      // A failed read counts as no records at all, even when it reports some bytes.
      const int whole = result == 0 ? bytes / kRecordBytes : 0;
      // Slots without a complete record go back before anything else looks at them. If 100 were
      // taken and 60 and a half records arrived, 40 are returned.
      returnSlots(store, got - whole);
      finishRecords(run, whole, old, timeOffset);
      if (const int bad = firstNonFinite(run, whole); bad >= 0) {
        // The records before it stay, as after a short read.
        returnSlots(store, whole - bad);
        // Counted from 0 over the whole file, not within the run.
        nonFiniteRecord = done + bad;
        loadFault = CacheFile::nonFiniteText(nonFiniteRecord);
        return kIrradReadError;
      }
      if (whole < got) {
        loadFault = recordsFault(s, result, total, kRecordBytes, done * kRecordBytes + bytes);
        return kIrradReadError;
      }
      count -= static_cast<std::uint32_t>(got);
      done += got;
    }
    return kIrradOk;
  }
  const int size = oldRecordSize(version);
  // Not a division by zero: loadFromStream comes here only for versions with a known layout. For
  // 100-byte records a run is 1048576 / 100 = 10485 records.
  const int perRun = kReadBuffer / size;
  std::int64_t read = 0;
  // Limited to one run, so a huge count in a damaged file cannot ask for more than the buffer
  // size.
  std::vector<unsigned char> buffer(static_cast<std::size_t>(std::min<std::uint32_t>(count, perRun)) * size);
  while (count > 0) {
    const int want = static_cast<int>(std::min<std::uint32_t>(count, perRun));
    int bytes = 0;
    const int result = s.read(buffer.data(), want * size, bytes);
    const int whole = result == 0 ? bytes / size : 0;
    // Locked only after the read, so others need not wait for the file while old records come in.
    WriteLock guard(tree);
    // The converted records may cross the end of a store block, so slots are taken in pieces until
    // all have a place.
    for (int done = 0; done < whole;) {
      int got = 0;
      IrradSample* run = takeSlots(store, static_cast<std::uint32_t>(whole - done), got);
      for (int i = 0; i < got; ++i) convertOldRecord(version, buffer.data() + std::size_t(done + i) * size, run[i]);
      if (const int bad = firstNonFinite(run, got); bad >= 0) {
        // Drops the bad record and those after it in this piece; earlier pieces stay.
        returnSlots(store, got - bad);
        nonFiniteRecord = read + done + bad;
        loadFault = CacheFile::nonFiniteText(nonFiniteRecord);
        return kIrradReadError;
      }
      done += got;
    }
    if (whole < want) {
      loadFault = recordsFault(s, result, total, size, read * size + bytes);
      return kIrradReadError;
    }
    count -= static_cast<std::uint32_t>(want);
    read += want;
  }
  return kIrradOk;
}

int DefIrradianceMap::streamRecords(PStream& s, std::uint32_t version, std::uint32_t count, float timeOffset,
                                    EnumIrradianceSamplesCallback& sink) {
  const bool asStored = readsNewRecords(version) || version == 0xa0000;
  const int size = asStored ? kRecordBytes : oldRecordSize(version);
  const int perRun = kStreamBuffer / size;
  const std::size_t most = std::min<std::uint32_t>(count, perRun);
  const std::uint32_t total = count;
  std::int64_t read = 0;
  // One array is reused for every run, so a sample's address is good only during the sink's call.
  std::vector<IrradSample> run(most);
  std::vector<unsigned char> buffer(asStored ? 0 : most * size);
  // Cleared when the sink returns 0. Reading goes on to the last record all the same, so a cut
  // file or a bad position further on is still reported.
  bool handing = true;
  while (count > 0) {
    const int want = static_cast<int>(std::min<std::uint32_t>(count, perRun));
    void* into = asStored ? static_cast<void*>(run.data()) : buffer.data();
    int bytes = 0;
    const int result = s.read(into, want * size, bytes);
    const int whole = result == 0 ? bytes / size : 0;
    if (asStored)
      finishRecords(run.data(), whole, version == 0xa0000, timeOffset);
    else
      for (int i = 0; i < whole; ++i) convertOldRecord(version, buffer.data() + std::size_t(i) * size, run[i]);
    // Checked before handing over, so the sink sees no sample of a run that has a bad position,
    // even those before it.
    if (const int bad = firstNonFinite(run.data(), whole); bad >= 0) {
      nonFiniteRecord = read + bad;
      loadFault = CacheFile::nonFiniteText(nonFiniteRecord);
      return kIrradReadError;
    }
    // On a short read the complete records are still handed over before the error is returned.
    for (int i = 0; handing && i < whole; ++i) handing = sink.enumSample(&run[i]) != 0;
    if (whole < want) {
      loadFault = recordsFault(s, result, total, size, read * size + bytes);
      return kIrradReadError;
    }
    count -= static_cast<std::uint32_t>(want);
    read += want;
  }
  return kIrradOk;
}

int DefIrradianceMap::loadFromStream(PStream& s, int buildTrees, float timeOffset,
                                     EnumIrradianceSamplesCallback* sink) {
  initIrradianceMapParams(fileParams);
  nonFiniteRecord = -1;
  loadFault.clear();
  std::uint32_t version = 0;
  if (!readField(s, &version, 4, "the version", loadFault)) return kIrradReadError;
  if (version < kFirstVersion || version > kLastVersion) {
    char text[64];
    std::snprintf(text, sizeof text, "version 0x%X is not an irradiance map version", version);
    loadFault = text;
    return kIrradFormatError;
  }
  // Comes after the version check, so a stream that is no map leaves the present samples alone; a
  // failure later on does not.
  clear();
  std::uint32_t count = 0;
  if (!readField(s, &count, 4, "the count", loadFault)) return kIrradReadError;
  if (oldRecordSize(version)) {
    // The offset is 0 because these versions store no time to shift.
    if (int r = sink ? streamRecords(s, version, count, 0.0f, *sink) : readRecords(s, version, count, 0.0f)) return r;
  } else {
    std::uint32_t headerSize = 0;
    if (!readField(s, &headerSize, 4, "the header size", loadFault)) return kIrradReadError;
    readHeader(s, version, headerSize, fileParams);
    // 64 bits: the records of a header size near 2^32 lie beyond any file, not at a wrapped offset.
    const std::int64_t recordsAt = 12 + static_cast<std::int64_t>(headerSize);
    // Sets the position by the stated size, whatever readHeader consumed: a size of 160 puts the
    // records at 172, and extra bytes in a longer header are skipped.
    const bool placed = s.seekSet(recordsAt) == 0;
    // A version between the known ones, such as 0xb8000, has no known record layout; its header is
    // read and the load ends with no samples.
    if (readsNewRecords(version) && count > 0) {
      const std::int64_t size = s.getSize();
      // Seeking past the end of a file can succeed, so the size is compared as well. A negative
      // size means unknown, and then only the seek decides.
      if (!placed || (size >= 0 && recordsAt > size)) {
        char text[80];
        std::snprintf(text, sizeof text, "header size %u is larger than the file holds", headerSize);
        loadFault = text;
        return kIrradReadError;
      }
      if (int r = sink ? streamRecords(s, version, count, timeOffset, *sink) : readRecords(s, version, count, timeOffset))
        return r;
    }
    // Of the file's parameters only this one reaches the working header, because build() and
    // renderIdBox depend on it; the others stay in fileParams.
    header.renderIds = fileParams.renderIds;
  }
  // Set only when all has been read; after a failure it is still the 0 that clear() left.
  fileVersion = static_cast<int>(version);
  fileParams.deriveSpacing();
  // This flag value lets build() go on to the radii of search modes 2 and 3.
  if (buildTrees) build(0x7fff);
  return kIrradOk;
}

int DefIrradianceMap::loadFromFile(const char* fileName, int buildTrees, float timeOffset) {
  return loadFile(fileName, buildTrees, timeOffset, nullptr);
}

int DefIrradianceMap::streamFromFile(const char* fileName, float timeOffset, EnumIrradianceSamplesCallback* callback) {
  // Stands in for a missing callback: a null sink would make loadFile store the samples, while
  // this one has the file read through and checked without keeping any.
  struct Nothing final : EnumIrradianceSamplesCallback {
    int enumSample(IrradSample*) override { return 0; }
  } nothing;
  return loadFile(fileName, 0, timeOffset, callback ? callback : &nothing);
}

int DefIrradianceMap::loadFile(const char* fileName, int buildTrees, float timeOffset,
                               EnumIrradianceSamplesCallback* sink) {
  nonFiniteRecord = -1;
  if (!fileName || !*fileName) {
    loadFault = "no file name";
    return kIrradNoName;
  }
  PFileStream file;
  // A directory is given its own error code first, as opening one may succeed on some systems.
  const int opened = isDirectory(fileName) ? EISDIR : file.openFile(fileName, kAccessRead, kShareRead, 0);
  if (opened != 0) {
    loadFault = CacheFile::systemText(nullptr, opened);
    return kIrradOpenError;
  }
  int result;
  {
    // The inner scope ends the buffered stream before the file under it is closed.
    PBufferedStream in(0, &file, sink ? kStreamBuffer : kReadBuffer);
    result = loadFromStream(in, buildTrees, timeOffset, sink);
  }
  if (const int closed = file.close(); closed != 0) {
    // A fault found while reading is kept, as it tells more than the failed close.
    if (result == 0) loadFault = CacheFile::systemText("closing it failed", closed);
    result = kIrradReadError;
  }
  return result;
}

int writeIrradianceMapHeader(PStream& s, const IrradianceMapParams& params, int& byteCount) {
  const auto* base = reinterpret_cast<const unsigned char*>(&params);
  for (const HeaderField& f : kHeader) {
    if (!writeExactly(s, base + f.member, f.width)) return -1;
    // Added to what the caller passes, so the count has to start at 0.
    byteCount += f.width;
  }
  return 0;
}

int DefIrradianceMap::writeToStream(PStream& s, SaveCb* filter, std::int64_t& bytesWritten) {
  bytesWritten = 0;
  const std::uint32_t version = kLastVersion;
  // Written before the records, so the filter's count must equal the number of samples its keep
  // accepts, or the file will not match its own layout.
  const std::int32_t count = filter ? filter->count() : tree.count();
  const std::uint32_t placeholder = 0;
  if (!writeExactly(s, &version, 4) || !writeExactly(s, &count, 4) || !writeExactly(s, &placeholder, 4))
    return kIrradWriteError;
  int headerSize = 0;
  if (writeIrradianceMapHeader(s, header, headerSize) != 0) return kIrradWriteError;
  // The size is known only after the fields are written. It goes into the placeholder at byte 8,
  // behind version and count, and the position then returns to 12 + 160 = 172.
  if (s.seekSet(8) != 0 || !writeExactly(s, &headerSize, 4) || s.seekSet(12 + headerSize) != 0)
    return kIrradWriteError;
  bytesWritten = 12 + headerSize;
  for (auto* block = tree.samples.firstBlock; block; block = block->next) {
    if (!filter) {
      // Without a filter a block goes out in one write, since its elements lie together in file
      // form.
      if (block->used > 0 && !writeExactly(s, block->elements, block->used * kRecordBytes)) return kIrradWriteError;
      bytesWritten += std::int64_t(block->used) * kRecordBytes;
      continue;
    }
    for (int i = 0; i < block->used; ++i) {
      if (!filter->keep(&block->elements[i])) continue;
      if (!writeExactly(s, &block->elements[i], kRecordBytes)) return kIrradWriteError;
      bytesWritten += kRecordBytes;
    }
  }
  return kIrradOk;
}

int DefIrradianceMap::saveToFile(const char* fileName, SaveCb* filter) {
  saveError = 0;
  if (!fileName || !*fileName) return kIrradNoName;
  if (isDirectory(fileName)) {
    saveError = EISDIR;
    return kIrradOpenError;
  }
  return CacheFile::saveReplacing(
      fileName, [&](PStream& out, std::int64_t& written) { return writeToStream(out, filter, written); }, &saveError);
}

int irradianceMapVersionSupportsIncremental(std::uint32_t version) { return version > 0xcffff ? 1 : 0; }

int irradianceMapFileAnimationBlending(const char* fileName) {
  if (!fileName || !*fileName || isDirectory(fileName)) return 0;
  PFileStream file;
  if (file.openFile(fileName, kAccessRead, kShareRead, 0) != 0) return 0;
  PBufferedStream in(0, &file, kReadBuffer);
  std::uint32_t version = 0, count = 0, headerSize = 0;
  // Only these two versions are looked into; others, like any failure here, give 0.
  if (!readU32(in, version) || (version != 0xd0000 && version != 0xb0000)) return 0;
  if (!readU32(in, count) || !readU32(in, headerSize)) return 0;
  IrradianceMapParams params;
  // Defaults come first, so a header that ends before the field yields the default value.
  initIrradianceMapParams(params);
  readHeader(in, version, headerSize, params);
  return params.animationBlending;
}

bool irradianceMapLayoutSize(std::uint32_t version, std::uint32_t count, std::uint32_t headerSize,
                             std::int64_t& size) {
  if (const int r = oldRecordSize(version)) {
    // Old files have only version and count before the records: ten records of version 0x50000
    // make 8 + 10 * 112 = 1128 bytes. The product is formed in 64 bits, as a 32-bit count would
    // overflow it.
    size = 8 + std::int64_t(count) * r;
    return true;
  }
  if (!readsNewRecords(version)) return false;
  size = 12 + std::int64_t(headerSize) + std::int64_t(count) * kRecordBytes;
  return true;
}

IrradianceMapFit irradianceMapFileFit(const char* fileName) {
  if (!fileName || !*fileName || isDirectory(fileName)) return IrradianceMapFit::kUnread;
  PFileStream file;
  if (file.openFile(fileName, kAccessRead, kShareRead, 0) != 0) return IrradianceMapFit::kUnread;
  std::uint32_t version = 0, count = 0, headerSize = 0;
  if (!readU32(file, version)) return IrradianceMapFit::kUnread;
  if (version < kFirstVersion || version > kLastVersion) return IrradianceMapFit::kUnread;
  if (!readU32(file, count)) return IrradianceMapFit::kUnread;
  if (!oldRecordSize(version) && !readU32(file, headerSize)) return IrradianceMapFit::kUnread;
  std::int64_t whole = 0, lessOne = 0;
  // Without a known layout there is no size to compare, so the file passes as whole.
  if (!irradianceMapLayoutSize(version, count, headerSize, whole)) return IrradianceMapFit::kWhole;
  const std::int64_t size = file.getSize();
  if (size == whole) return IrradianceMapFit::kWhole;
  // For the ten records of 112 bytes above, 1016 to 1127 bytes mean that only the last is short or
  // absent; less than that, or more than 1128, is kOther.
  if (count > 0 && irradianceMapLayoutSize(version, count - 1, headerSize, lessOne) && size >= lessOne &&
      size < whole)
    return IrradianceMapFit::kLastRecordShort;
  return IrradianceMapFit::kOther;
}

bool irradianceMapFileSizeMatches(const char* fileName) {
  return irradianceMapFileFit(fileName) == IrradianceMapFit::kWhole;
}

}  // namespace QUtils
