// Path texts: buffer edits and normalisation.
#include "qutils/paths.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace QUtils {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The cast is needed because isspace is undefined for negative char values.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Length of the text, or -1 when no terminator lies within size.
int terminatedLength(const char* text, int size) {
  for (int i = 0; i < size; ++i)
    if (text[i] == 0) return i;
  return -1;
}

// A given set replaces c altogether. The test for 0 is there because strchr also finds the set's
// terminator.
bool inSet(char ch, char c, const char* set) { return set != nullptr ? std::strchr(set, ch) != nullptr && ch != 0 : ch == c; }

// Collapses runs of "/" from the third output position on; returns the number removed.
int collapseFromSecond(char* path) {
  int removed = 0;
  int j = 0;
  for (int i = 0; path[i] != 0; ++i) {
    // The first two positions are exempt, so a leading "//" survives: "///a//b" becomes "//a/b"
    // with 2 removed.
    if (path[i] == '/' && j >= 2 && path[j - 1] == '/') {
      ++removed;
      continue;
    }
    path[j++] = path[i];
  }
  path[j] = 0;
  return removed;
}

int backslashesToSlashes(char* path) {
  int replaced = 0;
  for (char* p = path; *p != 0; ++p)
    if (*p == '\\') {
      *p = '/';
      ++replaced;
    }
  return replaced;
}

std::string textOf(const CharString& s) { return s.ptr() != nullptr ? std::string(s.ptr()) : std::string(); }

CharString fromText(const std::string& s) { return s.empty() ? CharString() : CharString(s.c_str()); }

bool onlyDots(const std::vector<std::string>& parts) {
  for (const std::string& p : parts)
    if (p != "." && p != "..") return false;
  return true;
}

// Works on the text alone, without asking the file system. "/a/./b//c/" becomes "/a/b/c" and
// "/a/b/../c" becomes "/a/c". Two or more leading separators become "//", a single one "/".
std::string normalize(const std::string& path) {
  if (path.empty()) return path;
  size_t i = 0;
  std::string prefix;
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    prefix = "//";
  } else if (isSeparator(path[0])) {
    prefix = "/";
  }
  while (i < path.size() && isSeparator(path[i])) ++i;

  std::vector<std::string> parts;
  while (i < path.size()) {
    size_t end = i;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    std::string part = path.substr(i, end - i);
    bool last = end >= path.size();  // no separator follows
    while (end < path.size() && isSeparator(path[end])) ++end;
    i = end;
    // A component with nothing before it in the text can never be removed.
    bool firstAtStart = parts.size() == 1 && prefix.empty();

    if (part == ".") {
      // A leading "." is kept only in a path without a root, so "./a" stays as it is.
      if (parts.empty() && prefix.empty()) parts.push_back(part);
      continue;
    }
    if (part != "..") {
      parts.push_back(part);
      continue;
    }
    if (parts.empty()) {
      if (prefix.empty()) parts.push_back(part);  // nothing to climb over; the root has no parent
      continue;
    }
    const std::string& before = parts.back();
    if (last) {
      if (before == ".." || firstAtStart)
        parts.push_back(part);
      else
        parts.pop_back();
      continue;
    }
    // With only dots so far there is no named component to remove, so "./../x" keeps its "..".
    if (prefix.empty() && onlyDots(parts)) {
      parts.push_back(part);
    } else if (before == "..") {
      parts.push_back(part);
    } else if (before.size() > 2 && before.compare(0, 2, "..") == 0) {
      // dropped: the component is kept
    } else if (firstAtStart) {
      // dropped: the first component stays
    } else {
      parts.pop_back();
    }
  }
  std::string out = prefix;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out;
}

size_t lastSeparator(const std::string& s) { return s.find_last_of("/\\"); }

}  // namespace

// Joins with one separator, so "dir" with "/file" gives "dir/file". A result that does not fit is
// cut to size - 1 characters; a path without a terminator within size is left alone.
void appendPath(char* path, const char* name, int size) {
  if (path == nullptr || name == nullptr || size <= 0) return;
  int length = terminatedLength(path, size);
  if (length < 0) return;
  // Decided before the name's own separator is skipped, so that appending "/" to "dir" still gives
  // "dir/".
  bool separator = length > 0 && !isSeparator(path[length - 1]) && name[0] != 0;
  if (isSeparator(name[0])) ++name;
  if (separator && length < size - 1) path[length++] = '/';
  while (*name != 0 && length < size - 1) path[length++] = *name++;
  path[length] = 0;
}

