// File and mapping calls behind the byte streams. The callers keep the Windows
// access, share and mode numbers; this layer turns them into POSIX calls.
// Every result is 0 or an errno value.
#pragma once

#include <cstdint>

namespace QUtils::Platform {

constexpr uint32_t kAccessRead = 0x80000000u;
constexpr uint32_t kAccessWrite = 0x40000000u;

// Opens a file. access: kAccessRead / kAccessWrite bits. mode: bits 0-1 are the
// disposition (2 open or create, 3 create and truncate, 0 or 1 existing only),
// bit 2 asks for sequential read-ahead, bit 3 for synchronous writes.
// A null name gives EINVAL.
int fileOpen(const char* name, uint32_t access, uint32_t mode, int& fd);
int fileClose(int fd);

// Move up to count bytes, looping over short transfers and EINTR until the
// count, the end of the file or an error. moved holds the bytes moved.
int fileRead(int fd, void* buffer, int64_t count, int64_t& moved);
int fileWrite(int fd, const void* buffer, int64_t count, int64_t& moved);
// fileRead at a given offset, leaving the file position alone (safe beside other readers).
int fileReadAt(int fd, int64_t offset, void* buffer, int64_t count, int64_t& moved);

enum class SeekFrom { start, current, end };
int fileSeek(int fd, int64_t distance, SeekFrom from, int64_t& position);
int fileSize(int fd, int64_t& size);
// Cuts the file at its current position.
int fileTruncateHere(int fd);
int fileSync(int fd);

// Size of the file at path, -1 when it cannot be found. A '*' or '?' in the
// last component picks the first match in directory order.
int64_t fileSizeByPath(const char* path);

// Memory mapping: page granularity, shared views.
int64_t mappingGranularity();
int mapView(int fd, int64_t offset, int64_t length, bool readOnly, uint8_t*& view);
int unmapView(uint8_t* view, int64_t length);
int syncView(uint8_t* view, int64_t length);

}  // namespace QUtils::Platform
