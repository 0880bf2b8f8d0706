// ctest-labels: threads
#include "qutils/image/exrattributes.h"

#include <OpenEXR/Iex.h>
#include <OpenEXR/ImfBoxAttribute.h>
#include <OpenEXR/ImfFloatAttribute.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfMatrixAttribute.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfVecAttribute.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Function name expected in the error record; it has to match the parser's own text exactly,
// including the template arguments.
const char *const PARSER = "<unnamed>::AttrParser<<unnamed>::ExrHeaderWrapper>::WriteEXRExtraAttributes";

template <class T>
std::string join(const T *values, int n) {
  std::ostringstream out;
  for (int i = 0; i < n; ++i) out << (i ? " " : "") << values[i];
  return out.str();
}

// "name: type values" for one attribute.
std::string describe(const char *name, const Imf::Attribute &a) {
  // The casts test the attribute's real type, so the text shows both which type the parser chose
  // and the value. A type without a branch gives its type name alone.
  std::ostringstream out;
  out << name << ": ";
  if (auto *v = dynamic_cast<const Imf::IntAttribute *>(&a)) {
    out << "int " << v->value();
  } else if (auto *v = dynamic_cast<const Imf::FloatAttribute *>(&a)) {
    out << "float " << v->value();
  } else if (auto *v = dynamic_cast<const Imf::StringAttribute *>(&a)) {
    out << "string [" << v->value() << "]";
  } else if (auto *v = dynamic_cast<const Imf::V2iAttribute *>(&a)) {
    out << "v2i " << v->value().x << " " << v->value().y;
  } else if (auto *v = dynamic_cast<const Imf::V3iAttribute *>(&a)) {
    out << "v3i " << v->value().x << " " << v->value().y << " " << v->value().z;
  } else if (auto *v = dynamic_cast<const Imf::V2fAttribute *>(&a)) {
    out << "v2f " << v->value().x << " " << v->value().y;
  } else if (auto *v = dynamic_cast<const Imf::V3fAttribute *>(&a)) {
    out << "v3f " << v->value().x << " " << v->value().y << " " << v->value().z;
  } else if (auto *v = dynamic_cast<const Imf::Box2iAttribute *>(&a)) {
    const Imath::Box2i &b = v->value();
    out << "box2i " << b.min.x << " " << b.min.y << " " << b.max.x << " " << b.max.y;
  } else if (auto *v = dynamic_cast<const Imf::Box2fAttribute *>(&a)) {
    const Imath::Box2f &b = v->value();
    out << "box2f " << b.min.x << " " << b.min.y << " " << b.max.x << " " << b.max.y;
  } else if (auto *v = dynamic_cast<const Imf::M33fAttribute *>(&a)) {
    out << "m33f " << join(v->value().getValue(), 9);
  } else if (auto *v = dynamic_cast<const Imf::M44fAttribute *>(&a)) {
    out << "m44f " << join(v->value().getValue(), 16);
  } else {
    out << a.typeName();
  }
  return out.str();
}

// The attributes the parser added to a fresh header, in name order.
std::vector<std::string> added(const Imf::Header &header) {
  // A default header already holds the standard attributes, and those names are left out. A
  // changed value of a standard attribute therefore does not show up here and has to be checked
  // separately.
  const Imf::Header fresh;
  std::vector<std::string> out;
  for (Imf::Header::ConstIterator it = header.begin(); it != header.end(); ++it) {
    if (fresh.find(it.name()) == fresh.end()) out.push_back(describe(it.name(), it.attribute()));
  }
  return out;
}

struct Parsed {
  QUtils::ErrorChain error;
  std::vector<std::string> attributes;
};

// Runs the parser on a writable, zero-terminated copy, because it takes a non-const buffer. The
// attributes are collected after an error too, so tests can see what was stored before it.
Parsed parse(const std::string &text) {
  Imf::Header header;
  std::vector<char> copy(text.begin(), text.end());
  copy.push_back(0);
  Parsed p;
  p.error = AttrParser<ExrHeaderWrapper>::WriteEXRExtraAttributes(header, copy.data());
  p.attributes = added(header);
  return p;
}

using List = std::vector<std::string>;

