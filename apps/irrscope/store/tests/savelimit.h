// Runs a save in a child process whose files cannot grow beyond a limit.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace QUtilsTest {

// The save's result in a child limited to `limit` bytes a file; 1000 when the child did not end
// normally.
template <class Save>
int resultUnderFileSizeLimit(Save save, rlim_t limit = 100000) {
  pid_t child = fork();
  if (child < 0) return 1000;
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit l{limit, limit};
    setrlimit(RLIMIT_FSIZE, &l);
    _exit(-save());
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 1000;
  return -WEXITSTATUS(status);
}

}  // namespace QUtilsTest
