/*
 * Pins down CharString, a handle to a reference-counted buffer that is copied on write, along with
 * the bounded C string helpers and the growing SimpleString. A null handle and an empty text are
 * separate states throughout, although they compare equal and both have length 0. Pointer and
 * refCount checks show when handles share or part, while text() checks the contents. Several cases
 * pass a string its own memory, which has to stay readable until the copy is done.
 */
#include "qutils/charstring.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace QUtils;

namespace {

// Gives a null handle a visible form, so it cannot be mistaken for empty text, and keeps
// std::string from being built from a null pointer.
std::string text(const CharString& s) { return s.ptr() ? s.ptr() : "<null>"; }

}  // namespace

TEST(CharString, Construction) {
  struct Case {
    const char* name;
    CharString value;
    const char* expected;  // null: null handle
  };
  // A count of 0 gives a null handle, whereas the uncounted "" gives a real empty buffer. A count
  // is only an upper limit: ("ab", 5) stops at the terminator and holds 2 characters.
  const Case cases[] = {
      {"default", CharString(), nullptr},
      {"null", CharString(nullptr), nullptr},
      {"empty text", CharString(""), ""},
      {"text", CharString("abc"), "abc"},
      {"counted zero", CharString("abc", 0), nullptr},
      {"counted null", CharString(nullptr, 3), nullptr},
      {"counted prefix", CharString("abcdef", 3), "abc"},
      {"counted past end", CharString("ab", 5), "ab"},
      {"repeated", CharString(4, 'z'), "zzzz"},
      {"repeated zero", CharString(0, 'z'), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.expected) {
      EXPECT_EQ(c.value.ptr(), nullptr);
      EXPECT_EQ(c.value.refCount(), 0);
    } else {
      ASSERT_NE(c.value.ptr(), nullptr);
      EXPECT_STREQ(c.value.ptr(), c.expected);
    }
    // Length and emptiness have to work on a null handle too, where they answer 0 and true.
    EXPECT_EQ(c.value.length(), static_cast<int>(c.expected ? std::strlen(c.expected) : 0));
    EXPECT_EQ(c.value.empty(), !c.expected || !*c.expected);
  }
}

TEST(CharString, CopyOnWrite) {
  CharString a("hello");
  CharString b(a);
  EXPECT_EQ(a.ptr(), b.ptr());
  EXPECT_EQ(a.refCount(), 2);
  // The append has to give b its own buffer first; growing the shared one in place would change a
  // as well. Afterwards each handle is the sole owner.
  b.append(" world");
  EXPECT_EQ(text(a), "hello");
  EXPECT_EQ(text(b), "hello world");
  EXPECT_EQ(a.refCount(), 1);
  EXPECT_EQ(b.refCount(), 1);

  CharString c(a);
  char* w = c.getWritable();
  // This has to hold before the write below, because a pointer still shared with a would turn its
  // text into "Jello" too.
  ASSERT_NE(w, a.ptr());
  w[0] = 'J';
  EXPECT_EQ(text(a), "hello");
  EXPECT_EQ(text(c), "Jello");

  CharString d(a);
  d.makeUnique();
  EXPECT_NE(d.ptr(), a.ptr());
  EXPECT_EQ(text(d), "hello");
  EXPECT_EQ(a.refCount(), 1);

  CharString n;
  // Asking for writable memory does not allocate: a null handle stays null, so callers have to
  // expect a null pointer.
  EXPECT_EQ(n.getWritable(), nullptr);
  EXPECT_EQ(n.ptr(), nullptr);

  // Assignment between handles of the same buffer is a no-op; a C string replaces the text.
  CharString e(a);
  e = a;
  // The count covers a and e only, since c and d parted from a earlier.
  EXPECT_EQ(a.refCount(), 2);
  e = "other";
  EXPECT_EQ(text(e), "other");
  EXPECT_EQ(text(a), "hello");
  // The cast selects the C string assignment; a null text drops the buffer and leaves a null
  // handle.
  e = static_cast<const char*>(nullptr);
  EXPECT_EQ(e.ptr(), nullptr);
}