// A value that starts with a digit or a sign may become a number: a '.' or a small 'e' makes it a
// float, otherwise it is an int. That is why "-.5" is a float and ".5" a string, and why "1E5" and
// "0x10" stay strings. Conversion stops at the first character that does not fit, so "1.2.3" gives
// 1.2 and "+" gives 0, and ints beyond 32 bits are held at the limits.
TEST(ExrExtraAttributes, TypesValuesByHowTheyAreWritten) {
  struct Case {
    const char *text;
    List attributes;
  };
  // In a tuple the number of components picks the type: 1 a scalar, 2 and 3 a vector, 4 a box, 9
  // and 16 a matrix. One component with a '.' turns the whole tuple into floats. Other counts,
  // empty components or text after the bracket leave the value a string. Quotes are removed only
  // as a matching pair, apart from the lone ' that gives an empty string. Expected lists are in
  // name order, not in the order of the text.
  const Case cases[] = {
      {"project=demo; fps=24; gain=1.5", {"fps: int 24", "gain: float 1.5", "project: string [demo]"}},
      {"a=-7", {"a: int -7"}},
      {"a=+", {"a: int 0"}},
      {"a=99999999999", {"a: int 2147483647"}},
      {"a=-99999999999", {"a: int -2147483648"}},
      {"a=1.2.3", {"a: float 1.2"}},
      {"a=1e5", {"a: float 100000"}},
      {"a=-.5", {"a: float -0.5"}},
      {"a=1E5", {"a: string [1E5]"}},
      {"a=0x10", {"a: string [0x10]"}},
      {"a=.5", {"a: string [.5]"}},
      {"a=(5)", {"a: int 5"}},
      {"a=(1,2)", {"a: v2i 1 2"}},
      {"a=( -1 , +2 )", {"a: v2i -1 2"}},
      {"a=(1, 2.5)", {"a: v2f 1 2.5"}},
      {"a=(1,2,3)", {"a: v3i 1 2 3"}},
      {"a=(1,2,3.5)", {"a: v3f 1 2 3.5"}},
      {"a=(0,0,1919,1079)", {"a: box2i 0 0 1919 1079"}},
      {"a=(0,0.5,1,2)", {"a: box2f 0 0.5 1 2"}},
      {"a=(1.5)", {"a: float 1.5"}},
      {"a=(1,2,3,4,5,6,7,8,9)", {"a: m33f 1 2 3 4 5 6 7 8 9"}},
      {"a=(1,0,0,0,0,1,0,0,0,0,1,0,10,20,30,1)", {"a: m44f 1 0 0 0 0 1 0 0 0 0 1 0 10 20 30 1"}},
      {"a=(1,2) ", {"a: v2i 1 2"}},
      {"a=(1,2,3,4,5)", {"a: string [(1,2,3,4,5)]"}},
      {"a=(1,,2)", {"a: string [(1,,2)]"}},
      {"a=(a,b)", {"a: string [(a,b)]"}},
      {"a=(1,2) x", {"a: string [(1,2) x]"}},
      {"a=(1,2", {"a: string [(1,2]"}},
      {"a=\"x y\"", {"a: string [x y]"}},
      {"a='x y'", {"a: string [x y]"}},
      {"a=\"x", {"a: string [\"x]"}},
      {"a=\"x'", {"a: string [\"x']"}},
      {"a='", {"a: string []"}},
      {"a=\"\"", {"a: string []"}},
      {"a=\"12\"", {"a: string [12]"}},
      {"a=1;;;b=2;", {"a: int 1", "b: int 2"}},
      {"  a = 1 ;\t b\n=\r two words  ; ;", {"a: int 1", "b: string [two words]"}},
      {"a=1;a=2", {"a: int 2"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed p = parse(c.text);
    EXPECT_FALSE(p.error.isError());
    EXPECT_EQ(p.attributes, c.attributes);
  }
}

// Positions count characters from 0: in "a=b=c" the second '=' is at 3, and in "x=1;y=two;z" the
// text ends at 11.
TEST(ExrExtraAttributes, ErrorsGiveCodeAndPositionAndKeepEarlierItems) {
  struct Case {
    const char *text;
    int code;
    const char *message;
    List kept;
  };
  // The codes tell the cases apart: -1 for no name, -2 for no value, -3 for text that ends too
  // early, -4 for a wrong separator. Empty or blank text is an error as well, not an empty list.
  const Case cases[] = {
      {"=5", -1, "attribute name expected at position 0", {}},
      {"  a=;", -2, "attribute value expected at position 2", {}},
      {"a=  ", -2, "attribute value expected at position 4", {}},
      {"a", -3, "Unexpected end of stream at position 1", {}},
      {"", -3, "Unexpected end of stream at position 0", {}},
      {" \t\r\n ", -3, "Unexpected end of stream at position 0", {}},
      {"a;b=1", -4, "Unexpected token ';' at position 1", {}},
      {"a=b=c", -4, "Unexpected token '=' at position 3", {}},
      {"x=1; =2", -1, "attribute name expected at position 5", {"x: int 1"}},
      {"x=1;y=two;z", -3, "Unexpected end of stream at position 11", {"x: int 1", "y: string [two]"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed p = parse(c.text);
    ASSERT_TRUE(p.error.isError());
    const QUtils::ErrorRecord *r = p.error.getRecord();
    EXPECT_EQ(r->code, c.code);
    EXPECT_STREQ(r->message, c.message);
    EXPECT_STREQ(r->functionName, PARSER);
    // A failure gives a single record, with nothing chained behind it.
    EXPECT_EQ(r->next, nullptr);
    // Items are stored as they are parsed, so those ahead of the faulty one remain in the header.
    EXPECT_EQ(p.attributes, c.kept);
  }
}

// The header already has a compression attribute of its own type, and OpenEXR refuses to replace
// it with an int. That exception passes through the parser instead of becoming an ErrorChain;
// "mine" is already stored and the compression keeps its default.
TEST(ExrExtraAttributes, ClashWithAStandardAttributeTypeThrows) {
  Imf::Header header;
  char text[] = "mine=1; compression=5";
  EXPECT_THROW(AttrParser<ExrHeaderWrapper>::WriteEXRExtraAttributes(header, text), Iex::TypeExc);
  EXPECT_EQ(added(header), List{"mine: int 1"});
  EXPECT_EQ(header.compression(), Imf::ZIP_COMPRESSION);
}

TEST(ExrExtraAttributes, TupleParserRejectsWhatIsNotATuple) {
  Imf::Header header;
  ExrHeaderWrapper wrapper(header);
  // These values add nothing and return false. The refusal is what lets a whole attribute text
  // such as "a=(1,2" end up as a string in the table above.
  for (const char *value : {"1,2", "(1,2", "(1,2)x", "(1,2,3,4,5,6)", "(1,x)", "(,)", "()"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(parseAttributeValue(wrapper, "t", value));
  }
  EXPECT_EQ(added(header), List{});
  EXPECT_TRUE(parseAttributeValue(wrapper, "t", "(1,2)\t"));
  EXPECT_EQ(added(header), List{"t: v2i 1 2"});
}

// The wrapper itself checks the count, so a caller learns from false that no attribute type fits
// and nothing was inserted.
TEST(ExrExtraAttributes, WrapperRefusesCountsWithoutAType) {
  Imf::Header header;
  ExrHeaderWrapper wrapper(header);
  const int ints[5] = {1, 2, 3, 4, 5};
  // Sixteen values cover the largest matrix, so the refused calls have enough data behind them
  // whatever count they look at.
  const float floats[16] = {};
  EXPECT_FALSE(wrapper.addInts("i", 5, ints));
  EXPECT_FALSE(wrapper.addInts("i", 0, ints));
  EXPECT_FALSE(wrapper.addFloats("f", 5, floats));
  EXPECT_FALSE(wrapper.addFloatMatrix("m", 4, floats));
  EXPECT_EQ(added(header), List{});
}

// "1.5" as this thread formats it.
std::string formatted() {
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", 1.5);
  return text;
}

// A thread whose own locale writes decimals with ',' still reads "1.5" as one and a half
// through the guarded entry; its locale is back afterwards, and another thread's locale
// never changes.
TEST(ExrExtraAttributes, GuardedEntryReadsDecimalPointsUnderACommaLocale) {
  // Null means that the system does not have this locale, and the test is then skipped rather than
  // failed.
  locale_t comma = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
  if (!comma) GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";

  std::string otherPointBefore, otherPointAfter;
  List parsed;
  double unguarded = 0;
  std::string pointAfter;
  bool error = true;
  {
    std::thread worker([&] {
      // uselocale changes the calling thread only and returns the previous locale, which is put
      // back before the thread ends.
      locale_t before = uselocale(comma);
      // Under a comma locale atof stops at the '.', giving 1.0; this shows that the guarded call
      // below has something to guard against.
      unguarded = std::atof("1.5");
      Imf::Header header;
      // Covers a plain float, a float inside a tuple and one with an exponent.
      char text[] = "gain=1.5; v=(1, 2.5); e=2.5e1";
      error = WriteEXRExtraAttributesLocaleSafe(header, text).isError();
      parsed = added(header);
      pointAfter = formatted();
      uselocale(before);
    });
    // May run while the worker is parsing, so a change of the process-wide locale could show up
    // here.
    otherPointBefore = formatted();
    worker.join();
    otherPointAfter = formatted();
  }
  // Freed only after the join, since a locale must not be released while a thread still uses it.
  freelocale(comma);

  EXPECT_EQ(unguarded, 1.0);  // the locale really reads ',' as the decimal point
  EXPECT_FALSE(error);
  EXPECT_EQ(parsed, (List{"e: float 25", "gain: float 1.5", "v: v2f 1 2.5"}));
  EXPECT_EQ(pointAfter, "1,5");
  EXPECT_EQ(otherPointBefore, "1.5");
  EXPECT_EQ(otherPointAfter, "1.5");
}

}  // namespace
