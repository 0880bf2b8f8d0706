// Opening image files with retries, and the error every codec reports when opening fails.
#pragma once

#include <cstdint>
#include <cstdio>

#include "qutils/errorchain.h"

// Opens a file by UTF-8 name; while the open fails with EINVAL it waits and tries again, at most
// 10 attempts. Returns null when no attempt succeeded; errno then holds the last failure.
FILE* OpenImageFileRetrying(const char* name, const char* mode);

namespace QUtils {
class FileReplacement;
}

// Begins the safe save of an image file (QUtils::FileReplacement::begin) with the retries of
// OpenImageFileRetrying. 0, or the errno value of the last attempt, also left in errno.
int BeginImageSave(QUtils::FileReplacement& out, const char* name);

// BeginImageSave, then the replacement's C stream; null with errno set when either failed.
FILE* OpenImageSaveStream(QUtils::FileReplacement& out, const char* name);

// Code 1 "Failed to open file: %i (%i)" under functionName, with errno read at the call.
QUtils::ErrorChain MakeOpenFileError(const char* functionName);
inline QUtils::ErrorChain MakeImageOpenError(const char* functionName) { return MakeOpenFileError(functionName); }

namespace QUtils {

// The clock and sleeper behind the retry waits; tests replace them. Null restores the default.
// Each setter returns the previous hook.
using ImageRetryClock = uint64_t (*)();
using ImageRetrySleeper = void (*)(unsigned milliseconds);
ImageRetryClock setImageRetryClock(ImageRetryClock clock);
ImageRetrySleeper setImageRetrySleeper(ImageRetrySleeper sleeper);

// The wait before the next attempt for a tick count in milliseconds: 304 to 5000 ms.
unsigned imageRetryWaitMilliseconds(uint64_t ticks);

// Waits as one failed attempt of OpenImageFileRetrying does, through the clock and sleeper
// above; errno is kept.
void waitBeforeImageRetry();

}  // namespace QUtils