// Returns the characters actually added plus one for the terminator, or 0 if the buffer is
// unusable. With size 6 and "abc" in the buffer, "xyz" adds two characters and returns 3.
int appendText(char* buffer, const char* text, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  int length = terminatedLength(buffer, size);
  if (length < 0) return 0;
  int appended = 0;
  if (text != nullptr)
    while (text[appended] != 0 && length < size - 1) buffer[length++] = text[appended++];
  buffer[length] = 0;
  return appended + 1;
}

void ensureTrailingSeparator(char* path, int size) {
  if (path == nullptr || size <= 0) return;
  int length = terminatedLength(path, size);
  // The separator and the terminator both have to fit; otherwise, and for an empty path, nothing
  // changes.
  if (length <= 0 || isSeparator(path[length - 1]) || length >= size - 1) return;
  path[length] = '/';
  path[length + 1] = 0;
}

// Returns the new length, or size if the path is null or unterminated. The first character always
// stays, so "/" is not emptied.
int stripTrailingSeparators(char* path, int size) {
  if (path == nullptr || size <= 0) return size;
  int length = terminatedLength(path, size);
  if (length < 0) return size;
  while (length > 1 && isSeparator(path[length - 1])) path[--length] = 0;
  return length;
}

void collapseSeparators(char* path) {
  if (path == nullptr) return;
  int j = 0;
  for (int i = 0; path[i] != 0; ++i) {
    // Skipping all but the last of a run keeps that one's kind: "a/\b" becomes "a\b". A leading
    // pair shrinks too, unlike in unifySeparators.
    if (isSeparator(path[i]) && isSeparator(path[i + 1])) continue;
    path[j++] = path[i];
  }
  path[j] = 0;
}

// Counts both replaced and removed characters: "\\srv\a" becomes "//srv/a" and returns 3. The
// leading pair is kept because removal starts at the third position.
int unifySeparators(char* path, char separator) {
  if (path == nullptr) return 0;
  if (separator == 0) separator = '/';
  int count = 0;
  int j = 0;
  for (int i = 0; path[i] != 0; ++i) {
    char c = path[i];
    if (isSeparator(c)) {
      if (j >= 2 && path[j - 1] == separator) {
        ++count;
        continue;
      }
      if (c != separator) ++count;
      c = separator;
    }
    path[j++] = c;
  }
  path[j] = 0;
  return count;
}

int trimSpaces(char* text) {
  if (text == nullptr) return 0;
  int length = static_cast<int>(std::strlen(text));
  int start = 0;
  while (start < length && isBlank(text[start])) ++start;
  int end = length;
  while (end > start && isBlank(text[end - 1])) --end;
  // The ranges overlap, hence memmove; the terminator is not moved and is written afterwards.
  if (start > 0) std::memmove(text, text + start, static_cast<size_t>(end - start));
  text[end - start] = 0;
  return length - (end - start);
}

// Returns the number of characters changed or removed. Backslashes are converted first so that the
// later steps need to look for "/" only.
int cleanPath(char* path) {
  if (path == nullptr || path[0] == 0) return 0;
  int count = trimSpaces(path);
  count += backslashesToSlashes(path);
  count += collapseFromSecond(path);
  int j = 0;
  for (int i = 0; path[i] != 0; ++i) {
    if (path[i] == '/') {
      // Only blanks before a slash go; those after it stay, unless another slash follows.
      while (j > 0 && isBlank(path[j - 1])) {
        --j;
        ++count;
      }
    }
    path[j++] = path[i];
  }
  path[j] = 0;
  count += backslashesToSlashes(path);
  // Dropping blanks can bring slashes together: "a/ /b" has become "a//b" here and ends as "a/b".
  count += collapseFromSecond(path);
  return count;
}

// Returns the number of characters removed, or -1 for null or empty text. After each c it drops
// the characters found in set, or further c's if set is null: "a,  b" with a comma and a set of
// one blank becomes "a,b". With fromEnd it drops those before c instead.
int squeezeAfter(char* text, char c, const char* set, bool fromEnd) {
  if (text == nullptr || text[0] == 0) return -1;
  int length = static_cast<int>(std::strlen(text));
  int removed = 0;
  // Without c, runs of one repeated character shrink to a single one, limited to set if given:
  // "aabbb" becomes "ab" and returns 3.
  if (c == 0) {
    int j = 0;
    for (int i = 0; i < length; ++i) {
      char ch = text[i];
      if (j > 0 && text[j - 1] == ch && (set == nullptr || inSet(ch, 0, set))) {
        ++removed;
        continue;
      }
      text[j++] = ch;
    }
    text[j] = 0;
    return removed;
  }
  if (!fromEnd) {
    int j = 0;
    for (int i = 0; i < length;) {
      char ch = text[i++];
      text[j++] = ch;
      if (ch == c)
        while (i < length && inSet(text[i], c, set)) {
          ++i;
          ++removed;
        }
    }
    text[j] = 0;
    return removed;
  }
  // From the end: the kept text builds up towards the buffer's end, then moves to the start.
  int j = length;
  for (int i = length - 1; i >= 0;) {
    char ch = text[i--];
    // The write index never falls below the next unread one, so unread text is not overwritten.
    text[--j] = ch;
    if (ch == c)
      while (i >= 0 && inSet(text[i], c, set)) {
        --i;
        ++removed;
      }
  }
  std::memmove(text, text + j, static_cast<size_t>(length - j));
  text[length - j] = 0;
  return removed;
}

