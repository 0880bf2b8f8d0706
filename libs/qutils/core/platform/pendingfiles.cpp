// The pending file table and its signal handler on POSIX. The handler does only
// async-signal-safe work: atomic claims on the slots, unlink, sigaction, the signal mask, raise.
#include "core/platform/pendingfiles.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

namespace QUtils::platform {

namespace {

constexpr int kSlots = 1024;
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// A slot goes free -> filling -> pending and back to free; the handler claims a pending one
// (removing) before it reads the path, so a path is never changed or freed under it.
enum SlotState : int { kFree, kFilling, kPending, kRemoving };

struct Slot {
  std::atomic<int> state{kFree};
  pid_t owner = 0;  // a child made by fork leaves its parent's files alone
  char* path = nullptr;
};

Slot slots[kSlots];
std::once_flag handlerInstalled;

void removePendingFiles(int signal) {
  const pid_t self = ::getpid();
  for (Slot& slot : slots) {
    int expected = kPending;
    if (slot.state.compare_exchange_strong(expected, kRemoving) && slot.owner == self) ::unlink(slot.path);
  }
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(signal, &standard, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
}

void installHandler() {
  struct sigaction action {};
  action.sa_handler = removePendingFiles;
  sigemptyset(&action.sa_mask);
  // The other two wait while the files are removed.
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  for (int s : kSignals) {
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL)
      ::sigaction(s, &action, nullptr);
  }
}

}  // namespace

int notePendingFile(const char* path) {
  if (!path || !*path) return -1;
  std::call_once(handlerInstalled, installHandler);
  const size_t length = std::strlen(path);
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = slots[i];
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kFilling)) continue;
    char* copy = new (std::nothrow) char[length + 1];
    if (!copy) {
      slot.state.store(kFree);
      return -1;
    }
    std::memcpy(copy, path, length + 1);
    delete[] slot.path;
    slot.path = copy;
    slot.owner = ::getpid();
    slot.state.store(kPending);
    return i;
  }
  return -1;
}

void forgetPendingFile(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  int expected = kPending;
  // A slot the handler has claimed stays as it is: the process is ending.
  slots[slot].state.compare_exchange_strong(expected, kFree);
}

}  // namespace QUtils::platform
