/*
 * Checks the path helpers against tables of inputs and exact results. One group takes text and
 * returns a CharString, which can hold a null pointer; the other edits a caller's char buffer in
 * place, in some cases bounded by a size, and reports a length or a count. The tests share no
 * state. Rows edited in place are first copied into a fresh local array, because string literals
 * must not be written to.
 */
#include "qutils/paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace QUtils;

namespace {

// Turns a null pointer into visible text, so a table can tell "no value" from an empty string and
// std::string is never built from null.
std::string text(const CharString& s) { return s.ptr() != nullptr ? s.ptr() : "<null>"; }

}  // namespace

// Backslashes become '/', separator runs shrink to one except for a leading pair, and trailing
// separators go. Under a root, ".." removes the folder before it ("C:/a//b/../c/" gives "C:/a/c")
// and is dropped when none is left ("/../x" gives "/x"). A leading "./" stays while later "."
// parts go. "..." and "..cache" are ordinary names.
TEST(NormalizePath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:/a//b/../c/", "C:/a/c"},
      {"C:\\a\\\\b\\..\\c\\", "C:/a/c"},
      {"a/../b", "a/b"},
      {"C:/../x", "C:/x"},
      {"../a/../../b", "../../b"},
      {"C:/a/b/..", "C:/a"},
      {"C:/", "C:"},
      {"x/..", "x/.."},
      {"//s//x", "//s/x"},
      {"\\\\s\\x\\", "//s/x"},
      {"./a/./b/.", "./a/b"},
      {".", "."},
      {"a/...", "a/..."},
      {"..cache/../x", "..cache/x"},
      {"a/b/../../c", "a/c"},
      {"../..", "../.."},
      {"/a/../b", "/b"},
      {"/../x", "/x"},
      {"/", "/"},
      {"/..", "/"},
      {"/usr//lib/", "/usr/lib"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(normalizePath(c.in)), c.out) << c.in;
  // Null and empty input both give null, not an empty string.
  EXPECT_EQ(normalizePath(CharString()).ptr(), nullptr);
  EXPECT_EQ(normalizePath("").ptr(), nullptr);
}

