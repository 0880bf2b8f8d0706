// The pending file table and its signal handler on POSIX. The handler does only
// async-signal-safe work: atomic claims on the slots, unlink, sigaction, the signal mask, raise.
#include "core/platform/pendingfiles.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <new>

namespace QUtils::platform {

namespace {

constexpr int kSlots = 1024;
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// A slot goes free -> filling -> pending and back to free (or filling -> creating -> pending or
// free, for a file being made); the handler claims a pending one (removing) before it reads the
// path, so a path is never changed or freed under it. A thread that fills a slot or makes its
// file has the signals blocked, so a handler on another thread can wait for it to finish.
enum SlotState : int { kFree, kFilling, kPending, kRemoving, kCreating };

struct Slot {
  std::atomic<int> state{kFree};
  pid_t owner = 0;  // a child made by fork leaves its parent's files alone
  char* path = nullptr;
};

Slot slots[kSlots];
std::once_flag handlerInstalled;

// What each of the signals did before the handler took it: the default action, or a library's
// handler that gets the signal once the files are gone. Written before the handler is installed.
struct sigaction passedOn[std::size(kSignals)];
std::atomic<int> passed[std::size(kSignals)];
std::mutex installing;

// Set by the handler before it looks at the slots: no file is made any more.
std::atomic<int> ending{0};

void removePendingFiles(int signal) {
  const pid_t self = ::getpid();
  ending.store(1);
  for (Slot& slot : slots) {
    // Not this thread's, and not for long.
    for (int state = slot.state.load(); state == kFilling || state == kCreating; state = slot.state.load()) {
    }
    int expected = kPending;
    if (slot.state.compare_exchange_strong(expected, kRemoving) && slot.owner == self) ::unlink(slot.path);
  }
  struct sigaction next {};
  next.sa_handler = SIG_DFL;
  sigemptyset(&next.sa_mask);
  // The handler found in place runs next, once; should the signal come back here, it ends the process.
  for (size_t i = 0; i < std::size(kSignals); ++i)
    if (kSignals[i] == signal && passed[i].exchange(1) == 0) next = passedOn[i];
  ::sigaction(signal, &next, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  // Only a handler passed on that lets the process live gets here: saves may begin again.
  ending.store(0);
}

bool isDefault(const struct sigaction& action) {
  return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_DFL;
}
bool isIgnored(const struct sigaction& action) {
  return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
}
bool isOurs(const struct sigaction& action) {
  return !(action.sa_flags & SA_SIGINFO) && action.sa_handler == removePendingFiles;
}

// Installs the handler for each signal whose action passes the test, keeping that action.
void installHandler(bool (*takes)(const struct sigaction&)) {
  std::lock_guard<std::mutex> lock(installing);
  struct sigaction action {};
  action.sa_handler = removePendingFiles;
  sigemptyset(&action.sa_mask);
  // The other two wait while the files are removed.
  for (int s : kSignals) sigaddset(&action.sa_mask, s);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    struct sigaction old {};
    if (::sigaction(kSignals[i], nullptr, &old) != 0 || isOurs(old) || !takes(old)) continue;
    passedOn[i] = old;
    passed[i].store(0);
    ::sigaction(kSignals[i], &action, nullptr);
  }
}

// Claims a slot for path in the state given; -1 when none is free or memory runs out, -2 for a
// file to be made once the handler has begun.
int noteSlot(const char* path, int state) {
  if (!path || !*path) return -1;
  std::call_once(handlerInstalled, [] {
    installHandler(isDefault);
    // A child made by fork has only the thread that forked: no other one finishes a slot there.
    ::pthread_atfork(nullptr, nullptr, [] {
      for (Slot& slot : slots) {
        int state = slot.state.load();
        if (state != kFilling && state != kCreating) continue;
        slot.path = nullptr;  // perhaps being replaced when the fork came
        slot.state.store(kFree);
      }
    });
  });
  const size_t length = std::strlen(path);
  for (int i = 0; i < kSlots; ++i) {
    Slot& slot = slots[i];
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kFilling)) continue;
    // The handler sets ending before it looks at this slot: it waits for the slot, or the file
    // is not made.
    if (state == kCreating && ending.load() != 0) {
      slot.state.store(kFree);
      return -2;
    }
    char* copy = new (std::nothrow) char[length + 1];
    if (!copy) {
      slot.state.store(kFree);
      return -1;
    }
    std::memcpy(copy, path, length + 1);
    delete[] slot.path;
    slot.path = copy;
    slot.owner = ::getpid();
    slot.state.store(state);
    return i;
  }
  return -1;
}

// Blocks the signals in the calling thread, keeping its mask in before.
void blockSignals(sigset_t& before) {
  sigset_t block;
  sigemptyset(&block);
  for (int s : kSignals) sigaddset(&block, s);
  ::pthread_sigmask(SIG_BLOCK, &block, &before);
}

// The signal mask of the thread before notePendingCreation.
thread_local sigset_t maskBeforeCreation;

}  // namespace

int notePendingFile(const char* path) {
  sigset_t before;
  blockSignals(before);
  const int slot = noteSlot(path, kPending);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return slot;
}

int notePendingCreation(const char* path) {
  blockSignals(maskBeforeCreation);
  return noteSlot(path, kCreating);
}

void endPendingCreation(int slot, bool made) {
  if (slot >= 0 && slot < kSlots) slots[slot].state.store(made ? kPending : kFree);
  ::pthread_sigmask(SIG_SETMASK, &maskBeforeCreation, nullptr);
}

void takePendingFileSignals() {
  installHandler([](const struct sigaction& old) { return !isIgnored(old); });
}

void forgetPendingFile(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  int expected = kPending;
  // A slot the handler has claimed stays as it is: the process is ending.
  slots[slot].state.compare_exchange_strong(expected, kFree);
}

}  // namespace QUtils::platform
