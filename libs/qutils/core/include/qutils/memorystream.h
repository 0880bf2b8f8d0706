// Raw view of a QUtils::ZCodec: reads and writes the compressed bytes as they
// are stored. A write drops the bytes after it; seekEnd(d) goes to rawSize - d,
// and a seek at or past the end lands on the last byte.
#pragma once

#include "qutils/stream.h"

namespace QUtils {
class ZCodec;
}

class MemoryStream : public PStream {
 public:
  explicit MemoryStream(QUtils::ZCodec* codec) : codec(codec) {}

  int open() override;
  int close() override;
  int flush() override;
  // 0, or -100 when a block cannot be allocated.
  int write(const void* buffer, int count, int& written) override;
  int read(void* buffer, int count, int& bytesRead) override;
  // -1 for a position below 0 (the position stays).
  int seekSet(int64_t position) override;
  int seekCur(int64_t distance) override;
  int seekEnd(int64_t distance) override;
  int64_t getSize() override;
  int truncate() override;
  int64_t tell() override;
  int eof() override;
  int isOpen() override;

 private:
  QUtils::ZCodec* codec;
};
