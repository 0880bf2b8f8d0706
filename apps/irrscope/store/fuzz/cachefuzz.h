// Scratch files for the cache file fuzz targets, and the version choice their first byte makes.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace CacheFuzz {

// A file name of this process in the temporary folder: irrstore_<tag>_<pid>.
inline std::string scratchName(const char* tag) {
  return (std::filesystem::temp_directory_path() /
          ("irrstore_" + std::string(tag) + "_" + std::to_string(getpid())))
      .string();
}

inline bool writeScratch(const std::string& name, const std::string& bytes) {
  FILE* file = std::fopen(name.c_str(), "wb");
  if (!file) return false;
  const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

// The file a fuzz input stands for: its first byte picks one of the versions, whose word then
// starts the file before the remaining bytes, or (any value from n on) keeps the input's own
// version word.
inline std::string chooseVersion(const uint8_t* data, size_t size, const uint32_t* versions, size_t n) {
  if (size == 0) return {};
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t pick = data[0] % (n + 1);
  if (pick == n) return rest;
  const uint32_t v = versions[pick];
  return std::string(reinterpret_cast<const char*>(&v), 4) + rest;
}

}  // namespace CacheFuzz
