// OpenEXR file wrappers on the library's streams.
#include "qutils/image/exrfiles.h"

#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/IexBaseExc.h>

#include <cstdint>
#include <string>
#include <utility>

#include "qutils/filequery.h"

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
// OpenEXR will read.
void checkAttributeSizes(EXRInputStream &in, const char *fileName) {
  const int64_t fileSize = QUtils::getFileSize(fileName);
  unsigned char start[8];
  if (fileSize < 8) return;  // OpenEXR reports short files itself
  in.read(reinterpret_cast<char *>(start), 8);
  if (start[0] != 0x76 || start[1] != 0x2f || start[2] != 0x31 || start[3] != 0x01) return;
  const bool multiPart = (start[5] & 0x10) != 0;
  std::string name, type;
  for (;;) {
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
        while (readName(in, name)) {
          if (int64_t(in.tellg()) + 16 > here + size) sizeMismatch();
          in.seekg(uint64_t(int64_t(in.tellg()) + 16));
        }
        if (int64_t(in.tellg()) != here + size) sizeMismatch();
      } else if (type == "preview") {
        if (size < 8) sizeMismatch();
        const uint64_t w = readU32(in), h = readU32(in), rest = uint64_t(size) - 8;
        if (rest % 4 != 0) sizeMismatch();
        if (w == 0 || h == 0 ? rest != 0 : h > rest / 4 / w || w * h != rest / 4) sizeMismatch();
      }
      in.seekg(uint64_t(here + size));
    }
    if (!multiPart || !any) return;
  }
}

}  // namespace

EXRIStreamHolder::EXRIStreamHolder(const char *fileName, int bufferSize) : exrStream(fileName, bufferSize) {
  checkAttributeSizes(exrStream, fileName);
  exrStream.seekg(0);
}

EXRIStreamHolder::~EXRIStreamHolder() = default;

EXRInputFile::EXRInputFile(const char *fileName, int threads)
    : EXRIStreamHolder(fileName, SCANLINE_BUFFER), Imf::InputFile(exrStream, threads) {}
EXRInputFile::~EXRInputFile() = default;

EXRRgbaInputFile::EXRRgbaInputFile(const char *fileName, int threads)
    : EXRIStreamHolder(fileName, SCANLINE_BUFFER), Imf::RgbaInputFile(exrStream, threads) {}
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
