// OpenEXR file wrappers on the library's streams.
#include "qutils/image/exrfiles.h"

#include <OpenEXR/ImfThreading.h>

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
