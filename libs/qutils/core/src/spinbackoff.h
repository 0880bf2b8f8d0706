// Back-off of the spin locks: a pause hint per attempt, a yield after every 20000 attempts.
#pragma once

#include "core/platform/threads.h"

namespace QUtils {

class SpinBackoff {
 public:
  void pause() {
    platform::cpuPause();
    if (++attempts_ >= 20000) {
      platform::yieldThread();
      attempts_ = 0;
    } else {
      platform::cpuPause();
    }
  }

 private:
  int attempts_ = 0;
};

}  // namespace QUtils
