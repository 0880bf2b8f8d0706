// Test support for the OpenEXR tests.
#include "exrtestfiles.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfTiledRgbaFile.h>

#include <Imath/half.h>

#include <array>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

namespace exrtest {

// The generator is static and seeded once from the process id, so further objects in one process
// draw further names instead of repeating the first.
ScratchDir::ScratchDir() {
  static std::mt19937_64 random(static_cast<uint64_t>(getpid()) * 7919u);
  for (;;) {
    path = std::filesystem::temp_directory_path() / ("qutils_exr_" + std::to_string(random()));
    // False means the folder already exists, so another name is drawn and no folder is shared;
    // other failures throw and end the loop.
    if (std::filesystem::create_directory(path)) break;
  }
}

ScratchDir::~ScratchDir() {
  // The error_code overload reports failure without throwing, since an exception leaving a
  // destructor would end the test program.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// Here x and y count from the corner of the data window, not from the file's origin. With base 1,
// x 2 and y 3, UINT gives 303 and float 303.25.
float channelValue(const ChannelSpec &c, int x, int y) {
  switch (c.type) {
    case Imf::UINT:
      return static_cast<float>(static_cast<unsigned>(c.base) + x + 100 * y);
    case Imf::HALF:
      // The remainder keeps the value within 7.5 of base in steps of 0.5, which half holds exactly
      // for small bases: x 5, y 4 gives 17 % 16 = 1, so base + 0.5.
      return c.base + 0.5f * static_cast<float>((x + 3 * y) % 16);
    default:
      return c.base + static_cast<float>(x) + 100.0f * static_cast<float>(y) + 0.25f;
  }
}

void writeScanlineFile(const std::string &path, const std::vector<ChannelSpec> &channels, int width, int height,
                       int x0, int y0, Imf::Compression compression, const Imath::Box2i *display) {
  // Box corners are inclusive, hence the - 1.
  Imath::Box2i window(Imath::V2i(x0, y0), Imath::V2i(x0 + width - 1, y0 + height - 1));
  Imf::Header header(display ? *display : window, window, 1, Imath::V2f(0, 0), 1, Imf::INCREASING_Y, compression);
  for (const ChannelSpec &c : channels) header.channels().insert(c.name, Imf::Channel(c.type));

  // One 4-byte slot per sample: float, unsigned or a half in its first two bytes.
  const size_t n = static_cast<size_t>(width) * height;
  // The frame buffer stores only pointers into these planes, so they must stay alive and unresized
  // until writePixels has run.
  std::vector<std::vector<uint32_t>> planes(channels.size(), std::vector<uint32_t>(n));
  Imf::FrameBuffer fb;
  for (size_t i = 0; i < channels.size(); ++i) {
    const ChannelSpec &c = channels[i];
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const float v = channelValue(c, x, y);
        uint32_t &slot = planes[i][static_cast<size_t>(y) * width + x];
        if (c.type == Imf::UINT) {
          slot = static_cast<uint32_t>(v);
        } else if (c.type == Imf::HALF) {
          const unsigned short bits = half(v).bits();
          std::memcpy(&slot, &bits, 2);
        } else {
          std::memcpy(&slot, &v, 4);
        }
      }
    }
    // OpenEXR finds a sample at base + x * 4 + y * 4 * width with absolute coordinates, so base is
    // moved back by the window's corner. For width 4 and corner (2, 1) it lies 6 slots before the
    // plane, and pixel (2, 1) lands on slot 0.
    char *base = reinterpret_cast<char *>(originAt(planes[i].data(), static_cast<long long>(y0) * width + x0));
    fb.insert(c.name, Imf::Slice(c.type, base, 4, 4 * static_cast<size_t>(width)));
  }
  Imf::OutputFile file(path.c_str(), header, 1);
  file.setFrameBuffer(fb);
  file.writePixels(height);
}

