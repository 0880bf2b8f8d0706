#include "enginetestsupport.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

namespace enginetest {

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  path_ = std::filesystem::temp_directory_path() /
          ("lensengine_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string message(const QUtils::ErrorChain& chain) {
  return chain.getRecord() ? chain.getRecord()->message : "";
}

DistortionParams makeParams(double k0, double k1, double k2, double squeeze, double lambdaX, double lambdaY) {
  DistortionParams p;
  p.k0 = k0;
  p.k1 = k1;
  p.k2 = k2;
  p.squeeze = squeeze;
  p.lambda_x = lambdaX;
  p.lambda_y = lambdaY;
  return p;
}

}  // namespace enginetest
