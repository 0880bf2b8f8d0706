// Feeds bytes as a lens profile file to the reader; a profile that comes back non-empty is saved
// and read again. Any result code is fine; crashes and leaks are not.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "lensengine/profilefile.h"

namespace {

std::string scratchName(const char* suffix) {
  return (std::filesystem::temp_directory_path() / ("lensengine_qllens_" + std::to_string(getpid()) + suffix))
      .string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string input = scratchName(".qllens");
  static const std::string output = scratchName("_out.qllens");
  FILE* file = std::fopen(input.c_str(), "wb");
  if (!file) return 0;
  bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written) return 0;
  DistortionProfile profile;
  QUtils::loadDistortionProfile(input.c_str(), profile);
  if (profile.count > 0 && !QUtils::saveDistortionProfile(output.c_str(), profile).isError()) {
    DistortionProfile back;
    if (QUtils::loadDistortionProfile(output.c_str(), back).isError() || back.count != profile.count) __builtin_trap();
  }
  std::remove(input.c_str());
  std::remove(output.c_str());
  return 0;
}
