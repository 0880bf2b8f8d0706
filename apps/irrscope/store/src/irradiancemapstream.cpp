// Byte-stream views of an irradiance map.
#include "store/irradiancemapstream.h"

#include <algorithm>
#include <cstring>

#include "store/defirradiancemap.h"

namespace QUtils {

namespace {
// The stream is the raw memory image of the records, so writer and reader must agree on the layout
// of IrradSample.
constexpr int kRecordBytes = static_cast<int>(sizeof(IrradSample));
}

ReadIrradianceMapStream::ReadIrradianceMapStream(DefIrradianceMap* map) : map_(map) { lock_.init(); }

int ReadIrradianceMapStream::open() {
  CriticalSectionLock guard(&lock_);
  if (!map_) return -1;
  // Starts at the first block that holds a record. Opening again restarts the stream from there.
  block_ = map_->tree.samples.firstBlock;
  index_ = 0;
  while (block_ && block_->used == 0) block_ = block_->next;
  current_ = block_ ? &block_->elements[0] : nullptr;
  offset_ = 0;
  bytesRead_ = 0;
  open_ = 1;
  return 0;
}

int ReadIrradianceMapStream::close() {
  if (!open_) return -1;
  current_ = nullptr;
  block_ = nullptr;
  offset_ = 0;
  bytesRead_ = 0;
  open_ = 0;
  return 0;
}

// Reads may end anywhere inside a record; offset_ remembers where to resume. If a record had 100
// bytes, a read of 150 would return one record and half of the next.
int ReadIrradianceMapStream::read(void* buffer, int count, int& bytesRead) {
  bytesRead = 0;
  if (!open_) return -1;
  // The end is reported as success with zero bytes, and it stays the end until the stream is
  // reopened.
  if (!current_) return 0;
  CriticalSectionLock guard(&lock_);
  if (!map_) return -1;
  auto* out = static_cast<unsigned char*>(buffer);
  while (bytesRead < count && current_) {
    const int piece = std::min(kRecordBytes - offset_, count - bytesRead);
    std::memcpy(out + bytesRead, reinterpret_cast<const unsigned char*>(current_) + offset_, std::size_t(piece));
    bytesRead += piece;
    offset_ += piece;
    if (offset_ < kRecordBytes) break;
    // The next stored record, if there is one yet.
    offset_ = 0;
    ++index_;
    while (block_ && index_ >= block_->used) {
      block_ = block_->next;
      index_ = 0;
    }
    current_ = block_ ? &block_->elements[index_] : nullptr;
  }
  bytesRead_ += bytesRead;
  return 0;
}

int64_t ReadIrradianceMapStream::getSize() {
  CriticalSectionLock guard(&lock_);
  return map_ ? int64_t(map_->tree.count()) * kRecordBytes : 0;
}

// Waits for a running read to leave the lock; afterwards open and reads fail and the size is 0.
void ReadIrradianceMapStream::detach() {
  CriticalSectionLock guard(&lock_);
  map_ = nullptr;
}

WriteIrradianceMapStream::WriteIrradianceMapStream(DefIrradianceMap* map) : map_(map) { lock_.init(); }

// Opening for writing empties the map, so its former samples are lost even if nothing is written.
int WriteIrradianceMapStream::open() {
  CriticalSectionLock guard(&lock_);
  if (!map_) return -1;
  map_->clear();
  buffered_ = 0;
  bytesWritten_ = 0;
  open_ = 1;
  return 0;
}

// Callers must hold the lock and have checked map_. The buffer is reset so the next record starts
// at its front.
void WriteIrradianceMapStream::insertBuffered() {
  IrradSample sample;
  std::memcpy(&sample, record_, sizeof sample);
  buffered_ = 0;
  map_->insertSample(sample, 0);
}

int WriteIrradianceMapStream::write(const void* buffer, int count, int& written) {
  written = 0;
  if (!open_) return -1;
  CriticalSectionLock guard(&lock_);
  if (!map_) return -1;
  const auto* in = static_cast<const unsigned char*>(buffer);
  for (int taken = 0; taken < count;) {
    // A whole record becomes a sample only once a further byte arrives (or at flush).
    if (buffered_ == kRecordBytes) insertBuffered();
    const int piece = std::min(kRecordBytes - buffered_, count - taken);
    std::memcpy(record_ + buffered_, in + taken, std::size_t(piece));
    buffered_ += piece;
    taken += piece;
  }
  written = count;
  bytesWritten_ += count;
  return 0;
}

int WriteIrradianceMapStream::flush() {
  if (!open_) return -1;
  CriticalSectionLock guard(&lock_);
  if (!map_) return -1;
  // An incomplete record is left in the buffer, and close then discards it.
  if (buffered_ == kRecordBytes) insertBuffered();
  return 0;
}

int WriteIrradianceMapStream::close() {
  if (!open_) return -1;
  // Must come before open_ is cleared, because flush refuses a closed stream. It takes the lock
  // itself.
  flush();
  buffered_ = 0;
  open_ = 0;
  return 0;
}

void WriteIrradianceMapStream::detach() {
  CriticalSectionLock guard(&lock_);
  map_ = nullptr;
}

}  // namespace QUtils
