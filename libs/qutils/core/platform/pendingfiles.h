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

// The same for a file about to be made at path, so that no signal finds it made but not noted:
// the signals wait in the calling thread until endPendingCreation, and a handler that one of them
// runs on another thread meanwhile waits for the outcome. The slot, or -1 as for notePendingFile;
// -2 when the handler has begun (the process is ending): the file must not be made.
int notePendingCreation(const char* path);
// After the attempt to make the file: made, it is noted as notePendingFile notes it; not made, the
// slot is free again. Either way the signals reach the thread again. A slot of -1 only does that.
void endPendingCreation(int slot, bool made);

// Installs the handler now for each of the signals the process does not ignore, also in front of
// a handler that a library has put there (a runtime's compiler may take these signals when it
// starts): the noted files are removed, then that handler is put back and the signal raised
// again, so it runs as it would have. For a program that has no handler of its own for these
// signals and starts such a library before it saves.
void takePendingFileSignals();

}  // namespace QUtils::platform