// An absolute second path replaces the first; otherwise the joined text is normalized, so "/a/b" +
// "../../c" loses both folders and gives "/c". An empty side adds no separator.
TEST(JoinPath, Table) {
  struct Case {
    const char *a, *b, *out;
  } cases[] = {
      {"/a", "/b", "/b"},          {"C:/a", "D:/b", "D:/b"},     {"C:/a", "../b", "C:/b"},
      {"/dir/", "file", "/dir/file"}, {"", "x//y", "x/y"},       {"a/./b/", "", "a/b"},
      {"/a/b", "../../c", "/c"},   {"a", "c/..", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(joinPath(c.a, c.b)), c.out) << c.a << " + " << c.b;
}

// The extension is what follows the last dot of the file name alone, so the dot in "dir.x/file"
// does not count. A final dot gives an empty extension, no dot gives null. The folder of "/x"
// keeps its root.
TEST(PathParts, FolderNameExtension) {
  struct Case {
    const char *in, *folder, *name, *extension;
  } cases[] = {
      {"C:/a/b.txt", "C:/a", "b.txt", "txt"},
      {"b.txt", "<null>", "b.txt", "txt"},
      {"dir/archive.tar.gz", "dir", "archive.tar.gz", "gz"},
      {"dir.x/file", "dir.x", "file", "<null>"},
      {"/x", "/", "x", "<null>"},
      {"a\\b\\c.", "a/b", "c.", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(getFolder(c.in)), c.folder) << c.in;
    EXPECT_EQ(text(getFileName(c.in)), c.name) << c.in;
    EXPECT_EQ(text(getExtension(c.in)), c.extension) << c.in;
  }
  // The index just after the last separator of either kind: "a/b/c" has separators at 1 and 3, so
  // 4.
  EXPECT_EQ(fileNamePos("a/b/c"), 4);
  EXPECT_EQ(fileNamePos("a\\bc"), 2);
  EXPECT_EQ(fileNamePos("abc"), 0);
}

// Only an existing, non-empty extension is replaced: "a.", "noext" and names whose only dot comes
// first stay as they are. An empty new extension takes the dot away too.
TEST(ChangeExtension, Table) {
  struct Case {
    const char *in, *ext, *out;
  } cases[] = {
      {"a.tga", "png", "a.png"}, {"a.tga", "", "a"},           {"dir/a.b.tga", "exr", "dir/a.b.exr"},
      {"a.", "png", "a."},       {".profile", "png", ".profile"}, {"dir.x/file", "png", "dir.x/file"},
      {"dir/.hidden", "x", "dir/.hidden"}, {"noext", "png", "noext"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(changeExtension(c.in, c.ext)), c.out) << c.in << " " << c.ext;
  EXPECT_EQ(text(changeExtension("a.tga", CharString())), "a");
}

// Spelling is evened out on both sides before comparing. Null equals null, but null or empty never
// equals a real path.
TEST(SamePath, IgnoresAsciiCaseAndSpelling) {
  EXPECT_TRUE(samePath("C:/Dir/x", "c:\\dir\\.\\X"));
  EXPECT_TRUE(samePath("/a/b/../c/", "/A/C"));
  EXPECT_FALSE(samePath("/a/b", "/a/c"));
  // UTF-8 for é and É: the last bytes 0xA9 and 0x89 are compared unchanged.
  EXPECT_FALSE(samePath("/a/\xC3\xA9", "/a/\xC3\x89"));  // only ASCII folds
  EXPECT_TRUE(samePath(CharString(), CharString()));
  EXPECT_TRUE(samePath("", ""));
  EXPECT_FALSE(samePath(CharString(), "a"));
  EXPECT_FALSE(samePath("", "a"));
}

// The size is the whole capacity with the terminator: at 8, "/dir/" takes five bytes and leaves
// room for "fi". At 3, "ab" is already full and stays unchanged.
TEST(PathBuffers, AppendPath) {
  struct Case {
    const char *path, *name;
    int size;
    const char* out;
  } cases[] = {
      {"/dir", "file", 64, "/dir/file"}, {"/dir/", "/file", 64, "/dir/file"}, {"", "/file", 64, "file"},
      {"/dir", "", 64, "/dir"},          {"/dir", "file", 8, "/dir/fi"},      {"ab", "cd", 3, "ab"},
      {"C:\\dir", "f", 64, "C:\\dir/f"},
  };
  for (const Case& c : cases) {
    char buffer[64];
    std::strcpy(buffer, c.path);
    appendPath(buffer, c.name, c.size);
    EXPECT_STREQ(buffer, c.out) << c.path << " + " << c.name;
  }
  // No terminator within the size, so the array must stay untouched; memcmp is used because string
  // functions would run past its end.
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  appendPath(unterminated, "x", 4);
  EXPECT_EQ(std::memcmp(unterminated, "abcd", 4), 0);
}

TEST(PathBuffers, AppendTextAndSeparators) {
  char b[16] = "abc";
  // Capacity 6 holds five characters, so "abc" gains "de" and the rest is cut.
  EXPECT_EQ(appendText(b, "defgh", 6), 3);
  EXPECT_STREQ(b, "abcde");
  char full[3] = {'x', 'y', 'z'};
  EXPECT_EQ(appendText(full, "q", 3), 0);

  char p[16] = "dir";
  ensureTrailingSeparator(p, 16);
  EXPECT_STREQ(p, "dir/");
  // A second call must add nothing; a final backslash, tested below, counts as a separator too.
  ensureTrailingSeparator(p, 16);
  EXPECT_STREQ(p, "dir/");
  char w[16] = "dir\\";
  ensureTrailingSeparator(w, 16);
  EXPECT_STREQ(w, "dir\\");

  // The result is the remaining length. One character is kept even if all are separators, so a
  // root survives.
  struct Case {
    const char *in, *out;
    int length;
  } strips[] = {{"a/b//", "a/b", 3}, {"\\\\", "\\", 1}, {"/", "/", 1}, {"a\\/", "a", 1}, {"", "", 0}};
  for (const Case& c : strips) {
    char s[16];
    std::strcpy(s, c.in);
    EXPECT_EQ(stripTrailingSeparators(s, 16), c.length) << c.in;
    EXPECT_STREQ(s, c.out);
  }
  // Without a terminator in range the full size comes back and the '/' still counts.
  char open[2] = {'a', '/'};
  EXPECT_EQ(stripTrailingSeparators(open, 2), 2);
}

TEST(PathBuffers, SeparatorRuns) {
  char a[] = "a//b\\/c";
  collapseSeparators(a);
  EXPECT_STREQ(a, "a/b/c");
  char b[] = "a\\/b///c";
  collapseSeparators(b);
  EXPECT_STREQ(b, "a/b/c");

  // Each separator changed or dropped counts once: in the first row the backslash is changed and
  // one '/' dropped, giving 2. Separator 0 means '/', and a leading pair survives.
  struct Case {
    const char* in;
    char separator;
    const char* out;
    int count;
  } unify[] = {
      {"a\\b//c", 0, "a/b/c", 2},
      {"\\\\srv\\\\x", 0, "//srv/x", 4},
      {"a/b", '\\', "a\\b", 1},
      {"abc", 0, "abc", 0},
  };
  for (const Case& c : unify) {
    char s[32];
    std::strcpy(s, c.in);
    EXPECT_EQ(unifySeparators(s, c.separator), c.count) << c.in;
    EXPECT_STREQ(s, c.out) << c.in;
  }
}

// First row: two outer spaces, the space before a separator and one doubled '/' make 4.
TEST(PathBuffers, CleanPathAndSpaces) {
  struct Case {
    const char* in;
    const char* out;
    int count;
  } cases[] = {
      {" C:/a //b ", "C:/a/b", 4},
      {"\\\\srv\\\\x \t\\y", "//srv/x/y", 8},
      {"plain", "plain", 0},
      {"   ", "", 3},
  };
  for (const Case& c : cases) {
    char s[32];
    std::strcpy(s, c.in);
    EXPECT_EQ(cleanPath(s), c.count) << c.in;
    EXPECT_STREQ(s, c.out) << c.in;
  }
  EXPECT_EQ(cleanPath(nullptr), 0);

  char t[] = " \t x y \n";
  // Three characters go in front and two behind; the inner space stays.
  EXPECT_EQ(trimSpaces(t), 5);
  EXPECT_STREQ(t, "x y");
  EXPECT_EQ(trimSpaces(nullptr), 0);
}

// Removes the run of set characters that follows each c, or precedes it with fromEnd. A null set
// means repeats of c itself, and c = 0 means repeats of any character, limited to the set if
// given: "a  b__c" with " " keeps "__".
TEST(PathBuffers, SqueezeAfter) {
  struct Case {
    const char* in;
    char c;
    const char* set;
    bool fromEnd;
    const char* out;
    int removed;
  } cases[] = {
      {"a///b//c", '/', nullptr, false, "a/b/c", 3},
      {"k=  v, x=   y", '=', " ", false, "k=v, x=y", 5},
      {"k  =v x =y", '=', " ", true, "k=v x=y", 3},
      {"aaabccdd", 0, nullptr, false, "abcd", 4},
      {"a  b__c", 0, " ", false, "a b__c", 1},
      {"abc", '/', nullptr, false, "abc", 0},
  };
  for (const Case& c : cases) {
    char s[32];
    std::strcpy(s, c.in);
    EXPECT_EQ(squeezeAfter(s, c.c, c.set, c.fromEnd), c.removed) << c.in;
    EXPECT_STREQ(s, c.out) << c.in;
  }
  char empty[1] = "";
  // -1 marks empty or null input, unlike 0 for nothing to remove.
  EXPECT_EQ(squeezeAfter(empty, '/', nullptr, false), -1);
  EXPECT_EQ(squeezeAfter(nullptr, '/', nullptr, false), -1);
}

TEST(PathBuffers, IdentifierAndAbsolute) {
  char id[32];
  // Works byte by byte, so the two-byte é becomes two underscores and the output is as long as the
  // input. No size is passed: the caller must provide enough room.
  makeIdentifier("a-b.c 9_Z\xC3\xA9", id);
  EXPECT_STREQ(id, "a_b_c_9_Z__");

  // A drive letter and colon suffice, as in "C:x", but a single leading backslash does not. Null
  // and empty count as relative.
  struct Case {
    const char* path;
    bool absolute;
  } cases[] = {{"/a", true},   {"C:x", true},   {"//srv", true}, {"\\\\srv", true},
               {"a/b", false}, {"\\a", false},  {"", false},     {nullptr, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(isAbsolutePath(c.path), c.absolute) << (c.path ? c.path : "null");
    EXPECT_EQ(isRelativePath(c.path), !c.absolute) << (c.path ? c.path : "null");
  }
}
