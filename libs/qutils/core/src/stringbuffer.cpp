/*
 * Builds text in a heap array that grows in steps of the chunk size, or by the growth factor when
 * that gives more. While an array is held, length_ stays below capacity_ and data_[length_] is 0.
 * The appending methods measure their input, reserve room, write at the end of the text, and then
 * move length_ and the terminator. Growth hands the replaced array back to its caller, which
 * decides when to delete it, so most appends can still copy from the buffer's own old text.
 */
#include "qutils/stringbuffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qutils/numbertext.h"
#include "qutils/widetext.h"

namespace QUtils {

namespace {

// Chunks below 16, zero and negative ones included, become 16, so roundToChunk never divides by
// zero.
int64_t chunkOf(int64_t n)
{
    return n < 16 ? 16 : n;
}

// 0 switches factor growth off. The negated comparison sends NaN there as well, along with factors
// that would not enlarge anything.
float factorOf(float x)
{
    if (!(x > 1.0f))
        return 0.0f;
    return x > 1024.0f ? 1024.0f : x;
}

const char kLowerHex[] = "0123456789abcdef";
const char kUpperHex[] = "0123456789ABCDEF";

// Bit 1 of flags selects upper case and bit 2 reads the bytes from last to first: 12 AB with flags
// 3 gives "AB12". No terminator is written, so callers add it.
void writeHex(char* out, const unsigned char* bytes, int64_t n, int flags)
{
    const char* digits = (flags & 1) ? kUpperHex : kLowerHex;
    for (int64_t i = 0; i < n; ++i) {
        const unsigned char b = (flags & 2) ? bytes[n - 1 - i] : bytes[i];
        *out++ = digits[b >> 4];
        *out++ = digits[b & 15];
    }
}

// Frees an array when it goes out of scope.
struct FreeLater {
    char* array;
    ~FreeLater() { delete[] array; }
};

int64_t textLength(const char* text)
{
    return text ? static_cast<int64_t>(std::strlen(text)) : 0;
}

}  // namespace

StringBuffer::StringBuffer(int64_t chunk, float factor) : chunk_(chunkOf(chunk)), factor_(factorOf(factor))
{
}

StringBuffer::StringBuffer(const char* text, int64_t chunk, float factor) : StringBuffer(chunk, factor)
{
    append(text);
}

StringBuffer::StringBuffer(const CharString& text, int64_t chunk, float factor) : StringBuffer(text.ptr(), chunk, factor)
{
}

StringBuffer::StringBuffer(const StringBuffer& other) : chunk_(other.chunk_), factor_(other.factor_)
{
    *this = other;
}

// The new array is filled before the old one is deleted, so a failed allocation leaves the held
// text intact. chunk_ is taken over first because roundToChunk uses it. A source without an array
// leaves this buffer without one too.
StringBuffer& StringBuffer::operator=(const StringBuffer& other)
{
    if (this == &other)
        return *this;
    chunk_ = other.chunk_;
    factor_ = other.factor_;
    if (!other.data_) {
        free();
        return *this;
    }
    const int64_t capacity = roundToChunk(other.capacity_);
    char* fresh = new char[static_cast<size_t>(capacity)];
    std::memcpy(fresh, other.data_, static_cast<size_t>(other.length_));
    fresh[other.length_] = 0;
    delete[] data_;
    data_ = fresh;
    capacity_ = capacity;
    length_ = other.length_;
    return *this;
}

StringBuffer::~StringBuffer()
{
    delete[] data_;
}

// Returns to the state without an array, unlike clear, which keeps the capacity for reuse.
void StringBuffer::free()
{
    delete[] data_;
    data_ = nullptr;
    capacity_ = 0;
    length_ = 0;
}

// Takes effect at the next growth; the present array keeps its size.
void StringBuffer::setChunkSize(int64_t n)
{
    chunk_ = chunkOf(n);
}

void StringBuffer::setGrowthFactor(float x)
{
    factor_ = factorOf(x);
}

// With a chunk of 16, 17 becomes 32 while 16 stays 16.
int64_t StringBuffer::roundToChunk(int64_t n) const
{
    return (n + chunk_ - 1) / chunk_ * chunk_;
}

// need counts bytes including any terminator, and must exceed length_ so that the terminator
// written here fits. With chunk 16, factor 1.5 and capacity 64, a need of 70 rounds to 80, but the
// factor asks for 96, so 96 is allocated. The caller owns the returned old array, which is null on
// the first allocation.
char* StringBuffer::grow(int64_t need)
{
    int64_t capacity = roundToChunk(need);
    if (factor_ > 0.0f) {
        const int64_t scaled = static_cast<int64_t>(static_cast<double>(factor_) * static_cast<double>(capacity_));
        if (scaled > capacity)
            capacity = roundToChunk(scaled);
    }
    char* fresh = new char[static_cast<size_t>(capacity)];
    if (data_)
        std::memcpy(fresh, data_, static_cast<size_t>(length_));
    fresh[length_] = 0;
    char* old = data_;
    data_ = fresh;
    capacity_ = capacity;
    return old;
}

// Makes room for k more characters and the terminator, hence >= rather than >. Returns null when
// the present array is big enough; otherwise the caller must delete the result.
char* StringBuffer::reserveMore(int64_t k)
{
    if (!data_ || length_ + k >= capacity_)
        return grow(length_ + k + 1);
    return nullptr;
}

// bytes may point into this buffer, so the copy uses memmove. On the growing path the old array
// lives until the function ends, which keeps such a source readable during the copy.
void StringBuffer::appendBytes(const char* bytes, int64_t k)
{
    if (k <= 0)
        return;
    if (data_ && length_ + k < capacity_) {
        std::memmove(data_ + length_, bytes, static_cast<size_t>(k));
        length_ += k;
        data_[length_] = 0;
        return;
    }
    FreeLater old{reserveMore(k)};
    std::memmove(data_ + length_, bytes, static_cast<size_t>(k));
    length_ += k;
    data_[length_] = 0;
}

// A leading zero counts as empty even when length_ is not 0.
bool StringBuffer::isEmpty() const
{
    return !data_ || length_ == 0 || data_[0] == 0;
}

// Leaves an allocated, empty text even if no array was held before, so data_ can be used directly
// afterwards.
void StringBuffer::clear()
{
    if (!data_) {
        data_ = new char[static_cast<size_t>(chunk_)];
        capacity_ = chunk_;
    }
    length_ = 0;
    data_[0] = 0;
}

// Cuts the text or reserves room, but never lengthens the text: n above the current length at most
// enlarges the array. A negative n drops characters from the end, so length 10 with n = -3 leaves
// 7, and with n = -12 leaves 0.
void StringBuffer::setLength(int64_t n)
{
    if (n > capacity_ || (!data_ && n > 0))
        delete[] grow(n);
    if (!data_)
        return;
    if (n < 0)
        length_ = -n >= length_ ? 0 : length_ + n;
    else if (n < length_)
        length_ = n;
    data_[length_] = 0;
}

CharString StringBuffer::toCharString() const
{
    if (!data_)
        return CharString();
    return CharString(data_);
}

StringBuffer& StringBuffer::append(const char* text)
{
    if (text && *text)
        appendBytes(text, textLength(text));
    return *this;
}

StringBuffer& StringBuffer::append(const CharString& text)
{
    return append(text.ptr());
}

// Stops at the first zero or after n characters, so text needs no terminator when n bytes are
// readable.
StringBuffer& StringBuffer::append(const char* text, int64_t n)
{
    if (!text || n <= 0)
        return *this;
    int64_t k = 0;
    while (k < n && text[k])
        ++k;
    appendBytes(text, k);
    return *this;
}

StringBuffer& StringBuffer::append(const StringBuffer& other)
{
    if (other.data_ && other.length_ > 0) {
        const int64_t k = other.length_;
        FreeLater old{reserveMore(k)};
        // other.data_ is read after the growth: appending a buffer to itself copies its old text.
        const char* source = &other == this ? (old.array ? old.array : data_) : other.data_;
        std::memmove(data_ + length_, source, static_cast<size_t>(k));
        length_ += k;
        data_[length_] = 0;
    }
    return *this;
}

// Formats twice, first to learn the length and then into the reserved room. A va_list cannot be
// walked again after use, so the second pass has its own copy. A formatting error or an empty
// result appends nothing.
StringBuffer& StringBuffer::appendf(const char* format, ...)
{
    if (!format || !*format)
        return *this;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n > 0) {
        // The old array stays alive while formatting, in case an argument points into it.
        FreeLater old{reserveMore(n)};
        std::vsnprintf(data_ + length_, static_cast<size_t>(n) + 1, format, again);
        length_ += n;
        data_[length_] = 0;
    }
    va_end(again);
    return *this;
}

