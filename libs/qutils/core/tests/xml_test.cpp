/*
 * Checks the PXML reader, editor and writer through documents held in memory, in files and in
 * streams. Nodes are addressed by index in document order, with -1 standing for the top level, and
 * most tests parse a short text and then query nodes by that index. Failures come back as an
 * ErrorChain whose code, message and line are compared exactly. The tests at the end compare
 * results with the xmllint program on installed lens database files, and are skipped when either
 * is absent.
 */
#include "qutils/xml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qutils/bufstream.h"
#include "qutils/filestream.h"

namespace fs = std::filesystem;

namespace {

// Flattens the chain into one string. Linked messages are joined with " | ", the outer one first,
// as the last row of FailureTable shows.
std::string message(const QUtils::ErrorChain& e) {
    char buf[1024];
    e.getErrorMessages(buf, sizeof buf);
    return buf;
}

// Parses in the constructor and keeps the document beside its error, so that a test can check
// both, or use a temporary for a single check.
struct Parsed {
    PXML doc;
    QUtils::ErrorChain err;
    explicit Parsed(const char* text, int flags = 0) { err = doc.parseTags(text, flags); }
};

std::string writeToString(PXML& doc) {
    FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    // Only top-level nodes are written from here, because writeNode also writes everything below
    // the node it is given. Calling it for children too would repeat them.
    for (int i = 0; i < doc.getNodeCount(); ++i)
        if (doc.getNodeParent(i) == -1) EXPECT_EQ(doc.writeNode(i, f, 0), 0);
    // The stream was just written, so it has to be repositioned before it may be read, and reading
    // must begin at the first byte.
    std::rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// Has to be called inside a running test, as current_test_info() is null elsewhere. Repeated calls
// within one test give the same path, and an existing directory is accepted, so files left by a
// run that stopped early may still be there.
fs::path scratchDir() {
    fs::path p = fs::temp_directory_path() / ("xml_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                              "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(p);
    return p;
}

}  // namespace

TEST(PXMLParse, AttributesIgnoreCaseElementNamesDoNot) {
    Parsed p("<a x=\"1\" Y='2'>v</a>");
    ASSERT_FALSE(p.err.isError());
    ASSERT_EQ(p.doc.getNodeCount(), 1);
    EXPECT_STREQ(p.doc.getAttribute(0, "y"), "2");
    EXPECT_STREQ(p.doc.getAttribute(0, "X"), "1");
    EXPECT_STREQ(p.doc.getNodeText(0), "v");
    // The first argument is the parent, -1 for the top level. The last is the node to continue
    // after, -1 to start from the first child.
    EXPECT_EQ(p.doc.findChild(-1, "A", -1), -1);
    EXPECT_EQ(p.doc.findChild(-1, "a", -1), 0);
}

TEST(PXMLParse, LeafTextTrimmedAndDecoded) {
    Parsed p("<a>  &lt;b&gt; &amp;  </a><c>&#65;&amp&gt</c>");
    // In the first element the outer blanks go and the entities are decoded, while the inner blank
    // stays.
    ASSERT_FALSE(p.err.isError());
    EXPECT_STREQ(p.doc.getNodeText(0), "<b> &");
    EXPECT_STREQ(p.doc.getNodeText(1), "&#65;&amp&gt");  // numeric and incomplete references stay
}

TEST(PXMLParse, TextOnlyForLeaves) {
    Parsed p("<a> junk <b>1</b><c/></a>");
    ASSERT_FALSE(p.err.isError());
    ASSERT_EQ(p.doc.getNodeCount(), 3);
    // An element with children reports null even though "junk" stood in it, whereas the empty leaf
    // <c/> reports an empty string. Callers can tell the two apart by this.
    EXPECT_EQ(p.doc.getNodeText(0), nullptr);
    EXPECT_STREQ(p.doc.getNodeText(1), "1");
    EXPECT_STREQ(p.doc.getNodeText(2), "");
    PList<int> kids(5);
    EXPECT_EQ(p.doc.getChildren(0, &kids), 0);
    ASSERT_EQ(kids.count, 2);
    EXPECT_EQ(kids.data[0], 1);
    EXPECT_EQ(kids.data[1], 2);
    EXPECT_EQ(p.doc.getNodeParent(1), 0);
}

TEST(PXMLParse, CommentsAndProcessingInstructions) {
    Parsed c("<a>x<!-- note -->y</a>");
    // A comment restarts the text: x, which stands before it, is dropped and only y is kept.
    EXPECT_STREQ(c.doc.getNodeText(0), "y");
    Parsed pi("<a><?pi?>v</a>");
    // The leaf text starts right after the name of the instruction, so its "?>" comes along.
    EXPECT_STREQ(pi.doc.getNodeText(0), "?>v");
    // "--->" does not end a comment: the rest of the document is swallowed.
    Parsed swallowed("<a/><!-- x ---><b/>");
    EXPECT_FALSE(swallowed.err.isError());
    EXPECT_EQ(swallowed.doc.getNodeCount(), 1);
    Parsed open("<a/><!-- never ends <b/>");
    EXPECT_FALSE(open.err.isError());
    EXPECT_EQ(open.doc.getNodeCount(), 1);
}

TEST(PXMLParse, ClosingNameCheck) {
    // The closing tag is compared only while the last opened tag is still open. Here </b> has
    // already closed b, so </x> closes a unchecked.
    EXPECT_FALSE(Parsed("<a><b>1</b></x>", PXML::MatchClosingTag).err.isError());
    Parsed bad("<b>1</x>", PXML::MatchClosingTag);
    ASSERT_TRUE(bad.err.isError());
    EXPECT_EQ(bad.err.getErrorCode(0), 1);
    // Byte offsets count from 0, and this one is the ">" of the closing tag: "<b>1" takes bytes 0
    // to 3 and "</x" bytes 4 to 6.
    EXPECT_EQ(message(bad.err), "Closing tag (</x>) at byte 7 doesn't match last opening tag (<b>)");
    // A closing name that is the beginning of the opening name passes, as ab does for abc.
    EXPECT_FALSE(Parsed("<abc>1</ab>", PXML::MatchClosingTag).err.isError());
    EXPECT_FALSE(Parsed("<b>1</x>", 0).err.isError());
}

TEST(PXMLParse, AttributeScanning) {
    // The first ">" ends the tag even between quotes, so the value is cut to "1 and has no closing
    // quote.
    Parsed gt("<a v=\"1>2\"/>");
    EXPECT_EQ(message(gt.err), "Missing closing quotation for attribute: v");
    EXPECT_EQ(gt.err.getErrorCode(0), -3);

    // The name ends at the first blank and the scan then runs on to the equals sign, so b receives
    // the value and c is passed over.
    Parsed skip("<a b c=\"1\"/>");
    ASSERT_FALSE(skip.err.isError());
    ASSERT_EQ(skip.doc.getAttributeCount(0), 1);
    EXPECT_STREQ(skip.doc.getAttributeName(0, 0), "b");
    EXPECT_STREQ(skip.doc.getAttributeValue(0, 0), "1");

    // With no equals sign at all, the search for one reaches the end of the tag.
    Parsed bare("<a b/>");
    EXPECT_EQ(message(bare.err), "Invalid attrib name - length overrun (not possible?)");
    EXPECT_EQ(bare.err.getErrorCode(0), -1);
}

TEST(PXMLParse, RootChecks) {
    Parsed two("<r/> <s/>");
    EXPECT_FALSE(two.err.isError());
    EXPECT_EQ(two.doc.getNodeCount(), 2);
    EXPECT_EQ(two.doc.getNodeParent(1), -1);
    Parsed twoStrict("<r/> <s/>", PXML::SingleRoot);
    EXPECT_EQ(twoStrict.err.getErrorCode(0), -1);
    // Byte 6 is the s after the second "<". The offset of a tag inside a tag, in FailureTable, is
    // that of the "<" itself.
    EXPECT_EQ(message(twoStrict.err), "Multiple root tags: <r> and then <s/> at byte 6");

    // An unclosed root is accepted unless RootClosed asks for the check.
    EXPECT_FALSE(Parsed("<r><s>").err.isError());
    EXPECT_EQ(message(Parsed("<r><s>", PXML::RootClosed).err), "Root tag (<r>) never closed");
}

TEST(PXMLParse, StrayClosingTagsAreIgnored) {
    // Runs once with no checks and once with the seven low flag bits set. In both cases a closing
    // tag met while nothing is open adds no node and no error.
    for (int flags : {0, 0x7F}) {
        Parsed before("</x><a>1</a>", flags);
        EXPECT_FALSE(before.err.isError()) << flags;
        EXPECT_EQ(before.doc.getNodeCount(), 1);
        EXPECT_STREQ(before.doc.getNodeText(0), "1");
        Parsed after("<a>1</a></a></b>", flags);
        EXPECT_FALSE(after.err.isError()) << flags;
        EXPECT_EQ(after.doc.getNodeCount(), 1);
    }
}

TEST(PXMLParse, ManyAndLongAttributes) {
    std::string doc = "<a";
    for (int i = 0; i < 25; ++i) doc += " k" + std::to_string(i) + "=\"v" + std::to_string(i) + "\"";
    // A long value is added to the 25 short ones so that both the number of attributes and the
    // length of one are tried on a single node.
    std::string longValue(300, 'z');
    doc += " long=\"" + longValue + "\"/>";
    Parsed p(doc.c_str());
    ASSERT_FALSE(p.err.isError());
    ASSERT_EQ(p.doc.getAttributeCount(0), 26);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(std::string(p.doc.getAttributeValue(0, i)), "v" + std::to_string(i));
    EXPECT_EQ(std::string(p.doc.getAttribute(0, "long")), longValue);
    // Node table growth copies nodes with their attributes.
    std::string many;
    for (int i = 0; i < 300; ++i) many += "<n a=\"" + std::to_string(i) + "\"/>";
    Parsed m(many.c_str());
    // The nodes are siblings at the top level, so index 299 is the last one. Reading index 0 as
    // well shows that the earliest node came through the growth intact.
    ASSERT_EQ(m.doc.getNodeCount(), 300);
    EXPECT_STREQ(m.doc.getAttribute(299, "a"), "299");
    EXPECT_STREQ(m.doc.getAttribute(0, "a"), "0");
}

// Each string takes its length plus a terminator from a 256-byte block. Ten characters use 11
// bytes and two such strings 22. 256 characters need 257 and get a block of their own, which
// leaves the count at 11. 255 characters need 256, more than what is left after 22, so a fresh
// block is opened and filled to the last byte.
TEST(PXMLParse, StringPoolBlocks) {
    PStrPool pool;
    std::string t255(255, 'a'), t256(256, 'b'), t10(10, 'c');
    pool.store(t10.data(), 10);  // block 0, used 11
    EXPECT_EQ(pool.blocks.count, 1);
    char* big = pool.store(t256.data(), 256);  // own block, current stays
    EXPECT_EQ(pool.blocks.count, 2);
    EXPECT_EQ(std::string(big), t256);
    EXPECT_EQ(pool.used, 11);
    pool.store(t10.data(), 10);
    EXPECT_EQ(pool.used, 22);
    pool.store(t255.data(), 255);  // does not fit: a new 256-byte block
    EXPECT_EQ(pool.blocks.count, 3);
    EXPECT_EQ(pool.used, 256);
}

// Each row: document, flags, expected code, expected message.
TEST(PXMLParse, FailureTable) {
    struct Row {
        const char* text;
        int flags;
        int code;
        const char* msg;
    };
    // Failures of tag structure carry code 1, while bad names and attributes carry negative codes.
    // The last row shows that a failure in a nested tag gets its parent's name put in front and
    // still reports -2.
    const Row rows[] = {
        {"<a <b>", 0x01, 1, "Opening tag at byte 3 before root tag is closed"},
        {"<r><a <b>", 0x01, 1, "Opening tag at byte 6 before previous tag (<r>) is closed"},
        {"<a", 0x04, 1, "Reached EOF before closing root tag"},
        {"<r><a", 0x04, 1, "Reached EOF before closing tag <r>"},
        {"<>", 0, -1, "Invalid tag name - no name or leading whitespace"},
        {"<a*b/>", 0x20, -1, "Invalid characters in tagname: a*b"},
        {"<1a/>", 0x20, -1, "Invalid characters in tagname: 1a"},
        {"<a b;c=\"1\"/>", 0x40, -1, "Invalid attrib name - invalid characters: b;c"},
        {"<a b=1/>", 0, -2, "Missing opening quotation for attribute: b"},
        {"<a b=\"1/>", 0, -3, "Missing closing quotation for attribute: b"},
        {"<r><a b=1/></r>", 0, -2, "Tag parent: r (0) | Missing opening quotation for attribute: b"},
    };
    for (const Row& r : rows) {
        Parsed p(r.text, r.flags);
        ASSERT_TRUE(p.err.isError()) << r.text;
        EXPECT_EQ(p.err.getErrorCode(0), r.code) << r.text;
        EXPECT_EQ(message(p.err), r.msg) << r.text;
    }
    // Without the flags the same inputs are accepted.
    EXPECT_FALSE(Parsed("<a*b x;y=\"1\"/>", 0).err.isError());
    EXPECT_FALSE(Parsed("<r><a", 0).err.isError());
    // An empty text has no root to check, so it passes even with all seven bits set.
    EXPECT_FALSE(Parsed("", 0x7F).err.isError());
}

// Each failure is told with the line of the text where it was found: the tag at fault, the inner
// '<' of a tag left open, the end of the text for a root never closed.
TEST(PXMLParse, FailuresTellTheirLine) {
    const int strict = PXML::TagInsideTag | PXML::MatchClosingTag | PXML::EofInsideTag | PXML::SingleRoot |
                       PXML::RootClosed | PXML::CheckTagNames | PXML::CheckAttribNames;
    struct Row {
        const char* what;
        const char* text;
        int line;
    };
    const Row rows[] = {
        {"tag inside a tag", "<r>\n<a\n\n<b/>\n</r>\n", 4},
        {"end inside the root tag", "\n\n<r", 3},
        {"end inside a tag", "<r>\n <a>1</a>\n <b x=\"1\"\n", 3},
        {"closing tag", "<r>\n<a>1</b>\n</r>\n", 2},
        {"second root", "<r/>\n\n\n<s/>\n", 4},
        {"bad tag name", "<r>\n<!-- a\n comment -->\n<a*b/></r>", 4},
        {"bad attribute name", "<r>\n\n<a b;c=\"1\"/></r>", 3},
        {"missing quote", "<r><a>\n</a>\n<c d=1/></r>", 3},
        {"no tag name", "<r>\n<>\n</r>", 2},
        {"root never closed", "<r>\n<a>1</a>\n", 2},
        {"root never closed, no line end", "<r>\n<a>1</a>", 2},
        {"CRLF lines", "<r>\r\n<a>\r\n</b></r>", 3},
        {"CR lines", "<r>\r<a>\r</b></r>", 3},
        {"first line", "<r><a></b></r>", 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        PXML doc;
        // Starting from -1 shows that parseTags writes the line itself, since neither a real line
        // nor the 0 for success has that value.
        int line = -1;
        QUtils::ErrorChain e = doc.parseTags(r.text, strict, &line);
        ASSERT_TRUE(e.isError());
        EXPECT_EQ(line, r.line) << message(e);
    }
    // No failure, or one outside the text: line 0.
    PXML doc;
    int line = -1;
    EXPECT_FALSE(doc.parseTags("<r>\n<a>1</a>\n</r>\n", strict, &line).isError());
    EXPECT_EQ(line, 0);
    line = -1;
    // The file cannot be opened, so there is no text to count lines in and the line is set to 0.
    EXPECT_TRUE(doc.openFileForParsing((scratchDir() / "missing.xml").c_str(), 0, &line).isError());
    EXPECT_EQ(line, 0);
    // Through a file, and with no line asked for.
    const fs::path file = scratchDir() / "bad.xml";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is parsed.
    std::ofstream(file) << "<r>\n  <a>1</a>\n  <b>2</c>\n</r>\n";
    line = -1;
    QUtils::ErrorChain e = doc.openFileForParsing(file.c_str(), strict, &line);
    EXPECT_EQ(message(e), "Closing tag (</c>) at byte 24 doesn't match last opening tag (<b>)");
    EXPECT_EQ(line, 3);
    PXML again;
    // The line argument may be left out, and the error must stay the same.
    EXPECT_EQ(message(again.openFileForParsing(file.c_str(), strict)), message(e));
}

TEST(PXMLEntities, DecodeAndEscapeAreBounded) {
    char small[4];
    // Three characters and the terminator fill the four bytes, so &quot; is left out. The result
    // counts the characters written without the terminator.
    EXPECT_EQ(PXML::decodeEntities(small, 4, "&amp;&lt;&gt;&quot;", 19), 3);
    EXPECT_STREQ(small, "&<>");
    char esc[64];
    // The result is the escaped length: 1 for a, 4 for &lt;, 6 each for &apos; and &quot;, 4 for
    // &gt; and 5 for &amp;, 26 in all.
    EXPECT_EQ(PXML::escapeText(esc, sizeof esc, "a<'\">&", 6), 1 + 4 + 6 + 6 + 4 + 5);
    EXPECT_STREQ(esc, "a&lt;&apos;&quot;&gt;&amp;");
    char tiny[5];
    // &amp; needs five bytes and a sixth for the terminator, one more than the buffer has.
    PXML::escapeText(tiny, 5, "&&", 2);
    EXPECT_STREQ(tiny, "");  // an entity that does not fit is not cut in half
}

TEST(PXMLWrite, IndentedOutput) {
    PXML doc;
    ASSERT_FALSE(doc.parseTags("<a k=\"x&amp;y\"><b>t</b></a>", 0).isError());
    // Each level indents by one space, a leaf stays on one line, and the ampersand decoded by the
    // parser is escaped again on output.
    EXPECT_EQ(writeToString(doc), "<a k=\"x&amp;y\">\n <b>t</b>\n</a>\n");
}

TEST(PXMLEdit, SettersAndQueries) {
    PXML doc;
    // Returns the index of the node that holds the text. The missing parents are made first, cfg
    // as 0 and window as 1, so width becomes 2. A leading slash makes no difference, and later
    // calls reuse the nodes that exist.
    EXPECT_EQ(doc.setTextByPath(-1, "/cfg/window/width", "640", 0), 2);
    EXPECT_EQ(doc.setTextByPath(-1, "cfg/window/height", "480", 0), 3);
    EXPECT_EQ(doc.setTextByPath(-1, "cfg/window/width", "800", 0), 2);  // replaced
    EXPECT_EQ(doc.setTextByPath(-1, "cfg/window/width", "1", 1), 4);    // forced new
    EXPECT_EQ(doc.setTextByPath(-1, "cfg//x", "v", 0), 5);              // empty part joins the slash
    EXPECT_STREQ(doc.getNodeName(5), "/x");
    // Node 99 does not exist, so there is nothing to start the path from.
    EXPECT_EQ(doc.setTextByPath(99, "a", "v", 0), -1);

    int v = 0;
    // Two width nodes exist by now, 2 with 800 and 4 with 1, and the earlier one is found.
    EXPECT_EQ(doc.getInt("width", "window", &v), 1);
    EXPECT_EQ(v, 800);
    EXPECT_EQ(doc.getInt("width", "nosuch", &v), 0);
    int64_t v64 = 0;
    // The second name need not be the direct parent: height lies under window but is found from
    // cfg. In the clamping checks below, b is even found from its sibling a. A name that does not
    // exist, like nosuch above, makes the lookup fail with 0.
    EXPECT_EQ(doc.getInt64("height", "cfg", &v64), 1);
    EXPECT_EQ(v64, 480);
    char text[3];
    // The text is cut to two characters and a terminator, and the call still reports success.
    EXPECT_EQ(doc.getText("height", "cfg", text, sizeof text), 1);
    EXPECT_STREQ(text, "48");

    EXPECT_EQ(doc.setAttribute(1, "Mode", "a"), 0);
    // The value is replaced but the spelling stored first stays, which is why the output below has
    // Mode.
    EXPECT_EQ(doc.setAttribute(1, "mode", "b"), 0);  // case-insensitive replace
    EXPECT_EQ(doc.getAttributeCount(1), 1);
    EXPECT_STREQ(doc.getAttribute(1, "MODE"), "b");
    // A null value still leaves the attribute in the list. Reading it gives null, the same answer
    // as for an unknown name, but the writer prints it.
    EXPECT_EQ(doc.setAttribute(1, "gone", nullptr), 0);
    EXPECT_EQ(doc.getAttribute(1, "gone"), nullptr);
    EXPECT_EQ(doc.setAttribute(42, "x", "y"), -1);
    EXPECT_EQ(doc.getAttribute(42, "x"), nullptr);
    EXPECT_EQ(doc.getNodeName(-1), nullptr);

    // A null value is written as an empty one.
    std::string out = writeToString(doc);
    EXPECT_NE(out.find("<window Mode=\"b\" gone=\"\">"), std::string::npos) << out;

    PXML big;
    ASSERT_FALSE(big.parseTags("<a>99999999999</a><b>-99999999999</b>", 0).isError());
    EXPECT_EQ(big.getInt("a", "a", &v), 1);
    // Numbers beyond the range of int are clamped to the nearest limit, not wrapped.
    EXPECT_EQ(v, 2147483647);
    EXPECT_EQ(big.getInt("b", "a", &v), 1);
    EXPECT_EQ(v, -2147483647 - 1);
}

TEST(PXMLEdit, PathTextAndTraverse) {
    PXML doc;
    ASSERT_FALSE(doc.parseTags("<a><b><c/></b><d/></a>", 0).isError());
    // A path is a list of node indices from the top down, here a and then b.
    PList<int> path(5);
    path.append(0);
    path.append(1);
    char dest[16];
    // When the size is not enough the call returns -2, and dest keeps the parts written so far as
    // a terminated string.
    EXPECT_EQ(doc.getPathText(&path, dest, 4), -2);
    EXPECT_STREQ(dest, "a");
    EXPECT_EQ(doc.getPathText(&path, dest, sizeof dest), 0);
    EXPECT_STREQ(dest, "a/b");
    path.append(77);
    // Index 77 names no node, so the call returns -1.
    EXPECT_EQ(doc.getPathText(&path, dest, sizeof dest), -1);

    // Records the order of the visits. A nonzero result from visitNode ends the walk, and traverse
    // passes that value on to its caller.
    struct Stopper : PXML {
        int stopAt = -1;
        std::vector<int> seen;
        int visitNode(int, int current, void*, PList<int>*) override {
            seen.push_back(current);
            return current == stopAt ? 7 : 0;
        }
    } walker;
    ASSERT_FALSE(walker.parseTags("<a><b><c/></b><d/></a>", 0).isError());
    PList<int> visited(5);
    EXPECT_EQ(walker.traverse(0, nullptr, &visited), 0);
    // A parent comes before its children: a is 0, b is 1, c under b is 2, and d is 3.
    EXPECT_EQ(walker.seen, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(visited.count, 4);
    walker.seen.clear();
    walker.stopAt = 2;
    // The walk stops at node 2, so d is not seen. The list of visited nodes is optional and is
    // null here.
    EXPECT_EQ(walker.traverse(0, nullptr, nullptr), 7);
    EXPECT_EQ(walker.seen, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(walker.traverse(99, nullptr, nullptr), 0);
}

TEST(PXMLList, GrowsByStepZeroFilled) {
    PList<int> l(5);
    for (int i = 0; i < 6; ++i) l.append(i + 1);
    // The sixth element exceeds the first five places, so one more step of five is added.
    EXPECT_EQ(l.capacity, 10);
    // reserve raises the count itself, not just the capacity. Elements 6 to 8 become valid and
    // read as zero.
    l.reserve(9);
    EXPECT_EQ(l.count, 9);
    EXPECT_EQ(*l.at(8), 0);
    EXPECT_EQ(*l.at(5), 6);
    // A step of 0 must still leave room for new elements.
    PList<int> zero(0);
    zero.append(1);
    zero.append(2);
    EXPECT_EQ(zero.count, 2);
}

TEST(PXMLFiles, OpenErrors) {
    PXML doc;
    QUtils::ErrorChain e = doc.openFileForParsing("", 0);
    EXPECT_EQ(e.getErrorCode(0), -1);
    EXPECT_EQ(message(e), "Empty file name");
    EXPECT_EQ(doc.parseFile(nullptr), 1);

    fs::path missing = scratchDir() / "missing.xml";
    e = doc.openFileForParsing(missing.c_str(), 0);
    EXPECT_EQ(e.getErrorCode(0), 2);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that leaves the end of the message open.
    EXPECT_EQ(message(e).rfind("Could not open file " + missing.string() + " for parsing. Error: (2|", 0), 0u)
        << message(e);
}

// A stream whose size claims more than it delivers, or an impossible size.
class LyingStream : public PBufStream {
public:
    int64_t claimed;
    LyingStream(const char* text, int64_t claimedSize) : claimed(claimedSize) {
        // The buffer is a string literal with its const cast away, so the stream may be used for
        // reading but must not be written to.
        setBuffer(const_cast<char*>(text), int(std::strlen(text)));
    }
    int64_t getSize() override { return claimed; }
};

TEST(PXMLFiles, StreamSizeChecks) {
    PXML doc;
    // Ten bytes are claimed but four delivered. The short read is found by comparing the two, and
    // both numbers appear in the message.
    LyingStream shortStream("<a/>", 10);
    QUtils::ErrorChain e = doc.readStream(&shortStream, 0);
    EXPECT_EQ(e.getErrorCode(0), 3);
    EXPECT_EQ(message(e), "Read data does not match file size (read: 4, file size: 10)");
    // These two sizes are refused as such, with code -1 and not the code 3 of a short read.
    for (int64_t size : {int64_t(-1), int64_t(0x7FFFFFFF)}) {
        LyingStream bad("<a/>", size);
        e = doc.readStream(&bad, 0);
        EXPECT_EQ(e.getErrorCode(0), -1);
        EXPECT_EQ(message(e), "Invalid stream size: " + std::to_string(size));
    }
    LyingStream ok("<a>1</a>", 8);
    EXPECT_EQ(doc.parseStream(&ok), 0);
    EXPECT_STREQ(doc.getNodeText(0), "1");
}

TEST(PXMLFiles, SaveAndReparse) {
    fs::path dir = scratchDir();
    PXML doc;
    ASSERT_FALSE(doc.parseTags("<db v=\"1\"><lens><model>A &amp; B</model><d focal=\"24\" k1=\"0.01\"/></lens></db>", 0)
                     .isError());
    std::string file = (dir / "out.xml").string();
    EXPECT_EQ(doc.saveFile(file.c_str()), 0);
    PXML again;
    EXPECT_EQ(again.parseFile(file.c_str()), 0);
    ASSERT_EQ(again.getNodeCount(), doc.getNodeCount());
    // Nodes are compared index by index, which works because writing and parsing again keep the
    // document order.
    for (int i = 0; i < doc.getNodeCount(); ++i) {
        EXPECT_STREQ(again.getNodeName(i), doc.getNodeName(i));
        EXPECT_STREQ(again.getNodeText(i), doc.getNodeText(i));
        EXPECT_EQ(again.getNodeParent(i), doc.getNodeParent(i));
    }
    // The nodes in order are db, lens, model and d, so the attributes of d are found at index 3.
    EXPECT_STREQ(again.getAttribute(3, "k1"), "0.01");

    std::string viaStream = (dir / "stream.xml").string();
    PFileStream fsOut;
    fsOut.setParams(viaStream.c_str(), 0x40000000u, 0, 3);
    EXPECT_EQ(doc.saveStream(&fsOut), 0);
    // fsOut is still in scope while the file is read back, so saveStream must have handed over all
    // of its output by the time it returns.
    std::ifstream a(file), b(viaStream);
    std::stringstream sa, sb;
    sa << a.rdbuf();
    sb << b.rdbuf();
    EXPECT_EQ(sa.str(), sb.str());

    // Saving does not create missing directories; it reports -1.
    EXPECT_EQ(doc.saveFile((dir / "no/such/dir/x.xml").string().c_str()), -1);
    fs::remove_all(dir);
}

// Cross-check against xmllint on the lens database files, when both are installed.
namespace {

// Returns what the command prints on standard output. The exit status is dropped, and a command
// that cannot be started gives an empty string, the same as one that prints nothing.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::vector<fs::path> lensDatabases() {
    std::vector<fs::path> files;
    const fs::path dir = "/usr/share/lensfun/version_1";
    // An empty list means that the directory or xmllint is missing, and the tests below use it to
    // skip themselves.
    if (!fs::is_directory(dir) || std::system("xmllint --version >/dev/null 2>&1") != 0) return files;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".xml") files.push_back(e.path());
    // Directory order is unspecified, and sorting keeps the order of the checks the same from run
    // to run.
    std::sort(files.begin(), files.end());
    return files;
}

std::string decodeXml(const std::string& s) {
    std::string out;
    // The buffer has one byte more than the input for the terminator, which is enough because
    // decoding shortens the text. "A &amp; B" has 9 characters and decodes to 5. Returning through
    // c_str() then cuts the string at the terminator and drops the unused zeros.
    PXML::decodeEntities(out.assign(s.size() + 1, '\0').data(), int(s.size() + 1), s.data(), int(s.size()));
    return out.c_str();
}

// Both expression and path stand in single quotes for the shell, so neither may contain one.
// Double quotes inside the expression are fine.
std::string xpath(const fs::path& file, const std::string& expr) {
    std::string r = run("xmllint --xpath '" + expr + "' '" + file.string() + "' 2>/dev/null");
    while (!r.empty() && r.back() == '\n') r.pop_back();
    return r;
}

}  // namespace

std::string trimmed(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    // Text made of blanks only has no first character to keep. Without this case substr would get
    // npos as its start and throw.
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Builds the same list of lines twice, once from the parsed nodes and once from what xmllint
// prints, and compares the two as text for each file.
TEST(PXMLLensDatabases, MatchXmllint) {
    std::vector<fs::path> files = lensDatabases();
    if (files.empty()) GTEST_SKIP() << "lens database files or xmllint not installed";
    const char* attrs[] = {"focal", "k1", "a", "b", "c"};
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        PXML doc;
        ASSERT_EQ(doc.parseFile(file.c_str()), 0);
        // The first model of each lens and the distortions of its first calibration, in document order.
        std::map<int, std::string> items;
        int lenses = 0;
        // Passing the last lens back in moves on to the next one among the children of node 0, the
        // root.
        for (int lens = doc.findChild(0, "lens", -1); lens >= 0; lens = doc.findChild(0, "lens", lens)) {
            ++lenses;
            int model = doc.findChild(lens, "model", -1);
            // The text is null for a node with children, and a std::string must not be built from
            // null. The node index is the key, so the map later yields the lines in document
            // order.
            if (model >= 0) items[model] = "model " + std::string(doc.getNodeText(model) ? doc.getNodeText(model) : "");
            int cal = doc.findChild(lens, "calibration", -1);
            // A lens without calibration has still been counted and has given its model line.
            if (cal < 0) continue;
            PList<int> kids(5);
            doc.getChildren(cal, &kids);
            for (int k = 0; k < kids.count; ++k) {
                int d = kids.data[k];
                if (std::string(doc.getNodeName(d)) != "distortion") continue;
                std::string line = "distortion";
                for (const char* a : attrs) {
                    const char* v = doc.getAttribute(d, a);
                    // A missing attribute is shown as a dash, which keeps it apart from one with
                    // an empty value. The other side below does the same.
                    line += std::string(" ") + a + "=" + (v ? v : "-");
                }
                items[d] = line;
            }
        }
        std::string ours;
        for (auto& [index, line] : items) ours += line + "\n";

        EXPECT_EQ(std::to_string(doc.getNodeCount()) + " " + std::to_string(lenses),
                  xpath(file, "concat(count(//*), \" \", count(/lensdatabase/lens))"));

        // xmllint prints the same elements serialised; leaf texts are compared trimmed, as the reader keeps them.
        std::string xml = xpath(file, "/lensdatabase/lens/model[1] | /lensdatabase/lens/calibration[1]/distortion");
        // Group 1 is the text of a model and group 2 the attribute list of a distortion. The lazy
        // match leaves the slash of a self-closing tag out of the list.
        std::regex itemRe("<model[^>]*>([^<]*)</model>|<distortion([^>]*?)/?>");
        std::regex attrRe("([A-Za-z0-9_]+)=\"([^\"]*)\"");
        std::string theirs;
        for (auto it = std::sregex_iterator(xml.begin(), xml.end(), itemRe); it != std::sregex_iterator(); ++it) {
            // The alternative that matched is told from how the match begins, and it decides which
            // group holds the data.
            if (it->str().rfind("<model", 0) == 0) {
                // xmllint prints the text as it stands in the file, so it is decoded and trimmed
                // to match what the parser stores.
                theirs += "model " + trimmed(decodeXml((*it)[1].str())) + "\n";
                continue;
            }
            std::string list = (*it)[2].str();
            std::map<std::string, std::string> values;
            for (auto a = std::sregex_iterator(list.begin(), list.end(), attrRe); a != std::sregex_iterator(); ++a)
                values[(*a)[1].str()] = decodeXml((*a)[2].str());
            std::string line = "distortion";
            for (const char* a : attrs) line += std::string(" ") + a + "=" + (values.count(a) ? values[a] : "-");
            theirs += line + "\n";
        }
        EXPECT_EQ(ours, theirs);
    }
}

// Parses each file, saves it, parses the result and compares the two node by node. In the end
// xmllint has to accept what was written.
TEST(PXMLLensDatabases, WriterOutputIsValidXml) {
    std::vector<fs::path> files = lensDatabases();
    if (files.empty()) GTEST_SKIP() << "lens database files or xmllint not installed";
    fs::path dir = scratchDir();
    std::string written;
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        PXML doc;
        ASSERT_EQ(doc.parseFile(file.c_str()), 0);
        std::string out = (dir / file.filename()).string();
        ASSERT_EQ(doc.saveFile(out.c_str()), 0);
        // The paths are collected, each in quotes, so that one xmllint call can check all the
        // files.
        written += " '" + out + "'";
        PXML again;
        ASSERT_EQ(again.parseFile(out.c_str()), 0);
        ASSERT_EQ(again.getNodeCount(), doc.getNodeCount());
        for (int i = 0; i < doc.getNodeCount(); ++i) {
            ASSERT_STREQ(again.getNodeName(i), doc.getNodeName(i));
            ASSERT_EQ(again.getNodeParent(i), doc.getNodeParent(i));
            ASSERT_STREQ(again.getNodeText(i), doc.getNodeText(i));
            ASSERT_EQ(again.getAttributeCount(i), doc.getAttributeCount(i));
            for (int a = 0; a < doc.getAttributeCount(i); ++a)
                ASSERT_STREQ(again.getAttributeValue(i, a), doc.getAttributeValue(i, a));
        }
    }
    // xmllint ends with a nonzero status if one of the files is not well formed, so 0 covers the
    // whole set.
    EXPECT_EQ(std::system(("xmllint --noout" + written + " 2>/dev/null").c_str()), 0);
    fs::remove_all(dir);
}
