// OpenEXR file wrappers on the library's streams.
#include "qutils/image/exrfiles.h"

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/IexBaseExc.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "image/codecs/codecio.h"
#include "qutils/filequery.h"
#include "qutils/image/exrsave.h"

namespace {

// Reads a zero-terminated name of at most 255 characters into `name`; false at an empty one.
bool readName(EXRInputStream &in, std::string &name) {
  name.clear();
  char c = 0;
  for (int i = 0; i < 256; ++i) {
    in.read(&c, 1);
    if (c == 0) return i > 0;
    name += c;
  }
  throw Iex::InputExc("Invalid EXR header: attribute name too long");
}

uint32_t readU32(EXRInputStream &in) {
  unsigned char b[4];
  in.read(reinterpret_cast<char *>(b), 4);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// OpenEXR reads these types at their own size whatever the header says, so a different size
// would make it read the rest of the header out of step.
int fixedSize(const std::string &type) {
  static const std::pair<const char *, int> sizes[] = {
      {"box2i", 16}, {"box2f", 16}, {"chromaticities", 32}, {"compression", 1}, {"deepImageState", 1},
      {"double", 8}, {"envmap", 1}, {"float", 4}, {"int", 4}, {"keycode", 28}, {"lineOrder", 1},
      {"m33f", 36}, {"m33d", 72}, {"m44f", 64}, {"m44d", 128}, {"rational", 8}, {"tiledesc", 9},
      {"timecode", 8}, {"v2i", 8}, {"v2f", 8}, {"v2d", 16}, {"v3i", 12}, {"v3f", 12}, {"v3d", 24}};
  for (const auto &[name, size] : sizes)
    if (type == name) return size;
  return -1;
}

[[noreturn]] void sizeMismatch() {
  throw Iex::InputExc("Invalid EXR header: attribute size does not match its type");
}

// Walks the attributes of every header and checks each size against the bytes left and, where
// OpenEXR does not go by the stored size (fixed types, channel lists, previews), against what
// OpenEXR will read. Returns where the chunk tables start (part 0's first), else 0; notes in
// `layout` what part 0 holds.
uint64_t checkAttributeSizes(EXRInputStream &in, int64_t fileSize, EXRIStreamHolder::Layout &layout) {
  unsigned char start[8];
  layout = {};
  if (fileSize < 8) return 0;  // OpenEXR reports short files itself
  in.read(reinterpret_cast<char *>(start), 8);
  if (start[0] != 0x76 || start[1] != 0x2f || start[2] != 0x31 || start[3] != 0x01) return 0;
  layout.multiPart = (start[5] & 0x10) != 0;
  const bool nonImage = (start[5] & 0x08) != 0;
  std::string name, type, partType;
  for (int part = 0;; ++part) {
    bool any = false;
    while (readName(in, name)) {
      any = true;
      if (!readName(in, type)) throw Iex::InputExc("Invalid EXR header: attribute without a type");
      const int32_t size = int32_t(readU32(in));
      const int64_t here = int64_t(in.tellg());
      if (size < 0 || size > fileSize - here)
        throw Iex::InputExc("Invalid EXR header: attribute size beyond the end of the file");
      const int fixed = fixedSize(type);
      if (fixed >= 0 && size != fixed) sizeMismatch();
      if (type == "chlist") {
        // Channel names, each followed by 16 bytes, up to an empty name.
        std::string channel;
        while (readName(in, channel)) {
          if (int64_t(in.tellg()) + 16 > here + size) sizeMismatch();
          in.seekg(uint64_t(int64_t(in.tellg()) + 16));
          if (part == 0 && channel == "Z") layout.hasZ = true;
          if (part == 0 && channel == "A") layout.hasAlpha = true;
        }
        if (int64_t(in.tellg()) != here + size) sizeMismatch();
      } else if (type == "preview") {
        if (size < 8) sizeMismatch();
        const uint64_t w = readU32(in), h = readU32(in), rest = uint64_t(size) - 8;
        if (rest % 4 != 0) sizeMismatch();
        if (w == 0 || h == 0 ? rest != 0 : h > rest / 4 / w || w * h != rest / 4) sizeMismatch();
      } else if (part == 0 && name == "dataWindow" && type == "box2i") {
        int32_t box[4];
        for (int32_t &v : box) v = int32_t(readU32(in));
        layout.lines = int64_t(box[3]) - box[1] + 1;
      } else if (part == 0 && name == "compression" && type == "compression") {
        char c = 0;
        in.read(&c, 1);
        layout.compression = static_cast<unsigned char>(c);
      } else if (part == 0 && name == "type" && type == "string" && size <= 64) {
        partType.assign(size_t(size), '\0');
        in.read(partType.data(), size);
      }
      in.seekg(uint64_t(here + size));
    }
    if (part == 0) layout.deepScanLines = (layout.multiPart || nonImage) && partType == "deepscanline";
    // A multi-part file ends its headers with an empty one.
    if (!layout.multiPart || !any) return in.tellg();
  }
}

uint64_t sampleBytes(Imf::PixelType type) { return type == Imf::HALF ? 2 : 4; }

// How many bytes of samples of `type` one byte of a chunk compressed with `compression` can
// become, with a margin of two or more over the most each codec can reach: zlib's 1032 (ZIP,
// ZIPS, and PXR24 after dropping a byte of each float), RLE's 64, PIZ's Huffman runs of about
// 450, B44A's flat blocks of 32 bytes in 3 (B44 and B44A store other types as they are), and
// DWA's DC coefficients, one half per 8 x 8 block, deflated (twice that for floats).
uint64_t largestExpansion(Imf::Compression compression, Imf::PixelType type) {
  switch (compression) {
    case Imf::NO_COMPRESSION:
      return 1;
    case Imf::RLE_COMPRESSION:
      return 128;
    case Imf::ZIPS_COMPRESSION:
    case Imf::ZIP_COMPRESSION:
      return 2048;
    case Imf::PIZ_COMPRESSION:
      return 1024;
    case Imf::PXR24_COMPRESSION:
      return type == Imf::FLOAT ? 4096 : 2048;
    case Imf::B44_COMPRESSION:
    case Imf::B44A_COMPRESSION:
      return type == Imf::HALF ? 16 : 2;
    case Imf::DWAA_COMPRESSION:
    case Imf::DWAB_COMPRESSION:
      return type == Imf::HALF ? uint64_t(1) << 17 : type == Imf::FLOAT ? uint64_t(1) << 18 : 2048;
    default:
      return uint64_t(1) << 20;
  }
}

bool isDeep(const Imf::Header &header) {
  return header.hasType() && (header.type() == "deepscanline" || header.type() == "deeptile");
}

}  // namespace

EXRIStreamHolder::EXRIStreamHolder(const char *fileName, int bufferSize, bool flattensDeep)
    : exrStream(fileName, bufferSize) {
  fileSize = QUtils::getFileSize(fileName);
  chunkTableStart = checkAttributeSizes(exrStream, fileSize, layout);
  multiPart = layout.multiPart;
  // OpenEXR's flat reading of deep scan lines needs both channels; when it refuses a file for
  // the want of one, it has made and keeps the deep file's buffers. The same refusal, first.
  // So it keeps them when the line offsets of a single part run past the end of the file.
  if (flattensDeep && layout.deepScanLines && (!layout.hasZ || !layout.hasAlpha)) {
    throw Iex::ArgExc(std::string("Cannot read image file \"") + fileName + "\". " +
                      "Deep data provided to CompositeDeepScanLine is missing " +
                      (layout.hasZ ? "an alpha channel" : "a Z channel"));
  }
  const bool deepCodec = layout.compression <= unsigned(Imf::ZIPS_COMPRESSION);  // none, RLE, ZIPS: a line per chunk
  if (flattensDeep && layout.deepScanLines && !layout.multiPart && deepCodec && layout.lines > 0 &&
      chunkTableStart > 0 && fileSize >= 0 && uint64_t(fileSize) >= chunkTableStart &&
      uint64_t(layout.lines) > (uint64_t(fileSize) - chunkTableStart) / 8) {
    const uint64_t got = (uint64_t(fileSize) - chunkTableStart) % 8;
    throw Iex::LogicExc(std::string("Cannot read image file \"") + fileName + "\". " +
                        "EXR file read : unexpected EOF (read" + std::to_string(got) + " from 8)");
  }
  exrStream.seekg(0);
}

void EXRIStreamHolder::checkPixelBytes(const Imf::Header &header, int64_t width, int64_t height,
                                       uint64_t chunks, uint64_t chunkHeader) const {
  if (chunkTableStart == 0 || fileSize <= 0 || width <= 0 || height <= 0) return;
  const uint64_t size = uint64_t(fileSize);
  if (chunkTableStart + 8 * chunks > size) return;  // OpenEXR refuses such a table
  const uint64_t left = size - chunkTableStart - 8 * chunks;
  using Wide = unsigned __int128;
  const Imf::Compression compression = header.compression();
  // Fewest bytes of chunks that can hold the window: a deep file's sample counts, an image's
  // samples (subsampled channels at their fewest).
  Wide least = compression == Imf::NO_COMPRESSION ? Wide(chunks) * chunkHeader : 0;
  if (isDeep(header)) {
    const uint64_t counts = uint64_t(width) * uint64_t(height) * 4;
    least += (counts + largestExpansion(compression, Imf::UINT) - 1) / largestExpansion(compression, Imf::UINT);
  } else {
    for (Imf::ChannelList::ConstIterator c = header.channels().begin(); c != header.channels().end(); ++c) {
      const uint64_t xs = uint64_t(std::max(c.channel().xSampling, 1));
      const uint64_t ys = uint64_t(std::max(c.channel().ySampling, 1));
      const Wide bytes = Wide(uint64_t(width) / xs) * (uint64_t(height) / ys) * sampleBytes(c.channel().type);
      const uint64_t expansion = largestExpansion(compression, c.channel().type);
      least += (bytes + expansion - 1) / expansion;
    }
  }
  if (least <= left) return;
  if (compression == Imf::NO_COMPRESSION) throw Iex::InputExc("Invalid EXR file: too short for its uncompressed pixels");
  throw Iex::InputExc("Invalid EXR file: too short for its pixels at any compression ratio its codec can reach");
}

void EXRIStreamHolder::checkChunkTable(const Imf::Header &header) {
  if (chunkTableStart == 0 || fileSize <= 0) return;
  const Imath::Box2i &window = header.dataWindow();
  const int64_t width = int64_t(window.max.x) - window.min.x + 1, height = int64_t(window.max.y) - window.min.y + 1;
  if (width <= 0 || height <= 0) return;
  const bool tiled = header.hasTileDescription();
  const bool deep = isDeep(header);
  uint64_t chunks = 0, chunkHeader = 0;
  if (tiled) {
    const Imf::TileDescription &tiles = header.tileDescription();
    if (tiles.xSize == 0 || tiles.ySize == 0) return;
    chunks = ((uint64_t(width) + tiles.xSize - 1) / tiles.xSize) * ((uint64_t(height) + tiles.ySize - 1) / tiles.ySize);
    chunkHeader = deep ? 40 : 20;  // tile x, y, level x, y, then the data size or deep's three sizes
  } else {
    const int lines = EXRLinesPerChunk(header.compression());
    chunks = (uint64_t(height) + uint64_t(lines) - 1) / uint64_t(lines);
    chunkHeader = deep ? 28 : 8;  // first scan line, then the data size or deep's three sizes
  }
  if (multiPart) chunkHeader += 4;  // the part number
  // The full-resolution chunks come first in the table (part 0's table first).
  const uint64_t size = uint64_t(fileSize);
  if (chunks > size / 8 || chunkTableStart + 8 * chunks > size) return;  // OpenEXR refuses such a table
  const uint64_t tableEnd = chunkTableStart + 8 * chunks;
  checkPixelBytes(header, width, height, chunks, chunkHeader);
  // Offsets of 0 or less make OpenEXR rebuild the table from the chunks themselves. Others must
  // lie in the file, and no two chunks in the same bytes.
  const uint64_t position = exrStream.tellg();
  exrStream.seekg(chunkTableStart);
  bool outside = false, rebuilt = false;
  std::vector<uint64_t> offsets;
  offsets.reserve(size_t(chunks));
  unsigned char bytes[8 * 256];
  for (uint64_t done = 0; done < chunks && !rebuilt;) {
    const uint64_t n = std::min<uint64_t>(chunks - done, 256);
    exrStream.read(reinterpret_cast<char *>(bytes), int(8 * n));
    for (uint64_t i = 0; i < n; ++i) {
      const unsigned char *entry = bytes + 8 * i;
      const uint64_t offset = QUtils::codecio::getLE32(entry) | uint64_t(QUtils::codecio::getLE32(entry + 4)) << 32;
      if (int64_t(offset) <= 0) {
        rebuilt = true;
        break;
      }
      if (offset < tableEnd || offset + chunkHeader > size) outside = true;
      offsets.push_back(offset);
    }
    done += n;
  }
  exrStream.seekg(position);
  if (rebuilt) return;
  if (outside) throw Iex::InputExc("Invalid EXR file: chunk offsets outside the file");
  std::sort(offsets.begin(), offsets.end());
  for (size_t i = 1; i < offsets.size(); ++i)
    if (offsets[i] - offsets[i - 1] < chunkHeader) throw Iex::InputExc("Invalid EXR file: chunks that overlap");
}

EXRIStreamHolder::~EXRIStreamHolder() = default;

EXRInputFile::EXRInputFile(const char *fileName, int threads)
    : EXRIStreamHolder(fileName, SCANLINE_BUFFER, true), Imf::InputFile(exrStream, threads) {}
EXRInputFile::~EXRInputFile() = default;

EXRRgbaInputFile::EXRRgbaInputFile(const char *fileName, int threads)
    : EXRIStreamHolder(fileName, SCANLINE_BUFFER, true), Imf::RgbaInputFile(exrStream, threads) {}
EXRRgbaInputFile::~EXRRgbaInputFile() = default;

EXRTiledInputFile::EXRTiledInputFile(const char *fileName, int threads)
    : EXRIStreamHolder(fileName, TILED_BUFFER), Imf::TiledInputFile(exrStream, threads) {}
EXRTiledInputFile::~EXRTiledInputFile() = default;

EXRTiledRgbaInputFile::EXRTiledRgbaInputFile(const char *fileName, int threads)
    : EXRIStreamHolder(fileName, TILED_BUFFER), Imf::TiledRgbaInputFile(exrStream, threads) {}
EXRTiledRgbaInputFile::~EXRTiledRgbaInputFile() = default;

CachedTiledInputFile::CachedTiledInputFile(void *owner, const char *fileName)
    : EXRTiledInputFile(fileName, Imf::globalThreadCount()) {
  (void)owner;
}
CachedTiledInputFile::~CachedTiledInputFile() = default;

EXROStreamHolder::~EXROStreamHolder() = default;

void EXROStreamHolder::finish() {
  closeFile();
  exrStream.finish();
}

EXROutputFile::EXROutputFile(const char *fileName, const Imf::Header &header, int threads)
    : EXROutputFileOn<Imf::OutputFile>(fileName, header, threads) {}
EXROutputFile::~EXROutputFile() = default;

EXRRgbaOutputFile::EXRRgbaOutputFile(const char *fileName, const Imf::Header &header, Imf::RgbaChannels channels,
                                     int threads)
    : EXROutputFileOn<Imf::RgbaOutputFile>(fileName, header, channels, threads) {}
EXRRgbaOutputFile::~EXRRgbaOutputFile() = default;
