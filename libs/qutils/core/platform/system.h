// Process, machine and environment calls of the operating system used by the system
// information and environment utilities.
#pragma once

#include <cstdint>
#include <string>

namespace QUtils::platform {

// "<sysname> version <release>, <machine>"; false when the system cannot be asked.
bool systemVersion(std::string& out);

// The process's arguments joined by blanks.
std::string processCommandLine();

int processId();

// Starts a detached thread running start(argument) with the given stack size (0 = default).
// Returns a non-zero handle and the kernel thread id, or 0.
uintptr_t startThread(unsigned stackSize, unsigned (*start)(void*), void* argument, unsigned* threadId);

// Executable of a process (0 = this one); errno value on failure.
int processExecutable(int pid, std::string& out);

// File of the module holding the address (null = the one holding this library); errno on failure.
int moduleFile(const void* address, std::string& out);

// Host name; errno on failure.
int hostName(std::string& out);

struct MemoryInfo {
  uint64_t totalPhysical = 0;
  uint64_t availablePhysical = 0;
  uint64_t totalVirtual = 0;      // address space the process may use
  uint64_t availableVirtual = 0;  // of that, not yet mapped
};

bool memoryInfo(MemoryInfo& info);

// Resident size of this process in bytes; false when it cannot be read.
bool residentSize(uint64_t& bytes);

// Environment: value or null.
const char* envGet(const char* name);
// Sets (value not null) or removes (value null) a variable; 0 or -1.
int envSet(const char* name, const char* value);

}  // namespace QUtils::platform
