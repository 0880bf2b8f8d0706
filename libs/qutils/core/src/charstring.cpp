/*
 * Holds text in reference-counted heap blocks that copies of a string share until one of them
 * changes its text. The changing methods take the same path: detach() rescues source text that
 * lies in the string's own block, reserve() provides an unshared block of the right size, then the
 * text and its terminator are written. A block whose allocation failed has null data and reads as
 * empty text. The bounded helpers at the end work on plain character arrays, and a separate
 * append-only string owns its array alone and grows it by doubling.
 */
#include "qutils/charstring.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace QUtils {

CharStringBuf::CharStringBuf(int size) { grow(size); }

CharStringBuf::~CharStringBuf() {
  std::free(data);
  data = nullptr;
  refCount = 0;
}

// Resizes the block to exactly size bytes and returns the new address. Zero or less frees it, and
// a refused resize loses the old text too, so callers test data before they write.
char* CharStringBuf::grow(int size) {
  if (size <= 0) {
    std::free(data);
    data = nullptr;
  } else if (data) {
    char* moved = static_cast<char*>(std::realloc(data, static_cast<size_t>(size)));
    if (!moved) std::free(data);  // a refused resize must not leak the old block
    data = moved;
  } else {
    data = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  }
  return data;
}

void CharStringBuf::destroy() { delete this; }

namespace {

// True when p points into the text held by buf (terminator included).
bool pointsInto(const CharStringBuf* buf, const char* p) {
  if (!buf || !buf->data || !p) return false;
  auto start = reinterpret_cast<std::uintptr_t>(buf->data);
  auto at = reinterpret_cast<std::uintptr_t>(p);
  return at >= start && at <= start + std::strlen(buf->data);
}

// Copy of n characters of text when it lies in buf, so the caller may resize buf.
std::unique_ptr<char[]> detach(const CharStringBuf* buf, const char*& text, int n) {
  if (!pointsInto(buf, text)) return nullptr;
  std::unique_ptr<char[]> copy(new char[static_cast<size_t>(n) + 1]);
  std::memcpy(copy.get(), text, static_cast<size_t>(n));
  copy[n] = 0;
  text = copy.get();
  return copy;
}

}  // namespace

CharString::CharString(const char* text) {
  if (text) setText(text, static_cast<int>(std::strlen(text)));
}

CharString::CharString(const char* text, int n) {
  if (!text || n <= 0) return;
  // Sized by n although the text may end sooner: n = 10 with "abc" takes 11 bytes and stores 3
  // characters plus the terminator.
  buf = new CharStringBuf(n + 1);
  if (buf->data) {
    int m = boundedLength(text, n);
    std::memcpy(buf->data, text, static_cast<size_t>(m));
    buf->data[m] = 0;
  }
}

CharString::CharString(int n, char c) {
  if (n <= 0) return;
  buf = new CharStringBuf(n + 1);
  if (buf->data) {
    std::memset(buf->data, c, static_cast<size_t>(n));
    buf->data[n] = 0;
  }
}

CharString::CharString(const CharString& other) noexcept : buf(other.buf) {
  if (buf) ++buf->refCount;
}

CharString::CharString(CharString&& other) noexcept : buf(other.buf) { other.buf = nullptr; }

CharString::~CharString() { release(); }

CharString& CharString::operator=(const CharString& other) noexcept {
  // Covers self-assignment as well as two strings that already share a block; the count must not
  // change in either case.
  if (buf == other.buf) return *this;
  if (other.buf) ++other.buf->refCount;
  release();
  buf = other.buf;
  return *this;
}

CharString& CharString::operator=(CharString&& other) noexcept {
  if (this != &other) {
    release();
    buf = other.buf;
    other.buf = nullptr;
  }
  return *this;
}

void CharString::release() {
  if (buf && buf->refCount-- == 1) buf->destroy();
  buf = nullptr;
}

// New private text of n characters (no terminator expected in text).
void CharString::setText(const char* text, int n) {
  // Without the copy, resizing a block held by this string alone could move or cut the very text
  // about to be read.
  auto copy = detach(buf, text, n);
  reserve(n, false);
  if (buf->data) {
    std::memcpy(buf->data, text, static_cast<size_t>(n));
    buf->data[n] = 0;
  }
}

int CharString::length() const { return buf && buf->data ? static_cast<int>(std::strlen(buf->data)) : 0; }

bool CharString::empty() const { return !buf || !buf->data || !buf->data[0]; }

void CharString::assign(const char* text) {
  if (!text) {
    release();
    return;
  }
  if (buf && text == buf->data) return;
  setText(text, static_cast<int>(std::strlen(text)));
}

void CharString::assign(const char* text, int n) {
  if (!text || n <= 0) {
    release();
    return;
  }
  int m = boundedLength(text, n);
  auto copy = detach(buf, text, m);
  // Reserves room for n characters, not just the m that were found before a terminator.
  reserve(n, false);
  if (buf->data) {
    std::memcpy(buf->data, text, static_cast<size_t>(m));
    buf->data[m] = 0;
  }
}

void CharString::append(const CharString& other) {
  if (!other.buf || !other.buf->data) return;
  append(other.buf->data);
}

