/*
 * Reads XML into a flat table of nodes, answers queries on it and writes it back. Input goes
 * through parseFile or openFileForParsing, then readStream, which loads the whole text, then
 * parseTags, which appends one node per opening tag and has parseTag fill in its name and
 * attributes. A node knows its parent only by index, -1 for a root, so the searches scan the
 * table, and traverse and the writer build child links from it. Nodes own their name, text and
 * attribute list, attribute strings live in that list's pool, and pointers from queries belong to
 * the table.
 */
#include "qutils/xml.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qutils/fileops.h"
#include "qutils/filestream.h"
#include "qutils/stream.h"

namespace {

struct Entity {
    char ch;
    const char* text;
    int len;
};

// One table serves both directions: decodeEntities looks for text, escapeText for ch. The longest
// text is 6 bytes, which escaped() relies on for its buffer size.
const Entity kEntities[] = {
    {'&', "&amp;", 5}, {'<', "&lt;", 4}, {'\'', "&apos;", 6}, {'"', "&quot;", 6}, {'>', "&gt;", 4},
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void trim(const char*& p, int& len) {
    while (len > 0 && isBlank(*p)) {
        ++p;
        --len;
    }
    while (len > 0 && isBlank(p[len - 1])) --len;
}

// Returns a zero-terminated copy made with new[], which PXMLNode::clear later frees with delete[].
// A length of 0 gives an empty string, not null.
char* copyText(const char* s, int len) {
    char* r = new char[size_t(len) + 1];
    if (len > 0) std::memcpy(r, s, size_t(len));
    r[len] = 0;
    return r;
}

// Null stays null here, which keeps a node without text apart from one with empty text; parseTags
// depends on that difference.
char* copyText(const char* s) { return s ? copyText(s, int(std::strlen(s))) : nullptr; }

// ASCII punctuation other than "-", ".", ":" and "_" is refused anywhere, and a digit, "-" or "."
// is refused as the first character: "a:b" passes, "1a" and "a$b" do not. Bytes from 0x80 up pass.
bool isForbiddenName(const char* name, int len) {
    if (len > 0 && std::strchr("-.0123456789", name[0]) != nullptr) return true;
    for (int i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool punct = (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                     (c >= 0x7B && c <= 0x7E);
        if (punct && c != '-' && c != '.' && c != ':' && c != '_') return true;
    }
    return false;
}

bool equalNoCase(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + 32);
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + 32);
        if (ca != cb) return false;
        if (ca == 0) return true;
    }
}

std::string formatText(const char* format, va_list args) {
    char small[4096];
    va_list copy;
    // The first vsnprintf uses up its argument list, so it gets a copy and args stays fresh for a
    // second pass into the larger buffer.
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return std::string();
    if (n < int(sizeof small)) return std::string(small, size_t(n));
    std::string big(size_t(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, args);
    big.resize(size_t(n));
    return big;
}

// The line (from 1) that holds byte `at`: lines end at "\n", "\r\n" or a lone "\r".
int lineAt(const char* text, int at) {
    int line = 1;
    for (int i = 0; i < at && text[i]; ++i)
        if (text[i] == '\n' || (text[i] == '\r' && text[i + 1] != '\n')) ++line;
    return line;
}

std::string escaped(const char* s) {
    if (!s || !*s) return std::string();
    int len = int(std::strlen(s));
    std::string out(size_t(len) * 6 + 1, '\0');
    int n = PXML::escapeText(out.data(), int(out.size()), s, len);
    out.resize(size_t(n));
    return out;
}

}  // namespace

// ---- PStrPool ----

PStrPool::~PStrPool() {
    for (int i = 0; i < blocks.count; ++i) delete[] blocks.data[i];
}