// A zero character is ignored, since it would end the text early for anyone reading data_ as a
// string.
StringBuffer& StringBuffer::appendChar(char c)
{
    if (c)
        appendBytes(&c, 1);
    return *this;
}

StringBuffer& StringBuffer::appendChars(char c, int64_t n)
{
    if (!c || n <= 0)
        return *this;
    FreeLater old{reserveMore(n)};
    std::memset(data_ + length_, c, static_cast<size_t>(n));
    length_ += n;
    data_[length_] = 0;
    return *this;
}

StringBuffer& StringBuffer::appendInt(int32_t value, int radix)
{
    // Sized for 32 binary digits, a sign and the terminator; the unsigned version needs no sign
    // and has 33.
    char text[34];
    return append(int64ToRadixText(value, text, radix, sizeof text));
}

StringBuffer& StringBuffer::appendUInt(uint32_t value, int radix)
{
    char text[33];
    return append(uint64ToRadixText(value, text, radix, sizeof text));
}

StringBuffer& StringBuffer::appendInt64(int64_t value, int radix)
{
    // Room for 64 binary digits, a sign and the terminator.
    char text[66];
    return append(int64ToRadixText(value, text, radix, sizeof text));
}

StringBuffer& StringBuffer::appendUInt64(uint64_t value, int radix)
{
    char text[65];
    return append(uint64ToRadixText(value, text, radix, sizeof text));
}

