/*
 * Holds one text as UTF-8, UTF-16 or both, and makes the missing form when it is first asked for.
 * The text pointers refer either to the caller's memory or to a buffer the object owns, and only
 * owned buffers are freed, so borrowed text must outlive the object and its copies. The accessors
 * keep a conversion for later calls, which changes members even in const methods; sharing an
 * object between threads therefore needs a lock. Sizes and lengths include the terminator.
 */
#include "qutils/widetext.h"

#include <cstring>
#include <new>
#include <utility>

#include "qutils/utf.h"

namespace QUtils {

namespace {

int wideLen(const char16_t* text) {
  int n = 0;
  while (text[n]) n++;
  return n;
}

// Copies at most size units and zero-fills the rest; a full destination is not terminated.
template <class C>
void paddedCopy(C* dest, const C* src, int size) {
  int i = 0;
  for (; i < size && src[i]; i++) dest[i] = src[i];
  for (; i < size; i++) dest[i] = 0;
}

template <class C>
C* duplicate(const C* src, int units) {
  if (!src || units <= 0) return nullptr;
  C* copy = new C[static_cast<size_t>(units)];
  std::memcpy(copy, src, sizeof(C) * static_cast<size_t>(units));
  return copy;
}

}  // namespace

WideText::WideText(const char* text) : utf8Text(text), utf8Size(text ? static_cast<int>(std::strlen(text)) + 1 : 0) {}

WideText::WideText(const char16_t* text) : wideText(text), wideSize(text ? wideLen(text) + 1 : 0) {}

WideText::WideText(const CharString& text) : WideText(text.ptr()) {}

WideText::WideText(const WideText& other) { copyFrom(other); }

WideText& WideText::operator=(const WideText& other) {
  if (this == &other) return *this;
  // Copy first, so a failed allocation leaves this object as it was; the old state goes with `copy`.
  WideText copy(other);
  std::swap(utf8Text, copy.utf8Text);
  std::swap(utf8Owned, copy.utf8Owned);
  std::swap(utf8Size, copy.utf8Size);
  std::swap(wideText, copy.wideText);
  std::swap(wideOwned, copy.wideOwned);
  std::swap(wideSize, copy.wideSize);
  return *this;
}

WideText::~WideText() { freeOwned(); }

void WideText::freeOwned() {
  delete[] utf8Owned;
  delete[] wideOwned;
  utf8Owned = nullptr;
  wideOwned = nullptr;
}

void WideText::copyFrom(const WideText& other) {
  utf8Size = other.utf8Size;
  wideSize = other.wideSize;
  utf8Owned = duplicate(other.utf8Owned, other.utf8Size);
  try {
    wideOwned = duplicate(other.wideOwned, other.wideSize);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the first buffer is
    // freed by hand.
    delete[] utf8Owned;
    throw;
  }
  // A pointer to the other object's own buffer must move to the new duplicate, or it would dangle
  // once that object is gone; a borrowed pointer is taken over as it is.
  utf8Text = other.utf8Owned && other.utf8Text == other.utf8Owned ? utf8Owned : other.utf8Text;
  wideText = other.wideOwned && other.wideText == other.wideOwned ? wideOwned : other.wideText;
}

const char16_t* WideText::wide() { return static_cast<const WideText*>(this)->wide(); }

const char16_t* WideText::wide() const {
  if (wideText || !utf8Text) return wideText;
  // The first pass only counts and the second writes; n leaves out the terminator, hence n + 1.
  int n = utf8ToUtf16(utf8Text, nullptr, 0);
  char16_t* converted = new (std::nothrow) char16_t[static_cast<size_t>(n) + 1];
  // No member has changed yet, so after a failed allocation a later call can try again.
  if (!converted) return nullptr;
  utf8ToUtf16(utf8Text, converted, n + 1);
  delete[] wideOwned;
  wideOwned = converted;
  wideSize = n + 1;
  wideText = converted;
  return wideText;
}

const char* WideText::utf8() { return static_cast<const WideText*>(this)->utf8(); }

const char* WideText::utf8() const {
  if (utf8Text || !wideText) return utf8Text;
  int n = utf16ToUtf8(wideText, nullptr, 0);
  char* converted = new (std::nothrow) char[static_cast<size_t>(n) + 1];
  if (!converted) return nullptr;
  utf16ToUtf8(wideText, converted, n + 1);
  delete[] utf8Owned;
  utf8Owned = converted;
  utf8Size = n + 1;
  utf8Text = converted;
  return utf8Text;
}

// Stores no conversion: while only UTF-16 is held, the length is counted anew on each call.
int WideText::utf8Length() const {
  if (utf8Owned) return utf8Size;
  if (utf8Text) return static_cast<int>(std::strlen(utf8Text)) + 1;
  if (wideText) return utf16ToUtf8(wideText, nullptr, 0) + 1;
  return 0;
}

int WideText::wideLength() const {
  if (wideOwned) return wideSize;
  if (wideText) return wideLen(wideText) + 1;
  if (utf8Text) return utf8ToUtf16(utf8Text, nullptr, 0) + 1;
  return 0;
}

// Held UTF-8 is padded with zeros, and is not terminated when it fills the destination; converted
// text is terminated but the rest is left alone. With no text at all the destination is untouched.
void WideText::copyUtf8(char* dest, int size) const {
  if (!dest || size <= 0) return;
  if (utf8Text)
    paddedCopy(dest, utf8Text, size);
  else if (wideText)
    utf16ToUtf8(wideText, dest, size);
}

char16_t* WideText::copyWide(char16_t* dest, int size) const {
  if (!wideText && !utf8Text) return nullptr;
  if (!dest || size <= 0) return dest;
  if (wideText)
    paddedCopy(dest, wideText, size);
  else
    utf8ToUtf16(utf8Text, dest, size);
  return dest;
}

CharString WideText::toCharString() const { return CharString(utf8()); }

}  // namespace QUtils
