/*
 * Gives a test a private temporary folder and a temporary environment value, both undone by
 * destructors, so the clean-up also happens when a test returns early. The static file helpers
 * take full paths and report a failed write as a test failure.
 */
#include "core/tests/support/scratchfolder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace QUtilsTest {

ScratchFolder::ScratchFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qutils_test_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a scratch folder";
  root = pattern;
}

ScratchFolder::~ScratchFolder() {
  // Error codes replace exceptions, which must not leave a destructor. Symbolic links are skipped
  // because changing permissions would follow them to a target outside.
  std::error_code ec;
  // Folders a test made read-only must become writable again to be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(root, ec);
}

void ScratchFolder::writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

// A file that cannot be opened yields an empty string.
std::string ScratchFolder::readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

EnvGuard::EnvGuard(const char* name, const char* value) : name(name), wasSet(false) {
  // The old value is copied because setenv may invalidate the pointer from getenv.
  if (const char* old = ::getenv(name)) {
    saved = old;
    wasSet = true;
  }
  if (value != nullptr)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

EnvGuard::~EnvGuard() {
  if (wasSet)
    ::setenv(name.c_str(), saved.c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

}  // namespace QUtilsTest
