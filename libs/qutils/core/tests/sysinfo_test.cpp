// ctest-labels: threads
#include "qutils/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/support/scratchfolder.h"

using namespace QUtils;
using QUtilsTest::EnvGuard;
namespace fs = std::filesystem;

namespace {

// Reads name, value and unit triples and returns 0 if the key is not found. A line without a unit
// upsets the triples, so the key must come before the first such line; MemTotal is at the top.
uint64_t meminfoKiB(const char* key) {
  std::ifstream in("/proc/meminfo");
  std::string name;
  uint64_t value = 0;
  std::string unit;
  while (in >> name >> value >> unit)
    if (name == std::string(key) + ":") return value;
  return 0;
}

// The first two fields of statm are the total and resident sizes in pages, hence the page size
// factor.
uint64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

std::string expand(const char* text) {
  CharString s(text);
  expandEnvVars(s);
  return s.ptr() != nullptr ? s.ptr() : "";
}

}  // namespace

TEST(SystemInfo, VersionCommandLineAndProcess) {
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  std::string expected = std::string(u.sysname) + " version " + u.release + ", " + u.machine;
  char text[osVersionTextSize];
  getOSVersionText(text);
  EXPECT_EQ(std::string(text), expected);
  EXPECT_EQ(std::string(osVersionText()), expected);
  EXPECT_EQ(osVersionText(), osVersionText());

  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string commandLine = getCommandLine();
  // Looks for the file name alone, as the program may have been started by a relative path.
  EXPECT_NE(commandLine.find(fs::path(exe).filename().string()), std::string::npos) << commandLine;
  EXPECT_EQ(commandLine.find('\0'), std::string::npos);
  EXPECT_EQ(getProcessId(), static_cast<int>(::getpid()));
}

TEST(SystemInfo, ExecutableAndModulePaths) {
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  char path[4096];
  // Process id 0 stands for the calling process.
  EXPECT_EQ(getProcessExePath(path, sizeof path, 0), 1);
  EXPECT_EQ(std::string(path), exe);
  EXPECT_EQ(getProcessExePath(path, sizeof path, static_cast<int>(::getpid())), 1);
  EXPECT_EQ(std::string(path), exe);
  EXPECT_EQ(getProcessExePath(path, sizeof path, 0x7FFFFFF0), 0);  // no such process
  EXPECT_STREQ(path, "");
  // Six bytes hold five characters and the terminator. A cut path still counts as success here.
  char small[6];
  EXPECT_EQ(getProcessExePath(small, sizeof small, 0), 1);
  EXPECT_EQ(std::string(small), exe.substr(0, 5));

  EXPECT_EQ(getExeFolder(path, sizeof path), 1);
  // The folder keeps its trailing slash.
  EXPECT_EQ(std::string(path), exe.substr(0, exe.rfind('/') + 1));

  // Success is 0 for this call, unlike the 1 of the two calls above. A null address asks for the
  // module containing the library.
  EXPECT_EQ(getModulePath(path, sizeof path, nullptr), 0);
  EXPECT_EQ(std::string(path), exe);  // the library is linked into the program
  // Static storage gives the variable an address inside the program's image; a stack address
  // belongs to no module.
  static int local;
  EXPECT_EQ(getModulePath(path, sizeof path, &local), 0);
  EXPECT_EQ(std::string(path), exe);
  EXPECT_EQ(getModulePath(nullptr, 10, nullptr), -1);
  EXPECT_EQ(getModulePath(path, 0, nullptr), -1);
  EXPECT_NE(getModulePath(path, sizeof path, reinterpret_cast<const void*>(16)), 0);
}

