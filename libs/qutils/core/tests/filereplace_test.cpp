#include "qutils/filereplace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "core/platform/pendingfiles.h"
#include "core/tests/support/scratchfolder.h"
#include "core/tests/support/unprivileged.h"

using QUtils::FileReplacement;
using QUtilsTest::ScratchFolder;
namespace fs = std::filesystem;

namespace {

std::set<std::string> entries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return unsigned(st.st_mode & 07777);
}

// Sets the umask for one test.
struct UmaskGuard {
  explicit UmaskGuard(mode_t mask) : saved(::umask(mask)) {}
  ~UmaskGuard() { ::umask(saved); }
  mode_t saved;
};

// Writes text through the replacement's stream and commits; the commit's result.
int replaceWith(const std::string& target, const std::string& text) {
  FileReplacement out;
  if (int e = out.begin(target.c_str())) return e;
  FILE* f = out.stream();
  if (!f) return -1;
  std::fputs(text.c_str(), f);
  return out.commit();
}

TEST(FileReplacement, NewFileBesideTheTargetReplacesItOnlyOnCommit) {
  ScratchFolder dir;
  UmaskGuard mask(022);
  const std::string target = dir / "image.png";
  ScratchFolder::writeFile(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0660), 0);  // the umask would take the group's write bit

  FileReplacement out;
  ASSERT_EQ(out.begin(target.c_str()), 0);
  std::string temp = out.tempPath();
  EXPECT_EQ(fs::path(temp).parent_path(), fs::path(dir.path())) << temp;
  EXPECT_NE(temp, target);
  ASSERT_NE(out.stream(), nullptr);
  std::fputs("new content", out.stream());
  EXPECT_EQ(ScratchFolder::readFile(target), "old") << "the target is untouched until the commit";
  ASSERT_EQ(out.commit(), 0);
  EXPECT_EQ(ScratchFolder::readFile(target), "new content");
  EXPECT_EQ(modeOf(target), 0660u);
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"image.png"});

  // A new target gets 0666 less the umask.
  const std::string fresh = dir / "fresh.tga";
  ASSERT_EQ(replaceWith(fresh, "x"), 0);
  EXPECT_EQ(modeOf(fresh), 0644u);

  // Through a descriptor, without a stream.
  FileReplacement raw;
  ASSERT_EQ(raw.begin(fresh.c_str()), 0);
  ASSERT_EQ(::write(raw.fd(), "fd", 2), 2);
  ASSERT_EQ(raw.commit(), 0);
  EXPECT_EQ(ScratchFolder::readFile(fresh), "fd");
}

TEST(FileReplacement, DiscardedOrAbandonedSavesLeaveTheTargetAndNoFileBehind) {
  ScratchFolder dir;
  const std::string target = dir / "keep.exr";
  ScratchFolder::writeFile(target, "old bytes");
  {
    FileReplacement out;
    ASSERT_EQ(out.begin(target.c_str()), 0);
    std::fputs("half", out.stream());
    out.discard();
    EXPECT_FALSE(out.isOpen());
    EXPECT_EQ(out.commit(), EBADF);
  }
  {
    FileReplacement abandoned;
    ASSERT_EQ(abandoned.begin(target.c_str()), 0);
    std::fputs("half", abandoned.stream());
  }
  {
    // Beginning again drops the first new file.
    FileReplacement twice;
    ASSERT_EQ(twice.begin(target.c_str()), 0);
    ASSERT_EQ(twice.begin(target.c_str()), 0);
  }
  EXPECT_EQ(ScratchFolder::readFile(target), "old bytes");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"keep.exr"});

  FileReplacement none;
  errno = 0;
  EXPECT_EQ(none.begin((dir / "missing/x.png").c_str()), ENOENT);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(none.begin(""), ENOENT);
  EXPECT_EQ(none.begin(nullptr), ENOENT);
  EXPECT_FALSE(none.isOpen());
}

