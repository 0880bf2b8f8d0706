// The command line as (name, value) pairs and the typed readers of one entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/paramlist.h"
#include "recordingprogress.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies names and values into strings, so that lists compare by content and order, not by
// pointer.
Pairs pairsOf(const ParamList& list) {
  Pairs out;
  for (int i = 0; i < list.size(); ++i) out.emplace_back(list.get(i)->getName(), list.get(i)->getValue());
  return out;
}

// Hands over the arguments without a program name, so the first one is already parsed as a
// parameter. The table is gone once this returns, while the tests read the list afterwards.
int parseArgs(ParamList& list, const std::vector<const char*>& args) {
  QUtils::Table<const char*> table;
  table.setCount(int(args.size()));
  for (size_t i = 0; i < args.size(); ++i) table[int(i)] = args[i];
  return list.parse(table);
}

Param entry(const char* value) { return Param("v", value); }

}  // namespace

// A value belongs to the nearest name before it that still waits for one; a value with no such
// name stops the parse with -1, and the entries read so far stay. So -a b c keeps a=b and fails at
// c. Quotes are removed only as a pair around the value, a lone one stays part of it, and a
// repeated name makes a second entry.
TEST(ParamList, ArgumentSequences) {
  const Pairs inputFile = {{"inputFile", "a.exr"}};
  struct Case {
    std::vector<const char*> args;
    int result;
    Pairs pairs;
  } cases[] = {
      {{}, 0, {}},
      {{"value", "-x=1"}, -1, {}},
      {{"-a=1", "b"}, -1, {{"a", "1"}}},
      {{"-a", "b", "c"}, -1, {{"a", "b"}}},
      {{"-a", "-b=2"}, 0, {{"a", ""}, {"b", "2"}}},
      {{"-a=\"\""}, 0, {{"a", ""}}},
      {{"-a=", "\"\""}, 0, {{"a", ""}}},
      {{"-a=\"x"}, 0, {{"a", "\"x"}}},
      {{"-a=\""}, 0, {{"a", "\""}}},
      {{"-inputFile=a.exr"}, 0, inputFile},
      {{"--inputFile=a.exr"}, 0, inputFile},
      {{"-inputFile", "a.exr"}, 0, inputFile},
      {{"-inputFile=", "a.exr"}, 0, inputFile},
      {{"-inputFile=", "\"a.exr\""}, 0, inputFile},
      {{"-inputFile", "=a.exr"}, 0, inputFile},
      // An empty argument leaves the entry waiting for its value; a second value has no name.
      {{"-a", "", "b"}, 0, {{"a", "b"}}},
      {{"-help", "-help"}, 0, {{"help", ""}, {"help", ""}}},
  };
  for (const Case& c : cases) {
    ParamList list;
    std::string label;
    // The brackets make empty arguments visible in a failure message.
    for (const char* a : c.args) label += std::string("[") + a + "]";
    EXPECT_EQ(parseArgs(list, c.args), c.result) << label;
    EXPECT_EQ(pairsOf(list), c.pairs) << label;
  }
}

// parseString splits the line at blanks outside quotes, and its second argument is the character
// that escapes a quote. An open quote gives -2 and drops the unfinished entry but keeps those
// before it; a value without a name gives -1 as in parse. A null line counts as an empty one.
TEST(ParamList, OneLineOfParameters) {
  struct Case {
    const char* line;
    int result;
    Pairs pairs;
  } cases[] = {
      {nullptr, 0, {}},
      {"  -a=1\t--b = \"x y\" -c", 0, {{"a", "1"}, {"b", "x y"}, {"c", ""}}},
      {"-say=\"a \\\"quoted\\\" word\"", 0, {{"say", "a \"quoted\" word"}}},
      {"-a=1 -b=\"open", -2, {{"a", "1"}}},
      {"-a=1 b", -1, {{"a", "1"}}},
      {"\"-a=1\" -b", 0, {{"a", "1"}, {"b", ""}}},
  };
  for (const Case& c : cases) {
    ParamList list;
    const char* label = c.line ? c.line : "null";
    EXPECT_EQ(list.parseString(c.line, '\\'), c.result) << label;
    EXPECT_EQ(pairsOf(list), c.pairs) << label;
  }

  ParamList quotedProgram;
  // parseCommandLine skips the first word as the program's name, where parseString would fail on
  // it with -1. Quotes keep a path with a space together as that one word, and leading blanks do
  // not count.
  EXPECT_EQ(quotedProgram.parseCommandLine("  \"C:/Program Files/grainwash\"  -inputFile=a.exr -display=0", '\\'), 0);
  EXPECT_EQ(pairsOf(quotedProgram), (Pairs{{"inputFile", "a.exr"}, {"display", "0"}}));
  ParamList plainProgram;
  EXPECT_EQ(plainProgram.parseCommandLine("grainwash\t-help", '\\'), 0);
  EXPECT_EQ(pairsOf(plainProgram), (Pairs{{"help", ""}}));
}