TEST(SystemInfo, ComputerName) {
  // gethostname may leave a cut name unterminated, so the last byte of the zeroed array is kept
  // out of its reach.
  char host[256] = "";
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::string lower = host;
  // tolower is undefined for negative values, which a plain char can have, hence the cast.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  char name[256];
  unsigned size = sizeof name;
  EXPECT_EQ(getComputerName(name, size), 0);
  EXPECT_EQ(std::string(name), lower);
  // On success the size includes the terminator: a name of 5 characters gives 6. Passing 5 fails
  // and sets the size to 0.
  EXPECT_EQ(size, lower.size() + 1);

  size = static_cast<unsigned>(lower.size());  // no room for the terminator
  EXPECT_EQ(getComputerName(name, size), -1);
  EXPECT_EQ(size, 0u);
}

TEST(SystemInfo, Memory) {
  uint64_t totalMiB = (meminfoKiB("MemTotal") * 1024) >> 20;
  // Whole MiB are rounded up to a multiple of 16: 7900 becomes 7915 / 16 = 494, times 16 = 7904.
  EXPECT_EQ(getPhysicalMemoryMB(), static_cast<int>((totalMiB + 15) / 16 * 16));
  EXPECT_EQ(getPhysicalMemoryMB() % 16, 0);

  int virt = getVirtualMemoryMB();
  EXPECT_GT(virt, 0);
  EXPECT_EQ(virt % 4, 0);
  int available = getAvailableMemoryMB();
  EXPECT_GT(available, 0);
  EXPECT_EQ(available % 16, 0);
  EXPECT_LE(available, getPhysicalMemoryMB());

  // Touch 64 MiB so the resident size moves well past rounding.
  std::vector<char> block(64 << 20, 1);
  int64_t ws = getWorkingSetMB();
  int64_t expected = static_cast<int64_t>(residentBytes() >> 20);
  EXPECT_GE(ws, 64);
  // The two readings are taken at different moments, so a few MiB of drift are allowed.
  EXPECT_NEAR(static_cast<double>(ws), static_cast<double>(expected), 8.0);
  EXPECT_EQ(block[12345], 1);

  char text[64];
  EXPECT_EQ(getWorkingSetText(text, sizeof text), 1);
  EXPECT_EQ(std::string(text).rfind("Working set: ", 0), 0u);
  EXPECT_EQ(std::string(text).substr(std::string(text).size() - 3), " MB");
  // Five bytes get "Work" and a terminator, but a cut text is reported as 0, in contrast to the
  // executable path.
  EXPECT_EQ(getWorkingSetText(text, 5), 0);
  EXPECT_STREQ(text, "Work");
  EXPECT_EQ(getWorkingSetText(text, 0), 0);
  EXPECT_EQ(getWorkingSetText(text, -3), 0);
  EXPECT_EQ(getWorkingSetText(nullptr, 10), 0);
}

