// Manual- or auto-reset event, created unsignalled.
#pragma once

namespace QUtils {

namespace platform {
struct EventImpl;
}

class Event {
 public:
  explicit Event(bool manualReset);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // False when the event is closed or could not be made.
  bool set();
  bool reset();
  // Waits up to ms milliseconds, 0 meaning without time-out; false only when the wait timed out
  // (a closed event answers true at once).
  bool wait(int ms);
  bool close();
  bool isOpen() const { return handle_ != nullptr; }

 private:
  platform::EventImpl* handle_;
};

}  // namespace QUtils
