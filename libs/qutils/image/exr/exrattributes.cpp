// Extra-attribute list parser and the OpenEXR header adapter it writes through.
#include "qutils/image/exrattributes.h"

#include <OpenEXR/ImfBoxAttribute.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfMatrixAttribute.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfVecAttribute.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "qutils/clocaleguard.h"
#include "qutils/refbuffer.h"

// Turns a text of name=value pairs, separated by semicolons, into typed attributes of an OpenEXR
// header. The parser cuts the caller's buffer in place with NULs and hands each pair to
// insertValue, which tries integer, float and parenthesised tuple before it settles for a string.
// The wrapper methods build the matching Imf attribute and return false when a count of values has
// no type. Each pair is inserted as soon as it is parsed, so an error further on leaves the
// earlier attributes in the header.
bool ExrHeaderWrapper::addInt(const char *name, int value) {
  header.insert(name, Imf::IntAttribute(value));
  return true;
}

bool ExrHeaderWrapper::addFloat(const char *name, float value) {
  header.insert(name, Imf::FloatAttribute(value));
  return true;
}

bool ExrHeaderWrapper::addString(const char *name, const char *value) {
  header.insert(name, Imf::StringAttribute(value));
  return true;
}

// Two or three values become a vector and four a box; another count inserts nothing and returns
// false.
bool ExrHeaderWrapper::addInts(const char *name, int count, const int *values) {
  switch (count) {
    case 1:
      return addInt(name, values[0]);
    case 2:
      header.insert(name, Imf::V2iAttribute(Imath::V2i(values[0], values[1])));
      return true;
    case 3:
      header.insert(name, Imf::V3iAttribute(Imath::V3i(values[0], values[1], values[2])));
      return true;
    case 4:
      return addIntBox(name, values);
    default:
      return false;
  }
}

// The order is min x, min y, max x, max y: 0, 0, 1919, 1079 gives the corners (0, 0) and (1919,
// 1079).
bool ExrHeaderWrapper::addIntBox(const char *name, const int *values) {
  header.insert(name,
                Imf::Box2iAttribute(Imath::Box2i(Imath::V2i(values[0], values[1]), Imath::V2i(values[2], values[3]))));
  return true;
}

bool ExrHeaderWrapper::addFloats(const char *name, int count, const float *values) {
  switch (count) {
    case 1:
      return addFloat(name, values[0]);
    case 2:
      header.insert(name, Imf::V2fAttribute(Imath::V2f(values[0], values[1])));
      return true;
    case 3:
      header.insert(name, Imf::V3fAttribute(Imath::V3f(values[0], values[1], values[2])));
      return true;
    case 4:
      return addFloatBox(name, values);
    default:
      return false;
  }
}

bool ExrHeaderWrapper::addFloatBox(const char *name, const float *values) {
  header.insert(name,
                Imf::Box2fAttribute(Imath::Box2f(Imath::V2f(values[0], values[1]), Imath::V2f(values[2], values[3]))));
  return true;
}

// Values come row by row: with nine of them, values[5] lands in m[1][2].
bool ExrHeaderWrapper::addFloatMatrix(const char *name, int count, const float *values) {
  if (count == 9) {
    Imath::M33f m;
    for (int i = 0; i < 9; ++i) m[i / 3][i % 3] = values[i];
    header.insert(name, Imf::M33fAttribute(m));
    return true;
  }
  if (count == 16) {
    Imath::M44f m;
    for (int i = 0; i < 16; ++i) m[i / 4][i % 4] = values[i];
    header.insert(name, Imf::M44fAttribute(m));
    return true;
  }
  return false;
}

