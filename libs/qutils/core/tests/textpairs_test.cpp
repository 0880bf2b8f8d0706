/*
 * Tests building a string of spaces and sorting key occurrences by position, then by key index.
 * Each sorted array is compared field by field with what std::sort makes of the same input.
 */
#include "qutils/textpairs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace QUtils;

TEST(TextPairs, MakeSpaces)
{
    // Zero spaces yield a null string, not an empty one.
    EXPECT_EQ(makeSpaces(0).ptr(), nullptr);
    EXPECT_STREQ(makeSpaces(1).ptr(), " ");
    EXPECT_STREQ(makeSpaces(4).ptr(), "    ");
}

TEST(TextPairs, SortKeyOccurrencesOrdersByPositionThenKey)
{
    static const char text[64] = {};
    std::mt19937 random(7);
    for (int n : {0, 1, 2, 10, 11, 12, 100, 1000}) {
        // A spread of 1 puts every occurrence at the same position, so the key index alone
        // decides; 3 mixes many ties with real differences.
        for (int spread : {1, 3, 64}) {
            std::vector<KeyOccurrence> v(static_cast<size_t>(n));
            for (auto& o : v) {
                o.position = text + random() % static_cast<unsigned>(spread);
                o.keyIndex = static_cast<int>(random() % 5);
            }
            std::vector<KeyOccurrence> expected = v;
            std::sort(expected.begin(), expected.end(), [](const KeyOccurrence& a, const KeyOccurrence& b) {
                return a.position < b.position || (a.position == b.position && a.keyIndex < b.keyIndex);
            });
            sortKeyOccurrences(v.data(), n);
            for (int i = 0; i < n; ++i) {
                EXPECT_EQ(v[i].position, expected[i].position) << n << " " << spread;
                EXPECT_EQ(v[i].keyIndex, expected[i].keyIndex) << n << " " << spread;
            }
        }
    }
}
