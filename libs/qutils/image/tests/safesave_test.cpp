// Saving over an existing image: a save that fails part-way leaves the old file as it was and
// nothing beside it; a save through a symbolic link replaces the file the link points to.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
