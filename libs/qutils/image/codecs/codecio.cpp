#include "codecio.h"

namespace QUtils::codecio {

int64_t remainingBytes(FILE *file) {
  off_t here = ftello(file);
  if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return -1;
  off_t end = ftello(file);
  if (fseeko(file, here, SEEK_SET) != 0 || end < 0) return -1;
  return end > here ? int64_t(end - here) : 0;
}

}  // namespace QUtils::codecio
