// Saving over an existing image: a save that fails part-way leaves the old file as it was and
// nothing beside it; a save through a symbolic link replaces the file the link points to.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "imagetestsupport.h"
#include "qutils/image/loaders.h"
#include "qutils/image/savers.h"

using namespace imagetest;
namespace fs = std::filesystem;

namespace {

constexpr int kSide = 256;

std::vector<uint32_t> noise() { return packedPattern(kSide, kSide, 7); }

IMGINFO sizeRecord() {
  IMGINFO info{};
  info.width = kSide;
  info.height = kSide;
  info.bits = 32;
  info.bytesPerPixel = 4;
  return info;
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// The status code of a save run in a child process that may write at most limit bytes per
// file, with SIGXFSZ ignored so that the writes fail instead; -1 when the child did not exit.
int codeOfLimitedSave(const std::string& name, rlim_t limit) {
  std::vector<uint32_t> pixels = noise();
  IMGINFO info = sizeRecord();
  pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit small{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &small);
    _exit(SaveByteImageFile(name.c_str(), &info, pixels.data()).getErrorCode());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

const char* const kKinds[] = {"old.png", "old.tif", "old.exr"};  // a C-stream codec, libtiff, OpenEXR

// The chain text of a save run in a child process after prepare() (false: the child cannot set
// up what the case needs, and the text is "skip").
template <class Prepare>
std::string textOfChildSave(const std::string& name, Prepare prepare) {
  std::vector<uint32_t> pixels = noise();
  IMGINFO info = sizeRecord();
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    std::string out = prepare() ? text(SaveByteImageFile(name.c_str(), &info, pixels.data())) : "skip";
    ssize_t written = ::write(pipeEnds[1], out.data(), out.size());
    _exit(written == ssize_t(out.size()) ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
  ::close(pipeEnds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "child failed";
  return out;
}

// In a mount namespace of its own (a user namespace too when not root), a small tmpfs over
// folder holding `old` as the file name; read-only when asked.
bool mountScratch(const std::string& folder, const std::string& name, bool readOnly) {
  if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (::mount("none", folder.c_str(), "tmpfs", 0, "size=8k") != 0) return false;
  writeFile(name, std::vector<uint8_t>(100, 1));
  return !readOnly || ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

std::string errnoText(int e) { return "(" + std::to_string(e) + ") " + std::strerror(e); }

TEST(SafeSave, SaveFailingPartWayLeavesTheOldFileAndNoTemporaryFile) {
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    TempDir dir;
    const std::string name = dir.file(kind);
    std::vector<uint8_t> old(3000, 0);
    for (size_t i = 0; i < old.size(); ++i) old[i] = uint8_t(i * 7);
    writeFile(name, old);
    EXPECT_EQ(codeOfLimitedSave(name, 8192), 7);
    EXPECT_EQ(readFile(name), old);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{kind});
  }
}

TEST(SafeSave, SaveThroughASymbolicLinkReplacesTheLinkedFile) {
  std::vector<uint32_t> pixels = noise();
  IMGINFO info = sizeRecord();
  for (const char* kind : kKinds) {
    SCOPED_TRACE(kind);
    TempDir dir;
    fs::create_directory(dir.path() / "store");
    const fs::path real = dir.path() / "store" / kind, link = dir.path() / kind;
    writeFile(real.string(), {1, 2, 3});
    fs::create_symlink(fs::path("store") / kind, link);
    ASSERT_EQ(code(SaveByteImageFile(link.string().c_str(), &info, pixels.data())), 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_GT(fs::file_size(real), 3u);
    EXPECT_EQ(entries(dir.path() / "store"), std::set<std::string>{kind});
    RecordingBuffer loaded;
    ASSERT_EQ(code(LoadImageFileSimple(link.string().c_str(), &loaded, nullptr)), 0);
    EXPECT_EQ(loaded.width, kSide);
  }
}

// A failed save names the system's own reason: the file size limit, a full file system, a
// read-only one (not a permission problem).
TEST(SafeSave, FailuresCarryTheSystemsReason) {
  for (const char* kind : {"old.png", "old.jpg"}) {
    SCOPED_TRACE(kind);
    TempDir dir;
    const std::string name = dir.file(kind);
    EXPECT_EQ(textOfChildSave(name,
                              [] {
                                ::signal(SIGXFSZ, SIG_IGN);
                                rlimit small{8192, 8192};
                                return ::setrlimit(RLIMIT_FSIZE, &small) == 0;
                              }),
              std::string("[Save") + (kind[4] == 'p' ? "PNG" : "JPG") + "File] " + errnoText(EFBIG));
    const std::string full = textOfChildSave(name, [&] { return mountScratch(dir.path().string(), name, false); });
    if (full == "skip") GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(full, std::string("[Save") + (kind[4] == 'p' ? "PNG" : "JPG") + "File] " + errnoText(ENOSPC));
    EXPECT_EQ(textOfChildSave(name, [&] { return mountScratch(dir.path().string(), name, true); }),
              std::string("[Save") + (kind[4] == 'p' ? "PNG" : "JPG") + "File] Failed to open file: " +
                  std::to_string(EROFS) + " (" + std::to_string(EROFS) + ")");
  }
}

}  // namespace
