// Byte and big-endian 16/32-bit reads and writes on C files, as image formats store them.
#pragma once

#include <cstdint>
#include <cstdio>

namespace QUtils {

int readByte(FILE* file);              // fgetc
int writeByte(FILE* file, int c);      // fputc
// The value, or -1 when the file ends first.
int readBE16(FILE* file);
int64_t readBE32(FILE* file);
// True when every byte was written.
bool writeBE16(FILE* file, unsigned value);
bool writeBE32(FILE* file, uint32_t value);

}  // namespace QUtils
