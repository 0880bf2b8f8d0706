/*
 * Drives the timer with a clock that moves only when a test changes it, so each expected reading
 * can be worked out by hand. Timer tests build a fake clock, hand its address to a timer, advance
 * the clock and compare readings. Further tests cover the real system clock, aligned allocation,
 * debug output captured from stderr and the heap check.
 */
#include "qutils/timers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <stdlib.h>

#include "capturestderr.h"
#include "qutils/aligned.h"
#include "qutils/debugprint.h"

namespace {

using QUtils::Timer;

// The timer reads this object through a pointer, so a test declares the clock before the timer and
// it is destroyed after it.
class FakeClock : public QUtils::TimerClock {
 public:
  bool queryFrequency(std::int64_t* f) override {
    *f = frequency;
    return frequencyWorks;
  }
  bool queryCounter(std::int64_t* c) override {
    ++counterReads;
    *c = now;
    return true;
  }
  std::int64_t frequency = 1000000000;
  bool frequencyWorks = true;
  std::int64_t now = 5000;
  int counterReads = 0;
};

TEST(Timer, WithoutFrequencyEveryReadingIsZeroAndNothingChanges) {
  for (bool works : {true, false}) {
    FakeClock clock;
    // Covers both ways to have no frequency: a successful query that yields 0, and a failed query
    // whose 1000 must be ignored.
    clock.frequency = works ? 0 : 1000;
    clock.frequencyWorks = works;
    Timer timer(&clock);
    EXPECT_EQ(timer.frequency, 0);
    clock.now += 1000000;
    // Sampled after construction, so only reads made by the nine calls below would change the
    // count.
    int reads = clock.counterReads;
    for (int unit : {1, 2, 3}) {
      EXPECT_EQ(timer.elapsed(unit), 0);
      EXPECT_EQ(timer.split(unit), 0);
      EXPECT_EQ(timer.restart(unit), 0);
    }
    EXPECT_EQ(clock.counterReads, reads);
    EXPECT_EQ(timer.resolutionUnit(), 0);
    EXPECT_EQ(timer.nanosecondsPerTick(), 0);
  }
}

TEST(Timer, SplitMeasuresFromTheLastSplitElapsedFromTheStart) {
  FakeClock clock;  // 1 ns ticks
  Timer timer(&clock);
  clock.now += 3000000000LL;  // 3 s
  EXPECT_EQ(timer.split(1), 3000);
  clock.now += 2000;
  EXPECT_EQ(timer.split(3), 2000);
  // The total is 3000002000 ns. Unit 2 gives 3000002 microseconds, and unit 1 drops the remainder
  // to give 3000 ms.
  EXPECT_EQ(timer.elapsed(2), 3000002);
  EXPECT_EQ(timer.elapsed(1), 3000);
}

TEST(Timer, RestartWithAnUnknownUnitReturnsZeroAndStillResets) {
  FakeClock clock;
  Timer timer(&clock);
  clock.now += 1000000000;
  // The bad unit affects only the returned value: start and splitPoint must still move to the
  // current count.
  EXPECT_EQ(timer.restart(7), 0);
  EXPECT_EQ(timer.start, clock.now);
  EXPECT_EQ(timer.splitPoint, clock.now);
  EXPECT_EQ(timer.elapsed(3), 0);
  clock.now += 500;
  EXPECT_EQ(timer.restart(3), 500);
  EXPECT_EQ(timer.elapsed(0), 0);
  EXPECT_EQ(timer.split(-1), 0);
}

TEST(Timer, ResolutionAndTickLengthFollowTheFrequency) {
  struct Case {
    std::int64_t frequency;
    int unit;
    std::int64_t nsPerTick;
  };
  // The unit steps up at 1000 ticks per second, so 999 gives 0 and 1000 gives 1. Tick length is
  // 10^9 / frequency rounded down: 10^9 / 999 gives 1001001, and 3 * 10^9 ticks per second gives
  // 0.
  const Case cases[] = {{999, 0, 1001001}, {1000, 1, 1000000}, {999999, 1, 1000}, {10000000, 2, 100},
                        {1000000000, 3, 1}, {3000000000LL, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frequency);
    FakeClock clock;
    clock.frequency = c.frequency;
    Timer timer(&clock);
    EXPECT_EQ(timer.resolutionUnit(), c.unit);
    EXPECT_EQ(timer.nanosecondsPerTick(), c.nsPerTick);
  }
}

TEST(Timer, ReadingsStayRightForLongSpans) {
  FakeClock clock;
  clock.frequency = 10000000;  // 100 ns ticks
  Timer timer(&clock);
  // Multiplying 10^11 ticks by 10^9 before dividing would give 10^20, beyond the 64-bit range of
  // about 9.2 * 10^18.
  clock.now += 100000000000LL;  // 10^11 ticks: 10^4 s
  EXPECT_EQ(timer.elapsed(3), 10000000000000LL);
  EXPECT_EQ(timer.elapsed(2), 10000000000LL);
  EXPECT_EQ(timer.elapsed(1), 10000000LL);

  FakeClock fine;
  Timer nanoTimer(&fine);
  fine.now += 20000000000LL;  // 2 * 10^10 ticks of 1 ns
  EXPECT_EQ(nanoTimer.elapsed(3), 20000000000LL);
}

TEST(Timer, TheSystemClockAdvances) {
  Timer timer;
  EXPECT_EQ(timer.resolutionUnit(), 3);
  EXPECT_EQ(timer.nanosecondsPerTick(), 1);
  std::int64_t a = timer.elapsed(3);
  std::int64_t b = timer.elapsed(3);
  EXPECT_GE(a, 0);
  EXPECT_GE(b, a);
}

struct Aligned : QUtils::CacheLineAligned {
  char payload[40];
};

TEST(AlignedMemory, BlocksAndObjectsStartOn128ByteBoundaries) {
  for (std::uint64_t size : {0, 1, 7, 8, 127, 128, 129, 4096, 100000}) {
    SCOPED_TRACE(size);
    void* block = QUtils::alignedAlloc(size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 128, 0u);
    if (size) static_cast<char*>(block)[size - 1] = 1;  // the whole size is usable
    QUtils::alignedFree(block);
  }
  QUtils::alignedFree(nullptr);

  Aligned* objects[5];
  for (auto*& o : objects) {
    o = new Aligned;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(o) % 128, 0u);
  }
  for (auto* o : objects) delete o;
  // Adding more than 10 bytes for alignment would wrap this size round to a small number, so the
  // request must fail instead.
  EXPECT_EQ(QUtils::alignedAlloc(UINT64_MAX - 10), nullptr);
}

TEST(DebugChannel, PrintsAreCutTo4095CharactersAndDroppedWhenOff) {
  setenv("QUTILS_DEBUG_OUTPUT", "1", 1);
  std::string longText(5000, 'x');
  {
    CaptureStderr capture;
    QUtils::debugPrintf("%s", longText.c_str());
    QUtils::debugPrintf("[%i]", 42);
    // The limit applies to each call: the second message follows the cut one in full, with nothing
    // inserted between them.
    EXPECT_EQ(capture.text(), std::string(4095, 'x') + "[42]");
  }
  // The setting must be read again after the first prints, since output was on a moment ago. The
  // casts give both list items one type.
  for (const char* off : {static_cast<const char*>("0"), static_cast<const char*>(nullptr)}) {
    if (off)
      setenv("QUTILS_DEBUG_OUTPUT", off, 1);
    else
      unsetenv("QUTILS_DEBUG_OUTPUT");
    CaptureStderr capture;
    QUtils::debugPrintf("hidden\n");
    EXPECT_EQ(capture.text(), "");
  }
}

TEST(DebugChannel, HeapCheckExaminesNothingAndReportsTheEnd) { EXPECT_EQ(QUtils::checkHeap(), -5); }

}  // namespace