TEST(CharString, Assign) {
  CharString s("abcdef");
  const char* own = s.ptr();
  // Assigning the handle's own pointer keeps the same buffer, so pointers taken earlier stay
  // valid.
  s.assign(own);
  EXPECT_EQ(s.ptr(), own);
  EXPECT_EQ(text(s), "abcdef");

  // Source and target overlap here. Releasing or overwriting the old text before the tail is
  // copied would lose it.
  s.assign(s.ptr() + 2);  // a tail of its own text
  EXPECT_EQ(text(s), "cdef");
  s.assign(s.ptr() + 1, 2);
  EXPECT_EQ(text(s), "de");
  s.assign("xyz", 10);
  EXPECT_EQ(text(s), "xyz");
  s.assign("");
  ASSERT_NE(s.ptr(), nullptr);
  EXPECT_TRUE(s.empty());
  // A count of 0 drops the buffer, unlike the "" above, which keeps an empty one.
  s.assign("abc", 0);
  EXPECT_EQ(s.ptr(), nullptr);
  s.assign("q");
  s.assign(nullptr);
  EXPECT_EQ(s.ptr(), nullptr);

  CharString shared("keep");
  CharString t(shared);
  t.assign("new text");
  EXPECT_EQ(text(shared), "keep");
  EXPECT_EQ(text(t), "new text");
}

TEST(CharString, AppendCases) {
  CharString a;
  a.append(CharString(""));
  ASSERT_NE(a.ptr(), nullptr);  // a null target gets its own one-byte buffer
  EXPECT_TRUE(a.empty());

  // A null handle, a zero count and a null pointer all leave the target null; only the uncounted
  // "" makes it allocate.
  CharString b;
  b.append(CharString());
  EXPECT_EQ(b.ptr(), nullptr);
  b.append("", 0);
  EXPECT_EQ(b.ptr(), nullptr);
  b.append(nullptr);
  EXPECT_EQ(b.ptr(), nullptr);
  b.append("");
  EXPECT_NE(b.ptr(), nullptr);

  CharString src("shared");
  CharString c;
  c.append(src);
  EXPECT_NE(c.ptr(), src.ptr());  // never shares with the source
  EXPECT_EQ(src.refCount(), 1);

  CharString d("ab");
  d.append("cdef", 2);
  EXPECT_EQ(text(d), "abcd");
  d.append("xy", 10);  // whole text and nothing more
  EXPECT_EQ(text(d), "abcdxy");
  EXPECT_EQ(d.length(), 6);
  d.append(CharString("!"));
  EXPECT_EQ(text(d), "abcdxy!");

  CharString e;
  e.append("hello", 3);
  EXPECT_EQ(text(e), "hel");
}

TEST(CharString, AppendFromOwnBuffer) {
  CharString unshared("abc");
  // The source's terminator is overwritten by the copy, so the length has to be settled beforehand
  // or the append would chase its own output.
  unshared.append(unshared);
  EXPECT_EQ(text(unshared), "abcabc");

  CharString shared("xyz");
  CharString partner(shared);
  // Here the buffer is shared as well, so the handle has to part from its partner while still
  // reading the old text.
  shared.append(shared);
  EXPECT_EQ(text(shared), "xyzxyz");
  EXPECT_EQ(text(partner), "xyz");

  // Large enough that the resize is likely to move the block.
  std::string big(5000, 'a');
  // A different last character marks where each copy ends, so a shifted or shortened tail shows up
  // in the comparison.
  big[4999] = 'b';
  CharString s(big.c_str());
  for (int i = 0; i < 3; i++) {
    // The argument points into the block being resized and would dangle if the block moved. Each
    // pass adds all but the first character: 5000 becomes 9999, then 19997, then 39993.
    s.append(s.ptr() + 1);
    big += big.substr(1);
  }
  EXPECT_EQ(text(s), big);
  s.append(s.ptr(), 4);
  EXPECT_EQ(text(s), big + "aaaa");
}

TEST(CharString, SetLength) {
  CharString s("abc");
  CharString shared(s);
  s.setLength(3, 'x');
  EXPECT_EQ(s.refCount(), 2);  // same length: stays shared
  s.setLength(6, '.');
  EXPECT_EQ(text(s), "abc...");
  EXPECT_EQ(text(shared), "abc");
  s.setLength(2, '.');
  EXPECT_EQ(text(s), "ab");
  // A fill of 0 writes terminators after "ab", so the text still ends at 2 characters.
  s.setLength(10, 0);  // only makes room
  EXPECT_EQ(text(s), "ab");
  // Length 0 drops the buffer instead of leaving empty text. The next call then starts from a null
  // handle and fills all 3 places; a negative length acts like 0.
  s.setLength(0, 'x');
  EXPECT_EQ(s.ptr(), nullptr);
  s.setLength(3, '-');
  EXPECT_EQ(text(s), "---");
  s.setLength(-1, '-');
  EXPECT_EQ(s.ptr(), nullptr);
}

