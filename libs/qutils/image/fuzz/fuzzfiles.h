// Scratch files and OpenEXR header checks shared by the file-based fuzz targets.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace Fuzz {

// A file name of this process in the temporary folder: qutils_<tag>_<pid><suffix>.
inline std::string scratchName(const char* tag, const char* suffix = "") {
  return (std::filesystem::temp_directory_path() /
          ("qutils_" + std::string(tag) + "_" + std::to_string(getpid()) + suffix))
      .string();
}

// Replaces the file's contents by the bytes; false when it cannot be written.
inline bool writeScratch(const std::string& name, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(name.c_str(), "wb");
  if (!file) return false;
  bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

// False when an attribute of an OpenEXR file's first header claims more bytes than the input
// holds: OpenEXR allocates the claimed size before reading it.
inline bool exrAttributeSizesFit(const uint8_t* data, size_t size) {
  size_t pos = 8;  // magic number and version
  for (int field = 0; pos < size; ++field) {
    const void* end = std::memchr(data + pos, 0, size - pos);
    if (!end || (field % 2 == 0 && end == data + pos)) return true;  // no more attributes
    pos = size_t(static_cast<const uint8_t*>(end) - data) + 1;
    if (field % 2 == 0) continue;  // the name; the type follows
    if (size - pos < 4) return true;
    int32_t length;
    std::memcpy(&length, data + pos, 4);
    pos += 4;
    if (length < 0) return true;
    if (size_t(length) > size - pos) return false;
    pos += size_t(length);
  }
  return true;
}

}  // namespace Fuzz
