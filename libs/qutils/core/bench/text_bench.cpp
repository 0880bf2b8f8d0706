// Frame-list parsing against filling a standard hash set with the same numbers, and the string
// buffer against std::string appends.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_set>

#include "qutils/framerange.h"
#include "qutils/stringbuffer.h"

// Two pairs of benchmarks set a library routine beside a standard container doing comparable work.
// Each iteration builds its container from nothing, so growth and destruction are timed too.
static void parseFrameRangesTwoMillion(benchmark::State& state)
{
    for (auto _ : state) {
        QUtils::FrameList list;
        // The range appears twice, so the text names 2,000,000 frames of which 1,000,000 are
        // distinct; the second half consists of duplicates.
        QUtils::ErrorChain error = QUtils::parseFrameRanges("0-999999;0-999999", list);
        benchmark::DoNotOptimize(list.frames.data);
        benchmark::DoNotOptimize(error);
    }
}
BENCHMARK(parseFrameRangesTwoMillion)->Unit(benchmark::kMillisecond);

static void unorderedSetTwoMillion(benchmark::State& state)
{
    for (auto _ : state) {
        // Nothing is reserved, so rehashing counts. The second pass inserts only values already
        // present.
        std::unordered_set<int> set;
        for (int pass = 0; pass < 2; ++pass)
            for (int f = 0; f <= 999999; ++f)
                set.insert(f);
        benchmark::DoNotOptimize(set.size());
    }
}
BENCHMARK(unorderedSetTwoMillion)->Unit(benchmark::kMillisecond);

// Five pieces total 15 characters, so 1,000,000 appends make 200,000 rounds and a text of
// 3,000,000 characters.
static const char* const kPieces[] = {"ab", "cde", "f", "ghij", "klmno"};

static void stringBufferAppends(benchmark::State& state)
{
    for (auto _ : state) {
        QUtils::StringBuffer buffer(16, 2.0f);
        for (int i = 0; i < 1000000; ++i)
            buffer.append(kPieces[i % 5]);
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(stringBufferAppends)->Unit(benchmark::kMillisecond);

static void stdStringAppends(benchmark::State& state)
{
    for (auto _ : state) {
        std::string text;
        for (int i = 0; i < 1000000; ++i)
            text.append(kPieces[i % 5]);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(stdStringAppends)->Unit(benchmark::kMillisecond);
