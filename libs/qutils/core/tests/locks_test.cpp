// ctest-labels: threads
#include "qutils/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Test threads stand in for the callers of the locks; the thread manager is not involved here.
template <class F>
void runThreads(int n, F body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(body, i);
  for (auto& t : threads) t.join();
}

bool stillBlockedAfter(const std::atomic<bool>& done, std::chrono::milliseconds wait) {
  std::this_thread::sleep_for(wait);
  return !done.load();
}

void waitFor(const std::atomic<bool>& flag) {
  auto deadline = Clock::now() + 10s;
  while (!flag.load() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
}

TEST(CriticalSection, IsRecursiveAndExcludesOtherThreads) {
  for (bool blocking : {false, true}) {
    QUtils::CriticalSection section;
    if (blocking) section.init();
    section.enter();
    section.enter();
    EXPECT_NE(section.tryEnter(), 0);
    int fromOther = -1;
    std::thread([&] { fromOther = section.tryEnter(); }).join();
    EXPECT_EQ(fromOther, 0);
    section.leave();
    section.leave();
    section.leave();

    std::atomic<bool> entered{false};
    QUtils::CriticalSectionLock* held = new QUtils::CriticalSectionLock(&section);
    std::thread other([&] {
      QUtils::CriticalSectionLock lock(&section);
      entered = true;
    });
    EXPECT_TRUE(stillBlockedAfter(entered, 50ms));
    delete held;
    other.join();
    EXPECT_TRUE(entered.load());
  }
}

// Many threads at once: some poll, the others sleep and must all be woken in turn.
TEST(CriticalSection, ContendingThreadsAllGetThroughOneAtATime) {
  for (bool blocking : {false, true}) {
    SCOPED_TRACE(blocking);
    QUtils::CriticalSection section;
    if (blocking) section.init();
    long counter = 0;
    std::atomic<int> inside{0}, overlaps{0};
    runThreads(8, [&](int t) {
      for (int i = 0; i < 20000; ++i) {
        QUtils::CriticalSectionLock lock(&section);
        if (i % 7 == t) section.enter();  // nested entries leave the lock held
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++counter;
        inside.fetch_sub(1);
        if (i % 7 == t) section.leave();
      }
    });
    EXPECT_EQ(counter, 8 * 20000);
    EXPECT_EQ(overlaps.load(), 0);
  }
}

TEST(Event, TimedWaitWithoutSignalReturnsFalseAfterTheTime) {
  QUtils::Event event(true);
  auto begin = Clock::now();
  EXPECT_FALSE(event.wait(500));
  auto waited = Clock::now() - begin;
  EXPECT_GE(waited, 490ms);
  EXPECT_LT(waited, 5s);
}

TEST(Event, WaitWithoutTimeOutReturnsOnlyOnceSet) {
  for (bool manual : {true, false}) {
    QUtils::Event event(manual);
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
      EXPECT_TRUE(event.wait(0));
      returned = true;
    });
    EXPECT_TRUE(stillBlockedAfter(returned, 100ms));
    EXPECT_TRUE(event.set());
    waiter.join();
    EXPECT_TRUE(returned.load());
    // A manual-reset event stays signalled, an auto-reset one was consumed by the waiter.
    EXPECT_EQ(event.wait(20), manual);
  }
}

TEST(Event, AutoResetWakesOneWaiterPerSet) {
  QUtils::Event event(false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      event.wait(0);
      ++woken;
    });
  std::this_thread::sleep_for(50ms);
  event.set();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(woken.load(), 1);
  for (int expected : {2, 3}) {
    event.set();  // a set on a signalled event adds nothing, so one at a time
    auto deadline = Clock::now() + 10s;
    while (woken.load() < expected && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(woken.load(), expected);
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
}

// Two threads hand a turn back and forth; a lost wake-up shows as a wait that times out.
TEST(Event, SetsAreNotLostBetweenAPollAndASleep) {
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual);
    QUtils::Event ping(manual), pong(manual);
    constexpr int kTurns = 20000;
    int turns = 0;
    std::thread other([&] {
      for (int i = 0; i < kTurns && ping.wait(10000); ++i) {
        if (manual) ping.reset();
        ++turns;
        pong.set();
      }
    });
    int answered = 0;
    for (int i = 0; i < kTurns; ++i) {
      ping.set();
      if (!pong.wait(10000)) break;
      if (manual) pong.reset();
      ++answered;
    }
    other.join();
    EXPECT_EQ(turns, kTurns);
    EXPECT_EQ(answered, kTurns);
  }
}

// The render-image job queue destroys an event as soon as its wait returns; the setter must be
// done with it by then (the sanitizer builds see a late touch).
TEST(Event, AWaiterMayDestroyTheEventOnceItsWaitReturns) {
  for (bool manual : {false, true}) {
    for (int i = 0; i < 200; ++i) {
      auto* event = new QUtils::Event(manual);
      std::thread setter([event] { event->set(); });
      EXPECT_TRUE(event->wait(0));
      delete event;
      setter.join();
    }
  }
}

