// Files that must not outlive an interrupted save: when SIGTERM, SIGINT or SIGHUP ends the
// process, a signal handler removes every file still noted here, then lets the signal end the
// process as it would have without the handler.
#pragma once

namespace QUtils::platform {

// Notes path for removal should one of those signals end this process. The first call installs
// the handler for each of the signals whose action is still the default one: an ignored signal
// and a handler of the program's own stay as they are. Returns the slot to give to
// forgetPendingFile, or -1 when every slot is taken (the file is then not removed).
int notePendingFile(const char* path);

// The file of the slot needs no removal any more; -1 does nothing.
void forgetPendingFile(int slot);

}  // namespace QUtils::platform
