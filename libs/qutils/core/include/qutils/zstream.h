// Compressing view of a QUtils::ZCodec: writes are deflated into the codec's
// raw bytes as one zlib stream per cycle (open, writes, close); reads inflate
// them. seekEnd(d) goes to position - d. Results: 0, -100 out of memory, -99
// any other zlib failure (truncated data, trailing raw bytes, garbage).
#pragma once

#include "qutils/stream.h"

namespace QUtils {
class ZCodec;
}

class ZStream : public PStream {
 public:
  explicit ZStream(QUtils::ZCodec* codec) : codec(codec) {}

  // Starts a new cycle at the start of the raw bytes.
  int open() override;
  // Finishes the zlib stream when something was written.
  int close() override;
  int flush() override;
  // A null buffer finishes the stream as close does.
  int write(const void* buffer, int count, int& written) override;
  int read(void* buffer, int count, int& bytesRead) override;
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
