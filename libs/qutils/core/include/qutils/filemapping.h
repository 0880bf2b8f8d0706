// A file opened for memory mapping, and the windows (PMMFileStream) made from it.
// The access word keeps the Windows values (0x80000000 read, 0x40000000 write).
#pragma once

#include <cstdint>

#include "qutils/mmfilestream.h"

namespace QUtils {

class FileMapping {
 public:
  using Handle = intptr_t;
  // open's result when the file cannot be opened.
  static constexpr Handle invalidHandle = -1;

  FileMapping() = default;
  ~FileMapping();
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Opens an existing file and maps it whole. Returns the mapping's handle,
  // 0 when the file opened but cannot be mapped (empty, or no read rights),
  // invalidHandle when the file cannot be opened. Share is accepted and ignored.
  Handle open(const char* name, uint32_t access, bool share);
  bool isValid() const;
  void close();

  // A stream over [offset, offset + size) of the file, or null when the mapping
  // is not valid, offset or size is negative, the window reaches past the file's
  // end or the view cannot be mapped.
  PMMFileStream* createView(int64_t offset, int64_t size);
  void deleteView(PMMFileStream* stream);

 private:
  int file = -1;
  Handle mapping = 0;
  int64_t fileSize = 0;
  bool readOnly = false;
};

}  // namespace QUtils
