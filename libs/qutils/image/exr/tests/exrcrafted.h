// Small OpenEXR files made byte by byte whose headers claim a large image while every chunk of
// the table points at one short block. Header only, so that the tests of every reader share it.
#pragma once

#include <OpenEXR/ImfCompression.h>
#include <OpenEXR/ImfPixelType.h>
#include <OpenEXR/ImfTileDescription.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace exrcraft {

struct Spec {
  int width = 8000, height = 8000;
  Imf::Compression compression = Imf::ZIP_COMPRESSION;
  int tileSize = 0;  // 0: scan lines
  Imf::LevelMode levels = Imf::ONE_LEVEL;
  int parts = 1;      // more than one, or multiPart: a multi-part file
  bool multiPart = false;
  bool deep = false;  // deep data with a Z channel (read flattened)
  Imf::PixelType type = Imf::HALF;
  int blockBytes = 10;  // data bytes of the one chunk every table entry points at
};

inline void putLE(std::vector<char> &out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

inline int linesPerChunk(Imf::Compression c) {
  switch (c) {
    case Imf::ZIP_COMPRESSION:
    case Imf::PXR24_COMPRESSION:
      return 16;
    case Imf::PIZ_COMPRESSION:
    case Imf::B44_COMPRESSION:
    case Imf::B44A_COMPRESSION:
    case Imf::DWAA_COMPRESSION:
      return 32;
    case Imf::DWAB_COMPRESSION:
      return 256;
    default:
      return 1;
  }
}

inline int levelCount(int size) {
  int n = 1;
  while (size > 1) size /= 2, ++n;
  return n;
}

// Entries of the chunk table of one part.
inline uint64_t chunkCount(const Spec &s) {
  if (s.tileSize <= 0) return uint64_t((s.height + linesPerChunk(s.compression) - 1) / linesPerChunk(s.compression));
  auto tiles = [&](int w, int h) {
    return uint64_t((w + s.tileSize - 1) / s.tileSize) * uint64_t((h + s.tileSize - 1) / s.tileSize);
  };
  uint64_t n = 0;
  if (s.levels == Imf::ONE_LEVEL) return tiles(s.width, s.height);
  if (s.levels == Imf::MIPMAP_LEVELS) {
    const int count = levelCount(s.width > s.height ? s.width : s.height);
    for (int l = 0; l < count; ++l) n += tiles(s.width >> l ? s.width >> l : 1, s.height >> l ? s.height >> l : 1);
    return n;
  }
  for (int ly = 0; ly < levelCount(s.height); ++ly)
    for (int lx = 0; lx < levelCount(s.width); ++lx)
      n += tiles(s.width >> lx ? s.width >> lx : 1, s.height >> ly ? s.height >> ly : 1);
  return n;
}

inline std::vector<char> build(const Spec &s) {
  const bool multi = s.multiPart || s.parts > 1;
  const bool tiled = s.tileSize > 0;
  std::vector<char> out = {0x76, 0x2f, 0x31, 0x01};
  uint32_t version = 2;
  if (tiled && !multi && !s.deep) version |= 0x200;
  if (s.deep) version |= 0x800;
  if (multi) version |= 0x1000;
  putLE(out, version, 4);
  auto attribute = [&out](const char *name, const char *type, const std::vector<char> &value) {
    out.insert(out.end(), name, name + std::strlen(name) + 1);
    out.insert(out.end(), type, type + std::strlen(type) + 1);
    putLE(out, value.size(), 4);
    out.insert(out.end(), value.begin(), value.end());
  };
  auto text = [](const std::string &t) { return std::vector<char>(t.begin(), t.end()); };
  auto integer = [](uint64_t v) {
    std::vector<char> b;
    putLE(b, v, 4);
    return b;
  };
  const uint64_t chunks = chunkCount(s);
  for (int part = 0; part < s.parts; ++part) {
    std::vector<char> channels;
    const std::vector<const char *> names = s.deep ? std::vector<const char *>{"A", "B", "G", "R", "Z"}
                                                   : std::vector<const char *>{"B", "G", "R"};
    for (const char *name : names) {
      channels.insert(channels.end(), name, name + std::strlen(name) + 1);
      putLE(channels, std::strcmp(name, "Z") == 0 ? Imf::FLOAT : s.type, 4);
      putLE(channels, 0, 4);  // not linear, reserved
      putLE(channels, 1, 4);
      putLE(channels, 1, 4);
    }
    channels.push_back(0);
    std::vector<char> box, one, centre(8, 0);
    for (int v : {0, 0, s.width - 1, s.height - 1}) putLE(box, static_cast<uint32_t>(v), 4);
    putLE(one, 0x3f800000, 4);  // 1.0f
    attribute("channels", "chlist", channels);
    if (multi) attribute("chunkCount", "int", integer(chunks));
    attribute("compression", "compression", {static_cast<char>(s.compression)});
    attribute("dataWindow", "box2i", box);
    attribute("displayWindow", "box2i", box);
    attribute("lineOrder", "lineOrder", {0});
    if (multi) attribute("name", "string", text("part" + std::to_string(part)));
    attribute("pixelAspectRatio", "float", one);
    attribute("screenWindowCenter", "v2f", centre);
    attribute("screenWindowWidth", "float", one);
    if (tiled) {
      std::vector<char> tiles;
      putLE(tiles, static_cast<uint32_t>(s.tileSize), 4);
      putLE(tiles, static_cast<uint32_t>(s.tileSize), 4);
      tiles.push_back(static_cast<char>(s.levels));  // rounded down
      attribute("tiles", "tiledesc", tiles);
    }
    if (multi || s.deep) {
      attribute("type", "string",
                text(s.deep ? (tiled ? "deeptile" : "deepscanline") : (tiled ? "tiledimage" : "scanlineimage")));
    }
    if (s.deep) attribute("version", "int", integer(1));
    out.push_back(0);
  }
  if (multi) out.push_back(0);
  // Every entry of every table points at the one chunk after the tables.
  const uint64_t block = out.size() + 8 * chunks * uint64_t(s.parts);
  for (uint64_t i = 0; i < chunks * uint64_t(s.parts); ++i) putLE(out, block, 8);
  if (multi) putLE(out, 0, 4);  // part 0
  for (int i = 0; i < (tiled ? 4 : 1); ++i) putLE(out, 0, 4);
  if (s.deep) {
    putLE(out, uint64_t(s.blockBytes) / 2, 8);  // packed sample counts
    putLE(out, uint64_t(s.blockBytes) - uint64_t(s.blockBytes) / 2, 8);
    putLE(out, 64, 8);  // unpacked samples
  } else {
    putLE(out, uint64_t(s.blockBytes), 4);
  }
  out.resize(out.size() + size_t(s.blockBytes), 0);
  return out;
}

}  // namespace exrcraft