// Each byte takes two digits. Bit 2 of flags reverses the whole block passed here.
StringBuffer& StringBuffer::appendHex(const void* bytes, int64_t n, int flags)
{
    if (!bytes || n <= 0)
        return *this;
    FreeLater old{reserveMore(2 * n)};
    writeHex(data_ + length_, static_cast<const unsigned char*>(bytes), n, flags);
    length_ += 2 * n;
    data_[length_] = 0;
    return *this;
}

namespace {

// Lengths of the texts to join: on the stack for up to 64 texts, on the heap above.
class JoinLengths {
public:
    // lengths already points at local through its default initializer and is redirected only for
    // 65 texts or more.
    explicit JoinLengths(int count)
    {
        if (count > 64) {
            heap.reset(new int64_t[static_cast<size_t>(count)]);
            lengths = heap.get();
        }
    }
    int64_t& operator[](int i) { return lengths[i]; }

private:
    int64_t local[64];
    ArrayPtr<int64_t> heap;
    int64_t* lengths = local;
};

}  // namespace

// Measures every text once and reserves the whole result in one step. Null texts count as empty
// but keep their separators: "a", null, "b" joined with "," needs 2 + 1 + 0 + 1 = 4 characters and
// gives "a,,b".
StringBuffer& StringBuffer::join(const char* const* texts, int count, const char* separator)
{
    if (!texts || count <= 0)
        return *this;
    if (!separator)
        separator = "";
    JoinLengths lengths(count);
    const int64_t separatorLength = textLength(separator);
    int64_t total = separatorLength * (count - 1);
    for (int i = 0; i < count; ++i) {
        lengths[i] = textLength(texts[i]);
        total += lengths[i];
    }
    if (total <= 0)
        return *this;
    // The texts may lie in this buffer: the old array outlives the copying. The lengths must be
    // known by now, because the first write replaces the terminator such a text ends with.
    FreeLater old{reserveMore(total)};
    char* out = data_ + length_;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            std::memmove(out, separator, static_cast<size_t>(separatorLength));
            out += separatorLength;
        }
        std::memmove(out, texts[i] ? texts[i] : "", static_cast<size_t>(lengths[i]));
        out += lengths[i];
    }
    length_ += total;
    data_[length_] = 0;
    return *this;
}

