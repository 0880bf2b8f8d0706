// The console cases run in a child copy of this program, under a pseudo terminal made by
// script(1) or through a pipe; the child prints one case and leaves before the tests start.
#include "qutils/console.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

// An escape character with 70 letters after it and no closing "m", which the console code is
// expected to reject as too long.
const std::string longSequence = "\x1b" + std::string(70, 'x');

// Runs in the child. A name that matches no case prints nothing, so the parent sees empty output.
void runCase(const std::string& name) {
  if (name == "colours") qutils_cprint(true, "\x1b[0;31mred\x1b[0m plain");
  if (name == "plain") qutils_cprint(false, "\x1b[0;31mred\x1b[0m plain");
  if (name == "cyan") qutils_cprint(true, "\x1b[1;34mX");
  if (name == "table") qutils_cprint(true, "\x1b[0;32mg\x1b[0;33my\x1b[0;34mc\x1b[0;35mm\x1b[0;36m?");
  if (name == "dropped") qutils_cprint(true, "a\x1b[4mb");
  if (name == "long") qutils_cprint(true, ("\x1b[0;32mgreen before" + longSequence + "after").c_str());
  if (name == "printf") qutils_cprintf(true, "%s=%d\x1b[0;35m%s", "n", 5, std::string(3000, 'z').c_str());
  if (name == "empty") {
    qutils_cprint(true, "");
    qutils_cprint(true, nullptr);
    qutils_cprintf(true, "%s", "");
  }
  if (name == "size") {
    int columns = 0, rows = 0;
    int ok = QUtils::getConsoleSize(columns, rows);
    std::printf("%d %d %d %d", ok, columns, rows, QUtils::getConsoleWidth());
  }
  if (name == "closed") {
    // The message goes to the C library's stream, here moved away from descriptor 1.
    int keep = ::dup(1);
    ::close(1);
    stdout = ::fdopen(keep, "w");
    qutils_cprint(false, "lost");
  }
}

// Initialised before main, so a child prints its case and exits without starting the tests. It has
// to stay below longSequence: objects of one source file are initialised in the order of their
// definitions, and runCase reads that string.
const int childCase = [] {
  if (const char* name = ::getenv("QUTILS_CONSOLE_CASE")) {
    runCase(name);
    // _exit does not flush the C streams, so buffered output would be lost without this.
    std::fflush(stdout);
    ::_exit(0);
  }
  return 0;
}();

// Collects the standard output of a shell command. When the command cannot be started the result
// is empty, which then fails the comparison in any case that expects text.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  ::pclose(p);
  return out;
}

std::string self() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::string throughPipe(const std::string& name) {
  // The assignment in front of the command sets the variable for that child alone; the quotes keep
  // a program path with spaces in one piece.
  return run("QUTILS_CONSOLE_CASE=" + name + " '" + self() + "'");
}

bool haveScript() { return ::system("command -v script >/dev/null 2>&1") == 0; }

std::string throughTerminal(const std::string& name) {
  // The size given to stty is what the "size" case must report, 123 columns and 45 rows. The inner
  // command uses single quotes only, because it is placed between double quotes below.
  std::string inner = "stty cols 123 rows 45 2>/dev/null; QUTILS_CONSOLE_CASE=" + name + " exec '" + self() + "'";
  return run("script -q -e -c \"" + inner + "\" /dev/null </dev/null");
}

}  // namespace

// The expected texts are the raw bytes sent to the terminal. Blue, 34, comes out as cyan, 36, and
// a colour still open at the end is closed with a reset. The line end in "long" reads "\r\n"
// because the pseudo terminal turns "\n" into that; the text after the overlong sequence is not
// printed.
TEST(Console, ColoursOnATerminal) {
  if (!haveScript()) GTEST_SKIP() << "script(1) is not installed";
  struct Case {
    const char *name, *out;
  } cases[] = {
      {"colours", "\x1b[0;31mred\x1b[0m plain"},
      {"plain", "red plain"},
      {"cyan", "\x1b[0;1;36mX\x1b[0m"},
      {"table", "\x1b[0;32mg\x1b[0;33my\x1b[0;36mc\x1b[0;35mm?\x1b[0m"},
      {"dropped", "ab"},
      {"long", "\x1b[0;32mgreen beforequtils_cprint: Incorrect ESC length!\r\n\x1b[0m"},
      {"empty", ""},
      {"size", "1 123 45 123"},
  };
  for (const Case& c : cases) EXPECT_EQ(throughTerminal(c.name), c.out) << c.name;
  // Formatted output of more than 3000 characters must arrive uncut, with the closing reset behind
  // it.
  std::string printed = throughTerminal("printf");
  EXPECT_EQ(printed, "n=5\x1b[0;35m" + std::string(3000, 'z') + "\x1b[0m");
}

// Through a pipe the sequences vanish even where the case asks for colours. The size query fails
// with zeros, while the width falls back to 80.
TEST(Console, PlainThroughAPipe) {
  struct Case {
    const char *name, *out;
  } cases[] = {
      {"colours", "red plain"},
      {"plain", "red plain"},
      {"cyan", "X"},
      {"dropped", "ab"},
      {"long", "green beforequtils_cprint: Incorrect ESC length!\n"},
      {"size", "0 0 0 80"},
      {"closed", "qutils_cprint: Invalid handle!\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(throughPipe(c.name), c.out) << c.name;
  EXPECT_EQ(throughPipe("printf"), "n=5" + std::string(3000, 'z'));
}
