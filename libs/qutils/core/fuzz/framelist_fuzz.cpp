// Any text gives a frame list or an error chain, never a crash; a list holds no frame twice.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qutils/framerange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A smaller cap than the default keeps each run short; the limits work the same way.
    const std::string text(reinterpret_cast<const char*>(data), size);
    QUtils::FrameList list(20000);
    QUtils::ErrorChain error = QUtils::parseFrameRanges(text.c_str(), list);
    if (error.isError() && error.getErrorCode(0) != -1)
        std::abort();
    if (list.frames.count > list.maxFrames())
        std::abort();
    QUtils::FrameList check;
    for (int i = 0; i < list.frames.count; ++i) {
        const int f = list.frames.data[i];
        if (check.contains(f) || !list.contains(f))
            std::abort();
        check.add(f);
        if (f > list.largest)
            std::abort();
    }
    return 0;
}