TEST(FileReplacement, SymbolicLinksLeadToTheFileReplacedAndStay) {
  ScratchFolder dir;
  fs::create_directory(dir / "real");
  const std::string real = dir / "real/picture.jpg";
  ScratchFolder::writeFile(real, "old");
  const std::string link = dir / "link.jpg", chain = dir / "chain.jpg";
  fs::create_symlink("real/picture.jpg", link);
  fs::create_symlink("link.jpg", chain);

  ASSERT_EQ(replaceWith(chain, "through two links"), 0);
  EXPECT_TRUE(fs::is_symlink(chain));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ScratchFolder::readFile(real), "through two links");
  EXPECT_EQ((entries(dir / "real")), std::set<std::string>{"picture.jpg"});

  // A dangling link creates the file it points to.
  const std::string dangling = dir / "dangling.png";
  fs::create_symlink("real/new.png", dangling);
  ASSERT_EQ(replaceWith(dangling, "made"), 0);
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(ScratchFolder::readFile(dir / "real/new.png"), "made");

  // A link loop is refused.
  fs::create_symlink("loop2", dir / "loop1");
  fs::create_symlink("loop1", dir / "loop2");
  FileReplacement loop;
  EXPECT_EQ(loop.begin((dir / "loop1").c_str()), ELOOP);
}

TEST(FileReplacement, TargetsThisUserMayNotWriteAreRefused) {
  QUtilsTest::runUnprivileged([](const std::string& dir) {
    const std::string target = dir + "/locked.png";
    ScratchFolder::writeFile(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
    EXPECT_EQ(replaceWith(target, "new"), EACCES);
    EXPECT_EQ(ScratchFolder::readFile(target), "old");
    EXPECT_EQ(entries(dir), std::set<std::string>{"locked.png"});

    // A folder without write permission: no new file can be made beside the target.
    const std::string folder = dir + "/closed";
    fs::create_directory(folder);
    ScratchFolder::writeFile(folder + "/open.png", "old");
    ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
    EXPECT_EQ(replaceWith(folder + "/open.png", "new"), EACCES);
    EXPECT_EQ(ScratchFolder::readFile(folder + "/open.png"), "old");
    ::chmod(folder.c_str(), 0755);
  });
}

TEST(FileReplacement, DevicesAreWrittenInPlace) {
  FileReplacement out;
  ASSERT_EQ(out.begin("/dev/null"), 0);
  EXPECT_STREQ(out.tempPath(), "/dev/null");
  std::fputs("gone", out.stream());
  EXPECT_EQ(out.commit(), 0);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));

  FileReplacement full;
  ASSERT_EQ(full.begin("/dev/full"), 0);
  std::fputs("no room", full.stream());
  EXPECT_EQ(full.commit(), ENOSPC);
}

// A child that begins replacing target, writes half of it and waits to be ended; ignored is a
// signal it ignores from the start, as under nohup (0: none); setUp runs in the child before the
// save. Its pid, once the save is under way.
pid_t childMidSave(const std::string& target, int ignored, void (*setUp)() = nullptr) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    if (ignored) ::signal(ignored, SIG_IGN);
    if (setUp) setUp();
    FileReplacement out;
    if (out.begin(target.c_str()) != 0 || std::fputs("half of the new", out.stream()) < 0 ||
        std::fflush(out.stream()) != 0)
      ::_exit(3);
    if (::write(ready[1], "x", 1) != 1) ::_exit(4);
    for (;;) ::pause();
  }
  char c = 0;
  ::close(ready[1]);
  const bool started = child > 0 && ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  return started ? child : -1;
}

// How the child ended: the signal that ended it, or 0.
int endingSignal(pid_t child) {
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 0;
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// A save that SIGTERM, SIGINT or SIGHUP interrupts leaves neither its new file nor a changed
// target, and the signal still ends the process; a signal the program ignores stays ignored.
TEST(FileReplacement, InterruptedSavesLeaveNothingBehind) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    ScratchFolder dir;
    const std::string target = dir / "out.txt";
    ScratchFolder::writeFile(target, "old");
    const pid_t child = childMidSave(target, 0);
    ASSERT_GT(child, 0) << signal;
    EXPECT_EQ(entries(dir.path()).size(), 2u) << "the new file is being written";
    ASSERT_EQ(::kill(child, signal), 0);
    EXPECT_EQ(endingSignal(child), signal);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"out.txt"}) << signal;
    EXPECT_EQ(ScratchFolder::readFile(target), "old") << signal;

    ScratchFolder fresh;
    const pid_t first = childMidSave(fresh / "new.txt", 0);
    ASSERT_GT(first, 0);
    ::kill(first, signal);
    EXPECT_EQ(endingSignal(first), signal);
    EXPECT_TRUE(entries(fresh.path()).empty()) << signal;
  }
  // Ignored (as under nohup), SIGHUP does nothing; the SIGTERM after it ends the save.
  ScratchFolder dir;
  const pid_t child = childMidSave(dir / "out.txt", SIGHUP);
  ASSERT_GT(child, 0);
  ::kill(child, SIGHUP);
  ::kill(child, SIGTERM);
  EXPECT_EQ(endingSignal(child), SIGTERM);
  EXPECT_TRUE(entries(dir.path()).empty());
}

