// The console progress and log sink: log lines filtered by a verbosity threshold, with optional
// date, elapsed-time and memory prefixes, and progress lines, written to standard output, the
// debug channel and a log file as its flags choose; optionally a small progress window.
// Not safe for concurrent calls: one thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "qutils/interfaces/progress.h"

namespace QUtils {

class ProgressWindow;

// Which outputs and prefixes a DefaultProgress uses (bits 7 to 31 mean nothing).
using ProgressFlags = uint32_t;
constexpr ProgressFlags kProgressLogFile = 1;   // "zgllog.txt" in the per-user log folder
constexpr ProgressFlags kProgressWindow = 2;    // openWindow makes the progress window
constexpr ProgressFlags kProgressConsole = 4;   // standard output; progress lines at all
constexpr ProgressFlags kProgressDebugger = 8;  // the debug channel
constexpr ProgressFlags kProgressDate = 16;     // "[2024/Mar/5|09:07:03] "
constexpr ProgressFlags kProgressElapsed = 32;  // "[0h 0m 1.5s] " since openWindow
constexpr ProgressFlags kProgressMemory = 64;   // "[N MB] " and the memory note of progress lines

class DefaultProgress : public ProgressCallback {
public:
  explicit DefaultProgress(ProgressFlags flags);
  ~DefaultProgress() override;
  DefaultProgress(const DefaultProgress&) = delete;
  DefaultProgress& operator=(const DefaultProgress&) = delete;

  int spareQueryA() override { return 0; }
  // Hides the window when there is one; answers 1.
  int hideWindow() override;
  void setTotal(int total) override;
  int getTotal() override { return total; }
  // Prints a progress line each time the count has moved a full percent step past the last one.
  void setCurrent(int count) override;
  int getCurrent() override { return current; }
  void setTitle(const char* text) override;
  // Keeps at most 511 characters (null: empty), shows the window and prints the description.
  void setDescription(const char* text) override;
  int getAbort() override { return abortValue.load(std::memory_order_relaxed); }
  int checkAbort() override { return abortValue.load(std::memory_order_relaxed); }
  void setAbort(int value) override { abortValue.store(value, std::memory_order_relaxed); }
  int spareQueryB() override { return 0; }
  void spareHookA() override {}
  int spareQueryC() override { return 0; }
  void spareHookB() override {}
  ProgressCallback* getSelf() override { return this; }
  // Writes the prefixes and the first line of the message when the output is on and the level
  // is within the threshold; the line with its indentation is cut to 511 characters.
  void log(int flags, int level, const char* format, ...) override QUTILS_PRINTF_FORMAT(4, 5);
  // Output is on while resumptions outnumber suspensions by at least one (1 at first).
  void suspendOutput() override { --outputSwitch; }
  void resumeOutput() override { ++outputSwitch; }
  void indent() override { ++indentation; }
  void unindent() override { --indentation; }
  void spareHookC() override {}
  void spareHookD() override {}
  void start() override;
  // Prints "<description>... done" and resets the current count.
  void done() override;
  void spareHookE() override {}
  void spareHookF() override {}
  void flush() override;

  // Resets the counters, the description, the indentation, the output switch and the start of
  // the elapsed time; with kProgressWindow and a non-null instance token makes the window once.
  // Answers 1.
  int openWindow(void* instance);
  // 0 shows nothing, 1 errors, 2 adds warnings, 4 everything; 3 and any other value everything
  // but debug messages.
  void setVerbosity(int verbosity);
  void setPercentStep(int step) { percentStep = step; }
  // Writes the text as it stands to every active output while the output is on.
  void write(const char* text);
  // Handles what is queued for the window.
  void pumpMessages();

  const char* getDescription() const { return description; }
  bool hasWindow() const { return window != nullptr; }

private:
  void writePrefixes(int level);

  int32_t indentation = 0;
  int32_t outputSwitch = 1;
  void* instance = nullptr;
  ProgressWindow* window = nullptr;
  FILE* logFile = nullptr;
  std::atomic<int32_t> abortValue{0};
  int32_t percentStep = 10;
  int32_t threshold = 39999;
  uint32_t startTick = 0;
  int64_t memorySample = -1;
  uint64_t memorySampleTick = 0;
  int32_t total = 0;
  int32_t current = 0;
  int32_t lastPrinted = 0;
  char description[MESSAGE_SIZE] = {};
  ProgressFlags flags;
};

}  // namespace QUtils
