// Extra OpenEXR header attributes given as text: "name=value; name=value ...".
// The parser types each value by how it is written (int, float, tuple, matrix or
// text) and inserts it into a header through ExrHeaderWrapper.
#pragma once

#include <OpenEXR/ImfHeader.h>

#include "qutils/errorchain.h"

// Thin adapter that inserts typed attributes into one OpenEXR header. Every insert
// replaces an attribute of the same name and type; a clash with another type throws
// OpenEXR's type exception.
class ExrHeaderWrapper {
public:
  explicit ExrHeaderWrapper(Imf::Header &header) : header(header) {}

  bool addInt(const char *name, int value);
  bool addFloat(const char *name, float value);
  bool addString(const char *name, const char *value);
  // 1 value: int; 2: V2i; 3: V3i; 4: Box2i. Other counts insert nothing and give false.
  bool addInts(const char *name, int count, const int *values);
  // min (values[0], values[1]), max (values[2], values[3]).
  bool addIntBox(const char *name, const int *values);
  // 1 value: float; 2: V2f; 3: V3f; 4: Box2f. Other counts insert nothing and give false.
  bool addFloats(const char *name, int count, const float *values);
  bool addFloatBox(const char *name, const float *values);
  // 9 values: M33f; 16: M44f; row by row. Other counts insert nothing and give false.
  bool addFloatMatrix(const char *name, int count, const float *values);

private:
  Imf::Header &header;
};

// The list parser over an attribute sink. The text is changed in place (NUL bytes after
// names and values), so callers pass a copy.
template <class Wrapper>
class AttrParser {
public:
  // Null when the whole text was read; otherwise one record with a code of -1 to -4 and
  // the position counted from the first non-blank character. Attributes of the items
  // before an error stay inserted. OpenEXR's exceptions pass through.
  static QUtils::ErrorChain WriteEXRExtraAttributes(Imf::Header &header, char *text);
};

extern template class AttrParser<ExrHeaderWrapper>;

// True when the value is a parenthesised tuple of 1, 2, 3, 4, 9 or 16 numbers and its
// attribute was inserted.
bool parseAttributeValue(ExrHeaderWrapper &wrapper, const char *name, const char *value);

// WriteEXRExtraAttributes with numbers read under the C locale on the calling thread.
QUtils::ErrorChain WriteEXRExtraAttributesLocaleSafe(Imf::Header &header, char *text);
