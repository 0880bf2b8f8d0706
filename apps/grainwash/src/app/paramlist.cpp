/*
 * Turns command-line text into an ordered list of name and value pairs and reads typed values back
 * out. parse takes a table of arguments already split, while parseCommandLine skips the program
 * name and leaves the rest to parseString, which does its own splitting, quoting and unescaping.
 * Entries are added through append, and the list owns them; each Param owns heap copies of its two
 * texts. Lookups by name return the first match, so an earlier entry hides a later one of the same
 * name unless findNext is used to go on.
 */
#include "app/paramlist.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "qutils/interfaces/progress.h"
#include "qutils/numbertext.h"

namespace {

// Text need not be terminated at length. The caller owns the result and frees it with delete[].
char* copyText(const char* text, size_t length) {
  char* result = new char[length + 1];
  if (length) std::memcpy(result, text, length);
  result[length] = 0;
  return result;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

const char* skipBlanks(const char* p) {
  while (isBlank(*p)) ++p;
  return p;
}

// A value that begins and ends with a quote character (both present) loses them.
void setUnquoted(Param& param, const char* text) {
  const size_t length = std::strlen(text);
  // The length test keeps a lone quote from counting as both ends.
  if (length >= 2 && text[0] == '"' && text[length - 1] == '"')
    param.setValue(text + 1, int(length - 2));
  else
    param.setValue(text);
}

// The plain decimal conversion: leading digits, 0 for no number, clamped to int.
int plainInt(const char* text) {
  // "12abc" gives 12 and "3000000000" gives INT_MAX.
  const long long v = std::strtoll(text, nullptr, 10);
  return v < INT_MIN ? INT_MIN : (v > INT_MAX ? INT_MAX : int(v));
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

bool sameParamName(const char* a, const char* b) {
  if (!a || !b) return false;
  for (;; ++a, ++b) {
    // Comparing before testing for the end makes a shorter name fail at its terminator, so neither
    // pointer runs past its text.
    if (lowerAscii(*a) != lowerAscii(*b)) return false;
    if (!*a) return true;
  }
}

Param::Param(const char* n, const char* v) {
  setName(n);
  setValue(v);
}

Param::~Param() {
  delete[] name;
  delete[] value;
}

Param::Param(const Param& other) {
  setName(other.getName());
  setValue(other.getValue());
}

Param& Param::operator=(const Param& other) {
  if (this == &other) return *this;
  // The copy is complete before anything here changes, so a failed allocation leaves this entry as
  // it was. The old texts are freed with copy.
  Param copy(other);
  std::swap(name, copy.name);
  std::swap(value, copy.value);
  return *this;
}

void Param::setName(const char* text) {
  if (!text) text = "";
  // The new copy is made before the old text is freed, so text may point into the current name.
  char* fresh = copyText(text, std::strlen(text));
  delete[] name;
  name = fresh;
}

void Param::setValue(const char* text) {
  if (!text) text = "";
  setValue(text, int(std::strlen(text)));
}

void Param::setValue(const char* text, int length) {
  // Copied before the delete, as in setName; a negative length counts as 0.
  char* fresh = copyText(text, length > 0 ? size_t(length) : 0);
  delete[] value;
  value = fresh;
}

int Param::nameIs(const char* other) const { return sameParamName(getName(), other) ? 1 : 0; }

int Param::getString(const char* other, char* destination, int size) const {
  if (!nameIs(other)) return 0;
  if (destination && size >= 1) {
    size_t length = std::strlen(getValue());
    if (length > size_t(size - 1)) length = size_t(size - 1);
    std::memcpy(destination, getValue(), length);
    destination[length] = 0;
  }
  return 1;
}

int Param::getBool(int& destination, QUtils::ProgressCallback* errors) const {
  int v = 0;
  if (QUtils::parseInt(v, getValue()) && (v == 0 || v == 1)) {
    destination = v;
    return 1;
  }
  if (errors)
    errors->error("Integer value of 0 or 1 expected for parameter '%s', but got '%s'", getName(), getValue());
  return 0;
}

int Param::getInt(int& destination, QUtils::ProgressCallback* errors) const {
  int v = 0;
  if (QUtils::parseInt(v, getValue())) {
    destination = v;
    return 1;
  }
  if (errors) errors->error("Integer value expected for parameter '%s', but got '%s'", getName(), getValue());
  return 0;
}

int Param::getFloat(float& destination, QUtils::ProgressCallback* errors) const {
  float v = 0.0f;
  if (QUtils::parseFloat(v, getValue())) {
    destination = v;
    return 1;
  }
  if (errors) errors->error("Floating point value expected for parameter '%s', but got '%s'", getName(), getValue());
  return 0;
}

ParamList::~ParamList() {
  for (int i = 0; i < params.count; ++i) delete params[i];
}

Param* ParamList::append(const char* name, int nameLength) {
  Param* param = new Param;
  // The name usually runs on into "=value" without a terminator, so a terminated copy is made for
  // setName.
  char* text = copyText(name, size_t(nameLength));
  param->setName(text);
  delete[] text;
  param->setValue("");
  params.setCount(params.count + 1);
  params[params.count - 1] = param;
  return param;
}

int ParamList::parse(const QUtils::Table<const char*>& arguments) {
  // The entry still waiting for a value, or null. "-i" "a.exr", "-i=" "a.exr" and "-i" "=" "a.exr"
  // all give i the value a.exr. An argument that begins with '-' opens a new entry, so a negative
  // value has to be written with its '=', as in "-n=-5".
  Param* current = nullptr;
  for (int i = 0; i < arguments.count; ++i) {
    const char* arg = arguments[i];
    if (!arg || !*arg) continue;
    if (arg[0] == '-') {
      const char* name = arg + 1;
      if (*name == '-') ++name;
      const char* equals = std::strchr(name, '=');
      current = append(name, int(equals ? equals - name : int(std::strlen(name))));
      if (equals && equals[1]) {
        setUnquoted(*current, equals + 1);
        current = nullptr;
      }
      continue;
    }
    if (!current) return -1;
    const char* text = arg[0] == '=' ? arg + 1 : arg;
    if (!*text) continue;
    setUnquoted(*current, text);
    current = nullptr;
  }
  return 0;
}

int ParamList::parseCommandLine(const char* line, char escape) {
  if (!line) return 0;
  const char* p = skipBlanks(line);
  // A quoted program path may contain blanks, so it ends at its closing quote instead.
  if (*p == '"') {
    ++p;
    while (*p && *p != '"') ++p;
    if (*p) ++p;
  } else {
    while (*p && !isBlank(*p)) ++p;
  }
  return parseString(skipBlanks(p), escape);
}

int ParamList::parseString(const char* line, char escape) {
  if (!line) return 0;
  const char* p = skipBlanks(line);
  while (*p) {
    // A quoted parameter ("-name=value") also ends at its closing quote.
    const bool quotedParam = *p == '"';
    if (quotedParam) ++p;
    if (*p != '-') return -1;
    ++p;
    if (*p == '-') ++p;
    const char* name = p;
    while (*p && !isBlank(*p) && *p != '=' && !(quotedParam && *p == '"')) ++p;
    const int nameLength = int(p - name);
    // Blanks may stand on both sides of the '=', as in "-a = 5". Without a '=' the value is empty,
    // and a bare word that follows ends the parse with -1, unlike in parse.
    p = skipBlanks(p);

    const char* value = p;
    int valueLength = 0;
    bool quotedValue = false;
    if (*p == '=') {
      while (*p == '=' || isBlank(*p)) ++p;
      if (*p == '"') {
        quotedValue = true;
        ++p;
      }
      value = p;
      // A quote right after the escape character does not close the value. The test p > value
      // keeps the opening quote from being examined as a possible escape.
      if (quotedValue) {
        while (*p && !(*p == '"' && !(escape && p > value && p[-1] == escape))) ++p;
        if (!*p) return -2;
      } else {
        while (*p && !isBlank(*p) && !(quotedParam && *p == '"')) ++p;
      }
      valueLength = int(p - value);
      // Steps over whatever ended the value: its closing quote, a blank, or the quote that closes
      // the whole parameter.
      if (*p) ++p;
    } else if (quotedParam && *p == '"') {
      ++p;
    }

    char* text = copyText(value, size_t(valueLength));
    // Each escape character is dropped, not only one before a quote: with '\' as the escape, a\"b
    // becomes a"b and a\\b becomes ab. Writing in place works because out never gets ahead of in.
    // An escape of 0 leaves the value as it is.
    if (escape) {
      char* out = text;
      for (const char* in = text; *in; ++in)
        if (*in != escape) *out++ = *in;
      *out = 0;
    }
    append(name, nameLength)->setValue(text);
    delete[] text;
    p = skipBlanks(p);
  }
  return 0;
}

int ParamList::find(const char* name) const { return findNext(name, -1); }

int ParamList::findNext(const char* name, int index) const {
  // An index of -1 searches from the start.
  if (index + 1 < 0 || index + 1 >= params.count) return -1;
  for (int i = index + 1; i < params.count; ++i)
    if (params[i]->nameIs(name)) return i;
  return -1;
}

int ParamList::getIntValue(const char* name, int& destination) const {
  const int i = find(name);
  if (i < 0) return 0;
  // A value that is not a number stores 0 and still returns 1; only a missing name returns 0.
  destination = plainInt(params[i]->getValue());
  return 1;
}

int ParamList::getIntValueFlag(const char* name, int* found) const {
  const int i = find(name);
  // Tells a missing name from a value of 0, since both return 0.
  if (found) *found = i >= 0 ? 1 : 0;
  return i >= 0 ? plainInt(params[i]->getValue()) : 0;
}

int ParamList::getValuePointer(const char* name, const char** destination) const {
  const int i = find(name);
  if (i < 0) return 0;
  // The pointer is into the entry's own text and goes stale when that value is set again or the
  // list is destroyed.
  if (destination) *destination = params[i]->getValue();
  return 1;
}

const char* ParamList::getValue(const char* name) const {
  const int i = find(name);
  return i >= 0 ? params[i]->getValue() : nullptr;
}
