/*
 * Runs the same piece of work once for each clone, in child processes, and compares the bytes they
 * produce with those of the default clone. One test body serves both sides: QUTILS_TEST_CLONE_OUT
 * in the environment marks a child, which writes its bytes to that file and returns. The parent
 * turns each clone name into a processor level, starts its own program again at that level with a
 * filter for the current test, and reads the file back. The default clone must come last in the
 * list, since its bytes are the reference.
 */
#include "core/tests/clones/clonetest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

#include "core/tests/clones/cpulevel.h"
#include "core/tests/support/scratchfolder.h"
#include "qutils/clones.h"

extern char** environ;

namespace QUtilsTest {

namespace {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(QUTILS_NO_CLONES)
constexpr bool kClones = true;
#else
constexpr bool kClones = false;
#endif

// The level at which the resolvers pick a clone ("" for all the processor offers), and the feature
// the processor needs for it (null: none). The last clone listed is the default one.
bool levelOf(const char* clone, bool last, const char*& level, const char*& feature) {
  // The position decides here, not the name: the last clone gets the "default" level whatever it
  // is called, such as "sse2" for the Exif scan.
  if (last) {
    level = "default", feature = nullptr;
    return true;
  }
  if (std::strcmp(clone, "avx2") == 0) {
    level = "avx2", feature = "avx2";
    return true;
  }
  // The six-character prefix covers both "avx512f" and "avx512bw"; the full name is then the
  // feature to ask the processor for.
  if (std::strncmp(clone, "avx512", 6) == 0) {
    level = "", feature = clone;
    return true;
  }
  // A name that no level selects is refused, and the caller reports it as a failure instead of
  // passing over it.
  return false;
}

// In a child: the features its level takes away are gone, as the resolvers saw them.
void expectCutDown() {
  const std::string level = cpuLevel();
  if (level.empty()) return;
  EXPECT_FALSE(__builtin_cpu_supports("avx512f") || __builtin_cpu_supports("avx512bw"))
      << "level " << level << ": AVX-512 still offered";
  // At "avx2" the feature must still be there, at "default" it must be gone, so one comparison
  // checks both directions.
  EXPECT_EQ(bool(__builtin_cpu_supports("avx2")), level == "avx2") << "level " << level;
}

// Runs this test alone in a child of the test program at the level; the child's output in log.
int runChild(const std::string& level, const std::string& out, const std::string& log) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  std::vector<std::string> env;
  // Settings of this test harness are not inherited, so a child sees just the level and output
  // file given below. Without GTEST_OUTPUT it does not write to the parent's report file.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "QUTILS_TEST_", 12) != 0 && std::strncmp(*e, "GTEST_OUTPUT=", 13) != 0) env.push_back(*e);
  env.push_back("QUTILS_TEST_CLONE_OUT=" + out);
  if (!level.empty()) env.push_back("QUTILS_TEST_CPU=" + level);
  std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
  std::vector<char*> envp;
  // The pointers are taken once env is complete; a later push_back could move the strings and
  // leave them dangling.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order they were added, so descriptor 1 already is the log when it is
  // duplicated onto 2, and both streams end up in one file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal gives 128 plus its number, as in a shell: an illegal instruction,
  // signal 4, gives 132.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

void expectClonesGiveTheDefaultBytes(const char* function, std::initializer_list<const char*> clones,
                                     const std::function<std::string()>& produce) {
  // This test comes first because the child runs the same test body; past this point it would
  // start children of its own.
  if (const char* out = std::getenv("QUTILS_TEST_CLONE_OUT")) {
    expectCutDown();
    ScratchFolder::writeFile(out, produce());
    return;
  }
  if (!kClones) {
    // The work still runs once, so any checks inside it count in builds without clones too.
    produce();
    std::cout << "[ CLONES   ] " << function << ": built without run-time picked clones\n";
    return;
  }
  // With a single clone there would be nothing to compare the default with.
  ASSERT_GT(clones.size(), 1u);
  ScratchFolder dir;
  struct Run {
    std::string clone, bytes;
  };
  std::vector<Run> runs;
  std::size_t index = 0;
  for (const char* clone : clones) {
    const bool last = ++index == clones.size();
    const char *level = nullptr, *feature = nullptr;
    if (!levelOf(clone, last, level, feature)) {
      ADD_FAILURE() << function << ": no processor level picks the clone " << clone;
      continue;
    }
    if (feature && !processorHas(feature)) {
      std::cout << "[ CLONES   ] " << function << " " << clone << ": not run, the processor lacks " << feature << "\n";
      ::testing::Test::RecordProperty(std::string("clone_not_run_") + clone,
                                      std::string(function) + " " + clone + ": the processor lacks " + feature);
      continue;
    }
    const std::string out = dir / clone, log = dir / (std::string(clone) + ".log");
    const int status = runChild(level, out, log);
    // The exit status alone is not enough: a child whose test was skipped ends with 0 but has
    // written no file.
    if (status != 0 || !std::filesystem::exists(out)) {
      ADD_FAILURE() << function << " " << clone << ": the child at level '" << level << "' ended with " << status
                    << "\n" << ScratchFolder::readFile(log);
      continue;
    }
    runs.push_back({clone, ScratchFolder::readFile(out)});
  }
  // Failed or skipped clones are absent from runs, so the last entry is the default clone only if
  // its own child succeeded. If just "avx2" gave a result, the names differ and there is no
  // reference.
  if (runs.empty() || runs.back().clone != *(clones.end() - 1)) {
    ADD_FAILURE() << function << ": the default clone gave no result";
    return;
  }
  const std::string& reference = runs.back().bytes;
  EXPECT_FALSE(reference.empty()) << function << ": the work gave no bytes";
  std::string names;
  for (const Run& run : runs) {
    names += " " + run.clone;
    if (run.bytes == reference) continue;
    // Only the common length is compared. "abc" against "abd" stops at 2; when one result is a
    // prefix of the other, the position is the shorter length.
    const std::size_t n = std::min(run.bytes.size(), reference.size());
    std::size_t at = 0;
    while (at < n && run.bytes[at] == reference[at]) ++at;
    ADD_FAILURE() << function << " " << run.clone << ": " << run.bytes.size() << " bytes, the default clone "
                  << reference.size() << "; the first difference at byte " << at;
  }
  std::cout << "[ CLONES   ] " << function << ":" << names << " compared on " << reference.size() << " bytes\n";
}

}  // namespace QUtilsTest
