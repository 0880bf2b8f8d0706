// OpenEXR file wrappers on the library's streams.
#include "qutils/image/exrfiles.h"

#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/IexBaseExc.h>

#include <cstdint>

#include "qutils/filequery.h"

namespace {

// Reads a zero-terminated name of at most 255 characters; false at an empty one.
bool readName(EXRInputStream &in) {
  char c = 0;
  for (int i = 0; i < 256; ++i) {
    in.read(&c, 1);
    if (c == 0) return i > 0;
  }
  throw Iex::InputExc("Invalid EXR header: attribute name too long");
}

// Walks the attributes of every header and checks each size against the bytes left.
void checkAttributeSizes(EXRInputStream &in, const char *fileName) {
  const int64_t fileSize = QUtils::getFileSize(fileName);
  unsigned char start[8];
  if (fileSize < 8) return;  // OpenEXR reports short files itself
  in.read(reinterpret_cast<char *>(start), 8);
  if (start[0] != 0x76 || start[1] != 0x2f || start[2] != 0x31 || start[3] != 0x01) return;
  const bool multiPart = (start[5] & 0x10) != 0;
  for (;;) {
    bool any = false;
    while (readName(in)) {
      any = true;
      if (!readName(in)) throw Iex::InputExc("Invalid EXR header: attribute without a type");
      unsigned char b[4];
      in.read(reinterpret_cast<char *>(b), 4);
      const int32_t size = int32_t(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
      const int64_t here = int64_t(in.tellg());
      if (size < 0 || size > fileSize - here)
        throw Iex::InputExc("Invalid EXR header: attribute size beyond the end of the file");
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