TEST(CharString, ReserveKeepsTextOfSharedBuffer) {
  CharString s("abcdef");
  CharString other(s);
  // The buffer is shared, so s gets a private copy cut to the 3 reserved characters, and other is
  // left as the sole owner of the full text.
  s.reserve(3, true);
  EXPECT_EQ(text(s), "abc");
  EXPECT_EQ(text(other), "abcdef");
  EXPECT_EQ(other.refCount(), 1);
  s.reserve(5, true);  // private: the text survives
  EXPECT_EQ(text(s), "abc");
}

TEST(CharString, Equality) {
  struct Case {
    CharString a, b;
    bool equal;
  };
  const Case cases[] = {
      {CharString(), CharString(), true},   {CharString(), CharString(""), true},
      {CharString("a"), CharString(""), false}, {CharString("a"), CharString(), false},
      {CharString("ab"), CharString("ab"), true}, {CharString("ab"), CharString("abc"), false},
  };
  // Both orders are compared because the null and empty cases must give the same answer from
  // either side.
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << text(c.a) << " vs " << text(c.b);
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
  }
}

TEST(CharStringHelpers, CopyString) {
  struct Case {
    int size;
    const char* expected;
    int result;
  };
  // The result counts the bytes stored, including the terminator: size 2 stores "a" and a zero,
  // giving 2, while size 10 needs only 4. Size 0 stores nothing, not even a terminator.
  const Case cases[] = {{0, "#####", 0}, {1, "", 1}, {2, "a", 2}, {4, "abc", 4}, {10, "abc", 4}};
  for (const Case& c : cases) {
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    // Ends the filler after 5 characters, so the untouched buffer of the size 0 case can be
    // compared as "#####".
    buf[5] = 0;
    EXPECT_EQ(copyString(buf, "abc", c.size), c.result) << c.size;
    EXPECT_STREQ(buf, c.expected) << c.size;
  }
  EXPECT_EQ(boundedLength("abcdef", 3), 3);
  EXPECT_EQ(boundedLength("ab", 10), 2);
  EXPECT_EQ(boundedLength("ab", 0), 0);
}

TEST(CharStringHelpers, CompareBounded) {
  struct Case {
    const char *a, *b;
    int n, expected;
  };
  // The result is the difference of the first differing characters, not just a sign. Because bytes
  // are signed, "\x80" against "a" gives -128 - 97 = -225; unsigned bytes would give 31.
  const Case cases[] = {
      {"a", "b", 0, 'a' - 'b'},          // n = 0 still compares the first character
      {"a", "a", 0, 0},
      {"abc", "abd", 2, 0},
      {"abc", "abd", 3, 'c' - 'd'},
      {"ab", "abc", 5, -'c'},            // a ends first
      {"abc", "ab", 5, 'c'},
      {"ab", "ab", 100, 0},              // stops at the common end
      {"\x80", "a", 1, -128 - 'a'},      // signed bytes
  };
  for (const Case& c : cases) EXPECT_EQ(compareBounded(c.a, c.b, c.n), c.expected) << c.a << " " << c.b << " " << c.n;
}

TEST(SimpleString, GrowsByDoubling) {
  SimpleString s;
  EXPECT_EQ(s.capacity, 32);
  EXPECT_EQ(s.length, 0);
  EXPECT_STREQ(s.ptr(), "");
  std::string hundred(100, 'k');
  s.append(hundred.c_str());
  // 100 characters and the terminator need 101 bytes, so the capacity doubles from 32 through 64
  // to 128.
  EXPECT_EQ(s.capacity, 128);
  EXPECT_EQ(s.length, 100);
  EXPECT_EQ(std::string(s.ptr()), hundred);

  SimpleString t;
  std::string expected;
  for (int i = 0; i < 100; i++) {
    t.append("x");
    expected += 'x';
  }
  EXPECT_EQ(t.capacity, 128);
  EXPECT_EQ(std::string(t.ptr()), expected);
  t.append("abc", 2);
  // 102 + 30 characters plus the terminator need 133 bytes, which forces the step from 128 to 256
  // while the source lies in the old block.
  t.append(t.ptr(), 30);  // from its own text, with a resize
  EXPECT_EQ(std::string(t.ptr()), expected + "ab" + expected.substr(0, 30));
  EXPECT_EQ(t.capacity, 256);
}
