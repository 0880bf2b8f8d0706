#include "ocl/clcheck.h"

#include <cstdio>

int checkCLErrorAt(int code, const char *file, int line) {
  if (code != 0) {
    std::printf("error %i in file %s, line %i\n", code, file, line);
    std::fflush(stdout);
  }
  return code;
}