void CharString::append(const char* text) {
  if (!text) return;
  int n = static_cast<int>(std::strlen(text));
  auto copy = detach(buf, text, n);
  // Measured before reserve(), since the resized block need not be terminated until the new text
  // is written.
  int old = length();
  if (!buf)
    buf = new CharStringBuf(n + 1);
  else
    reserve(old + n, true);
  if (buf->data) {
    std::memcpy(buf->data + old, text, static_cast<size_t>(n));
    buf->data[old + n] = 0;
  }
}

void CharString::append(const char* text, int n) {
  if (!text || n <= 0) return;
  int m = boundedLength(text, n);
  auto copy = detach(buf, text, m);
  int old = length();
  if (!buf)
    buf = new CharStringBuf(n + 1);
  else
    reserve(old + n, true);
  if (buf->data) {
    std::memcpy(buf->data + old, text, static_cast<size_t>(m));
    buf->data[old + m] = 0;
  }
}

// Cuts the text or pads it with fill: "abc" set to 5 with 'x' becomes "abcxx". A length of zero or
// less drops the block.
void CharString::setLength(int n, char fill) {
  if (n <= 0) {
    release();
    return;
  }
  int old = length();
  if (n == old) return;
  reserve(n, true);
  if (!buf->data) return;
  if (n > old && fill) std::memset(buf->data + old, fill, static_cast<size_t>(n - old));
  buf->data[n] = 0;
}

// Makes room for n characters plus terminator in a block that no other string shares. The keep
// flag matters just for a shared block, since a sole owner's resize preserves the bytes that fit.
// The caller has to write the terminator, because a shrunken block may have lost its own.
void CharString::reserve(int n, bool keep) {
  if (!buf) {
    buf = new CharStringBuf(n + 1);
    return;
  }
  if (buf->refCount == 1) {
    buf->grow(n + 1);
    return;
  }
  CharStringBuf* fresh = new CharStringBuf(n + 1);
  if (keep && fresh->data) copyString(fresh->data, buf->data ? buf->data : "", n + 1);
  release();
  buf = fresh;
}

void CharString::makeUnique() {
  if (!buf || buf->refCount == 1) return;
  int len = length();
  CharStringBuf* fresh = new CharStringBuf(len + 2);
  // Size len + 1 copies the whole text and its terminator; the block has one byte more than that.
  if (fresh->data) copyString(fresh->data, buf->data ? buf->data : "", len + 1);
  release();
  buf = fresh;
}

// Gives up sharing first, so writes do not show in other strings. A copy made afterwards shares
// the block again, so the pointer should not be used past that point.
char* CharString::getWritable() {
  if (!buf) return nullptr;
  makeUnique();
  return buf->data;
}

bool operator==(const CharString& a, const CharString& b) {
  // A string without a block equals one that holds "".
  if (a.empty() || b.empty()) return a.empty() == b.empty();
  return std::strcmp(a.ptr(), b.ptr()) == 0;
}

// Copies at most size - 1 characters, terminates the result and returns the bytes written
// including the terminator: "hello" with size 4 stores "hel" and returns 4.
int copyString(char* dest, const char* src, int size) {
  if (!dest || size <= 0) return 0;
  int i = 0;
  if (src)
    for (; i < size - 1 && src[i]; i++) dest[i] = src[i];
  dest[i] = 0;
  return i + 1;
}

int boundedLength(const char* text, int n) {
  if (!text) return 0;
  int i = 0;
  while (i < n && text[i]) i++;
  return i;
}

// Compares characters as signed values, so bytes from 0x80 up sort before ASCII. The test comes at
// the end of the loop, so the first character is compared even when n is 0.
int compareBounded(const char* a, const char* b, int n) {
  int i = 0;
  do {
    auto ca = static_cast<signed char>(a[i]);
    auto cb = static_cast<signed char>(b[i]);
    if (ca != cb) return ca - cb;
    if (!ca) return 0;
    i++;
  } while (i < n);
  return 0;
}

SimpleString::SimpleString() : data(new char[32]), length(0), capacity(32) { data[0] = 0; }

SimpleString::~SimpleString() { delete[] data; }

void SimpleString::append(const char* text) {
  if (text) append(text, static_cast<int>(std::strlen(text)));
}

void SimpleString::append(const char* text, int n) {
  if (!text || n <= 0) return;
  n = boundedLength(text, n);
  // Equality also grows the array, which keeps a byte for the terminator: 30 characters plus 2 in
  // a capacity of 32 move to 64.
  if (length + n >= capacity) {
    long long grown = capacity;
    while (length + n >= grown) grown *= 2;
    if (grown > 0x7fffffff) throw std::bad_alloc();
    char* larger = new char[static_cast<size_t>(grown)];
    std::memcpy(larger, data, static_cast<size_t>(length));
    std::memcpy(larger + length, text, static_cast<size_t>(n));  // text may lie in the old array
    delete[] data;
    data = larger;
    capacity = static_cast<int>(grown);
  } else {
    // The text may be part of this same array and overlap the target, which memcpy does not allow.
    std::memmove(data + length, text, static_cast<size_t>(n));
  }
  length += n;
  data[length] = 0;
}

}  // namespace QUtils
