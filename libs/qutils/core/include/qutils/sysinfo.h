// Queries about the machine and the running process (system version, command line,
// module paths, computer name, memory, working set) and the environment variables.
#pragma once

#include <cstdint>

#include "qutils/charstring.h"

namespace QUtils {

// Room getOSVersionText needs.
const int osVersionTextSize = 256;

// Writes "<system> version <release>, <machine>", or "Generic Linux" when the system
// cannot be asked, into a buffer of osVersionTextSize bytes.
void getOSVersionText(char* destination);

// The same text, made once.
const char* osVersionText();

// The process's arguments joined by blanks.
const char* getCommandLine();

int getProcessId();

// Starts a detached thread running start(argument). The security argument and the creation
// flags are not used. Returns a non-zero handle and the thread id, or 0.
uintptr_t beginThread(void* security, unsigned stackSize, unsigned (*start)(void*), void* argument,
                      unsigned flags, unsigned* threadId);

// Path of the process's executable (process id 0 = this process), cut to size. Returns 1;
// 0 when another process cannot be read. The destination is empty when no name is found.
int getProcessExePath(char* destination, int size, int processId);

// Folder of this process's executable, ending in "/". Returns 1.
int getExeFolder(char* destination, int size);

// Path of the module containing the address (null = the one holding this library): 0,
// -1 for a null destination or a size of 0 or less, otherwise the system error number.
int getModulePath(char* destination, int size, const void* address);

// The lower-cased host name; size is the buffer's size in, the bytes stored (terminator
// included) out. 0, or -1 with size 0 when the name cannot be read or does not fit.
int getComputerName(char* destination, unsigned& size);

// Memory in MiB: physical rounded up to 16, virtual address space rounded up to 4, the
// smaller of available virtual and physical rounded up to 16.
int getPhysicalMemoryMB();
int getVirtualMemoryMB();
int getAvailableMemoryMB();

// Resident size of this process in MiB, rounded down; -1 when it cannot be read.
int64_t getWorkingSetMB();

// Writes "Working set: %lld MB": 1 when the whole text fit, 0 otherwise.
int getWorkingSetText(char* destination, int size);

// The C library's environment is the process's own; nothing to copy. Returns 1.
int syncEnvironment();

// Sets a variable; a null or empty value removes it. -1 for a null or empty name, otherwise
// the C library's result.
int setEnv(const char* name, const char* value);

// Replaces "${NAME}" references by the variables' values (unset: empty), innermost first.
// Stops after 64 passes, when a pass changes nothing, or before the text would pass 1 MiB.
void expandEnvVars(CharString& text);

}  // namespace QUtils
