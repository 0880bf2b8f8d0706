// Standard-output terminal calls on POSIX.
#include "core/platform/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace QUtils::platform {

// F_GETFD changes nothing and fails on a closed descriptor.
bool stdoutOpen() { return ::fcntl(STDOUT_FILENO, F_GETFD) != -1; }

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

void stdoutWrite(const char* data, size_t length) {
  // Text still buffered in stdout must come out before the bytes written directly below.
  std::fflush(stdout);
  while (length > 0) {
    ssize_t n = ::write(STDOUT_FILENO, data, length);
    if (n < 0 && errno == EINTR) continue;
    // Other errors drop the rest without a report; a short write continues from where it stopped.
    if (n <= 0) return;
    data += n;
    length -= static_cast<size_t>(n);
  }
}

bool stdoutSize(int& columns, int& rows) {
  struct winsize size;
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return false;
  columns = size.ws_col;
  rows = size.ws_row;
  return true;
}

}  // namespace QUtils::platform