// Each byte yields one byte, so the destination needs the text's length plus one, and a multi-byte
// character becomes several underscores. A leading digit is kept.
void makeIdentifier(const char* text, char* destination) {
  if (text == nullptr || destination == nullptr) return;
  for (; *text != 0; ++text) {
    char c = *text;
    bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    *destination++ = keep ? c : '_';
  }
  *destination = 0;
}

// Accepts a leading "/", a colon in second place as in "C:", or two leading separators. A single
// leading backslash does not count as absolute.
bool isAbsolutePath(const char* path) {
  if (path == nullptr || path[0] == 0) return false;
  if (path[0] == '/') return true;
  if (path[1] == ':') return true;
  return isSeparator(path[0]) && isSeparator(path[1]);
}

bool isRelativePath(const char* path) { return !isAbsolutePath(path); }

CharString normalizePath(const CharString& path) { return fromText(normalize(textOf(path))); }

// An absolute second path replaces the first. The joined text is normalised again so that ".." can
// climb into the first part: "a/b" with "../c" gives "a/c".
CharString joinPath(const CharString& first, const CharString& second) {
  if (first.empty() || isAbsolutePath(second.ptr())) return normalizePath(second);
  if (second.empty()) return normalizePath(first);
  return fromText(normalize(normalize(textOf(first)) + "/" + normalize(textOf(second))));
}

CharString getFolder(const CharString& path) {
  std::string n = normalize(textOf(path));
  size_t slash = n.rfind('/');
  if (slash == std::string::npos) return CharString();
  size_t start = n.find_first_not_of('/');
  // When only separators precede the name they are the folder itself: "/a" gives "/" rather than
  // an empty text.
  if (start == std::string::npos || start > slash) return fromText(n.substr(0, slash + 1));
  return CharString(n.substr(0, slash).c_str());
}

CharString getFileName(const CharString& path) {
  std::string n = normalize(textOf(path));
  size_t slash = n.rfind('/');
  return fromText(slash == std::string::npos ? n : n.substr(slash + 1));
}

// Looking in the file name alone keeps a dot in a folder from counting: "a.b/c" has no extension.
// The result excludes the dot, and "a.tar.gz" gives "gz".
CharString getExtension(const CharString& path) {
  std::string name = textOf(getFileName(path));
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return CharString();
  return CharString(name.c_str() + dot + 1);
}

// Searches the path as given, not normalised, so the index fits the caller's own text.
int fileNamePos(const CharString& path) {
  size_t slash = lastSeparator(textOf(path));
  return slash == std::string::npos ? 0 : static_cast<int>(slash + 1);
}

// Compares normalised texts and ignores case for ASCII letters only. A null path equals only
// another null one, not an empty one.
bool samePath(const CharString& a, const CharString& b) {
  if (a.ptr() == nullptr || b.ptr() == nullptr) return a.ptr() == nullptr && b.ptr() == nullptr;
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  std::string x = normalize(textOf(a)), y = normalize(textOf(b));
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    char p = x[i], q = y[i];
    if (p >= 'A' && p <= 'Z') p = static_cast<char>(p - 'A' + 'a');
    if (q >= 'A' && q <= 'Z') q = static_cast<char>(q - 'A' + 'a');
    if (p != q) return false;
  }
  return true;
}

// The extension comes without its dot: "dir/a.txt" with "png" gives "dir/a.png", and an empty one
// removes the dot as well. The rest of the path is not normalised.
CharString changeExtension(const CharString& path, const CharString& extension) {
  std::string s = textOf(path);
  int length = static_cast<int>(s.size());
  int i = length - 1;
  while (i >= 1 && s[i] != '.' && !isSeparator(s[i])) --i;
  // Names without an extension, with a trailing dot, or with their only dot in front, such as
  // "dir/.cfg", come back unchanged.
  if (i < 1 || s[i] != '.' || i >= length - 1 || isSeparator(s[i - 1])) return path;
  if (extension.empty()) return CharString(s.c_str(), i);
  return CharString((s.substr(0, i + 1) + textOf(extension)).c_str());
}

}  // namespace QUtils