// Copies n bytes and a terminator into a block. Stored strings never move and are freed only with
// the pool, so their pointers stay good while more is added.
char* PStrPool::store(const char* text, int n) {
    const int need = n + 1;
    auto addBlock = [this](int size) {
        char* b = new char[size_t(size)];
        blocks.reserve(blocks.count + 1, false);
        blocks.data[blocks.count - 1] = b;
        return b;
    };
    if (blocks.count == 0) {
        addBlock(256);
        used = 0;
    }
    char* dest;
    if (need >= 257) {
        // A long text gets a block of its own; the current block stays current. Keep it last.
        char* own = new char[size_t(need)];
        blocks.reserve(blocks.count + 1, false);
        blocks.data[blocks.count - 1] = blocks.data[blocks.count - 2];
        blocks.data[blocks.count - 2] = own;
        dest = own;
    } else if (need >= 256 - used) {
        // An exact fit moves on as well: with 200 bytes used, a need of 56 starts a new block and
        // one of 55 does not.
        dest = addBlock(256);
        used = need;
    } else {
        dest = blocks.data[blocks.count - 1] + used;
        used += need;
    }
    if (n > 0) std::memcpy(dest, text, size_t(n));
    dest[n] = 0;
    return dest;
}

// ---- PXMLAttrList ----

void PXMLAttrList::add(const char* name, int nameLen, const char* value, int valueLen) {
    PXMLAttr a;
    a.name = pool.store(name, nameLen);
    a.value = value ? pool.store(value, valueLen) : nullptr;
    a.pool = &pool;
    attrs.reserve(attrs.count + 1, false);
    attrs.data[attrs.count - 1] = a;
}

void PXMLAttrList::add(const char* name, const char* value) {
    add(name, int(std::strlen(name)), value, value ? int(std::strlen(value)) : 0);
}

void PXMLAttrList::setValue(int i, const char* value) {
    // The old value stays in the pool until the list is destroyed, so a pointer got from
    // getAttribute earlier still reads the old text.
    attrs.data[i].value = value ? pool.store(value, int(std::strlen(value))) : nullptr;
}

PXMLAttrList* PXMLAttrList::clone() const {
    auto* r = new PXMLAttrList;
    // Adding through the new list copies each string into its own pool; copying the PXMLAttr
    // entries would leave them pointing into this one.
    for (int i = 0; i < attrs.count; ++i) r->add(attrs.data[i].name, attrs.data[i].value);
    return r;
}

// ---- PXMLNode ----

PXMLNode& PXMLNode::operator=(const PXMLNode& o) {
    if (this == &o) return *this;
    // The copies are made before clear(), so an allocation that throws leaves this node's content
    // as it was.
    PXMLAttrList* a = o.attributes ? o.attributes->clone() : nullptr;
    char* t = copyText(o.text);
    char* n = copyText(o.name);
    clear();
    attributes = a;
    text = t;
    name = n;
    parent = o.parent;
    return *this;
}

PXMLNode& PXMLNode::operator=(PXMLNode&& o) noexcept {
    if (this == &o) return *this;
    clear();
    attributes = o.attributes;
    text = o.text;
    name = o.name;
    parent = o.parent;
    o.attributes = nullptr;
    o.text = nullptr;
    o.name = nullptr;
    return *this;
}

// Leaves parent alone; appendNode and the assignments set it themselves.
void PXMLNode::clear() {
    delete attributes;
    delete[] text;
    delete[] name;
    attributes = nullptr;
    text = nullptr;
    name = nullptr;
}

// ---- PDynBuf ----

void PDynBuf::append(const void* bytes, int n) {
    if (n <= 0) return;
    if (capacity < length + n) {
        int newCapacity = capacity + n + 2048;
        auto* fresh = new unsigned char[size_t(newCapacity)];
        if (length > 0) std::memcpy(fresh, data, size_t(length));
        delete[] data;
        data = fresh;
        capacity = newCapacity;
    }
    std::memcpy(data + length, bytes, size_t(n));
    length += n;
}

// ---- PXML: reading ----

PXML::~PXML() { nodes.freeMem(); }

// Default visitor for traverse: 0 lets the walk go on, and an override stops it with any other
// value.
int PXML::visitNode(int, int, void*, PList<int>*) { return 0; }

// Flags of 0 leave the optional checks off, so unclosed or mismatched tags pass, and only errors
// from parseTag, the stream or the file make this return 1.
int PXML::parseFile(const char* fileName) { return openFileForParsing(fileName, 0).isError() ? 1 : 0; }

int PXML::parseStream(PStream* stream) { return readStream(stream, 0).isError() ? 1 : 0; }