StringBuffer& StringBuffer::join(const Table<const char*>& texts, const char* separator)
{
    return join(texts.data, texts.count, separator);
}

StringBuffer& StringBuffer::join(const Table<CharString>& texts, const char* separator)
{
    if (texts.count <= 0)
        return *this;
    // Up to 64 pointers stay on the stack, the same limit as in JoinLengths. The pointers are
    // borrowed from the table's strings for the duration of the call.
    if (texts.count <= 64) {
        const char* pointers[64];
        for (int i = 0; i < texts.count; ++i)
            pointers[i] = texts.data[i].ptr();
        return join(pointers, texts.count, separator);
    }
    ArrayPtr<const char*> pointers(new const char*[static_cast<size_t>(texts.count)]);
    for (int i = 0; i < texts.count; ++i)
        pointers[i] = texts.data[i].ptr();
    return join(pointers.get(), texts.count, separator);
}

// Writes the bytes as hex in groups and lines. Bit 2 of flags reverses the bytes inside each
// group, not across the dump, because every group is a separate appendHex call. Without a group
// size the result is plain hex with no layout.
StringBuffer& StringBuffer::appendHexDump(const void* bytes, int64_t n, const HexDumpLayout& layout, int flags)
{
    if (!bytes || n <= 0)
        return *this;
    if (layout.bytesPerGroup < 1)
        return appendHex(bytes, n, flags);

    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    const int64_t perGroup = layout.bytesPerGroup;
    const int64_t groups = n / perGroup;
    const int64_t leftover = n % perGroup;
    // Without a line limit, groups + 1 is more than the group index can reach, so only the first
    // group starts a line and leftover bytes stay on it.
    const int64_t perLine = layout.groupsPerLine >= 1 ? layout.groupsPerLine : groups + 1;
    const bool indent = layout.indentCount != 0 && layout.indentChar != 0;

    // Room for the whole dump at once.
    const int64_t groupCount = groups + (leftover ? 1 : 0);
    // The leftover group needs a line of its own only when the full groups end exactly at a line
    // end. Ten bytes in groups of 4, two groups per line, make 2 full groups on one line and 2
    // leftover bytes on a second.
    const int64_t lineCount = (groups + perLine - 1) / perLine + (leftover && groups % perLine == 0 ? 1 : 0);
    const int64_t wrap = (indent ? layout.indentCount : 0) + (layout.lineCallback ? layout.callbackWidth : 0) + 1;
    const int64_t total = 2 * n + groupCount * (layout.groupPrefix.length() + layout.groupSuffix.length() +
                                                layout.groupSeparator.length()) +
                          lineCount * wrap;
    // This only saves repeated growth; the appends below still reserve for themselves if the
    // callback writes more than callbackWidth. The old array goes at once, so bytes must not point
    // into this buffer.
    delete[] reserveMore(total);

    // The newline comes before each line but the first, so the dump does not end with one. The
    // callback runs after the indent and receives this buffer, the line number and the index of
    // the line's first group.
    auto startLine = [&](int64_t line, int64_t firstGroup) {
        if (line > 0)
            appendChar('\n');
        if (indent)
            appendChars(layout.indentChar, layout.indentCount);
        if (layout.lineCallback)
            layout.lineCallback(*this, static_cast<int>(line), static_cast<int>(firstGroup));
    };
    auto group = [&](const unsigned char* from, int64_t count) {
        append(layout.groupPrefix);
        appendHex(from, count, flags);
        append(layout.groupSuffix);
    };

    int64_t line = 0;
    for (int64_t g = 0; g < groups; ++g) {
        const int64_t column = g % perLine;
        if (column == 0)
            startLine(line++, g);
        else
            append(layout.groupSeparator);
        group(in + g * perGroup, perGroup);
    }
    if (leftover) {
        // Leftover bytes continue a line that has room; otherwise, or when there are no full
        // groups, they start one.
        if (groups > 0 && groups % perLine != 0)
            append(layout.groupSeparator);
        else
            startLine(line, groups);
        group(in + groups * perGroup, leftover);
    }
    return *this;
}

}  // namespace QUtils
