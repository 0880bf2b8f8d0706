// Stream over a window of a memory-mapped file, made by QUtils::FileMapping.
// A transfer that does not fit the window fails with -1 and moves nothing;
// seekEnd counts the distance back from the window's end.
#pragma once

#include "qutils/filestream.h"

namespace QUtils {
class FileMapping;
}

class PMMFileStream : public PFileStream {
 public:
  ~PMMFileStream() override;

  // 0 while a view is mapped, else -1.
  int open() override;
  // Flushes and unmaps the view.
  int close() override;
  int flush() override;
  // -1 on a read-only mapping.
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

  int64_t getFileSize(const char* path) override;
  int create(const char* name, uint32_t mode) override;

  // Bytes between the mapped start and the window's first byte.
  int64_t getViewOffset() const { return viewOffset; }

 private:
  friend class QUtils::FileMapping;
  PMMFileStream(uint8_t* mapped, int64_t mappedLength, int64_t offsetInView, int64_t windowSize, bool readOnly);

  uint8_t* view = nullptr;
  int64_t position = 0;
  int64_t viewOffset = 0;
  int64_t size = 0;
  int64_t mappedLength = 0;
  bool readOnly = false;
};
