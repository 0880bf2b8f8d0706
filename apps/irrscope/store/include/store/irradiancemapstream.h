// A map seen as a byte stream of 84-byte sample records: a read stream delivers the stored
// records in storage order, a write stream turns whole records back into samples.
#pragma once

#include <cstdint>

#include "qutils/criticalsection.h"
#include "qutils/sequence.h"
#include "qutils/stream.h"
#include "store/irradsample.h"

namespace QUtils {

// Sequential byte access to a map through the general stream interface, split into one class per
// direction. Both hold a plain pointer to the map and a lock of their own. Neither can seek or
// truncate: those calls return -1, as do calls against the stream's direction.
class DefIrradianceMap;

class IrradianceMapStream : public PStream {
 public:
  int truncate() override { return -1; }
  // Forgets the map; the stream then refuses to move data.
  virtual void detach() = 0;
};

class ReadIrradianceMapStream : public IrradianceMapStream {
 public:
  explicit ReadIrradianceMapStream(DefIrradianceMap* map);

  int open() override;
  int close() override;
  int flush() override { return 0; }
  // The count is zeroed before failing, so a caller that looks only at written sees that nothing
  // moved.
  int write(const void*, int, int& written) override {
    written = 0;
    return -1;
  }
  int writeString(const char*) override { return -1; }
  int read(void* buffer, int count, int& bytesRead) override;
  int seekSet(int64_t) override { return -1; }
  int seekCur(int64_t) override { return -1; }
  int seekEnd(int64_t) override { return -1; }
  int64_t getSize() override;
  int64_t tell() override { return bytesRead_; }
  // The end is the lack of a current sample, not a comparison of bytesRead_ with getSize().
  int eof() override { return current_ == nullptr; }
  int isOpen() override { return open_; }
  void detach() override;

 private:
  DefIrradianceMap* map_;
  _SequenceBlock<IrradSample>* block_ = nullptr;
  int index_ = 0;
  const IrradSample* current_ = nullptr;
  int offset_ = 0;
  // 64 bits wide because 25,565,282 samples of 84 bytes already exceed a signed 32-bit count.
  int64_t bytesRead_ = 0;
  int open_ = 0;
  CriticalSection lock_;
};

class WriteIrradianceMapStream : public IrradianceMapStream {
 public:
  explicit WriteIrradianceMapStream(DefIrradianceMap* map);

  int open() override;
  int close() override;
  int flush() override;
  int write(const void* buffer, int count, int& written) override;
  int writeString(const char*) override { return -1; }
  int read(void*, int, int& bytesRead) override {
    bytesRead = 0;
    return -1;
  }
  int seekSet(int64_t) override { return -1; }
  int seekCur(int64_t) override { return -1; }
  int seekEnd(int64_t) override { return -1; }
  // Same value as tell(): the size is what has been written so far, not a final size.
  int64_t getSize() override { return bytesWritten_; }
  int64_t tell() override { return bytesWritten_; }
  int eof() override { return 1; }
  int isOpen() override { return open_; }
  void detach() override;

 private:
  void insertBuffered();

  DefIrradianceMap* map_;
  // Holds exactly one record. A byte array has no guaranteed float alignment, so copy it into an
  // IrradSample instead of casting the pointer.
  unsigned char record_[sizeof(IrradSample)];
  int buffered_ = 0;
  int64_t bytesWritten_ = 0;
  int open_ = 0;
  CriticalSection lock_;
};

}  // namespace QUtils