TEST(Event, ResetAndClose) {
  QUtils::Event event(true);
  event.set();
  EXPECT_TRUE(event.reset());
  EXPECT_FALSE(event.wait(10));
  EXPECT_TRUE(event.close());
  EXPECT_FALSE(event.isOpen());
  // A closed event does not time out, and cannot be set or closed again.
  EXPECT_TRUE(event.wait(0));
  EXPECT_TRUE(event.wait(100));
  EXPECT_FALSE(event.set());
  EXPECT_FALSE(event.close());
}

TEST(AtomicInt, ExchangeAndFetchAddReturnThePreviousValue) {
  QUtils::AtomicInt value;
  EXPECT_EQ(value.load(), 0);
  EXPECT_EQ(value.exchange(5), 0);
  EXPECT_EQ(value.fetchAdd(3), 5);
  EXPECT_EQ(value.fetchAdd(-10), 8);
  EXPECT_EQ(value.load(), -2);

  QUtils::AtomicInt counter;
  runThreads(8, [&](int) {
    for (int i = 0; i < 10000; ++i) counter.fetchAdd(1);
  });
  EXPECT_EQ(counter.load(), 80000);
}

TEST(SlotLock, NestedWritesHoldUntilTheOutermostEnd) {
  QUtils::SlotLock lock;
  ASSERT_EQ(lock.setNumSlots(2), 2);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(lock.slots) % 128, 0u);
  lock.beginWrite(0);
  lock.beginWrite(0);
  EXPECT_EQ(lock.writeDepth, 2);
  EXPECT_EQ(lock.writerSlot, 0);
  lock.endWrite(0);
  EXPECT_EQ(lock.writerSlot, 0);

  std::atomic<bool> readerIn{false};
  std::thread reader([&] {
    lock.beginRead(1);
    readerIn = true;
    lock.endRead(1);
  });
  EXPECT_TRUE(stillBlockedAfter(readerIn, 100ms));
  lock.endWrite(0);
  reader.join();
  EXPECT_TRUE(readerIn.load());
  EXPECT_EQ(lock.writerSlot, -1);
  EXPECT_EQ(lock.writeDepth, 0);
}

TEST(SlotLock, AWriterWaitsForReadersOfOtherSlots) {
  QUtils::SlotLock lock;
  ASSERT_EQ(lock.setNumSlots(3), 3);
  lock.beginRead(1);
  EXPECT_EQ(lock.beginReadCounted(1), 1);  // nested read
  std::atomic<bool> writing{false};
  std::thread writer([&] {
    lock.beginWrite(0);
    writing = true;
    lock.endWrite(0);
  });
  EXPECT_TRUE(stillBlockedAfter(writing, 100ms));
  lock.endRead(1);
  EXPECT_TRUE(stillBlockedAfter(writing, 50ms));
  lock.endRead(1);
  writer.join();
  EXPECT_TRUE(writing.load());
  EXPECT_EQ(lock.slots[1].readCount.load(), 0);
}

TEST(SlotLock, TheWritersOwnReadsPassAndItsCountComesBack) {
  QUtils::SlotLock lock;
  ASSERT_EQ(lock.setNumSlots(2), 2);
  lock.beginRead(0);
  lock.beginWrite(0);  // a reader may upgrade: its own slot does not block it
  lock.beginRead(0);
  lock.endRead(0);
  lock.endWrite(0);
  EXPECT_EQ(lock.slots[0].readCount.load(), 1);
  lock.endRead(0);
  EXPECT_EQ(lock.slots[0].readCount.load(), 0);
}

TEST(SlotLock, SlotCountsAndReplacement) {
  QUtils::SlotLock lock;
  EXPECT_EQ(lock.slotCount, 0);
  EXPECT_EQ(lock.slots, nullptr);
  EXPECT_EQ(lock.setNumSlots(4), 4);
  lock.beginRead(3);
  lock.endRead(3);
  EXPECT_EQ(lock.setNumSlots(0), 0);
  EXPECT_EQ(lock.slots, nullptr);
  EXPECT_EQ(lock.setNumSlots(-2), 0);
  EXPECT_EQ(lock.setNumSlots(64), 64);
  EXPECT_EQ(lock.slotCount, 64);
}

