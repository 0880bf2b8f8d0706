// Shared strings: CharString is a handle to a reference-counted, copy-on-write
// character buffer (null handle = empty string); plus bounded C-string helpers
// and the small growable SimpleString.
#pragma once

namespace QUtils {

// Reference-counted block of text. The block always has exactly the size last
// asked of grow(); there is no spare capacity.
struct CharStringBuf {
  char* data = nullptr;  // C heap block holding the terminated text, or null
  int refCount = 1;

  explicit CharStringBuf(int size);
  CharStringBuf(const CharStringBuf&) = delete;
  CharStringBuf& operator=(const CharStringBuf&) = delete;

  // Resizes the block to n bytes (n = 0 frees it); returns the data pointer, null when refused.
  virtual char* grow(int size);
  // Deletes this buffer object and its block.
  virtual void destroy();

protected:
  virtual ~CharStringBuf();
};

class CharString {
public:
  CharString() noexcept = default;
  CharString(const char* text);  // null gives a null handle, "" a one-byte buffer
  CharString(const char* text, int n);
  CharString(int n, char c);  // n copies of c; n <= 0 gives a null handle
  CharString(const CharString& other) noexcept;
  CharString(CharString&& other) noexcept;
  ~CharString();
  CharString& operator=(const CharString& other) noexcept;
  CharString& operator=(CharString&& other) noexcept;
  CharString& operator=(const char* text) {
    assign(text);
    return *this;
  }

  const char* ptr() const { return buf ? buf->data : nullptr; }
  char operator[](int index) const { return buf->data[index]; }
  int length() const;
  bool empty() const;

  void assign(const char* text);
  void assign(const char* text, int n);
  void append(const CharString& other);
  void append(const char* text, int n);
  void append(const char* text);

  // n <= 0 releases the text; growing pads with `fill` unless it is zero.
  void setLength(int n, char fill);
  // Makes the buffer private with a block of exactly n + 1 bytes; `keep` keeps the
  // text of a shared buffer (a private one always keeps what fits).
  void reserve(int n, bool keep);
  // Gives a shared handle its own copy of the text.
  void makeUnique();
  // Private data that may be changed in place within the text's length; null for a null handle.
  char* getWritable();

  // The buffer's reference count (0 for a null handle).
  int refCount() const { return buf ? buf->refCount : 0; }

private:
  void release();
  void setText(const char* text, int n);

  CharStringBuf* buf = nullptr;  // owns one reference
};

// Equal texts; null and empty strings are all equal.
bool operator==(const CharString& a, const CharString& b);
inline bool operator!=(const CharString& a, const CharString& b) { return !(a == b); }

// Copies at most size - 1 characters and terminates; returns the characters copied + 1,
// or 0 (writing nothing) when size <= 0.
int copyString(char* dest, const char* src, int size);
// Characters before the terminator, at most n.
int boundedLength(const char* text, int n);
// Compares at least one and at most n characters as signed bytes; a's minus b's.
int compareBounded(const char* a, const char* b, int n);

// Growable text with doubling capacity, starting at 32 characters.
class SimpleString {
public:
  SimpleString();
  ~SimpleString();
  SimpleString(const SimpleString&) = delete;
  SimpleString& operator=(const SimpleString&) = delete;

  void append(const char* text);
  void append(const char* text, int n);

  const char* ptr() const { return data; }

  char* data;
  int length;
  int capacity;
};

}  // namespace QUtils
