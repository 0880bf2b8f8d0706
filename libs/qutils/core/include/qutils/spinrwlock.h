// One-word reader-writer spin lock: bit 31 a writer holds it, bit 30 a writer waits,
// bits 0-29 the readers inside. A waiting writer keeps new readers out. Never blocks in the kernel.
#pragma once

#include <atomic>
#include <cstdint>

namespace QUtils {

class SpinRWLock {
 public:
  static constexpr std::uint32_t kOwner = 0x80000000u;
  static constexpr std::uint32_t kWaiting = 0x40000000u;
  static constexpr std::uint32_t kReaders = 0x3FFFFFFFu;

  SpinRWLock() : word(0) {}

  void lockWrite();
  void unlockWrite();
  void lockRead();
  void unlockRead();

  std::atomic<std::uint32_t> word;
};

}  // namespace QUtils