// The whole text must be a number: a leading space, trailing letters or a missing digit before the
// point are refused. The bool reader goes by the value, so +1 passes and 2 does not. 99999999999
// is too large for an int but still reads as a float.
TEST(ParamList, NumberReaders) {
  struct Case {
    const char* text;
    bool isInt, isFloat, isBool;
    float value;
  } cases[] = {
      {"12", true, true, false, 12},   {"12abc", false, false, false, 0}, {" 12", false, false, false, 0},
      {"", false, false, false, 0},    {".5", false, false, false, 0},    {"+1.5", false, true, false, 1.5f},
      {"1e-3", false, true, false, 0.001f}, {"0", true, true, true, 0},   {"1", true, true, true, 1},
      {"+1", true, true, true, 1},     {"2", true, true, false, 2},       {"-1", true, true, false, -1},
      {"99999999999", false, true, false, 99999999999.0f},
  };
  for (const Case& c : cases) {
    const Param p = entry(c.text);
    // No row holds -7, so finding it afterwards proves that a failed reader left its output alone.
    int i = -7, b = -7;
    float f = -7.0f;
    EXPECT_EQ(p.getInt(i, nullptr), c.isInt ? 1 : 0) << c.text;
    // The conversion to int runs only for rows marked as ints, since converting 99999999999 would
    // be undefined.
    EXPECT_EQ(i, c.isInt ? int(c.value) : -7) << c.text;
    EXPECT_EQ(p.getFloat(f, nullptr), c.isFloat ? 1 : 0) << c.text;
    EXPECT_FLOAT_EQ(f, c.isFloat ? c.value : -7.0f) << c.text;
    EXPECT_EQ(p.getBool(b, nullptr), c.isBool ? 1 : 0) << c.text;
    EXPECT_EQ(b, c.isBool ? int(c.value) : -7) << c.text;
  }
}

TEST(ParamList, ReadersReportToTheSinkOnlyWhenGiven) {
  grainwashtest::RecordingProgress sink;
  const Param p("radius", "abc");
  int i = 0;
  float f = 0;
  p.getInt(i, &sink);
  p.getFloat(f, &sink);
  p.getBool(i, &sink);
  p.getInt(i, nullptr);
  // Three lines from four calls show that the one with a null sink reported nothing. The check is
  // fatal because the lines are indexed next.
  ASSERT_EQ(sink.lines.size(), 3u);
  EXPECT_EQ(sink.lines[0].text, "Integer value expected for parameter 'radius', but got 'abc'");
  EXPECT_EQ(sink.lines[1].text, "Floating point value expected for parameter 'radius', but got 'abc'");
  EXPECT_EQ(sink.lines[2].text, "Integer value of 0 or 1 expected for parameter 'radius', but got 'abc'");
  EXPECT_EQ(sink.lines[0].level, 9998);
}

TEST(ParamList, NamesAndStrings) {
  const Param p("inputFile", std::string(100, 'x').c_str());
  EXPECT_TRUE(p.nameIs("inputfile") && p.nameIs("INPUTFILE") && p.nameIs("inputFile"));
  EXPECT_FALSE(p.nameIs("inputFil") || p.nameIs("inputFiles") || p.nameIs(nullptr));
  // Only ASCII letters are compared without case. The bytes c4 and e4 differ by 0x20, just as X
  // and x do, yet they count as different.
  EXPECT_TRUE(Param("\xc4x", "").nameIs("\xc4X"));
  EXPECT_FALSE(Param("\xc4", "").nameIs("\xe4"));

  char buffer[64];
  // With the buffer filled beforehand, the later comparison holds only if getString writes the
  // terminator itself: 63 characters and a zero fill the 64 bytes.
  std::memset(buffer, '#', sizeof buffer);
  char untouched[4] = "abc";
  EXPECT_EQ(p.getString("mode", untouched, 4), 0);
  EXPECT_STREQ(untouched, "abc");
  EXPECT_EQ(p.getString("INPUTFILE", buffer, 64), 1);
  EXPECT_EQ(std::string(buffer), std::string(63, 'x'));
  // The result tells whether the name matched, not whether text was copied: a size of 0 still
  // gives 1 and writes nothing.
  EXPECT_EQ(p.getString("inputFile", untouched, 0), 1);
  EXPECT_STREQ(untouched, "abc");

  Param copy(p);
  Param assigned("other", "y");
  assigned = p;
  EXPECT_STREQ(copy.getValue(), p.getValue());
  EXPECT_STREQ(assigned.getName(), "inputFile");
}

TEST(ParamList, LookupsOverTheList) {
  ParamList list;
  ASSERT_EQ(parseArgs(list, {"-n=5", "-Frames=1", "-N=12abc", "-word=x"}), 0);
  // The search starts after the given index, so -1 covers the whole list and passing each result
  // back walks through the duplicates, here 0 and then 2. An index below -1 finds nothing.
  EXPECT_EQ(list.findNext("n", -1), 0);
  EXPECT_EQ(list.findNext("n", 0), 2);
  EXPECT_EQ(list.findNext("n", 2), -1);
  EXPECT_EQ(list.findNext("n", 3), -1);
  EXPECT_EQ(list.findNext("n", -2), -1);
  int v = -1, found = -1;
  // The unreadable N=12abc further on does not spoil the 5 from the first entry, and an absent
  // name leaves v as it was.
  EXPECT_EQ(list.getIntValue("n", v), 1);
  EXPECT_EQ(v, 5);
  EXPECT_EQ(list.getIntValue("absent", v), 0);
  EXPECT_EQ(v, 5);
  // The return value is 0 both for an unreadable entry and for an absent one; only the flag tells
  // them apart.
  EXPECT_EQ(list.getIntValueFlag("word", &found), 0);
  EXPECT_EQ(found, 1);
  EXPECT_EQ(list.getIntValueFlag("absent", &found), 0);
  EXPECT_EQ(found, 0);
  const char* value = nullptr;
  EXPECT_EQ(list.getValuePointer("frames", &value), 1);
  EXPECT_STREQ(value, "1");
  EXPECT_EQ(list.getValuePointer("absent", &value), 0);
  EXPECT_STREQ(list.getValue("WORD"), "x");
  // An absent name gives null, not an empty string, so a caller must check before using the text.
  EXPECT_EQ(list.getValue("absent"), nullptr);
}
