// Coloured console output through the terminal layer.
#include "qutils/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/platform/terminal.h"

namespace {

const char esc = '\x1b';
// Length, ESC included, at which a sequence still without its 'm' is given up.
const size_t maxSequence = 64;

// Pairs a sequence looked for in the text with the one sent to the terminal; the two can differ,
// as "\x1b[0;34m" goes out as "\x1b[0;36m".
struct ColourRow {
  const char* sequence;
  int attribute;
  const char* ansi;  // null for the reset row
};

// Searched in this order; each row compared over its own length.
const ColourRow colourTable[] = {
    {"\x1b[0;31m", 4, "\x1b[0;31m"},   {"\x1b[0;32m", 2, "\x1b[0;32m"}, {"\x1b[0;33m", 6, "\x1b[0;33m"},
    {"\x1b[0;34m", 3, "\x1b[0;36m"},   {"\x1b[1;34m", 11, "\x1b[0;1;36m"}, {"\x1b[0;35m", 5, "\x1b[0;35m"},
    {"\x1b[0m", 7, nullptr},
};

const char resetSequence[] = "\x1b[0m";

void writeText(const std::string& text) {
  if (!text.empty()) QUtils::platform::stdoutWrite(text.data(), text.size());
}

// Drops everything from an ESC through the next 'm'. A sequence that never ends swallows the rest
// of the text.
void printPlain(const char* text) {
  std::string out;
  for (const char* p = text; *p != 0; ++p) {
    if (*p == esc) {
      while (*p != 0 && *p != 'm') ++p;
      // Stops here because the loop's own ++p would step past the terminator.
      if (*p == 0) break;
      continue;
    }
    out += *p;
  }
  writeText(out);
}

// Gathers ordinary characters in plain and writes them out before a colour change, so text and
// colours keep their order. Sequences missing from the table are dropped, and without a terminal
// none are passed on.
void printColoured(const char* text, bool terminal) {
  std::string plain;
  std::string sequence;
  bool inSequence = false;
  bool changed = false;
  for (const char* p = text; *p != 0; ++p) {
    if (!inSequence) {
      if (*p == esc) {
        inSequence = true;
        sequence.assign(1, esc);
      } else {
        plain += *p;
      }
      continue;
    }
    sequence += *p;
    if (*p != 'm') {
      if (sequence.size() >= maxSequence) {
        // The text before the bad sequence is still printed; whatever follows it is not.
        writeText(plain);
        plain.clear();
        std::puts("qutils_cprint: Incorrect ESC length!");
        std::fflush(stdout);
        inSequence = false;
        break;
      }
      continue;
    }
    writeText(plain);
    plain.clear();
    inSequence = false;
    for (const ColourRow& row : colourTable) {
      // Table sequences end in 'm' and so does the collected one, at its first 'm', so this prefix
      // test accepts only equal sequences.
      if (sequence.compare(0, std::strlen(row.sequence), row.sequence) != 0) continue;
      if (terminal) {
        writeText(row.ansi != nullptr ? row.ansi : resetSequence);
        // Remembers whether a colour is still on, so that the reset at the end goes out only when
        // the text did not reset itself.
        changed = row.ansi != nullptr;
      }
      break;
    }
  }
  writeText(plain);
  if (changed) writeText(resetSequence);
}

}  // namespace

void qutils_cprint(bool colour, const char* text) {
  if (text == nullptr || text[0] == 0) return;
  if (!QUtils::platform::stdoutOpen()) {
    std::puts("qutils_cprint: Invalid handle!");
    std::fflush(stdout);
    return;
  }
  if (!colour)
    printPlain(text);
  else
    printColoured(text, QUtils::platform::stdoutIsTerminal());
}

void qutils_cprintf(bool colour, const char* format, ...) {
  if (format == nullptr || format[0] == 0) return;
  char small[2048];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n <= 0) return;
  // The return value is the full length without terminator, so 2047 characters fit the stack
  // buffer and 2048 need the heap.
  if (n < static_cast<int>(sizeof small)) {
    qutils_cprint(colour, small);
    return;
  }
  std::unique_ptr<char[]> big(new char[static_cast<size_t>(n) + 1]);
  // The first pass used up args, so the second has to start them again.
  va_start(args, format);
  std::vsnprintf(big.get(), static_cast<size_t>(n) + 1, format, args);
  va_end(args);
  qutils_cprint(colour, big.get());
}

namespace QUtils {

int getConsoleSize(int& columns, int& rows) {
  if (!platform::stdoutOpen() || !platform::stdoutIsTerminal()) return 0;
  return platform::stdoutSize(columns, rows) ? 1 : 0;
}

// Falls back to 80 columns when output is not a terminal or its size is unknown.
int getConsoleWidth() {
  int columns = 0, rows = 0;
  if (getConsoleSize(columns, rows) == 0 || columns <= 0) return 80;
  return columns;
}

}  // namespace QUtils