TEST(SpinRWLock, AWaitingWriterKeepsNewReadersOut) {
  QUtils::SpinRWLock lock;
  lock.lockRead();
  std::atomic<bool> writing{false}, secondReader{false};
  std::thread writer([&] {
    lock.lockWrite();
    writing = true;
  });
  auto deadline = Clock::now() + 10s;
  while (!(lock.word.load() & QUtils::SpinRWLock::kWaiting) && Clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(lock.word.load() & QUtils::SpinRWLock::kWaiting);
  std::thread reader([&] {
    lock.lockRead();
    secondReader = true;
    lock.unlockRead();
  });
  EXPECT_TRUE(stillBlockedAfter(secondReader, 50ms));
  EXPECT_FALSE(writing.load());
  lock.unlockRead();
  waitFor(writing);
  writer.join();
  EXPECT_TRUE(writing.load());
  EXPECT_FALSE(secondReader.load());
  lock.unlockWrite();
  reader.join();
  EXPECT_TRUE(secondReader.load());
  EXPECT_EQ(lock.word.load(), 0u);
}

TEST(SpinRWLock, WordTransitions) {
  QUtils::SpinRWLock lock;
  lock.unlockRead();  // no reader inside: the word stays
  EXPECT_EQ(lock.word.load(), 0u);
  lock.word = QUtils::SpinRWLock::kWaiting;
  lock.unlockRead();
  EXPECT_EQ(lock.word.load(), QUtils::SpinRWLock::kWaiting);
  lock.lockWrite();  // a set waiting bit alone does not stop a writer, and is cleared
  EXPECT_EQ(lock.word.load(), QUtils::SpinRWLock::kOwner);
  lock.word |= QUtils::SpinRWLock::kWaiting;
  lock.unlockWrite();  // keeps the waiting bit of another writer
  EXPECT_EQ(lock.word.load(), QUtils::SpinRWLock::kWaiting);
  lock.word = 0;
  lock.lockRead();
  lock.lockRead();
  EXPECT_EQ(lock.word.load(), 2u);
  lock.unlockRead();
  lock.unlockRead();
  EXPECT_EQ(lock.word.load(), 0u);
}

TEST(CountingRWLock, WordAndResults) {
  QUtils::CountingRWLock lock;
  EXPECT_EQ(lock.lockRead(), 1);
  EXPECT_EQ(lock.lockRead(), 2);
  EXPECT_EQ(lock.unlockRead(), 2);
  EXPECT_EQ(lock.unlockRead(), 1);
  lock.lockWrite();
  EXPECT_EQ(lock.word.load(), -10000);
  std::atomic<bool> reading{false};
  std::thread reader([&] {
    EXPECT_EQ(lock.lockRead(), 1);
    reading = true;
    lock.unlockRead();
  });
  EXPECT_TRUE(stillBlockedAfter(reading, 50ms));
  std::int32_t before = lock.unlockWrite();  // may hold the +1 of the reader's current try
  EXPECT_TRUE(before == -10000 || before == -9999) << before;
  reader.join();
  EXPECT_EQ(lock.word.load(), 0);
}

// Readers check that two plain counters match; writers change both. A lock that lets a writer in
// beside a reader or another writer shows as a mismatch, and under ThreadSanitizer as a race.
struct Shared {
  long a = 0;
  long b = 0;
};

template <class ReadLock, class ReadUnlock, class WriteLock, class WriteUnlock>
void stress(ReadLock rl, ReadUnlock ru, WriteLock wl, WriteUnlock wu) {
  Shared shared;
  std::atomic<int> mismatches{0};
  constexpr int kThreads = 6, kRounds = 3000;
  runThreads(kThreads, [&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      if (i % 10 == t % 10) {
        wl(t);
        shared.a += 1;
        shared.b += 1;
        wu(t);
      } else {
        rl(t);
        if (shared.a != shared.b) ++mismatches;
        ru(t);
      }
    }
  });
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(shared.a, kThreads * kRounds / 10);
  EXPECT_EQ(shared.a, shared.b);
}

TEST(ReaderWriterLocks, StressSlotLock) {
  QUtils::SlotLock lock;
  ASSERT_EQ(lock.setNumSlots(6), 6);
  stress([&](int t) { lock.beginRead(t); }, [&](int t) { lock.endRead(t); },
         [&](int t) {
           lock.beginWrite(t);
           lock.beginRead(t);  // reads inside the own write
         },
         [&](int t) {
           lock.endRead(t);
           lock.endWrite(t);
         });
}

TEST(ReaderWriterLocks, StressSpinRWLock) {
  QUtils::SpinRWLock lock;
  stress([&](int) { lock.lockRead(); }, [&](int) { lock.unlockRead(); }, [&](int) { lock.lockWrite(); },
         [&](int) { lock.unlockWrite(); });
  EXPECT_EQ(lock.word.load() & ~QUtils::SpinRWLock::kWaiting, 0u);
}

TEST(ReaderWriterLocks, StressCountingRWLock) {
  QUtils::CountingRWLock lock;
  stress([&](int) { lock.lockRead(); }, [&](int) { lock.unlockRead(); }, [&](int) { lock.lockWrite(); },
         [&](int) { lock.unlockWrite(); });
  EXPECT_EQ(lock.word.load(), 0);
}

}  // namespace
