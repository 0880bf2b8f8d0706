// File helpers shared by the map and light cache readers and writers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

// The causes a failed read gives after the file's name. end is the offset at which the file's
// bytes ran out (-1 when the stream cannot tell).
// "<what> is cut at byte N"; an empty file says so.
std::string cutText(const char* what, std::int64_t end);
// Why count records of recordBytes bytes each are not all there, the file holding present bytes
// of them: the last record cut when the file ends inside it, else the count too large.
std::string recordsShortText(std::int64_t count, std::int64_t recordBytes, std::int64_t present, std::int64_t end);
std::string nonFiniteText(std::int64_t record);
// "<what>: (code) <the system's text>"; without a code above 0 only what; without what only
// "(code) <the system's text>".
std::string systemText(const char* what, int code);
// readExactly that, failing, puts the cause in fault: the field (what) cut, or the system's reason.
bool readField(PStream& s, void* to, int n, const char* what, std::string& fault);

// Writes fileName through a replacement file and a write buffer; write gets the buffered stream
// and reports the bytes it wrote, returning 0 or its own code. -2 when the file cannot be
// created or put in place, -5 when writing, flushing, closing or syncing fails; on failure the old
// file stays as it was. systemError, when given, gets the errno value of the failure (0 when
// none is known or the save succeeded).
int saveReplacing(const char* fileName, const std::function<int(PStream&, std::int64_t&)>& write,
                  int* systemError = nullptr);

}  // namespace QUtils::CacheFile