QUtils::ErrorChain PXML::openFileForParsing(const char* fileName, int flags, int* errorLine) {
    if (errorLine) *errorLine = 0;
    if (!fileName || !*fileName) return QUtils::makeError(nullptr, -1, "Empty file name");
    auto* stream = new PFileStream;
    int rc = stream->openFile(fileName, 0x80000000u, 1, 0);
    if (rc != 0) {
        delete stream;
        QUtils::CharString text = QUtils::getSystemErrorText(rc);
        const char* t = text.ptr();
        return QUtils::makeError(nullptr, rc, "Could not open file %s for parsing. Error: (%d|%s)", fileName, rc,
                                 (t && *t) ? t : "unknown");
    }
    QUtils::ErrorChain err = readStream(stream, flags, errorLine);
    delete stream;
    return err;
}

// Loads the whole stream, parses it and closes it, also when the caller had opened it before.
// errorLine stays 0 for failures that come before parsing.
QUtils::ErrorChain PXML::readStream(PStream* stream, int flags, int* errorLine) {
    if (errorLine) *errorLine = 0;
    if (!stream->isOpen() && stream->open() != 0)
        return QUtils::makeError(nullptr, 1, "The provided stream could not be opened");
    long long size = stream->getSize();
    // The upper bound is 2147483646, so that the size and the size plus terminator both fit an
    // int, which the parser uses for positions.
    if (size < 0 || size > 0x7FFFFFFELL) {
        stream->close();
        return QUtils::makeError(nullptr, -1, "Invalid stream size: %lld", size);
    }
    std::vector<char> text(size_t(size) + 1, '\0');
    int done = 0;
    int rc = size > 0 ? stream->read(text.data(), int(size), done) : 0;
    if (rc != 0) {
        stream->close();
        return QUtils::makeError(nullptr, rc, "Error occurred while reading the input stream: %d", rc);
    }
    if ((long long)done < size) {
        stream->close();
        return QUtils::makeError(nullptr, 3, "Read data does not match file size (read: %d, file size: %d)", int(done),
                                 int(size));
    }
    text[size_t(size)] = 0;
    QUtils::ErrorChain err = parseTags(text.data(), flags, errorLine);
    stream->close();
    return err;
}

// Returns the new node's index, which callers keep instead of a reference because a later append
// may move the table. A null name leaves the name for parseTag to set.
int PXML::appendNode(const char* name, int nameLen, int parent) {
    nodes.reserve(nodes.count + 1, false);
    PXMLNode& n = nodes.data[nodes.count - 1];
    n.clear();
    n.name = name ? copyText(name, nameLen) : nullptr;
    n.parent = parent;
    return nodes.count - 1;
}

// Splits the inside of a tag into name and attributes and stores them in the node. In item id="7"
// the name is bytes 0 to 3, the attribute name bytes 5 and 6, the opening quote byte 8 and the
// value byte 9. On an error the node stays in the table without attributes, and the list is
// deleted here.
QUtils::ErrorChain PXML::parseTag(const char* content, int len, int node, int flags) {
    int nameLen = 0;
    while (nameLen < len && !isBlank(content[nameLen]) && content[nameLen] != '/') ++nameLen;
    if (len == 0 || nameLen == 0)
        return QUtils::makeError(nullptr, -1, "Invalid tag name - no name or leading whitespace");
    std::string name(content, size_t(nameLen));
    if ((flags & CheckTagNames) && isForbiddenName(content, nameLen))
        return QUtils::makeError(nullptr, -1, "Invalid characters in tagname: %s", name.c_str());
    nodes.data[node].name = copyText(content, nameLen);

    auto* list = new PXMLAttrList;
    int p = nameLen;
    // A slash counts as a gap between attributes, which also swallows the one that ends an empty
    // element such as br/.
    for (;;) {
        while (p < len && (isBlank(content[p]) || content[p] == '/')) ++p;
        if (p >= len) break;
        int a0 = p;
        while (p < len && !isBlank(content[p]) && content[p] != '=') ++p;
        if (p >= len) {
            delete list;
            return QUtils::makeError(nullptr, -1, "Invalid attrib name - length overrun (not possible?)");
        }
        std::string attrName(content + a0, size_t(p - a0));
        if ((flags & CheckAttribNames) && isForbiddenName(attrName.c_str(), int(attrName.size()))) {
            delete list;
            return QUtils::makeError(nullptr, -1, "Invalid attrib name - invalid characters: %s", attrName.c_str());
        }
        while (p < len && content[p] != '"' && content[p] != '\'') ++p;
        if (p >= len) {
            delete list;
            return QUtils::makeError(nullptr, -2, "Missing opening quotation for attribute: %s", attrName.c_str());
        }
        char quote = content[p++];
        int v0 = p;
        while (p < len && content[p] != quote) ++p;
        if (p >= len) {
            delete list;
            return QUtils::makeError(nullptr, -3, "Missing closing quotation for attribute: %s", attrName.c_str());
        }
        int vlen = p - v0;
        // Each entity is longer than the character it stands for, so a buffer of the raw length
        // plus terminator is enough.
        std::string value(size_t(vlen) + 1, '\0');
        int n = decodeEntities(value.data(), vlen + 1, content + v0, vlen);
        list->add(attrName.c_str(), int(attrName.size()), value.c_str(), n);
        ++p;
    }
    nodes.data[node].attributes = list;
    return QUtils::ErrorChain();
}

