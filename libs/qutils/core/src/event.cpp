/*
 * Owns one platform event handle from construction to destruction; close() clears the handle after
 * destroying it, so closing early and then destructing frees it just once.
 */
#include "qutils/event.h"

#include "core/platform/threads.h"

namespace QUtils {

Event::Event(bool manualReset) : handle_(platform::eventCreate(manualReset)) {}

Event::~Event() { close(); }

bool Event::set() { return platform::eventSet(handle_); }

bool Event::reset() { return platform::eventReset(handle_); }

bool Event::wait(int ms) { return platform::eventWait(handle_, ms); }

bool Event::close() {
  if (!handle_) return false;
  platform::eventDestroy(handle_);
  handle_ = nullptr;
  return true;
}

}  // namespace QUtils
