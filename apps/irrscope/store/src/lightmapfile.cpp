// .qllmap files: every version from 0x10000 to 0xa0000 is read, 0xa0000 is written.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cachefileio.h"
#include "qutils/bufferedstream.h"
#include "qutils/fileops.h"
#include "qutils/filestream.h"
#include "store/lightmap.h"

namespace QUtils {

namespace {

using CacheFile::readField;
using CacheFile::writeExactly;

// Results of load, save and the functions below them. An unknown version gives kFormatError;
// damage met after the version gives kReadError, with the reason in loadFault.
constexpr int kOk = 0;
constexpr int kNoName = -1;
constexpr int kOpenError = -2;
constexpr int kFormatError = -3;
constexpr int kReadError = -4;
constexpr int kWriteError = -5;

constexpr std::uint32_t kNewest = 0xa0000;
constexpr std::uint32_t kTableTag = 0x30000;
// 44 + 40 + 8 bytes, the three pieces that readRecord and writeSample copy. Channel colours follow
// the record separately.
constexpr int kRecordBytes = 92;
// Must not be less than the largest size in kOldLayouts, since readRecords reads each record into
// a stack buffer of this length.
constexpr int kOldRecordMax = 120;
// The largest single allocation for a stream that cannot tell its size.
constexpr std::int64_t kBlindAllocation = std::int64_t(256) << 20;

// Where an old record keeps each field; -1: a copy (aux*, direction) or 0 (the rest).
struct OldLayout {
  int size;
  int colour, count, auxColour, auxCount, direction, groupId, colour2, direction2;
};
// Indexed by (version >> 16) - 1, so 0x10000 takes the first row and 0x90000 the last. Bytes that
// no column points at are skipped, such as 24 to 27 of the 44-byte record.
constexpr OldLayout kOldLayouts[9] = {
    {44, 28, 40, -1, -1, -1, -1, -1, -1},  {60, 28, 40, -1, -1, -1, -1, -1, -1},
    {72, 28, 40, 44, 56, 60, -1, -1, -1},  {80, 28, 40, 44, 56, 60, -1, -1, -1},
    {120, 56, 68, 72, 84, 88, 112, -1, -1}, {120, 56, 68, 72, 84, 88, 112, -1, -1},
    {120, 56, 68, 72, 84, 88, 112, -1, -1}, {100, 28, 40, 44, 56, 60, 72, 76, 88},
    {100, 28, 40, 44, 56, 60, 72, 76, 88},
};

// Every record begins with its position; a NaN or an infinite coordinate marks a damaged file.
bool finitePosition(const void* record) {
  float p[3];
  std::memcpy(p, record, sizeof p);
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

bool knownVersion(std::uint32_t v) { return v >= 0x10000 && v <= kNewest && (v & 0xffff) == 0; }

// Bytes left before end (the stream's size, -1 when unknown), -1 when unknown.
std::int64_t leftBefore(PStream& s, std::int64_t end) {
  // An unknown end is passed on without asking for the position; a position beyond the end counts
  // as 0 bytes left.
  const std::int64_t at = end < 0 ? -1 : s.tell();
  return at < 0 ? -1 : std::max<std::int64_t>(0, end - at);
}

// Whether one allocation of bytes, read from the stream, is sound.
bool allocationWithin(std::int64_t left, std::int64_t bytes) { return bytes <= (left < 0 ? kBlindAllocation : left); }
bool allocationWithin(PStream& s, std::int64_t bytes) { return allocationWithin(CacheFile::bytesLeft(s), bytes); }

void fromOldRecord(const OldLayout& l, const unsigned char* r, LightMapSample& s) {
  // Zeroing first settles what an old record may lack: groupId, colour2 and direction2 stay 0, and
  // so does channelMask, which tells writeSample that no channel colours exist.
  std::memset(&s, 0, sizeof s);
  std::memcpy(s.position, r, 24);  // position, normal
  // No size is taken from an old record; each sample starts with this large value.
  s.size = 1e18f;
  std::memcpy(s.colour, r + l.colour, 12);
  std::memcpy(&s.count, r + l.count, 4);
  if (l.auxColour >= 0) {
    std::memcpy(s.auxColour, r + l.auxColour, 12);
    std::memcpy(&s.auxCount, r + l.auxCount, 4);
    std::memcpy(s.direction, r + l.direction, 12);
  } else {
    std::memcpy(s.auxColour, s.colour, 12);
    s.auxCount = s.count;
    std::memcpy(s.direction, s.normal, 12);
  }
  if (l.groupId >= 0) std::memcpy(&s.groupId, r + l.groupId, 4);
  if (l.colour2 >= 0) {
    std::memcpy(s.colour2, r + l.colour2, 12);
    std::memcpy(s.direction2, r + l.direction2, 12);
  }
}

// Reads or writes words in pieces a single request can carry.
template <class Op>
bool inPieces(float* words, std::int64_t count, Op op) {
  // The piece is counted in words but op receives bytes. With a piece of 4 words, 10 words would
  // go as 16, 16 and 8 bytes. A count of 0 calls nothing and succeeds.
  constexpr std::int64_t kPiece = CacheFile::kBufferBytes / 4;
  for (std::int64_t at = 0; at < count; at += kPiece)
    if (!op(words + at, static_cast<int>(std::min(kPiece, count - at) * 4))) return false;
  return true;
}

}  // namespace

// ---- reading ----

namespace {

// Reads that met the end of the file: before their first byte, or after it.
constexpr int kEnd = INT32_MIN;
// One int can thus carry a stream error code or either of these marks, which recordFault tells
// apart.
constexpr int kShort = INT32_MIN + 1;

// 0, the stream's error code, kEnd or kShort.
int readAll(PStream& s, void* to, int n) {
  int got = 0;
  const int r = s.read(to, n, got);
  return r != 0 ? r : got == n ? 0 : got == 0 ? kEnd : kShort;
}

// The format must hold exactly one conversion for a long long, such as %lld or %llX. Text beyond
// 95 characters is cut.
std::string numberText(const char* format, long long value) {
  char text[96];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

int LightMap::load(const char* fileName) {
  // Reset before the name is checked, so that a load failing early does not leave the previous
  // load's results behind.
  nonFiniteRecord = -1;
  readWholeFile = false;
  if (!fileName) {
    loadFault = "no file name";
    return kNoName;
  }
  PFileStream file;
  const int opened = !*fileName             ? ENOENT
                     : isDirectory(fileName) ? EISDIR
                                             : file.openFile(fileName, CacheFile::kAccessRead, CacheFile::kShareRead, 0);
  if (opened != 0) {
    loadFault = CacheFile::systemText(nullptr, opened);
    return kOpenError;
  }
  int result;
  {
    // The inner block destroys the buffered stream before the file beneath it is closed.
    PBufferedStream in(0, &file, CacheFile::kBufferBytes);
    result = readFile(in);
  }
  file.close();
  return result;
}

// Checks a file by reading it to the end without adding its samples. The map is still affected:
// readFile drops the sampling tables and may load new ones, and a 0xa0000 file empties the map.
int LightMap::readThrough(const char* fileName) {
  keepSamples = false;
  const int result = load(fileName);
  keepSamples = true;
  return result;
}

int LightMap::recordFault(PStream& s, int code, std::int32_t i, std::int32_t n) {
  if (code != kShort && code != kEnd) {
    loadFault = CacheFile::systemText("reading failed", code);
    return kReadError;
  }
  // Where the file ends: in the last record, which is cut, or before it, short of the count.
  const std::int64_t size = readEnd != kUnknownEnd ? readEnd : s.getSize();
  const std::int64_t end = size >= 0 ? size : s.tell();
  // With a count of 10, a file ending inside record 9 has a cut last record. One that ends inside
  // record 6, or exactly before record 9, has too large a count.
  if (i == n - 1 && code == kShort)
    loadFault = CacheFile::cutText(numberText("record %lld", i).c_str(), end);
  else
    loadFault = numberText("count %lld is larger than the file holds", n);
  return kReadError;
}

int LightMap::readCount(PStream& s, std::int32_t& n) {
  if (!readField(s, &n, 4, "the count", loadFault)) return kReadError;
  if (n >= 0) return kOk;
  loadFault = numberText("count %lld is negative", n);
  return kReadError;
}

int LightMap::readRecords(PStream& s, std::uint32_t version) {
  // The caller must have ruled out unknown versions and kNewest, as the index is not checked here.
  const OldLayout& layout = kOldLayouts[(version >> 16) - 1];
  std::int32_t n = 0;
  if (readCount(s, n) != kOk) return kReadError;
  // Compared in 64 bits, since a 32-bit product of count and record size could overflow. Failing
  // here adds no sample at all; a stream of unknown size skips the test and fails at the record
  // where it ends.
  if (const std::int64_t left = CacheFile::bytesLeft(s); left >= 0 && std::int64_t(n) * layout.size > left) {
    loadFault = CacheFile::recordsShortText(n, layout.size, left, s.tell() + left);
    return kReadError;
  }
  unsigned char record[kOldRecordMax];
  LightMapSample sample;
  for (std::int32_t i = 0; i < n; ++i) {
    if (const int code = readAll(s, record, layout.size)) return recordFault(s, code, i, n);
    if (!finitePosition(record)) {
      nonFiniteRecord = i;
      loadFault = CacheFile::nonFiniteText(i);
      return kReadError;
    }
    // Reading through still applies the length and position checks above to each record.
    if (!keepSamples) continue;
    fromOldRecord(layout, record, sample);
    addSample(0, sample);
  }
  return kOk;
}

// Folds the stream's error codes, kEnd and kShort into kReadError; readFile calls readRecord
// itself because recordFault needs the difference.
int LightMap::readSample(PStream& s, LightMapSample& sample) { return readRecord(s, sample) == 0 ? kOk : kReadError; }

int LightMap::readRecord(PStream& s, LightMapSample& sample) {
  unsigned char r[kRecordBytes];
  if (const int code = readAll(s, r, kRecordBytes)) return code;
  // The three copies rely on the field order of LightMapSample. auxColour and auxCount are not in
  // the record, so they are filled from colour and count.
  std::memcpy(&sample, r, 44);                 // position, normal, size, colour, count
  std::memcpy(sample.direction, r + 44, 40);   // direction, groupId, colour2, direction2
  std::memcpy(&sample.channelMask, r + 84, 8);
  std::memcpy(sample.auxColour, sample.colour, 12);
  sample.auxCount = sample.count;
  sample.channelColours = nullptr;
  sample.spare1 = sample.spare2 = 0;
  // Colours follow only when the mask is set and the file has channels. Clearing the mask
  // otherwise keeps the rule that a kept sample with a mask also has colours.
  if (sample.channelMask == 0 || channelCount <= 0) {
    sample.channelMask = 0;
    return 0;
  }
  // Fits an int because readFile refuses channel counts whose 12 bytes each would pass INT32_MAX.
  const int bytes = channelCount * 12;
  // The size is asked once per load: it costs a system call on a file.
  const std::int64_t end = readEnd != kUnknownEnd ? readEnd : s.getSize();
  // The record has begun: the colours missing cut it.
  if (!allocationWithin(leftBefore(s, end), bytes)) return kShort;
  if (!keepSamples) {
    // Read through a piece at a time.
    float scratch[4096];
    // The buffer holds 16384 bytes, so 40000 bytes of colours are read as 16384, 16384 and 7232.
    // An end before the first byte still means kShort, as the record itself was already read.
    for (int at = 0; at < bytes; at += static_cast<int>(sizeof scratch))
      if (const int code = readAll(s, scratch, std::min<int>(bytes - at, sizeof scratch)))
        return code == kEnd ? kShort : code;
    return 0;
  }
  // The pool owns the array, so a failed read leaves it there until the pool is reset or freed.
  auto* colours = reinterpret_cast<float*>(channelPool.alloc(std::size_t(bytes)));
  if (const int code = readAll(s, colours, bytes)) return code == kEnd ? kShort : code;
  sample.channelColours = colours;
  return 0;
}

int LightMap::readFile(PStream& s) {
  nonFiniteRecord = -1;
  readWholeFile = false;
  loadFault.clear();
  // The old tables go before anything is read, so even a load that fails at the version leaves
  // none.
  destroyHashTables();
  std::uint32_t version = 0;
  if (!readField(s, &version, 4, "the version", loadFault)) return kReadError;
  if (!knownVersion(version)) {
    loadFault = numberText("version 0x%llX is not a light cache version", version);
    return kFormatError;
  }
  // The tables of the versions that have them; then nothing may follow (a file may also end
  // right after its records).
  auto tail = [&] {
    const int r = version >= 0x90000 ? readHashTables(s) : kOk;
    // Bytes left after the tables do not fail the load; they only leave readWholeFile false. So
    // does a stream that cannot tell how much is left.
    readWholeFile = r == kOk && CacheFile::bytesLeft(s) == 0;
    return r;
  };
  if (version < kNewest) {
    // Unlike the 0xa0000 path, this one does not empty the map first, so the samples join those
    // already present. Samples added before a failure stay, and the tree is not rebuilt.
    if (int r = readRecords(s, version)) return r;
    if (keepSamples) rebuildTree(0, 0, 1);
    return tail();
  }
  empty();
  std::int32_t n = 0, c = 0;
  if (readCount(s, n) != kOk || !readField(s, &c, 4, "the channel count", loadFault)) return kReadError;
  // The limit is 178956970 channels, the most whose byte count still fits an int.
  if (c < 0 || std::int64_t(c) * 12 > INT32_MAX) {
    loadFault = numberText(c < 0 ? "channel count %lld is negative" : "channel count %lld is too large", c);
    return kReadError;
  }
  // Every record but the last must lie in the file for its end to be worth finding; a count
  // beyond that fails before anything is appended.
  if (const std::int64_t left = CacheFile::bytesLeft(s); left >= 0 && (std::int64_t(n) - 1) * kRecordBytes > left) {
    loadFault = numberText("count %lld is larger than the file holds", n);
    return kReadError;
  }
  // Set before the first record, because readRecord uses it to tell whether colours follow and how
  // many.
  channelCount = c;
  // Valid for this loop alone: each way out sets it back to kUnknownEnd, so that a later
  // readSample on another stream does not use a stale end.
  readEnd = s.getSize();
  LightMapSample sample;
  for (std::int32_t i = 0; i < n; ++i) {
    if (const int code = readRecord(s, sample)) {
      // Must come before readEnd is reset, since the message takes the file's end from it.
      recordFault(s, code, i, n);
      readEnd = kUnknownEnd;
      return kReadError;
    }
    if (!finitePosition(sample.position)) {
      readEnd = kUnknownEnd;
      nonFiniteRecord = i;
      loadFault = CacheFile::nonFiniteText(i);
      return kReadError;
    }
    if (keepSamples) addSample(0, sample);
  }
  readEnd = kUnknownEnd;
  if (keepSamples) rebuildTree(0, 0, 1);
  return tail();
}

int LightMap::readHashTables(PStream& s) {
  std::uint32_t flag = 0;
  int got = 0;
  // Read directly rather than through readField, because getting no bytes at all is a valid end
  // here and not an error.
  if (const int code = s.read(&flag, 4, got); code != 0) {
    loadFault = CacheFile::systemText("reading failed", code);
    return kReadError;
  }
  if (got == 0) return kOk;  // the file ends after its records: no tables
  if (got != 4) {
    loadFault = CacheFile::cutText("the table flag", s.tell());
    return kReadError;
  }
  if (flag == 0) return kOk;
  std::uint32_t tag = 0;
  if (!readField(s, &tag, 4, "the table tag", loadFault)) return kReadError;
  if (tag != kTableTag) {
    loadFault = numberText("the table tag is 0x%llX, not 0x30000", tag);
    return kReadError;
  }
  LightMapHashTables* t = newHashTables();
  for (int i = 0; i < t->tableCount; ++i)
    if (t->tables[i].count > 0) std::memset(t->tables[i].data, 0, sizeof(float) * std::size_t(t->tables[i].count));
  // Stays 0 until the words are in place. From here on a failure goes through fail, which destroys
  // the tables, so no half-read set remains.
  t->finalised = 0;
  auto fail = [this](std::string why) {
    destroyHashTables();
    // An empty reason keeps the text that readField has already put in loadFault.
    if (!why.empty()) loadFault = std::move(why);
    return kReadError;
  };
  unsigned char header[LightMapHashTables::kHeaderBytes];
  if (!readField(s, header, sizeof header, "the table header", loadFault)) return fail({});
  std::int32_t rows, columns, size;
  std::memcpy(&rows, header, 4);
  std::memcpy(&columns, header + 4, 4);
  std::memcpy(&size, header + 8, 4);
  char shape[112];
  std::snprintf(shape, sizeof shape, "tables of %d rows, %d columns and %d words", rows, columns, size);
  if (rows < 0 || columns < 0 || size < 0) return fail(std::string("the table header gives ") + shape);
  // For 2 rows, 3 columns and 5 words this gives 6 tables, 30 words and 120 bytes. Taking at least
  // one word per table below keeps the number of tables bounded by the stream even when size is 0.
  const std::int64_t tables = std::int64_t(rows) * columns;
  std::int64_t bytes = 0;
  if (tables > INT32_MAX || __builtin_mul_overflow(tables, std::int64_t(std::max(size, 1)) * 4, &bytes) ||
      !allocationWithin(s, bytes))
    return fail(std::string(shape) + " are larger than the file holds");
  const std::int64_t words = tables * size;
  // All words are read into the buffer before makeTables runs, so the tables are built only from
  // complete data. Table i starts at word i * size, which is word 20 for table 4 of 5 words.
  std::vector<float> buffer(static_cast<std::size_t>(words));
  if (!inPieces(buffer.data(), words, [&](float* at, int n) { return readField(s, at, n, "the table words", loadFault); }))
    return fail({});
  t->makeTables(static_cast<int>(tables), size);
  std::memcpy(t->header, header, sizeof header);
  for (int i = 0; i < t->tableCount && size > 0; ++i)
    std::memcpy(t->tables[i].data, buffer.data() + std::size_t(i) * std::size_t(size), std::size_t(size) * 4);
  // write finalises before it writes, so words from a file count as finished sums; leaving this at
  // 0 would make the next save sum them again.
  t->finalised = 1;
  return kOk;
}

// ---- writing ----

int LightMap::save(const char* fileName, SaveCb* filter) {
  saveError = 0;
  // A missing or empty name is not an error: nothing is written and the result is kOk.
  if (!fileName || !*fileName) return kOk;
  if (isDirectory(fileName)) {
    saveError = EISDIR;
    return kOpenError;
  }
  return CacheFile::saveReplacing(
      fileName,
      [&](PStream& out, std::int64_t& written) {
        // The position is reported whether or not writeFile succeeded; its result decides the
        // outcome separately.
        const int r = writeFile(out, filter);
        written = out.tell();
        return r;
      },
      &saveError);
}

// The mirror of readRecord, and the two must change together. A sample with a mask must have
// channelCount * 3 floats in channelColours.
int LightMap::writeSample(PStream& s, const LightMapSample& sample) {
  unsigned char r[kRecordBytes];
  std::memcpy(r, &sample, 44);
  std::memcpy(r + 44, sample.direction, 40);
  std::memcpy(r + 84, &sample.channelMask, 8);
  if (!writeExactly(s, r, kRecordBytes)) return kWriteError;
  if (sample.channelMask != 0 && channelCount > 0 && !writeExactly(s, sample.channelColours, channelCount * 12))
    return kWriteError;
  return kOk;
}

int LightMap::writeFile(PStream& s, SaveCb* filter) {
  const std::uint32_t version = kNewest;
  // The count is written before the samples, so filter->count() must equal the number of samples
  // that keep accepts below; otherwise a reader would look for the table flag in the wrong place.
  const std::int32_t n = filter ? filter->count() : tree.count();
  if (!writeExactly(s, &version, 4) || !writeExactly(s, &n, 4) || !writeExactly(s, &channelCount, 4))
    return kWriteError;
  for (auto* block = tree.samples.firstBlock; block; block = block->next)
    for (int i = 0; i < block->used; ++i) {
      LightMapSample& sample = block->elements[i];
      if (filter && !filter->keep(&sample)) continue;
      if (writeSample(s, sample) != kOk) return kWriteError;
    }
  // An empty set of tables is written as flag 0, and the file ends there.
  const std::uint32_t flag = hashTables && hashTables->tableCount > 0 ? 1 : 0;
  if (!writeExactly(s, &flag, 4)) return kWriteError;
  if (!flag) return kOk;
  if (!writeExactly(s, &kTableTag, 4) || hashTables->write(s) != kOk) return kWriteError;
  return kOk;
}

int LightMapHashTables::write(PStream& s) {
  if (!finalised) {
    CriticalSectionLock guard(&lock);
    // Tested again under the lock: a thread that waited while another finalised must not sum the
    // tables a second time.
    if (!finalised) {
      finalise();
      finalised = 1;
    }
  }
  // The header goes out as it stands. Its first three words must match the tables, rows * columns
  // in number and size words each, because readHashTables works out the layout from them;
  // makeTables does not set them.
  if (!writeExactly(s, header, kHeaderBytes)) return kWriteError;
  for (int i = 0; i < tableCount; ++i)
    if (!inPieces(tables[i].data, tables[i].count, [&](float* at, int n) { return writeExactly(s, at, n); }))
      return kWriteError;
  return kOk;
}

}  // namespace QUtils
