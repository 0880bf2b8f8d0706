// Current and temporary folders, temporary files.
#include "qutils/folders.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "core/platform/fs.h"
#include "core/platform/system.h"
#include "qutils/randomgen.h"

namespace QUtils {

namespace {

const int maxTempAttempts = 280000;
const size_t tempFolderLimit = 1040;

// Cuts the text to size - 1 bytes and always terminates it; "/tmp/x" with size 5 gives "/tmp". A
// null destination or a size below 1 writes nothing.
void copyCut(char* destination, int size, const std::string& text) {
  if (destination == nullptr || size <= 0) return;
  size_t n = text.size() < static_cast<size_t>(size - 1) ? text.size() : static_cast<size_t>(size - 1);
  std::memcpy(destination, text.data(), n);
  destination[n] = 0;
}

std::string tempPathText() {
  std::string folder = platform::fsTempFolder();
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  return folder;
}

}  // namespace

void getTempPath(char* destination, int size) { copyCut(destination, size, tempPathText()); }

void getUserLogFolder(char* destination, int size) {
  const char* runtime = platform::envGet("XDG_RUNTIME_DIR");
  copyCut(destination, size, runtime != nullptr && runtime[0] != 0 ? std::string(runtime) : tempPathText());
}

// Worked out once, on the first call, so later changes to the environment have no effect and the
// returned pointer stays valid. The result ends in '/', and a path of 1040 bytes or more is
// replaced by "/tmp/".
const char* getTempFolder() {
  static const std::string folder = [] {
    std::string text = tempPathText();
    if (text.back() != '/') text += '/';
    if (text.size() >= tempFolderLimit) text = "/tmp/";
    return text;
  }();
  return folder.c_str();
}

const char* getPrivateTempFolder() {
  static const std::string folder = [] {
    std::string made;
    // A failure is remembered too: the empty text stays in the static, and each later call returns
    // null without trying again.
    if (platform::fsMakeUniqueFolder((std::string(getTempFolder()) + "qutils-").c_str(), made) != 0) return made;
    return made + "/";
  }();
  return folder.empty() ? nullptr : folder.c_str();
}

CharString getCurrentFolder() {
  std::string folder;
  if (!platform::fsCurrentFolder(folder)) return CharString();
  return CharString(folder.c_str());
}

int enterFileFolder(const char* fileName, char* destination, int size) {
  if (destination != nullptr && size > 0) destination[0] = 0;
  if (fileName == nullptr || fileName[0] == 0) return 0;
  std::string name(fileName);
  for (char& c : name)
    if (c == '\\') c = '/';
  size_t slash = name.rfind('/');
  // "x/y.txt" gives "x", "/y.txt" gives "/", and a bare "y.txt" gives the current folder.
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : name.substr(0, slash));
  std::string real;
  if (platform::fsRealPath(folder.c_str(), real) != 0) return 0;
  // This changes the working folder of the whole process, so relative paths used elsewhere resolve
  // differently afterwards.
  if (platform::fsChangeFolder(real.c_str()) != 0) return 0;
  if (real.back() != '/') real += '/';
  copyCut(destination, size, real);
  return 1;
}

// The prefix is used as given, so it must include the folder if one is wanted. The file exists
// when this returns true, and the caller has to remove it.
bool makeTempFile(CharString& name, const char* prefix, const char* suffix) {
  std::string head = prefix != nullptr ? prefix : "";
  std::string tail = suffix != nullptr ? suffix : "";
  uint64_t state = 0;
  seedRandom(state, static_cast<uint64_t>(std::time(nullptr)));
  for (int attempt = 0; attempt < maxTempAttempts; ++attempt) {
    std::string candidate = head;
    appendTempNameCharacters(candidate, nextRandom(state));
    candidate += tail;
    int err = platform::fsCreateExclusive(candidate.c_str());
    if (err == 0) {
      name = CharString(candidate.c_str());
      return true;
    }
    // Only a name already taken is worth another try; other errors, such as a missing folder,
    // would recur with each name.
    if (err != EEXIST) break;
  }
  name = CharString();
  return false;
}

}  // namespace QUtils
