/*
 * Runs the tool through a shell pipe, collects its stdout until end of file and judges success by
 * the exit status.
 */
#include "clinfo_support.h"

#include <cstdio>

bool clinfoRawOutput(std::string &output) {
  output.clear();
  FILE *pipe = popen("clinfo --raw 2>/dev/null", "r");
  if (!pipe) return false;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
    output.append(chunk, n);
  return pclose(pipe) == 0;
}
