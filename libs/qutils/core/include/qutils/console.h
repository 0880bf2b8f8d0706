// Console output with colours: colour escape sequences become terminal colours on a
// terminal and are stripped elsewhere.
#pragma once

// Prints the text to standard output; with the colour flag the table's colour sequences
// ("\033[0;31m" red, ... "\033[0m" reset) take effect on a terminal. No line end is added.
void qutils_cprint(bool colour, const char* text);

// Formats with printf rules and prints like qutils_cprint.
void qutils_cprintf(bool colour, const char* format, ...) __attribute__((format(printf, 2, 3)));

namespace QUtils {

// 1 and the terminal's width and height; 0 when standard output is not a terminal.
int getConsoleSize(int& columns, int& rows);

// The terminal's width; 80 when standard output is not a terminal.
int getConsoleWidth();

}  // namespace QUtils
