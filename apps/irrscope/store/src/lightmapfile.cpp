// .qllmap files: every version from 0x10000 to 0xa0000 is read, 0xa0000 is written.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "cachefileio.h"
#include "qutils/bufferedstream.h"
#include "qutils/fileops.h"
#include "qutils/filestream.h"
#include "store/lightmap.h"

namespace QUtils {

namespace {

using CacheFile::readExactly;
using CacheFile::writeExactly;

constexpr int kOk = 0;
constexpr int kNoName = -1;
constexpr int kOpenError = -2;
constexpr int kFormatError = -3;
constexpr int kReadError = -4;
constexpr int kWriteError = -5;

constexpr std::uint32_t kNewest = 0xa0000;
constexpr std::uint32_t kTableTag = 0x30000;
constexpr int kRecordBytes = 92;
constexpr int kOldRecordMax = 120;
// The largest single allocation for a stream that cannot tell its size.
constexpr std::int64_t kBlindAllocation = std::int64_t(256) << 20;

// Where an old record keeps each field; -1: a copy (aux*, direction) or 0 (the rest).
struct OldLayout {
  int size;
  int colour, count, auxColour, auxCount, direction, groupId, colour2, direction2;
};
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
  const std::int64_t at = end < 0 ? -1 : s.tell();
  return at < 0 ? -1 : std::max<std::int64_t>(0, end - at);
}

// Whether bytes still lie in the stream; a stream of unknown size passes.
bool within(PStream& s, std::int64_t bytes) {
  const std::int64_t left = CacheFile::bytesLeft(s);
  return left < 0 || bytes <= left;
}

// Whether one allocation of bytes, read from the stream, is sound.
bool allocationWithin(std::int64_t left, std::int64_t bytes) { return bytes <= (left < 0 ? kBlindAllocation : left); }
bool allocationWithin(PStream& s, std::int64_t bytes) { return allocationWithin(CacheFile::bytesLeft(s), bytes); }

void fromOldRecord(const OldLayout& l, const unsigned char* r, LightMapSample& s) {
  std::memset(&s, 0, sizeof s);
  std::memcpy(s.position, r, 24);  // position, normal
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
  constexpr std::int64_t kPiece = CacheFile::kBufferBytes / 4;
  for (std::int64_t at = 0; at < count; at += kPiece)
    if (!op(words + at, static_cast<int>(std::min(kPiece, count - at) * 4))) return false;
  return true;
}

}  // namespace

// ---- reading ----

int LightMap::load(const char* fileName) {
  if (!fileName) return kNoName;
  if (!*fileName || isDirectory(fileName)) return kOpenError;
  PFileStream file;
  if (file.openFile(fileName, CacheFile::kAccessRead, CacheFile::kShareRead, 0) != 0) return kOpenError;
  int result;
  {
    PBufferedStream in(0, &file, CacheFile::kBufferBytes);
    result = readFile(in);
  }
  file.close();
  return result;
}

int LightMap::readThrough(const char* fileName) {
  keepSamples = false;
  const int result = load(fileName);
  keepSamples = true;
  return result;
}

int LightMap::readRecords(PStream& s, std::uint32_t version) {
  const OldLayout& layout = kOldLayouts[(version >> 16) - 1];
  std::int32_t n = 0;
  if (!readExactly(s, &n, 4)) return kReadError;
  if (n < 0 || !within(s, std::int64_t(n) * layout.size)) return kReadError;
  unsigned char record[kOldRecordMax];
  LightMapSample sample;
  for (std::int32_t i = 0; i < n; ++i) {
    if (!readExactly(s, record, layout.size)) return kReadError;
    if (!finitePosition(record)) {
      nonFiniteRecord = i;
      return kReadError;
    }
    if (!keepSamples) continue;
    fromOldRecord(layout, record, sample);
    addSample(0, sample);
  }
  return kOk;
}

int LightMap::readSample(PStream& s, LightMapSample& sample) {
  unsigned char r[kRecordBytes];
  if (!readExactly(s, r, kRecordBytes)) return kReadError;
  std::memcpy(&sample, r, 44);                 // position, normal, size, colour, count
  std::memcpy(sample.direction, r + 44, 40);   // direction, groupId, colour2, direction2
  std::memcpy(&sample.channelMask, r + 84, 8);
  std::memcpy(sample.auxColour, sample.colour, 12);
  sample.auxCount = sample.count;
  sample.channelColours = nullptr;
  sample.spare1 = sample.spare2 = 0;
  if (sample.channelMask == 0 || channelCount <= 0) {
    sample.channelMask = 0;
    return kOk;
  }
  const int bytes = channelCount * 12;
  // The size is asked once per load: it costs a system call on a file.
  const std::int64_t end = readEnd != kUnknownEnd ? readEnd : s.getSize();
  if (!allocationWithin(leftBefore(s, end), bytes)) return kReadError;
  if (!keepSamples) {
    // Read through a piece at a time.
    float scratch[4096];
    for (int at = 0; at < bytes; at += static_cast<int>(sizeof scratch))
      if (!readExactly(s, scratch, std::min<int>(bytes - at, sizeof scratch))) return kReadError;
    return kOk;
  }
  auto* colours = reinterpret_cast<float*>(channelPool.alloc(std::size_t(bytes)));
  if (!readExactly(s, colours, bytes)) return kReadError;
  sample.channelColours = colours;
  return kOk;
}

