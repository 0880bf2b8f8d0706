/*
 * Prints a percentage that overwrites itself on one console line. Set the description before
 * start, because done empties it.
 */
#include "viewer/myprogress.h"

#include <cstdio>
#include <cstring>

void MyProgress::setCurrent(int n) {
  current = n;
  if (total == 0) return;
  const float t = static_cast<float>(total);
  // Both terms are percentages: with total 200, moving from 10 to 20 advances 5 points, which
  // prints once step is 5 or less.
  const float advance = static_cast<float>(n) * 100.0f / t - static_cast<float>(lastPrinted) * 100.0f / t;
  if (advance >= step) {
    std::printf("\r%s...%.2f", title, static_cast<double>(n) * 100.0 / static_cast<double>(total));
    std::fflush(stdout);
    lastPrinted = n;
  }
}

void MyProgress::setDescription(const char* text) {
  if (!text) text = "";
  std::size_t n = std::strlen(text);
  // Longer text is cut to leave room for the terminator.
  if (n > kTitleBytes - 1) n = kTitleBytes - 1;
  std::memcpy(title, text, n);
  title[n] = '\0';
}

void MyProgress::start() {
  std::printf("%s...", title);
  std::fflush(stdout);
  current = 0;
  lastPrinted = 0;
}

void MyProgress::done() {
  std::printf("\r%s...done      \n", title);
  std::fflush(stdout);
  title[0] = '\0';
}
