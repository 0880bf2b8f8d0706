// Parses arbitrary text with the flags taken from the first byte, then walks and writes the result.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "qutils/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int flags = data[0] & 0x7F;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    PXML doc;
    QUtils::ErrorChain err = doc.parseTags(text.c_str(), flags);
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
