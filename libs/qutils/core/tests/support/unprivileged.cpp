/*
 * Forks, runs the given check in the child as a user without root rights, and turns the child's
 * exit status into this test's result. The parent creates the folder and hands it to that user
 * before forking, while it still has the rights. Exit code 77 becomes a skip, and another nonzero
 * code or a signal becomes a failure.
 */
#include "core/tests/support/unprivileged.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "core/tests/support/scratchfolder.h"

namespace QUtilsTest {

void runUnprivileged(const std::function<void(const std::string& folder)>& body) {
  ScratchFolder scratch;
  const std::string folder = scratch / "user";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const bool root = ::geteuid() == 0;
  uid_t uid = 0;
  gid_t gid = 0;
  if (root) {
    struct passwd pw{}, *found = nullptr;
    char buffer[1024];
    if (::getpwnam_r("nobody", &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr)
      GTEST_SKIP() << "cannot give up root: no user nobody";
    uid = pw.pw_uid;
    gid = pw.pw_gid;
    // The child passes through the scratch folder into its own.
    ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(scratch.path().c_str(), 0711), 0);
  }
  // Output still buffered at the fork would be printed by both processes.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (root) {
      // Groups go before the user, because after setuid the process may no longer change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::geteuid() == 0) ::_exit(77);
      // Still readable through /proc, which the sanitizers' reports need.
      ::prctl(PR_SET_DUMPABLE, 1);
    }
    if (::access(folder.c_str(), R_OK | W_OK | X_OK) != 0) {
      std::fprintf(stderr, "%s: out of reach of user %d (a folder above it is closed)\n", folder.c_str(), int(::geteuid()));
      ::_exit(3);
    }
    body(folder);
    // _exit does not flush stdio, hence the flush. It also skips destructors, leaving the scratch
    // folder for the parent to remove.
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot give up root";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the check as " << (root ? "nobody" : "this user") << " failed (its failures are above), status " << status;
}

}  // namespace QUtilsTest
