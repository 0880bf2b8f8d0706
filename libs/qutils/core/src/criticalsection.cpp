/*
 * Wraps a platform mutex that lives inside the object's own storage. enter() passes on a spin
 * count, which is 2000 after construction; init() only sets it to 0 and leaves the mutex itself
 * alone.
 */
#include "qutils/criticalsection.h"

#include "core/platform/threads.h"

namespace QUtils {

namespace {
constexpr int kSpinCount = 2000;
}

CriticalSection::CriticalSection() : spinCount_(kSpinCount) {
  static_assert(sizeof storage_ >= platform::kMutexStorageSize, "mutex storage too small");
  platform::mutexInit(storage_);
}

CriticalSection::~CriticalSection() { platform::mutexDestroy(storage_); }

void CriticalSection::init() { spinCount_ = 0; }

void CriticalSection::enter() { platform::mutexLock(storage_, spinCount_); }

void CriticalSection::leave() { platform::mutexUnlock(storage_); }

int CriticalSection::tryEnter() { return platform::mutexTryLock(storage_) ? 1 : 0; }

}  // namespace QUtils
