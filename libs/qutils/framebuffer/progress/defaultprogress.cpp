// The console progress and log sink.
#include "qutils/framebuffer/defaultprogress.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "core/platform/fs.h"
#include "core/platform/tickcount.h"
#include "framebuffer/progress/progresswindow.h"
#include "qutils/debugprint.h"
#include "qutils/folders.h"
#include "qutils/paths.h"
#include "qutils/sysinfo.h"
#include "qutils/timetext.h"

namespace QUtils {

namespace {

constexpr int kLineSize = ProgressCallback::MESSAGE_SIZE;
constexpr int kHighestLevel = 39999;
constexpr uint64_t kMemorySampleMs = 300;

uint32_t tickNow() { return static_cast<uint32_t>(platform::tickCountMs()); }

// Levels 20000 to 29999 get no prefix, nor do negative levels or those above 39999.
const char* bandPrefix(int level) {
  if (level < 0) return nullptr;
  if (level <= 9999) return "error: ";
  if (level <= 19999) return "warning: ";
  if (level >= 30000 && level <= 39999) return "debug: ";
  return nullptr;
}

}  // namespace

// Without the log flag logFile stays null, which is why each use of it tests for null first.
DefaultProgress::DefaultProgress(ProgressFlags flags) : startTick(tickNow()), flags(flags) {
  if (flags & kProgressLogFile) {
    char path[1024];
    getUserLogFolder(path, sizeof path);
    appendPath(path, "zgllog.txt", sizeof path);
    logFile = platform::fsOpenLog(path);
  }
}

DefaultProgress::~DefaultProgress() {
  // The window was given the addresses of this object's counters and description, so it is deleted
  // while they still exist.
  delete window;
  window = nullptr;
  if (logFile != nullptr) std::fclose(logFile);
}

// Starts a new run: counters, indentation and elapsed time begin again, while total keeps its
// value. An existing window is reused. The answer is 1 whether or not there is a window.
int DefaultProgress::openWindow(void* instanceToken) {
  description[0] = 0;
  indentation = 0;
  outputSwitch = 1;
  current = 0;
  lastPrinted = 0;
  instance = instanceToken;
  if (window == nullptr && instance != nullptr && (flags & kProgressWindow))
    window = ProgressWindow::create(&current, &total, description);
  startTick = tickNow();
  return 1;
}

// log drops levels above the threshold, so each step admits one more band: 0 silences all levels
// from 0 up, 1 admits errors, 2 warnings, 4 debug output. Value 3 and unknown values stop at
// 29999.
void DefaultProgress::setVerbosity(int verbosity) {
  switch (verbosity) {
    case 0: threshold = -1; break;
    case 1: threshold = 9999; break;
    case 2: threshold = 19999; break;
    case 4: threshold = 39999; break;
    default: threshold = 29999; break;
  }
}

void DefaultProgress::pumpMessages() {
  if (window != nullptr) window->pump();
}

int DefaultProgress::hideWindow() {
  if (window != nullptr) window->show(false);
  pumpMessages();
  return 1;
}

void DefaultProgress::setTotal(int count) {
  total = count;
  if (window != nullptr) {
    // The window holds the address of total, so a repaint is enough to pick up the new value.
    window->repaint();
    pumpMessages();
  }
}

// Reports only once progress has moved percentStep points past the last report. With total 200,
// lastPrinted 20 and percentStep 5, a count of 29 is 4.5 points on and stays quiet; 30 reports
// 15.0 %. A count that goes backwards gives a negative difference and reports nothing.
void DefaultProgress::setCurrent(int count) {
  current = count;
  if (total != 0) {
    const float p = 100.0f * static_cast<float>(count) / static_cast<float>(total);
    const float q = 100.0f * static_cast<float>(lastPrinted) / static_cast<float>(total);
    if (p - q >= static_cast<float>(percentStep)) {
      // Moves on even when nothing is printed, so window repaints follow the same steps without a
      // console.
      lastPrinted = count;
      if (count != 0 && (flags & kProgressConsole)) {
        const double percent = count * 100.0 / total;
        char memory[100] = "";
        if ((flags & kProgressMemory) && getWorkingSetText(memory, sizeof memory) && memory[0] != 0)
          info("%s... %04.1f %% (Memory usage %s)\n", description, percent, memory);
        else
          info("%s... %04.1f %%\n", description, percent);
        std::fflush(stdout);
      }
      if (window != nullptr) window->repaint();
    }
  }
  pumpMessages();
}

void DefaultProgress::setTitle(const char* text) {
  if (window == nullptr || text == nullptr) return;
  window->setTitle(text);
  pumpMessages();
}

void DefaultProgress::setDescription(const char* text) {
  // Longer texts are cut to leave room for the terminator, and null becomes an empty description.
  // The copy goes into the same buffer because the window keeps its address.
  const size_t length = text != nullptr ? strnlen(text, kLineSize - 1) : 0;
  std::memcpy(description, text != nullptr ? text : "", length);
  description[length] = 0;
  if (window != nullptr) {
    window->show(true);
    window->repaint();
    pumpMessages();
  }
  if (flags & kProgressConsole) info("%s\n", description);
}

void DefaultProgress::start() {
  current = 0;
  lastPrinted = 0;
  pumpMessages();
}

void DefaultProgress::done() {
  if (flags & kProgressConsole) info("%s... done%60s\n", description, " ");
  current = 0;
  pumpMessages();
}

void DefaultProgress::flush() {
  if (logFile != nullptr) std::fflush(logFile);
  if (flags & kProgressConsole) std::fflush(stdout);
}

// Sends raw text to each enabled sink, adding no newline and checking no level; log has done both
// by then. An outputSwitch of 0 or less mutes it.
void DefaultProgress::write(const char* text) {
  if (outputSwitch <= 0 || text == nullptr) return;
  if (flags & kProgressConsole) std::fputs(text, stdout);
  // Passed as an argument, not as the format, so percent signs in the text are printed as they
  // are.
  if (flags & kProgressDebugger) debugPrintf("%s", text);
  if (logFile != nullptr) std::fputs(text, logFile);
}

// Builds the whole line on the stack, then writes prefixes, text and newline in that order. The
// first argument is ignored.
void DefaultProgress::log(int, int level, const char* format, ...) {
  if (outputSwitch <= 0 || level > threshold || format == nullptr) return;

  char line[kLineSize];
  // Doubled in 64 bits so that a huge indentation cannot overflow. The clamp leaves at least one
  // byte for the terminator.
  const int64_t wanted = indentation > 0 ? 2 * static_cast<int64_t>(indentation) : 0;
  const int spaces = static_cast<int>(wanted < kLineSize - 1 ? wanted : kLineSize - 1);
  std::memset(line, ' ', static_cast<size_t>(spaces));
  char* message = line + spaces;
  const size_t room = static_cast<size_t>(kLineSize - spaces);
  va_list args;
  va_start(args, format);
  if (std::strcmp(format, "%s") == 0) {
    // The common case, and the one where a null text must not reach the formatter.
    const char* text = va_arg(args, const char*);
    if (text == nullptr) {
      va_end(args);
      return;
    }
    const size_t length = strnlen(text, room - 1);
    std::memcpy(message, text, length);
    message[length] = 0;
  } else if (std::vsnprintf(message, room, format, args) < 0) {
    // After a formatting error the line still goes out, with its indentation only.
    message[0] = 0;
  }
  va_end(args);
  // Only the text before the first line break survives, so "a\nb" logs "a", and a message's own
  // final newline is not doubled by the one written below.
  if (char* end = std::strchr(line, '\n')) *end = 0;
  if (char* end = std::strchr(line, '\r')) *end = 0;

  if (level > kHighestLevel) return;
  writePrefixes(level);
  write(line);
  write("\n");
  // Flushed per line so that the last messages have left the stdio buffers if the process dies.
  flush();
}

void DefaultProgress::writePrefixes(int level) {
  char prefix[50];
  if (flags & kProgressDate) {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    char date[32], time[32];
    formatDate(date, sizeof date, now);
    formatTime(time, sizeof time, now);
    safeSnprintf(prefix, sizeof prefix, "[%s|%s] ", date, time);
    write(prefix);
  }
  if (flags & kProgressElapsed) {
    // Unsigned subtraction stays right across one wrap of the 32-bit tick; the result itself
    // starts over after about 49.7 days.
    const uint32_t elapsedMs = tickNow() - startTick;
    const float s = static_cast<float>(elapsedMs * 0.001);
    // For example, 3725500 ms is 3725.5 s and prints as [1h 2m 5.5s].
    const int hours = static_cast<int>(std::floor(s / 3600.0f));
    const int minutes = static_cast<int>(std::floor(std::fmod(s / 60.0f, 60.0f)));
    safeSnprintf(prefix, sizeof prefix, "[%ih %im %.1fs] ", hours, minutes, static_cast<double>(std::fmod(s, 60.0f)));
    write(prefix);
  }
  if (flags & kProgressMemory) {
    const uint64_t now = platform::tickCountMs();
    // The sample is reused for 300 ms, so bursts of messages do not query the system each time;
    // tick 0 means none was taken yet. A negative sample prints no prefix.
    if (memorySampleTick == 0 || now - memorySampleTick > kMemorySampleMs) {
      memorySample = getWorkingSetMB();
      memorySampleTick = now;
    }
    if (memorySample >= 0) {
      safeSnprintf(prefix, 20, "[%lld MB] ", static_cast<long long>(memorySample));
      write(prefix);
    }
  }
  if (const char* band = bandPrefix(level)) write(band);
}

}  // namespace QUtils
