// Small OpenEXR files made byte by byte whose headers claim a large image while every chunk of
// the table points at one short block, and valid files that compress as far as their codec
// goes. Header only, so that the tests of every reader share it.
#pragma once

#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfCompression.h>
#include <OpenEXR/ImfDeepFrameBuffer.h>
#include <OpenEXR/ImfDeepScanLineOutputFile.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfPixelType.h>
#include <OpenEXR/ImfTileDescription.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#include <OpenEXR/ImfTiledOutputPart.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qutils/image/exrsave.h"

namespace exrcraft {

// Describes one crafted file. The defaults claim 8000 x 8000 pixels of three half channels,
// 384,000,000 bytes unpacked, backed by only 10 bytes of chunk data.
struct Layout {
  int width = 8000, height = 8000;
  Imf::Compression compression = Imf::ZIP_COMPRESSION;
  int tileSize = 0;  // 0: scan lines
  Imf::LevelMode levels = Imf::ONE_LEVEL;
  int parts = 1;      // more than one, or multiPart: a multi-part file
  bool multiPart = false;
  bool deep = false;  // deep data with A and Z channels (read flattened)
  bool deepZ = true, deepAlpha = true;
  Imf::PixelType type = Imf::HALF;
  int blockBytes = 10;  // data bytes of the one chunk every table entry points at
};

// Appends the lowest `bytes` bytes of value, least significant first, as OpenEXR stores numbers:
// 0x1000 in 4 bytes becomes 00 10 00 00. Higher bytes are dropped.
inline void putLE(std::vector<char> &out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Number of levels when each halving rounds down, until 1 is reached: 8000, 4000, ... 3, 1 makes
// 13. It must agree with the rounding mode written to the tiles attribute.
inline int levelCount(int size) {
  int n = 1;
  while (size > 1) size /= 2, ++n;
  return n;
}

// Entries of the chunk table of one part.
inline uint64_t chunkCount(const Layout &s) {
  // Rounds up, since a last chunk with fewer lines still needs an entry: at 16 lines a chunk, 8000
  // lines take 500 entries and 8001 take 501.
  if (s.tileSize <= 0) return uint64_t((s.height + EXRLinesPerChunk(s.compression) - 1) / EXRLinesPerChunk(s.compression));
  auto tiles = [&](int w, int h) {
    return uint64_t((w + s.tileSize - 1) / s.tileSize) * uint64_t((h + s.tileSize - 1) / s.tileSize);
  };
  uint64_t n = 0;
  if (s.levels == Imf::ONE_LEVEL) return tiles(s.width, s.height);
  if (s.levels == Imf::MIPMAP_LEVELS) {
    // Both sides shrink together, so the longer one sets the number of levels and the shorter
    // stays at 1 once it gets there. For 8000 x 8000 in tiles of 1000 this is 64 + 16 + 4 + 1 and
    // nine more levels of one tile, 94 in all.
    const int count = levelCount(s.width > s.height ? s.width : s.height);
    for (int l = 0; l < count; ++l) n += tiles(s.width >> l ? s.width >> l : 1, s.height >> l ? s.height >> l : 1);
    return n;
  }
  // Each width level is combined with each height level. With 8000 x 8000 in tiles of 2000, one
  // axis has 4 + 2 + 11 x 1 = 17 tiles over its 13 levels, so the table has 17 x 17 = 289 entries.
  for (int ly = 0; ly < levelCount(s.height); ++ly)
    for (int lx = 0; lx < levelCount(s.width); ++lx)
      n += tiles(s.width >> lx ? s.width >> lx : 1, s.height >> ly ? s.height >> ly : 1);
  return n;
}

// Writes the file in the order of the format: magic number and version, one header per part, the
// chunk tables, then the single chunk. The table offsets are absolute, so they can only be worked
// out once the headers are complete.
inline std::vector<char> build(const Layout &s) {
  const bool multi = s.multiPart || s.parts > 1;
  const bool tiled = s.tileSize > 0;
  std::vector<char> out = {0x76, 0x2f, 0x31, 0x01};
  uint32_t version = 2;
  // The tile flag is for plain single-part tiled files. Deep and multi-part files state their kind
  // in the type attribute instead.
  if (tiled && !multi && !s.deep) version |= 0x200;
  if (s.deep) version |= 0x800;
  if (multi) version |= 0x1000;
  putLE(out, version, 4);
  // An attribute is its name and its type, each with a terminating zero, then the value's size in
  // 4 bytes and the value.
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
    std::vector<const char *> names = {"B", "G", "R"};
    // The format keeps channels sorted by name, so A goes to the front and Z to the end.
    if (s.deep && s.deepAlpha) names.insert(names.begin(), "A");
    if (s.deep && s.deepZ) names.push_back("Z");
    for (const char *name : names) {
      channels.insert(channels.end(), name, name + std::strlen(name) + 1);
      // Z is always FLOAT, whatever type the colour channels have.
      putLE(channels, std::strcmp(name, "Z") == 0 ? Imf::FLOAT : s.type, 4);
      putLE(channels, 0, 4);  // not linear, reserved
      // Sampling of 1 in x and in y: every pixel has a value.
      putLE(channels, 1, 4);
      putLE(channels, 1, 4);
    }
    // An empty name ends the channel list.
    channels.push_back(0);
    std::vector<char> box, one, centre(8, 0);
    // Window corners are inclusive, so a width of 8000 ends at 7999.
    for (int v : {0, 0, s.width - 1, s.height - 1}) putLE(box, static_cast<uint32_t>(v), 4);
    putLE(one, 0x3f800000, 4);  // 1.0f
    attribute("channels", "chlist", channels);
    // A multi-part header has to state the length of its chunk table; it is the same for all parts
    // here, as they share one layout.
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
    // A zero byte in place of an attribute name ends this header. In a multi-part file one more
    // zero after the last header ends the list of headers.
    out.push_back(0);
  }
  if (multi) out.push_back(0);
  // Every entry of every table points at the one chunk after the tables.
  const uint64_t block = out.size() + 8 * chunks * uint64_t(s.parts);
  for (uint64_t i = 0; i < chunks * uint64_t(s.parts); ++i) putLE(out, block, 8);
  if (multi) putLE(out, 0, 4);  // part 0
  // The chunk's own coordinates, all zero: tile x, tile y, level x and level y for tiles, or just
  // the first line for scan lines. Entries for other places therefore lead to a chunk that names
  // the first one.
  for (int i = 0; i < (tiled ? 4 : 1); ++i) putLE(out, 0, 4);
  if (s.deep) {
    // The block is split between sample counts and sample data. The second size is the remainder,
    // so an odd block still adds up: 11 gives 5 and 6.
    putLE(out, uint64_t(s.blockBytes) / 2, 8);  // packed sample counts
    putLE(out, uint64_t(s.blockBytes) - uint64_t(s.blockBytes) / 2, 8);
    putLE(out, 64, 8);  // unpacked samples
  } else {
    putLE(out, uint64_t(s.blockBytes), 4);
  }
  // The chunk data is all zero bytes, exactly as many as the sizes above announce.
  out.resize(out.size() + size_t(s.blockBytes), 0);
  return out;
}

inline const Imf::Compression ALL_COMPRESSIONS[] = {
    Imf::NO_COMPRESSION,    Imf::RLE_COMPRESSION, Imf::ZIPS_COMPRESSION, Imf::ZIP_COMPRESSION,  Imf::PIZ_COMPRESSION,
    Imf::PXR24_COMPRESSION, Imf::B44_COMPRESSION, Imf::B44A_COMPRESSION, Imf::DWAA_COMPRESSION, Imf::DWAB_COMPRESSION};

// Deep data is stored uncompressed, or with RLE or ZIPS.
inline bool deepCodec(Imf::Compression c) {
  return c == Imf::NO_COMPRESSION || c == Imf::RLE_COMPRESSION || c == Imf::ZIPS_COMPRESSION;
}

// The containers of the crafted files: every compression in each (deep ones only where deep data
// may be compressed so).
// Tiles of 1000 to 2000 pixels keep both the tables and the tile buffers that OpenEXR makes when
// it opens a tiled file small.
inline std::vector<Layout> everyContainer() {
  std::vector<Layout> layouts;
  for (Imf::Compression c : ALL_COMPRESSIONS) {
    // One Layout is changed step by step and copied at each push, so a setting stays in force
    // until it is reset; moving a block changes the layouts after it. Each compression gives 9
    // layouts, and the three deep codecs 3 more each, 99 in all.
    Layout s;
    s.compression = c;
    layouts.push_back(s);  // scan lines
    s.tileSize = 1000;
    layouts.push_back(s);  // 64 tiles
    s.levels = Imf::MIPMAP_LEVELS;
    layouts.push_back(s);
    s.levels = Imf::RIPMAP_LEVELS;
    s.tileSize = 2000;
    layouts.push_back(s);
    s.levels = Imf::ONE_LEVEL;
    s.tileSize = 1000;
    s.parts = 2;
    layouts.push_back(s);  // multi-part, tiled
    s.width = s.height = 16000;
    s.tileSize = 2000;
    layouts.push_back(s);
    s.tileSize = 0;
    s.width = s.height = 8000;
    layouts.push_back(s);  // multi-part, scan lines
    s.parts = 1;
    s.multiPart = true;
    layouts.push_back(s);  // one part, multi-part layout
    // Back to a plain single-part scan line file, now with FLOAT channels and twice the claimed
    // bytes.
    s.multiPart = false;
    s.type = Imf::FLOAT;
    layouts.push_back(s);
    if (deepCodec(c)) {
      // Starts from a fresh Layout, so that the FLOAT type set above does not carry over to the
      // deep files.
      Layout d;
      d.compression = c;
      d.deep = true;
      layouts.push_back(d);
      d.parts = 2;
      layouts.push_back(d);
      d.parts = 1;
      d.tileSize = 1000;
      layouts.push_back(d);
    }
  }
  return layouts;
}

// Text for test messages. It leaves out deepZ, deepAlpha and blockBytes, so layouts that differ
// only in those read the same.
inline std::string describe(const Layout &s) {
  return std::to_string(s.width) + "x" + std::to_string(s.height) + " compression " + std::to_string(s.compression) +
         (s.tileSize ? " tiles " + std::to_string(s.tileSize) + " levels " + std::to_string(s.levels) : " scan lines") +
         " parts " + std::to_string(s.parts) + (s.multiPart ? " multi-part" : "") + (s.deep ? " deep" : "") +
         (s.type == Imf::FLOAT ? " float" : "");
}

enum class Container { ScanLines, Tiles, MipMap, RipMap, MultiPart, MultiPartTiles, Deep };

// A constant image (the most any codec compresses) of three channels of `type` in `container`.
inline void writeConstantFile(const std::string &path, Container container, Imf::Compression compression,
                       Imf::PixelType type, int width, int height) {
  Imf::Header header(width, height);
  header.compression() = compression;
  for (const char *name : {"B", "G", "R"}) header.channels().insert(name, Imf::Channel(type));
  const size_t size = type == Imf::HALF ? 2 : 4;
  // One plane serves all three channels, as they hold the same value everywhere.
  std::vector<char> plane(size_t(width) * height * size);
  for (size_t i = 0; i < plane.size(); i += size) {
    if (type == Imf::HALF) {
      const uint16_t bits = Imath::half(0.5f).bits();
      std::memcpy(&plane[i], &bits, 2);
    } else {
      const float v = 0.5f;
      std::memcpy(&plane[i], &v, 4);
    }
  }
  Imf::FrameBuffer frame;
  for (const char *name : {"B", "G", "R"}) frame.insert(name, Imf::Slice(type, plane.data(), size, size * width));
  if (container == Container::ScanLines) {
    Imf::OutputFile out(path.c_str(), header);
    out.setFrameBuffer(frame);
    out.writePixels(height);
  } else if (container == Container::Tiles || container == Container::MipMap || container == Container::RipMap) {
    const Imf::LevelMode mode = container == Container::Tiles    ? Imf::ONE_LEVEL
                                : container == Container::MipMap ? Imf::MIPMAP_LEVELS
                                                                 : Imf::RIPMAP_LEVELS;
    header.setTileDescription(Imf::TileDescription(64, 64, mode));
    Imf::TiledOutputFile out(path.c_str(), header);
    out.setFrameBuffer(frame);  // every level reads the top left of the plane
    for (int ly = 0; ly < (mode == Imf::RIPMAP_LEVELS ? out.numYLevels() : 1); ++ly)
      for (int lx = 0; lx < (mode == Imf::ONE_LEVEL ? 1 : out.numXLevels()); ++lx) {
        // A mipmap runs through lx alone and uses it for both axes, while a ripmap pairs every lx
        // with every ly. With lx = 2 a mipmap writes level (2, 2).
        const int l = mode == Imf::MIPMAP_LEVELS ? lx : 0;
        const int x = mode == Imf::RIPMAP_LEVELS ? lx : l, y = mode == Imf::RIPMAP_LEVELS ? ly : l;
        out.writeTiles(0, out.numXTiles(x) - 1, 0, out.numYTiles(y) - 1, x, y);
      }
  } else if (container == Container::MultiPart || container == Container::MultiPartTiles) {
    std::vector<Imf::Header> headers(2, header);
    for (int p = 0; p < 2; ++p) {
      // Part names must differ within a file, and each part must have its type set before the file
      // is created.
      headers[size_t(p)].setName("part" + std::to_string(p));
      if (container == Container::MultiPartTiles) {
        headers[size_t(p)].setType(Imf::TILEDIMAGE);
        headers[size_t(p)].setTileDescription(Imf::TileDescription(64, 64, Imf::ONE_LEVEL));
      } else {
        headers[size_t(p)].setType(Imf::SCANLINEIMAGE);
      }
    }
    Imf::MultiPartOutputFile out(path.c_str(), headers.data(), 2);
    for (int p = 0; p < 2; ++p) {
      if (container == Container::MultiPartTiles) {
        Imf::TiledOutputPart part(out, p);
        part.setFrameBuffer(frame);
        part.writeTiles(0, part.numXTiles() - 1, 0, part.numYTiles() - 1);
      } else {
        Imf::OutputPart part(out, p);
        part.setFrameBuffer(frame);
        part.writePixels(height);
      }
    }
  } else {
    // Deep scan lines with one opaque sample of Z and the colour in every pixel.
    header.channels().insert("A", Imf::Channel(type));
    header.channels().insert("Z", Imf::Channel(Imf::FLOAT));
    header.setType(Imf::DEEPSCANLINE);
    Imf::DeepScanLineOutputFile out(path.c_str(), header);
    // One sample in each pixel, so every pointer below leads to a single value.
    std::vector<unsigned> counts(size_t(width) * height, 1);
    std::vector<float> z(counts.size(), 1.0f);
    std::vector<char> opaque(plane.size());
    for (size_t i = 0; i < opaque.size(); i += size) {
      if (type == Imf::HALF) {
        const uint16_t bits = Imath::half(1.0f).bits();
        std::memcpy(&opaque[i], &bits, 2);
      } else {
        const float v = 1.0f;
        std::memcpy(&opaque[i], &v, 4);
      }
    }
    // A deep frame buffer does not point at samples directly but at a table with one pointer per
    // pixel. The strides of the slices below therefore step through pointers, and their last
    // argument is the distance between samples of one pixel.
    std::vector<char *> colour(counts.size()), alpha(counts.size()), depth(counts.size());
    for (size_t i = 0; i < counts.size(); ++i) {
      colour[i] = plane.data() + i * size;
      alpha[i] = opaque.data() + i * size;
      depth[i] = reinterpret_cast<char *>(&z[i]);
    }
    Imf::DeepFrameBuffer deep;
    deep.insertSampleCountSlice(Imf::Slice(Imf::UINT, reinterpret_cast<char *>(counts.data()), 4, 4 * size_t(width)));
    for (const char *name : {"B", "G", "R"})
      deep.insert(name, Imf::DeepSlice(type, reinterpret_cast<char *>(colour.data()), sizeof(char *),
                                       sizeof(char *) * width, size));
    deep.insert("A", Imf::DeepSlice(type, reinterpret_cast<char *>(alpha.data()), sizeof(char *),
                                    sizeof(char *) * width, size));
    deep.insert("Z", Imf::DeepSlice(Imf::FLOAT, reinterpret_cast<char *>(depth.data()), sizeof(char *),
                                    sizeof(char *) * width, 4));
    // The library reads through these pointers during writePixels, so the tables and the planes
    // have to live until it returns.
    out.setFrameBuffer(deep);
    out.writePixels(height);
  }
}

}  // namespace exrcraft
