// Feeds bytes as a measured-distortion or lens profile file to the model's init. Any result code
// is fine; crashes, hangs and leaks are not.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "lensengine/distortionmodel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string input =
      (std::filesystem::temp_directory_path() / ("lensengine_lensprofile_" + std::to_string(getpid()) + ".txt"))
          .string();
  FILE* file = std::fopen(input.c_str(), "wb");
  if (!file) return 0;
  bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written) return 0;
  QUtils::MeasuredCameraDistortion model;
  model.init(input.c_str());
  std::remove(input.c_str());
  return 0;
}
