// Debug log files.
#include "qutils/debuglog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/platform/fs.h"
#include "qutils/folders.h"

namespace QUtils {

namespace {

// The id ends the file name, so different ids log to different files.
void logName(int id, char* name, int size) {
  char folder[1024];
  getUserLogFolder(folder, sizeof folder);
  std::snprintf(name, static_cast<size_t>(size), "%s%squilon_dbg_log_%d", folder, "/", id);
}

}  // namespace

// Writes an empty text with the flag that debugLog() passes as false. The result is 0 unless
// fsWriteLog() stores another value in closeResult.
int resetDebugLog(int id) {
  char name[1200];
  logName(id, name, sizeof name);
  int closeResult = 0;
  platform::fsWriteLog(name, true, "", 0, closeResult);
  return closeResult;
}

int debugLog(int id, const char* format, ...) {
  // Holds 1023 characters and cuts longer messages; a null format passes on an empty one.
  char message[1024] = "";
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
  }
  char name[1200];
  logName(id, name, sizeof name);
  int closeResult = 0;
  platform::fsWriteLog(name, false, message, std::strlen(message), closeResult);
  return closeResult;
}

}  // namespace QUtils
