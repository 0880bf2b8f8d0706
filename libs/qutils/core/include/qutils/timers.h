// High-resolution timer with millisecond, microsecond and nanosecond readings.
// Units: 1 ms, 2 us, 3 ns; any other unit reads 0.
#pragma once

#include <cstdint>

namespace QUtils {

// Source of counter ticks; the default is the monotonic clock in 1 ns ticks. Tests inject their own.
class TimerClock {
 public:
  virtual bool queryFrequency(std::int64_t* ticksPerSecond) = 0;
  virtual bool queryCounter(std::int64_t* ticks) = 0;

 protected:
  ~TimerClock() = default;
};

TimerClock* systemTimerClock();

class Timer {
 public:
  // Starts the timer; a clock that fails makes the frequency 0 and every reading 0.
  explicit Timer(TimerClock* clock = nullptr);

  // Time since the start; changes nothing.
  std::int64_t elapsed(int unit);
  // Time since the last split (or the start); the split point becomes now.
  std::int64_t split(int unit);
  // Time since the start; start and split become now, also for an unknown unit.
  std::int64_t restart(int unit);
  // Finest unit worth reading: 3, 2, 1, or 0 for a slow or missing counter.
  int resolutionUnit() const;
  std::int64_t nanosecondsPerTick() const;

  std::int64_t frequency;
  std::int64_t start;
  std::int64_t splitPoint;

 private:
  TimerClock* clock_;
};

}  // namespace QUtils
