/*
 * Measures time by reading a tick counter through a TimerClock and converting tick differences to
 * a chosen unit. elapsed and restart count from start, split counts from splitPoint, and restart
 * moves both marks. A frequency of 0 marks a clock that could not be read, and the measuring
 * methods then return 0.
 */
#include "qutils/timers.h"

#include "core/platform/clock.h"

namespace QUtils {

namespace {
class MonotonicClock final : public TimerClock {
 public:
  bool queryFrequency(std::int64_t* f) override {
    *f = platform::kClockTicksPerSecond;
    return true;
  }
  bool queryCounter(std::int64_t* c) override { return platform::readMonotonicClock(c); }
};

// Multiplies in 128 bits because ticks times the factor can overflow 64. The division truncates:
// 1500 ticks at 1000000 per second are 1500 in unit 2 but 1 in unit 1.
std::int64_t scale(std::int64_t ticks, int unit, std::int64_t frequency) {
  __int128 factor;
  switch (unit) {
    case 1: factor = 1000; break;
    case 2: factor = 1000000; break;
    case 3: factor = 1000000000; break;
    default: return 0;
  }
  return static_cast<std::int64_t>(static_cast<__int128>(ticks) * factor / frequency);
}
}  // namespace

TimerClock* systemTimerClock() {
  static MonotonicClock clock;
  return &clock;
}

Timer::Timer(TimerClock* clock) : frequency(0), start(0), splitPoint(0), clock_(clock ? clock : systemTimerClock()) {
  std::int64_t f = 0, now = 0;
  if (clock_->queryFrequency(&f) && clock_->queryCounter(&now) && f > 0) {
    frequency = f;
    start = splitPoint = now;
  }
}

std::int64_t Timer::elapsed(int unit) {
  std::int64_t now;
  if (frequency == 0 || !clock_->queryCounter(&now)) return 0;
  return scale(now - start, unit, frequency);
}

std::int64_t Timer::split(int unit) {
  std::int64_t now;
  if (frequency == 0 || !clock_->queryCounter(&now)) return 0;
  std::int64_t d = now - splitPoint;
  splitPoint = now;
  return scale(d, unit, frequency);
}

std::int64_t Timer::restart(int unit) {
  std::int64_t now;
  if (frequency == 0 || !clock_->queryCounter(&now)) return 0;
  std::int64_t d = now - start;
  start = splitPoint = now;
  return scale(d, unit, frequency);
}

// Picks the finest unit of scale that is at least as long as one tick; 0 means that ticks are
// longer than a millisecond.
int Timer::resolutionUnit() const {
  if (frequency >= 1000000000) return 3;
  if (frequency >= 1000000) return 2;
  if (frequency >= 1000) return 1;
  return 0;
}

std::int64_t Timer::nanosecondsPerTick() const { return frequency > 0 ? 1000000000 / frequency : 0; }

}  // namespace QUtils
