/*
 * Opens image files for reading or saving and tries again, up to ten attempts, while the failure
 * is EINVAL. Both paths pause in waitBeforeImageRetry, whose clock and sleeper are process-wide
 * atomic hooks; a null hook selects the platform function. MakeOpenFileError takes its number from
 * errno, so call it before anything else can change that.
 */
#include "qutils/image/imageopen.h"

#include <atomic>
#include <cerrno>

#include "core/platform/sleep.h"
#include "qutils/filereplace.h"
#include "qutils/fileops.h"
#include "qutils/imagestatus.h"

namespace {

constexpr int kOpenAttempts = 10;

std::atomic<QUtils::ImageRetryClock> retryClock{nullptr};
std::atomic<QUtils::ImageRetrySleeper> retrySleeper{nullptr};

}  // namespace

namespace QUtils {

ImageRetryClock setImageRetryClock(ImageRetryClock clock) { return retryClock.exchange(clock); }

ImageRetrySleeper setImageRetrySleeper(ImageRetrySleeper sleeper) { return retrySleeper.exchange(sleeper); }

unsigned imageRetryWaitMilliseconds(uint64_t ticks) {
  // The remainder spreads the waits: 0 gives 5000 ms, 500 gives 2650 and 999 gives 304. The
  // product stays below 5000000, so the unsigned subtraction cannot wrap.
  return unsigned((5000000u - 4700u * unsigned(ticks % 1000u)) / 1000u);
}

void waitBeforeImageRetry() {
  // The failed open's errno has to survive the clock and sleeper calls, since callers report it
  // afterwards.
  int saved = errno;
  ImageRetryClock clock = retryClock.load();
  uint64_t ticks = clock ? clock() : platform::monotonicMilliseconds();
  unsigned wait = imageRetryWaitMilliseconds(ticks);
  if (ImageRetrySleeper sleeper = retrySleeper.load())
    sleeper(wait);
  else
    platform::sleepMilliseconds(wait);
  errno = saved;
}

}  // namespace QUtils

FILE* OpenImageFileRetrying(const char* name, const char* mode) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    errno = 0;
    if (FILE* file = QUtils::uniFopen(name, mode)) return file;
    int failure = errno;
    // Only an invalid-argument failure is worth another try (a file another process holds).
    if (failure != EINVAL) return nullptr;
    QUtils::waitBeforeImageRetry();
  }
  return nullptr;
}

int BeginImageSave(QUtils::FileReplacement& out, const char* name) {
  for (int attempt = 0;; ++attempt) {
    int failure = out.begin(name);
    if (failure != EINVAL || attempt + 1 == kOpenAttempts) return failure;
    QUtils::waitBeforeImageRetry();
  }
}

FILE* OpenImageSaveStream(QUtils::FileReplacement& out, const char* name) {
  if (BeginImageSave(out, name) != 0) return nullptr;
  FILE* file = out.stream();
  if (!file) {
    // Kept across discard(), which may change errno; a zero becomes ENOMEM so that a null stream
    // comes with a reason.
    int failure = errno ? errno : ENOMEM;
    out.discard();
    errno = failure;
  }
  return file;
}

QUtils::ErrorChain MakeOpenFileError(const char* functionName) {
  int failure = errno;
  // Linux keeps no separate "last error": the second number is errno as well.
  return QUtils::makeImageError(functionName, 1, "Failed to open file: %i (%i)", failure, failure);
}
