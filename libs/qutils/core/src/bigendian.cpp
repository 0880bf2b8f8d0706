/*
 * Reads and writes bytes and big-endian 16-bit and 32-bit numbers on a C stream; the multi-byte
 * readers answer -1 on a short read, which no valid value equals.
 */
#include "qutils/bigendian.h"

namespace QUtils {

int readByte(FILE* file)
{
    return std::fgetc(file);
}

int writeByte(FILE* file, int c)
{
    return std::fputc(c, file);
}

int readBE16(FILE* file)
{
    unsigned char b[2];
    if (std::fread(b, 1, 2, file) != 2)
        return -1;
    return b[0] * 256 + b[1];
}

int64_t readBE32(FILE* file)
{
    unsigned char b[4];
    if (std::fread(b, 1, 4, file) != 4)
        return -1;
    // The top byte is widened first, since 0x80 or more shifted by 24 would not fit a 32-bit int.
    return (static_cast<int64_t>(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
}

bool writeBE16(FILE* file, unsigned value)
{
    const bool high = std::fputc(static_cast<int>((value >> 8) & 0xFF), file) != EOF;
    return std::fputc(static_cast<int>(value & 0xFF), file) != EOF && high;
}

bool writeBE32(FILE* file, uint32_t value)
{
    bool ok = true;
    for (int shift = 24; shift >= 0; shift -= 8)
        ok = std::fputc(static_cast<int>((value >> shift) & 0xFF), file) != EOF && ok;
    return ok;
}

}  // namespace QUtils