TEST(SystemInfo, BeginThread) {
  // The thread function is passed as a plain function pointer, so the lambda cannot capture and
  // reaches these through static storage. They also stay valid if the thread outlasts the test.
  static std::atomic<int> ran{0};
  static std::atomic<unsigned> seenArgument{0};
  unsigned tid = 0;
  static unsigned value = 42;
  uintptr_t handle = beginThread(
      nullptr, 256 * 1024,
      [](void* arg) -> unsigned {
        // The argument is stored before ran is set, so whoever sees ran as 1 also sees the
        // argument.
        seenArgument = *static_cast<unsigned*>(arg);
        ran = 1;
        return 0;
      },
      &value, 0, &tid);
  EXPECT_NE(handle, 0u);
  EXPECT_NE(tid, 0u);
  // On Linux the main thread's id equals the process id, so a different value shows that a new
  // thread was reported.
  EXPECT_NE(tid, static_cast<unsigned>(::getpid()));
  // The thread is not joined; polling waits at most 500 * 10 ms = 5 seconds.
  for (int i = 0; i < 500 && ran.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(seenArgument.load(), 42u);
  EXPECT_EQ(beginThread(nullptr, 0, nullptr, nullptr, 0, nullptr), 0u);
}

TEST(Environment, SetEnv) {
  // Starts with the variable unset and restores its earlier state at the end, whatever setEnv does
  // between.
  EnvGuard guard("QUTILS_TEST_VAR", nullptr);
  EXPECT_EQ(setEnv("QUTILS_TEST_VAR", "v1"), 0);
  EXPECT_STREQ(::getenv("QUTILS_TEST_VAR"), "v1");
  EXPECT_EQ(setEnv("QUTILS_TEST_VAR", "v2"), 0);
  EXPECT_STREQ(::getenv("QUTILS_TEST_VAR"), "v2");
  EXPECT_EQ(setEnv("QUTILS_TEST_VAR", nullptr), 0);
  EXPECT_EQ(::getenv("QUTILS_TEST_VAR"), nullptr);
  EXPECT_EQ(setEnv("QUTILS_TEST_VAR", "v3"), 0);
  // An empty value removes the variable just as null does.
  EXPECT_EQ(setEnv("QUTILS_TEST_VAR", ""), 0);
  EXPECT_EQ(::getenv("QUTILS_TEST_VAR"), nullptr);
  EXPECT_EQ(setEnv(nullptr, "x"), -1);
  EXPECT_EQ(setEnv("", "x"), -1);
  // A name containing '=' is refused, since the environment stores entries as name=value.
  EXPECT_EQ(setEnv("A=B", "x"), -1);
  EXPECT_EQ(syncEnvironment(), 1);
}

TEST(Environment, ExpandEnvVars) {
  EnvGuard a("QT_A", "x");
  // The name is completed by another expansion: "${QT_B_${QT_A}}" first becomes "${QT_B_x}" and
  // then "inner", so innermost references go first.
  EnvGuard bx("QT_B_x", "inner");
  EnvGuard v("QT_V", "val");
  EnvGuard unset("QT_UNSET", nullptr);
  EnvGuard self("QT_SELF", "${QT_SELF}");
  EnvGuard other("QT_PING", "${QT_PONG}");
  EnvGuard pong("QT_PONG", "${QT_PING}");
  // References need both braces: "$QT_V" and an unclosed "${QT_V" stay as they are, and an unset
  // variable becomes empty. A '}' ahead of the first "${" leaves the text unchanged.
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"plain text", "plain text"},
      {"${QT_UNSET}", ""},
      {"a}${QT_V}", "a}${QT_V}"},
      {"${QT_B_${QT_A}}", "inner"},
      {"<${QT_V}|${QT_V}>", "<val|val>"},
      {"$QT_V {QT_V}", "$QT_V {QT_V}"},
      {"${QT_V", "${QT_V"},
      {"${QT_SELF}", "${QT_SELF}"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand(c.in), c.out) << c.in;
  std::string loop = expand("${QT_PING}");  // stops after a bounded number of passes
  // Each pass swaps one name for the other, so the result depends on whether the number of passes
  // is even.
  EXPECT_TRUE(loop == "${QT_PING}" || loop == "${QT_PONG}") << loop;

  CharString empty;
  expandEnvVars(empty);
  EXPECT_EQ(empty.ptr(), nullptr);

  // A value that doubles on every pass stops before the text passes 1 MiB.
  EnvGuard grow("QT_GROW", "${QT_GROW}${QT_GROW}");
  // The 10 characters double on each pass: 16 passes would give 655360, and a 17th 1310720, above
  // the limit of 1048576.
  std::string big = expand("${QT_GROW}");
  EXPECT_LE(big.size(), 1u << 20);
  EXPECT_EQ(big.rfind("${QT_GROW}", 0), 0u);
  EnvGuard wide("QT_WIDE", std::string(600000, 'w').c_str());
  // Two values of 600000 make 1200000 characters, over the limit, so the text stays unexpanded
  // instead of being cut or half replaced.
  std::string capped = expand("${QT_WIDE}${QT_WIDE}");
  EXPECT_EQ(capped, "${QT_WIDE}${QT_WIDE}");
}
