// 256-bit membership set of the bytes of a text, for the text tools.
#pragma once

#include <cstdint>

namespace QUtils {

struct CharSet {
    uint64_t bits[4] = {};

    explicit CharSet(const char* chars)
    {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(chars); p && *p; ++p)
            bits[*p >> 6] |= uint64_t(1) << (*p & 63);
    }

    bool has(char c) const
    {
        const unsigned char u = static_cast<unsigned char>(c);
        return (bits[u >> 6] >> (u & 63)) & 1;
    }
};

}  // namespace QUtils
