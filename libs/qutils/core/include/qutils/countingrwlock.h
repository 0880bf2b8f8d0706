// One-word reader-writer spin lock: 0 free, n > 0 readers inside, negative while a writer holds it
// (a writer subtracts 10000, so at most 9999 readers may be inside at once).
#pragma once

#include <atomic>
#include <cstdint>

namespace QUtils {

class CountingRWLock {
 public:
  CountingRWLock() : word(0) {}

  void lockWrite();
  // Returns the word before.
  std::int32_t unlockWrite();
  // Returns the reader count including the caller.
  std::int32_t lockRead();
  // Returns the word before.
  std::int32_t unlockRead();

  std::atomic<std::int32_t> word;
};

}  // namespace QUtils
