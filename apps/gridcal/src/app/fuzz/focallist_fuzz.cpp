// Feeds bytes as a batch focal-length list file, matched against a few photo names.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/batch/missingexif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The process id in the name keeps fuzzers running side by side from overwriting each other's
  // file.
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("gridcal_focallist_" + std::to_string(getpid()) + ".txt")).string();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return 0;
  // Empty input skips the write but not the parse, so an empty list file is tried as well.
  bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  if (std::fclose(file) != 0 || !written) return 0;
  static const std::vector<std::string> names = {"/p/a.jpg", "/q/a.jpg", "b.JPG", ""};
  std::vector<FocalPair> pairs;
  std::string message;
  const bool ok = parseFocalLengthFile(path.c_str(), names, pairs, &message);
  // A successful parse must give one pair per name, here four, counting the empty name and the two
  // paths that both end in a.jpg.
  if (ok && pairs.size() != names.size()) __builtin_trap();
  for (const FocalPair& p : pairs)
    if (p.nameIndex < 0 || p.nameIndex >= int(names.size()) || !(p.focalLength > 0 && p.focalLength < 1000000)) __builtin_trap();
  return 0;
}