int LightMap::readFile(PStream& s) {
  nonFiniteRecord = -1;
  destroyHashTables();
  std::uint32_t version = 0;
  if (!readExactly(s, &version, 4)) return kReadError;
  if (!knownVersion(version)) return kFormatError;
  if (version < kNewest) {
    if (int r = readRecords(s, version)) return r;
    if (keepSamples) rebuildTree(0, 0, 1);
    return version == 0x90000 ? readHashTables(s) : kOk;
  }
  empty();
  std::int32_t n = 0, c = 0;
  if (!readExactly(s, &n, 4) || !readExactly(s, &c, 4)) return kReadError;
  if (c < 0 || std::int64_t(c) * 12 > INT32_MAX) return kReadError;
  if (n < 0 || !within(s, std::int64_t(n) * kRecordBytes)) return kReadError;
  channelCount = c;
  readEnd = s.getSize();
  LightMapSample sample;
  for (std::int32_t i = 0; i < n; ++i) {
    if (int r = readSample(s, sample)) {
      readEnd = kUnknownEnd;
      return r;
    }
    if (!finitePosition(sample.position)) {
      readEnd = kUnknownEnd;
      nonFiniteRecord = i;
      return kReadError;
    }
    if (keepSamples) addSample(0, sample);
  }
  readEnd = kUnknownEnd;
  if (keepSamples) rebuildTree(0, 0, 1);
  return readHashTables(s);
}

int LightMap::readHashTables(PStream& s) {
  std::uint32_t flag = 0;
  int got = 0;
  if (s.read(&flag, 4, got) != 0) return kReadError;
  if (got == 0) return kOk;  // the file ends after its records: no tables
  if (got != 4) return kReadError;
  if (flag == 0) return kOk;
  std::uint32_t tag = 0;
  if (!readExactly(s, &tag, 4) || tag != kTableTag) return kReadError;
  LightMapHashTables* t = newHashTables();
  for (int i = 0; i < t->tableCount; ++i)
    if (t->tables[i].count > 0) std::memset(t->tables[i].data, 0, sizeof(float) * std::size_t(t->tables[i].count));
  t->finalised = 0;
  auto fail = [this] {
    destroyHashTables();
    return kReadError;
  };
  unsigned char header[LightMapHashTables::kHeaderBytes];
  if (!readExactly(s, header, sizeof header)) return fail();
  std::int32_t rows, columns, size;
  std::memcpy(&rows, header, 4);
  std::memcpy(&columns, header + 4, 4);
  std::memcpy(&size, header + 8, 4);
  if (rows < 0 || columns < 0 || size < 0) return fail();
  const std::int64_t tables = std::int64_t(rows) * columns;
  std::int64_t bytes = 0;
  if (tables > INT32_MAX || __builtin_mul_overflow(tables, std::int64_t(std::max(size, 1)) * 4, &bytes) ||
      !allocationWithin(s, bytes))
    return fail();
  const std::int64_t words = tables * size;
  std::vector<float> buffer(static_cast<std::size_t>(words));
  if (!inPieces(buffer.data(), words, [&](float* at, int n) { return readExactly(s, at, n); })) return fail();
  t->makeTables(static_cast<int>(tables), size);
  std::memcpy(t->header, header, sizeof header);
  for (int i = 0; i < t->tableCount && size > 0; ++i)
    std::memcpy(t->tables[i].data, buffer.data() + std::size_t(i) * std::size_t(size), std::size_t(size) * 4);
  t->finalised = 1;
  return kOk;
}

// ---- writing ----

int LightMap::save(const char* fileName, SaveCb* filter) {
  saveError = 0;
  if (!fileName || !*fileName) return kOk;
  if (isDirectory(fileName)) {
    saveError = EISDIR;
    return kOpenError;
  }
  return CacheFile::saveReplacing(
      fileName,
      [&](PStream& out, std::int64_t& written) {
        const int r = writeFile(out, filter);
        written = out.tell();
        return r;
      },
      &saveError);
}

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
  const std::int32_t n = filter ? filter->count() : tree.count();
  if (!writeExactly(s, &version, 4) || !writeExactly(s, &n, 4) || !writeExactly(s, &channelCount, 4))
    return kWriteError;
  for (auto* block = tree.samples.firstBlock; block; block = block->next)
    for (int i = 0; i < block->used; ++i) {
      LightMapSample& sample = block->elements[i];
      if (filter && !filter->keep(&sample)) continue;
      if (writeSample(s, sample) != kOk) return kWriteError;
    }
  const std::uint32_t flag = hashTables && hashTables->tableCount > 0 ? 1 : 0;
  if (!writeExactly(s, &flag, 4)) return kWriteError;
  if (!flag) return kOk;
  if (!writeExactly(s, &kTableTag, 4) || hashTables->write(s) != kOk) return kWriteError;
  return kOk;
}

int LightMapHashTables::write(PStream& s) {
  if (!finalised) {
    CriticalSectionLock guard(&lock);
    if (!finalised) {
      finalise();
      finalised = 1;
    }
  }
  if (!writeExactly(s, header, kHeaderBytes)) return kWriteError;
  for (int i = 0; i < tableCount; ++i)
    if (!inPieces(tables[i].data, tables[i].count, [&](float* at, int n) { return writeExactly(s, at, n); }))
      return kWriteError;
  return kOk;
}

}  // namespace QUtils
