// Test support: a scratch folder per test, and OpenEXR fixtures written with OpenEXR's
// own file classes.
#pragma once

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfPixelType.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace exrtest {

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchDir {
public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  std::string file(const std::string &name) const { return (path / name).string(); }

  std::filesystem::path path;
};

// One channel of a generated scan-line file; pixel (x, y) of the data window holds
// value(x, y) = base + x + 100 * y (0.5 steps for half, integers for UINT).
struct ChannelSpec {
  std::string name;
  Imf::PixelType type;
  float base;
};

float channelValue(const ChannelSpec &c, int x, int y);

// Writes a scan-line file with the given channels over the data window
// (x0, y0)..(x0 + width - 1, y0 + height - 1); the display window is the data window
// unless one is given.
void writeScanlineFile(const std::string &path, const std::vector<ChannelSpec> &channels, int width, int height,
                       int x0 = 0, int y0 = 0, Imf::Compression compression = Imf::ZIP_COMPRESSION,
                       const Imath::Box2i *display = nullptr);

// Writes a mip-mapped tiled RGBA half file; level 0 pixel (x, y) is (x / 8, y / 8, level / 4, 1),
// each level halving the size; the data window starts at (x0, y0).
void writeTiledMipFile(const std::string &path, int width, int height, int x0 = 0, int y0 = 0);

// The start of an OpenEXR file up to its chunk table, made byte by byte: magic, version and a
// header of half channels B, G, R over a width x height data window, in single-level tiles of
// tileSize squares when tileSize is above 0.
std::vector<char> exrHeaderBytes(int width, int height, Imf::Compression compression, int tileSize = 0);
// Appends `bytes` bytes of value, least significant first.
void appendLE(std::vector<char> &out, uint64_t value, int bytes);

// p - n elements as an address, for OpenEXR frame buffers whose origin lies outside the
// array (the library addresses pixels from there).
template <class T>
T *originAt(T *p, long long n) {
  return reinterpret_cast<T *>(reinterpret_cast<uintptr_t>(p) - static_cast<uintptr_t>(n * (long long)sizeof(T)));
}

// The output of a command (stdout and stderr), and its exit status in `status`.
std::string runCommand(const std::string &command, int *status = nullptr);

// Whether a program is on the PATH.
bool haveProgram(const char *name);

std::vector<char> readBytes(const std::string &path);
void writeBytes(const std::string &path, const std::vector<char> &bytes);

}  // namespace exrtest