QUtils::ErrorChain PXML::parseTags(const char* text, int flags, int* errorLine) {
    if (errorLine) *errorLine = 0;
    if (!text) return QUtils::ErrorChain();
    const int len = int(std::strlen(text));
    // open is the innermost element not yet closed, last the newest one opened; both are -1 before
    // the first tag.
    int pos = 0, open = -1, last = -1;
    // Nodes already in the table stay, so root checks and messages count from here and a second
    // parse is not taken for a second root.
    const int firstNode = nodes.count;
    // A failure found at byte `at`: its line is told with it.
    auto failAt = [&](int at, QUtils::ErrorChain err) {
        if (errorLine) *errorLine = lineAt(text, at);
        return err;
    };

    while (true) {
        const int start = pos;
        const char* lt = static_cast<const char*>(std::memchr(text + pos, '<', size_t(len - pos)));
        if (!lt) break;
        const int ltPos = int(lt - text);

        if (ltPos + 3 < len && text[ltPos + 1] == '!' && text[ltPos + 2] == '-' && text[ltPos + 3] == '-') {
            int p = ltPos + 4, dashes = 0;
            while (p < len && dashes < 3) {
                char c = text[p++];
                if (c == '-' && dashes < 2)
                    ++dashes;
                else if (c == '>' && dashes == 2)
                    ++dashes;
                else
                    dashes = 0;
            }
            // A comment without an end stops the reading with no error of its own; the RootClosed
            // check below still sees what is open.
            if (dashes < 3) break;
            pos = p;
            continue;
        }
        if (ltPos + 1 < len && text[ltPos + 1] == '?') {
            int p = ltPos + 2;
            while (p < len && text[p] != '?' && text[p + 1] != '>') ++p;
            if (p >= len) break;
            pos = p;
            continue;
        }

        // A tag: scan to its '>'.
        int q = ltPos + 1;
        while (q < len && text[q] != '>') {
            if ((flags & TagInsideTag) && text[q] == '<') {
                if (last < 0)
                    return failAt(q, QUtils::makeError(nullptr, 1, "Opening tag at byte %d before root tag is closed", q));
                return failAt(q, QUtils::makeError(nullptr, 1,
                                                   "Opening tag at byte %d before previous tag (<%s>) is closed", q,
                                                   nodes.data[last].name ? nodes.data[last].name : ""));
            }
            ++q;
        }
        // Without EofInsideTag, a tag cut off by the end of the text is handled as if its ">"
        // stood there, and the loop ends after it.
        const bool atEnd = q >= len;
        if (atEnd && (flags & EofInsideTag)) {
            // Told at the tag that the end of the text cut.
            if (last < 0) return failAt(ltPos, QUtils::makeError(nullptr, 1, "Reached EOF before closing root tag"));
            return failAt(ltPos, QUtils::makeError(nullptr, 1, "Reached EOF before closing tag <%s>",
                                                   nodes.data[last].name ? nodes.data[last].name : ""));
        }
        const char* content = text + ltPos + 1;
        int contentLen = q - (ltPos + 1);
        const bool closing = contentLen > 0 && content[0] == '/';
        const bool emptyElement = !closing && contentLen > 0 && content[contentLen - 1] == '/';
        pos = atEnd ? len : q + 1;
        trim(content, contentLen);

        if (!closing) {
            if ((flags & SingleRoot) && nodes.count > firstNode && open == -1) {
                std::string tag(content, size_t(contentLen));
                return failAt(ltPos, QUtils::makeError(nullptr, -1, "Multiple root tags: <%s> and then <%s> at byte %d",
                                                       nodes.data[firstNode].name ? nodes.data[firstNode].name : "",
                                                       tag.c_str(), ltPos + 1));
            }
            int node = appendNode(nullptr, 0, open);
            QUtils::ErrorChain err = parseTag(content, contentLen, node, flags);
            if (err.isError()) {
                if (open == -1) return failAt(ltPos, err);
                return failAt(ltPos, QUtils::makeErrorFrom(err, nullptr, err.getErrorCode(0), "Tag parent: %s (%d)",
                                                           nodes.data[open].name ? nodes.data[open].name : "", open));
            }
            last = open = node;
        }

        if (emptyElement) {
            delete[] nodes.data[last].text;
            // The empty, non-null text marks the element as done, so the parent's closing tag does
            // not store text in it.
            nodes.data[last].text = copyText("", 0);
            open = nodes.data[open].parent;
        } else if (closing && open >= 0) {
            // While the newest node has no text, nothing has been closed since it was opened, so
            // this closing tag is its own. Later closing tags belong to ancestors and only move
            // open upwards. If a holds "x", then a child b with "y", then "z", b gets "y", while
            // "x" and "z" are dropped and a keeps a null text.
            PXMLNode& leaf = nodes.data[last];
            if (!leaf.text) {
                const char* closeName = content + 1;
                int closeLen = contentLen - 1;
                trim(closeName, closeLen);
                if (flags & MatchClosingTag) {
                    const char* lastName = leaf.name ? leaf.name : "";
                    if (std::strncmp(lastName, closeName, size_t(closeLen)) != 0) {
                        std::string cn(closeName, size_t(closeLen));
                        return failAt(ltPos, QUtils::makeError(
                                                 nullptr, 1,
                                                 "Closing tag (</%s>) at byte %d doesn't match last opening tag (<%s>)",
                                                 cn.c_str(), q, lastName));
                    }
                }
                const char* pending = text + start;
                int pendingLen = ltPos - start;
                trim(pending, pendingLen);
                char* t = new char[size_t(pendingLen) + 1];
                decodeEntities(t, pendingLen + 1, pending, pendingLen);
                leaf.text = t;
            }
            open = nodes.data[open].parent;
        }
        if (atEnd) break;
    }

    // Found at the end of the text: told on its last line.
    if ((flags & RootClosed) && open != -1)
        return failAt(len > 0 ? len - 1 : 0, QUtils::makeError(nullptr, 1, "Root tag (<%s>) never closed",
                                                               nodes.data[firstNode].name ? nodes.data[firstNode].name : ""));
    return QUtils::ErrorChain();
}