namespace {

const char *const PARSER_NAME = "<unnamed>::AttrParser<<unnamed>::ExrHeaderWrapper>::WriteEXRExtraAttributes";
const char *const INT_START = "-+0123456789";
const char *const INT_DIGITS = "0123456789";
const char *const FLOAT_CHARS = "-+0123456789.e";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// strchr also finds the set's own terminating NUL, so without the first test the end of a text
// would count as a member.
bool inSet(char c, const char *set) { return c != 0 && std::strchr(set, c) != nullptr; }

// Cuts blanks at the end of [begin, end) by writing NUL over them.
void trimEnd(char *begin, char *end) {
  while (end > begin && isBlank(end[-1])) *--end = 0;
}

// An integer start character followed by digits only.
bool isIntText(const char *text) {
  if (!inSet(text[0], INT_START)) return false;
  for (const char *p = text + 1; *p; ++p) {
    if (!inSet(*p, INT_DIGITS)) return false;
  }
  return true;
}

// A non-empty integer start character followed by float characters only.
bool isFloatItem(const char *text) {
  if (!inSet(text[0], INT_START)) return false;
  for (const char *p = text + 1; *p; ++p) {
    if (!inSet(*p, FLOAT_CHARS)) return false;
  }
  return true;
}

// Float: an integer start character, at least one following non-digit, and float
// characters only.
bool isFloatText(const char *text) {
  if (!inSet(text[0], INT_START)) return false;
  bool nonDigit = false;
  for (const char *p = text + 1; *p; ++p) {
    if (!inSet(*p, FLOAT_CHARS)) return false;
    // Keeps plain integers out: "12" has no non-digit and fails, while "1.5" and "1e3" pass.
    if (!inSet(*p, INT_DIGITS)) nonDigit = true;
  }
  return nonDigit;
}

// Decimal integer saturated to 32 bits, as a 32-bit strtol gives it.
int toInt(const char *text) {
  // Parsing in 64 bits makes the overflow visible: "3000000000" becomes 2147483647 instead of
  // wrapping. Longer texts are already saturated by strtoll and clamp the same way.
  long long v = std::strtoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// atof follows the locale's decimal point: under a decimal comma "1.5" would read as 1.
float toFloat(const char *text) { return static_cast<float>(std::atof(text)); }

bool parseIntTuple(ExrHeaderWrapper &wrapper, const char *name, int count, char **items) {
  // Four slots are enough because parseAttributeValue comes here only with counts up to 4.
  int values[4];
  for (int i = 0; i < count; ++i) values[i] = toInt(items[i]);
  return wrapper.addInts(name, count, values);
}

bool parseFloatTuple(ExrHeaderWrapper &wrapper, const char *name, int count, char **items) {
  float values[16];
  for (int i = 0; i < count; ++i) {
    // One bad item rejects the tuple before anything is inserted, so insertValue can still store
    // the whole text as a string. Integer items are fine here: "(1, 2.5)" gives the vector 1, 2.5.
    if (!isFloatItem(items[i])) return false;
    values[i] = toFloat(items[i]);
  }
  if (count == 9 || count == 16) return wrapper.addFloatMatrix(name, count, values);
  return wrapper.addFloats(name, count, values);
}

// Releases a scratch buffer when the scope ends.
struct ScratchText {
  QUtils::RefBuffer<char> buffer;
  ~ScratchText() { buffer.release(); }
};

// "12" becomes an int, "1.5" a float, "(1,2)" a V2i and the rest strings. Quotes force a string,
// since a leading quote fails the three earlier tests: '12' is stored as the text 12.
void insertValue(ExrHeaderWrapper &wrapper, const char *name, char *value) {
  if (isIntText(value)) {
    wrapper.addInt(name, toInt(value));
    return;
  }
  if (isFloatText(value)) {
    wrapper.addFloat(name, toFloat(value));
    return;
  }
  if (parseAttributeValue(wrapper, name, value)) return;
  const size_t n = std::strlen(value);
  if (n >= 1 && (value[0] == '\'' || value[0] == '"') && value[n - 1] == value[0]) {
    // A lone quote is both first and last character; stripping two would run past the text, so it
    // becomes an empty string.
    if (n == 1) {
      value[0] = 0;
    } else {
      value[n - 1] = 0;
      ++value;
    }
  }
  wrapper.addString(name, value);
}

}  // namespace

// Works on a copy and leaves value untouched, because after a false return the caller stores the
// same text as a string.
bool parseAttributeValue(ExrHeaderWrapper &wrapper, const char *name, const char *value) {
  if (value[0] != '(') return false;
  const char *close = std::strchr(value, ')');
  if (!close) return false;
  // Items are commas plus one, so "()" counts as one empty item, which both the integer and the
  // float test reject.
  int count = 1;
  for (const char *p = value + 1; p < close; ++p) {
    if (*p == ',') ++count;
  }
  for (const char *p = close + 1; *p; ++p) {
    if (!isBlank(*p)) return false;
  }
  // Admits only counts that have an attribute type, and thereby also bounds items here and the
  // values arrays of the tuple parsers.
  if (!(count <= 4 || count == 9 || count == 16)) return false;

  const int length = static_cast<int>(close - (value + 1));
  ScratchText scratch;
  char *text = scratch.buffer.allocate(length + 1);
  std::memcpy(text, value + 1, static_cast<size_t>(length));
  text[length] = 0;

  char *items[16];
  int found = 0;
  char *p = text;
  for (;;) {
    char *item = p;
    while (*p && *p != ',') ++p;
    // Must be read before the NUL below overwrites the comma, or the loop would stop after the
    // first item.
    const bool last = *p == 0;
    *p = 0;
    trimEnd(item, p);
    while (isBlank(*item)) ++item;
    items[found++] = item;
    if (last) break;
    ++p;
  }

  // Nine and sixteen values go to the float path even when all are integers, since they become
  // float matrices. "(1,2,3)" gives a V3i, "(1,2,3.5)" a V3f.
  bool allInts = count <= 4;
  for (int i = 0; allInts && i < count; ++i) allInts = isIntText(items[i]);
  if (allInts) return parseIntTuple(wrapper, name, count, items);
  return parseFloatTuple(wrapper, name, count, items);
}

template <class Wrapper>
QUtils::ErrorChain AttrParser<Wrapper>::WriteEXRExtraAttributes(Imf::Header &header, char *text) {
  Wrapper wrapper(header);
  char *p = text;
  while (isBlank(*p)) ++p;
  char *const start = p;
  // Error positions count from the first non-blank character: in "  a;b" the semicolon is at
  // position 1.
  auto position = [start](const char *at) { return static_cast<int>(at - start); };

  for (;;) {
    char *name = p;
    while (*p && *p != '=' && *p != ';') ++p;
    if (*p == ';') return QUtils::makeError(PARSER_NAME, -4, "Unexpected token '%c' at position %d", ';', position(p));
    // An empty or blank text also ends here, with position 0.
    if (*p == 0) return QUtils::makeError(PARSER_NAME, -3, "Unexpected end of stream at position %d", position(p));
    *p = 0;
    trimEnd(name, p);
    if (name[0] == 0) return QUtils::makeError(PARSER_NAME, -1, "attribute name expected at position %d", position(name));

    ++p;
    while (isBlank(*p)) ++p;
    char *value = p;
    while (*p && *p != ';') {
      // Quotes have no meaning at this stage, so a quoted value can hold neither '=' nor ';'.
      if (*p == '=') return QUtils::makeError(PARSER_NAME, -4, "Unexpected token '%c' at position %d", '=', position(p));
      ++p;
    }
    // Noted before the separator is overwritten, because it decides below whether another pair may
    // follow.
    const bool separated = *p == ';';
    char *valueEnd = p;
    if (separated) *p++ = 0;
    trimEnd(value, valueEnd);
    if (value[0] == 0) return QUtils::makeError(PARSER_NAME, -2, "attribute value expected at position %d", position(value));

    insertValue(wrapper, name, value);

    if (!separated) return {};
    while (isBlank(*p) || *p == ';') ++p;
    // Runs of separators collapse and trailing ones are accepted, so "a=1;; " succeeds with one
    // attribute.
    if (*p == 0) return {};
  }
}

// The member template is defined in this source file, so other files can link only to
// instantiations made here.
template class AttrParser<ExrHeaderWrapper>;

// The guard spans the whole parse because toFloat depends on the locale.
QUtils::ErrorChain WriteEXRExtraAttributesLocaleSafe(Imf::Header &header, char *text) {
  QUtils::CLocaleGuard guard;
  return AttrParser<ExrHeaderWrapper>::WriteEXRExtraAttributes(header, text);
}
