// Parses arbitrary text with the flags taken from the first byte, then walks and writes the result.
// A failure names a line of the text (and success none).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qutils/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int flags = data[0] & 0x7F;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    PXML doc;
    int line = -1;
    QUtils::ErrorChain err = doc.parseTags(text.c_str(), flags, &line);
    // The text the parser sees ends at its first zero byte.
    const size_t seen = std::strlen(text.c_str());
    int lines = 1;
    for (size_t i = 0; i < seen; ++i)
        if (text[i] == '\n' || (text[i] == '\r' && text[i + 1] != '\n')) ++lines;
    if (err.isError() ? line < 1 || line > lines : line != 0) std::abort();
    for (int i = 0; i < doc.getNodeCount(); ++i) {
        doc.getAttribute(i, "a");
        (void)doc.getNodeParent(i);
    }
    PList<int> list(5);
    doc.traverse(0, nullptr, &list);
    doc.getChildren(0, &list);
    char path[64];
    doc.getPathText(&list, path, sizeof path);
    if (!err.isError() && doc.getNodeCount() > 0) {
        if (FILE* f = std::fopen("/dev/null", "w")) {
            doc.writeNode(0, f, 0);
            std::fclose(f);
        }
    }
    return 0;
}