// Replaces the entities from left to right and goes on behind each one, so a result is not decoded
// again: "&amp;lt;" becomes "&lt;" and stops there. Anything else after an "&" is copied as it is.
// The output is cut at size - 1 and terminated; the count returned leaves out the terminator.
int PXML::decodeEntities(char* dest, int size, const char* src, int len) {
    if (!dest || size <= 0) return 0;
    int w = 0, i = 0;
    while (i < len && w < size - 1) {
        if (src[i] == '&') {
            bool matched = false;
            for (const Entity& e : kEntities) {
                if (len - i >= e.len && std::memcmp(src + i, e.text, size_t(e.len)) == 0) {
                    dest[w++] = e.ch;
                    i += e.len;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
        }
        dest[w++] = src[i++];
    }
    dest[w] = 0;
    return w;
}

int PXML::escapeText(char* dest, int size, const char* src, int len) {
    if (!dest || size <= 0) return 0;
    int w = 0;
    for (int i = 0; i < len; ++i) {
        const Entity* ent = nullptr;
        for (const Entity& e : kEntities)
            if (e.ch == src[i]) ent = &e;
        int need = ent ? ent->len : 1;
        // Stops before an entity that would not fit whole: for "a&b" with size 6 the "a" is
        // written, then 1 + 5 exceeds 5 and the result is "a".
        if (w + need > size - 1) break;
        if (ent) {
            std::memcpy(dest + w, ent->text, size_t(ent->len));
        } else {
            dest[w] = src[i];
        }
        w += need;
    }
    dest[w] = 0;
    return w;
}

// ---- PXML: queries ----

int PXML::findChild(int parent, const char* name, int after) const {
    if (!name) return -1;
    // The search starts behind after, so passing back the last hit finds the next one, and -1
    // starts from the top. A parent of -1 finds roots.
    for (int i = after < -1 ? 0 : after + 1; i < nodes.count; ++i) {
        const PXMLNode& n = nodes.data[i];
        if (n.parent == parent && n.name && std::strcmp(n.name, name) == 0) return i;
    }
    return -1;
}

int PXML::findNode(const char* name, int after) const {
    if (!name) return -1;
    for (int i = after < -1 ? 0 : after + 1; i < nodes.count; ++i)
        if (nodes.data[i].name && std::strcmp(nodes.data[i].name, name) == 0) return i;
    return -1;
}

int PXML::findByName(const char* name) const { return findNode(name, -1); }

// Appends to what the list already holds and returns 0, not the number found.
int PXML::getChildren(int parent, PList<int>* list) const {
    if (!list) return 0;
    for (int i = 0; i < nodes.count; ++i)
        if (nodes.data[i].parent == parent) list->append(i);
    return 0;
}

const char* PXML::getAttribute(int index, const char* name) const {
    if (!validIndex(index) || !name) return nullptr;
    const PXMLAttrList* list = nodes.data[index].attributes;
    if (!list) return nullptr;
    // Searched from the end, so of two entries whose names differ only in case the later one wins:
    // a="1" A="2" gives "2". setAttribute picks the same one.
    for (int i = list->attrs.count - 1; i >= 0; --i)
        if (equalNoCase(list->attrs.data[i].name, name)) return list->attrs.data[i].value;
    return nullptr;
}

int PXML::setAttribute(int index, const char* name, const char* value) {
    if (!validIndex(index) || !name) return -1;
    PXMLAttrList* list = nodes.data[index].attributes;
    if (!list) return 0;
    for (int i = list->attrs.count - 1; i >= 0; --i) {
        if (equalNoCase(list->attrs.data[i].name, name)) {
            list->setValue(i, value);
            return 0;
        }
    }
    list->add(name, value);
    return 0;
}

// Walks the path below start, -1 being the root level, creates what is missing and returns the
// last node's index. With "/cfg/port" and text "80", cfg is found or made with empty text and port
// gets "80". Only the first match of each part is followed, and forceNew adds another last node
// even if one exists.
int PXML::setTextByPath(int start, const char* path, const char* text, int forceNew) {
    if (start < -1 || start >= nodes.count) return -1;
    if (!path) return start;
    const char* p = path;
    if (*p == '/') ++p;
    int current = start;
    while (*p) {
        const char* end = p + 1;
        while (*end && *end != '/') ++end;
        // A slash at the very end does not count as another part: in "a/b/" the b is last.
        const bool lastPart = *end == 0 || end[1] == 0;
        std::string part(p, size_t(end - p));
        int found = findChild(current, part.c_str(), -1);
        if (found < 0 || (lastPart && forceNew)) {
            int node = appendNode(part.c_str(), int(part.size()), current);
            nodes.data[node].attributes = new PXMLAttrList;
            nodes.data[node].text = lastPart ? copyText(text ? text : "") : copyText("", 0);
            found = node;
        } else if (lastPart) {
            delete[] nodes.data[found].text;
            nodes.data[found].text = copyText(text);
        }
        current = found;
        p = *end ? end + 1 : end;
    }
    return current;
}

int PXML::getInt(const char* name, const char* section, int* out) const {
    if (findByName(section) < 0) return 0;
    int i = findByName(name);
    if (i < 0) return 0;
    long v = nodes.data[i].text ? std::strtol(nodes.data[i].text, nullptr, 10) : 0;
    // Values outside int are held at its limits, so "3000000000" gives 2147483647; missing text or
    // text without a leading number gives 0.
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    if (out) *out = int(v);
    return 1;
}

int PXML::getInt64(const char* name, const char* section, int64_t* out) const {
    int v = 0;
    if (!getInt(name, section, &v)) return 0;
    if (out) *out = v;
    return 1;
}

int PXML::getText(const char* name, const char* section, char* dest, int size) const {
    if (findByName(section) < 0) return 0;
    int i = findByName(name);
    if (i < 0) return 0;
    if (dest && size > 0) {
        // The zero fill supplies the terminator, which strncpy leaves out when the text has size -
        // 1 characters or more. A cut text still returns 1.
        std::memset(dest, 0, size_t(size));
        const char* t = nodes.data[i].text ? nodes.data[i].text : "";
        std::strncpy(dest, t, size_t(size - 1));
    }
    return 1;
}

int PXML::getPathText(PList<int>* list, char* dest, int size) const {
    if (!dest || size <= 0) return -2;
    dest[0] = 0;
    if (!list) return 0;
    int used = 0;
    for (int k = 0; k < list->count; ++k) {
        int idx = list->data[k];
        if (!validIndex(idx)) return -1;
        const char* name = nodes.data[idx].name ? nodes.data[idx].name : "";
        int n = int(std::strlen(name));
        // Keeps room for a slash and the terminator even for the first name, which gets no slash:
        // "ab" needs a size of at least 5. On failure dest holds the names written so far.
        if (used + n + 2 >= size) return -2;
        if (k > 0) dest[used++] = '/';
        std::memcpy(dest + used, name, size_t(n));
        used += n;
        dest[used] = 0;
    }
    return 0;
}

// Calls visitNode for start and its descendants, each before its children, and returns the first
// non-zero result. The links are built once before the walk, so a change of parent made by a
// visitor does not alter the path.
int PXML::traverse(int start, void* user, PList<int>* list) {
    if (!validIndex(start)) return 0;
    // Children of every node in table order, then an explicit pre-order walk (deep documents
    // must not exhaust the stack).
    std::vector<int> first(size_t(nodes.count), -1), next(size_t(nodes.count), -1), tail(size_t(nodes.count), -1);
    for (int i = 0; i < nodes.count; ++i) {
        int p = nodes.data[i].parent;
        if (p < 0 || p >= nodes.count || p == i) continue;
        if (tail[size_t(p)] < 0)
            first[size_t(p)] = i;
        else
            next[size_t(tail[size_t(p)])] = i;
        tail[size_t(p)] = i;
    }
    std::vector<int> stack{start};
    while (!stack.empty()) {
        int cur = stack.back();
        stack.pop_back();
        if (list) list->append(cur);
        int r = visitNode(start, cur, user, list);
        if (r != 0) return r;
        size_t mark = stack.size();
        for (int c = first[size_t(cur)]; c >= 0; c = next[size_t(c)]) stack.push_back(c);
        // The stack gives back the last pushed first, so children 2 and 5 are turned to 5, 2 and
        // come off as 2, then 5.
        std::reverse(stack.begin() + long(mark), stack.end());
    }
    return 0;
}

// ---- PXML: node access ----

const char* PXML::getNodeName(int index) const { return validIndex(index) ? nodes.data[index].name : nullptr; }
const char* PXML::getNodeText(int index) const { return validIndex(index) ? nodes.data[index].text : nullptr; }
int PXML::getNodeParent(int index) const { return validIndex(index) ? nodes.data[index].parent : -1; }

int PXML::getAttributeCount(int index) const {
    if (!validIndex(index) || !nodes.data[index].attributes) return 0;
    return nodes.data[index].attributes->attrs.count;
}

const char* PXML::getAttributeName(int index, int attr) const {
    // getAttributeCount gives 0 for an invalid index or a missing list, so this one test covers
    // those cases too.
    if (attr < 0 || attr >= getAttributeCount(index)) return nullptr;
    return nodes.data[index].attributes->attrs.data[attr].name;
}

const char* PXML::getAttributeValue(int index, int attr) const {
    if (attr < 0 || attr >= getAttributeCount(index)) return nullptr;
    return nodes.data[index].attributes->attrs.data[attr].value;
}

// ---- PXML: writing ----

struct PXML::Target {
    FILE* file = nullptr;
    PStream* stream = nullptr;
    std::vector<int> first, next;  // children in table order
};

int PXML::printf(Target& target, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = 0;
    if (target.file) {
        result = std::vfprintf(target.file, format, args) < 0 ? 1 : 0;
    } else {
        std::string text = formatText(format, args);
        int done = 0;
        result = text.empty() ? 0 : target.stream->write(text.data(), int(text.size()), done);
    }
    va_end(args);
    return result;
}

int PXML::writeNodeTo(Target& t, int index, int depth) {
    // Built on the first call for a target and reused after, so saveFile scans for child links
    // once instead of once per root.
    if (t.first.size() != size_t(nodes.count)) {
        t.first.assign(size_t(nodes.count), -1);
        t.next.assign(size_t(nodes.count), -1);
        std::vector<int> tail(size_t(nodes.count), -1);
        for (int i = 0; i < nodes.count; ++i) {
            int p = nodes.data[i].parent;
            if (p < 0 || p >= nodes.count || p == i) continue;
            if (tail[size_t(p)] < 0)
                t.first[size_t(p)] = i;
            else
                t.next[size_t(tail[size_t(p)])] = i;
            tail[size_t(p)] = i;
        }
    }
    // Explicit stack of (node, depth, next child to write or -2 before the opening tag).
    struct Frame {
        int node, depth, child;
    };
    std::vector<Frame> stack{{index, depth, -2}};
    while (!stack.empty()) {
        Frame& f = stack.back();
        const PXMLNode& n = nodes.data[f.node];
        const char* name = n.name ? n.name : "";
        if (f.child == -2) {
            if (printf(t, "%*s<%s", f.depth, "", name)) return 1;
            if (n.attributes) {
                for (int a = 0; a < n.attributes->attrs.count; ++a) {
                    const PXMLAttr& attr = n.attributes->attrs.data[a];
                    if (printf(t, " %s=\"%s\"", attr.name, escaped(attr.value).c_str())) return 1;
                }
            }
            if (printf(t, ">")) return 1;
            f.child = t.first[size_t(f.node)];
            if (f.child < 0) {
                // A leaf goes on one line with its text, while a node with children is written
                // without text: cfg with a port of "80" takes three lines, the middle one holding
                // port and its text, indented by one space.
                if (printf(t, "%s</%s>\n", escaped(n.text).c_str(), name)) return 1;
                stack.pop_back();
                continue;
            }
            if (printf(t, "\n")) return 1;
        }
        if (f.child >= 0) {
            // f.child moves on before the push, because push_back may relocate the stack and leave
            // f dangling; the depth is copied for the same reason.
            int c = f.child;
            f.child = t.next[size_t(c)];
            if (f.child < 0) f.child = -1;
            int d = f.depth + 1;
            stack.push_back({c, d, -2});
            continue;
        }
        if (printf(t, "%*s</%s>\n", f.depth, "", name)) return 1;
        stack.pop_back();
    }
    return 0;
}

int PXML::writeNode(int index, FILE* file, int depth) {
    if (!validIndex(index) || !file) return 1;
    Target t;
    t.file = file;
    return writeNodeTo(t, index, depth);
}

int PXML::writeNode(int index, PStream* stream, int depth) {
    if (!validIndex(index) || !stream) return 1;
    Target t;
    t.stream = stream;
    return writeNodeTo(t, index, depth);
}

int PXML::saveFile(const char* fileName) {
    FILE* f = QUtils::uniFopen(fileName, "wt");
    if (!f) return -1;
    Target t;
    t.file = f;
    int result = 0;
    for (int i = 0; i < nodes.count && result == 0; ++i)
        if (nodes.data[i].parent == -1) result = writeNodeTo(t, i, 0);
    // Buffered output may fail only when it is flushed, so a failing close counts as a failed
    // save, unless an earlier error is already being reported.
    if (std::fclose(f) != 0 && result == 0) result = 1;
    return result;
}

int PXML::saveStream(PStream* stream) {
    if (!stream) return 1;
    if (!stream->isOpen()) {
        if (stream->open() != 0) return 1;
        if (stream->writeString("") != 0) return 1;
    }
    Target t;
    t.stream = stream;
    int result = 0;
    for (int i = 0; i < nodes.count && result == 0; ++i)
        if (nodes.data[i].parent == -1) result = writeNodeTo(t, i, 0);
    // Closed after the writing whether it was opened here or by the caller.
    stream->close();
    return result;
}
