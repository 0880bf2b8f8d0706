// A fresh folder for one test, removed with everything in it afterwards, and a guard that
// sets an environment variable for a test and restores it.
#pragma once

#include <string>

namespace QUtilsTest {

class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return root; }
  // root + "/" + name
  std::string operator/(const std::string& name) const { return root + "/" + name; }

  static void writeFile(const std::string& path, const std::string& bytes);
  static std::string readFile(const std::string& path);

 private:
  std::string root;
};

class EnvGuard {
 public:
  // value null unsets the variable for the guard's lifetime.
  EnvGuard(const char* name, const char* value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name;
  std::string saved;
  bool wasSet;
};

}  // namespace QUtilsTest
