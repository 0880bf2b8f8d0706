// WideText holds one text as UTF-8 or UTF-16 and hands out the other encoding on
// demand, converting once and keeping the result; for wide-character boundaries.
// ArrayPtr owns an array made with new[].
#pragma once

#include "qutils/charstring.h"

namespace QUtils {

class WideText {
public:
  // The caller's text must outlive this object; null gives no text.
  WideText(const char* text);
  WideText(const char16_t* text);
  WideText(const CharString& text);
  WideText(const WideText& other);
  WideText& operator=(const WideText& other);
  ~WideText();

  // The UTF-16 / UTF-8 form, converted once when needed; null without text or memory.
  const char16_t* wide();
  const char16_t* wide() const;
  const char* utf8();
  const char* utf8() const;

  // Bytes / units of each form including the terminator; 0 without text.
  int utf8Length() const;
  int wideLength() const;

  // Bounded copy that zero-pads the rest of dest (a full dest gets no terminator), or a
  // conversion into dest when only the other form exists; nothing without text.
  void copyUtf8(char* dest, int size) const;
  // The same for UTF-16; returns dest, or null without text.
  char16_t* copyWide(char16_t* dest, int size) const;

  CharString toCharString() const;

private:
  void copyFrom(const WideText& other);
  void freeOwned();

  mutable const char* utf8Text = nullptr;  // the caller's text or utf8Owned
  mutable char* utf8Owned = nullptr;
  mutable int utf8Size = 0;
  mutable const char16_t* wideText = nullptr;  // the caller's text or wideOwned
  mutable char16_t* wideOwned = nullptr;
  mutable int wideSize = 0;
};

template <class T>
class ArrayPtr {
public:
  explicit ArrayPtr(T* array = nullptr) : array(array) {}
  ArrayPtr(const ArrayPtr&) = delete;
  ArrayPtr& operator=(const ArrayPtr&) = delete;
  ~ArrayPtr() {
    T* old = array;
    array = nullptr;
    delete[] old;
  }

  // Takes a new array, freeing the old one when it differs.
  void reset(T* fresh = nullptr) {
    if (fresh == array) return;
    T* old = array;
    array = fresh;
    delete[] old;
  }

  T* get() const { return array; }
  T& operator[](long index) const { return array[index]; }
  explicit operator bool() const { return array != nullptr; }

private:
  T* array;
};

}  // namespace QUtils
