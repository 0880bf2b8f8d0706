// Standard-output terminal calls used by the coloured console output.
#pragma once

#include <cstddef>

namespace QUtils::platform {

// True when the standard output descriptor is open.
bool stdoutOpen();

// True when the standard output is a terminal.
bool stdoutIsTerminal();

// Writes all bytes to the standard output descriptor, after flushing the C library's stream.
void stdoutWrite(const char* data, size_t length);

// The terminal's columns and rows; false when the standard output is not a terminal.
bool stdoutSize(int& columns, int& rows);

}  // namespace QUtils::platform
