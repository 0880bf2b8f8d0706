// Helpers shared by the codecs: size checks before allocating, checked closing of written files
// and the status of work that throws its code.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>

#include "qutils/fileops.h"
#include "qutils/filereplace.h"
#include "qutils/image/pixellimit.h"
#include "qutils/imagestatus.h"
#include "qutils/interfaces/imgbuffer.h"

namespace QUtils::codec {

// The most pixels a loader hands to an image buffer: the buffers index pixels and bytes with 32-bit
// integers, up to four bytes per pixel.
constexpr int64_t kMaxImagePixels = INT32_MAX / 4;

// 0 when an image of this size can be loaded, 3 (format error) when a side is not positive,
// 4 (cannot allocate) when the pixel count is beyond what a buffer can hold.
inline int checkImageSize(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0) return 3;
  if (width > kMaxImagePixels || height > kMaxImagePixels || width * height > kMaxImagePixels) return 4;
  return 0;
}

// allocateImageTarget for loaders that work with bare codes: 0, or 4 with the pixel limit's
// refusal (when it was the cause) in refusal.
inline int allocateTarget(const char* function, ImgBuffer* target, int width, int height, ErrorChain& refusal) {
  refusal = checkImagePixels(function, width, height);
  if (refusal.isError()) return 4;
  target->setSize(width, height);
  return target->allocate() ? 0 : 4;
}

// A loader's bare code as its result, the pixel limit's refusal in place of its code 4.
inline ErrorChain loadResult(int code, const ErrorChain& refusal) {
  return code == 4 && refusal.isError() ? refusal : makeImageErrorCode(code);
}

// The cause a reader gives with a failing code: a text of static storage, null for the code's
// own text.
using Cause = const char*;

// Notes the cause and passes the code on.
inline int fail(Cause& cause, int code, const char* text) {
  cause = text;
  return code;
}

// A reader's code as its result under its name: the pixel limit's refusal in place of its code 4,
// else the cause when there is one, else the bare code.
inline ErrorChain loadResult(const char* function, int code, Cause cause, const ErrorChain& refusal = {}) {
  if (code == 0 || (code == 4 && refusal.isError()) || !cause) return loadResult(code, refusal);
  return makeImageError(function, code, "%s", cause);
}

// True when data that can give at most availableBytes bytes fall so far short of the neededBytes a
// frame of pixels pixels takes that decoding them would only fill a large image with nothing: the
// loaders refuse such data before allocating. Data that are merely cut still give their rows.
inline bool hopelesslyShort(int64_t pixels, uint64_t availableBytes, uint64_t neededBytes) {
  return neededBytes > availableBytes && uint64_t(pixels) > 64 * availableBytes + (uint64_t(1) << 20);
}

// Ends a safe save: with ok (everything was written) the new file replaces the target, else it
// is removed. True when the new file is in place; otherwise commitError, when given, gets the
// errno value of the failed commit (0 when ok was false).
inline bool finishSave(FileReplacement& out, bool ok, int* commitError = nullptr) {
  if (commitError) *commitError = 0;
  if (!ok) {
    out.discard();
    return false;
  }
  const int error = out.commit();
  if (commitError) *commitError = error;
  return error == 0;
}

// Code 7 for a save whose data did not reach the file: under the saver's name the text of the
// system error (an errno value taken where the write failed), or the code's text without one.
inline ErrorChain writeFailure(const char* function, int error) {
  if (error == 0) return makeImageErrorCode(7);
  return makeImageError(function, 7, "%s", getCrtErrorText(error).ptr());
}

// The errno value of a write that just failed (EIO when the C library left none).
inline int lastWriteError() { return errno != 0 ? errno : EIO; }

// Passes a write's outcome through, keeping in error the errno value of the first that failed.
inline bool noteWrite(bool written, int& error) {
  if (!written && error == 0) error = lastWriteError();
  return written;
}

// finishSave for a saver's result so far: a commit that fails gives code 7 with the system's text.
inline ErrorChain finishSave(const char* function, FileReplacement& out, const ErrorChain& result) {
  int commitError = 0;
  if (!finishSave(out, !result.isError(), &commitError) && !result.isError())
    return writeFailure(function, commitError);
  return result;
}

// The same for a saver's result: a save that succeeded but cannot be put in place gives code 7.
inline ErrorChain finishSave(FileReplacement& out, const ErrorChain& result) {
  if (!finishSave(out, !result.isError()) && !result.isError()) return makeImageErrorCode(7);
  return result;
}

// Runs work that reports failure by throwing an ImgErrorCode: 0 when it returns, the thrown
// code, or 4 when memory ran out.
template <class Work>
int statusOf(Work&& work) {
  try {
    work();
  } catch (ImgErrorCode code) {
    return int(code);
  } catch (const std::bad_alloc&) {
    return 4;
  }
  return 0;
}

}  // namespace QUtils::codec
