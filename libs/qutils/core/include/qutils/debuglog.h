// Numbered debug log files "quilon_dbg_log_<id>" in the user's runtime folder
// (XDG_RUNTIME_DIR) or else the temporary folder, opened and closed for every message.
#pragma once

namespace QUtils {

// Empties (or creates) the log; the result of closing it, 0 when it cannot be opened.
int resetDebugLog(int id);

// Appends the formatted message, cut to 1023 characters; no line end is added. The result
// of closing the log, 0 when it cannot be opened. Nothing is written to a name that is not
// a regular file owned by the user.
int debugLog(int id, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace QUtils
