// Helpers of the codec tests: scratch folders, bytes of memory streams, and
// the public image tools the interoperability tests run when they are installed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qutils/memstream.h"

namespace codectest {

// A fresh folder under the temporary folder, removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device device;
    path_ = std::filesystem::temp_directory_path() / ("qutils_codec_" + std::to_string(device()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string streamBytes(PMemStream& stream) {
  std::string bytes(static_cast<size_t>(stream.getSize()), '\0');
  stream.seekSet(0);
  int got = 0;
  if (!bytes.empty()) stream.read(bytes.data(), static_cast<int>(bytes.size()), got);
  return bytes;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The first of the candidate programs that exists, or an empty text.
inline std::string findTool(std::initializer_list<const char*> candidates) {
  for (const char* candidate : candidates) {
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return {};
}

// ImageMagick's own converter (not a wrapper of it).
inline std::string imageMagick() { return findTool({"/usr/bin/convert-im6.q16", "/usr/bin/convert-im6"}); }
inline std::string oiiotool() { return findTool({"/usr/bin/oiiotool"}); }

// Runs a shell command with its output in outputPath; true for exit status 0.
inline bool run(const std::string& command, const std::string& outputPath) {
  std::string line = command + " >" + outputPath + " 2>&1";
  return std::system(line.c_str()) == 0;
}

}  // namespace codectest

namespace codectest {

// An 8-bit PAM (P7) picture: width x height x depth samples, rows from the top.
struct Pam {
  int width = 0, height = 0, depth = 0;
  std::vector<uint8_t> samples;
  int at(int x, int y, int channel) const {
    return samples[(static_cast<size_t>(y) * width + x) * depth + channel];
  }
};

inline bool readPam(const std::string& path, Pam& pam) {
  std::string data = readFile(path);
  size_t end = data.find("ENDHDR\n");
  if (data.rfind("P7\n", 0) != 0 || end == std::string::npos) return false;
  std::istringstream head(data.substr(3, end - 3));
  std::string key;
  int maxval = 0;
  while (head >> key) {
    if (key == "WIDTH") head >> pam.width;
    else if (key == "HEIGHT") head >> pam.height;
    else if (key == "DEPTH") head >> pam.depth;
    else if (key == "MAXVAL") head >> maxval;
    else head.ignore(1 << 20, '\n');
  }
  size_t count = static_cast<size_t>(pam.width) * pam.height * pam.depth;
  size_t start = end + 7;
  if (maxval != 255 || data.size() < start + count) return false;
  pam.samples.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                     data.begin() + static_cast<std::ptrdiff_t>(start + count));
  return true;
}

}  // namespace codectest
