// Growable text builder: a private character array that grows in whole chunks (and by a growth
// factor when one is set), with appenders for text, characters, numbers, hex bytes and joined
// lists; the result is taken as a CharString.
#pragma once

#include <cstdint>

#include "qutils/charstring.h"
#include "qutils/table.h"

namespace QUtils {

class StringBuffer;

// Layout of StringBuffer::appendHexDump.
struct HexDumpLayout {
    int bytesPerGroup = 1;
    int groupsPerLine = 0;         // 0 or less: all groups on one line
    unsigned indentCount = 0;
    int callbackWidth = 0;         // room the line callback's text may take
    char indentChar = ' ';
    CharString groupPrefix;
    CharString groupSuffix;
    CharString groupSeparator;
    // Called at the start of each line with the line index and the index of its first group.
    void (*lineCallback)(StringBuffer& buffer, int line, int firstGroup) = nullptr;
};

class StringBuffer {
public:
    explicit StringBuffer(int64_t chunk = 16, float factor = 0.0f);
    StringBuffer(const char* text, int64_t chunk = 16, float factor = 0.0f);
    StringBuffer(const CharString& text, int64_t chunk = 16, float factor = 0.0f);
    StringBuffer(const StringBuffer& other);
    StringBuffer& operator=(const StringBuffer& other);
    ~StringBuffer();

    // Frees the array; capacity and length become 0.
    void free();
    void setChunkSize(int64_t n);
    void setGrowthFactor(float x);

    float growthFactor() const { return factor_; }
    const char* data() const { return data_; }
    int64_t length() const { return length_; }
    int64_t capacity() const { return capacity_; }
    int64_t chunkSize() const { return chunk_; }

    bool isEmpty() const;
    // An empty text (one chunk is allocated when there is no array).
    void clear();
    // n >= 0: cuts the text to n characters or makes room for n bytes; n < 0 drops the last -n.
    void setLength(int64_t n);
    // The text up to its first zero byte; a null string when there is no array.
    CharString toCharString() const;

    // Appenders; each does nothing for a null or empty source and returns the buffer.
    StringBuffer& append(const char* text);
    StringBuffer& append(const CharString& text);
    StringBuffer& append(const char* text, int64_t n);
    StringBuffer& append(const StringBuffer& other);  // all its bytes, zero bytes included
    StringBuffer& appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    StringBuffer& appendChar(char c);
    StringBuffer& appendChars(char c, int64_t n);
    StringBuffer& appendInt(int32_t value, int radix = 10);
    StringBuffer& appendUInt(uint32_t value, int radix = 10);
    StringBuffer& appendInt64(int64_t value, int radix = 10);
    StringBuffer& appendUInt64(uint64_t value, int radix = 10);
    // Two hex digits per byte; flags bit 0: upper case, bit 1: last byte first.
    StringBuffer& appendHex(const void* bytes, int64_t n, int flags = 0);
    StringBuffer& join(const char* const* texts, int count, const char* separator = "");
    StringBuffer& join(const Table<const char*>& texts, const char* separator = "");
    StringBuffer& join(const Table<CharString>& texts, const char* separator = "");
    StringBuffer& appendHexDump(const void* bytes, int64_t n, const HexDumpLayout& layout, int flags = 0);
    StringBuffer& apply(StringBuffer& (*function)(StringBuffer&)) { return function(*this); }

private:
    // Makes room for at least need bytes; returns the old array, which the caller frees once
    // its sources (which may lie in it) are copied.
    char* grow(int64_t need);
    // Makes room for k more bytes; returns the array to free afterwards (or null).
    char* reserveMore(int64_t k);
    void appendBytes(const char* bytes, int64_t k);
    int64_t roundToChunk(int64_t n) const;

    int64_t chunk_ = 16;
    float factor_ = 0.0f;
    int64_t capacity_ = 0;
    int64_t length_ = 0;
    char* data_ = nullptr;
};

}  // namespace QUtils
