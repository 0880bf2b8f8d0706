// OpenEXR files opened by UTF-8 name through the library's streams. Input wrappers are
// an OpenEXR file class on an owned input stream; output wrappers hold their OpenEXR
// file object on an owned output stream and complete it in finish(), so that a failure
// of the final writes reaches the caller instead of a destructor.
#pragma once

#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfTiledInputFile.h>
#include <OpenEXR/ImfTiledRgbaFile.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "qutils/image/exrinputstream.h"
#include "qutils/image/exroutputstream.h"

// Owns the input stream of an input wrapper; built before the OpenEXR file object and
// destroyed after it.
class EXRIStreamHolder {
public:
  enum { SCANLINE_BUFFER = 0x80000, TILED_BUFFER = 4096 };

  // What the header walk found of part 0.
  struct Layout {
    bool multiPart = false;
    bool deepScanLines = false;
    bool hasZ = false, hasAlpha = false;
    // Of the data window and the compression; without the attributes, those of OpenEXR's
    // default header (64 x 64, ZIP).
    int64_t lines = 64;
    unsigned compression = 3;
  };

  // Refuses, before OpenEXR sees it, a header whose attribute sizes reach past the end of the
  // file (OpenEXR would first allocate and clear what such a size claims), and, for a file
  // that OpenEXR reads flat (flattensDeep), deep scan lines without a Z or an A channel or
  // with a line-offset table cut short, as OpenEXR refuses them.
  EXRIStreamHolder(const char *fileName, int bufferSize, bool flattensDeep = false);
  virtual ~EXRIStreamHolder();

  EXRInputStream &stream() { return exrStream; }

  // Throws Iex::InputExc when part 0's chunk table (of a single-part, multi-part or deep file)
  // cannot describe the header's data window: full-resolution chunks at offsets outside the
  // file or in each other's bytes, or a file too short for the window's samples at the largest
  // expansion its compression can reach. Leaves the stream where it was.
  void checkChunkTable(const Imf::Header &header);

  // Throws Iex::InputExc when the bytes after the chunk tables' first `chunks` entries cannot
  // hold a width x height window of the header's channels (chunks of chunkHeader bytes each
  // when uncompressed).
  void checkPixelBytes(const Imf::Header &header, int64_t width, int64_t height, uint64_t chunks = 0,
                       uint64_t chunkHeader = 0) const;

protected:
  EXRInputStream exrStream;
  int64_t fileSize = -1;
  uint64_t chunkTableStart = 0;  // 0: not an OpenEXR file
  Layout layout;
  bool multiPart = false;
};

class EXRInputFile : public EXRIStreamHolder, public Imf::InputFile {
public:
  EXRInputFile(const char *fileName, int threads);
  ~EXRInputFile() override;
};

class EXRRgbaInputFile : public EXRIStreamHolder, public Imf::RgbaInputFile {
public:
  EXRRgbaInputFile(const char *fileName, int threads);
  ~EXRRgbaInputFile() override;
};

class EXRTiledInputFile : public EXRIStreamHolder, public Imf::TiledInputFile {
public:
  EXRTiledInputFile(const char *fileName, int threads);
  ~EXRTiledInputFile() override;
};

class EXRTiledRgbaInputFile : public EXRIStreamHolder, public Imf::TiledRgbaInputFile {
public:
  EXRTiledRgbaInputFile(const char *fileName, int threads);
  ~EXRTiledRgbaInputFile() override;
};

// The tiled file a tile loader keeps open between its requests. Always asks OpenEXR for
// Imf::globalThreadCount threads; the owner is not used.
class CachedTiledInputFile : public EXRTiledInputFile {
public:
  CachedTiledInputFile(void *owner, const char *fileName);
  ~CachedTiledInputFile() override;

  int32_t inUse = 0;  // set while a request reads through the file (under the pool's lock)
};

// Owns the output stream of an output wrapper. finish() ends the OpenEXR file object,
// which writes its closing data, then writes out and closes the stream; it throws what
// failed on the way. The destructor ends both without throwing.
class EXROStreamHolder {
public:
  explicit EXROStreamHolder(const char *fileName) : exrStream(fileName) {}
  virtual ~EXROStreamHolder();

  void finish();

  EXROutputStream &stream() { return exrStream; }

protected:
  // Destroys the OpenEXR file object that writes to the stream. Called by finish() and by
  // the destructors of the wrappers; must not throw.
  virtual void closeFile() noexcept {}

  EXROutputStream exrStream;
};

// An OpenEXR output file class of type File on an owned output stream.
template <class File>
class EXROutputFileOn : public EXROStreamHolder {
public:
  template <class... Args>
  explicit EXROutputFileOn(const char *fileName, Args &&...args)
      : EXROStreamHolder(fileName), exrFile(std::make_unique<File>(exrStream, std::forward<Args>(args)...)) {}
  ~EXROutputFileOn() override { exrFile.reset(); }

  // The OpenEXR file; not valid after finish().
  File &file() { return *exrFile; }
  File *operator->() { return exrFile.get(); }

protected:
  void closeFile() noexcept override { exrFile.reset(); }

  std::unique_ptr<File> exrFile;
};

class EXROutputFile : public EXROutputFileOn<Imf::OutputFile> {
public:
  EXROutputFile(const char *fileName, const Imf::Header &header, int threads);
  ~EXROutputFile() override;
};

class EXRRgbaOutputFile : public EXROutputFileOn<Imf::RgbaOutputFile> {
public:
  EXRRgbaOutputFile(const char *fileName, const Imf::Header &header, Imf::RgbaChannels channels, int threads);
  ~EXRRgbaOutputFile() override;
};
