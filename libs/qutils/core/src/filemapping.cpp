#include "qutils/filemapping.h"

#include <algorithm>

#include "core/platform/fileio.h"

namespace QUtils {

FileMapping::~FileMapping() {
  close();
}

FileMapping::Handle FileMapping::open(const char* name, uint32_t access, bool /*share*/) {
  close();
  readOnly = (access & Platform::kAccessWrite) == 0;
  int fd = -1;
  if (Platform::fileOpen(name, access, 0, fd) != 0) return invalidHandle;
  file = fd;
  int64_t size = 0;
  // The descriptor and the size at open stand in for the mapping object; a view
  // always needs read rights, and an empty file has nothing to map.
  if ((access & Platform::kAccessRead) == 0 || Platform::fileSize(fd, size) != 0 || size <= 0) return 0;
  fileSize = size;
  mapping = static_cast<Handle>(fd) + 1;
  return mapping;
}

bool FileMapping::isValid() const {
  return file >= 0 && mapping != 0;
}

void FileMapping::close() {
  mapping = 0;
  fileSize = 0;
  if (file >= 0) Platform::fileClose(file);
  file = -1;
}

PMMFileStream* FileMapping::createView(int64_t offset, int64_t size) {
  if (!isValid() || offset < 0 || size < 0 || offset > fileSize || size > fileSize - offset) return nullptr;
  int64_t granularity = Platform::mappingGranularity();
  int64_t viewOffset = offset % granularity;
  int64_t length = std::max<int64_t>(size + viewOffset, 1);
  uint8_t* view = nullptr;
  if (Platform::mapView(file, offset - viewOffset, length, readOnly, view) != 0) return nullptr;
  return new PMMFileStream(view, length, viewOffset, size, readOnly);
}

void FileMapping::deleteView(PMMFileStream* stream) {
  delete stream;
}

}  // namespace QUtils