// For example, 300 in 4 bytes becomes 2c 01 00 00. At most 8 bytes make sense, as a wider shift of
// a 64-bit value is undefined.
void appendLE(std::vector<char> &out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// Nothing here goes through OpenEXR's checks or allocates pixels, so a header can claim a size
// that no data backs.
std::vector<char> exrHeaderBytes(int width, int height, Imf::Compression compression, int tileSize) {
  std::vector<char> out = {0x76, 0x2f, 0x31, 0x01};
  // The low byte is format version 2; bit 0x200 marks a single-part tiled file and must agree with
  // the tiles attribute below.
  appendLE(out, tileSize > 0 ? 0x202 : 2, 4);
  // The + 1 copies the terminating zero, which is how a reader finds the end of the name and type;
  // the size counts the value alone.
  auto attribute = [&out](const char *name, const char *type, const std::vector<char> &value) {
    out.insert(out.end(), name, name + std::strlen(name) + 1);
    out.insert(out.end(), type, type + std::strlen(type) + 1);
    appendLE(out, value.size(), 4);
    out.insert(out.end(), value.begin(), value.end());
  };
  std::vector<char> channels;
  // Channel lists are stored in alphabetical order, hence B before R.
  for (const char *name : {"B", "G", "R"}) {
    channels.push_back(name[0]);
    channels.push_back(0);
    appendLE(channels, Imf::HALF, 4);
    appendLE(channels, 0, 4);  // not linear, reserved
    appendLE(channels, 1, 4);
    appendLE(channels, 1, 4);
  }
  // An empty name ends the channel list.
  channels.push_back(0);
  std::vector<char> box;
  for (int v : {0, 0, width - 1, height - 1}) appendLE(box, static_cast<uint32_t>(v), 4);
  std::vector<char> one, centre(8, 0);
  appendLE(one, 0x3f800000, 4);  // 1.0f
  attribute("channels", "chlist", channels);
  attribute("compression", "compression", {static_cast<char>(compression)});
  attribute("dataWindow", "box2i", box);
  attribute("displayWindow", "box2i", box);
  attribute("lineOrder", "lineOrder", {0});
  attribute("pixelAspectRatio", "float", one);
  attribute("screenWindowCenter", "v2f", centre);
  attribute("screenWindowWidth", "float", one);
  if (tileSize > 0) {
    std::vector<char> tiles;
    appendLE(tiles, static_cast<uint32_t>(tileSize), 4);
    appendLE(tiles, static_cast<uint32_t>(tileSize), 4);
    tiles.push_back(0);  // one level, rounded down
    attribute("tiles", "tiledesc", tiles);
  }
  // An empty attribute name ends the header.
  out.push_back(0);
  return out;
}

void writeTiledMipFile(const std::string &path, int width, int height, int x0, int y0) {
  Imath::Box2i window(Imath::V2i(x0, y0), Imath::V2i(x0 + width - 1, y0 + height - 1));
  Imf::Header header(window, window);
  Imf::TiledRgbaOutputFile file(path.c_str(), header, Imf::WRITE_RGBA, 16, 16, Imf::MIPMAP_LEVELS,
                                Imf::ROUND_DOWN, 1);
  // Sizes halve rounding down until both sides are 1: 20 x 10 gives 10 x 5, 5 x 2, 2 x 1 and 1 x
  // 1, five levels in all.
  for (int level = 0; level < file.numLevels(); ++level) {
    const int w = file.levelWidth(level);
    const int h = file.levelHeight(level);
    std::vector<Imf::Rgba> pixels(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        pixels[static_cast<size_t>(y) * w + x] = Imf::Rgba(x / 8.0f, y / 8.0f, level / 4.0f, 1.0f);
      }
    }
    // Each level's window starts at the same corner (x0, y0), but its rows are w pixels long, so
    // the shift is worked out anew per level.
    Imf::Rgba *base = originAt(pixels.data(), static_cast<long long>(y0) * w + x0);
    // These strides count pixels, not bytes. The buffer is set for each level because pixels is
    // freed at the end of the pass.
    file.setFrameBuffer(base, 1, static_cast<size_t>(w));
    file.writeTiles(0, file.numXTiles(level) - 1, 0, file.numYTiles(level) - 1, level);
  }
}

// The command runs in a shell, and its output is read to the end before pclose, so a talkative
// program can't block on a full pipe while it is being waited for.
std::string runCommand(const std::string &command, int *status) {
  std::string output;
  FILE *pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return output;
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) output.append(chunk.data(), n);
  const int raw = pclose(pipe);
  // A program ended by a signal has no exit status and is reported as -1.
  if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

bool haveProgram(const char *name) {
  int status = 0;
  runCommand(std::string("command -v ") + name + " >/dev/null", &status);
  return status == 0;
}

// A file that can't be opened gives an empty vector, the same as an empty file.
std::vector<char> readBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string &path, const std::vector<char> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace exrtest
