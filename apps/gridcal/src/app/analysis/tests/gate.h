// A gate that a fake analyser waits at on the analysis thread until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool reached = false, open = false;

  void arriveAndWait() {
    std::unique_lock<std::mutex> l(m);
    reached = true;
    cv.notify_all();
    cv.wait(l, [this] { return open; });
  }
  // False when no one arrived within 20 s.
  bool waitReached() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, std::chrono::seconds(20), [this] { return reached; });
  }
  void release() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
};
