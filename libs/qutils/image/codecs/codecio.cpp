/*
 * Measures and inspects an open file around its current position, putting the position back before
 * a successful answer.
 */
#include "codecio.h"

namespace QUtils::codecio {

int64_t remainingBytes(FILE *file) {
  off_t here = ftello(file);
  if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return -1;
  off_t end = ftello(file);
  // The seek back comes first in the test, so the position is restored even when the end could not
  // be determined.
  if (fseeko(file, here, SEEK_SET) != 0 || end < 0) return -1;
  return end > here ? int64_t(end - here) : 0;
}

bool bytesBeforeArePadding(FILE *file, int64_t heldAhead, int64_t count) {
  const off_t here = ftello(file);
  if (here < 0 || heldAhead < 0 || count <= 0 || int64_t(here) - heldAhead < count) return false;
  if (fseeko(file, off_t(int64_t(here) - heldAhead - count), SEEK_SET) != 0) return false;
  unsigned char chunk[4096];
  int fill = -1;
  bool padding = true;
  for (int64_t left = count; left > 0 && padding;) {
    const size_t n = size_t(left < int64_t(sizeof chunk) ? left : int64_t(sizeof chunk));
    if (fread(chunk, 1, n, file) != n) {
      padding = false;
      break;
    }
    // The first byte sets the value that the rest must repeat, across chunks too, so a mix of 0x00
    // and 0xFF fails.
    if (fill < 0) fill = chunk[0];
    for (size_t i = 0; i < n && padding; ++i) padding = chunk[i] == fill && (fill == 0x00 || fill == 0xFF);
    left -= int64_t(n);
  }
  // The library's source reads on from where it stood.
  return fseeko(file, here, SEEK_SET) == 0 && padding;
}

}  // namespace QUtils::codecio
