// Operations on file paths held as UTF-8 text. "/" is the separator written; "/" and "\"
// are both read as separators; a leading "/", a drive letter ("C:") and two leading
// separators (a network path) mark an absolute path. Buffer operations cut their result
// to size - 1 characters and always terminate it.
#pragma once

#include "qutils/charstring.h"

namespace QUtils {

// Appends the name, with "/" between when the path is not empty, does not end in a
// separator and the name is not empty; one leading separator of the name is skipped.
void appendPath(char* path, const char* name, int size);

// Appends the text; the number of characters appended + 1, or 0 when the buffer holds no
// terminator within size.
int appendText(char* buffer, const char* text, int size);

// Appends "/" to a non-empty path that does not end in a separator.
void ensureTrailingSeparator(char* path, int size);

// Removes trailing separators but never the first character; the new length (size when the
// buffer holds no terminator within size).
int stripTrailingSeparators(char* path, int size);

// Removes every separator directly followed by another one.
void collapseSeparators(char* path);

// Turns every separator into the given one (0 = "/") and collapses runs from the second
// character on; the number of characters replaced or removed.
int unifySeparators(char* path, char separator);

// Trims white space, writes "/" for separators, collapses runs (a leading pair stays) and
// removes white space before separators; the number of characters replaced or removed.
int cleanPath(char* path);

// Removes leading and trailing white space; the number removed (0 for null).
int trimSpaces(char* text);

// Removes runs of characters of the set (null = the character itself) that follow each
// occurrence of the character, or with fromEnd that precede it. With the character 0,
// runs of one repeated character (of the set, when given) become one. The number removed,
// -1 for a null or empty text.
int squeezeAfter(char* text, char c, const char* set, bool fromEnd);

// Copies the text with every character other than 0-9, A-Z and a-z replaced by "_".
void makeIdentifier(const char* text, char* destination);

bool isAbsolutePath(const char* path);
bool isRelativePath(const char* path);

// Separators unified to "/" (two leading ones kept), "." and ".." components resolved
// where that is safe, no trailing separator except a lone root.
CharString normalizePath(const CharString& path);

// The second path when the first is empty or the second absolute, else both joined.
CharString joinPath(const CharString& first, const CharString& second);

// The normalised path up to its last separator (the root stays "/"); null without one.
CharString getFolder(const CharString& path);

// The text after the last separator of the normalised path.
CharString getFileName(const CharString& path);

// The text after the last "." of the file name; null without one.
CharString getExtension(const CharString& path);

// Index just after the last separator, 0 without one.
int fileNamePos(const CharString& path);

// Equal normalised forms, ignoring ASCII case; two null or two empty paths are the same.
bool samePath(const CharString& a, const CharString& b);

// Replaces the extension (an empty one removes it with its dot); a name without an
// extension ("a.", ".profile", "dir.x/file") is returned unchanged.
CharString changeExtension(const CharString& path, const CharString& extension);

}  // namespace QUtils