// A signal at any moment of a save, here of saves begun and discarded over and over on four
// threads, never finds a new file made but not yet noted for removal.
TEST(FileReplacement, SignalsAtAnyMomentOfBeginLeaveNothing) {
  ScratchFolder dir;
  const std::string target = dir / "out.txt";
  ScratchFolder::writeFile(target, "old");
  for (int round = 0; round < 16; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      std::atomic<int> started{0};
      auto saves = [&] {
        for (bool counted = false;;) {
          FileReplacement out;
          // Refused (EINTR) once the signal is being handled.
          if (out.begin(target.c_str()) != 0) continue;
          if (!counted) started.fetch_add(1), counted = true;
          out.discard();
        }
      };
      for (int t = 0; t < 4; ++t) std::thread(saves).detach();
      while (started.load() < 4) {
      }
      if (::write(ready[1], "x", 1) != 1) ::_exit(4);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // A little later each round, so that the signals fall on every step of begin and discard.
    for (volatile int spin = 0; spin < round * 400; spin = spin + 1) {
    }
    ::kill(child, SIGTERM);
    ASSERT_EQ(endingSignal(child), SIGTERM);
    ASSERT_EQ(entries(dir.path()), std::set<std::string>{"out.txt"}) << "round " << round;
  }
}

// A library's handler of the three signals, as a runtime's compiler installs one when it starts:
// it writes the signal's number to a pipe, puts back the action it found and raises the signal
// again.
int libraryPipe = -1;
struct sigaction beforeLibrary[NSIG];
void libraryHandler(int signal) {
  const char c = char(signal);
  if (::write(libraryPipe, &c, 1) != 1) ::_exit(5);
  ::sigaction(signal, &beforeLibrary[signal], nullptr);
  ::raise(signal);
}
void installLibraryHandler() {
  struct sigaction action {};
  action.sa_handler = libraryHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_NODEFER | SA_RESETHAND;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, &beforeLibrary[s]);
}

// With the handlers taken after a library installed its own, an interrupted save still leaves
// nothing, and the library's handler still runs before the signal ends the process.
TEST(FileReplacement, HandlersTakenInFrontOfALibrarysStillRunIt) {
  struct Case {
    const char* name;
    void (*setUp)();
  };
  const Case cases[] = {
      {"library, then taken",
       [] {
         installLibraryHandler();
         QUtils::platform::takePendingFileSignals();
       }},
      {"taken twice", [] {
         installLibraryHandler();
         QUtils::platform::takePendingFileSignals();
         QUtils::platform::takePendingFileSignals();
       }}};
  for (const Case& c : cases)
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(testing::Message() << c.name << ", signal " << signal);
      int heard[2];
      ASSERT_EQ(::pipe(heard), 0);
      libraryPipe = heard[1];
      ScratchFolder dir;
      const std::string target = dir / "out.txt";
      ScratchFolder::writeFile(target, "old");
      const pid_t child = childMidSave(target, 0, c.setUp);
      ::close(heard[1]);
      ASSERT_GT(child, 0);
      EXPECT_EQ(entries(dir.path()).size(), 2u);
      ASSERT_EQ(::kill(child, signal), 0);
      EXPECT_EQ(endingSignal(child), signal);
      EXPECT_EQ(entries(dir.path()), std::set<std::string>{"out.txt"});
      EXPECT_EQ(ScratchFolder::readFile(target), "old");
      char got[4] = {};
      EXPECT_EQ(::read(heard[0], got, sizeof got), 1);
      EXPECT_EQ(got[0], char(signal));
      ::close(heard[0]);
    }
  // A signal the process ignores stays ignored.
  ScratchFolder dir;
  const pid_t child = childMidSave(dir / "out.txt", SIGHUP, [] { QUtils::platform::takePendingFileSignals(); });
  ASSERT_GT(child, 0);
  ::kill(child, SIGHUP);
  ::kill(child, SIGTERM);
  EXPECT_EQ(endingSignal(child), SIGTERM);
  EXPECT_TRUE(entries(dir.path()).empty());
}

}  // namespace
