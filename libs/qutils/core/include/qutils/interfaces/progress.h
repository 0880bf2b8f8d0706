// Progress and log sink: task description, total and current count, abort query and
// levelled log messages. Levels: 0..9999 errors, 10000..19999 warnings, 20000..29999
// information, 30000..39999 debug. Only log() must be implemented; the rest default
// to doing nothing (queries answer 0).
#pragma once

#include "qutils/errorchain.h"

namespace QUtils {

class ProgressCallback {
public:
  enum {
    LEVEL_ERROR_TEXT = 0,
    LEVEL_ERROR = 9998,
    LEVEL_WARNING = 19998,
    LEVEL_INFO = 20000,
    LEVEL_DEBUG = 39998,
    MESSAGE_SIZE = 512,
  };

  virtual ~ProgressCallback() = default;

  virtual int spareQueryA() { return 0; }
  virtual int hideWindow() { return 0; }
  virtual void setTotal(int total) { (void)total; }
  virtual int getTotal() { return 0; }
  virtual void setCurrent(int count) { (void)count; }
  virtual int getCurrent() { return 0; }
  virtual void setTitle(const char *text) { (void)text; }
  virtual void setDescription(const char *text) { (void)text; }
  // Non-zero asks the running work to stop.
  virtual int getAbort() { return 0; }
  virtual int checkAbort() { return 0; }
  virtual void setAbort(int value) { (void)value; }
  // Non-zero when waiting threads must keep the caller's window messages flowing.
  virtual int spareQueryB() { return 0; }
  // Handles the caller's pending window messages.
  virtual void spareHookA() {}
  virtual int spareQueryC() { return 0; }
  virtual void spareHookB() {}
  virtual ProgressCallback *getSelf() { return this; }
  // Writes one log line when the level is within the sink's verbosity; flags are 0.
  virtual void log(int flags, int level, const char *format, ...) QUTILS_PRINTF_FORMAT(4, 5) = 0;
  virtual void suspendOutput() {}
  virtual void resumeOutput() {}
  // Called when a parallel run starts and when it ends.
  virtual void indent() {}
  virtual void unindent() {}
  virtual void spareHookC() {}
  virtual void spareHookD() {}
  virtual void start() {}
  virtual void done() {}
  virtual void spareHookE() {}
  virtual void spareHookF() {}
  // Format into 512 bytes and log with "%s" at their level; a text of 512 or more, or a null
  // format, is dropped.
  virtual void debug(const char *format, ...) QUTILS_PRINTF_FORMAT(2, 3);
  virtual void warning(const char *format, ...) QUTILS_PRINTF_FORMAT(2, 3);
  // Logs the chain's text (cut to 511 characters) at level 0.
  virtual void errorText(const ErrorChain &chain);
  virtual void error(const char *format, ...) QUTILS_PRINTF_FORMAT(2, 3);
  virtual void info(const char *format, ...) QUTILS_PRINTF_FORMAT(2, 3);
  // Writes out what the sink still buffers.
  virtual void flush() {}

  // Logs the text (null: nothing) at level 20000 and answers the sink, so that calls can be chained.
  ProgressCallback *logText(const char *text);

  // Names the thread manager uses for the same operations.
  int needsMessages() { return spareQueryB(); }
  void processMessages() { spareHookA(); }
  void beginParallel() { indent(); }
  void endParallel() { unindent(); }

private:
  void logFormatted(int level, const char *format, va_list args);
};

}  // namespace QUtils
