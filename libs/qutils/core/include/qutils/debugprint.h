// Formatted output to the debug channel, and the heap check offered for diagnosis.
#pragma once

namespace QUtils {

constexpr int kDebugPrintBufferSize = 4096;

// Formats into a 4096-byte buffer (at most 4095 characters) and writes it to the debug channel.
// No line end is added.
void debugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The C library offers no heap walk here: examines nothing and answers the end-of-heap code -5.
int checkHeap();

}  // namespace QUtils
