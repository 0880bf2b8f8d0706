// Small, lenient XML reader and writer: a document is one flat table of element nodes in the
// order of their opening tags, each with a name, a text, attributes and its parent's index.
#pragma once

#include <cstdint>
#include <cstdio>
#include <utility>

#include "qutils/errorchain.h"
#include "qutils/plist.h"
#include "qutils/table.h"

class PStream;

// Pool of 256-byte blocks holding the texts of one attribute list.
class PStrPool {
public:
    int used = 0;
    QUtils::Table<char*> blocks{8};

    PStrPool() = default;
    PStrPool(const PStrPool&) = delete;
    PStrPool& operator=(const PStrPool&) = delete;
    ~PStrPool();

    // Copies n characters and a terminator into the pool; returns the stored text.
    char* store(const char* text, int n);
};

struct PXMLAttr {
    char* name = nullptr;
    char* value = nullptr;
    PStrPool* pool = nullptr;
};

class PXMLAttrList {
public:
    QUtils::Table<PXMLAttr> attrs{20};
    PStrPool pool;

    PXMLAttrList() = default;
    PXMLAttrList(const PXMLAttrList&) = delete;
    PXMLAttrList& operator=(const PXMLAttrList&) = delete;

    // Appends an attribute; both texts are copied into the pool (value may be null).
    void add(const char* name, int nameLen, const char* value, int valueLen);
    void add(const char* name, const char* value);
    // Replaces the value of attribute i with a copy of value (null allowed).
    void setValue(int i, const char* value);
    PXMLAttrList* clone() const;
};

struct PXMLNode {
    PXMLAttrList* attributes = nullptr;
    char* text = nullptr;
    char* name = nullptr;
    int parent = -1;

    PXMLNode() = default;
    PXMLNode(const PXMLNode& o) { *this = o; }
    PXMLNode(PXMLNode&& o) noexcept { *this = std::move(o); }
    PXMLNode& operator=(const PXMLNode& o);
    PXMLNode& operator=(PXMLNode&& o) noexcept;
    ~PXMLNode() { clear(); }
    void clear();
};

// Growable byte buffer, not terminated.
class PDynBuf {
public:
    unsigned char* data = nullptr;
    int capacity = 0;
    int length = 0;

    PDynBuf() = default;
    PDynBuf(const PDynBuf&) = delete;
    PDynBuf& operator=(const PDynBuf&) = delete;
    virtual ~PDynBuf() { delete[] data; }

    void append(const void* bytes, int n);
};

class PXML {
public:
    // Parse flags: each enables one validity check.
    enum : int {
        TagInsideTag = 0x01,
        MatchClosingTag = 0x02,
        EofInsideTag = 0x04,
        SingleRoot = 0x08,
        RootClosed = 0x10,
        CheckTagNames = 0x20,
        CheckAttribNames = 0x40,
    };

    QUtils::Table<PXMLNode> nodes{0};

    PXML() = default;
    PXML(const PXML&) = delete;
    PXML& operator=(const PXML&) = delete;
    virtual ~PXML();

    // Called for every node of traverse(); a non-zero result stops the walk.
    virtual int visitNode(int start, int current, void* user, PList<int>* list);

    int parseFile(const char* fileName);
    int parseStream(PStream* stream);
    // errorLine (when given) receives the line (from 1) of the text where parsing failed, 0 when
    // it did not or when the failure has no place in the text (the file or stream not read).
    QUtils::ErrorChain openFileForParsing(const char* fileName, int flags, int* errorLine = nullptr);
    QUtils::ErrorChain readStream(PStream* stream, int flags, int* errorLine = nullptr);
    QUtils::ErrorChain parseTags(const char* text, int flags, int* errorLine = nullptr);

    int findChild(int parent, const char* name, int after) const;
    int findNode(const char* name, int after) const;
    int getChildren(int parent, PList<int>* list) const;
    const char* getAttribute(int index, const char* name) const;
    int setAttribute(int index, const char* name, const char* value);
    int setTextByPath(int start, const char* path, const char* text, int forceNew);
    int getInt(const char* name, const char* section, int* out) const;
    int getInt64(const char* name, const char* section, int64_t* out) const;
    int getText(const char* name, const char* section, char* dest, int size) const;
    int getPathText(PList<int>* list, char* dest, int size) const;
    int traverse(int start, void* user, PList<int>* list);

    int saveFile(const char* fileName);
    int saveStream(PStream* stream);
    int writeNode(int index, FILE* file, int depth);
    int writeNode(int index, PStream* stream, int depth);

    static int escapeText(char* dest, int size, const char* src, int len);
    static int decodeEntities(char* dest, int size, const char* src, int len);

    // Node access by index; out-of-range indices give null, 0 or -1.
    int getNodeCount() const { return nodes.count; }
    const char* getNodeName(int index) const;
    const char* getNodeText(int index) const;
    int getNodeParent(int index) const;
    int getAttributeCount(int index) const;
    const char* getAttributeName(int index, int attr) const;
    const char* getAttributeValue(int index, int attr) const;

private:
    struct Target;
    bool validIndex(int i) const { return i >= 0 && i < nodes.count; }
    int appendNode(const char* name, int nameLen, int parent);
    int findByName(const char* name) const;
    QUtils::ErrorChain parseTag(const char* content, int len, int node, int flags);
    int writeNodeTo(Target& target, int index, int depth);
    static int printf(Target& target, const char* format, ...);
    int traverseFrom(int start, int current, void* user, PList<int>* list);
};
