// File helpers shared by the map and light cache readers and writers.
#pragma once

#include <cstdint>
#include <functional>

#include "qutils/stream.h"

namespace QUtils::CacheFile {

constexpr std::uint32_t kAccessRead = 0x80000000u;
constexpr std::uint32_t kShareRead = 1;
constexpr int kBufferBytes = 0x100000;

// The whole count, or false.
bool readExactly(PStream& s, void* to, int n);
bool writeExactly(PStream& s, const void* from, int n);

// Bytes between the position and the end, -1 when the stream cannot tell.
std::int64_t bytesLeft(PStream& s);

// Writes fileName through a replacement file and a write buffer; write gets the buffered stream
// and reports the bytes it wrote, returning 0 or its own code. -2 when the file cannot be
// created or put in place, -5 when writing, flushing, closing or syncing fails; on failure the old
// file stays as it was. systemError, when given, gets the errno value of the failure (0 when
// none is known or the save succeeded).
int saveReplacing(const char* fileName, const std::function<int(PStream&, std::int64_t&)>& write,
                  int* systemError = nullptr);

}  // namespace QUtils::CacheFile
